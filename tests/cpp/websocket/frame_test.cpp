/*
 * Checks the client side of the WebSocket frame layer: parsing server frame headers against
 * limits, encoding masked client frames, reading close payloads, and validating UTF-8 both whole
 * and in chunks. Each test feeds hand-built bytes to one free function and checks the status, the
 * error kind and the exact detail text. Header parsing reports need_more until the whole length
 * field has arrived, header once it has, and error with a ClientError otherwise.
 */
#include "websocket/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvex::websocket {
namespace {

// Lets bytes above 0x7F be written as int literals; each value keeps only its low eight bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// Parses with default limits unless a test passes its own; the capacity case below depends on the
// default maximum of 16777216 bytes.
HeaderParse parse(const std::vector<std::uint8_t>& data, FrameLimits limits = {}) {
    return parse_frame_header(data, limits);
}

TEST(FrameHeader, NeedsMoreUntilTheLengthIsComplete) {
    // An empty buffer, a lone first byte, a 16-bit length with one of its two bytes, and a 64-bit
    // length with seven of its eight bytes are all incomplete.
    EXPECT_EQ(parse({}).status, HeaderParse::Status::need_more);
    EXPECT_EQ(parse(bytes({0x81})).status, HeaderParse::Status::need_more);
    EXPECT_EQ(parse(bytes({0x82, 126, 0x01})).status, HeaderParse::Status::need_more);
    EXPECT_EQ(parse(bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 1})).status, HeaderParse::Status::need_more);

    // 0x81 is FIN plus text, and a length byte under 126 is the length itself, so the header is
    // two bytes.
    const auto small = parse(bytes({0x81, 5}));
    ASSERT_EQ(small.status, HeaderParse::Status::header);
    EXPECT_EQ(small.header.payload_length, 5u);
    EXPECT_EQ(small.header.header_length, 2u);
    // Marker 126 reads the next two bytes big-endian: 0x01 0x00 gives 256 and a four-byte header.
    // The first byte 0x02 has FIN clear.
    const auto medium = parse(bytes({0x02, 126, 0x01, 0x00}));
    ASSERT_EQ(medium.status, HeaderParse::Status::header);
    EXPECT_FALSE(medium.header.fin);
    EXPECT_EQ(medium.header.payload_length, 256u);
    EXPECT_EQ(medium.header.header_length, 4u);
    // Marker 127 reads eight bytes: 0 0 0 0 0 1 0 0 is 0x10000, that is 65536, with a ten-byte
    // header.
    const auto large = parse(bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
    ASSERT_EQ(large.status, HeaderParse::Status::header);
    EXPECT_EQ(large.header.payload_length, 65536u);
    EXPECT_EQ(large.header.header_length, 10u);
}

TEST(FrameHeader, RefusesWhatAServerMayNotSend) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        ClientError::Kind kind;
        const char* detail;
    };
    // Each case breaks one rule for frames from a server: no mask bit, zero reserved bits, a known
    // opcode, and control frames unfragmented and at most 125 bytes. A 64-bit length may not have
    // its top bit set or exceed the limit. In the last case the bytes give 0x01000001, 16777217,
    // which is one past the limit and is reported as capacity, not protocol.
    const std::vector<Case> cases = {
        {"masked", bytes({0x81, 0x85, 1, 2, 3, 4}), ClientError::Kind::protocol, "Received a masked frame from the server"},
        {"rsv1", bytes({0xC1, 0}), ClientError::Kind::protocol, "Reserved bits are non-zero"},
        {"rsv3", bytes({0x91, 0}), ClientError::Kind::protocol, "Reserved bits are non-zero"},
        {"data opcode 3", bytes({0x83, 0}), ClientError::Kind::protocol, "Unknown data frame type 3"},
        {"control opcode 11", bytes({0x8B, 0}), ClientError::Kind::protocol, "Unknown control frame type 11"},
        {"fragmented ping", bytes({0x09, 0}), ClientError::Kind::protocol, "Fragmented control frame"},
        {"ping of 126 bytes", bytes({0x89, 126, 0, 126}), ClientError::Kind::protocol,
         "Control frame too big (payload must be 125 bytes or less)"},
        {"length with the top bit", bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}), ClientError::Kind::protocol,
         "Invalid frame length"},
        {"frame over the limit by one", bytes({0x82, 127, 0, 0, 0, 0, 1, 0, 0, 1}), ClientError::Kind::capacity,
         "Message too long: 16777217 > 16777216"},
    };
    for (const Case& c : cases) {
        const auto result = parse(c.data);
        // ASSERT ends the test on a wrong status before error is dereferenced; the case name
        // labels the failure.
        ASSERT_EQ(result.status, HeaderParse::Status::error) << c.name;
        EXPECT_EQ(result.error->kind, c.kind) << c.name;
        EXPECT_EQ(result.error->detail, c.detail) << c.name;
    }
    // Exactly at the limit is fine.
    EXPECT_EQ(parse(bytes({0x82, 127, 0, 0, 0, 0, 1, 0, 0, 0})).status, HeaderParse::Status::header);
}

TEST(FrameEncode, MasksThePayloadAndPicksTheShortestLength) {
    // Sizes sit on both sides of each length boundary: up to 125 fits in the second byte, 126 to
    // 65535 take two extra bytes, and 65536 takes eight.
    for (std::size_t size : {0u, 1u, 125u, 126u, 65535u, 65536u}) {
        std::string payload(size, 'x');
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
        std::string out;
        // The key 0x11223344 is written after the length as the bytes 11 22 33 44, most
        // significant first.
        encode_frame(out, Opcode::binary, payload, 0x11223344u);
        const std::size_t length_bytes = size < 126 ? 0 : size <= 0xFFFF ? 2 : 8;
        ASSERT_EQ(out.size(), 2 + length_bytes + 4 + size) << size;
        // 0x82 is FIN plus binary, and a client frame must set the mask bit, the top bit of the
        // second byte.
        EXPECT_EQ(static_cast<std::uint8_t>(out[0]), 0x82);
        EXPECT_EQ(static_cast<std::uint8_t>(out[1]) & 0x80, 0x80) << "mask bit";
        const std::size_t key_at = 2 + length_bytes;
        EXPECT_EQ(out.substr(key_at, 4), std::string("\x11\x22\x33\x44"));
        std::string body = out.substr(key_at + 4);
        // Masking is a byte-wise XOR with the repeating key, so applying the same key again
        // restores the payload. The cycling letters show any key-offset slip.
        apply_mask(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()), {0x11, 0x22, 0x33, 0x44});
        EXPECT_EQ(body, payload) << size;
    }
    std::string fragment;
    // Passing false for the last argument leaves FIN clear, so an empty text fragment starts with
    // 0x01.
    encode_frame(fragment, Opcode::text, "", 0, false);
    EXPECT_EQ(static_cast<std::uint8_t>(fragment[0]), 0x01);
}

TEST(ClosePayload, CodesAndReasons) {
    // An empty close payload is legal and carries no code, so neither frame nor error is set.
    EXPECT_FALSE(parse_close_payload("").frame);
    EXPECT_FALSE(parse_close_payload("").error);
    // 0x03E8 is code 1000, followed by the reason bytes; close_payload must rebuild the same five
    // bytes.
    const auto bye = parse_close_payload(std::string("\x03\xE8" "bye", 5));
    ASSERT_TRUE(bye.frame);
    EXPECT_EQ(*bye.frame, (CloseFrame{1000, "bye"}));
    EXPECT_EQ(close_payload(bye.frame), std::string("\x03\xE8" "bye", 5));
    // One byte cannot hold the two-byte code.
    EXPECT_TRUE(parse_close_payload("\x03").error);
    // Refused as protocol errors: codes below 1000, 1004 to 1006, 1015, 1016 to 2999, and 5000 and
    // up. Each code is packed big-endian into two bytes.
    for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000}) {
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        const auto result = parse_close_payload(payload);
        ASSERT_TRUE(result.error) << code;
        EXPECT_EQ(result.error->kind, ClientError::Kind::protocol) << code;
    }
    // Accepted: 1000 to 1003, 1007 to 1011, and both ends of 3000 to 4999.
    for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999}) {
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        EXPECT_TRUE(parse_close_payload(payload).frame) << code;
    }
    // The reason must be valid UTF-8, so a stray 0xFF gives a utf8 error rather than a protocol
    // one.
    const auto bad_reason = parse_close_payload(std::string("\x03\xE8\xFF", 3));
    ASSERT_TRUE(bad_reason.error);
    EXPECT_EQ(bad_reason.error->kind, ClientError::Kind::utf8);
}

TEST(Utf8, ValidatesAcrossChunkBoundaries) {
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii text that is longer than eight bytes", true},
        {"\xC2\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xED\x9F\xBF", true},       // U+D7FF
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x9F\xBF", false},      // overlong three bytes
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5", false},
        {"\xE2\x82", false},          // truncated
        {"\x80", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
        // Split at every position: the outcome must not change.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            // Each cut, from 0 to the full length, splits the text between two feeds of a fresh
            // validator. A sequence split across feeds must be carried over, and complete must
            // reject one left unfinished.
            Utf8Validator validator;
            const bool ok = validator.feed(std::string_view(c.text).substr(0, cut)) &&
                            validator.feed(std::string_view(c.text).substr(cut)) && validator.complete();
            EXPECT_EQ(ok, c.valid) << c.text << " cut at " << cut;
        }
    }
    Utf8Validator partial;
    // A four-byte lead with one continuation could still be finished, so feed accepts it and
    // complete refuses it.
    EXPECT_TRUE(partial.feed("\xF0\x9F"));
    EXPECT_FALSE(partial.complete());
    // One bad byte anywhere in a long ASCII run, which is checked many bytes at a time.
    for (std::size_t at = 0; at < 70; ++at) {
        // Moving one 0xFF through all 70 positions hits every offset of the bulk ASCII path and
        // its tail. 0x7F, the highest ASCII byte, must stay valid.
        std::string text(70, 'a');
        text[at] = '\xFF';
        EXPECT_FALSE(is_valid_utf8(text)) << at;
        text[at] = '\x7F';
        EXPECT_TRUE(is_valid_utf8(text)) << at;
    }
}

TEST(Utf8, LossyReplacesEachMaximalBadSequence) {
    EXPECT_EQ(utf8_lossy("abc"), "abc");
    // One bad byte becomes the three-byte replacement sequence, and the bytes around it pass
    // through.
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A truncated lead and its continuation form one maximal bad sequence, which gives a single
    // replacement whether text or the end follows.
    EXPECT_EQ(utf8_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
    // A lead followed by a non-continuation byte replaces only the lead; 0x28 is then kept as
    // ordinary text.
    EXPECT_EQ(utf8_lossy("\xC3\x28"), "\xEF\xBF\xBD(");
    // A surrogate encoding is no valid prefix, so each of its three bytes is replaced separately.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quorvex::websocket
