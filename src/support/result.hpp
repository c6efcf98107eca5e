#pragma once

// A minimal result type: a value or an error. Errors are values in the core; nothing is thrown
// between components. (std::expected is not available with every compiler we build with.)

#include <type_traits>
#include <utility>
#include <variant>

#include "support/panic.hpp"

namespace quorvex {

template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    template <class F>
    Result(Failure<F> failure)  // NOLINT: implicit by design
        : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & {
        if (!ok()) panic("called value() on a result holding an error");
        return std::get<0>(state_);
    }
    T&& value() && {
        if (!ok()) panic("called value() on a result holding an error");
        return std::get<0>(std::move(state_));
    }
    const T& value() const& {
        if (!ok()) panic("called value() on a result holding an error");
        return std::get<0>(state_);
    }
    const E& error() const& {
        if (ok()) panic("called error() on a result holding a value");
        return std::get<1>(state_);
    }
    E&& error() && {
        if (ok()) panic("called error() on a result holding a value");
        return std::get<1>(std::move(state_));
    }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, E> state_;
};

}  // namespace quorvex
