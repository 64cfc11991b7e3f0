#include "bridge/ops/status_page.hpp"

#include <catch2/catch.hpp>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik_wsbridge::bridge {
namespace {

std::string read_source(const char* path) {
  std::ifstream in(path, std::ios::binary);
  REQUIRE(in);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_CASE("bridge::tests::status_page_is_the_html_file_byte_for_byte") {
  const std::string_view page = status_page_html();
  REQUIRE_FALSE(page.empty());
  CHECK(page.starts_with("<!doctype html>"));
  CHECK(page.find('\0') == std::string_view::npos);
  // The whole file, multi-byte characters (the arrows, the minus sign) included: a generator
  // that dropped, reordered or re-encoded a byte shows here.
  CHECK(page == read_source(TAVRIK_STATUS_PAGE_SOURCE));
}

TEST_CASE("bridge::tests::status_page_is_self_contained") {
  struct Case {
    std::string_view text;
    std::string_view why;
  };
  // The page is served to operators' browsers from the bridge itself: nothing may load from
  // elsewhere, write data as markup, or reach the endpoints by absolute path (which breaks
  // behind a proxy's path prefix).
  const std::vector<Case> forbidden = {
      {"http://", "an outside reference"},
      {"https://", "an outside reference"},
      {"src=\"//", "a protocol-relative reference"},
      {"href=\"//", "a protocol-relative reference"},
      {"<script src", "an outside script"},
      {"@import", "an outside stylesheet"},
      {"url(", "an outside image or font"},
      {"innerHTML", "data written as markup"},
      {"outerHTML", "data written as markup"},
      {"insertAdjacentHTML", "data written as markup"},
      {"document.write", "data written as markup"},
      {"eval(", "text run as code"},
      {"\"/api/stats\"", "an absolute endpoint path"},
      {"\"/connections\"", "an absolute endpoint path"},
  };
  const std::string_view page = status_page_html();
  for (const auto& c : forbidden) {
    INFO(c.text << ": " << c.why);
    CHECK(page.find(c.text) == std::string_view::npos);
  }
  // What the page does read, by relative URL.
  CHECK(page.find("\"api/stats\"") != std::string_view::npos);
  CHECK(page.find("\"connections\"") != std::string_view::npos);
}

}  // namespace
}  // namespace tavrik_wsbridge::bridge
