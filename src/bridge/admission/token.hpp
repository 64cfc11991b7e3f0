// Connect tokens: JWTs signed with HMAC-SHA256 under a secret shared with the game's web
// backend, which mints one per player and connection. A token names the destination a
// connection may ask for, how long it may be used and, optionally, the client address.
//
// Only HS256 is accepted, whatever the token's header says: the bridge holds a shared secret,
// so the algorithm is fixed by the key, never chosen by the token ("none", or a public-key
// algorithm verified with the secret as its key, are the classic forgeries).
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tavrik_wsbridge::bridge {

struct Destination;

// Clocks of the minting backend and of the bridge may disagree by this much.
inline constexpr std::chrono::seconds TOKEN_CLOCK_SKEW{30};
// A token longer than this is refused before anything of it is decoded.
inline constexpr std::size_t TOKEN_MAX_BYTES = 4096;
// HMAC-SHA256 keys shorter than the hash itself weaken it.
inline constexpr std::size_t TOKEN_KEY_MIN_BYTES = 32;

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

  using Mac = std::array<unsigned char, 32>;
  // HMAC-SHA256 of `message` under the key; nullopt only when the library cannot allocate.
  [[nodiscard]] std::optional<Mac> sign(std::string_view message) const;

 private:
  TokenKey(const unsigned char* bytes, std::size_t size);
  void wipe() noexcept;

  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t size_ = 0;
};

// What a token allows. Integers only for the times (NumericDate, seconds since the epoch).
struct TokenClaims {
  std::string host;
  std::uint16_t login_port = 0;
  std::optional<std::uint16_t> world_port;
  std::int64_t exp = 0;
  std::optional<std::int64_t> nbf;
  std::optional<boost::asio::ip::address> ip;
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
