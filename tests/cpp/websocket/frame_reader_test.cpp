/*
 * Tests the WebSocket frame reader by feeding it server-side frames and flattening the events it
 * yields into a space-separated string that is compared with an expected one. Each sample runs
 * three ways: all bytes at once through next(), all at once through next_in_place(), and one byte
 * at a time. All three must give the same string, so buffering and resumption cannot change the
 * outcome. Further tests cover long fragment chains, early UTF-8 failure, size limits and a large
 * single frame.
 */
#include "websocket/frame_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_frames.hpp"

namespace quorvex::websocket {
namespace {

using namespace test;
using Kind = ReadEvent::Kind;

// Views the string's characters as unsigned bytes for append. The span only borrows the string's
// storage.
void feed(FrameReader& reader, std::string_view bytes) {
    reader.append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

/// Every event the bytes give, fed at once, until need_more or an error. With `in_place`,
/// messages are copied out of the reader while their view is valid.
std::vector<ReadEvent> events_of(std::string_view bytes, FrameLimits limits = {}, bool in_place = false) {
    FrameReader reader(limits);
    feed(reader, bytes);
    std::vector<ReadEvent> out;
    while (true) {
        // In place, the event carries its message as a view and leaves payload empty. So the view
        // is copied into payload here, before the next call to the reader.
        ReadEvent event = in_place ? reader.next_in_place() : reader.next();
        if (event.kind == Kind::need_more) return out;
        if (in_place && (event.kind == Kind::text || event.kind == Kind::binary)) {
            EXPECT_TRUE(event.payload.empty());
            event.payload.assign(event.message);
        }
        out.push_back(event);
        // Stops at the first error, because the reader keeps returning errors after a failure, as
        // a later test checks.
        if (event.kind == Kind::error) return out;
    }
}

/// The same, fed one byte at a time.
std::vector<ReadEvent> events_bytewise(std::string_view bytes) {
    FrameReader reader;
    std::vector<ReadEvent> out;
    for (char c : bytes) {
        // The reader is drained after every single byte. This checks that each event appears as
        // soon as its last byte arrives, whatever the split of a header or payload.
        feed(reader, std::string_view(&c, 1));
        while (true) {
            ReadEvent event = reader.next();
            if (event.kind == Kind::need_more) break;
            out.push_back(event);
            if (event.kind == Kind::error) return out;
        }
    }
    return out;
}

std::string describe(const std::vector<ReadEvent>& events) {
    std::string out;
    for (const ReadEvent& e : events) {
        if (!out.empty()) out += " ";
        switch (e.kind) {
            case Kind::need_more: out += "more"; break;
            case Kind::text: out += "text:" + e.payload; break;
            case Kind::binary: out += "binary:" + e.payload; break;
            case Kind::ping: out += "ping:" + e.payload; break;
            case Kind::pong: out += "pong:" + e.payload; break;
            // A close event without close details stands for a close frame with no payload, shown
            // as a bare "close".
            case Kind::close: out += e.close ? "close:" + std::to_string(e.close->code) + ":" + e.close->reason : "close"; break;
            case Kind::error: out += "error:" + to_string(*e.error); break;
        }
    }
    return out;
}

// Control frames between fragments are reported at once, while the text or binary message is
// reported only after its final fragment. That is why "ping:1 pong:2" comes before "text:abc".
TEST(FrameReader, AssemblesMessagesWithControlFramesBetweenFragments) {
    struct Case {
        const char* name;
        std::string wire;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"text", text_frame("hello"), "text:hello"},
        {"binary then text", binary_frame("ab") + text_frame("cd"), "binary:ab text:cd"},
        {"empty text", text_frame(""), "text:"},
        {"fragments with pings",
         text_frame("a", false) + ping_frame("1") + continuation_frame("b", false) + pong_frame("2") +
             continuation_frame("c", true),
         "ping:1 pong:2 text:abc"},
        {"close with reason", close_frame(1000, "bye"), "close:1000:bye"},
        {"close without a frame", empty_close_frame(), "close"},
        {"character split across fragments", text_frame("\xE2\x82", false) + continuation_frame("\xAC", true),
         "text:\xE2\x82\xAC"},
        {"continuation without a start", continuation_frame("x", true),
         "error:WebSocket protocol error: Continue frame but nothing to continue"},
        {"new message inside a fragmented one", text_frame("a", false) + text_frame("b"),
         "error:WebSocket protocol error: Received a new message while a fragmented one is incomplete"},
        {"invalid text", text_frame("ok") + text_frame("\xFF"), "text:ok error:UTF-8 encoding error"},
        {"text ending inside a character", text_frame("\xE2\x82"), "error:UTF-8 encoding error"},
        {"bytes may be anything", binary_frame(std::string("\xFF\0", 2)), std::string("binary:\xFF") + '\0'},
        {"oversized ping", server_frame(0x9, std::string(126, 'p')),
         "error:WebSocket protocol error: Control frame too big (payload must be 125 bytes or less)"},
        {"close with a bad code", close_frame(1005, ""), "error:WebSocket protocol error: Invalid close code 1005"},
        {"rsv bit", server_frame(0x1, "x", true, 0x40), "error:WebSocket protocol error: Reserved bits are non-zero"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(events_of(c.wire)), c.expected) << c.name;
        EXPECT_EQ(describe(events_of(c.wire, {}, true)), c.expected) << c.name << " (in place)";
        EXPECT_EQ(describe(events_bytewise(c.wire)), c.expected) << c.name << " (byte by byte)";
    }
}

TEST(FrameReader, ManyFragmentsWithPingsInBetween) {
    // An empty, non-final first fragment opens the message. Then 1000 continuation fragments each
    // have a ping after them, and the final "end" fragment closes it.
    std::string wire = binary_frame("", false);
    std::string expected_pings;
    std::string message;
    for (int i = 0; i < 1000; ++i) {
        const std::string part = std::to_string(i) + ",";
        // For i = 3 this adds the fragment "3," and the ping "3".
        wire += continuation_frame(part, false) + ping_frame(std::to_string(i));
        message += part;
        expected_pings += "ping:" + std::to_string(i) + " ";
    }
    wire += continuation_frame("end", true);
    EXPECT_EQ(describe(events_of(wire)), expected_pings + "binary:" + message + "end");
    EXPECT_EQ(describe(events_of(wire, {}, true)), expected_pings + "binary:" + message + "end");
}

TEST(FrameReader, InvalidTextFailsBeforeTheFrameIsComplete) {
    FrameReader reader;
    // A 1000-byte text frame of which only a bad prefix has arrived.
    std::string wire = text_frame(std::string(1000, 'a')).substr(0, 4);
    // 0xC0 can never begin a valid UTF-8 sequence. The reader reports the error at once rather
    // than waiting for the other 999 payload bytes.
    wire += "\xC0";
    feed(reader, wire);
    const ReadEvent event = reader.next();
    ASSERT_EQ(event.kind, Kind::error);
    EXPECT_EQ(event.error->kind, ClientError::Kind::utf8);
    // The failure sticks.
    EXPECT_EQ(reader.next().kind, Kind::error);
}

TEST(FrameReader, MessageLimitCountsEveryFragment) {
    FrameLimits limits;
    // With a 10-byte message limit and an 8-byte frame limit, 5 + 5 = 10 bytes fits. 5 + 6 = 11
    // bytes fails on the message total even though each frame is under 8 bytes.
    limits.max_message_size = 10;
    limits.max_frame_size = 8;
    EXPECT_EQ(describe(events_of(binary_frame("12345", false) + continuation_frame("12345", true), limits)),
              "binary:1234512345");
    EXPECT_EQ(describe(events_of(binary_frame("12345", false) + continuation_frame("123456", true), limits)),
              "error:Space limit exceeded: Message too long: 11 > 10");
    // A single 9-byte frame goes over the 8-byte frame limit. It is reported with the same
    // "Message too long" wording, giving 9 > 8.
    EXPECT_EQ(describe(events_of(binary_frame("123456789"), limits)),
              "error:Space limit exceeded: Message too long: 9 > 8");
}

TEST(FrameReader, LargeMessageInOneFrame) {
    // 16 << 20 is 16,777,216 bytes. The default limits must accept it as one binary message.
    const std::string payload(16u << 20, 'z');
    const auto events = events_of(binary_frame(payload));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.size(), payload.size());
}

}  // namespace
}  // namespace quorvex::websocket
