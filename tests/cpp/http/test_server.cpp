/*
 * Runs local servers for the HTTP client tests: a scripted HTTP/1.1 server, a forwarding proxy and
 * a launcher for an external hypercorn process, plus helpers for free ports and environment
 * variables. ScriptedServer and ForwardProxy each own an io_context that runs on one background
 * thread. On that context an accept-loop coroutine spawns one coroutine per connection. What they
 * record sits behind a mutex, so the test thread can read it while the server runs, and a
 * condition variable lets it wait for a count. HypercornServer writes an ASGI app and the TLS
 * files into a temporary directory, hands a pre-bound listening socket to the child and polls its
 * log until it reports running.
 */
#include "test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>


#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvex::http::test_servers {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
// Returns errors inside a tuple instead of throwing, so every coroutine checks error codes itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Compares ASCII letters ignoring case. Bytes are cast to unsigned char before tolower so that
// high bytes are valid input.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips only spaces and tabs, not CR or LF.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

/// Request line and header lines of a head that ends with "\r\n\r\n".
ReceivedRequest parse_head(std::string_view head) {
    ReceivedRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t first_space = line.find(' ');
    // The request line is split at its first two spaces and the version is dropped. For example,
    // "GET /a HTTP/1.1" gives method GET and target /a.
    const std::size_t second_space = line.find(' ', first_space + 1);
    request.method = std::string(line.substr(0, first_space));
    request.target = std::string(line.substr(first_space + 1, second_space - first_space - 1));
    // Each pass takes the line after the previous CRLF. The empty line between the final two CRLFs
    // ends the loop.
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view header = head.substr(start, line_end - start);
        if (header.empty()) break;
        const std::size_t colon = header.find(':');
        // The name is kept as sent, and the value is trimmed of surrounding spaces and tabs.
        request.headers.emplace_back(std::string(header.substr(0, colon)), std::string(trim(header.substr(colon + 1))));
    }
    return request;
}

bool is_chunked(const ReceivedRequest& request) {
    const auto values = request.values("transfer-encoding");
    // Only the last Transfer-Encoding value is checked, so "gzip, chunked" as two headers counts,
    // but chunked followed by another header does not.
    return !values.empty() && iequals(values.back(), "chunked");
}

std::size_t content_length(const ReceivedRequest& request) {
    const auto values = request.values("content-length");
    // The first Content-Length is used, and none means an empty body. std::stoull throws on text
    // that is not a number.
    return values.empty() ? 0 : static_cast<std::size_t>(std::stoull(values.front()));
}

template <class Socket>
void close_socket(Socket& socket, bool reset) {
    boost::system::error_code ignored;
    if (reset) {
        // SO_LINGER with a zero timeout makes close send RST instead of FIN. Otherwise a send
        // shutdown sends FIN first. Errors are ignored in both cases.
        socket.set_option(tcp::socket::linger(true, 0), ignored);
    } else {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    socket.close(ignored);
}

// Reason phrase for a fixed set of codes. Any other code gets the placeholder "Status".
std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

// Values of each header whose name matches ignoring ASCII case, in arrival order. The result is
// empty when there are none.
std::vector<std::string> ReceivedRequest::values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [header, value] : headers) {
        if (iequals(header, name)) found.push_back(value);
    }
    return found;
}

// Writes the status line, then the headers in the given order, then the blank line. No
// Content-Length is added here.
std::string response_head(int status, const std::vector<WireHeader>& headers) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
    return text + "\r\n";
}

std::string response(int status, std::string_view body, const std::vector<WireHeader>& headers) {
    // content-length from the body size comes before the caller's headers. For example,
    // response(404, "no") gives "HTTP/1.1 404 Not Found\r\ncontent-length: 2\r\n\r\nno".
    std::vector<WireHeader> all{{"content-length", std::to_string(body.size())}};
    all.insert(all.end(), headers.begin(), headers.end());
    return response_head(status, all).append(body);
}


// --- scripted server ---------------------------------------------------------------------------

struct ScriptedServer::Impl {
    explicit Impl(Handler h) : handler(std::move(h)) {}

    // Counts a connection that ended on a failed handshake, read or write, or after a silent
    // script. The notify comes after the lock is released.
    void note_closed() {
        {
            const std::lock_guard lock(mutex);
            ++closed;
        }
        changed.notify_all();
    }

    template <class Predicate>
    bool wait(Milliseconds timeout, Predicate predicate) const {
        std::unique_lock lock(mutex);
        // wait_for with a predicate returns the predicate's last value, so false means the timeout
        // passed first.
        return changed.wait_for(lock, timeout, predicate);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(use_tuple);
            // operation_aborted ends the loop. Any other accept error is skipped and accepting
            // continues.
            if (error == asio::error::operation_aborted) co_return;
            if (error) continue;
            std::size_t index = 0;
            {
                const std::lock_guard lock(mutex);
                // Connections are numbered from 0 in accept order. Each request carries its
                // number, which shows which requests shared a connection.
                index = connections++;
            }
            changed.notify_all();
            if (tls) {
                asio::co_spawn(context, serve_tls(std::move(socket), index), asio::detached);
            } else {
                asio::co_spawn(context, serve_plain(std::move(socket), index), asio::detached);
            }
        }
    }

    asio::awaitable<void> serve_plain(tcp::socket socket, std::size_t connection) {
        co_await session(socket, connection);
    }

    asio::awaitable<void> serve_tls(tcp::socket socket, std::size_t connection) {
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        auto [error] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
        // A failed handshake is counted as closed without recording any request.
        if (error) {
            note_closed();
            co_return;
        }
        co_await session(stream, connection);
    }

    template <class Stream>
    asio::awaitable<void> session(Stream& stream, std::size_t connection) {
        // Holds bytes read past a head or body, so they feed the next step and pipelined requests
        // are not lost.
        std::string buffer;
        for (;;) {
            // async_read_until may read beyond the delimiter. head_size counts up to and including
            // the CRLF pair.
            auto [error, head_size] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", use_tuple);
            if (error) {
                note_closed();
                co_return;
            }
            ReceivedRequest request = parse_head(std::string_view(buffer).substr(0, head_size));
            buffer.erase(0, head_size);
            request.connection = connection;
            // Chunked takes precedence over any Content-Length.
            if (is_chunked(request)) {
                auto body = co_await read_chunked_body(stream, buffer);
                if (!body) {
                    note_closed();
                    co_return;
                }
                request.body = std::move(*body);
            } else {
                const std::size_t length = content_length(request);
                // Only the missing part is read. For example, Content-Length 10 with 4 bytes
                // already buffered reads exactly 6 more.
                if (buffer.size() < length) {
                    auto [body_error, ignored] = co_await asio::async_read(
                        stream, asio::dynamic_buffer(buffer), asio::transfer_exactly(length - buffer.size()), use_tuple);
                    if (body_error) {
                        note_closed();
                        co_return;
                    }
                }
                request.body = buffer.substr(0, length);
                buffer.erase(0, length);
            }
            // A false result means the script closed the connection or it failed. Otherwise the
            // loop reads the next request on the same connection.
            if (!co_await answer(stream, std::move(request))) co_return;
        }
    }

    /// A chunked body (without trailers) from `stream`, `buffer` holding what was read already.
    template <class Stream>
    asio::awaitable<std::optional<std::string>> read_chunked_body(Stream& stream, std::string& buffer) {
        std::string body;
        for (;;) {
            auto [error, line_size] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n", use_tuple);
            if (error) co_return std::nullopt;
            // The size line is parsed as hex, and stoul stops at the first non-hex character, so
            // the CRLF and any ";" extension are ignored. For example, "1a\r\n" gives 26.
            const std::size_t size = std::stoul(buffer.substr(0, line_size), nullptr, 16);
            buffer.erase(0, line_size);
            // The chunk data plus its trailing CRLF must be buffered. For example, size 10 with 5
            // bytes buffered reads 7 more.
            if (buffer.size() < size + 2) {
                auto [body_error, ignored] = co_await asio::async_read(
                    stream, asio::dynamic_buffer(buffer), asio::transfer_exactly(size + 2 - buffer.size()), use_tuple);
                if (body_error) co_return std::nullopt;
            }
            body.append(buffer, 0, size);
            buffer.erase(0, size + 2);
            // A zero-size chunk ends the body, and the CRLF after it was already consumed above.
            if (size == 0) co_return body;
        }
    }

    /// Records `request` and runs its script; false when the connection ended.
    template <class Stream>
    asio::awaitable<bool> answer(Stream& stream, ReceivedRequest request) {
        {
            std::size_t index = 0;
            {
                const std::lock_guard lock(mutex);
                // The request is recorded and waiters are woken before any action runs, so it
                // shows up even if the script then sleeps or closes.
                index = requests.size();
                requests.push_back(request);
            }
            changed.notify_all();
            // The index counts requests across all connections, starting at 0.
            for (const Action& action : handler(request, index)) {
                switch (action.kind) {
                    case Action::Kind::send: {
                        auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(action.bytes), use_tuple);
                        if (write_error) {
                            note_closed();
                            co_return false;
                        }
                        break;
                    }
                    case Action::Kind::sleep: {
                        // The timer runs on the same context, so other connections keep being
                        // served during the sleep.
                        asio::steady_timer timer(context, action.duration);
                        co_await timer.async_wait(use_tuple);
                        break;
                    }
                    case Action::Kind::close:
                    case Action::Kind::reset:
                        // Both close and reset end the session without adding to the closed count.
                        close_socket(stream.lowest_layer(), action.kind == Action::Kind::reset);
                        co_return false;
                    // Sends nothing and drains input until the client's side ends, then counts
                    // that as a close.
                    case Action::Kind::silent: {
                        char sink[512];
                        for (;;) {
                            auto [read_error, read] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
                            if (read_error) break;
                        }
                        note_closed();
                        co_return false;
                    }
                }
            }
        }
        // True keeps the connection serving further requests.
        co_return true;
    }

    Handler handler;
    // Present only when a TlsIdentity was given. It also selects https in url().
    std::optional<ssl::context> tls;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // connections, closed and requests are read and written only under mutex.
    std::size_t connections = 0;
    std::size_t closed = 0;
    std::vector<ReceivedRequest> requests;
    // Destroyed before the state above: pending coroutines go with the io_context.
    asio::io_context context;
    tcp::acceptor acceptor{context};
    std::thread thread;
};

// Binds loopback port 0 so the OS picks a free port, which port() reads back. The accept loop is
// queued before the thread starts running the context.
ScriptedServer::ScriptedServer(Handler handler, const TlsIdentity* tls) : impl_(std::make_unique<Impl>(std::move(handler))) {
    if (tls != nullptr) {
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
        impl_->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(128);
    asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

ScriptedServer::~ScriptedServer() {
    // stop makes run return without finishing open sessions. Joining here keeps the thread off
    // Impl before it is destroyed.
    impl_->context.stop();
    impl_->thread.join();
}

std::uint16_t ScriptedServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ScriptedServer::url(std::string_view path) const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::size_t ScriptedServer::connections() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

std::vector<ReceivedRequest> ScriptedServer::requests() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t ScriptedServer::closed_by_client() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

bool ScriptedServer::wait_requests(std::size_t count, Milliseconds timeout) const {
    // True once at least count requests are recorded, false on timeout.
    return impl_->wait(timeout, [&] { return impl_->requests.size() >= count; });
}

bool ScriptedServer::wait_closed_by_client(std::size_t count, Milliseconds timeout) const {
    return impl_->wait(timeout, [&] { return impl_->closed >= count; });
}

// --- forwarding proxy --------------------------------------------------------------------------

struct ForwardProxy::Impl {
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(use_tuple);
            if (error == asio::error::operation_aborted) co_return;
            if (!error) asio::co_spawn(context, session(std::move(socket)), asio::detached);
        }
    }

    // Copies bytes one way until a read or write fails, then half-closes the destination so its
    // peer sees end of stream. The opposite pipe may still be running. shared_ptr keeps both
    // sockets alive while either pipe runs.
    static asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
        char buffer[16384];
        for (;;) {
            auto [error, read] = co_await from->async_read_some(asio::buffer(buffer), use_tuple);
            if (error) break;
            auto [write_error, written] = co_await asio::async_write(*to, asio::buffer(buffer, read), use_tuple);
            if (write_error) break;
        }
        boost::system::error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> session(tcp::socket client) {
        std::string buffer;
        // Only the first head on a connection is parsed and recorded. Later requests on it pass
        // through the pipes unrecorded.
        auto [error, head_size] = co_await asio::async_read_until(client, asio::dynamic_buffer(buffer), "\r\n\r\n", use_tuple);
        if (error) co_return;
        const std::string line = buffer.substr(0, buffer.find("\r\n"));
        {
            const std::lock_guard lock(mutex);
            lines.push_back(line);
        }
        const ReceivedRequest request = parse_head(std::string_view(buffer).substr(0, head_size));
        {
            const std::lock_guard lock(mutex);
            heads.push_back(request);
        }
        const bool tunnel = request.method == "CONNECT";
        std::string authority = request.target;
        if (!tunnel) {
            constexpr std::string_view scheme = "http://";
            authority = authority.starts_with(scheme) ? authority.substr(scheme.size()) : std::string();
            authority = authority.substr(0, authority.find('/'));
        }
        const std::size_t colon = authority.rfind(':');
        const std::string host = authority.substr(0, colon);
        // No colon means port 80. atoi yields 0 for non-digits, and the range check refuses that.
        const int port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
        // Never anything but the loopback address.
        if ((host != "127.0.0.1" && host != "localhost") || port <= 0 || port > 65535) {
            co_await asio::async_write(client, asio::buffer(response(403)), use_tuple);
            co_return;
        }
        auto upstream = std::make_shared<tcp::socket>(context);
        auto [connect_error] = co_await upstream->async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)), use_tuple);
        if (connect_error) {
            co_await asio::async_write(client, asio::buffer(response(502)), use_tuple);
            co_return;
        }
        // For CONNECT the head is consumed and answered with 200. A plain request's head, absolute
        // target included, plus any bytes after it go upstream unchanged.
        if (tunnel) {
            buffer.erase(0, head_size);
            co_await asio::async_write(client, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")), use_tuple);
        }
        if (!buffer.empty()) co_await asio::async_write(*upstream, asio::buffer(buffer), use_tuple);
        auto downstream = std::make_shared<tcp::socket>(std::move(client));
        // Client-to-upstream runs detached while this coroutine copies upstream to client.
        asio::co_spawn(context, pipe(downstream, upstream), asio::detached);
        co_await pipe(upstream, downstream);
    }

    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<ReceivedRequest> heads;
    asio::io_context context;
    tcp::acceptor acceptor{context};
    std::thread thread;
};

// Same setup as ScriptedServer except that reuse_address is not set.
ForwardProxy::ForwardProxy() : impl_(std::make_unique<Impl>()) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(128);
    asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

ForwardProxy::~ForwardProxy() {
    impl_->context.stop();
    impl_->thread.join();
}

std::uint16_t ForwardProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::string> ForwardProxy::request_lines() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->lines;
}

std::vector<ReceivedRequest> ForwardProxy::requests() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->heads;
}

// --- odds and ends -----------------------------------------------------------------------------

std::uint16_t unused_port() {
    // The port is released when the acceptor is destroyed on return, and nothing reserves it
    // afterwards.
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Saves the previous value, if any, before overwriting. The destructor restores it, or unsets
    // the variable when there was none.
    if (const char* previous = std::getenv(name)) previous_ = previous;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::ScopedEnv(const char* name) : name_(name) {
    if (const char* previous = std::getenv(name)) previous_ = previous;
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

// --- hypercorn ---------------------------------------------------------------------------------

namespace {

// Answers lifespan startup and shutdown. For HTTP it replies with status N for /status/N, else
// 200. The body is the HTTP version and the request headers, one per line, and x-seen holds the
// number of requests so far for that path in this process.
constexpr std::string_view kAsgiApp = R"(seen = {}


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
    # "/status/N" answers with status N; "x-seen" counts the requests for the same path.
    path = scope["path"]
    seen[path] = seen.get(path, 0) + 1
    status = int(path[len("/status/"):]) if path.startswith("/status/") else 200
    lines = ["HTTP/" + scope["http_version"]]
    lines += [name.decode("latin-1") + ": " + value.decode("latin-1") for name, value in scope["headers"]]
    body = "\n".join(lines).encode("latin-1")
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-length", str(len(body)).encode()), (b"x-seen", str(seen[path]).encode())]})
    await send({"type": "http.response.body", "body": body})
)";

void write_file(const std::filesystem::path& path, std::string_view content) {
    // Binary mode writes the content byte for byte.
    std::ofstream out(path, std::ios::binary);
    out << content;
}

}  // namespace

HypercornServer::HypercornServer(const std::string& python, const TlsIdentity& tls) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvex-h2-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern becomes the name of the directory it
    // created.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const std::filesystem::path dir(dir_);
    write_file(dir / "h2app.py", kAsgiApp);
    write_file(dir / "cert.pem", tls.cert_pem);
    write_file(dir / "key.pem", tls.key_pem);

    // The listening socket is made here and handed over, so the port is known and cannot be taken.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 128) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    // Zero-initialised sin_port asks for any free port, and getsockname reads back the one
    // assigned.
    port_ = ntohs(address.sin_port);

    std::vector<std::string> args{python, "-m", "hypercorn", "--workers", "0", "--certfile", "cert.pem", "--keyfile",
                                  "key.pem", "--bind", "fd://" + std::to_string(listener), "--error-logfile",
                                  "hypercorn.log", "--log-level", "INFO", "h2app:app"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    // stdout goes to hypercorn.out, and stderr is duplicated onto it.
    posix_spawn_file_actions_addopen(&actions, 1, "hypercorn.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn takes python as a path and does not search PATH.
    const int spawned = ::posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(listener);
    if (spawned != 0) throw std::runtime_error("cannot start " + python);
    pid_ = pid;
}

// Sends SIGTERM, then polls up to 100 times at 20 ms intervals, about 2 s, before SIGKILL and a
// blocking wait. The temporary directory is removed even when no process is running.
HypercornServer::~HypercornServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        bool exited = false;
        for (int i = 0; i < 100 && !exited; ++i) {
            exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!exited) std::this_thread::sleep_for(20ms);
        }
        if (!exited) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Ready once either log file contains "Running on". If the child exits first it is reaped, and
// false is returned at once.
bool HypercornServer::wait_ready(Milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find("Running on") != std::string::npos) return true;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;  // reaped: never signal that id again
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string HypercornServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Concatenates hypercorn.log then hypercorn.out, and a file that cannot be opened adds nothing.
std::string HypercornServer::log() const {
    std::string text;
    for (const char* name : {"hypercorn.log", "hypercorn.out"}) {
        std::ifstream in(std::filesystem::path(dir_) / name, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    return text;
}

}  // namespace quorvex::http::test_servers
