#pragma once

// Peers for the WebSocket tests, all on 127.0.0.1:
// - ScriptedWsServer: a raw-socket server whose every connection runs a script on its own thread
//   (blocking POSIX sockets): it can answer the handshake or refuse it, send any bytes, read the
//   client's masked frames, go silent, close or reset the connection;
// - PythonPeer: the `websockets` package's echo server (plain or TLS) in a subprocess;
// - a capturing log sink and helpers to wait for the callback API's results.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/log.hpp"

namespace quorvex::websocket::test {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::milliseconds;

/// A frame the client sent, unmasked.
struct ClientFrame {
    std::uint8_t opcode = 0;
    bool fin = true;
    bool masked = false;
    std::string payload;
};

/// One accepted connection, driven by a script.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    /// Reads the request head; empty if the client went away.
    std::string read_request();
    /// Reads the request and answers 101 with the right accept key (plus `extra` header lines).
    bool handshake(std::string_view extra = {});
    void send(std::string_view bytes);
    /// The next client frame, or nothing on timeout or end of stream.
    std::optional<ClientFrame> read_frame(Milliseconds timeout = 5000ms);
    /// Reads frames until a data frame or Close arrives (pongs are collected in `pongs`).
    std::optional<ClientFrame> read_message(std::vector<std::string>* pongs = nullptr, Milliseconds timeout = 5000ms);
    /// True when the client closes its end within `timeout` (frames before that are dropped).
    bool wait_closed(Milliseconds timeout = 5000ms);
    /// Closes with FIN, or with RST.
    void close();
    void reset();

    const std::string& request() const { return request_; }

private:
    bool fill(Milliseconds timeout);
    int fd_;
    std::string buffer_;
    std::string request_;
};

using Script = std::function<void(Peer& peer, std::size_t index)>;

class ScriptedWsServer {
public:
    explicit ScriptedWsServer(Script script);
    ~ScriptedWsServer();
    ScriptedWsServer(const ScriptedWsServer&) = delete;
    ScriptedWsServer& operator=(const ScriptedWsServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const;
    std::size_t connections() const;
    /// Waits until every script started so far has returned.
    void join_scripts();

private:
    void accept_loop();
    int listener_ = -1;
    std::uint16_t port_ = 0;
    Script script_;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::size_t accepted_ = 0;
    bool stopping_ = false;
};

/// A port where nothing listens.
std::uint16_t unused_port();

/// The `websockets` echo server: echoes every message, and answers "ping-me" by sending a ping.
class PythonPeer {
public:
    /// `cert_pem`/`key_pem` empty for plain ws.
    PythonPeer(const std::string& python, const std::string& cert_pem = {}, const std::string& key_pem = {});
    ~PythonPeer();
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;
    bool ready() const { return port_ != 0; }
    std::string url(std::string_view host = "127.0.0.1") const;
    std::string log() const;

private:
    std::string dir_;
    int pid_ = -1;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

/// Records every log record of the process (all levels) for the tests to inspect.
class LogCapture {
public:
    /// Installs the capturing sink (once per process) and clears what it has.
    LogCapture();
    struct Line {
        runtime::log::Level level;
        std::string target;
        std::string message;
    };
    std::vector<Line> lines() const;
    /// Messages only, in order, of `target` (default "quorvex_websocket").
    std::vector<std::string> messages(std::string_view target = "quorvex_websocket") const;
    /// Waits until a message equal to `text` is there.
    bool wait_for(std::string_view text, Milliseconds timeout = 5000ms) const;
    std::size_t count(std::string_view text) const;
};

/// Level letter + message, e.g. "W:Connection closed: ...".
std::string tagged(const LogCapture::Line& line);

/// Runs `start(done)` and waits for done's value (fails the test on timeout by returning nullopt).
template <class T, class Start>
std::optional<T> await_result(Start start, Milliseconds timeout = 10000ms) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto once = std::make_shared<std::once_flag>();
    start([promise, once](T value) { std::call_once(*once, [&] { promise->set_value(std::move(value)); }); });
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace quorvex::websocket::test
