// A self-signed certificate for development, made in memory. A browser takes one without a
// trusted authority for WebTransport when the page names its SHA-256 (Chromium's
// serverCertificateHashes), but only with an ECDSA P-256 key and a validity shorter than 14
// days; what is made here is always such a certificate. It serves wss:// too, once the
// developer's browser is told to trust it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace tavrik_wsbridge::net {

// A certificate pinned by its hash must be valid, notBefore to notAfter, for less than this.
inline constexpr std::chrono::seconds PINNED_VALIDITY_LIMIT = std::chrono::days(14);
// notBefore lies this far before the certificate is made, for a client whose clock is behind.
inline constexpr std::chrono::seconds CLOCK_SKEW = std::chrono::minutes(1);

using Sha256 = std::array<std::uint8_t, 32>;

struct DevCertificateRequest {
  // The names the certificate is valid for: an IP address goes in as an IP entry, anything
  // else as a DNS name.
  std::vector<std::string> names;
  // When it is made: notBefore is CLOCK_SKEW earlier, notAfter `valid_for` later.
  std::chrono::system_clock::time_point now;
  std::chrono::seconds valid_for{0};
};

struct DevCertificate {
  std::string certificate_pem;
  // PKCS#8, unencrypted: the bridge reads it without a passphrase.
  std::string key_pem;
  // Of the certificate's DER encoding: what the page pins.
  Sha256 sha256{};
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

// Whether `name` can go into the certificate: an IP address as `parse_ip` reads it, or a DNS
// name (dot-separated labels of letters, digits, '-' and '_', each of 1 to 63 characters, a
// '*' alone as the first label, 253 characters in all).
bool is_certificate_name(std::string_view name);

// A fresh P-256 key and an X.509 v3 certificate for it, signed by itself with ECDSA-SHA256:
// a random 128-bit serial, CA:FALSE, digitalSignature, serverAuth, the names as
// SubjectAltNames (clients match those; the subject is a fixed common name). Fails when a name
// cannot go in, when there is none, or when the validity
// (`valid_for` and the skew) would not be under PINNED_VALIDITY_LIMIT.
Result<DevCertificate> make_dev_certificate(const DevCertificateRequest& request);

// "AB:CD:…": upper-case hexadecimal, a colon between bytes, as `openssl x509 -fingerprint`
// prints a digest.
std::string colon_hex(const Sha256& digest);

}  // namespace tavrik_wsbridge::net
