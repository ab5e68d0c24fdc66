// Errors are values: every fallible call returns Result<T> (or Status for no value)
// and callers pass the error up. The interface follows std::expected so that the
// code moves to it unchanged once the toolchain has it.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace velor {

// What a layer attaches to an error for a caller several layers up to find
// again (a provider's refusal, say); wrapping keeps it.
struct ErrorDetail {
    virtual ~ErrorDetail() = default;
};

struct Error {
    std::string message;  // the text shown or journaled, as it stands
    int code = 0;         // errno when the error came from the system (ETIMEDOUT for
                          // every timeout, ECANCELED for a cancelled call), else 0
    std::shared_ptr<const ErrorDetail> detail;

    Error() = default;
    explicit Error(std::string m, int c = 0) : message(std::move(m)), code(c) {}
    Error(std::string m, int c, std::shared_ptr<const ErrorDetail> d)
        : message(std::move(m)), code(c), detail(std::move(d)) {}
    const std::string& what() const { return message; }
    bool operator==(const Error&) const = default;
};

struct Unexpected {
    Error error;
};
inline Unexpected fail(std::string message, int code = 0) { return {Error(std::move(message), code)}; }
inline Unexpected fail(Error e) { return {std::move(e)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }
    template <class U>
    T value_or(U&& d) const& { return has_value() ? value() : T(std::forward<U>(d)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Unexpected u) : err_(std::move(u.error)), failed_(true) {}
    Result(Error e) : err_(std::move(e)), failed_(true) {}
    bool has_value() const { return !failed_; }
    explicit operator bool() const { return !failed_; }
    const Error& error() const { return err_; }

private:
    Error err_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace velor
