#pragma once
// Failures are values: success, or one line of English text that each caller prefixes with its context.
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace trovana {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

[[nodiscard]] inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

template <class... Args>
[[nodiscard]] std::unexpected<std::string> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(f, std::forward<Args>(args)...));
}

// Prefixes the error of `r` (if any) with `context`, e.g. "manifest: " + reader text.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> r, std::string_view context) {
  if (!r) return fail(std::string(context) + r.error());
  return r;
}

}  // namespace trovana
