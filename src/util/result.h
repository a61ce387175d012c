/*
 * Result<T> holds either a value or an Error in a variant. Result<void> keeps a flag beside an
 * Error. fail() builds the Error, and the VT_TRY family unwraps a Result or returns its error from
 * the enclosing function or coroutine.
 */
#pragma once
// Value-or-error for every fallible operation of the backend. The error is the
// system's own English sentence, shown to the user or handed to the model as is.

#include <string>
#include <utility>
#include <variant>

namespace vt {

struct Error {
    std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    // Both constructors are implicit, so a function returning Result<T> can return a plain T or
    // the Error from fail() directly.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // std::get throws std::bad_variant_access when value() is called on a failed Result or error()
    // on a successful one, so check ok() first.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // The rvalue overloads move the value out of the variant; VT_TRY calls them on its moved
    // temporary.
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(v_).message; }
    // The moved-out Error converts to a Result of any type, which lets the macros pass a failure
    // up from a Result<T> to a caller returning Result<U>.
    Error take_error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    // failure is marked by failed_, not by the message, so fail("") still counts as an error;
    // error() on a success yields an empty string.
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_.message; }
    Error take_error() && { return std::move(error_); }

private:
    Error error_;
    bool failed_ = false;
};

}  // namespace vt

// The two levels make __LINE__ expand before pasting, naming each VT_TRY temporary vt_try_42 and
// so on; two VT_TRY on one line would clash.
#define VT_CONCAT_INNER(a, b) a##b
#define VT_CONCAT(a, b) VT_CONCAT_INNER(a, b)

// `VT_TRY(auto x, expr);` binds the value of a Result or returns its error.
#define VT_TRY(decl, expr)                                                                          \
    auto VT_CONCAT(vt_try_, __LINE__) = (expr);                                                     \
    if (!VT_CONCAT(vt_try_, __LINE__)) return std::move(VT_CONCAT(vt_try_, __LINE__)).take_error(); \
    decl = std::move(VT_CONCAT(vt_try_, __LINE__)).value()

// `VT_TRY_VOID(expr);` returns the error of a Result<void>.
#define VT_TRY_VOID(expr)                                               \
    do {                                                                \
        auto vt_try_void_ = (expr);                                     \
        if (!vt_try_void_) return std::move(vt_try_void_).take_error(); \
    } while (0)

// The same two inside coroutines.
#define VT_CO_TRY(decl, expr)                                                                          \
    auto VT_CONCAT(vt_try_, __LINE__) = (expr);                                                        \
    if (!VT_CONCAT(vt_try_, __LINE__)) co_return std::move(VT_CONCAT(vt_try_, __LINE__)).take_error(); \
    decl = std::move(VT_CONCAT(vt_try_, __LINE__)).value()

// do/while(0) keeps the macro a single statement after an if, and scopes its fixed variable name
// to that block.
#define VT_CO_TRY_VOID(expr)                                               \
    do {                                                                   \
        auto vt_try_void_ = (expr);                                        \
        if (!vt_try_void_) co_return std::move(vt_try_void_).take_error(); \
    } while (0)
