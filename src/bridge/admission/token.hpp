// Connect tokens: JWTs signed with HMAC-SHA256 under a secret shared with the game's web
// backend, which mints one per player and connection. A token names the destination a
// connection may ask for, how long it may be used and, optionally, the client address.
//
// Only HS256 is accepted, whatever the token's header says: the bridge holds a shared secret,
// so the algorithm is fixed by the key, never chosen by the token ("none", or a public-key
// algorithm verified with the secret as its key, are the classic forgeries). Reading and
// writing tokens is protocol/jwt.hpp's; this is the bridge's layer over it: the key and its
// file, the handshake's side of the claims, and where a request carries its token.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "protocol/jwt.hpp"

namespace tavrik_wsbridge::bridge {

struct Destination;

// Clocks of the minting backend and of the bridge may disagree by this much.
using protocol::TOKEN_CLOCK_SKEW;
// A token longer than this is refused before anything of it is decoded.
using protocol::TOKEN_MAX_BYTES;
// HMAC-SHA256 keys shorter than the hash itself weaken it.
inline constexpr std::size_t TOKEN_KEY_MIN_BYTES = 32;

// What a token allows. Integers only for the times (NumericDate, seconds since the epoch).
using protocol::TokenClaims;

// The shared secret. It is never formatted or logged, cannot be copied, and its bytes are
// wiped when it is destroyed; hold it through a (shared) pointer to share it.
class TokenKey {
 public:
  // The file's bytes, one trailing "\n" or "\r\n" removed. Errors: "read token key <path>:
  // <reason>", "token key <path> holds fewer than 32 bytes". Logs a warning when the file is
  // readable by its group or by others.
  static Result<TokenKey> from_file(const std::filesystem::path& path);
  // The same length rule: "token key holds fewer than 32 bytes".
  static Result<TokenKey> from_bytes(std::string_view secret);

  TokenKey(TokenKey&& other) noexcept;
  TokenKey& operator=(TokenKey&& other) noexcept;
  TokenKey(const TokenKey&) = delete;
  TokenKey& operator=(const TokenKey&) = delete;
  ~TokenKey();

  using Mac = protocol::Hs256Mac;
  // HMAC-SHA256 of `message` under the key; nullopt only when the library cannot allocate.
  [[nodiscard]] std::optional<Mac> sign(std::string_view message) const;

 private:
  // The two that hand the key's bytes to protocol/jwt.hpp.
  friend std::string mint_token(const TokenKey& key, const TokenClaims& claims);
  friend Result<TokenClaims> verify_token(std::string_view token, const TokenKey& key,
                                          std::chrono::system_clock::time_point now);

  [[nodiscard]] std::span<const unsigned char> bytes() const noexcept {
    return {bytes_.get(), size_};
  }
  TokenKey(const unsigned char* bytes, std::size_t size);
  void wipe() noexcept;

  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t size_ = 0;
};

// A token for `claims`, header {"alg":"HS256","typ":"JWT"}. (An IPv4-mapped `ip` is written as
// the IPv4 address it carries.)
std::string mint_token(const TokenKey& key, const TokenClaims& claims);

// The claims of a well-signed, current token. The signature is checked before anything of the
// claims is read. Errors, shown to clients as they are: "malformed token" (too long, not three
// base64url parts, a header that is not a JSON object with unique keys or that carries
// "crit"), "token algorithm must be HS256", "token signature invalid", "token claims invalid"
// (not a JSON object with unique keys, a field missing or of the wrong type), "token expired",
// "token not yet valid"; `exp` and `nbf` are given TOKEN_CLOCK_SKEW of leeway.
Result<TokenClaims> verify_token(std::string_view token, const TokenKey& key,
                                 std::chrono::system_clock::time_point now);

// Whether the handshake asks for what the token allows: the same host (exact bytes) and
// login_port, the same world_port when the token names one, and `client` as the token's ip
// when it names one (IPv4-mapped addresses compared as IPv4). Error: "token does not match
// the handshake".
Result<void> match_claims(const TokenClaims& claims, const Destination& destination,
                          const boost::asio::ip::address& client);

// The token a request carries: the first `token` parameter of the target's query,
// percent-decoded, or else the value of an "Authorization: Bearer <token>" header (scheme
// case-insensitive). A parameter or header with an empty token carries none. nullopt when
// there is none.
std::optional<std::string> token_in_request(std::string_view target,
                                            std::string_view authorization);

}  // namespace tavrik_wsbridge::bridge
