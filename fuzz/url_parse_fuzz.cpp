// URL text from anywhere: parsing must never crash, and whatever it accepts serialises to an href
// that parses again to the very same href (the serialisation is a fixed point of the parser).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvex::http;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto url = parse_url(text);
    if (!url.ok()) {
        (void)to_string(url.error());
        return 0;
    }
    // Every accessor is a view into href: touch them all.
    std::size_t total = url->scheme().size() + url->username().size() + url->password().size() + url->host().size() +
                        url->path().size() + url->query().size() + url->fragment().size();
    (void)url->port_or_known_default();
    if (total > url->href().size()) __builtin_trap();
    const auto again = parse_url(url->href());
    if (!again.ok() || again->href() != url->href()) __builtin_trap();
    // Relative resolution against the URL as a base must not crash either.
    const auto relative = parse_url(text.substr(size / 2), *url);
    if (relative.ok()) {
        const auto round = parse_url(relative->href());
        if (!round.ok() || round->href() != relative->href()) __builtin_trap();
    }
    return 0;
}
