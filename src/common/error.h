// Errors as values: a message and, for wrapped errors, the cause.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace pellar {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    // A wrapped error reads "prefix: inner" and keeps the inner error as its cause.
    Error(const std::string& prefix, Error cause)
        : message_(prefix + ": " + cause.message()),
          cause_(std::make_shared<const Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

// Success is the empty value: `if (auto err = doIt()) report(err->message());`
using Status = std::optional<Error>;

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace pellar
