/*
 * Mints and verifies HS256 tokens: header, claims and MAC, each in base64url, joined by dots. The
 * MAC covers the first two parts as encoded text, so both directions hash the same characters.
 * Verification checks size and dots, decodes the parts, judges the header, compares the MAC, and
 * only then reads the claims and their times. The JSON reader returns values by position, which
 * ties each field enum to the order of its table.
 */
#include "protocol/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <limits>
#include <utility>
#include <variant>

#include "protocol/ip_text.hpp"
#include "protocol/json_object.hpp"

namespace tavrik_wsbridge::protocol {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view JWT_HS256_HEADER = R"({"alg":"HS256","typ":"JWT"})";

// A character's position is its 6-bit value. base64url_value is the inverse and has to agree with
// it.
constexpr std::string_view BASE64URL_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for any other character, '=' included, so padded text does not decode.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The header's and the claims' members, read with every key unique: a token whose header or
// claims say one thing to this reader and another to the minting backend's must be refused.
// Each value is judged here, so every field takes any value.
enum HeaderField : std::size_t { HEADER_ALG, HEADER_CRIT };
// Same order as HeaderField, whose values index the fields that are read.
constexpr std::array<JsonField, 2> JWT_HEADER_FIELDS = {JsonField{"alg"}, JsonField{"crit"}};
// The false refuses the array form, so the header has to be a JSON object.
constexpr JsonShape JWT_HEADER_SHAPE{"JwtHeader", JWT_HEADER_FIELDS, false, true};

enum ClaimField : std::size_t {
  CLAIM_HOST,
  CLAIM_LOGIN_PORT,
  CLAIM_WORLD_PORT,
  CLAIM_EXP,
  CLAIM_NBF,
  CLAIM_IP
};
// Same order as ClaimField; a claim inserted in one and not the other would shift the values read
// after it.
constexpr std::array<JsonField, 6> JWT_CLAIM_FIELDS = {
    JsonField{"host"}, JsonField{"login_port"}, JsonField{"world_port"},
    JsonField{"exp"},  JsonField{"nbf"},        JsonField{"ip"}};
constexpr JsonShape JWT_CLAIMS_SHAPE{"TokenClaims", JWT_CLAIM_FIELDS, false, true};

// Only whole numbers count: 5.0 arrives from the reader as a double and gives nullopt. An unsigned
// value above the int64 maximum is refused too, as the cast would turn it negative.
std::optional<std::int64_t> claim_integer(const JsonValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> claim_port(const JsonValue& value) {
  const auto number = claim_integer(value);
  if (!number || *number < 1 || *number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

// A plain address as text.
std::optional<ip::address> claim_address_text(const std::string& text) {
  return parse_ip(text);
}

// An optional claim may be absent, but one that is present and unusable fails the whole set. As
// the fields take any kind, null counts as present: "nbf":null is refused, not ignored. The host
// is moved out of `fields`, so its value there is spent afterwards.
std::optional<TokenClaims> claims_of(JsonFields& fields) {
  TokenClaims claims;
  auto* host = fields[CLAIM_HOST] ? std::get_if<std::string>(&*fields[CLAIM_HOST]) : nullptr;
  if (host == nullptr || host->empty()) return std::nullopt;
  claims.host = std::move(*host);

  if (!fields[CLAIM_LOGIN_PORT]) return std::nullopt;
  const auto login = claim_port(*fields[CLAIM_LOGIN_PORT]);
  if (!login) return std::nullopt;
  claims.login_port = *login;

  if (const auto& world_port = fields[CLAIM_WORLD_PORT]) {
    claims.world_port = claim_port(*world_port);
    if (!claims.world_port) return std::nullopt;
  }

  if (!fields[CLAIM_EXP]) return std::nullopt;
  const auto expires = claim_integer(*fields[CLAIM_EXP]);
  if (!expires) return std::nullopt;
  claims.exp = *expires;

  if (const auto& nbf = fields[CLAIM_NBF]) {
    claims.nbf = claim_integer(*nbf);
    if (!claims.nbf) return std::nullopt;
  }

  if (const auto& address = fields[CLAIM_IP]) {
    const auto* text = std::get_if<std::string>(&*address);
    if (text == nullptr) return std::nullopt;
    claims.ip = claim_address_text(*text);
    if (!claims.ip) return std::nullopt;
  }
  return claims;
}

}  // namespace

std::optional<Hs256Mac> hs256(std::span<const unsigned char> key, std::string_view message) {
  Hs256Mac mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
           &length) == nullptr ||
      length != mac.size()) {
    return std::nullopt;
  }
  return mac;
}

void append_base64url(std::string& out, std::string_view bytes) {
  const auto byte = [&](std::size_t i) {
    // Through unsigned char first: where char is signed, a byte from 0x80 up would otherwise
    // sign-extend and spill into its neighbours' bits in the group.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become four 6-bit values, highest first: "Man" is 0x4D616E, which splits into
    // 19, 22, 5, 46 and gives "TWFu".
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) {
      out.push_back(BASE64URL_ALPHABET[(group >> shift) & 63]);
    }
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // One or two bytes left over give two or three characters, the missing low bits being zero and
  // no padding added: "M" gives "TQ", "Ma" gives "TWE".
  const std::uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out.push_back(BASE64URL_ALPHABET[(group >> 18) & 63]);
  out.push_back(BASE64URL_ALPHABET[(group >> 12) & 63]);
  if (rest == 2) out.push_back(BASE64URL_ALPHABET[(group >> 6) & 63]);
}

std::optional<std::string> decode_base64url(std::string_view text) {
  // A single character left over holds 6 bits, too few for a byte, so no encoding has this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = base64url_value(c);
    if (value < 0) return std::nullopt;
    // Bytes already written are not cleared from the group; they shift out at the top, and only
    // the low `bits` bits still matter.
    group = (group << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((group >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so that a byte string has one spelling: "TQ" and "TR" would both
  // give "M", and "TR" is refused.
  if ((group & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Rebuilding an IPv6 address from its bytes drops the scope id, which parse_ip would refuse when
// the minted claim is read back.
ip::address claim_address(const ip::address& address) {
  const auto plain = unmapped(address);
  if (plain.is_v6()) return ip::address_v6(plain.to_v6().to_bytes());
  return plain;
}

Result<std::string> mint_jwt(const TokenClaims& claims, std::span<const unsigned char> key) {
  boost::json::object body;
  body["host"] = claims.host;
  body["login_port"] = claims.login_port;
  // Absent optional claims are left out rather than written as null, which claims_of refuses.
  if (claims.world_port) body["world_port"] = *claims.world_port;
  if (claims.ip) body["ip"] = claim_address(*claims.ip).to_string();
  if (claims.nbf) body["nbf"] = *claims.nbf;
  body["exp"] = claims.exp;

  std::string token;
  append_base64url(token, JWT_HS256_HEADER);
  token.push_back('.');
  append_base64url(token, boost::json::serialize(body));
  // Taken before the second dot is appended, when the token holds exactly the header, a dot and
  // the claims.
  const auto mac = hs256(key, token);
  if (!mac) return error::fail("HMAC-SHA256 failed");
  token.push_back('.');
  append_base64url(token,
                   std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
  return token;
}

Result<TokenClaims> verify_jwt(std::string_view token, std::span<const unsigned char> key,
                               std::chrono::system_clock::time_point now) {
  if (token.size() > TOKEN_MAX_BYTES) return error::fail("malformed token");
  const auto first_dot = token.find('.');
  // Stays npos when there is no first dot, so a single test covers both missing dots; a third dot
  // is refused as well.
  const auto second_dot =
      first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos ||
      token.find('.', second_dot + 1) != std::string_view::npos) {
    return error::fail("malformed token");
  }
  const auto header = decode_base64url(token.substr(0, first_dot));
  const auto payload = decode_base64url(token.substr(first_dot + 1, second_dot - first_dot - 1));
  // An empty part decodes to an empty string, not to nullopt. An empty signature is therefore
  // refused later, by the size comparison.
  const auto signature = decode_base64url(token.substr(second_dot + 1));
  if (!header || !payload || !signature) return error::fail("malformed token");

  // The header is read before the signature is checked, as it says how to check it; all it
  // may do is fail the token.
  const auto fields = read_json_object(*header, JWT_HEADER_SHAPE);
  if (!fields) return error::fail("malformed token");
  const auto& alg = (*fields)[HEADER_ALG];
  const auto* alg_name = alg ? std::get_if<std::string>(&*alg) : nullptr;
  if (alg_name == nullptr || *alg_name != "HS256") {
    return error::fail("token algorithm must be HS256");
  }
  // Extensions the token says must be understood: none is.
  if ((*fields)[HEADER_CRIT]) return error::fail("malformed token");

  // Hashes the characters as received, not a re-encoding, so the spacing and key order of the JSON
  // do not matter.
  const auto expected = hs256(key, token.substr(0, second_dot));
  // The sizes are compared first because CRYPTO_memcmp reads the same count from both buffers. Its
  // running time does not depend on where they differ.
  if (!expected || signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return error::fail("token signature invalid");
  }

  auto members = read_json_object(*payload, JWT_CLAIMS_SHAPE);
  if (!members) return error::fail("token claims invalid");
  auto claims = claims_of(*members);
  if (!claims) return error::fail("token claims invalid");

  const std::int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // The skew widens the window at both ends. If it were 30, an exp of 1000 would hold through
  // second 1029 and fail at 1030, and an nbf of 1000 would be accepted from second 970.
  const std::int64_t skew = TOKEN_CLOCK_SKEW.count();
  // Written so that no claim, however large, can overflow.
  if (seconds - skew >= claims->exp) return error::fail("token expired");
  if (claims->nbf && seconds + skew < *claims->nbf) return error::fail("token not yet valid");
  return std::move(*claims);
}

}  // namespace tavrik_wsbridge::protocol
