/*
 * Builds short display strings for durations, results and close frames; each function formats its
 * argument into a new string and keeps no state.
 */
#include "texts.hpp"

#include <fmt/format.h>

namespace tavrik_wsbridge::texts {

std::string seconds(std::chrono::nanoseconds duration) {
  return fmt::format("{:g}", std::chrono::duration<double>(duration).count());
}

std::string whole_seconds(std::chrono::nanoseconds duration) {
  // Rounding up keeps a positive remainder from showing as zero: 1 ms gives "1", 29.2 s gives
  // "30".
  return fmt::format("{}", std::chrono::ceil<std::chrono::seconds>(duration).count());
}

std::string some(std::string_view inner) {
  return fmt::format("Some({})", inner);
}

std::string outcome(const Result<void>& outcome) {
  if (outcome) return "Ok(())";
  return fmt::format("Err({:?})", outcome.error());
}

std::string close(std::optional<CloseFrame> frame) {
  if (!frame) return "Close(None)";
  return fmt::format("Close(Some(CloseFrame {{ code: {}, reason: \"{}\" }}))", frame->code,
                     frame->reason);
}

}  // namespace tavrik_wsbridge::texts
