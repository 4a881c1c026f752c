// Result<T>: the value of an operation or the Error that prevented it; a plain value, any thread.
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

// Marks an Error as the failed outcome when a Result is built from it, as std::unexpected does.
class Unexpected {
  public:
    explicit Unexpected(Error error) : error_(std::move(error)) {}
    Error& error() & { return error_; }
    Error&& error() && { return std::move(error_); }

  private:
    Error error_;
};

inline Unexpected fail(std::string text) {
    return Unexpected(Error{std::move(text)});
}

// The same surface as std::expected<T, Error>, which our clang-tidy cannot parse yet.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    Result(Unexpected failure)                                             // NOLINT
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

    const Error& error() const { return std::get<1>(state_); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Unexpected failure) : error_(std::move(failure).error()) {}  // NOLINT

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    const Error& error() const { return *error_; }

  private:
    std::optional<Error> error_;
};

}  // namespace tw
