// The basic URL parser and the URL serialiser of the WHATWG URL Standard.
//
// The parser walks the input byte by byte. Input that is not well-formed UTF-8 is first decoded
// with U+FFFD replacement, so the bytes are always UTF-8 of scalar values. Every character the
// state machine tests for is ASCII, and every percent-encode set contains all non-ASCII bytes, so
// working on bytes gives exactly the result of working on code points.

#include "http/url.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "http/detail/url_host.hpp"
#include "http/detail/url_text.hpp"

namespace quorvex::http {

// Each UrlError value gets a fixed English message; the return after the switch covers values
// outside the listed enumerators, such as an integer cast to UrlError.
std::string_view to_string(UrlError error) noexcept {
    switch (error) {
        case UrlError::empty_host: return "empty host";
        case UrlError::idna: return "invalid international domain name";
        case UrlError::invalid_port: return "invalid port number";
        case UrlError::invalid_ipv4_address: return "invalid IPv4 address";
        case UrlError::invalid_ipv6_address: return "invalid IPv6 address";
        case UrlError::invalid_domain_character: return "invalid domain character";
        case UrlError::relative_url_without_base: return "relative URL without a base";
        case UrlError::relative_url_with_cannot_be_a_base_base: return "relative URL with a cannot-be-a-base base";
        case UrlError::overflow: return "URLs more than 4 GB are not supported";
    }
    return "invalid URL";
}

namespace {

using detail::ascii_lower;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using detail::percent_encode_byte;

// The writer stores every component boundary as a uint32_t offset into href, so both the raw input
// and the estimated serialised length are checked against this bound before any offset is taken.
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

// -1 for a scheme without a default port.
int default_port(std::string_view scheme) noexcept {
    // Used twice: the port state drops a port equal to this default, and port_or_known_default
    // falls back to it. Schemes without a default, "file" among them, get -1, which no parsed port
    // can equal.
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

// A special scheme treats '\' like '/', needs a non-empty host, uses kSpecialQuerySet and always
// has a list path starting with '/'.
bool is_special_scheme(std::string_view scheme) noexcept {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Accepts both a normalised and a legacy form: "C:" and "C|" match, while "C", "1:" and "C:/" do
// not.
bool is_windows_drive_letter(std::string_view s) noexcept {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// The drive letter must stand alone as the first segment: "C:", "C:/x" and "c|?q" match, but "C:x"
// does not, because its third byte is no terminator.
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
    return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
           (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// Only `a` is lower-cased, so `b` must already be lower case. Every caller passes a lower-case
// literal, so "%2E" matches "%2e".
bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != b[i]) return false;
    return true;
}

// The segment is tested after percent-encoding, and '%' is kept as written, so "%2E" and "%2e"
// both count as ".".
bool is_single_dot_segment(std::string_view s) noexcept { return s == "." || equals_ignoring_case(s, "%2e"); }

// Any mix of '.' and "%2e", in either case, counts as "..", so "%2E%2e" removes a segment just as
// ".." does.
bool is_double_dot_segment(std::string_view s) noexcept {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// A URL record while it is parsed. A list path is kept serialised: "/" before each segment.
struct Record {
    std::string scheme;
    std::string username;
    std::string password;
    // nullopt means the URL has no authority at all, and the writer then emits no "//".
    std::optional<std::string> host;  // serialised; "" is the empty host
    // Stays nullopt when the input gives no port, gives an empty port, or gives the scheme's
    // default port.
    std::optional<std::uint16_t> port;
    // Set for a non-special scheme whose ':' is not followed by '/', as in "mailto:x". The path is
    // then kept as one encoded string and never split into segments.
    bool opaque_path = false;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    bool special = false;

    // Skips the leading '/' and stops at the next one, so "/C:/x" gives "C:"; an empty path gives
    // an empty view.
    std::string_view first_segment() const {
        const std::string_view p(path);
        if (p.empty()) return {};
        const std::size_t end = p.find('/', 1);
        return p.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    }
    // True only when the sole '/' is the leading one: "/a" is true, while "/a/b" and "" are false.
    bool has_single_segment() const { return !path.empty() && path.rfind('/') == 0; }

    // Drops the last segment: "/a/b" becomes "/a" and "/a" becomes "". A file URL whose whole path
    // is a normalised drive letter, such as "/C:", keeps it, and an empty path is left as it is.
    void shorten_path() {
        if (scheme == "file" && has_single_segment() && is_normalized_windows_drive_letter(first_segment())) return;
        if (!path.empty()) path.erase(path.rfind('/'));
    }

    // The host is left absent, not empty, when the base has none, so a non-special base without an
    // authority yields no "//" either.
    void copy_authority_from(const Url& base) {
        username = base.username();
        password = base.password();
        host = base.has_host() ? std::optional<std::string>(base.host()) : std::nullopt;
        port = base.port();
    }
};

// Each transition assigns `state` and may move `p`. Stepping `p` back by one makes the next state
// read the same byte again.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Lies outside 0-255, so end of input can never equal a byte value.
constexpr int kEof = -1;

// Drives the state machine over `input`, building the Record in place; `buffer` holds the scheme,
// authority, host, port or path segment being read. `p` is signed because states rewind it to -1
// before the loop's ++p.
Result<Record, UrlError> run_parser(std::string_view input, const Url* base) {
    Record url;
    State state = State::scheme_start;
    std::string buffer;
    // Set by the first '@'. A later '@' shows the earlier one was part of the userinfo, so it is
    // written back as "%40".
    bool at_sign_seen = false;
    // Inside "[...]" a ':' belongs to an IPv6 address and must not start the port.
    bool inside_brackets = false;
    // Only the first ':' of the userinfo separates username from password; later colons are
    // encoded into the password.
    bool password_token_seen = false;

    const auto size = static_cast<std::int64_t>(input.size());
    std::int64_t p = 0;
    // Any index outside the input, including -1 and p + 1 at the end, reads as kEof, so lookahead
    // needs no bounds checks.
    const auto at = [&](std::int64_t i) -> int {
        return i >= 0 && i < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
    };
    const auto remaining_starts_with = [&](char ch) { return at(p + 1) == static_cast<unsigned char>(ch); };
    // Used only for the drive-letter tests of file URLs, which need the rest of the input and not
    // just the current byte.
    const auto from_pointer = [&]() { return input.substr(static_cast<std::size_t>(p)); };

    for (;;) {
        const int c = at(p);
        // The characters that end an authority, host, port or path segment in a URL of this kind.
        const bool special_backslash = url.special && c == '\\';
        switch (state) {
            // A leading letter may start a scheme. Otherwise the byte is rewound and no_scheme
            // sees it again.
            case State::scheme_start:
                if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
                    buffer.push_back(ascii_lower(static_cast<char>(c)));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;

            // Scheme bytes are lower-cased as they arrive, so "HTTP:" gives the scheme "http".
            case State::scheme:
                if (c != kEof && (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
                                  c == '+' || c == '-' || c == '.')) {
                    buffer.push_back(ascii_lower(static_cast<char>(c)));
                } else if (c == ':') {
                    // The moved-from string has an unspecified value, so it is cleared before it
                    // is reused for the next component.
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    url.special = is_special_scheme(url.scheme);
                    if (url.scheme == "file") {
                        state = State::file;
                    } else if (url.special && base != nullptr && base->scheme() == url.scheme) {
                        state = State::special_relative_or_authority;
                    } else if (url.special) {
                        state = State::special_authority_slashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::path_or_authority;
                        ++p;
                    } else {
                        url.opaque_path = true;
                        state = State::opaque_path;
                    }
                } else {
                    // No ':' was reached, as in "foo/bar", or the input ended in the scheme. The
                    // whole input is then read again from index 0 as a scheme-less URL, since ++p
                    // turns the -1 into 0.
                    buffer.clear();
                    state = State::no_scheme;
                    p = -1;  // start over from the first code point
                }
                break;

            case State::no_scheme:
                // Without a base, input that has no scheme cannot be resolved.
                if (base == nullptr) return fail(UrlError::relative_url_without_base);
                // Against an opaque-path base only a fragment can be resolved: "#y" against
                // "mailto:x" gives "mailto:x#y", and anything else fails.
                if (base->has_opaque_path()) {
                    if (c != '#') return fail(UrlError::relative_url_with_cannot_be_a_base_base);
                    url.scheme = base->scheme();
                    url.special = base->is_special();
                    url.opaque_path = true;
                    url.path = base->path();
                    if (base->has_query()) url.query = std::string(base->query());
                    url.fragment.emplace();
                    state = State::fragment;
                } else {
                    state = base->scheme() != "file" ? State::relative : State::file;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                // "//h" after a matching special scheme is an authority; otherwise the input is
                // read relative to the base.
                if (c == '/' && remaining_starts_with('/')) {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::relative:
                url.scheme = base->scheme();
                url.special = base->is_special();
                if (c == '/' || (url.special && c == '\\')) {
                    state = State::relative_slash;
                } else {
                    url.copy_authority_from(*base);
                    url.path = base->path();
                    if (base->has_query()) url.query = std::string(base->query());
                    if (c == '?') {
                        url.query.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        url.shorten_path();
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                // "//" starts a new authority. A single '/' keeps the base's authority and reads
                // an absolute path, with the base's path left out.
                if (url.special && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    url.copy_authority_from(*base);
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                if (c == '/' && remaining_starts_with('/')) {
                    ++p;
                } else {
                    --p;
                }
                state = State::special_authority_ignore_slashes;
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;

            // Bytes are only collected here. When the authority ends, p is rewound by the buffer
            // length plus one, so the host state rereads the bytes after the last '@'. For "u@h/",
            // the buffer "h" sends p back to '@', and the ++p resumes at 'h'.
            case State::authority:
                if (c == '@') {
                    // For "a@b@h" the buffer "b" becomes "%40b" and is appended, giving username
                    // "a%40b".
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode_byte(password_token_seen ? url.password : url.username,
                                            static_cast<unsigned char>(b), detail::kUserinfoSet);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash) {
                    // "u@/" has userinfo but nothing after it, and is rejected.
                    if (at_sign_seen && buffer.empty()) return fail(UrlError::empty_host);
                    p -= static_cast<std::int64_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::host:
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail(UrlError::empty_host);
                    auto host = detail::parse_host(buffer, !url.special);
                    if (!host.ok()) return fail(host.error());
                    url.host = std::move(host.value().serialized);
                    buffer.clear();
                    state = State::port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash) {
                    // The terminator is rewound for path_start. Only special schemes reject an
                    // empty host here.
                    --p;
                    if (url.special && buffer.empty()) return fail(UrlError::empty_host);
                    auto host = detail::parse_host(buffer, !url.special);
                    if (!host.ok()) return fail(host.error());
                    url.host = std::move(host.value().serialized);
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::port:
                if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        // The check after each digit keeps the value at most 65535 × 10 + 9 before
                        // it can fail, well inside uint32_t, so long digit strings fail instead of
                        // wrapping.
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) return fail(UrlError::invalid_port);
                        }
                        if (static_cast<int>(port) == default_port(url.scheme)) url.port.reset();
                        else url.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return fail(UrlError::invalid_port);
                }
                break;

            // File URLs always get a host, the empty one by default. Against a file base, input
            // without leading slashes resolves like the relative state, except that input starting
            // with a drive letter drops the base's path instead of shortening it.
            case State::file:
                url.scheme = "file";
                url.special = true;
                url.host.emplace();
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base != nullptr && base->scheme() == "file") {
                    url.host = std::string(base->host());
                    url.path = base->path();
                    if (base->has_query()) url.query = std::string(base->query());
                    if (c == '?') {
                        url.query.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        if (!starts_with_windows_drive_letter(from_pointer())) url.shorten_path();
                        else url.path.clear();
                        state = State::path;
                        --p;
                    }
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base != nullptr && base->scheme() == "file") {
                        url.host = std::string(base->host());
                        if (!starts_with_windows_drive_letter(from_pointer())) {
                            // A scratch Record lets first_segment be reused on the base's path.
                            Record base_path;
                            base_path.path = base->path();
                            if (is_normalized_windows_drive_letter(base_path.first_segment())) {
                                url.path += '/';
                                url.path += base_path.first_segment();
                            }
                        }
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        state = State::path;  // the buffer becomes the first path segment
                    } else if (buffer.empty()) {
                        url.host.emplace();
                        state = State::path_start;
                    } else {
                        auto host = detail::parse_host(buffer, false);
                        if (!host.ok()) return fail(host.error());
                        // A host serialised as "localhost" becomes the empty host.
                        url.host = host.value().serialized == "localhost" ? std::string() : std::move(host.value().serialized);
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            // A special URL's path always starts at a segment boundary, so one leading '/' or '\'
            // is consumed here, because the path state writes its own '/'. A non-special URL at
            // end of input keeps an empty path.
            case State::path_start:
                if (url.special) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (c != kEof) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;

            case State::path:
                if (c == kEof || c == '/' || special_backslash || c == '?' || c == '#') {
                    const bool slash = c == '/' || special_backslash;
                    if (is_double_dot_segment(buffer)) {
                        url.shorten_path();
                        if (!slash) url.path += '/';
                    } else if (is_single_dot_segment(buffer)) {
                        if (!slash) url.path += '/';
                    } else {
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                        url.path += '/';
                        url.path += buffer;
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::fragment;
                    }
                } else {
                    // Bytes join the segment encoded with kPathSet. The dot tests above therefore
                    // see the encoded text.
                    percent_encode_byte(buffer, static_cast<unsigned char>(c), detail::kPathSet);
                }
                break;

            // Bytes are appended straight to the path, encoded only with the C0 control set, and
            // never split into segments.
            case State::opaque_path:
                if (c == '?') {
                    url.query.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (c == ' ') {
                    // A space just before the query or fragment would be lost as a trailing space.
                    url.path += remaining_starts_with('?') || remaining_starts_with('#') ? "%20" : " ";
                } else if (c != kEof) {
                    percent_encode_byte(url.path, static_cast<unsigned char>(c), detail::kC0ControlSet);
                }
                break;

            case State::query:
                // Always UTF-8, so each byte can be encoded as it comes.
                if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (c != kEof) {
                    // The query set is chosen by scheme: special URLs use kSpecialQuerySet, others
                    // kQuerySet.
                    percent_encode_byte(*url.query, static_cast<unsigned char>(c),
                                        url.special ? detail::kSpecialQuerySet : detail::kQuerySet);
                }
                break;

            case State::fragment:
                if (c != kEof) percent_encode_byte(*url.fragment, static_cast<unsigned char>(c), detail::kFragmentSet);
                break;
        }
        if (p >= size) break;
        ++p;
    }
    return url;
}

// Bytes 0x80 and above are never trimmed, so the lead and trail bytes of multi-byte UTF-8 stay
// intact.
bool is_c0_control_or_space(char c) noexcept { return static_cast<unsigned char>(c) <= 0x20; }
// These three are removed anywhere in the input, not only at its ends.
bool is_tab_or_newline(char c) noexcept { return c == '\t' || c == '\n' || c == '\r'; }

// Declared here so its definition can follow UrlWriter, whose write it calls.
Result<Url, UrlError> parse(std::string_view raw, const Url* base);

}  // namespace

// Builds a Url (href and offsets) from a parsed record: the URL serialiser.
class UrlWriter {
public:
    static Result<Url, UrlError> write(const Record& record) {
        Url url;
        std::string& out = url.href_;
        std::size_t length = record.scheme.size() + 1 + record.username.size() + record.password.size() +
                             record.path.size() + 16;
        if (record.host) length += record.host->size();
        if (record.query) length += record.query->size() + 1;
        if (record.fragment) length += record.fragment->size() + 1;
        if (length > kMaxLength) return fail(UrlError::overflow);
        out.reserve(length);

        const auto here = [&out]() { return static_cast<std::uint32_t>(out.size()); };
        out += record.scheme;
        url.scheme_end_ = here();
        out += ':';
        // Without a host, every userinfo and host range is empty and sits just after ':'.
        url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = here();
        url.host_begin_ = url.host_end_ = here();
        if (record.host) {
            url.has_host_ = true;
            out += "//";
            url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = here();
            // '@' is written only for a non-empty userinfo, and ':' only for a non-empty password,
            // so a username with an empty password serialises as "u@h".
            if (!record.username.empty() || !record.password.empty()) {
                out += record.username;
                url.username_end_ = url.password_begin_ = url.password_end_ = here();
                if (!record.password.empty()) {
                    out += ':';
                    url.password_begin_ = here();
                    out += record.password;
                    url.password_end_ = here();
                }
                out += '@';
            }
            url.host_begin_ = here();
            out += *record.host;
            url.host_end_ = here();
            if (record.port) {
                out += ':';
                out += std::to_string(*record.port);
                url.has_port_ = true;
                url.port_ = *record.port;
            }
        } else if (!record.opaque_path && record.path.size() >= 2 && record.path[0] == '/' && record.path[1] == '/') {
            out += "/.";  // keeps "//x" from reading as a host when parsed again
        }
        url.path_begin_ = here();
        out += record.path;
        // Without a query, query_end equals path_end, which leaves the query range empty.
        url.path_end_ = url.query_end_ = here();
        if (record.query) {
            out += '?';
            out += *record.query;
            url.query_end_ = here();
            url.has_query_ = true;
        }
        if (record.fragment) {
            out += '#';
            out += *record.fragment;
            url.has_fragment_ = true;
        }
        url.opaque_path_ = record.opaque_path;
        url.special_ = record.special;
        return url;
    }
};

namespace {

Result<Url, UrlError> parse(std::string_view raw, const Url* base) {
    // The raw length is checked before any copying. Sanitising can make the text longer, and write
    // checks the final size.
    if (raw.size() > kMaxLength) return fail(UrlError::overflow);
    std::string sanitized;
    std::string_view input = raw;
    // Only invalid input is copied. `sanitized` lives for the whole function because `input` may
    // view it.
    if (!detail::is_valid_utf8(input)) {
        sanitized = detail::utf8_sanitize(input);
        input = sanitized;
    }
    while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
    // A copy is made only when a tab or newline is present; otherwise `input` keeps viewing the
    // original bytes.
    std::string cleaned;
    if (input.find_first_of("\t\n\r") != std::string_view::npos) {
        cleaned.reserve(input.size());
        for (char c : input)
            if (!is_tab_or_newline(c)) cleaned.push_back(c);
        input = cleaned;
    }
    auto record = run_parser(input, base);
    if (!record.ok()) return fail(record.error());
    return UrlWriter::write(record.value());
}

}  // namespace

std::uint16_t Url::port_or_known_default() const noexcept {
    if (has_port_) return port_;
    const int port = default_port(scheme());
    return port < 0 ? 0 : static_cast<std::uint16_t>(port);
}

// With no base, input without a scheme fails with relative_url_without_base.
Result<Url, UrlError> parse_url(std::string_view input) { return parse(input, nullptr); }

Result<Url, UrlError> parse_url(std::string_view input, const Url& base) { return parse(input, &base); }

}  // namespace quorvex::http
