// The Autobahn fuzzing server's client: runs every case as an echo client over the core
// connection (raw text and bytes, no JSON), then asks the server to write its reports.
//   autobahn_echo_client <port> <agent> [direct]
// With `direct` it reads and writes the way an event loop does: the socket read on this thread
// without blocking (waiting with poll), the runtime taking over only what it must, and sends
// written at once when nothing is queued.
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "websocket/connection.hpp"

namespace ws = quorvex::websocket;

namespace {

ws::WsHandler succeed() {
    return ws::make_handler([](ws::HandlerCall call) { call.done(std::nullopt); });
}

std::optional<ws::Connected> connect(const std::string& url) {
    ws::ConnectionOptions options;
    // The conformance peer counts pongs: answer each ping with its echo only.
    options.empty_pong_per_ping = false;
    std::promise<ws::ConnectOutcome> result;
    ws::websocket_conn(url, std::chrono::milliseconds(0), succeed(), nullptr,
                       [&](ws::ConnectOutcome outcome) { result.set_value(std::move(outcome)); }, nullptr, nullptr, options);
    ws::ConnectOutcome outcome = result.get_future().get();
    if (auto* c = std::get_if<ws::Connected>(&outcome)) return std::move(*c);
    if (auto* e = std::get_if<ws::Error>(&outcome)) std::fprintf(stderr, "%s: %s\n", url.c_str(), to_string(*e).c_str());
    return std::nullopt;
}

bool g_direct = false;

ws::NextOutcome next_item(ws::ReadStream& stream) {
    std::promise<ws::NextOutcome> next;
    const auto done = [&](ws::NextOutcome outcome) { next.set_value(std::move(outcome)); };
    const int descriptor = g_direct ? stream.begin_direct() : -1;
    if (descriptor < 0) {
        stream.next(done);
        return next.get_future().get();
    }
    const auto deadline = std::chrono::steady_clock::now() + stream.silence_limit();
    while (true) {
        ws::DirectStep step = stream.read_direct();
        if (step.kind == ws::DirectStep::Kind::message) {
            stream.end_direct();
            return std::move(*step.item);
        }
        if (step.kind == ws::DirectStep::Kind::handover || std::chrono::steady_clock::now() >= deadline) {
            stream.handover(done, nullptr, nullptr, nullptr, deadline);
            return next.get_future().get();
        }
        pollfd readable{descriptor, POLLIN, 0};
        ::poll(&readable, 1, 100);
    }
}

/// Items until the connection ends; each message is passed to `on_message`.
template <class OnMessage>
void read_all(ws::ReadStream& stream, OnMessage on_message) {
    while (true) {
        ws::NextOutcome outcome = next_item(stream);
        auto* item = std::get_if<ws::RawItem>(&outcome);
        if (item == nullptr) return;
        if (item->message) on_message(*item->message);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && std::string(argv[3]) != "direct")) {
        std::fprintf(stderr, "usage: %s <port> <agent> [direct]\n", argv[0]);
        return 2;
    }
    g_direct = argc == 4;
    const std::string base = std::string("ws://127.0.0.1:") + argv[1];
    const std::string agent = argv[2];

    int cases = 0;
    if (auto c = connect(base + "/getCaseCount")) {
        read_all(*c->stream, [&](const ws::RawMessage& m) { cases = std::atoi(m.payload.c_str()); });
    }
    if (cases <= 0) {
        std::fprintf(stderr, "no case count\n");
        return 1;
    }
    for (int i = 1; i <= cases; ++i) {
        auto c = connect(base + "/runCase?case=" + std::to_string(i) + "&agent=" + agent);
        if (!c) continue;
        read_all(*c->stream, [&](const ws::RawMessage& m) {
            auto message = m.binary ? ws::WsMessage::binary(m.payload) : ws::WsMessage::text(m.payload);
            if (g_direct && !c->sender.try_send(message)) return;
            std::promise<void> queued;
            c->sender.send(std::move(message), [&](std::optional<ws::SendError>) { queued.set_value(); });
            queued.get_future().wait();
        });
    }
    if (auto c = connect(base + "/updateReports?agent=" + agent)) read_all(*c->stream, [](const ws::RawMessage&) {});
    std::printf("ran %d cases\n", cases);
    return 0;
}
