/*
 * Neither limiter runs a timer: both work from the time passed to each call, so tokens are added
 * when one is asked for, and a count of dropped warnings waits for the next admitted one.
 */
#include "net/rate_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tavrik_wsbridge::net {

RateLimiter::RateLimiter(std::uint32_t rate, Clock::time_point now)
    : rate_(rate), tokens_(rate), last_(now) {}

bool RateLimiter::take(Clock::time_point now) {
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    // At rate 4, 250 ms adds 0.25 * 4 = 1 token.
    tokens_ = std::min(rate_, tokens_ + elapsed * rate_);
    last_ = now;
  }
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

std::optional<std::uint64_t> LogLimiter::admit(Clock::time_point now) {
  if (last_ && now - *last_ < INTERVAL) {
    // last_ stays put here, so a steady stream of warnings cannot postpone the next admission.
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(held_back_, 0);
}

std::string held_back_note(std::uint64_t held_back) {
  if (held_back == 0) return {};
  return fmt::format(" ({} more like it dropped since the last record)", held_back);
}

}  // namespace tavrik_wsbridge::net
