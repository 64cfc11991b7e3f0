// Connect tokens in their compact JWT form (RFC 7519), HS256 only: written and read with the
// key's bytes given, checked against a given time. Pure apart from OpenSSL's HMAC: no key
// files, no logging; bridge/token.hpp is the bridge's layer over it.
//
// Only HS256 is accepted, whatever the token's header says: the key is a shared secret, so the
// algorithm is fixed by the key, never chosen by the token ("none", or a public-key algorithm
// verified with the secret as its key, are the classic forgeries).
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tavrik_wsbridge::protocol {

// Clocks of the minting backend and of the reader may disagree by this much.
inline constexpr std::chrono::seconds TOKEN_CLOCK_SKEW{30};
// A token longer than this is refused before anything of it is decoded.
inline constexpr std::size_t TOKEN_MAX_BYTES = 4096;

// What a token allows. Integers only for the times (NumericDate, seconds since the epoch).
struct TokenClaims {
  std::string host;
  std::uint16_t login_port = 0;
  std::optional<std::uint16_t> world_port;
  std::int64_t exp = 0;
  std::optional<std::int64_t> nbf;
  std::optional<boost::asio::ip::address> ip;
};

using Hs256Mac = std::array<unsigned char, 32>;

// HMAC-SHA256 of `message` under `key`; nullopt only when the library cannot allocate.
std::optional<Hs256Mac> hs256(std::span<const unsigned char> key, std::string_view message);

// base64url without padding (RFC 7515 §2), the only encoding a token's parts may have.
void append_base64url(std::string& out, std::string_view bytes);
// Strict: the alphabet alone (no padding, no whitespace), and the unused low bits of the last
// character zero, so that each byte string has exactly one encoding. nullopt for anything else.
std::optional<std::string> decode_base64url(std::string_view text);

// A client address as claims hold and compare it: IPv4-mapped addresses as the IPv4 address
// they carry, IPv6 ones without a scope id (local to a host: a claim cannot carry one
// meaningfully).
boost::asio::ip::address claim_address(const boost::asio::ip::address& address);

// A token for `claims` signed with `key`, header {"alg":"HS256","typ":"JWT"}, claims in the
// order host, login_port, world_port, ip, nbf, exp (absent optionals left out, `ip` in its
// claim_address form). Fails only when the library cannot allocate.
Result<std::string> mint_jwt(const TokenClaims& claims, std::span<const unsigned char> key);

// The claims of a token well signed with `key` and current at `now`. The signature is checked
// before anything of the claims is read; the header before that, as it names the algorithm
// (all it may do is fail the token). Errors, for clients to see as they are: "malformed token"
// (longer than TOKEN_MAX_BYTES, not three base64url parts, a header that is not a JSON object
// with unique keys or that carries "crit"), "token algorithm must be HS256", "token signature
// invalid", "token claims invalid" (not a JSON object with unique keys, a claim missing or of
// the wrong type or range), "token expired", "token not yet valid"; `exp` and `nbf` are given
// TOKEN_CLOCK_SKEW of leeway.
Result<TokenClaims> verify_jwt(std::string_view token, std::span<const unsigned char> key,
                               std::chrono::system_clock::time_point now);

}  // namespace tavrik_wsbridge::protocol
