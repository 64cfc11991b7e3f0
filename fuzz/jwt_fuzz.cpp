// The connect-token reader on arbitrary bytes, three ways:
// - the input as a token: verify_jwt never crashes, answers one of its fixed refusals or
//   claims that hold what the bridge relies on (a host, ports from 1, current at the time
//   given), and such claims minted again read back the same;
// - the input as a token's header and claims (split at the first NUL; without one, the input
//   is the claims under the usual header), signed with the key, so the JSON readers are reached
//   at every input: a well-signed token is never refused for its signature, and claims it
//   accepts agree with what Boost.JSON's own parser reads in the same text;
// - base64url: encoding then decoding gives the input back, and text that decodes is the one
//   encoding of its bytes.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "protocol/jwt.hpp"

namespace {

using namespace tavrik_wsbridge::protocol;
namespace json = boost::json;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "jwt_fuzz: property broken: %s\n", what);
  std::abort();
}

constexpr std::string_view KEY_TEXT = "0123456789abcdef0123456789abcdef";
const std::span<const unsigned char> KEY(reinterpret_cast<const unsigned char*>(KEY_TEXT.data()),
                                         KEY_TEXT.size());
constexpr std::int64_t NOW = 1'700'000'000;
const auto NOW_POINT = std::chrono::system_clock::time_point(std::chrono::seconds(NOW));

bool is_refusal(std::string_view message) {
  for (const std::string_view known :
       {"malformed token", "token algorithm must be HS256", "token signature invalid",
        "token claims invalid", "token expired", "token not yet valid"}) {
    if (message == known) return true;
  }
  return false;
}

// What the bridge relies on in claims it is given, and that minting them again gives a token
// that reads back the same.
void check_claims(const TokenClaims& claims) {
  require(!claims.host.empty(), "a host");
  require(claims.login_port >= 1, "a login port from 1");
  require(!claims.world_port || *claims.world_port >= 1, "a world port from 1");
  const std::int64_t skew = TOKEN_CLOCK_SKEW.count();
  require(NOW - skew < claims.exp, "not expired");
  require(!claims.nbf || NOW + skew >= *claims.nbf, "already valid");
  const auto minted = mint_jwt(claims, KEY);
  require(minted.has_value(), "claims read are claims that write");
  if (minted->size() > TOKEN_MAX_BYTES) return;
  const auto again = verify_jwt(*minted, KEY, NOW_POINT);
  require(again.has_value(), "a minted token reads back");
  require(again->host == claims.host && again->login_port == claims.login_port &&
              again->world_port == claims.world_port && again->exp == claims.exp &&
              again->nbf == claims.nbf,
          "minted claims read back the same");
  require(again->ip.has_value() == claims.ip.has_value(), "the ip claim survives");
  if (claims.ip) require(*again->ip == claim_address(*claims.ip), "as the address compared");
}

std::string signed_token(std::string_view header, std::string_view claims) {
  std::string token;
  append_base64url(token, header);
  token.push_back('.');
  append_base64url(token, claims);
  const auto mac = hs256(KEY, token);
  require(mac.has_value(), "HMAC works");
  token.push_back('.');
  append_base64url(token,
                   std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
  return token;
}

// Claims verify_jwt accepted, against Boost.JSON's reading of the same text: an object whose
// members of those names hold those values.
void agree_with_boost_json(std::string_view text, const TokenClaims& claims) {
  json::error_code ec;
  const json::value value = json::parse(json::string_view(text.data(), text.size()), ec);
  require(!ec, "accepted claims are JSON");
  require(value.is_object(), "accepted claims are an object");
  const json::object& object = value.as_object();
  const auto integer_of = [&](std::string_view key) -> std::int64_t {
    const json::value* member = object.if_contains(json::string_view(key.data(), key.size()));
    require(member != nullptr, "a claim read is there");
    if (member->is_int64()) return member->as_int64();
    require(member->is_uint64(), "an integer claim is an integer");
    return static_cast<std::int64_t>(member->as_uint64());
  };
  const json::value* host = object.if_contains("host");
  require(host != nullptr && host->is_string(), "host is a string");
  require(std::string_view(host->as_string()) == claims.host, "host as Boost.JSON reads it");
  require(integer_of("login_port") == claims.login_port, "login_port as Boost.JSON reads it");
  require(integer_of("exp") == claims.exp, "exp as Boost.JSON reads it");
  require(object.contains("world_port") == claims.world_port.has_value(), "world_port present");
  if (claims.world_port) require(integer_of("world_port") == *claims.world_port, "world_port");
  require(object.contains("nbf") == claims.nbf.has_value(), "nbf present");
  if (claims.nbf) require(integer_of("nbf") == *claims.nbf, "nbf");
  require(object.contains("ip") == claims.ip.has_value(), "ip present");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The input as a token.
  const auto read = verify_jwt(input, KEY, NOW_POINT);
  if (read) {
    require(size <= TOKEN_MAX_BYTES, "no token over the limit");
    check_claims(*read);
  } else {
    require(is_refusal(read.error().message()), "one of the fixed refusals");
  }

  // The input as a header and claims, well signed.
  const auto nul = input.find('\0');
  const std::string_view header =
      nul == std::string_view::npos ? R"({"alg":"HS256","typ":"JWT"})" : input.substr(0, nul);
  const std::string_view claims_text =
      nul == std::string_view::npos ? input : input.substr(nul + 1);
  const std::string token = signed_token(header, claims_text);
  const auto crafted = verify_jwt(token, KEY, NOW_POINT);
  if (crafted) {
    check_claims(*crafted);
    agree_with_boost_json(claims_text, *crafted);
  } else {
    const std::string& message = crafted.error().message();
    require(is_refusal(message), "one of the fixed refusals");
    require(message != "token signature invalid", "a well-signed token passes its signature");
    if (token.size() > TOKEN_MAX_BYTES) require(message == "malformed token", "too long");
  }

  // base64url: one encoding per byte string.
  std::string encoded;
  append_base64url(encoded, input);
  require(encoded.size() == (size * 4 + 2) / 3, "unpadded length");
  const auto decoded = decode_base64url(encoded);
  require(decoded.has_value() && *decoded == input, "encoding round-trips");
  if (const auto bytes = decode_base64url(input)) {
    std::string again;
    append_base64url(again, *bytes);
    require(again == input, "text that decodes is its bytes' only encoding");
  }
  return 0;
}
