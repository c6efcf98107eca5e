#pragma once

// The head of a response, read from the lines libcurl hands over one by one: status lines of
// interim (1xx) and final heads, field lines, the empty line that ends a head, and trailer lines
// after the body. libcurl is lenient about what it passes on; the checks that keep an ambiguous or
// malformed answer from reaching the caller are made here.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex::http {

class ResponseHeadReader {
public:
    enum class State {
        reading,    ///< waiting for (more of) the final head
        complete,   ///< the final head has ended; later lines are trailers and are ignored
        switching,  ///< a 101 head has ended: the server switched protocols
        malformed,  ///< the answer is not valid HTTP; nothing more is read
    };

    /// Takes one line with its line ending. Returns the state after it.
    State take(std::string_view line);

    State state() const noexcept { return state_; }
    /// The status code of the last status line (the final one once complete).
    int status() const noexcept { return status_; }
    /// The fields of the current head in arrival order, names in lower case, values trimmed.
    std::vector<std::pair<std::string, std::string>>& headers() noexcept { return headers_; }

private:
    State end_of_head();
    bool content_lengths_agree() const;

    State state_ = State::reading;
    bool in_head_ = false;  ///< a status line has been read and its head has not ended
    int status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace quorvex::http
