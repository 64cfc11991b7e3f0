/*
 * Checks how a client's TLS setup succeeds or is refused, without connecting to anything. One case
 * builds contexts from good and bad CA files; the other builds one context, makes a fresh stream
 * from it for each host and asks for a host that cannot be checked. Both are tables of an input
 * and the full error text, so a change of wording fails them too.
 */
#include "net/tls_client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <catch2/catch.hpp>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "test_certificate.hpp"

namespace tavrik_wsbridge::net {

TEST_CASE("net::tests::client_context_loads_its_authorities_or_says_why") {
  const checks::TempDir dir;
  const checks::TestAuthority authority(dir, "tls");
  const auto leaf = authority.issue("bridge", {"localhost"});

  REQUIRE(make_client_context(authority.ca_file().string()).has_value());
  // A chain file holds the authority too: usable as a CA file.
  REQUIRE(make_client_context(leaf.certificate_file.string()).has_value());
  REQUIRE(make_client_context(std::nullopt).has_value());

  const auto missing = (dir.path() / "missing.pem").string();
  const auto garbage = dir.file("garbage.pem", "not a certificate\n").string();
  const auto empty = dir.file("empty.pem", "").string();
  // Readable, well-formed PEM, but a private key: a file that parses is still refused when it
  // holds no certificate.
  const auto key = leaf.key_file.string();
  const auto unreadable = dir.file("unreadable.pem", "", 0000).string();
  struct Row {
    std::string file;
    std::string expected;
  };
  std::vector<Row> rows = {
      {missing, fmt::format("load CA file {}: No such file or directory", missing)},
      {garbage, fmt::format("load CA file {}: no certificate or crl found", garbage)},
      {empty, fmt::format("load CA file {}: no certificate or crl found", empty)},
      {key, fmt::format("load CA file {}: no certificate or crl found", key)},
      {dir.path().string(),
       fmt::format("load CA file {}: no certificate or crl found", dir.path().string())},
  };
  // Permissions do not stop root.
  if (::geteuid() != 0) {
    rows.push_back({unreadable, fmt::format("load CA file {}: Permission denied", unreadable)});
  }
  for (const auto& row : rows) {
    CAPTURE(row.file);
    const auto context = make_client_context(row.file);
    // Ends the test if a context was made, since the next line reads an error that exists only on
    // failure.
    REQUIRE_FALSE(context.has_value());
    CHECK(fmt::format("{:#}", context.error()) == row.expected);
  }
}

TEST_CASE("net::tests::expect_peer_refuses_a_host_it_cannot_check") {
  auto context = make_client_context(std::nullopt);
  REQUIRE(context);
  struct Row {
    std::string host;
    std::string expected;
  };
  // The explicit length keeps the embedded NUL: 11 bytes of "bridge.test", 1 NUL and 10 of
  // ".evil.test" make 22. Without it the string would stop at "bridge.test", an ordinary name.
  for (const auto& row : std::vector<Row>{
           {"", R"(invalid host "" to check the certificate against)"},
           {std::string("bridge.test\0.evil.test", 22),
            R"(invalid host "bridge.test\x00.evil.test" to check the certificate against)"},
       }) {
    CAPTURE(row.host);
    // The socket is never opened: only the stream's SSL object is needed, so no io_context has to
    // run.
    TlsClientStream stream(asio::ip::tcp::socket(asio::system_executor()), **context);
    const auto expected = expect_peer(stream.native_handle(), row.host);
    REQUIRE_FALSE(expected);
    CHECK(fmt::format("{:#}", expected.error()) == row.expected);
  }
}

}  // namespace tavrik_wsbridge::net
