// Certificates a check makes for itself: a private certificate authority and the leaf
// certificates it signs, made in memory with OpenSSL and written as PEM files, so a TLS check
// needs no files from outside and no system trust store.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace tavrik_wsbridge::checks {

class TestAuthority {
 public:
  // A fresh authority (its own key) whose certificate is written to `dir` as "<name>-ca.pem".
  TestAuthority(const TempDir& dir, std::string name);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // The authority's certificate: what a client passes as its CA file.
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }

  struct Leaf {
    // The leaf's certificate followed by the authority's (a chain, as servers are given).
    std::filesystem::path certificate_file;
    std::filesystem::path key_file;
  };
  // A server certificate for `names` ("localhost", "127.0.0.1", "::1": IP addresses go into
  // the certificate as IP entries), its files named "<file_name>.pem" and "<file_name>.key".
  [[nodiscard]] Leaf issue(const std::string& file_name,
                           const std::vector<std::string>& names) const;

 private:
  struct Keys;
  const TempDir& dir_;
  std::string name_;
  std::unique_ptr<Keys> keys_;
  std::filesystem::path ca_file_;
};

}  // namespace tavrik_wsbridge::checks
