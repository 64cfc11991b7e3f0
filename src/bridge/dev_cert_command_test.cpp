#include "bridge/dev_cert_command.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <catch2/catch.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "log.hpp"
#include "net/server_certificate.hpp"
#include "net/tls.hpp"
#include "temp_dir.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace fs = std::filesystem;
using Catch::Matchers::Contains;
using namespace std::chrono_literals;

struct DevCertRun {
  int code = -1;
  std::string out;
  std::string err;
};

std::string read_stream(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  std::array<char, 512> chunk{};
  while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file)) {
    text.append(chunk.data(), n);
  }
  std::fclose(file);
  return text;
}

DevCertRun run_dev_cert(const std::vector<std::string>& options) {
  std::vector<const char*> argv{"tavrik-wsbridge dev-cert"};
  for (const auto& option : options) argv.push_back(option.c_str());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  REQUIRE(out != nullptr);
  REQUIRE(err != nullptr);
  DevCertRun run;
  run.code = run_dev_cert_command(argv, out, err);
  run.out = read_stream(out);
  run.err = read_stream(err);
  return run;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  REQUIRE(in);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  REQUIRE(::lstat(path.c_str(), &status) == 0);
  return status.st_mode & 07777;
}

std::time_t asn1_seconds(const ASN1_TIME* time) {
  std::tm tm{};
  REQUIRE(ASN1_TIME_to_tm(time, &tm) == 1);
  return ::timegm(&tm);
}

// What a client sees of the pair in `dir`, read back with OpenSSL alone.
struct WrittenPair {
  std::string curve;
  bool key_matches = false;
  int signature = 0;
  long version = -1;
  int serial_bytes = 0;
  std::time_t not_before = 0;
  std::time_t not_after = 0;
  bool ca = true;
  std::uint32_t key_usage = 0;
  std::uint32_t extended_key_usage = 0;
  std::vector<std::string> names;
  // SHA-256 of the DER the PEM file holds, upper-case hex with colons and as bytes.
  std::string fingerprint;
  std::vector<unsigned> hash_bytes;
};

WrittenPair read_pair(const fs::path& dir) {
  const std::string certificate_pem = file_text(dir / "cert.pem");
  const std::string key_pem = file_text(dir / "key.pem");
  const std::unique_ptr<BIO, decltype(&BIO_free)> certificate_bio(
      BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())), BIO_free);
  const std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr), X509_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  REQUIRE(certificate);
  REQUIRE(key);
  X509* cert = certificate.get();

  WrittenPair pair;
  std::array<char, 64> curve{};
  std::size_t curve_size = 0;
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC &&
      EVP_PKEY_get_group_name(key.get(), curve.data(), curve.size(), &curve_size) == 1) {
    pair.curve.assign(curve.data(), curve_size);
  }
  pair.key_matches = X509_check_private_key(cert, key.get()) == 1;
  pair.signature = X509_get_signature_nid(cert);
  pair.version = X509_get_version(cert);
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), BN_free);
  REQUIRE(serial);
  pair.serial_bytes = BN_is_negative(serial.get()) ? -1 : BN_num_bytes(serial.get());
  pair.not_before = asn1_seconds(X509_get0_notBefore(cert));
  pair.not_after = asn1_seconds(X509_get0_notAfter(cert));
  const std::uint32_t flags = X509_get_extension_flags(cert);
  REQUIRE((flags & EXFLAG_BCONS) != 0);
  pair.ca = (flags & EXFLAG_CA) != 0;
  pair.key_usage = X509_get_key_usage(cert);
  pair.extended_key_usage = X509_get_extended_key_usage(cert);

  const std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)),
      GENERAL_NAMES_free);
  REQUIRE(names);
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* text = name->d.dNSName;
      pair.names.push_back("DNS:" +
                           std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                       static_cast<std::size_t>(ASN1_STRING_length(text))));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* bytes = name->d.iPAddress;
      const unsigned char* data = ASN1_STRING_get0_data(bytes);
      if (ASN1_STRING_length(bytes) == 4) {
        boost::asio::ip::address_v4::bytes_type raw{};
        std::copy_n(data, raw.size(), raw.begin());
        pair.names.push_back("IP:" + boost::asio::ip::address_v4(raw).to_string());
      } else {
        REQUIRE(ASN1_STRING_length(bytes) == 16);
        boost::asio::ip::address_v6::bytes_type raw{};
        std::copy_n(data, raw.size(), raw.begin());
        pair.names.push_back("IP:" + boost::asio::ip::address_v6(raw).to_string());
      }
    } else {
      pair.names.push_back(fmt::format("type {}", name->type));
    }
  }

  unsigned char* der = nullptr;
  const int der_size = i2d_X509(cert, &der);
  REQUIRE(der_size > 0);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  const bool hashed = EVP_Digest(der, static_cast<std::size_t>(der_size), digest.data(),
                                 &digest_size, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  REQUIRE(hashed);
  REQUIRE(digest_size == 32);
  for (unsigned int i = 0; i < digest_size; ++i) {
    pair.fingerprint += fmt::format("{}{:02X}", i == 0 ? "" : ":", digest[i]);
    pair.hash_bytes.push_back(digest[i]);
  }
  return pair;
}

// The line after the one that holds `heading`, without its indent.
std::string line_after(const std::string& text, std::string_view heading) {
  const auto at = text.find(heading);
  REQUIRE(at != std::string::npos);
  const auto start = text.find('\n', at) + 1;
  const auto end = text.find('\n', start);
  const auto line = text.substr(start, end - start);
  return line.substr(line.find_first_not_of(' '));
}

// The bytes of the printed `new Uint8Array([...])`.
std::vector<unsigned> printed_hash_bytes(const std::string& text) {
  const std::string opening =
      "serverCertificateHashes: [{ algorithm: \"sha-256\", value: new "
      "Uint8Array([";
  const auto at = text.find(opening);
  REQUIRE(at != std::string::npos);
  const auto start = at + opening.size();
  const auto end = text.find("]) }]", start);
  REQUIRE(end != std::string::npos);
  std::vector<unsigned> bytes;
  std::string list = text.substr(start, end - start);
  for (std::size_t from = 0; from < list.size();) {
    const auto comma = std::min(list.find(", ", from), list.size());
    bytes.push_back(
        static_cast<unsigned>(std::stoul(list.substr(from, comma - from), nullptr, 16)));
    from = comma + 2;
  }
  return bytes;
}

std::time_t now_seconds() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

}  // namespace

TEST_CASE("bridge::tests::dev_cert_command_writes_a_pair_a_browser_pins") {
  log::init_for_checks();
  const checks::TempDir temp;
  // Two levels that do not exist yet.
  const fs::path dir = temp.path() / "certs" / "dev";
  const std::time_t before = now_seconds();
  const auto run = run_dev_cert({"--out", dir.string()});
  const std::time_t after = now_seconds();
  REQUIRE(run.code == 0);
  CHECK(run.err.empty());
  const auto pair = read_pair(dir);

  // What Chromium asks of a certificate pinned by its hash.
  CHECK(pair.curve == "prime256v1");
  CHECK(pair.key_matches);
  CHECK(pair.signature == NID_ecdsa_with_SHA256);
  CHECK(pair.version == X509_VERSION_3);
  CHECK(pair.serial_bytes == 16);
  CHECK(pair.not_after - pair.not_before == 13 * 86400 + 60);
  CHECK(pair.not_after - pair.not_before < 14 * 86400);
  CHECK(pair.not_before >= before - 60);
  CHECK(pair.not_before <= after - 60);
  CHECK_FALSE(pair.ca);
  CHECK(pair.key_usage == KU_DIGITAL_SIGNATURE);
  CHECK(pair.extended_key_usage == XKU_SSL_SERVER);
  CHECK(pair.names == std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1"});

  // The printed hash is the one of the file's certificate, in both forms.
  CHECK(line_after(run.out, "openssl x509 -fingerprint -sha256") == pair.fingerprint);
  CHECK(printed_hash_bytes(run.out) == pair.hash_bytes);
  const std::string certificate = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  CHECK_THAT(run.out, Contains("  certificate  " + certificate + "\n"));
  CHECK_THAT(run.out, Contains("  private key  " + key + " "));
  CHECK_THAT(run.out, Contains(fmt::format("--tls-cert {} --tls-key {}\n", certificate, key)));
  CHECK_THAT(run.out, Contains(fmt::format("valid until {:%Y-%m-%d %H:%M:%S} UTC (13 days)",
                                           fmt::gmtime(pair.not_after))));

  // The key never readable by others; the directory made for it neither.
  CHECK(mode_of(dir / "key.pem") == 0600);
  CHECK(mode_of(dir / "cert.pem") == 0644);
  CHECK(mode_of(dir) == 0700);

  // The bridge's TLS listener takes the pair as it is, without a warning about the key.
  CHECK(net::make_server_context(certificate, key).has_value());
  const std::size_t logged = log::capture::peek().size();
  const auto loaded = net::ServerCertificate::load({dir / "cert.pem", dir / "key.pem"});
  if (!loaded) FAIL(fmt::format("{:#}", loaded.error()));
  CHECK(log::capture::peek().substr(logged).find("readable") == std::string::npos);
}

TEST_CASE("bridge::tests::dev_cert_command_options") {
  const checks::TempDir temp;
  struct Row {
    std::vector<std::string> options;
    long validity;  // notBefore to notAfter, in seconds
    std::vector<std::string> names;
  };
  const std::vector<Row> rows = {
      {{"--days", "1"}, 86400 + 60, {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}},
      {{"--days", "013"}, 13 * 86400 + 60, {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}},
      {{"--name", "dev.example.test", "--name", "192.0.2.7", "--name", "2001:db8::7", "--name",
        "*.dev.example.test"},
       13 * 86400 + 60,
       {"DNS:dev.example.test", "IP:192.0.2.7", "IP:2001:db8::7", "DNS:*.dev.example.test"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    INFO(fmt::format("{}", fmt::join(row.options, " ")));
    const fs::path dir = temp.path() / fmt::format("run-{}", n++);
    std::vector<std::string> options = {"--out", dir.string()};
    options.insert(options.end(), row.options.begin(), row.options.end());
    const auto run = run_dev_cert(options);
    REQUIRE(run.code == 0);
    const auto pair = read_pair(dir);
    CHECK(pair.not_after - pair.not_before == row.validity);
    CHECK(pair.names == row.names);
    CHECK(pair.key_matches);
  }

  const auto version = run_dev_cert({"--version"});
  CHECK(version.code == 0);
  CHECK(version.out == "tavrik-wsbridge dev-cert 0.1.0\n");
  const auto help = run_dev_cert({"--help"});
  CHECK(help.code == 0);
  CHECK_THAT(help.out, Contains("--days DAYS=13"));
  CHECK_THAT(help.out, Contains("serverCertificateHashes"));
}

TEST_CASE("bridge::tests::dev_cert_command_refuses_and_keeps_what_is_there") {
  const checks::TempDir temp;
  const fs::path dir = temp.path() / "dev";
  const std::string out = dir.string();

  // Usage errors: nothing is written.
  struct Refused {
    std::vector<std::string> options;
    std::string err;  // a part of standard error
  };
  const std::vector<Refused> usage = {
      {{}, "--out is required"},
      {{"--out", out, "--days", "14"},
       "14 days is too long: browsers accept a certificate pinned by its hash (WebTransport's "
       "serverCertificateHashes) only when it is valid for less than 14 days"},
      {{"--out", out, "--days", "365"}, "365 days is too long"},
      {{"--out", out, "--days", "99999999999999999999"}, "too long"},
      {{"--out", out, "--days", "0"}, "expected at least 1, got 0"},
      {{"--out", out, "--days", "0x5"}, "--days"},
      {{"--out", out, "--name", "[::1]"}, "not a DNS name or an IP address: \"[::1]\""},
      {{"--out", out, "--name", "127.0.0"}, "not a DNS name or an IP address"},
  };
  for (const auto& row : usage) {
    INFO(fmt::format("{}", fmt::join(row.options, " ")));
    const auto run = run_dev_cert(row.options);
    CHECK(run.code == 2);
    CHECK(run.out.empty());
    CHECK_THAT(run.err, Contains(row.err));
  }
  CHECK_FALSE(fs::exists(dir));

  // A directory that exists keeps its mode.
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755));
  REQUIRE(run_dev_cert({"--out", out}).code == 0);
  CHECK(mode_of(dir) == 0755);
  const std::string first_key = file_text(dir / "key.pem");
  const std::string first_certificate = file_text(dir / "cert.pem");

  // Without --force nothing is replaced, not even when only one of the two is there.
  const auto again = run_dev_cert({"--out", out});
  CHECK(again.code == 1);
  CHECK(again.out.empty());
  CHECK(again.err == fmt::format("Error: {}/cert.pem exists (--force replaces it)\n", out));
  fs::remove(dir / "cert.pem");
  const auto half = run_dev_cert({"--out", out});
  CHECK(half.code == 1);
  CHECK(half.err == fmt::format("Error: {}/key.pem exists (--force replaces it)\n", out));
  CHECK_FALSE(fs::exists(dir / "cert.pem"));
  CHECK(file_text(dir / "key.pem") == first_key);

  // --force replaces both; a key file someone opened up is closed again.
  fs::permissions(dir / "key.pem", fs::perms(0644));
  const auto forced = run_dev_cert({"--out", out, "--force"});
  REQUIRE(forced.code == 0);
  CHECK(file_text(dir / "key.pem") != first_key);
  CHECK(file_text(dir / "cert.pem") != first_certificate);
  CHECK(mode_of(dir / "key.pem") == 0600);
  CHECK(read_pair(dir).key_matches);

  // A symbolic link in the key's place is not followed, --force or not: what it points to
  // keeps its bytes and its mode.
  const auto elsewhere = temp.file("elsewhere", "someone else's file\n", 0644);
  fs::remove(dir / "key.pem");
  fs::create_symlink(elsewhere, dir / "key.pem");
  const auto linked = run_dev_cert({"--out", out, "--force"});
  CHECK(linked.code == 1);
  CHECK(linked.err ==
        fmt::format("Error: {}/key.pem is a symbolic link, which is not followed\n", out));
  CHECK(file_text(elsewhere) == "someone else's file\n");
  CHECK(mode_of(elsewhere) == 0644);
  const auto linked_plain = run_dev_cert({"--out", out});
  CHECK(linked_plain.code == 1);
  CHECK_THAT(linked_plain.err, Contains("exists (--force replaces it)"));

  // --out naming a file.
  const auto file = temp.file("plain", "x");
  const auto not_dir = run_dev_cert({"--out", file.string()});
  CHECK(not_dir.code == 1);
  CHECK(not_dir.err == fmt::format("Error: {} is not a directory\n", file.string()));
}

}  // namespace tavrik_wsbridge::bridge
