#include "python/text_to_str.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvex::python {
namespace {

/// Below this CPython's own decoder is faster and the copy is small.
constexpr std::size_t kBlock = std::size_t{8} << 20;

/// Code points and the widest one (as the str kind's limit: 127, 255, 0xFFFF or 0x10FFFF).
struct Shape {
    std::size_t length = 0;
    Py_UCS4 max_char = 127;
};

Shape shape_of(const unsigned char* bytes, std::size_t size) {
    Shape shape;
    unsigned widest_lead = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned byte = bytes[i];
        if ((byte & 0xC0) != 0x80) ++shape.length;  // every byte but a continuation starts one
        widest_lead = std::max(widest_lead, byte);
    }
    if (widest_lead >= 0xF0) {
        shape.max_char = 0x10FFFF;
    } else if (widest_lead >= 0xC4) {
        shape.max_char = 0xFFFF;  // two-byte forms from U+0100 and all three-byte forms
    } else if (widest_lead >= 0x80) {
        shape.max_char = 0xFF;
    }
    return shape;
}

/// Decodes well-formed UTF-8 into code units of one width; returns the units written.
template <class Unit>
std::size_t decode(const unsigned char* in, std::size_t size, Unit* out) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < size;) {
        const std::uint32_t lead = in[i];
        std::uint32_t code = lead;
        if (lead >= 0xF0) {
            code = (lead & 0x07u) << 18 | (in[i + 1] & 0x3Fu) << 12 | (in[i + 2] & 0x3Fu) << 6 | (in[i + 3] & 0x3Fu);
            i += 4;
        } else if (lead >= 0xE0) {
            code = (lead & 0x0Fu) << 12 | (in[i + 1] & 0x3Fu) << 6 | (in[i + 2] & 0x3Fu);
            i += 3;
        } else if (lead >= 0xC0) {
            code = (lead & 0x1Fu) << 6 | (in[i + 1] & 0x3Fu);
            i += 2;
        } else {
            i += 1;
        }
        out[written++] = static_cast<Unit>(code);
    }
    return written;
}

/// Gives the whole pages of [from, to) back to the system; their content is no longer needed.
void release_pages(std::uintptr_t& released, std::uintptr_t to) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    released = (released + page - 1) / page * page;
    const std::uintptr_t end = to / page * page;
    if (end > released) {
        ::madvise(reinterpret_cast<void*>(released), end - released, MADV_DONTNEED);
        released = end;
    }
}

}  // namespace

PyObject* take_text_as_str(std::string& text, bool ascii) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    if (size < kBlock) {
        PyObject* str = ascii ? PyUnicode_New(static_cast<Py_ssize_t>(size), 127)
                              : PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(size), "strict");
        if (str != nullptr && ascii) std::memcpy(PyUnicode_DATA(str), text.data(), size);
        text.clear();  // its memory stays with it, for the caller to reuse
        return str;
    }
    const Shape shape = ascii ? Shape{size, 127} : shape_of(bytes, size);
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(shape.length), shape.max_char);
    if (str == nullptr) return nullptr;
    void* out = PyUnicode_DATA(str);
    const int kind = PyUnicode_KIND(str);
    std::size_t units = 0;
    auto released = reinterpret_cast<std::uintptr_t>(bytes);
    for (std::size_t at = 0; at < size;) {
        std::size_t end = std::min(at + kBlock, size);
        while (end < size && (bytes[end] & 0xC0) == 0x80) --end;  // blocks end between characters
        if (ascii) {
            std::memcpy(static_cast<char*>(out) + at, bytes + at, end - at);
            units = end;
        } else if (kind == PyUnicode_1BYTE_KIND) {
            units += decode(bytes + at, end - at, static_cast<Py_UCS1*>(out) + units);
        } else if (kind == PyUnicode_2BYTE_KIND) {
            units += decode(bytes + at, end - at, static_cast<Py_UCS2*>(out) + units);
        } else {
            units += decode(bytes + at, end - at, static_cast<Py_UCS4*>(out) + units);
        }
        release_pages(released, reinterpret_cast<std::uintptr_t>(bytes + end));
        at = end;
    }
    std::string().swap(text);
    return str;
}

}  // namespace quorvex::python
