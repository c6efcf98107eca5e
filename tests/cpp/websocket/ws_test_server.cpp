/*
 * Implements the WebSocket test peers: ScriptedWsServer accepts loopback TCP connections on a port
 * the kernel picks and runs the script on one thread per connection, each with a Peer that buffers
 * received bytes and parses the client's frames; PythonPeer writes an embedded echo server script
 * to a temporary directory, spawns it, and learns its port from a file the script writes; and one
 * process-wide capturing log sink backs LogCapture. Peer methods share one receive buffer, so any
 * bytes after the request head feed the first read_frame. The server's destructor stops accepting
 * and then joins every script thread, so each script must return on its own.
 */
#include "ws_test_server.hpp"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quorvex::websocket::test {
namespace {

// The handshake answer is the base64 of the SHA-1 of the client key followed by the protocol's
// fixed GUID. The buffer holds 4 bytes for every 3 input bytes, rounded up, plus one for the
// terminator EVP_EncodeBlock writes; a 20-byte digest gives 29 bytes, cut to the 28 that were
// encoded.
std::string accept_for(std::string_view key) {
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Starts after the first CRLF, so the request line is never matched; `name` must be lowercase
// because only the header's name is lowercased. Lines with no colon before their CRLF, such as the
// final blank line, are skipped. Only leading spaces of the value are trimmed, and an absent
// header gives an empty string.
std::string header_value(std::string_view head, std::string_view name) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        const std::size_t colon = head.find(':', at);
        const std::size_t end = head.find("\r\n", at);
        if (colon == std::string_view::npos || colon > end) continue;
        std::string key(head.substr(at, colon - at));
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == name) {
            std::string_view value = head.substr(colon + 1, end - colon - 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
    }
    return {};
}

}  // namespace

Peer::~Peer() {
    if (fd_ >= 0) ::close(fd_);
}

// Waits up to `timeout` for data and appends one recv of up to 64 KiB to buffer_; it returns false
// on timeout, poll error, end of stream, or a reset peer.
bool Peer::fill(Milliseconds timeout) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Keeps any bytes after the blank line in buffer_, because a client may send frames in the same
// packet as its request.
std::string Peer::read_request() {
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
        if (!fill(5000ms)) return {};
    }
    const std::size_t end = buffer_.find("\r\n\r\n") + 4;
    request_ = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return request_;
}

// An absent key still gets an answer, built from an empty key. `extra` must end each of its own
// lines with CRLF, because it sits just before the blank line that ends the head.
bool Peer::handshake(std::string_view extra) {
    if (read_request().empty()) return false;
    const std::string key = header_value(request_, "sec-websocket-key");
    send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         accept_for(key) + "\r\n" + std::string(extra) + "\r\n");
    return true;
}

// Loops because send may write only part of the data; it stops without reporting on any error, and
// MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE.
void Peer::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Parses only once all bytes needed so far are buffered and otherwise calls fill, so a frame split
// over many packets is put together. Each call shares one deadline, and once it has passed, fill
// polls with zero wait and gives up when no data is there.
std::optional<ClientFrame> Peer::read_frame(Milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto remaining = [&] {
        return std::max(Milliseconds(0), std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    while (true) {
        if (buffer_.size() >= 2) {
            const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
            std::size_t header = 2;
            // The header length grows with the length form (2, 4 or 10 bytes) and by 4 more for a
            // mask key, which sits in the last 4 header bytes.
            std::uint64_t length = b(1) & 0x7F;
            if (length == 126) header = 4;
            if (length == 127) header = 10;
            const bool masked = (b(1) & 0x80) != 0;
            if (masked) header += 4;
            if (buffer_.size() >= header) {
                if (length == 126) {
                    length = (std::uint64_t{b(2)} << 8) | b(3);
                } else if (length == 127) {
                    length = 0;
                    for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | b(2 + i);
                }
                if (buffer_.size() >= header + length) {
                    ClientFrame frame;
                    frame.fin = (b(0) & 0x80) != 0;
                    frame.opcode = b(0) & 0x0F;
                    frame.masked = masked;
                    frame.payload = buffer_.substr(header, static_cast<std::size_t>(length));
                    if (masked) {
                        for (std::size_t i = 0; i < frame.payload.size(); ++i) {
                            // Byte i is XORed with mask byte i mod 4, so the fifth payload byte
                            // uses the first mask byte again.
                            frame.payload[i] = static_cast<char>(frame.payload[i] ^ buffer_[header - 4 + i % 4]);
                        }
                    }
                    buffer_.erase(0, header + static_cast<std::size_t>(length));
                    return frame;
                }
            }
        }
        if (!fill(remaining())) return std::nullopt;
    }
}

// Each read_frame gets the full timeout again, so the total wait can exceed `timeout` when control
// frames keep arriving. Pings are dropped without a pong.
std::optional<ClientFrame> Peer::read_message(std::vector<std::string>* pongs, Milliseconds timeout) {
    while (auto frame = read_frame(timeout)) {
        if (frame->opcode == 0xA) {
            if (pongs != nullptr) pongs->push_back(frame->payload);
            continue;
        }
        if (frame->opcode == 0x9) continue;
        return frame;
    }
    return std::nullopt;
}

// Discards any data that arrives and treats end of stream or a receive error as closed; polling in
// 50 ms slices keeps checking the deadline.
bool Peer::wait_closed(Milliseconds timeout) {
    if (fd_ < 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return true;
    }
    return false;
}

// Sends FIN and stops reading but leaves the descriptor open until the destructor closes it.
void Peer::close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// A zero linger time makes close reset the connection instead of ending it gracefully; setting fd_
// to -1 keeps the destructor and the other methods off the closed descriptor.
void Peer::reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
}

// Binding to port 0 on loopback lets the kernel choose the port, which getsockname then reads
// back. SOCK_CLOEXEC keeps the listener out of spawned child processes. The acceptor thread starts
// last, after port_ is set.
ScriptedWsServer::ScriptedWsServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
        throw std::runtime_error("cannot listen");
    }
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// stopping_ is set under the mutex before the shutdown that wakes the blocked accept4, so the loop
// sees it and exits instead of starting another script; script threads are joined after the
// acceptor.
ScriptedWsServer::~ScriptedWsServer() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    join_scripts();
}

void ScriptedWsServer::accept_loop() {
    while (true) {
        // The lock is taken after accept4 returns, so a blocked accept never holds it; checking
        // stopping_ and adding to workers_ under one lock keeps join_scripts from missing a
        // thread.
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const std::lock_guard lock(mutex_);
        if (fd < 0 || stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        // Indices count accepted connections from 0, so a script can act differently on a
        // reconnect.
        const std::size_t index = accepted_++;
        workers_.emplace_back([this, fd, index] {
            // The worker thread owns the Peer, which closes the socket when the script returns.
            Peer peer(fd);
            script_(peer, index);
        });
    }
}

// Swaps the list out under the lock and joins outside it, so accept_loop can still add threads;
// threads started after the swap are left for a later call.
void ScriptedWsServer::join_scripts() {
    std::vector<std::thread> workers;
    {
        const std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
}

std::string ScriptedWsServer::url(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::size_t ScriptedWsServer::connections() const {
    const std::lock_guard lock(mutex_);
    return accepted_;
}

// Binds to port 0 to get a port the kernel reports as free, then closes the socket so nothing
// listens there.
std::uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// --- the websockets peer -----------------------------------------------------------------------

namespace {

// Echoes each message, sending a ping first for "ping-me". It writes the port to a temporary file
// and renames it, so the C++ side never reads a partial number. With max_size=None it sets no size
// limit, so the 1 MiB message is echoed; an empty cert argument means plain ws.
constexpr const char* kPeerScript = R"PY(
import asyncio, ssl, sys
from websockets.asyncio.server import serve

async def echo(ws):
    async for message in ws:
        if message == "ping-me":
            await ws.ping(b"from-server")
        await ws.send(message)

async def main():
    port_file, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
    context = None
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
    async with serve(echo, "127.0.0.1", 0, ssl=context, compression=None, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        with open(port_file + ".tmp", "w") as f:
            f.write(str(port))
        import os
        os.rename(port_file + ".tmp", port_file)
        await asyncio.get_running_loop().create_future()

asyncio.run(main())
)PY";

}  // namespace

// The key and certificate files are written only for TLS; otherwise empty strings go in argv and
// the script skips TLS. posix_spawn takes `python` as a path with no search, and its stdout and
// stderr both go to the log file. It then polls the port file every 50 ms up to 200 times, so
// about 10 s, and leaves port_ at 0, which makes ready() false, if the port never appears or the
// spawn failed.
PythonPeer::PythonPeer(const std::string& python, const std::string& cert_pem, const std::string& key_pem) {
    char pattern[] = "/tmp/quorvex-ws-peer-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    const std::string script = dir_ + "/peer.py";
    std::ofstream(script) << kPeerScript;
    std::string cert, key;
    if (!cert_pem.empty()) {
        tls_ = true;
        cert = dir_ + "/cert.pem";
        key = dir_ + "/key.pem";
        std::ofstream(cert) << cert_pem;
        std::ofstream(key) << key_pem;
    }
    const std::string port_file = dir_ + "/port";
    const std::string log = dir_ + "/log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {python, script, port_file, cert, key};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
        std::ifstream in(port_file);
        int port = 0;
        if (in >> port && port > 0) {
            port_ = static_cast<std::uint16_t>(port);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// Waits for the child after SIGTERM so it is reaped; the directory removal passes an error_code so
// a failure does not throw from the destructor.
PythonPeer::~PythonPeer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string PythonPeer::url(std::string_view host) const {
    return std::string(tls_ ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port_) + "/";
}

std::string PythonPeer::log() const {
    std::ifstream in(dir_ + "/log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// --- log capture -------------------------------------------------------------------------------

namespace {

// Accepts every level and target; write appends under the mutex and wakes wait_for.
class CapturingSink final : public runtime::log::Sink {
public:
    bool enabled(runtime::log::Level, std::string_view) const noexcept override { return true; }
    void write(runtime::log::Record record) noexcept override {
        const std::lock_guard lock(mutex);
        lines.push_back({record.level, record.target, record.message});
        changed.notify_all();
    }
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<LogCapture::Line> lines;
};

// Created on first use and never deleted, so the sink stays valid for any log call up to process
// exit; the static's initializer runs once, so the sink is installed only once.
CapturingSink& sink() {
    static CapturingSink* instance = [] {
        auto* s = new CapturingSink();
        runtime::log::install_sink(*s);
        return s;
    }();
    return *instance;
}

}  // namespace

// All captures share one sink, so a new LogCapture also wipes what earlier ones recorded.
LogCapture::LogCapture() {
    CapturingSink& s = sink();
    const std::lock_guard lock(s.mutex);
    s.lines.clear();
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    const std::lock_guard lock(sink().mutex);
    return sink().lines;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
        if (line.target == target) out.push_back(line.message);
    }
    return out;
}

// The predicate is checked before waiting and after each write, so a message logged before the
// call still counts; false means `timeout` passed without an exact match.
bool LogCapture::wait_for(std::string_view text, Milliseconds timeout) const {
    CapturingSink& s = sink();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] {
        for (const auto& line : s.lines) {
            if (line.message == text) return true;
        }
        return false;
    });
}

std::size_t LogCapture::count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) if (line.message == text) ++n;
    return n;
}

// The level's numeric value indexes the letter string; a level whose value is 2 gives "W:" before
// the message.
std::string tagged(const LogCapture::Line& line) {
    static constexpr const char* kLetters = "?EWIDT";
    return std::string(1, kLetters[static_cast<std::size_t>(line.level)]) + ":" + line.message;
}

}  // namespace quorvex::websocket::test
