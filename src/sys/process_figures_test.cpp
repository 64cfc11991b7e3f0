#include "sys/process_figures.hpp"

#include <catch2/catch.hpp>
#include <string>

namespace tavrik_wsbridge::sys {
namespace {

TEST_CASE("sys::tests::stat_fields_are_counted_after_the_command_name") {
  // A command name may hold spaces and parentheses: the fields start after the last ')'.
  const std::string tail =
      " S 1 2 3 4 5 6 7 8 9 10 111 222 13 14 15 16 17 18 333 444 555 rest of the line";
  for (const std::string name : {"(tavrik-wsbridge)", "(a ) b)", "()"}) {
    CAPTURE(name);
    const auto stat = parse_stat("4242 " + name + tail);
    REQUIRE(stat);
    CHECK(stat->utime == 111);
    CHECK(stat->stime == 222);
    CHECK(stat->start_ticks == 333);
    CHECK(stat->vsize == 444);
    CHECK(stat->rss_pages == 555);
  }
  CHECK_FALSE(parse_stat("4242 (cut) S 1 2 3"));
  CHECK_FALSE(parse_stat("no name at all"));
  CHECK_FALSE(parse_stat("4242 (x)"));
}

TEST_CASE("sys::tests::this_process_has_figures") {
  const auto figures = read_process_figures();
  REQUIRE(figures);
  CHECK(figures->resident_bytes > 0);
  CHECK(figures->open_fds > 0);
  CHECK(figures->max_fds >= figures->open_fds);
  CHECK(figures->start_time > 0);
}

}  // namespace
}  // namespace tavrik_wsbridge::sys
