// The system's error value: a message, optionally wrapping the error it gives context to.
//
// Formatting: "{}" shows the outermost message, "{:#}" the whole chain joined by ": ",
// "{:?}" the message followed by its causes, one per line.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace tavrik_wsbridge::error {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A system or library error code, rendered through its category's message.
  static Error from(const std::error_code& ec) { return Error(ec.message()); }

  // Wraps this error under a context message naming the step that failed.
  [[nodiscard]] Error context(std::string message) &&;

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // The wrapped error, or null when this is the root cause.
  [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }
  [[nodiscard]] const Error& root_cause() const noexcept;

  // "outer: inner: root".
  [[nodiscard]] std::string chain() const;
  // The message, then "Caused by:" and one cause per line.
  [[nodiscard]] std::string debug() const;

 private:
  std::string message_;
  // Shared so that copying an error stays cheap; the chain is immutable.
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// What an exception caught at a boundary says: its what(), or "unknown exception" for one that
// is no std::exception. The one place an exception becomes an Error.
Error from_exception(const std::exception_ptr& thrown);

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(const std::error_code& ec) {
  return std::unexpected(Error::from(ec));
}

// Adds a context to a failing result; a success passes through untouched.
template <class T>
Result<T> with_context(Result<T>&& result, std::string context) {
  if (result) return std::move(result);
  return std::unexpected(std::move(result.error()).context(std::move(context)));
}

// Same, with the context built only on failure.
template <class T, class MakeContext>
requires std::is_invocable_r_v<std::string, MakeContext> Result<T> with_context(
    Result<T>&& result, MakeContext&& make_context) {
  if (result) return std::move(result);
  return std::unexpected(std::move(result.error()).context(make_context()));
}

}  // namespace tavrik_wsbridge::error

namespace tavrik_wsbridge {
using error::Error;
using error::Result;
}  // namespace tavrik_wsbridge

template <>
struct fmt::formatter<tavrik_wsbridge::error::Error> {
  enum class Style { plain, chain, debug };
  Style style = Style::plain;

  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      style = Style::chain;
      ++it;
    } else if (it != ctx.end() && *it == '?') {
      style = Style::debug;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw format_error("invalid format for Error");
    return it;
  }

  template <class FormatContext>
  auto format(const tavrik_wsbridge::error::Error& e, FormatContext& ctx) const {
    switch (style) {
      case Style::chain:
        return fmt::format_to(ctx.out(), "{}", e.chain());
      case Style::debug:
        return fmt::format_to(ctx.out(), "{}", e.debug());
      case Style::plain:
        break;
    }
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};
