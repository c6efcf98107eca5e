/*
 * Buffers bytes received from the socket and turns them into protocol events one at a time. The
 * unread bytes lie between begin_ and end_; prepare and append add bytes, and read consumes whole
 * frames by advancing begin_. Each read yields a ping, a pong, a close, or a complete text or
 * binary message, while the fragments of a data message collect in fragments_ across frames. UTF-8
 * of text is checked incrementally across fragments, and the first error is stored so that every
 * later read returns it.
 */
#include "websocket/frame_reader.hpp"

#include <algorithm>
#include <cstring>

namespace quorvex::websocket {

std::span<std::uint8_t> FrameReader::prepare(std::size_t min_size) {
    // When nothing is unread, both offsets restart at 0 so the whole capacity is free.
    if (begin_ == end_) begin_ = end_ = 0;
    // kPadding bytes at the end are always kept out of the span handed out.
    if (capacity_ - end_ < min_size + kPadding) {
        if (begin_ > 0 && capacity_ - (end_ - begin_) >= min_size + kPadding) {
            // Room enough once the unread bytes move to the front.
            std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        } else {
            // Not value-initialised: pages the socket never writes stay untouched.
            const std::size_t capacity = std::max(capacity_ * 2, end_ - begin_ + min_size + kPadding);
            std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
            if (end_ > begin_) std::memcpy(grown.get(), buffer_.get() + begin_, end_ - begin_);
            buffer_ = std::move(grown);
            capacity_ = capacity;
        }
        // Both branches leave the unread bytes starting at offset 0.
        end_ -= begin_;
        begin_ = 0;
    }
    // The span covers all free space except the padding, so it may be larger than min_size.
    return std::span<std::uint8_t>(buffer_.get() + end_, capacity_ - end_ - kPadding);
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    // Copies into freshly prepared space and commits exactly that many bytes; an empty span still
    // passes through prepare.
    auto space = prepare(bytes.size());
    if (!bytes.empty()) std::memcpy(space.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

void FrameReader::shrink(std::size_t keep) noexcept {
    // Only an empty buffer larger than keep is freed, so unread bytes are never dropped.
    if (begin_ == end_ && capacity_ > keep) {
        buffer_.reset();
        capacity_ = 0;
        begin_ = end_ = 0;
    }
}

ReadEvent FrameReader::fail(ClientError error) {
    // The error is stored so that every later read returns it.
    failed_ = error;
    ReadEvent event;
    event.kind = ReadEvent::Kind::error;
    event.error = std::move(error);
    return event;
}

ReadEvent FrameReader::next() { return read(false); }

ReadEvent FrameReader::next_in_place() { return read(true); }

ReadEvent FrameReader::read(bool in_place) {
    if (!assembled_.empty()) assembled_ = std::string();  // its view has expired
    while (true) {
        if (failed_) {
            ReadEvent event;
            event.kind = ReadEvent::Kind::error;
            event.error = failed_;
            return event;
        }
        const std::span<const std::uint8_t> data(buffer_.get() + begin_, end_ - begin_);
        const HeaderParse parse = parse_frame_header(data, limits_);
        if (parse.status == HeaderParse::Status::error) return fail(*parse.error);
        // An incomplete header returns a default event and consumes nothing.
        if (parse.status == HeaderParse::Status::need_more) return {};
        const FrameHeader& header = parse.header;

        // Sequence checks come before the payload is complete, so that a violation is noticed
        // as soon as its header arrives.
        const bool data_frame = !is_control(header.opcode);
        // Control frames skip these checks, so pings, pongs and closes may arrive between the
        // fragments of a message.
        if (data_frame) {
            if (header.opcode == Opcode::continuation && !fragmented_) {
                return fail(ClientError::protocol("Continue frame but nothing to continue"));
            }
            if (header.opcode != Opcode::continuation && fragmented_) {
                return fail(ClientError::protocol("Received a new message while a fragmented one is incomplete"));
            }
            const std::size_t assembled = fragmented_ ? fragments_.size() : 0;
            // The limit counts the fragments already held plus this frame: for example, 60 MiB
            // held plus a 5 MiB frame exceeds the 64 MiB default.
            if (assembled + header.payload_length > limits_.max_message_size) {
                return fail(ClientError::capacity("Message too long: " + std::to_string(assembled + header.payload_length) +
                                                  " > " + std::to_string(limits_.max_message_size)));
            }
        }
        const std::size_t frame_size = header.header_length + static_cast<std::size_t>(header.payload_length);
        if (data.size() < frame_size) {
            // Check what has arrived of a text payload already, so bad text fails early.
            const bool text = header.opcode == Opcode::text || (header.opcode == Opcode::continuation && fragmented_ == Opcode::text);
            if (text) {
                // A continuation probes a copy of utf8_, because these bytes are fed to utf8_
                // again once the frame is complete. Only invalid bytes fail here; a character cut
                // off at the end of what has arrived does not.
                Utf8Validator probe = header.opcode == Opcode::text ? Utf8Validator{} : utf8_;
                const auto partial = data.subspan(header.header_length);
                if (!probe.feed(std::string_view(reinterpret_cast<const char*>(partial.data()), partial.size()))) {
                    return fail(ClientError::utf8());
                }
            }
            return {};
        }

        const std::string_view payload(reinterpret_cast<const char*>(data.data() + header.header_length),
                                       static_cast<std::size_t>(header.payload_length));
        // The frame is consumed before the event is built; payload still points into the buffer,
        // which stays unchanged until the next prepare.
        begin_ += frame_size;
        ReadEvent event;
        switch (header.opcode) {
            case Opcode::ping:
                event.kind = ReadEvent::Kind::ping;
                event.payload.assign(payload);
                return event;
            case Opcode::pong:
                event.kind = ReadEvent::Kind::pong;
                event.payload.assign(payload);
                return event;
            case Opcode::close: {
                CloseParse close = parse_close_payload(payload);
                if (close.error) return fail(std::move(*close.error));
                event.kind = ReadEvent::Kind::close;
                event.close = std::move(close.frame);
                return event;
            }
            case Opcode::text:
            case Opcode::binary:
                if (header.opcode == Opcode::text) {
                    // A new text message starts from a clean validator; for a first fragment, this
                    // state then carries into its continuations.
                    utf8_.reset();
                    if (!utf8_.feed(payload)) return fail(ClientError::utf8());
                }
                if (!header.fin) {
                    fragmented_ = header.opcode;
                    // The fragment is copied because its buffer space can be reused. The loop then
                    // looks for the next frame already in the buffer.
                    fragments_.assign(payload);
                    continue;
                }
                if (header.opcode == Opcode::text && !utf8_.complete()) return fail(ClientError::utf8());
                event.kind = header.opcode == Opcode::text ? ReadEvent::Kind::text : ReadEvent::Kind::binary;
                if (in_place) {
                    // The in-place view points into the receive buffer and lasts only until the
                    // buffer is next prepared or appended to.
                    event.message = payload;
                } else {
                    event.payload.assign(payload);
                }
                return event;
            case Opcode::continuation:
                // Binary fragments are not checked for UTF-8.
                if (*fragmented_ == Opcode::text && !utf8_.feed(payload)) return fail(ClientError::utf8());
                fragments_.append(payload);
                if (!header.fin) continue;
                if (*fragmented_ == Opcode::text && !utf8_.complete()) return fail(ClientError::utf8());
                event.kind = *fragmented_ == Opcode::text ? ReadEvent::Kind::text : ReadEvent::Kind::binary;
                if (in_place) {
                    // The fragments are moved into assembled_ so the view outlives this call; the
                    // next read clears it.
                    assembled_ = std::move(fragments_);
                    event.message = assembled_;
                } else {
                    event.payload = std::move(fragments_);
                }
                // Resetting both marks the message as finished, so a later continuation with no
                // new start fails the sequence check.
                fragments_ = std::string();
                fragmented_.reset();
                return event;
        }
        return fail(ClientError::protocol("Unknown opcode"));
    }
}

}  // namespace quorvex::websocket
