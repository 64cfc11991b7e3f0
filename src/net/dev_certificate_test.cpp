#include "net/dev_certificate.hpp"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <catch2/catch.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tavrik_wsbridge::net {
namespace {

using namespace std::chrono_literals;

struct ParsedDevCertificate {
  std::time_t not_before = 0;
  std::time_t not_after = 0;
  std::string serial_hex;
};

std::time_t time_of(const ASN1_TIME* time) {
  std::tm tm{};
  REQUIRE(ASN1_TIME_to_tm(time, &tm) == 1);
  return ::timegm(&tm);
}

ParsedDevCertificate parse_dev_certificate(const std::string& pem) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  REQUIRE(bio);
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  REQUIRE(certificate);
  ParsedDevCertificate parsed;
  parsed.not_before = time_of(X509_get0_notBefore(certificate.get()));
  parsed.not_after = time_of(X509_get0_notAfter(certificate.get()));
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr), BN_free);
  REQUIRE(serial);
  CHECK_FALSE(BN_is_negative(serial.get()));
  char* hex = BN_bn2hex(serial.get());
  parsed.serial_hex = hex;
  OPENSSL_free(hex);
  return parsed;
}

// Three labels of 63 characters and a last one of `last`.
std::string long_name(std::size_t last) {
  return std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
         std::string(last, 'd');
}

}  // namespace

TEST_CASE("net::tests::dev_certificate_names_are_addresses_or_dns_names") {
  struct Row {
    std::string name;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"2001:db8::7", true},
      {"game.example.org", true},
      {"*.example.org", true},
      {"dev_box-1.lan", true},
      {"", false},
      {"[::1]", false},         // brackets belong to a URL, not to the address
      {"fe80::1%eth0", false},  // a scope id names no address a client can reach
      {"127.0.0", false},       // an address mistyped, not a name
      {"*", false},             // a wildcard for every name
      {"a.*.example.org", false},
      {"example.org.", false},
      {".example.org", false},
      {"a..example.org", false},
      {"two words", false},
      {"a,b", false},
      {"caf\xc3\xa9.example", false},
      {std::string(63, 'a') + ".test", true},
      {std::string(64, 'a') + ".test", false},
      {long_name(61), true},  // 253 characters
      {long_name(62), false},
  };
  for (const auto& row : rows) {
    INFO(row.name);
    CHECK(is_certificate_name(row.name) == row.accepted);
  }
}

TEST_CASE("net::tests::dev_certificate_stays_under_the_pinning_limit") {
  // A fixed moment: the certificate's times are exact.
  const std::chrono::sys_seconds now{std::chrono::sys_days{std::chrono::year{2031} / 3 / 14}};
  const auto made = make_dev_certificate(
      {.names = {"localhost"}, .now = now + 700ms, .valid_for = std::chrono::days(13)});
  REQUIRE(made);
  CHECK(made->not_before == now - 60s);
  CHECK(made->not_after == now + std::chrono::days(13));
  const auto parsed = parse_dev_certificate(made->certificate_pem);
  CHECK(parsed.not_before == std::chrono::system_clock::to_time_t(now - 60s));
  CHECK(parsed.not_after == std::chrono::system_clock::to_time_t(now + std::chrono::days(13)));
  CHECK(made->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));

  // Random serials, 16 bytes each, and a key of its own each time.
  const auto again = make_dev_certificate(
      {.names = {"localhost"}, .now = now, .valid_for = std::chrono::days(13)});
  REQUIRE(again);
  const auto other = parse_dev_certificate(again->certificate_pem);
  CHECK(parsed.serial_hex.size() == 32);
  CHECK(other.serial_hex.size() == 32);
  CHECK(parsed.serial_hex != other.serial_hex);
  CHECK(made->key_pem != again->key_pem);
  CHECK(made->sha256 != again->sha256);

  // The whole validity, skew included, must stay under 14 days: a second short is enough.
  const auto longest = make_dev_certificate(
      {.names = {"localhost"}, .now = now, .valid_for = std::chrono::days(14) - 61s});
  CHECK(longest.has_value());
  struct Refused {
    DevCertificateRequest request;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {{.names = {"localhost"}, .now = now, .valid_for = std::chrono::days(14) - 60s},
       "a validity of 1209540 s, with 60 s for clock skew, is not under the 14 days a browser "
       "accepts for a certificate pinned by its hash"},
      {{.names = {"localhost"}, .now = now, .valid_for = std::chrono::days(14)},
       "a validity of 1209600 s, with 60 s for clock skew, is not under the 14 days a browser "
       "accepts for a certificate pinned by its hash"},
      {{.names = {"localhost"}, .now = now, .valid_for = 0s},
       "a certificate must be valid for some time"},
      {{.names = {}, .now = now, .valid_for = std::chrono::days(1)},
       "a certificate needs at least one name"},
      {{.names = {"localhost", "[::1]"}, .now = now, .valid_for = std::chrono::days(1)},
       "not a DNS name or an IP address: \"[::1]\""},
  };
  for (const auto& row : refused) {
    INFO(row.error);
    const auto result = make_dev_certificate(row.request);
    REQUIRE_FALSE(result);
    CHECK(fmt::format("{:#}", result.error()) == row.error);
  }
}

TEST_CASE("net::tests::colon_hex_is_openssl_fingerprint_form") {
  Sha256 digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 5);
  CHECK(colon_hex(digest) ==
        "05:0D:15:1D:25:2D:35:3D:45:4D:55:5D:65:6D:75:7D:"
        "85:8D:95:9D:A5:AD:B5:BD:C5:CD:D5:DD:E5:ED:F5:FD");
}

}  // namespace tavrik_wsbridge::net
