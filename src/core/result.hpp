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
