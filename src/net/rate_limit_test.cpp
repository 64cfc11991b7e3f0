#include "net/rate_limit.hpp"

#include <catch2/catch.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavrik_wsbridge::net {
namespace {

using namespace std::chrono_literals;

TEST_CASE("bridge::tests::rate_limiter_allows_a_burst_then_the_rate") {
  const net::Clock::time_point start{};
  RateLimiter limiter(4, start);
  int passed = 0;
  for (int i = 0; i < 10; ++i) passed += limiter.take(start) ? 1 : 0;
  CHECK(passed == 4);  // one second's worth at once
  CHECK_FALSE(limiter.take(start + 200ms));
  CHECK(limiter.take(start + 250ms));  // one token a quarter second
  CHECK_FALSE(limiter.take(start + 250ms));
  // A long pause refills no more than the burst.
  passed = 0;
  for (int i = 0; i < 10; ++i) passed += limiter.take(start + 1h) ? 1 : 0;
  CHECK(passed == 4);
  // A clock that seems to go back refills nothing.
  CHECK_FALSE(limiter.take(start));
}

TEST_CASE("bridge::tests::log_limiter_lets_one_a_second_through_with_the_count") {
  LogLimiter limiter;
  const net::Clock::time_point start{};
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> admitted;
  };
  const std::vector<Step> steps = {
      {0ms, 0},               // the first at once
      {1ms, std::nullopt},    // held back
      {999ms, std::nullopt},  // held back
      {1000ms, 2},            // a second after the last record, with the two held back
      {1500ms, std::nullopt},
      {5000ms, 1},
      {5001ms, std::nullopt},
  };
  for (const Step& step : steps) {
    CAPTURE(step.at.count());
    CHECK(limiter.admit(start + step.at) == step.admitted);
  }
  CHECK(held_back_note(0).empty());
  CHECK(held_back_note(3) == " (3 more like it dropped since the last record)");
}

}  // namespace
}  // namespace tavrik_wsbridge::net
