// Result<T, E>: the value of an operation or the failure that prevented it; a plain value, any
// thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tw {

// The human-readable text of a failure, worded as the failing layer words it.
struct Error {
    std::string text;
};

// Marks a failure as the failed outcome when a Result is built from it, as std::unexpected does.
template <class E>
class Unexpected {
  public:
    explicit Unexpected(E error) : error_(std::move(error)) {}
    E& error() & { return error_; }
    E&& error() && { return std::move(error_); }

  private:
    E error_;
};

inline Unexpected<Error> fail(std::string text) {
    return Unexpected(Error{std::move(text)});
}

// The same surface as std::expected<T, E>, which our clang-tidy cannot parse yet. A layer whose
// callers tell its failures apart by kind gives E a kind of its own; the text of a failure is
// then worded by whoever shows it.
template <class T, class E = Error>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    Result(Unexpected<E> failure)                                          // NOLINT
        : state_(std::in_place_index<1>, std::move(failure).error()) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { return std::get<1>(state_); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    Result() = default;
    Result(Unexpected<E> failure) : error_(std::move(failure).error()) {}  // NOLINT

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    const E& error() const { return *error_; }

  private:
    std::optional<E> error_;
};

}  // namespace tw
