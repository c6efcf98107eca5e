#pragma once

// A stream of decoded messages over a MessageStream, generic over the decoded type: each text or
// binary message is decoded (text as its UTF-8 bytes, binary as its bytes); one that fails to
// decode is counted in `skipped` (per connection, from 0 again after a reconnect) and yields an
// empty item, with a warning for a binary message and none for a text message.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "support/result.hpp"
#include "websocket/connection.hpp"

namespace quorvex::websocket {

/// The per-connection count of messages that did not decode.
class SkipCounter {
public:
    /// Counts one failure of a message of connection `connection` (see RawItem) and logs it.
    void count_failure(std::uint64_t connection, bool binary, const DecodeError& error);
    std::int32_t skipped() const noexcept { return skipped_.load(); }

private:
    std::atomic<std::uint64_t> connection_{1};
    std::atomic<std::int32_t> skipped_{0};
};

template <class T>
class DecodedStream {
public:
    /// Decodes one message's bytes.
    using Decoder = std::function<Result<T, DecodeError>(std::string_view bytes)>;
    using Item = std::optional<T>;
    using Outcome = std::variant<Item, StreamEnded, Cancelled, Panicked>;
    using Callback = std::function<void(Outcome)>;

    DecodedStream(std::shared_ptr<MessageStream> stream, Decoder decode)
        : stream_(std::move(stream)), decode_(std::move(decode)), counter_(std::make_shared<SkipCounter>()) {}

    /// The next item (a decoded message, or empty); see MessageStream::next.
    void next(Callback done, runtime::CancellationPtr cancel = nullptr, CallerContext context = nullptr) {
        request(std::move(done), std::move(cancel), std::move(context), false);
    }

    /// The next decoded message; empty items are consumed in the same turn.
    void next_value(Callback done, runtime::CancellationPtr cancel = nullptr, CallerContext context = nullptr) {
        request(std::move(done), std::move(cancel), std::move(context), true);
    }

    /// A decoded message already complete in the receive buffer, without I/O (see
    /// MessageStream::try_next_ready); nullopt when there is none or it did not decode.
    std::optional<T> try_next_ready() {
        auto raw = stream_->try_next_ready();
        if (!raw || !raw->message) return std::nullopt;
        auto decoded = decode_(raw->message->payload);
        if (!decoded) {
            counter_->count_failure(raw->connection, raw->message->binary, decoded.error());
            return std::nullopt;
        }
        return std::move(decoded).value();
    }

    MessageStream& raw() noexcept { return *stream_; }
    std::uint64_t conn_id() const noexcept { return stream_->conn_id(); }
    std::int32_t skipped() const noexcept { return counter_->skipped(); }

private:
    void request(Callback done, runtime::CancellationPtr cancel, CallerContext context, bool values_only) {
        // The decoded value travels from the filter (on the stream's strand) to the completion.
        auto slot = std::make_shared<Item>();
        ItemFilter keep = [decode = decode_, counter = counter_, slot, values_only](RawItem& item) {
            slot->reset();
            if (item.message) {
                auto decoded = decode(item.message->payload);
                if (decoded) {
                    slot->emplace(std::move(decoded).value());
                } else {
                    counter->count_failure(item.connection, item.message->binary, decoded.error());
                }
            }
            return !values_only || slot->has_value();
        };
        stream_->next(
            [done = std::move(done), slot](NextOutcome outcome) {
                if (std::holds_alternative<RawItem>(outcome)) {
                    done(Outcome(std::move(*slot)));
                } else if (std::holds_alternative<StreamEnded>(outcome)) {
                    done(Outcome(StreamEnded{}));
                } else if (auto* panicked = std::get_if<Panicked>(&outcome)) {
                    done(Outcome(std::move(*panicked)));
                } else {
                    done(Outcome(Cancelled{}));
                }
            },
            std::move(cancel), std::move(context), std::move(keep));
    }

    std::shared_ptr<MessageStream> stream_;
    Decoder decode_;
    std::shared_ptr<SkipCounter> counter_;
};

}  // namespace quorvex::websocket
