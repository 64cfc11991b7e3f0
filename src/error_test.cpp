/*
 * Checks the three format styles of Error, both with_context overloads and the sharing of causes
 * between copies.
 */
#include "error.hpp"

#include <catch2/catch.hpp>

namespace tavrik_wsbridge::error {
namespace {

Result<int> failing() {
  return fail("root cause");
}

TEST_CASE("error::tests::renders_plain_chain_and_debug") {
  // Each call wraps everything to its left, so the last context becomes the outermost message.
  const Error e = Error("root").context("middle").context("outer");
  CHECK(fmt::format("{}", e) == "outer");
  CHECK(fmt::format("{:#}", e) == "outer: middle: root");
  CHECK(fmt::format("{:?}", e) == "outer\n\nCaused by:\n    middle\n    root");
  CHECK(e.root_cause().message() == "root");

  // Without a cause there is nothing to append, and all three styles give the bare message.
  const Error single("alone");
  CHECK(fmt::format("{}|{:#}|{:?}", single, single, single) == "alone|alone|alone");
}

TEST_CASE("error::tests::with_context_wraps_only_failures") {
  auto wrapped = with_context(failing(), "step");
  REQUIRE_FALSE(wrapped);
  CHECK(fmt::format("{:#}", wrapped.error()) == "step: root cause");

  bool built = false;
  // A callable picks the overload that builds its context only after finding an error; the flag
  // would reveal a call made on success.
  auto passed = with_context(Result<int>(7), [&] {
    built = true;
    return std::string("never");
  });
  REQUIRE(passed);
  CHECK(*passed == 7);
  CHECK_FALSE(built);  // the context of a success is never formatted
}

TEST_CASE("error::tests::copies_share_the_chain") {
  const Error e = Error("root").context("outer");
  const Error copy = e;  // NOLINT(performance-unnecessary-copy-initialization)
  // Compares addresses, not text: a copy holds the same cause object.
  CHECK(copy.cause() == e.cause());
  CHECK(fmt::format("{:#}", copy) == "outer: root");
}

}  // namespace
}  // namespace tavrik_wsbridge::error
