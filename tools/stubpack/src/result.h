// Results of stubpack's operations: a value, or an error described by one line of text that
// names the problem. Nothing in stubpack throws; every failure travels back in a Result.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace stubpack {

struct Error {
    std::string message;  // one line, no trailing full stop, e.g. "--setup32 a.exe: No such file"
};

template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    T& value() { return std::get<T>(state_); }
    const T& value() const { return std::get<T>(state_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Only when !ok().
    const Error& error() const { return std::get<Error>(state_); }

  private:
    std::variant<T, Error> state_;
};

struct Done {};
using Status = Result<Done>;
inline Status Success() {
    return Done{};
}

inline Error MakeError(std::string message) {
    return Error{std::move(message)};
}

}  // namespace stubpack
