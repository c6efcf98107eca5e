#pragma once

// A small JSON reader for test data files. Strings come out as UTF-8; a \u escape of a lone
// surrogate becomes U+FFFD, as converting a JavaScript string to a USVString would.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::test_json {

// One struct serves every JSON kind, and only the fields that match kind carry data. An object
// stores keys and members as parallel vectors, so keys[i] names members[i].
struct Value {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Value> array;
    std::vector<std::string> keys;  // an object's member names, in document order
    std::vector<Value> members;     // and its member values

    bool is_null() const { return kind == Kind::null; }
    bool is_string() const { return kind == Kind::string; }
    bool is_object() const { return kind == Kind::object; }

    /// The member called key, or a null value when there is none.
    const Value& operator[](std::string_view key) const {
        // The search is linear and returns the first match, so with duplicate keys the earlier one
        // wins. A non-object has no keys, so it also yields missing. That is a function-local
        // static null Value, so the returned reference stays valid.
        static const Value missing;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return members[i];
        return missing;
    }
};

// Reader holds only a view of the text, so the caller's string must outlive the Reader and every
// call on it.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Once the single top-level value is parsed, only whitespace may remain. For example, "1 2"
    // fails with "trailing text".
    Value document() {
        Value v = value();
        skip_space();
        if (pos_ != text_.size()) error("trailing text");
        return v;
    }

private:
    [[noreturn]] void error(const char* what) const {
        throw std::runtime_error(std::string("JSON: ") + what + " at offset " + std::to_string(pos_));
    }

    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
            ++pos_;
    }

    // substr clamps at the end of the text, so a short tail fails the comparison and is not read
    // past.
    bool consume(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    Value value() {
        skip_space();
        if (pos_ >= text_.size()) error("unexpected end");
        Value v;
        const char c = text_[pos_];
        if (c == '{') {
            v.kind = Value::Kind::object;
            ++pos_;
            skip_space();
            if (consume("}")) return v;
            for (;;) {
                skip_space();
                if (pos_ >= text_.size() || text_[pos_] != '"') error("expected a key");
                std::string key = string();
                skip_space();
                if (!consume(":")) error("expected ':'");
                // The value is pushed before its key, and both vectors gain exactly one entry per
                // member, which keeps them the same length.
                v.members.push_back(value());
                v.keys.push_back(std::move(key));
                skip_space();
                if (consume("}")) return v;
                if (!consume(",")) error("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.kind = Value::Kind::array;
            ++pos_;
            skip_space();
            if (consume("]")) return v;
            for (;;) {
                v.array.push_back(value());
                skip_space();
                if (consume("]")) return v;
                if (!consume(",")) error("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v.kind = Value::Kind::string;
            v.string = string();
            return v;
        }
        if (consume("true")) {
            v.kind = Value::Kind::boolean;
            v.boolean = true;
            return v;
        }
        if (consume("false")) {
            v.kind = Value::Kind::boolean;
            return v;
        }
        if (consume("null")) return v;
        // A number is any run of these characters, handed to std::stod. A run such as "-" makes
        // stod throw its own exception instead of the "JSON:" runtime_error.
        const std::size_t start = pos_;
        while (pos_ < text_.size() && std::string_view("+-.0123456789eE").find(text_[pos_]) != std::string_view::npos) ++pos_;
        if (pos_ == start) error("unexpected character");
        v.kind = Value::Kind::number;
        v.number = std::stod(std::string(text_.substr(start, pos_ - start)));
        return v;
    }

    // Reads exactly four hex digits, most significant first, in either case. For example, "00e9"
    // gives 0xE9.
    unsigned hex4() {
        if (pos_ + 4 > text_.size()) error("short \\u escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
            else error("bad \\u escape");
        }
        return value;
    }

    // Encodes cp as one to four UTF-8 bytes. For example, 0xE9 is below 0x800, so it becomes
    // 0xC0|3 = C3 followed by 0x80|0x29 = A9.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // pos_ must sit on the opening quote. Unescaped bytes, including raw control characters, are
    // copied unchanged.
    std::string string() {
        ++pos_;  // the opening quote
        std::string out;
        for (;;) {
            if (pos_ >= text_.size()) error("unterminated string");
            const char c = text_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= text_.size()) error("unterminated escape");
            const char e = text_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp = hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
                        // If the second escape is not a low surrogate, pos_ rewinds here, so that
                        // escape is decoded again on its own in the next loop pass.
                        const std::size_t save = pos_;
                        pos_ += 2;
                        const unsigned low = hex4();
                        if (low >= 0xDC00 && low <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        else pos_ = save;
                    }
                    // Only an unpaired surrogate reaches this test still inside the range. A
                    // formed pair is already 0x10000 or above.
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                    append_utf8(out, cp);
                    break;
                }
                default: error("bad escape");
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Binary mode keeps the file's bytes unchanged. text stays alive until document() returns, which
// the Reader's view requires.
inline Value read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    return Reader(text).document();
}

}  // namespace quorvex::test_json
