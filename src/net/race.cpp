#include "net/race.hpp"

#include <fmt/format.h>

namespace tavrik_wsbridge::net {

RaceOutcome settle(RaceEnd end) {
  auto& [order, first_thrown, first_outcome, second_thrown, second_outcome] = end;
  RaceOutcome race;
  race.winner = order[0];
  const std::exception_ptr thrown = race.winner == 0 ? first_thrown : second_thrown;
  race.outcome = race.winner == 0 ? std::move(first_outcome) : std::move(second_outcome);
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      race.outcome = error::fail("relay half failed: {}", e.what());
    } catch (...) {
      race.outcome = error::fail("relay half failed: unknown exception");
    }
  }
  return race;
}

std::string render_outcome(const Result<void>& outcome) {
  if (outcome) return "Ok(())";
  return fmt::format("Err({:?})", outcome.error());
}

}  // namespace tavrik_wsbridge::net
