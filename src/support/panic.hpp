#pragma once

// A panic is an unrecoverable internal error: a violated invariant or a failure taken for
// impossible. It unwinds the native stack of one call or task and is turned into a Python
// exception at the boundary; it never crosses into the interpreter as a C++ exception.

#include <exception>
#include <string>
#include <utility>

namespace quorvex {

class Panic : public std::exception {
public:
    explicit Panic(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

[[noreturn]] inline void panic(std::string message) { throw Panic(std::move(message)); }

/// The text of an exception caught at the edge of a task: its what(), or "unknown error" when it
/// carries none.
inline std::string exception_message(std::exception_ptr failure) {
    std::string message;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }
    return message.empty() ? std::string("unknown error") : message;
}

}  // namespace quorvex
