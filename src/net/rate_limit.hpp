// Bounds on what a connection's datagrams may cost: a token bucket for the client's datagram
// rate, and a limiter for the warnings a client or a third party can trigger per datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/async.hpp"

namespace tavrik_wsbridge::net {

// A token bucket: `rate` tokens a second, at most `rate` held (a burst of one second's worth).
// Belongs to one connection; not shared between threads.
class RateLimiter {
 public:
  explicit RateLimiter(std::uint32_t rate, Clock::time_point now = Clock::now());
  // Takes one token; false when there is none (the datagram is to be dropped).
  bool take(Clock::time_point now);
  [[nodiscard]] std::uint32_t rate() const noexcept { return static_cast<std::uint32_t>(rate_); }

 private:
  double rate_;
  double tokens_;
  Clock::time_point last_;
};

// Lets through the first warning at once, then at most one per interval, each telling how many
// were held back since the one before. Belongs to one connection.
class LogLimiter {
 public:
  static constexpr Clock::duration INTERVAL = std::chrono::seconds(1);

  // nullopt: hold this one back. Otherwise log it, with the number held back before it.
  std::optional<std::uint64_t> admit(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_;
  std::uint64_t held_back_ = 0;
};

// " (N more like it dropped since the last record)" when N is not 0, else "": the tail of a
// rate-limited warning.
std::string held_back_note(std::uint64_t held_back);

}  // namespace tavrik_wsbridge::net
