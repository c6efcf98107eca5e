// Soak of the persistent stream: the peer (ws_soak_server.py) drops the connection every N
// messages; this client sends numbered messages through the current connection's sender, waits
// for each acknowledgement, and resends after a reconnect what was not acknowledged. At the end it
// prints reconnects, messages, and descriptors / threads / RSS at the start and the end.
//   ws_soak <port> <reconnects>
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include "websocket/conn_pool.hpp"
#include "websocket/connection.hpp"

namespace ws = quorvex::websocket;

namespace {

// Counts entries in the process's own descriptor directory.
int count_fds() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++n;
        ::closedir(dir);
    }
    return n - 3;  // ".", ".." and the directory's own descriptor
}

// Reads whitespace-separated tokens, so `name` must include the colon, as in "VmRSS:"; after a
// non-matching key the rest of its line is skipped. Returns -1 when the field is absent.
long status_field(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == name) {
            in >> value;
            return value;
        }
        in.ignore(4096, '\n');
    }
    return -1;
}

struct Sample {
    int fds;
    long threads;
    long rss_kib;
};

Sample sample() { return {count_fds(), status_field("Threads:"), status_field("VmRSS:")}; }

}  // namespace

// Exit codes: 2 for bad arguments, 1 for a failed first connection, a refused send, a wrong
// acknowledgement or a non-raw item, and otherwise the result of the resource check.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <reconnects>\n", argv[0]);
        return 2;
    }
    const std::string url = std::string("ws://127.0.0.1:") + argv[1] + "/";
    const long reconnects_wanted = std::atol(argv[2]);

    ws::ConnectionOptions options;
    options.backoff_unit = std::chrono::milliseconds(1);
    std::mutex mutex;
    std::optional<ws::OutgoingSender> current;
    // Stores the sender of each new connection, including every reconnect, under the mutex that
    // the main loop also takes before sending.
    auto on_connected = ws::make_handler([&](ws::HandlerCall call) {
        {
            const std::lock_guard lock(mutex);
            current.emplace(call.sender);
        }
        call.done(std::nullopt);
    });
    std::promise<ws::PersistOutcome> opened;
    ws::persist_conn(url, std::chrono::hours(1), on_connected, nullptr,
                     [&](ws::PersistOutcome o) { opened.set_value(std::move(o)); }, nullptr, nullptr, options);
    ws::PersistOutcome outcome = opened.get_future().get();
    if (!std::holds_alternative<ws::PersistConnected>(outcome)) {
        std::fprintf(stderr, "first connection failed\n");
        return 1;
    }
    auto stream = std::get<ws::PersistConnected>(std::move(outcome)).stream;
    // Sampled after the first connection, so its descriptors and threads are already in the
    // baseline.
    const Sample start = sample();
    const auto started = std::chrono::steady_clock::now();

    long reconnects = 0;
    long next_number = 1;
    // True while the current number has been sent and not yet acknowledged; it stops a second send
    // before an answer or a reconnect.
    bool pending = false;
    while (reconnects < reconnects_wanted) {
        if (!pending) {
            const std::lock_guard lock(mutex);
            // A truthy result means the queue refused the message.
            if (current->try_send(ws::WsMessage::text(std::to_string(next_number)))) {
                std::fprintf(stderr, "queue refused message %ld\n", next_number);
                return 1;
            }
            pending = true;
        }
        std::promise<ws::NextOutcome> next;
        stream->next([&](ws::NextOutcome o) { next.set_value(std::move(o)); });
        ws::NextOutcome item = next.get_future().get();
        auto* raw = std::get_if<ws::RawItem>(&item);
        if (raw == nullptr) return 1;
        // Connections are numbered from 1, so an item with no message from a connection above
        // reconnects + 1 marks a new connection. For example, with reconnects at 0 an item from
        // connection 2 raises it to 1, and the same number is sent again on the new sender.
        if (!raw->message) {
            if (raw->connection > static_cast<std::uint64_t>(reconnects) + 1) {
                ++reconnects;
                pending = false;  // not acknowledged on the old connection: send it again
            }
            continue;
        }
        // Acknowledgements must arrive in order: the only accepted payload is "ack:" plus the
        // number awaited.
        if (raw->message->payload != "ack:" + std::to_string(next_number)) {
            std::fprintf(stderr, "expected ack:%ld, got %s\n", next_number, raw->message->payload.c_str());
            return 1;
        }
        ++next_number;
        pending = false;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const Sample end = sample();
    std::printf("soak: %ld reconnects, %ld messages acknowledged exactly once in order, %.1f s\n", reconnects,
                next_number - 1, seconds);
    std::printf("soak: descriptors %d -> %d, threads %ld -> %ld, RSS %ld KiB -> %ld KiB\n", start.fds, end.fds,
                start.threads, end.threads, start.rss_kib, end.rss_kib);
    // Passes only if descriptors grew by at most 2 and the thread count is unchanged; RSS is only
    // printed.
    return end.fds <= start.fds + 2 && end.threads == start.threads ? 0 : 1;
}
