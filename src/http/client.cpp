#include "http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <string>

#include "http/body_buffers.hpp"
#include "http/detail/curl_multi.hpp"
#include "http/detail/trust_store_file.hpp"
#include "http/proxy_env.hpp"
#include "http/request_checks.hpp"
#include "http/response_head.hpp"
#include "http/zstd_stream.hpp"
#include "runtime/fork_safe_mutex.hpp"
#include "runtime/runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace quorvex::http {
namespace detail {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

/// "host[:port]", the port only when it is not the scheme's default.
std::string host_header(const Url& url) {
    std::string value(url.host());
    if (const auto port = url.port()) value.append(":").append(std::to_string(*port));
    return value;
}

/// Origin form ("/path?query") or, for a forwarding proxy, absolute form without credentials; never
/// the fragment. An empty query keeps its "?".
std::string request_target(const Url& url, bool absolute_form) {
    std::string target;
    if (absolute_form) target.append(url.scheme()).append("://").append(host_header(url));
    target.append(url.path());
    if (url.has_query()) target.append("?").append(url.query());
    return target;
}

bool curl_accepts(const std::string& href) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return false;
    const bool accepted = curl_url_set(parsed, CURLUPART_URL, href.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(parsed);
    return accepted;
}

std::string stand_in_url(const Url& url) {
    return std::string(url.scheme()) + "://stand-in.invalid:" + std::to_string(url.port_or_known_default()) + "/";
}

constexpr long kReceiveBufferSize = 256 * 1024;

/// One HTTP exchange with one URL: request setup, and the response head and body as they arrive.
class Exchange final : public Transfer {
public:
    Exchange(std::shared_ptr<EasyPool> pool, const ClientOptions& options, std::string_view ca_bundle, const std::string& ca_file,
             const std::string& method, const Url& url, const std::vector<Header>& headers,
             const std::optional<std::string>& body, std::chrono::milliseconds timeout)
        : Transfer(std::move(pool)), body_(body), head_only_(method == "HEAD") {
        CURL* e = easy();
        // The wire form is ours, not libcurl's re-parse of the href: the request-target and Host
        // exactly as the URL serialises them, and the proxy chosen here.
        const auto proxy = environment_proxy(url);
        curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // no_proxy was applied in choosing
        const bool absolute_form = proxy && url.scheme() == "http" && forwards_requests(*proxy);
        curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, request_target(url, absolute_form).c_str());
        // Through a forwarding proxy libcurl needs the host for nothing: one it cannot parse (the
        // URL Standard allows more) is replaced for libcurl alone.
        curl_easy_setopt(e, CURLOPT_URL, absolute_form && !curl_accepts(url.href()) ? stand_in_url(url).c_str() : url.href().c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // A receive takes what the socket holds up to this much: a 64 KiB body is one read, not
        // four of the default 16 KiB. libcurl keeps one such buffer per multi handle, shared by
        // its transfers, so the size costs memory once.
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by the request itself
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // zstd is decoded here, other codings never
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        // Waiting for a connection being opened pays only where it may multiplex: TLS, where ALPN
        // can pick HTTP/2. Over plain HTTP/1.1 every waiter would queue behind the first answer.
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, url.scheme() == "https" ? 1L : 0L);
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_connection_timeout.count()));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout.count(), 1)));
        // Only these roots: libcurl's compiled-in defaults (the operating system's store) are
        // replaced or cleared.
        if (!ca_file.empty()) {
            curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
        } else {
            blob_ = curl_blob{const_cast<char*>(ca_bundle.data()), ca_bundle.size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob_);
            curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
        }
        curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);

        if (method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (method != "GET" || body_) {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (body_) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_->data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
        }

        const auto lacks = [&](std::string_view name) {
            return std::none_of(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.first, name); });
        };
        if (lacks("host")) add_header("Host", host_header(url));
        for (const auto& [name, value] : headers) add_header(name, value);
        if (lacks("user-agent")) add_header("user-agent", ClientOptions::kUserAgent);
        if (lacks("accept")) add_header("accept", "*/*");
        if (lacks("accept-encoding")) add_header("accept-encoding", "zstd");
        // curl's own additions that the caller did not ask for: a form content type for a body,
        // and "Expect: 100-continue" for a large one.
        if (body_ && lacks("content-type")) header_list_ = curl_slist_append(header_list_, "Content-Type:");
        if (lacks("expect")) header_list_ = curl_slist_append(header_list_, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);

        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    }

    ~Exchange() override { curl_slist_free_all(header_list_); }

    bool head_received() const noexcept { return head_received_; }
    bool head_malformed() const noexcept { return head_.state() == ResponseHeadReader::State::malformed; }
    /// A 101 head ended the answer: the server switched to another protocol.
    bool switched_protocols() const noexcept { return head_.state() == ResponseHeadReader::State::switching; }
    /// A status line of the answer (interim or final) has arrived.
    bool answer_began() const noexcept { return head_.status() != 0; }
    bool body_corrupt() const noexcept { return body_corrupt_; }
    bool zstd_encoded() const noexcept { return zstd_ != nullptr; }
    bool zstd_complete() const noexcept { return zstd_ == nullptr || zstd_->finished(); }
    std::vector<Header>& headers() noexcept { return head_.headers(); }
    std::string& body() noexcept { return body_bytes_; }

private:
    void add_header(std::string_view name, std::string_view value) {
        std::string line(name);
        // "name:" alone would tell curl to remove the header; "name;" sends it with an empty value.
        if (value.empty()) {
            line += ';';
        } else {
            line.append(": ").append(value);
        }
        header_list_ = curl_slist_append(header_list_, line.c_str());
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept {
        auto* exchange = static_cast<Exchange*>(self);
        const std::string_view line(data, size * count);
        try {
            if (!exchange->header_line(line)) return 0;  // aborts the transfer
        } catch (...) {
            return 0;
        }
        return size * count;
    }

    bool header_line(std::string_view line) {
        switch (head_.take(line)) {
            case ResponseHeadReader::State::reading:
                return true;
            case ResponseHeadReader::State::complete:
                if (!head_received_) {
                    head_received_ = true;
                    const auto& headers = head_.headers();
                    const auto encoding = std::find_if(headers.begin(), headers.end(),
                                                       [](const Header& h) { return h.first == "content-encoding"; });
                    if (encoding != headers.end() && iequals(trim(encoding->second), "zstd")) {
                        zstd_ = std::make_unique<ZstdStream>();
                    } else if (body_follows()) {
                        reserve_for_length(headers);
                    }
                }
                return true;
            case ResponseHeadReader::State::switching:
            case ResponseHeadReader::State::malformed:
                return false;  // nothing more is read from this answer
        }
        return false;
    }

    /// Whether a body comes after this head: after HEAD, 204 and 304 a Content-Length tells the
    /// size of a body that is never sent, and no room is made for it.
    bool body_follows() const noexcept { return !head_only_ && head_.status() != 204 && head_.status() != 304; }

    /// One allocation for a body of known length (growing by doubling would hold it twice), and a
    /// kept buffer where one fits.
    void reserve_for_length(const std::vector<Header>& headers) {
        std::uint64_t value = 0;
        const auto length = std::find_if(headers.begin(), headers.end(), [](const Header& h) { return h.first == "content-length"; });
        if (length != headers.end()) {
            // The head reader made sure all values agree and are digits; a list repeats one value.
            const std::string_view digits = std::string_view(length->second).substr(0, length->second.find(','));
            for (const char c : trim(digits)) {
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
                if (value > ZstdStream::kMaxReservation) break;
            }
        }
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(value, ZstdStream::kMaxReservation));
        body_bytes_ = body_buffers::take(size);
        body_bytes_.reserve(size);
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept {
        auto* exchange = static_cast<Exchange*>(self);
        const std::string_view chunk(data, size * count);
        try {
            if (exchange->zstd_) {
                if (!exchange->zstd_->feed(chunk, exchange->body_bytes_)) {
                    exchange->body_corrupt_ = true;
                    return 0;
                }
            } else {
                exchange->body_bytes_.append(chunk);
            }
        } catch (...) {
            return 0;
        }
        return size * count;
    }

    std::optional<std::string> body_;
    bool head_only_;  ///< a HEAD request: its answer has no body
    curl_blob blob_{};
    curl_slist* header_list_ = nullptr;
    ResponseHeadReader head_;
    bool head_received_ = false;
    bool body_corrupt_ = false;
    std::unique_ptr<ZstdStream> zstd_;
    std::string body_bytes_;
};

/// Awaits one exchange on the multi's strand. Cancelling the awaiting coroutine aborts it.
template <class Token>
auto async_perform(std::shared_ptr<CurlMulti> multi, std::shared_ptr<Exchange> exchange, Token&& token) {
    return asio::async_initiate<Token, void(CURLcode)>(
        [](auto handler, std::shared_ptr<CurlMulti> on, std::shared_ptr<Exchange> transfer) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([weak_multi = std::weak_ptr(on), weak = std::weak_ptr(transfer)](asio::cancellation_type) {
                    const auto m = weak_multi.lock();
                    const auto e = weak.lock();
                    if (m && e) m->abort(*e);
                });
            }
            // std::function needs a copyable target: share the move-only handler.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            transfer->on_finish = [shared](CURLcode code) {
                asio::get_associated_cancellation_slot(*shared).clear();
                std::move(*shared)(code);
            };
            on->start(std::move(transfer));
        },
        token, std::move(multi), std::move(exchange));
}

/// What one attempt came to: a response, or a failure and whether it is worth retrying.
struct AttemptResult {
    std::optional<Response> response;
    std::string failure;
    bool transient = false;
};

class ClientState : public std::enable_shared_from_this<ClientState> {
public:
    explicit ClientState(ClientOptions options) : options_(std::move(options)) {}

    /// The multi handle, made on first use so that a Client costs nothing until it sends.
    std::shared_ptr<CurlMulti> multi() {
        const std::lock_guard lock(mutex_);
        if (multi_ && generation_ != runtime::generation()) {
            // Forked: the old multi belongs to the parent's runtime. Destroying it would touch the
            // epoll set the child shares with the parent, so it is abandoned.
            new std::shared_ptr<CurlMulti>(std::move(multi_));
        }
        if (!multi_) {
            multi_ = CurlMulti::create(runtime::io_context(), options_.idle_connection_timeout);
            generation_ = runtime::generation();
        }
        return multi_;
    }

    std::string_view ca_bundle() const noexcept {
        return options_.ca_bundle_pem.empty() ? builtin_ca_bundle() : std::string_view(options_.ca_bundle_pem);
    }

    /// The roots as a file path that libcurl loads once per multi handle; empty: use the blob.
    const std::string& ca_file() const noexcept { return ca_file_.path(); }

    const ClientOptions& options() const noexcept { return options_; }

private:
    ClientOptions options_;
    TrustStoreFile ca_file_{ca_bundle()};
    runtime::ForkSafeMutex mutex_;  ///< workers take it (retries): a forked child may find it held
    std::shared_ptr<CurlMulti> multi_;
    unsigned generation_ = 0;  ///< the runtime generation `multi_` was made for
};

/// Only a real connection failure: curl's own refusals (an oversized head, say) carry no errno.
bool is_connection_reset(long os_errno) {
    return os_errno == ECONNRESET || os_errno == ECONNABORTED || os_errno == EPIPE;
}

std::string version_text(long version) {
    switch (version) {
        case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
        case CURL_HTTP_VERSION_2_0: return "HTTP/2.0";
        case CURL_HTTP_VERSION_3: return "HTTP/3.0";
        default: return "HTTP/1.1";
    }
}

long http_version(CURL* easy) {
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    return version;
}

/// Classifies a failed exchange: connection set-up and time-outs before the head are transient, so
/// are sends and receives cut off by the peer; failures after the head are body failures.
AttemptResult classify_failure(CURLcode code, long os_errno, bool connected, bool answer_began, bool head_received,
                               bool body_corrupt, const Url& url) {
    if (head_received || body_corrupt) return {std::nullopt, std::string(failure_text::decode), false};
    const std::string text = failure_text::for_url(failure_text::send, url.href());
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_PROXY:
            return {std::nullopt, text, true};
        case CURLE_GOT_NOTHING:  // closed by the peer before it answered
            return {std::nullopt, text, true};
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            // A connection or stream the peer ended (a reused HTTP/2 connection it had given up,
            // say) before its answer began; once an answer has begun, it is the answer that failed.
            return {std::nullopt, text, !answer_began};
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            // Before the request went out (a proxy that refused the tunnel, say) it is a failure
            // while connecting.
            return {std::nullopt, text, !connected || is_connection_reset(os_errno)};
        default:
            return {std::nullopt, text, false};
    }
}

bool same_origin_authority(const Url& a, const Url& b) {
    return a.host() == b.host() && a.port_or_known_default() == b.port_or_known_default();
}

void drop_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const Header& h) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(h.first, n); });
    });
}

/// An answer whose head ended it: not valid HTTP, or a switch to another protocol. Neither is a
/// passing fault of the connection, so neither is retried.
std::optional<AttemptResult> answer_refused_by_head(Exchange& exchange, const std::vector<Header>& headers, const Url& url) {
    const bool switched = exchange.switched_protocols();
    if (!switched && !exchange.head_malformed()) return std::nullopt;
    // Only a caller that asked for the switch gets the 101 itself; to anyone else it is a broken
    // answer.
    const bool asked = std::any_of(headers.begin(), headers.end(), [](const Header& h) { return iequals(h.first, "upgrade"); });
    if (!switched || !asked) return AttemptResult{std::nullopt, failure_text::for_url(failure_text::send, url.href()), false};
    Response response;
    response.status = 101;
    response.version = version_text(http_version(exchange.easy()));
    response.url = url.href();
    response.headers = std::move(exchange.headers());
    return AttemptResult{std::move(response), {}, false};
}

// GCC (12, 13) can take Asio's frame allocator for a mismatch when it inlines into a coroutine
// (GCC bug 109224): a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

/// One attempt: the exchange, its redirects and its body, all within the attempt's time-out.
asio::awaitable<AttemptResult> attempt(std::shared_ptr<ClientState> state, const Request& request) {
    const ClientOptions& options = state->options();
    const auto deadline = Clock::now() + options.attempt_timeout;
    auto multi = state->multi();
    std::string method = request.method;
    Url url = request.url;
    std::vector<Header> headers = request.headers;
    std::optional<std::string> body = request.body;

    for (int redirects = 0;; ++redirects) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining <= 0ms) co_return AttemptResult{std::nullopt, failure_text::for_url(failure_text::send, url.href()), true};
        auto exchange = std::make_shared<Exchange>(multi->easy_pool(), options, state->ca_bundle(), state->ca_file(), method, url, headers,
                                                   body, remaining);
        const CURLcode code = co_await async_perform(multi, exchange, asio::use_awaitable);
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            co_return AttemptResult{std::nullopt, "request cancelled", false};
        }
        CURL* easy = exchange->easy();
        if (auto refused = answer_refused_by_head(*exchange, headers, url)) co_return std::move(*refused);
        if (code != CURLE_OK) {
            long os_errno = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
            curl_off_t sent_after = 0;  // microseconds from the start until the request was sent; 0: never
            curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent_after);
            co_return classify_failure(code, os_errno, sent_after > 0, exchange->answer_began(), exchange->head_received(),
                                       exchange->body_corrupt(), url);
        }
        // curl takes a head cut off by the end of the connection for a whole one; it is a message
        // cut off before it was complete.
        if (!exchange->head_received()) co_return AttemptResult{std::nullopt, failure_text::for_url(failure_text::send, url.href()), true};
        if (!exchange->zstd_complete()) co_return AttemptResult{std::nullopt, std::string(failure_text::decode), false};

        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // The raw Location, resolved against the current URL by our own parser like every URL.
        const std::vector<Header>& answer_headers = exchange->headers();
        const auto location = std::find_if(answer_headers.begin(), answer_headers.end(),
                                           [](const Header& h) { return h.first == "location"; });
        const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                              location != answer_headers.end();
        if (redirect) {
            if (redirects >= options.max_redirects) {
                co_return AttemptResult{std::nullopt, failure_text::for_url(failure_text::redirect, url.href()), false};
            }
            auto next = parse_url(location->second, url);
            if (!next.ok() || (next->scheme() != "http" && next->scheme() != "https")) {
                co_return AttemptResult{std::nullopt, failure_text::for_url(failure_text::redirect, url.href()), false};
            }
            // Credentials and cookies stay with the host they were meant for.
            if (!same_origin_authority(url, *next)) {
                drop_headers(headers, {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"});
            }
            // 303 turns every method but HEAD into GET; 301 and 302 turn POST into GET; the body goes.
            if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
                method = "GET";
                body.reset();
                drop_headers(headers, {"content-type", "content-length", "content-encoding", "transfer-encoding"});
            }
            url = std::move(next).value();
            continue;
        }

        Response response;
        response.status = static_cast<std::uint16_t>(status);
        response.version = version_text(http_version(easy));
        response.url = url.href();
        response.headers = std::move(exchange->headers());
        if (exchange->zstd_encoded()) {
            drop_headers(response.headers, {"content-encoding", "content-length"});
        } else {
            curl_off_t length = -1;
            curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (length >= 0) response.content_length = static_cast<std::uint64_t>(length);
        }
        response.body = std::move(exchange->body());
        const bool transient = is_transient_status(status);
        co_return AttemptResult{std::move(response), {}, transient};
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

/// Checks and converts the caller's headers: names must be tokens (sent in lower case), values
/// free of control characters. Nothing is sent when one fails.
std::optional<HttpError> convert_headers(std::vector<Header>& headers) {
    for (auto& [name, value] : headers) {
        if (!is_valid_header_name(name)) return HttpError::bad_header_name();
        if (!is_valid_header_value(value)) return HttpError::bad_header_value();
        name = to_lower_ascii(name);
    }
    return std::nullopt;
}

/// The whole request: checks, then attempts with retries of transient outcomes.
asio::awaitable<RequestOutcome> run(std::shared_ptr<ClientState> state, Request request) {
    if (auto error = convert_headers(request.headers)) co_return *error;
    if (!framing_matches_body(request.headers, request.body)) co_return HttpError::bad_framing();
    if (!request.url.has_host() || (request.url.scheme() != "http" && request.url.scheme() != "https")) {
        co_return HttpError::middleware(failure_text::for_url(failure_text::builder, request.url.href()));
    }
    const RetryPolicy& policy = state->options().retry;
    const auto started = std::chrono::system_clock::now();
    for (std::uint32_t retries = 0;; ++retries) {
        AttemptResult result = co_await attempt(state, request);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - started);
        if (result.transient && policy.may_retry(retries, elapsed)) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(policy.delay(retries, draw_jitter()));
            const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (error) co_return HttpError::middleware("request cancelled");
            continue;
        }
        if (result.response) co_return std::move(*result.response);
        if (retries > 0) co_return HttpError::middleware("Request failed after " + std::to_string(retries) + " retries");
        co_return HttpError::middleware(std::move(result.failure));
    }
}

}  // namespace detail

Client::Client(ClientOptions options) : state_(std::make_shared<detail::ClientState>(std::move(options))) {}

void Client::request(Request request, RequestCallback done, runtime::CancellationPtr cancel) const {
    auto multi = state_->multi();
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(multi->strand(), detail::run(state_, std::move(request)),
                   asio::bind_cancellation_slot(
                       signal->slot(), [done = std::move(done), signal, cancel](std::exception_ptr failure, RequestOutcome outcome) {
                           if (cancel) cancel->clear();
                           if (failure) {
                               done(RequestPanic{exception_message(failure)});
                               return;
                           }
                           done(std::move(outcome));
                       }));
    if (cancel) {
        // Registered once co_spawn has connected the signal's slot: an emission before that is
        // lost (a cancellation fired before the call then went unheeded). The signal is not
        // thread-safe: emit it on the strand that runs the request.
        cancel->on_cancel([strand = multi->strand(), signal] {
            asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        });
    }
}

}  // namespace quorvex::http
