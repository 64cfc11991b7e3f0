// Boost's assertions in the fuzz build, which has no NDEBUG (BOOST_ENABLE_ASSERT_HANDLER routes
// them here): each one aborts with its place, as assert would, but one that Beast 1.81 gets
// wrong. Its chunked-body parser asserts at least 5 bytes when it resumes reading the trailer
// after the last chunk, though 3 or 4 are fine there ("0\r\n", then "\r", then "\n"); the code
// after the assertion asks for more bytes as it should, and later Beast releases relaxed the
// assertion (boostorg/beast#2861). Builds with NDEBUG, the bridge's Release among them, never
// evaluate it.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
  if (std::string_view(expr) == "n >= 5" &&
      std::string_view(file).ends_with("boost/beast/http/impl/basic_parser.ipp")) {
    return;
  }
  std::fprintf(stderr, "%s:%ld: %s: Boost assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file,
                          long line) {
  std::fprintf(stderr, "%s:%ld: %s: Boost assertion `%s' failed: %s\n", file, line, function, expr,
               msg);
  std::abort();
}

}  // namespace boost
