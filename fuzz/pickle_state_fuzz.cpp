// libFuzzer target for the pickle-state reader: any input must be decoded or refused without a
// crash, and a decoded text must survive encoding and decoding again unchanged.
// Seeds: fuzz/corpus/pickle_state (written by tools/gen_pickle_fixtures.py).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "datasource/pickle_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quorvex::datasource::decode_pickle_state;
    using quorvex::datasource::encode_pickle_state;

    const auto decoded = decode_pickle_state(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!decoded.ok()) {
        if (decoded.error().to_string().empty()) __builtin_trap();
        return 0;
    }
    const std::string& text = decoded.value();
    const std::string state = encode_pickle_state(text);
    if (state.size() != text.size() + 8) __builtin_trap();
    const auto again = decode_pickle_state(state);
    if (!again.ok() || again.value() != text) __builtin_trap();
    return 0;
}
