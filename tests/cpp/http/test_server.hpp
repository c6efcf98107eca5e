#pragma once

// Servers for the HTTP client tests, all on 127.0.0.1: a scripted HTTP/1.1 server (plain or TLS)
// whose answer to each request is a list of actions, a forwarding proxy (CONNECT and absolute-form
// requests), a test certificate authority made at run time, and hypercorn as an HTTP/2 server.
// Every server runs on its own thread and io_context and stops in its destructor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../common/tls_identity.hpp"

namespace quorvex::http::test_servers {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::milliseconds;
using WireHeader = std::pair<std::string, std::string>;

/// One request as it arrived.
struct ReceivedRequest {
    std::size_t connection = 0;  ///< 0-based index of the connection it came on
    std::string method;
    std::string target;
    std::vector<WireHeader> headers;  ///< in arrival order, names as sent
    std::string body;

    /// Values of the headers named `name` (ASCII case-insensitive), in arrival order.
    std::vector<std::string> values(std::string_view name) const;
};

/// What the server does after reading a request. After the last action the connection waits for
/// the next request, unless an action ended it.
struct Action {
    enum class Kind { send, sleep, close, reset, silent };
    Kind kind;
    std::string bytes;
    Milliseconds duration{0};
};
using Script = std::vector<Action>;

inline Action send(std::string bytes) { return {Action::Kind::send, std::move(bytes), {}}; }
inline Action sleep(Milliseconds duration) { return {Action::Kind::sleep, {}, duration}; }
/// Ends the connection with a FIN.
inline Action close() { return {Action::Kind::close, {}, {}}; }
/// Ends the connection with a RST (SO_LINGER 0).
inline Action reset() { return {Action::Kind::reset, {}, {}}; }
/// Sends nothing more and waits for the client to close the connection.
inline Action silent() { return {Action::Kind::silent, {}, {}}; }

/// A whole HTTP/1.1 response with a content-length, the extra headers after it.
std::string response(int status, std::string_view body = {}, const std::vector<WireHeader>& headers = {});
/// Only the head of a response (status line, headers, empty line).
std::string response_head(int status, const std::vector<WireHeader>& headers);

/// The script for request number `index` (0-based, counted over all connections).
using Handler = std::function<Script(const ReceivedRequest& request, std::size_t index)>;

using test::TlsIdentity;
using test::test_identity;

class ScriptedServer {
public:
    /// Plain HTTP, or TLS with `tls` (no ALPN: HTTP/1.1).
    explicit ScriptedServer(Handler handler, const TlsIdentity* tls = nullptr);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const;
    /// "http://127.0.0.1:<port><path>" (https with TLS).
    std::string url(std::string_view path = "/") const;

    std::size_t connections() const;
    std::vector<ReceivedRequest> requests() const;
    /// Connections that the client closed (end of stream or error while the server was reading).
    std::size_t closed_by_client() const;

    /// Waits until at least `count` requests have arrived.
    bool wait_requests(std::size_t count, Milliseconds timeout) const;
    /// Waits until at least `count` connections were closed by the client.
    bool wait_closed_by_client(std::size_t count, Milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// A forwarding proxy: "CONNECT 127.0.0.1:port" opens a tunnel, an absolute-form request
/// ("GET http://127.0.0.1:port/path") is passed on as it is. It only connects to 127.0.0.1.
class ForwardProxy {
public:
    ForwardProxy();
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    std::uint16_t port() const;
    /// The first line of each request the proxy received.
    std::vector<std::string> request_lines() const;
    /// The head of each request the proxy received (no body).
    std::vector<ReceivedRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// A port on 127.0.0.1 where nothing listens (bound, then closed).
std::uint16_t unused_port();

/// Sets an environment variable for a scope and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    /// Unsets the variable for the scope.
    explicit ScopedEnv(const char* name);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

/// hypercorn serving, over TLS with h2 and http/1.1, an app that answers every request with
/// "<http version>\n" followed by the request's headers, one "name: value" line each. The path
/// "/status/N" answers with status N; the header "x-seen" counts the requests for the path.
class HypercornServer {
public:
    HypercornServer(const std::string& python, const TlsIdentity& tls);
    ~HypercornServer();
    HypercornServer(const HypercornServer&) = delete;
    HypercornServer& operator=(const HypercornServer&) = delete;

    /// Waits until hypercorn reports it is serving; false (see log()) when it does not.
    bool wait_ready(Milliseconds timeout);
    std::string url(std::string_view path = "/") const;
    std::string log() const;

private:
    std::string dir_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

}  // namespace quorvex::http::test_servers
