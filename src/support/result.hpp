#pragma once

#include "support/expected.hpp"

#include <string>
#include <utility>

namespace merrowtalk {

// The error side of a Result: a text meant for whoever asked.
struct Error {
    std::string message;
};

inline Error make_error(std::string message) {
    return Error{std::move(message)};
}

// A value or an error text. Expected failures travel as values, not exceptions.
template <class T>
class [[nodiscard]] Result : public support::Expected<T, Error> {
public:
    using support::Expected<T, Error>::Expected;

    const std::string& error() const { return support::Expected<T, Error>::error().message; }
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.message)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    bool failed_ = false;
};

using Status = Result<void>;

} // namespace merrowtalk
