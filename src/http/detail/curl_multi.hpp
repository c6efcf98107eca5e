#pragma once

// libcurl's multi interface driven by Asio: one CURLM, one timer and the sockets curl asks us to
// watch, all on one strand.
//
// Rules: curl's socket and timer callbacks only arm or cancel waits and never call libcurl; every
// curl_multi_socket_action is followed by collecting finished transfers; waits are re-armed after
// every action. Handlers hold weak references, so a CurlMulti can go while waits are pending.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <curl/curl.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvex::http::detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

/// Easy handles kept for reuse. A fresh handle allocates curl's transfer buffers, and freeing them
/// again after every request costs page faults and copies that dominate a small request; a reset
/// handle keeps its buffers.
class EasyPool {
public:
    EasyPool() = default;
    ~EasyPool();
    EasyPool(const EasyPool&) = delete;
    EasyPool& operator=(const EasyPool&) = delete;

    CURL* acquire();
    void release(CURL* easy) noexcept;

private:
    static constexpr std::size_t kMaxIdle = 256;
    std::mutex mutex_;
    std::vector<CURL*> idle_;
};

/// One easy handle in flight. `on_finish` is called once on the strand with curl's result.
class Transfer {
public:
    explicit Transfer(std::shared_ptr<EasyPool> pool);
    virtual ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const noexcept { return easy_; }
    std::function<void(CURLcode)> on_finish;

private:
    std::shared_ptr<EasyPool> pool_;
    CURL* easy_;
};

/// Pooled connections: curl keeps idle connections and checks them only when it looks for one to
/// reuse. We watch them while they are idle and shut down (FIN to the server) any that becomes
/// readable (stray bytes would be taken for the next answer, or the server closed it) or stays idle
/// for `idle_timeout`; curl then finds them dead and closes them.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
public:
    /// A new multi whose destruction runs on its strand, wherever its last handle goes: the socket
    /// and timer handlers read its waits' state on the strand, and so must the destructor.
    static std::shared_ptr<CurlMulti> create(boost::asio::io_context& context, std::chrono::milliseconds idle_timeout);

    CurlMulti(boost::asio::io_context& context, std::chrono::milliseconds idle_timeout);
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    const Strand& strand() const noexcept { return strand_; }
    const std::shared_ptr<EasyPool>& easy_pool() const noexcept { return easy_pool_; }

    /// Starts `transfer` (on the strand). Its `on_finish` gets curl's result.
    void start(std::shared_ptr<Transfer> transfer);

    /// Stops `transfer` if it is still running; it then finishes with CURLE_ABORTED_BY_CALLBACK.
    void abort(Transfer& transfer);

private:
    struct Watch;
    static constexpr long kMaxPooledConnections = 1L << 16;

    static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data) noexcept;
    static int on_timer(CURLM* multi, long timeout_ms, void* self) noexcept;
    static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) noexcept;
    static int on_close_socket(void* self, curl_socket_t socket) noexcept;

    void arm_timer();
    void on_timer_fired();
    void watch(curl_socket_t socket, int what);
    void pause(curl_socket_t socket);
    void forget(curl_socket_t socket);
    void arm(const std::shared_ptr<Watch>& watch);
    void arm_read(const std::shared_ptr<Watch>& watch);
    void arm_wait(const std::shared_ptr<Watch>& watch, boost::asio::posix::descriptor_base::wait_type type, bool& pending,
                  int event);
    void watch_idle(const std::shared_ptr<Watch>& watch);
    void arm_idle_timer(const std::shared_ptr<Watch>& watch, std::chrono::steady_clock::duration after);
    void retire(curl_socket_t socket);
    void act(curl_socket_t socket, int events);
    void collect_finished();
    void finish(CURL* easy, CURLcode code);

    Strand strand_;
    CURLM* multi_;
    using Clock = boost::asio::steady_timer::clock_type;
    boost::asio::steady_timer timer_;
    std::optional<Clock::time_point> deadline_;  ///< when curl wants its timeout action
    bool timer_armed_ = false;                   ///< a wait on `timer_` is pending
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
    /// Sockets opened by us for curl, with their inode: a number curl closed without telling us
    /// and the process handed out again is then told apart from ours.
    std::unordered_map<curl_socket_t, ino_t> connection_sockets_;
    std::unordered_set<curl_socket_t> multiplexed_;  ///< connections that carried HTTP/2
    std::chrono::milliseconds idle_timeout_;
    std::shared_ptr<EasyPool> easy_pool_ = std::make_shared<EasyPool>();
};

}  // namespace quorvex::http::detail
