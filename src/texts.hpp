// Texts the log lines and errors of both programs share, rendered in one place: durations, and
// the debug forms some defined log lines use ("Some(…)", "None", "Ok(())", "Err(…)",
// "Close(…)"), so that every line that shows one shows it the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tavrik_wsbridge::texts {

// "10", "0.25": a configured time limit in seconds, as exact as it was given.
std::string seconds(std::chrono::nanoseconds duration);
// "30": a time still to run, in whole seconds rounded up.
std::string whole_seconds(std::chrono::nanoseconds duration);

inline constexpr std::string_view NONE = "None";
// "Some(inner)".
std::string some(std::string_view inner);
// "Ok(())", or "Err(<the error's debug form>)".
std::string outcome(const Result<void>& outcome);

// A WebSocket close frame's debug form: "Close(None)" without a code, else
// "Close(Some(CloseFrame { code: 1000, reason: \"bye\" }))".
struct CloseFrame {
  std::uint16_t code = 0;
  std::string_view reason;
};
std::string close(std::optional<CloseFrame> frame);

}  // namespace tavrik_wsbridge::texts
