/*
 * Reduces what a finished parallel group yields to a RaceOutcome: which task completed first, and
 * its result or the exception that escaped it. The three-task form answers for the watcher itself
 * and hands a win by either half to the two-task form. Whatever the losing tasks returned or threw
 * is dropped here.
 */
#include "net/race.hpp"

#include <fmt/format.h>

#include "texts.hpp"

namespace tavrik_wsbridge::net {

namespace {

Result<void> rethrown_as_error(const std::exception_ptr& thrown) {
  return error::fail("relay half failed: {}", error::from_exception(thrown));
}

}  // namespace

RaceOutcome settle(RaceEnd end) {
  auto& [order, first_thrown, first_outcome, second_thrown, second_outcome] = end;
  RaceOutcome race;
  race.winner = order[0];
  const std::exception_ptr thrown = race.winner == 0 ? first_thrown : second_thrown;
  race.outcome = race.winner == 0 ? std::move(first_outcome) : std::move(second_outcome);
  // An escaped exception overrides the result, which then holds no real ending of that half.
  if (thrown) race.outcome = rethrown_as_error(thrown);
  return race;
}

RaceOutcome settle(WatchedRaceEnd end) {
  auto& [order, first_thrown, first_outcome, second_thrown, second_outcome, watcher_thrown] = end;
  if (order[0] == 2) {
    RaceOutcome race{2, Result<void>{}};
    if (watcher_thrown) race.outcome = rethrown_as_error(watcher_thrown);
    return race;
  }
  // The two-task form reads only order[0], so {1, 2, 0} may shrink to {1, 0}.
  return settle(RaceEnd{{order[0], order[0] == 0 ? std::size_t{1} : std::size_t{0}},
                        std::move(first_thrown),
                        std::move(first_outcome),
                        std::move(second_thrown),
                        std::move(second_outcome)});
}

std::string render_outcome(const Result<void>& outcome) {
  return texts::outcome(outcome);
}

}  // namespace tavrik_wsbridge::net
