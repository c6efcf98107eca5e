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

#include <functional>
#include <memory>
#include <unordered_map>

namespace quorvex::http::detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

/// One easy handle in flight. `finish` is called once on the strand with curl's result.
class Transfer {
public:
    Transfer();
    virtual ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const noexcept { return easy_; }
    std::function<void(CURLcode)> on_finish;

private:
    CURL* easy_;
};

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
public:
    explicit CurlMulti(boost::asio::io_context& context);
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    const Strand& strand() const noexcept { return strand_; }

    /// Starts `transfer` (on the strand). Its `on_finish` gets curl's result.
    void start(std::shared_ptr<Transfer> transfer);

    /// Stops `transfer` if it is still running; it then finishes with CURLE_ABORTED_BY_CALLBACK.
    void abort(Transfer& transfer);

private:
    struct Watch;

    static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data) noexcept;
    static int on_timer(CURLM* multi, long timeout_ms, void* self) noexcept;

    void watch(curl_socket_t socket, int what);
    void forget(curl_socket_t socket);
    void arm(const std::shared_ptr<Watch>& watch);
    void act(curl_socket_t socket, int events);
    void collect_finished();
    void finish(CURL* easy, CURLcode code);

    Strand strand_;
    CURLM* multi_;
    boost::asio::steady_timer timer_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
};

}  // namespace quorvex::http::detail
