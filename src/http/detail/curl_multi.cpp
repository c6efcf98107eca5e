#include "http/detail/curl_multi.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "support/panic.hpp"

namespace asio = boost::asio;

namespace quorvex::http::detail {
namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) panic("libcurl failed to initialise");
    });
}

}  // namespace

EasyPool::~EasyPool() {
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
}

CURL* EasyPool::acquire() {
    {
        const std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            CURL* easy = idle_.back();
            idle_.pop_back();
            return easy;
        }
    }
    global_init_once();
    CURL* easy = curl_easy_init();
    if (easy == nullptr) panic("libcurl could not create a transfer");
    return easy;
}

void EasyPool::release(CURL* easy) noexcept {
    curl_easy_reset(easy);
    try {
        const std::lock_guard lock(mutex_);
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(easy);
            return;
        }
    } catch (...) {
    }
    curl_easy_cleanup(easy);
}

Transfer::Transfer(std::shared_ptr<EasyPool> pool) : pool_(std::move(pool)), easy_(pool_->acquire()) {}

Transfer::~Transfer() { pool_->release(easy_); }

/// A socket curl asked us to watch. The descriptor does not own the socket: curl closes it.
/// Its waits outlast the changes between busy and idle: a pending read wait serves the transfer
/// and the idle time alike (its handler looks at the state when it runs), and the idle timer runs
/// from the first time the connection went idle, re-arming itself for whatever is left. A
/// connection going back and forth between the pool and its transfers then costs no cancellation
/// and no new wait per request, each of which is a system call.
struct CurlMulti::Watch {
    Watch(const Strand& strand, curl_socket_t fd) : descriptor(strand, fd), idle_timer(strand), socket(fd) {}
    asio::posix::stream_descriptor descriptor;
    asio::steady_timer idle_timer;
    curl_socket_t socket;
    int what = 0;  ///< CURL_POLL_IN / OUT / INOUT
    bool reading = false;  ///< a read wait is pending
    bool writing = false;  ///< a write wait is pending
    bool idle = false;     ///< a pooled connection that no transfer uses
    bool idle_timer_armed = false;
    bool forgotten = false;
    Clock::time_point idle_since;
};

CurlMulti::CurlMulti(asio::io_context& context, std::chrono::milliseconds idle_timeout)
    : strand_(asio::make_strand(context)),
      multi_((global_init_once(), curl_multi_init())),
      timer_(strand_),
      idle_timeout_(idle_timeout) {
    if (multi_ == nullptr) panic("libcurl could not create a multi handle");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // curl's default pool holds 4 connections per transfer added and shrinks as transfers are
    // removed, so a burst's connections are closed right after it. Idle connections go by time
    // (see watch_idle), not by count.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
}

std::shared_ptr<CurlMulti> CurlMulti::create(asio::io_context& context, std::chrono::milliseconds idle_timeout) {
    auto* multi = new CurlMulti(context, idle_timeout);
    // Runs inline when the last handle goes on the strand already. When the runtime has stopped
    // (process exit) the destruction never runs: the multi is abandoned with the runtime.
    return std::shared_ptr<CurlMulti>(multi, [](CurlMulti* doomed) {
        const Strand strand = doomed->strand_;
        asio::dispatch(strand, [doomed] { delete doomed; });
    });
}

CurlMulti::~CurlMulti() {
    // Transfers hold their request's owner, which holds us: none can be running here.
    for (auto& [easy, transfer] : running_) curl_multi_remove_handle(multi_, easy);
    running_.clear();
    // Closing pooled connections calls on_socket, which still finds this object whole.
    curl_multi_cleanup(multi_);
    for (auto& [socket, watch] : watches_) {
        watch->forgotten = true;
        boost::system::error_code ignored;
        watch->descriptor.cancel(ignored);
        watch->idle_timer.cancel();
        (void)watch->descriptor.release();
    }
    watches_.clear();
    timer_.cancel();
}

void CurlMulti::start(std::shared_ptr<Transfer> transfer) {
    CURL* easy = transfer->easy();
    // Connections remember these from the transfer that opens them, so every transfer sets them.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlMulti::on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    running_.emplace(easy, transfer);
    const CURLMcode code = curl_multi_add_handle(multi_, easy);
    if (code != CURLM_OK) {
        running_.erase(easy);
        asio::post(strand_, [transfer = std::move(transfer)] { transfer->on_finish(CURLE_FAILED_INIT); });
    }
}

void CurlMulti::abort(Transfer& transfer) {
    CURL* easy = transfer.easy();
    if (running_.find(easy) == running_.end()) return;
    curl_multi_remove_handle(multi_, easy);
    finish(easy, CURLE_ABORTED_BY_CALLBACK);
}

curl_socket_t CurlMulti::on_open_socket(void* self, curlsocktype, curl_sockaddr* address) noexcept {
    auto* multi = static_cast<CurlMulti*>(self);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    // libcurl before 8.2 (a system one, in a source build) closes a socket it gave up while
    // connecting with a plain close(), and says so only later: a watch under this number belongs
    // to that dead socket. Its registration with the
    // reactor went with the close, so waits on it would never complete.
    multi->forget(fd);
    multi->multiplexed_.erase(fd);
    try {
        multi->connection_sockets_[fd] = status.st_ino;
    } catch (...) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    return fd;
}

int CurlMulti::on_close_socket(void* self, curl_socket_t socket) noexcept {
    auto* multi = static_cast<CurlMulti*>(self);
    multi->connection_sockets_.erase(socket);
    multi->multiplexed_.erase(socket);
    multi->forget(socket);  // before the number can be reused
    return ::close(socket);
}

int CurlMulti::on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) noexcept {
    auto* multi = static_cast<CurlMulti*>(self);
    try {
        if (what == CURL_POLL_REMOVE) {
            // A pooled connection stays registered with the reactor while it waits for its next
            // request (we hear of its close); other sockets are forgotten at once.
            if (multi->connection_sockets_.contains(socket)) {
                multi->pause(socket);
            } else {
                multi->forget(socket);
            }
        } else {
            multi->watch(socket, what);
        }
        return 0;
    } catch (...) {
        return -1;  // curl fails the transfers on this socket
    }
}

int CurlMulti::on_timer(CURLM*, long timeout_ms, void* self) noexcept {
    auto* multi = static_cast<CurlMulti*>(self);
    if (timeout_ms < 0) {
        // Not cancelled: the timer may stay armed and is ignored when it fires.
        multi->deadline_.reset();
        return 0;
    }
    if (timeout_ms == 0) {
        // Due now: a posted action, which needs no timer at all.
        multi->deadline_.reset();
        asio::post(multi->strand_, [weak = multi->weak_from_this()] {
            if (auto alive = weak.lock()) alive->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }
    multi->deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    multi->arm_timer();
    return 0;
}

void CurlMulti::arm_timer() {
    // curl moves its deadline on nearly every call; each change of an Asio timer is a system call
    // (timerfd_settime). Re-arm only when the timer would otherwise fire too late.
    if (!deadline_ || (timer_armed_ && timer_.expiry() <= *deadline_)) return;
    timer_.expires_at(*deadline_);
    timer_armed_ = true;
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
        if (error) return;  // replaced by an earlier deadline, or shut down
        if (auto alive = weak.lock()) alive->on_timer_fired();
    });
}

void CurlMulti::on_timer_fired() {
    timer_armed_ = false;
    if (!deadline_) return;
    if (*deadline_ > Clock::now()) {
        arm_timer();  // the deadline moved later meanwhile
        return;
    }
    deadline_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
}

void CurlMulti::watch(curl_socket_t socket, int what) {
    auto& watch = watches_[socket];
    if (!watch) watch = std::make_shared<Watch>(strand_, socket);
    watch->idle = false;  // taken from the pool, if it was there
    watch->what = what;
    arm(watch);
}

void CurlMulti::pause(curl_socket_t socket) {
    const auto it = watches_.find(socket);
    if (it == watches_.end()) return;
    it->second->what = 0;
    watch_idle(it->second);
}

void CurlMulti::watch_idle(const std::shared_ptr<Watch>& watch) {
    watch->idle = true;
    watch->idle_since = Clock::now();
    arm_read(watch);
    if (!watch->idle_timer_armed) arm_idle_timer(watch, idle_timeout_);
}

void CurlMulti::arm_idle_timer(const std::shared_ptr<Watch>& watch, Clock::duration after) {
    watch->idle_timer_armed = true;
    watch->idle_timer.expires_after(after);
    watch->idle_timer.async_wait([weak = weak_from_this(), watch](boost::system::error_code error) {
        watch->idle_timer_armed = false;
        // Busy now: armed again when it next goes idle.
        if (error || watch->forgotten || !watch->idle) return;
        const auto alive = weak.lock();
        if (!alive) return;
        const auto idle_for = Clock::now() - watch->idle_since;
        if (idle_for >= alive->idle_timeout_) {
            alive->retire(watch->socket);
        } else {
            alive->arm_idle_timer(watch, alive->idle_timeout_ - idle_for);
        }
    });
}

void CurlMulti::retire(curl_socket_t socket) {
    // Only a socket that is still the one we opened: never another file under a reused number.
    const auto known = connection_sockets_.find(socket);
    struct stat status {};
    if (known == connection_sockets_.end() || ::fstat(socket, &status) != 0 || status.st_ino != known->second) return;
    // And never one that a transfer uses, whatever curl said about watching it.
    for (const auto& [easy, transfer] : running_) {
        curl_socket_t used = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &used) == CURLE_OK && used == socket) return;
    }
    ::shutdown(socket, SHUT_RDWR);
    // curl learns of it when it next looks at its pool; a timeout action makes that now.
    asio::post(strand_, [weak = weak_from_this()] {
        if (auto alive = weak.lock()) alive->act(CURL_SOCKET_TIMEOUT, 0);
    });
}

void CurlMulti::forget(curl_socket_t socket) {
    const auto it = watches_.find(socket);
    if (it == watches_.end()) return;
    const auto watch = it->second;
    watches_.erase(it);
    watch->forgotten = true;
    boost::system::error_code ignored;
    watch->descriptor.cancel(ignored);
    watch->idle_timer.cancel();
    (void)watch->descriptor.release();  // curl closes the socket, not us
}

void CurlMulti::arm_wait(const std::shared_ptr<Watch>& watch, asio::posix::descriptor_base::wait_type type, bool& pending, int event) {
    if (pending) return;
    pending = true;
    watch->descriptor.async_wait(type, [weak = weak_from_this(), watch, &pending, event](boost::system::error_code error) {
        pending = false;
        if (error == asio::error::operation_aborted || watch->forgotten) return;
        const auto alive = weak.lock();
        if (!alive) return;
        if (watch->idle) {
            // Readable while pooled: stray bytes, or the server closed it. HTTP/2 frames are
            // self-delimiting: a PING or GOAWAY cannot be taken for an answer, and curl reads them.
            if (event != CURL_CSELECT_IN || error || alive->multiplexed_.contains(watch->socket)) return;
            // A transfer may have come and gone within one action, curl never asking us to watch:
            // the readiness was its answer, already read. Only what is still there counts.
            char byte = 0;
            if (::recv(watch->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                alive->arm_read(watch);
                return;
            }
            alive->retire(watch->socket);
            return;
        }
        // A wait that failed is not dropped: curl hears of it and fails what uses the socket.
        alive->act(watch->socket, error ? CURL_CSELECT_ERR : event);
    });
}

void CurlMulti::arm_read(const std::shared_ptr<Watch>& watch) {
    arm_wait(watch, asio::posix::descriptor_base::wait_read, watch->reading, CURL_CSELECT_IN);
}

void CurlMulti::arm(const std::shared_ptr<Watch>& watch) {
    if ((watch->what & CURL_POLL_IN) != 0) arm_read(watch);
    if ((watch->what & CURL_POLL_OUT) != 0) arm_wait(watch, asio::posix::descriptor_base::wait_write, watch->writing, CURL_CSELECT_OUT);
}

void CurlMulti::act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    collect_finished();
    // The socket may have been dropped or its interest changed during the action.
    if (socket != CURL_SOCKET_TIMEOUT) {
        if (const auto it = watches_.find(socket); it != watches_.end()) arm(it->second);
    }
}

void CurlMulti::collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        long version = 0;
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD) {
            if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version == CURL_HTTP_VERSION_2_0) {
                try {
                    multiplexed_.insert(socket);
                } catch (...) {
                }
            }
            // A transfer may run whole within one action, without curl asking us to watch its
            // connection, which then looks idle all along: its idle time starts now.
            if (const auto it = watches_.find(socket); it != watches_.end() && it->second->idle) {
                it->second->idle_since = Clock::now();
            }
        }
        curl_multi_remove_handle(multi_, easy);
        finish(easy, code);
    }
}

void CurlMulti::finish(CURL* easy, CURLcode code) {
    const auto it = running_.find(easy);
    if (it == running_.end()) return;
    auto transfer = std::move(it->second);
    running_.erase(it);
    // Posted, not called: the waiting coroutine then resumes outside our bookkeeping.
    asio::post(strand_, [transfer = std::move(transfer), code] { transfer->on_finish(code); });
}

}  // namespace quorvex::http::detail
