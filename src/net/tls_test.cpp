#include "net/tls.hpp"

#include <fmt/format.h>

#include <catch2/catch.hpp>

#include "temp_dir.hpp"
#include "test_certificate.hpp"

namespace tavrik_wsbridge::net {

TEST_CASE("net::tests::server_context_loads_or_says_why") {
  const checks::TempDir dir;
  const checks::TestAuthority authority(dir, "tls");
  const auto leaf = authority.issue("bridge", {"localhost", "127.0.0.1"});
  const auto other = authority.issue("other", {"localhost"});
  const auto garbage = dir.file("garbage.pem", "not a certificate\n");
  const auto missing = (dir.path() / "missing.pem").string();

  REQUIRE(make_server_context(leaf.certificate_file, leaf.key_file).has_value());

  struct Row {
    std::string certificate;
    std::string key;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {missing, leaf.key_file, fmt::format("open {}: No such file or directory", missing)},
      {leaf.certificate_file, missing, fmt::format("open {}: No such file or directory", missing)},
      {garbage, leaf.key_file,
       fmt::format("load certificate chain from {}: no start line", garbage.string())},
      {leaf.certificate_file, garbage, fmt::format("load private key from {}: ", garbage.string())},
      {leaf.certificate_file, other.key_file,
       fmt::format("private key in {} does not match the certificate in {}",
                   other.key_file.string(), leaf.certificate_file.string())},
  };
  for (const auto& row : rows) {
    CAPTURE(row.certificate, row.key);
    const auto context = make_server_context(row.certificate, row.key);
    REQUIRE_FALSE(context.has_value());
    CHECK_THAT(fmt::format("{:#}", context.error()), Catch::StartsWith(row.expected));
  }
}

TEST_CASE("net::tests::unclean_tls_close_is_an_ordinary_end") {
  CHECK(is_unclean_close(boost::asio::ssl::error::stream_truncated));
  CHECK(ordinary_end(boost::asio::ssl::error::stream_truncated) == boost::asio::error::eof);
  CHECK_FALSE(is_unclean_close(boost::asio::error::connection_reset));
  CHECK(ordinary_end(boost::asio::error::connection_reset) == boost::asio::error::connection_reset);
}

}  // namespace tavrik_wsbridge::net
