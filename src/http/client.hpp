#pragma once

// The HTTP client: one connection pool per Client, requests with a per-attempt time-out, our own
// redirect handling, zstd decoding, and retries of transient failures.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/http_error.hpp"
#include "http/retry_policy.hpp"
#include "http/url.hpp"
#include "runtime/cancellation.hpp"

namespace quorvex::http {

struct ClientOptions {
    static constexpr std::chrono::milliseconds kAttemptTimeout{180'000};
    static constexpr std::chrono::seconds kIdleConnectionTimeout{90};
    static constexpr int kMaxRedirects = 10;
    static constexpr std::string_view kUserAgent = "quorvex/0.1.0";

    RetryPolicy retry;
    /// From the start of an attempt until its body has been read to the end.
    std::chrono::milliseconds attempt_timeout = kAttemptTimeout;
    std::chrono::seconds idle_connection_timeout = kIdleConnectionTimeout;
    int max_redirects = kMaxRedirects;
    /// Trusted roots in PEM; empty means the built-in copy of the Mozilla root store.
    std::string ca_bundle_pem;
};

/// One header as it goes on the wire or came off it: lower-case name, value bytes.
using Header = std::pair<std::string, std::string>;

struct Request {
    std::string method;  ///< a token; sent as given
    Url url;
    /// Caller's headers in the order to send them (names as the caller wrote them).
    std::vector<Header> headers;
    /// Sent as is when present, even when empty; no content-type is added for it.
    std::optional<std::string> body;
};

struct Response {
    std::uint16_t status = 0;
    std::string version;  ///< "HTTP/1.1", "HTTP/2.0", ...
    std::string url;      ///< the final URL, serialised
    std::vector<Header> headers;  ///< in arrival order, names in lower case
    std::optional<std::uint64_t> content_length;  ///< known before the body was read
    std::string body;  ///< the bytes received (zstd already decoded)
};

/// An internal failure of the request's task: a bug, reported rather than hidden.
struct RequestPanic {
    std::string message;
};

using RequestOutcome = std::variant<Response, HttpError, RequestPanic>;
using RequestCallback = std::function<void(RequestOutcome)>;

namespace detail {
class ClientState;
}

class Client {
public:
    explicit Client(ClientOptions options = {});

    /// Starts the request on the shared runtime and returns at once. `done` runs exactly once, on a
    /// runtime thread, unless the request is cancelled. Firing `cancel` aborts the transfer at its
    /// next step.
    void request(Request request, RequestCallback done, runtime::CancellationPtr cancel = nullptr) const;

private:
    std::shared_ptr<detail::ClientState> state_;
};

/// The built-in trusted roots (PEM).
std::string_view builtin_ca_bundle() noexcept;

}  // namespace quorvex::http
