/*
 * Checks connect tokens end to end: signing and verifying, matching claims to a handshake, finding
 * a token in a request, loading the key and minting from the command line. Tokens come from two
 * sources, mint_token for well-formed claims and craft for header or claims text that mint_token
 * would not write, and both feed verify_token, whose result outcome turns into one comparable
 * string. Most cases sit in tables that pair an input with its exact error text, so changing a
 * message means changing the tables too. Time is passed in as a fixed instant except in the
 * command test, which has to follow the system clock.
 */
#include "bridge/admission/token.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <catch2/catch.hpp>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "bridge/admission/destination.hpp"
#include "bridge/token_command.hpp"
#include "log.hpp"
#include "temp_dir.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace ip = boost::asio::ip;
using Catch::Matchers::Contains;
using std::chrono::seconds;
using namespace std::string_literals;

// Exactly 32 bytes, the shortest key accepted. SECRET.substr(1) is therefore one byte too short,
// and SECRET plus any suffix is a different key that still passes the length rule.
const std::string SECRET = "0123456789abcdef0123456789abcdef";
// The "now" of nearly every check, in seconds since the epoch. Some claims texts below spell out
// neighbouring values such as 1700000060 (T + 60) and 1699999999 (T - 1), so they have to move
// with it.
constexpr std::int64_t T = 1'700'000'000;

std::chrono::system_clock::time_point at(std::int64_t s) {
  return std::chrono::system_clock::time_point(seconds(s));
}

// TokenKey cannot be copied, and dereferencing the named result gives an lvalue, so the explicit
// move is what lets the key leave this function. REQUIRE ends the test case before an error result
// could be dereferenced.
TokenKey key_of(std::string_view secret) {
  auto key = TokenKey::from_bytes(secret);
  REQUIRE(key);
  return std::move(*key);
}

// base64url through OpenSSL's base64 encoder, so the checks do not lean on the module's own.
std::string b64url(std::string_view bytes) {
  // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock writes a NUL
  // after them, hence the + 1. A 32-byte MAC needs 4 * 11 + 1 = 45 bytes of room.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this drops it. For a 32-byte MAC 44 characters
  // remain, one of them padding, and the next line brings that to the 43 a token carries. Empty
  // input ends as an empty string.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The MAC as raw bytes rather than base64url, so that a case can shorten or extend it before
// encoding.
std::string mac_of(const TokenKey& key, std::string_view signed_part) {
  const auto mac = key.sign(signed_part);
  REQUIRE(mac);
  return std::string(reinterpret_cast<const char*>(mac->data()), mac->size());
}

// A token with this header and claims text, signed with `key`.
std::string craft(std::string_view header, std::string_view claims, const TokenKey& key) {
  // Both texts are encoded exactly as given, with no JSON parsing, which is how repeated fields,
  // broken JSON and foreign algorithms get into a token that is otherwise correctly signed. The
  // MAC covers the encoded text including the dot between the parts, not the decoded JSON.
  const std::string signed_part = b64url(header) + "." + b64url(claims);
  return signed_part + "." + b64url(mac_of(key, signed_part));
}

// Byte for byte the header that mint_token writes; the known vector below begins with its
// encoding.
const std::string HS256 = R"({"alg":"HS256","typ":"JWT"})";

std::string claims_json(std::string_view extra = "") {
  // `extra` lands directly behind the number of `exp`, so a non-empty one must begin with a comma.
  // The doubled braces are fmt's escape for literal ones.
  return fmt::format(R"({{"host":"ace.example.org","login_port":9000,"exp":{}{}}})", T + 60, extra);
}

// Folds success and failure into one string, so a single comparison in a table checks both whether
// a token passes and which error it gives.
std::string outcome(const Result<TokenClaims>& claims) {
  return claims ? "valid" : fmt::format("{:#}", claims.error());
}

// Ties both directions to a token computed outside this code. A round trip alone would still pass
// if signing and verifying shared the same mistake.
TEST_CASE("bridge::tests::token_known_vector") {
  // Made by hand, independently of this module:
  //   b64u() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
  //   H=$(printf '%s' '{"alg":"HS256","typ":"JWT"}' | b64u)
  //   P=$(printf '%s' '{"host":"ace.example.org","login_port":9000,"exp":1700000000}' | b64u)
  //   K=0123456789abcdef0123456789abcdef
  //   printf '%s' "$H.$P" | openssl dgst -sha256 -mac HMAC -macopt key:$K -binary | b64u
  // (hex: 4f918e41d6d82f8b9d621cdf1c80a8166250b2626972090e3a03e0e993d812d7)
  const std::string known =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJob3N0IjoiYWNlLmV4YW1wbGUub3JnIiwibG9naW5fcG9ydCI6OTAwMCwiZXhwIjoxNzAwMDAwMDAwfQ."
      "T5GOQdbYL4udYhzfHICoFmJQsmJpcgkOOgPg6ZPYEtc";
  const auto key = key_of(SECRET);
  // One second before `exp`, so the result does not depend on the clock leeway.
  const auto claims = verify_token(known, key, at(T - 1));
  REQUIRE(claims);
  CHECK(claims->host == "ace.example.org");
  CHECK(claims->login_port == 9000);
  CHECK_FALSE(claims->world_port);
  CHECK(claims->exp == T);
  CHECK_FALSE(claims->nbf);
  CHECK_FALSE(claims->ip);
  // Equality of the whole token also fixes the order of the claims, the absence of spaces in the
  // JSON and the omission of unset optional claims. Any change there alters the signed bytes and
  // fails here.
  CHECK(mint_token(key, TokenClaims{"ace.example.org", 9000, {}, T, {}, {}}) == known);
}

TEST_CASE("bridge::tests::token_round_trip_keeps_every_claim") {
  const auto key = key_of(SECRET);
  // Every optional claim is set, and with different values, so a claim that is dropped or swapped
  // with another shows up. `nbf` lies five seconds in the past, which keeps the token current at
  // T.
  const TokenClaims all{
      "ace.example.org", 9000, 9001, T + 60, T - 5, ip::make_address("2001:db8::7")};
  const auto claims = verify_token(mint_token(key, all), key, at(T));
  REQUIRE(claims);
  CHECK(claims->host == all.host);
  CHECK(claims->login_port == 9000);
  CHECK(claims->world_port == std::optional<std::uint16_t>(9001));
  CHECK(claims->exp == T + 60);
  CHECK(claims->nbf == std::optional<std::int64_t>(T - 5));
  CHECK(claims->ip == all.ip);

  // A mapped address is written as the IPv4 address it carries.
  TokenClaims mapped = all;
  mapped.ip = ip::make_address("::ffff:192.0.2.7");
  const auto read = verify_token(mint_token(key, mapped), key, at(T));
  REQUIRE(read);
  CHECK(read->ip == std::optional(ip::make_address("192.0.2.7")));
}

TEST_CASE("bridge::tests::token_times_and_skew") {
  const auto key = key_of(SECRET);
  struct Case {
    std::int64_t exp;
    std::optional<std::int64_t> nbf;
    std::string outcome;
  };
  // The ends of the range catch arithmetic on the claims themselves: adding the leeway to an `exp`
  // of max, or subtracting it from an `nbf` of min, would overflow a signed integer, which is
  // undefined behaviour.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // The verifying time is T throughout and the leeway works out at 30 seconds, with its two edges
  // treated differently. A token stops being valid at exp + 30 itself, so T - 29 passes and T - 30
  // is expired. It starts being valid at nbf - 30 itself, so T + 30 passes and T + 31 is too
  // early.
  const std::vector<Case> cases = {
      {T + 60, {}, "valid"},
      {T, {}, "valid"},
      {T - 29, {}, "valid"},
      {T - 30, {}, "token expired"},
      {T - 31, {}, "token expired"},
      {T - 3600, {}, "token expired"},
      {T + 60, T, "valid"},
      {T + 60, T + 30, "valid"},
      {T + 60, T + 31, "token not yet valid"},
      {T + 7200, T + 3600, "token not yet valid"},
      // Extremes overflow nothing.
      {max, {}, "valid"},
      {min, {}, "token expired"},
      {T + 60, min, "valid"},
      {T + 60, max, "token not yet valid"},
  };
  for (const auto& c : cases) {
    INFO("exp " << c.exp << " nbf " << c.nbf.value_or(0));
    const TokenClaims claims{"ace.example.org", 9000, {}, c.exp, c.nbf, {}};
    CHECK(outcome(verify_token(mint_token(key, claims), key, at(T))) == c.outcome);
  }
  // Fractions of a second do not stretch the leeway.
  const auto token = mint_token(key, TokenClaims{"h", 9000, {}, T - 30, {}, {}});
  // With `exp` at T - 30 the leeway ends exactly at T. One millisecond earlier the token still
  // passes, so the current time must not be rounded up to a whole second before it is compared.
  CHECK(outcome(verify_token(token, key, at(T - 1) + std::chrono::milliseconds(999))) == "valid");
  CHECK(outcome(verify_token(token, key, at(T))) == "token expired");
}

TEST_CASE("bridge::tests::token_header_and_signature") {
  const auto key = key_of(SECRET);
  // One byte longer than SECRET, so it is a valid key that yields another MAC.
  const auto other = key_of(SECRET + "x");
  const std::string claims = claims_json();
  const std::string good = craft(HS256, claims, key);
  // The last dot separates the signature from what it signs. good.substr(dot) keeps that dot, so
  // it can be appended directly to other header and claims text.
  const auto dot = good.rfind('.');
  const std::string signed_part = good.substr(0, dot);
  const std::string mac = mac_of(key, signed_part);
  // Same claims, another header, the original signature kept.
  const std::string swapped_header =
      b64url(R"({"alg":"HS256","typ":"JWS"})") + good.substr(good.find('.'));
  // The `exp` written here is T + 60, the same as in the good token, so the host is the one claim
  // that differs and expiry cannot be the reason for the refusal.
  const std::string swapped_claims = b64url(HS256) + "." +
                                     b64url(R"({"host":"evil.example.org","login_port":9000,)"
                                            R"("exp":1700000060})") +
                                     good.substr(dot);
  std::string flipped = good;
  // The first signature character carries six full bits, so replacing it leaves valid base64url
  // and the token fails on its signature, not its shape. Choosing between A and B guarantees that
  // the character really changes.
  flipped[dot + 1] = flipped[dot + 1] == 'A' ? 'B' : 'A';

  // The outcomes also fix the order of the checks. A foreign algorithm is reported even when the
  // MAC is right, so the header is judged before the signature. A signature of the wrong length,
  // even an empty one, counts as invalid and not as malformed, provided its base64url is well
  // formed.
  struct Case {
    std::string what;
    std::string token;
    std::string outcome;
  };
  // Two rows rest on the signature's 43 characters. Adding "AA" makes 45, which leaves one
  // character over after groups of four, a length no byte string encodes to. And 43 characters
  // hold 258 bits for a 256-bit MAC, so the last character's value is a multiple of four; the next
  // character in ASCII is then still in the alphabet but has an unused bit set.
  const std::vector<Case> cases = {
      {"good", good, "valid"},
      {"extra header fields", craft(R"({"typ":"JWT","kid":"k1","alg":"HS256"})", claims, key),
       "valid"},
      {"wrong key", craft(HS256, claims, other), "token signature invalid"},
      // The algorithm is the bridge's, never the token's.
      {"alg none, no signature", b64url(R"({"alg":"none"})") + "." + b64url(claims) + ".",
       "token algorithm must be HS256"},
      {"alg none, signed", craft(R"({"alg":"none"})", claims, key),
       "token algorithm must be HS256"},
      {"alg HS512", craft(R"({"alg":"HS512","typ":"JWT"})", claims, key),
       "token algorithm must be HS256"},
      {"alg RS256", craft(R"({"alg":"RS256"})", claims, key), "token algorithm must be HS256"},
      {"alg missing", craft(R"({"typ":"JWT"})", claims, key), "token algorithm must be HS256"},
      {"alg lower case", craft(R"({"alg":"hs256"})", claims, key), "token algorithm must be HS256"},
      {"alg not a string", craft(R"({"alg":["HS256"]})", claims, key),
       "token algorithm must be HS256"},
      {"alg null", craft(R"({"alg":null})", claims, key), "token algorithm must be HS256"},
      {"alg twice", craft(R"({"alg":"none","alg":"HS256"})", claims, key), "malformed token"},
      {"alg twice, HS256 first", craft(R"({"alg":"HS256","alg":"none"})", claims, key),
       "malformed token"},
      {"unknown field twice", craft(R"({"alg":"HS256","kid":"a","kid":"b"})", claims, key),
       "malformed token"},
      {"crit", craft(R"({"alg":"HS256","crit":["exp"]})", claims, key), "malformed token"},
      {"crit empty", craft(R"({"alg":"HS256","crit":[]})", claims, key), "malformed token"},
      {"header not an object", craft(R"(["HS256"])", claims, key), "malformed token"},
      {"header not JSON", craft("alg=HS256", claims, key), "malformed token"},
      {"header with trailing text", craft(HS256 + "x", claims, key), "malformed token"},
      // Tampering.
      {"header swapped", swapped_header, "token signature invalid"},
      {"claims swapped", swapped_claims, "token signature invalid"},
      {"signature flipped", flipped, "token signature invalid"},
      {"signature short", signed_part + "." + b64url(mac.substr(1)), "token signature invalid"},
      {"signature long", signed_part + "." + b64url(mac + "x"), "token signature invalid"},
      {"signature empty", signed_part + ".", "token signature invalid"},
      // Strict base64url.
      {"padding", good + "=", "malformed token"},
      {"padded claims", b64url(HS256) + "." + b64url(claims) + "==" + good.substr(dot),
       "malformed token"},
      {"standard alphabet", signed_part + "." + b64url(mac).replace(0, 1, "+"), "malformed token"},
      {"slash", signed_part + "." + b64url(mac).replace(0, 1, "/"), "malformed token"},
      {"space", " " + good, "malformed token"},
      {"newline", good + "\n", "malformed token"},
      {"inner newline", signed_part + ".\n" + b64url(mac), "malformed token"},
      {"NUL", good + "\0"s, "malformed token"},
      {"impossible length", signed_part + "." + b64url(mac) + "AA", "malformed token"},
      // 32 bytes leave two bits of the last character unused: they must be zero, so that no
      // second spelling of a signature exists.
      {"unused bits set", good.substr(0, good.size() - 1) + static_cast<char>(good.back() + 1),
       "malformed token"},
      // Shape.
      {"empty", "", "malformed token"},
      {"two parts", signed_part, "malformed token"},
      {"four parts", good + ".", "malformed token"},
      {"dots only", "..", "malformed token"},
  };
  for (const auto& c : cases) {
    INFO(c.what << ": " << c.token);
    CHECK(outcome(verify_token(c.token, key, at(T))) == c.outcome);
  }
}

TEST_CASE("bridge::tests::token_length_limit") {
  const auto key = key_of(SECRET);
  // The longest token that is still read, then one a host byte longer.
  std::string host = "h";
  // One more host byte lengthens the unpadded encoding by one or two characters, so the loop can
  // step over the limit. The REQUIRE below insists that it stops exactly on it; a change to the
  // limit or to the length of the other claims may need a different starting host.
  while (mint_token(key, TokenClaims{host, 9000, {}, T + 60, {}, {}}).size() < TOKEN_MAX_BYTES) {
    host += 'h';
  }
  const auto longest = mint_token(key, TokenClaims{host, 9000, {}, T + 60, {}, {}});
  REQUIRE(longest.size() == TOKEN_MAX_BYTES);
  CHECK(outcome(verify_token(longest, key, at(T))) == "valid");
  // Another host byte adds at least one character, so this token is correctly signed and current,
  // and its length is the sole reason to refuse it.
  const auto longer = mint_token(key, TokenClaims{host + "h", 9000, {}, T + 60, {}, {}});
  CHECK(outcome(verify_token(longer, key, at(T))) == "malformed token");
  // Refused before it is read: a huge token is not even split.
  CHECK(outcome(verify_token(std::string(1 << 20, '.'), key, at(T))) == "malformed token");
}

TEST_CASE("bridge::tests::token_claims_types") {
  const auto key = key_of(SECRET);
  struct Case {
    std::string claims;
    std::string outcome;
  };
  const std::string exp = fmt::format("{}", T + 60);
  // `fields` goes directly behind the number of `exp` and has to begin with a comma. Since host,
  // login_port and exp are already present, naming one of them again produces a repeated field.
  const auto with = [&](std::string_view fields) {
    return fmt::format(R"({{"host":"ace.example.org","login_port":9000,"exp":{}{}}})", exp, fields);
  };
  // Numbers are judged by their spelling as well as their value: 9000.0 and 9e3 equal 9000 but are
  // refused as ports. Ports run from 1 to 65535, and an optional claim given as null is an error,
  // not an absent claim. The `exp` of 18446744073709551615 is the largest unsigned 64-bit number,
  // which a careless cast to the signed type would turn into -1.
  const std::vector<Case> cases = {
      {with(""), "valid"},
      {with(R"(,"world_port":9001,"nbf":1699999999,"ip":"192.0.2.7")"), "valid"},
      {with(R"(,"ip":"2001:db8::7")"), "valid"},
      // Claims the bridge has no use for are left alone, nested or not.
      {with(R"(,"iat":1699999990,"sub":"player-7","aud":["bridge"],"x":{"y":1})"), "valid"},
      {with(R"(,"login_port":9000)"), "token claims invalid"},
      {with(R"(,"host":"other.example.org")"), "token claims invalid"},
      {with(R"(,"sub":"player-7","sub":"player-8")"), "token claims invalid"},
      {R"({"login_port":9000,"exp":)" + exp + "}", "token claims invalid"},
      {R"({"host":7,"login_port":9000,"exp":)" + exp + "}", "token claims invalid"},
      {R"({"host":"","login_port":9000,"exp":)" + exp + "}", "token claims invalid"},
      {R"({"host":["a"],"login_port":9000,"exp":)" + exp + "}", "token claims invalid"},
      {R"({"host":"h","exp":)" + exp + "}", "token claims invalid"},
      {R"({"host":"h","login_port":"9000","exp":)" + exp + "}", "token claims invalid"},
      {R"({"host":"h","login_port":0,"exp":)" + exp + "}", "token claims invalid"},
      {R"({"host":"h","login_port":65536,"exp":)" + exp + "}", "token claims invalid"},
      {R"({"host":"h","login_port":-9000,"exp":)" + exp + "}", "token claims invalid"},
      {R"({"host":"h","login_port":9000.0,"exp":)" + exp + "}", "token claims invalid"},
      {R"({"host":"h","login_port":9e3,"exp":)" + exp + "}", "token claims invalid"},
      {R"({"host":"h","login_port":null,"exp":)" + exp + "}", "token claims invalid"},
      {R"({"host":"h","login_port":65535,"exp":)" + exp + "}", "valid"},
      {with(R"(,"world_port":null)"), "token claims invalid"},
      {with(R"(,"world_port":0)"), "token claims invalid"},
      {with(R"(,"world_port":"9001")"), "token claims invalid"},
      {R"({"host":"h","login_port":9000})", "token claims invalid"},
      {R"({"host":"h","login_port":9000,"exp":")" + exp + "\"}", "token claims invalid"},
      {R"({"host":"h","login_port":9000,"exp":1.7e9})", "token claims invalid"},
      {R"({"host":"h","login_port":9000,"exp":)" + exp + ".5}", "token claims invalid"},
      {R"({"host":"h","login_port":9000,"exp":18446744073709551615})", "token claims invalid"},
      {R"({"host":"h","login_port":9000,"exp":null})", "token claims invalid"},
      {with(R"(,"nbf":"1699999999")"), "token claims invalid"},
      {with(R"(,"nbf":1699999999.5)"), "token claims invalid"},
      {with(R"(,"ip":"not an address")"), "token claims invalid"},
      {with(R"(,"ip":"[2001:db8::7]")"), "token claims invalid"},
      {with(R"(,"ip":"fe80::1%1")"), "token claims invalid"},
      {with(R"(,"ip":"192.0.2.7:9000")"), "token claims invalid"},
      {with(R"(,"ip":3221226055)"), "token claims invalid"},
      {with(R"(,"ip":"")"), "token claims invalid"},
      {R"(["ace.example.org",9000,1700000060])", "token claims invalid"},
      {R"("ace.example.org")", "token claims invalid"},
      {with("") + "x", "token claims invalid"},
      {with("") + "{}", "token claims invalid"},
      {"host=ace.example.org", "token claims invalid"},
      {"", "token claims invalid"},
      {"{\"host\":\"h\xff\",\"login_port\":9000,\"exp\":" + exp + "}", "token claims invalid"},
  };
  for (const auto& c : cases) {
    INFO(c.claims);
    // Each text is signed with the right key under a good header, so a refusal can come from the
    // claims alone.
    CHECK(outcome(verify_token(craft(HS256, c.claims, key), key, at(T))) == c.outcome);
  }
}

TEST_CASE("bridge::tests::token_claims_match_the_handshake") {
  struct Case {
    TokenClaims claims;
    Destination destination;
    std::string client;
    bool matches;
  };
  // This form of make_address throws on text it cannot parse, so a mistyped address in the table
  // fails the test instead of comparing as some other address.
  const auto a = [](const char* text) { return ip::make_address(text); };
  const std::vector<Case> cases = {
      {{"ace.example.org", 9000, {}, T, {}, {}},
       {"ace.example.org", 9000, 9001},
       "192.0.2.7",
       true},
      {{"ace.example.org", 9000, {}, T, {}, {}},
       {"ace.example.org", 9000, 9005},
       "2001:db8::1",
       true},
      {{"ace.example.org", 9000, {}, T, {}, {}},
       {"ACE.example.org", 9000, 9001},
       "192.0.2.7",
       false},
      {{"ace.example.org", 9000, {}, T, {}, {}},
       {"ace.example.org.", 9000, 9001},
       "192.0.2.7",
       false},
      {{"ace.example.org", 9000, {}, T, {}, {}},
       {"ace.example.org", 9002, 9001},
       "192.0.2.7",
       false},
      {{"ace.example.org", 9000, 9001, T, {}, {}},
       {"ace.example.org", 9000, 9001},
       "192.0.2.7",
       true},
      {{"ace.example.org", 9000, 9001, T, {}, {}},
       {"ace.example.org", 9000, 9002},
       "192.0.2.7",
       false},
      {{"h", 9000, {}, T, {}, a("192.0.2.7")}, {"h", 9000, 9001}, "192.0.2.7", true},
      {{"h", 9000, {}, T, {}, a("192.0.2.7")}, {"h", 9000, 9001}, "192.0.2.8", false},
      {{"h", 9000, {}, T, {}, a("192.0.2.7")}, {"h", 9000, 9001}, "::ffff:192.0.2.7", true},
      {{"h", 9000, {}, T, {}, a("::ffff:192.0.2.7")}, {"h", 9000, 9001}, "192.0.2.7", true},
      {{"h", 9000, {}, T, {}, a("192.0.2.7")}, {"h", 9000, 9001}, "::c000:207", false},
      {{"h", 9000, {}, T, {}, a("2001:db8::7")}, {"h", 9000, 9001}, "2001:db8::7", true},
      {{"h", 9000, {}, T, {}, a("2001:db8::7")}, {"h", 9000, 9001}, "2001:db8::8", false},
      {{"h", 9000, 9001, T, {}, a("192.0.2.7")}, {"h", 9000, 9002}, "192.0.2.7", false},
  };
  for (const auto& c : cases) {
    INFO(c.destination.host << " " << c.destination.login_port << "/" << c.destination.world_port
                            << " from " << c.client);
    const auto matched = match_claims(c.claims, c.destination, a(c.client.c_str()));
    // The error text is compared as well, and it is the same for every kind of mismatch, so it
    // does not tell the client which claim differed.
    CHECK((matched ? "match" : fmt::format("{:#}", matched.error())) ==
          (c.matches ? "match" : "token does not match the handshake"));
  }
}

TEST_CASE("bridge::tests::token_in_request_query_then_header") {
  struct Case {
    std::string target;
    std::string authorization;
    std::optional<std::string> token;
  };
  // The query wins over the header, and the first `token` parameter decides for the whole query:
  // when it is empty, a later one is not looked at, yet the header still is. Names are decoded
  // before they are compared, so %74oken counts as token. Broken escapes such as %zz and a cut-off
  // %4 stay as they are written.
  const std::vector<Case> cases = {
      {"/?token=abc", "", "abc"},          {"/?x=1&token=abc&y=2", "", "abc"},
      {"/play?token=abc#frag", "", "abc"}, {"/?token=abc&token=def", "", "abc"},
      {"/?token=a%2Eb%2ec", "", "a.b.c"},  {"/?%74oken=abc", "", "abc"},
      {"/?token=a%zz%4", "", "a%zz%4"},    {"/?token=abc", "Bearer def", "abc"},
      {"/?tokens=abc", "", std::nullopt},  {"/?xtoken=abc", "", std::nullopt},
      {"/token=abc", "", std::nullopt},    {"/?token=", "", std::nullopt},
      {"/?token", "", std::nullopt},       {"/?token=&token=abc", "", std::nullopt},
      {"/?token=", "Bearer def", "def"},   {"/", "Bearer def", "def"},
      {"/?x=1", "bearer def", "def"},      {"/", "BEARER def", "def"},
      {"/", "Bearer   def  ", "def"},      {"/", "Basic dXNlcjpwYXNz", std::nullopt},
      {"/", "Bearer", std::nullopt},       {"/", "Bearer ", std::nullopt},
      {"/", "Bearerdef", std::nullopt},    {"/", "", std::nullopt},
  };
  for (const auto& c : cases) {
    INFO(c.target << " | " << c.authorization);
    CHECK(token_in_request(c.target, c.authorization) == c.token);
  }
}

TEST_CASE("bridge::tests::token_key_files") {
  log::init_for_checks();
  const checks::TempDir dir;
  const auto reference = key_of(SECRET);
  // The key's bytes are private, so a loaded key is compared by use: it counts as the same when it
  // verifies this token. The token is current at T, so a failure there means another key and not
  // an expired token.
  const std::string token = mint_token(reference, TokenClaims{"h", 9000, {}, T + 60, {}, {}});

  struct Case {
    std::string name;
    std::string bytes;
    std::string outcome;  // "same" when the key equals SECRET's, "other", or the error
  };
  // The minimum applies after the line ending is removed: "short" is 32 bytes on disk but holds a
  // 31-byte key. The upper limit applies to the file, with 65536 bytes accepted and 65537 refused.
  // With two newlines one stays in the key, making it 33 bytes long and different from SECRET.
  const std::vector<Case> cases = {
      {"plain", SECRET, "same"},
      {"newline", SECRET + "\n", "same"},
      {"crlf", SECRET + "\r\n", "same"},
      // One line ending only: anything else is the secret's own.
      {"two-newlines", SECRET + "\n\n", "other"},
      {"cr", SECRET + "\r", "other"},
      {"space", SECRET + " \n", "other"},
      {"short", SECRET.substr(1) + "\n", "token key <dir>/short holds fewer than 32 bytes"},
      {"short-crlf", SECRET.substr(1) + "\r\n",
       "token key <dir>/short-crlf holds fewer than 32 bytes"},
      {"empty", "", "token key <dir>/empty holds fewer than 32 bytes"},
      {"binary", "\0\xff"s + SECRET.substr(2), "other"},
      {"large", std::string(64 * 1024 + 1, 'k'),
       "read token key <dir>/large: larger than 65536 bytes"},
      {"largest", std::string(64 * 1024, 'k'), "other"},
  };
  const std::string dir_text = dir.path().string();
  for (const auto& c : cases) {
    INFO(c.name);
    const auto key = TokenKey::from_file(dir.file(c.name, c.bytes));
    std::string got;
    if (!key) {
      got = fmt::format("{:#}", key.error());
      // The temporary directory's path is replaced by a fixed marker so that the table can hold
      // complete error messages.
      if (const auto at_dir = got.find(dir_text); at_dir != std::string::npos) {
        got.replace(at_dir, dir_text.size(), "<dir>");
      }
    } else {
      got = verify_token(token, *key, at(T)) ? "same" : "other";
    }
    CHECK(got == c.outcome);
  }

  const auto missing = TokenKey::from_file(dir.path() / "missing");
  REQUIRE_FALSE(missing);
  CHECK(fmt::format("{:#}", missing.error()) ==
        fmt::format("read token key {}/missing: No such file or directory", dir_text));
  const auto directory = TokenKey::from_file(dir.path());
  REQUIRE_FALSE(directory);
  CHECK(fmt::format("{:#}", directory.error()) ==
        fmt::format("read token key {}: is a directory", dir_text));

  // A key that does not come from a file is refused under the same rule, but its message has no
  // path to name.
  const auto short_bytes = TokenKey::from_bytes(SECRET.substr(1));
  REQUIRE_FALSE(short_bytes);
  CHECK(fmt::format("{:#}", short_bytes.error()) == "token key holds fewer than 32 bytes");

  // A key others can read is used, with a warning; the secret itself is never logged.
  const std::string warning = "is readable by its group or by others";
  for (const mode_t mode : {0600, 0400, 0640, 0604}) {
    INFO(fmt::format("mode {:o}", mode));
    // The captured log keeps growing, so its length is noted first and only the text added after
    // it is examined. Otherwise the warning for one mode would be found again under the next.
    const std::size_t before = log::capture::peek().size();
    const auto key = TokenKey::from_file(dir.file(fmt::format("mode-{:o}", mode), SECRET, mode));
    CHECK(key.has_value());
    const std::string logged = log::capture::peek().substr(before);
    // 044 combines the read bits of the group (040) and of others (004). Modes 0640 and 0604 each
    // have one of them and must give the warning; 0600 and 0400 have neither and must stay silent.
    CHECK((logged.find(warning) != std::string::npos) == ((mode & 044) != 0));
    CHECK(logged.find(SECRET) == std::string::npos);
  }
}

// What one run of the token command leaves behind. The code starts at -1, which none of the
// expected results use.
struct CommandRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads back what was written to a stream and closes it, so the caller must not use the stream
// again. The flush and rewind are required because C does not allow reading straight after writing
// on the same stream without them.
std::string read_all(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char chunk[512];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, file)) text.append(chunk, n);
  std::fclose(file);
  return text;
}

CommandRun run_command(const std::vector<std::string>& options) {
  // The first entry stands where a program's name would be, and the options follow it. The
  // pointers refer to the strings in `options`, so that vector has to stay unchanged until the
  // command has returned.
  std::vector<const char*> argv{"tavrik-wsbridge token"};
  for (const auto& option : options) argv.push_back(option.c_str());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  REQUIRE(out != nullptr);
  REQUIRE(err != nullptr);
  CommandRun run;
  run.code = run_token_command(argv, out, err);
  run.out = read_all(out);
  run.err = read_all(err);
  return run;
}

// Whole seconds, the unit of `exp`, so the results can be compared directly with a minted token's
// claims.
std::int64_t now_seconds() {
  return std::chrono::floor<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_CASE("bridge::tests::token_command_mints_what_the_bridge_accepts") {
  log::init_for_checks();
  const checks::TempDir dir;
  // The file ends in a newline while the verifying key is built from SECRET alone, so these tokens
  // verify only if the command strips the line ending.
  const std::string key_path = dir.file("key", SECRET + "\n").string();
  const auto key = key_of(SECRET);

  struct Minted {
    std::vector<std::string> options;
    std::string host;
    std::uint16_t login_port;
    std::optional<std::uint16_t> world_port;
    std::optional<std::string> ip;
    std::int64_t ttl;
  };
  // The first and last rows give no --ttl and expect 60 seconds. A port written 09000 is read as
  // decimal, leading zero and all. An IPv6 host keeps its brackets in the claim, whereas --ip
  // takes the address without them.
  const std::vector<Minted> cases = {
      {{"--key", key_path, "--host", "ace.example.org", "--login-port", "9000"},
       "ace.example.org",
       9000,
       {},
       {},
       60},
      {{"--key", key_path, "--host", "ace.example.org", "--login-port", "09000", "--world-port",
        "9001", "--ip", "192.0.2.7", "--ttl", "120"},
       "ace.example.org",
       9000,
       9001,
       "192.0.2.7",
       120},
      {{"--key", key_path, "--host", "[2001:db8::1]", "--login-port", "65535", "--ip",
        "2001:db8::7"},
       "[2001:db8::1]",
       65535,
       {},
       "2001:db8::7",
       60},
  };
  for (const auto& c : cases) {
    INFO(fmt::format("{}", fmt::join(c.options, " ")));
    // The command reads the clock itself, so its exact minting second is unknown. Taking the time
    // before and after the run bounds it, and `exp` must lie between the two once the ttl is
    // added, even if a second ticks over in the meantime.
    const std::int64_t before = now_seconds();
    const auto run = run_command(c.options);
    const std::int64_t after = now_seconds();
    CHECK(run.code == 0);
    CHECK(run.err.empty());
    // This has to hold before the last character is cut off, since size() - 1 would wrap around on
    // empty output.
    REQUIRE(run.out.ends_with('\n'));
    const std::string token = run.out.substr(0, run.out.size() - 1);
    const auto claims = verify_token(token, key, std::chrono::system_clock::now());
    // FAIL is used in place of REQUIRE so that the report contains the reason for the refusal.
    if (!claims) FAIL(fmt::format("{:#}", claims.error()));
    CHECK(claims->host == c.host);
    CHECK(claims->login_port == c.login_port);
    CHECK(claims->world_port == c.world_port);
    CHECK((claims->ip ? std::optional(claims->ip->to_string()) : std::nullopt) == c.ip);
    CHECK(claims->exp >= before + c.ttl);
    CHECK(claims->exp <= after + c.ttl);
    CHECK_FALSE(claims->nbf);
  }

  struct Refused {
    std::vector<std::string> options;
    int code;
    std::string err;  // a part of standard error
  };
  // Code 2 stands for options that are missing or unacceptable, code 1 for a key file that cannot
  // be used. 0x50 would be port 80 if hexadecimal were understood, so its refusal shows that ports
  // are read as decimal only. The "short" key file is created while this table is built, before
  // any of the commands run.
  const std::vector<Refused> refusals = {
      {{"--host", "h", "--login-port", "9000"}, 2, "--key is required"},
      {{"--key", key_path, "--login-port", "9000"}, 2, "--host is required"},
      {{"--key", key_path, "--host", "h"}, 2, "--login-port is required"},
      {{"--key", key_path, "--host", "", "--login-port", "9000"}, 2, "host must not be empty"},
      {{"--key", key_path, "--host", "h", "--login-port", "0"}, 2, "--login-port"},
      {{"--key", key_path, "--host", "h", "--login-port", "65536"}, 2, "--login-port"},
      {{"--key", key_path, "--host", "h", "--login-port", "0x50"}, 2, "--login-port"},
      {{"--key", key_path, "--host", "h", "--login-port", "9000", "--world-port", "9000"},
       2,
       "--world-port must differ from --login-port"},
      {{"--key", key_path, "--host", "h", "--login-port", "9000", "--ip", "ace.example.org"},
       2,
       "--ip"},
      {{"--key", key_path, "--host", "h", "--login-port", "9000", "--ip", "[::1]"}, 2, "--ip"},
      {{"--key", key_path, "--host", "h", "--login-port", "9000", "--ip", "fe80::1%1"}, 2, "--ip"},
      {{"--key", key_path, "--host", "h", "--login-port", "9000", "--ttl", "0"}, 2, "--ttl"},
      {{"--key", key_path, "--host", "h", "--login-port", "9000", "--ttl", "-5"}, 2, "--ttl"},
      {{"--key", dir.path().string() + "/missing", "--host", "h", "--login-port", "9000"},
       1,
       "Error: read token key " + dir.path().string() + "/missing: No such file or directory\n"},
      {{"--key", dir.file("short", "short\n").string(), "--host", "h", "--login-port", "9000"},
       1,
       "Error: token key " + dir.path().string() + "/short holds fewer than 32 bytes\n"},
  };
  const auto version = run_command({"--version"});
  CHECK(version.code == 0);
  CHECK(version.out == "tavrik-wsbridge token 0.1.0\n");
  // With no options at all a single message names all three required ones, unlike the rows above,
  // where just one is missing and the message names that one.
  const auto nothing = run_command({});
  CHECK(nothing.code == 2);
  CHECK_THAT(nothing.err, Contains("--key, --host and --login-port are required"));
  for (const auto& r : refusals) {
    INFO(fmt::format("{}", fmt::join(r.options, " ")));
    const auto run = run_command(r.options);
    CHECK(run.code == r.code);
    // A refused run must leave standard output empty, so a script that captures it cannot mistake
    // an error message for a token.
    CHECK(run.out.empty());
    CHECK_THAT(run.err, Contains(r.err));
    // Most rows name a key file that holds SECRET, so this checks that no error message quotes the
    // key.
    CHECK(run.err.find(SECRET) == std::string::npos);
  }
}

}  // namespace
}  // namespace tavrik_wsbridge::bridge
