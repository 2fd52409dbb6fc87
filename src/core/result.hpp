#pragma once
// Errors are values: a command, a helper or a task returns its value or exactly one error text.
#include <expected>
#include <string>
#include <utility>

namespace kd {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// Success value for Status-returning functions.
inline Status ok() { return {}; }

}  // namespace kd

// KD_TRY(expr): `expr` is a Result, a Status or any other std::expected, evaluated once. When it
// holds an error, the enclosing function returns that error unchanged (moved from a temporary);
// otherwise the whole expression is its value: moved out of a temporary, copied out of a named
// result (which stays as it was), nothing for a Status. The enclosing function returns a
// std::expected with the same error type.
//   auto text = KD_TRY(files::read_text(path));
//   KD_TRY(files::write_text(path, text));
//
// KD_TRY_ELSE(expr, on_error): the same for a function that returns something else on failure:
// it returns `on_error(error)`. `on_error` names a function or a type to construct, such as a
// reply, or a mapping to another error type.
//
// Both are statement expressions (a GNU extension of g++ and clang): they stand where an
// expression may, inside a function body; a `return` in them leaves the enclosing function or
// lambda.
#define KD_TRY_ELSE(expr, on_error)                                                    \
  __extension__({                                                                      \
    auto&& kd_try_result_ = (expr);                                                    \
    if (!kd_try_result_) [[unlikely]]                                                  \
      return on_error(std::forward<decltype(kd_try_result_)>(kd_try_result_).error()); \
    *std::forward<decltype(kd_try_result_)>(kd_try_result_);                           \
  })

#define KD_TRY(expr) KD_TRY_ELSE(expr, ::std::unexpected)
