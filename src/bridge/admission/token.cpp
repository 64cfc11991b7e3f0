#include "bridge/admission/token.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/errc.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "ascii.hpp"
#include "bridge/admission/destination.hpp"
#include "log.hpp"
#include "net/address.hpp"
#include "sys/descriptor.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace ip = boost::asio::ip;
namespace json = boost::json;

// A key file is a few dozen bytes; anything far larger is the wrong file, read no further.
constexpr std::size_t KEY_FILE_MAX_BYTES = 64 * 1024;

constexpr std::string_view HEADER = R"({"alg":"HS256","typ":"JWT"})";

// ---------------------------------------------------------------------------------------------
// base64url without padding (RFC 7515 §2): the only encoding a token's parts may have.

constexpr std::string_view BASE64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void append_base64url(std::string& out, std::string_view bytes) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(BASE64URL[(group >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const std::uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out.push_back(BASE64URL[(group >> 18) & 63]);
  out.push_back(BASE64URL[(group >> 12) & 63]);
  if (rest == 2) out.push_back(BASE64URL[(group >> 6) & 63]);
}

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict: the alphabet alone (no padding, no whitespace), and the unused low bits of the last
// character zero, so that each byte string has exactly one encoding and a token cannot be
// altered without changing the signed bytes.
std::optional<std::string> decode_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = base64url_value(c);
    if (value < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((group >> bits) & 0xFF));
    }
  }
  if ((group & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------------------------
// A JSON object's top-level members, read with a SAX handler: a DOM parse keeps only the last
// of repeated keys, and a token whose header or claims say one thing to this reader and
// another to the minting backend's must be refused.

struct Null {};
struct Nested {};  // an object or array, which no member of a header or claims set needs here
using Scalar = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Nested>;

struct Member {
  std::string key;
  Scalar value;
};

class MembersHandler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  std::vector<Member> members;

  bool on_document_begin(json::error_code& /*ec*/) { return true; }
  bool on_document_end(json::error_code& /*ec*/) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return nested(ec);
  }
  bool on_object_end(std::size_t /*n*/, json::error_code& /*ec*/) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code& ec) { return depth_ == 0 ? refuse(ec) : nested(ec); }
  bool on_array_end(std::size_t /*n*/, json::error_code& /*ec*/) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t /*n*/, json::error_code& /*ec*/) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t /*n*/, json::error_code& ec) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    if (std::ranges::any_of(members, [&](const Member& m) { return m.key == key_; })) {
      return refuse(ec);
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t /*n*/, json::error_code& /*ec*/) {
    if (depth_ == 1) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t /*n*/, json::error_code& ec) {
    if (depth_ == 1) text_.append(s.data(), s.size());
    return value(std::exchange(text_, {}), ec);
  }

  bool on_number_part(json::string_view /*s*/, json::error_code& /*ec*/) { return true; }
  bool on_int64(std::int64_t i, json::string_view /*s*/, json::error_code& ec) {
    return value(i, ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view /*s*/, json::error_code& ec) {
    return value(u, ec);
  }
  bool on_double(double d, json::string_view /*s*/, json::error_code& ec) { return value(d, ec); }
  bool on_bool(bool b, json::error_code& ec) { return value(b, ec); }
  bool on_null(json::error_code& ec) { return value(Null{}, ec); }

  // Comments are refused by the parser's default options.
  bool on_comment_part(json::string_view /*s*/, json::error_code& /*ec*/) { return true; }
  bool on_comment(json::string_view /*s*/, json::error_code& /*ec*/) { return true; }

 private:
  static bool refuse(json::error_code& ec) {
    // The parser needs a failing code or it reports the stop as "incomplete JSON".
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  bool nested(json::error_code& ec) {
    if (depth_ == 1 && !value(Nested{}, ec)) return false;
    ++depth_;
    return true;
  }

  // A value: a member's when at depth 1, skipped deeper, refused at the top (not an object).
  bool value(Scalar scalar, json::error_code& ec) {
    if (depth_ == 0) return refuse(ec);
    if (depth_ == 1) members.push_back(Member{std::exchange(key_, {}), std::move(scalar)});
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
  std::string text_;
};

// The members of a JSON object with unique keys; nullopt for anything else.
std::optional<std::vector<Member>> read_members(std::string_view text) {
  try {
    json::basic_parser<MembersHandler> parser(json::parse_options{});
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // The parser stops after the value and the whitespace behind it: anything left is garbage.
    if (ec || used < text.size()) return std::nullopt;
    return std::move(parser.handler().members);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const Scalar* find(const std::vector<Member>& members, std::string_view key) {
  const auto it = std::ranges::find_if(members, [&](const Member& m) { return m.key == key; });
  return it == members.end() ? nullptr : &it->value;
}

std::optional<std::int64_t> integer(const Scalar& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> port(const Scalar& value) {
  const auto number = integer(value);
  if (!number || *number < 1 || *number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

// A client address as claims compare it: unmapped, and without a scope id (scope ids are
// local to the host: a claim cannot carry one meaningfully).
ip::address claim_form(const ip::address& address) {
  const auto plain = net::unmapped(address);
  if (plain.is_v6()) return ip::address_v6(plain.to_v6().to_bytes());
  return plain;
}

// A plain address as text.
std::optional<ip::address> address_claim(const std::string& text) {
  return net::parse_ip(text);
}

std::optional<TokenClaims> claims_of(const std::vector<Member>& members) {
  TokenClaims claims;
  const auto* host = find(members, "host");
  if (host == nullptr || !std::holds_alternative<std::string>(*host)) return std::nullopt;
  claims.host = std::get<std::string>(*host);
  if (claims.host.empty()) return std::nullopt;

  const auto* login_port = find(members, "login_port");
  if (login_port == nullptr) return std::nullopt;
  const auto login = port(*login_port);
  if (!login) return std::nullopt;
  claims.login_port = *login;

  if (const auto* world_port = find(members, "world_port")) {
    claims.world_port = port(*world_port);
    if (!claims.world_port) return std::nullopt;
  }

  const auto* exp = find(members, "exp");
  if (exp == nullptr) return std::nullopt;
  const auto expires = integer(*exp);
  if (!expires) return std::nullopt;
  claims.exp = *expires;

  if (const auto* nbf = find(members, "nbf")) {
    claims.nbf = integer(*nbf);
    if (!claims.nbf) return std::nullopt;
  }

  if (const auto* address = find(members, "ip")) {
    const auto* text = std::get_if<std::string>(address);
    if (text == nullptr) return std::nullopt;
    claims.ip = address_claim(*text);
    if (!claims.ip) return std::nullopt;
  }
  return claims;
}

// Wipes a buffer that held key material when it goes out of scope.
class Wipe {
 public:
  Wipe(void* data, std::size_t size) : data_(data), size_(size) {}
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;
  ~Wipe() { OPENSSL_cleanse(data_, size_); }

 private:
  void* data_;
  std::size_t size_;
};

std::unexpected<Error> errno_error() {
  return error::fail(std::error_code(errno, std::system_category()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TokenKey

TokenKey::TokenKey(const unsigned char* bytes, std::size_t size)
    : bytes_(std::make_unique<unsigned char[]>(size)), size_(size) {
  std::memcpy(bytes_.get(), bytes, size);
}

TokenKey::TokenKey(TokenKey&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

TokenKey& TokenKey::operator=(TokenKey&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

TokenKey::~TokenKey() {
  wipe();
}

void TokenKey::wipe() noexcept {
  if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
}

Result<TokenKey> TokenKey::from_bytes(std::string_view secret) {
  if (secret.size() < TOKEN_KEY_MIN_BYTES) {
    return error::fail("token key holds fewer than {} bytes", TOKEN_KEY_MIN_BYTES);
  }
  return TokenKey(reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
}

Result<TokenKey> TokenKey::from_file(const std::filesystem::path& path) {
  const auto failed = [&](std::unexpected<Error> error) {
    return std::unexpected(
        std::move(error.error()).context(fmt::format("read token key {}", path.string())));
  };
  const sys::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return failed(errno_error());
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return failed(errno_error());
  if (S_ISDIR(status.st_mode)) return failed(error::fail("is a directory"));
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    log::bridge().warn(
        "token key {} is readable by its group or by others; only the bridge's user should "
        "read it (chmod 600)",
        log::printable(path.string()));
  }

  std::vector<unsigned char> buffer(KEY_FILE_MAX_BYTES + 1);
  const Wipe wipe(buffer.data(), buffer.size());
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t got = ::read(file.get(), buffer.data() + size, buffer.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(errno_error());
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  if (size > KEY_FILE_MAX_BYTES) {
    return failed(error::fail("larger than {} bytes", KEY_FILE_MAX_BYTES));
  }
  // An editor's or `echo`'s line ending is no part of the secret.
  if (size > 0 && buffer[size - 1] == '\n') {
    --size;
    if (size > 0 && buffer[size - 1] == '\r') --size;
  }
  if (size < TOKEN_KEY_MIN_BYTES) {
    return error::fail("token key {} holds fewer than {} bytes", path.string(),
                       TOKEN_KEY_MIN_BYTES);
  }
  return TokenKey(buffer.data(), size);
}

std::optional<TokenKey::Mac> TokenKey::sign(std::string_view message) const {
  Mac mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), bytes_.get(), static_cast<int>(size_),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
           &length) == nullptr ||
      length != mac.size()) {
    return std::nullopt;
  }
  return mac;
}

// ---------------------------------------------------------------------------------------------
// Tokens

std::string mint_token(const TokenKey& key, const TokenClaims& claims) {
  json::object body;
  body["host"] = claims.host;
  body["login_port"] = claims.login_port;
  if (claims.world_port) body["world_port"] = *claims.world_port;
  if (claims.ip) body["ip"] = claim_form(*claims.ip).to_string();
  if (claims.nbf) body["nbf"] = *claims.nbf;
  body["exp"] = claims.exp;

  std::string token;
  append_base64url(token, HEADER);
  token.push_back('.');
  append_base64url(token, json::serialize(body));
  const auto mac = key.sign(token);
  // Only an allocation failure inside the library gets here.
  if (!mac) throw std::bad_alloc();
  token.push_back('.');
  append_base64url(token,
                   std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
  return token;
}

Result<TokenClaims> verify_token(std::string_view token, const TokenKey& key,
                                 std::chrono::system_clock::time_point now) {
  if (token.size() > TOKEN_MAX_BYTES) return error::fail("malformed token");
  const auto first_dot = token.find('.');
  const auto second_dot =
      first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos ||
      token.find('.', second_dot + 1) != std::string_view::npos) {
    return error::fail("malformed token");
  }
  const auto header = decode_base64url(token.substr(0, first_dot));
  const auto payload = decode_base64url(token.substr(first_dot + 1, second_dot - first_dot - 1));
  const auto signature = decode_base64url(token.substr(second_dot + 1));
  if (!header || !payload || !signature) return error::fail("malformed token");

  // The header is read before the signature is checked, as it says how to check it; all it
  // may do is fail the token.
  const auto fields = read_members(*header);
  if (!fields) return error::fail("malformed token");
  const auto* alg = find(*fields, "alg");
  const auto* alg_name = alg == nullptr ? nullptr : std::get_if<std::string>(alg);
  if (alg_name == nullptr || *alg_name != "HS256") {
    return error::fail("token algorithm must be HS256");
  }
  // Extensions the token says must be understood: none is.
  if (find(*fields, "crit") != nullptr) return error::fail("malformed token");

  const auto expected = key.sign(token.substr(0, second_dot));
  if (!expected || signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return error::fail("token signature invalid");
  }

  const auto members = read_members(*payload);
  if (!members) return error::fail("token claims invalid");
  auto claims = claims_of(*members);
  if (!claims) return error::fail("token claims invalid");

  const std::int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t skew = TOKEN_CLOCK_SKEW.count();
  // Written so that no claim, however large, can overflow.
  if (seconds - skew >= claims->exp) return error::fail("token expired");
  if (claims->nbf && seconds + skew < *claims->nbf) return error::fail("token not yet valid");
  return std::move(*claims);
}

Result<void> match_claims(const TokenClaims& claims, const Destination& destination,
                          const ip::address& client) {
  const bool matches = claims.host == destination.host &&
                       claims.login_port == destination.login_port &&
                       (!claims.world_port || *claims.world_port == destination.world_port) &&
                       (!claims.ip || claim_form(*claims.ip) == claim_form(client));
  if (!matches) return error::fail("token does not match the handshake");
  return {};
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

std::optional<std::string> token_in_query(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view parameter = query.substr(0, amp);
    const auto equals = parameter.find('=');
    if (ascii::percent_decoded(parameter.substr(0, equals)) == "token") {
      if (equals == std::string_view::npos) return std::nullopt;
      std::string value = ascii::percent_decoded(parameter.substr(equals + 1));
      if (value.empty()) return std::nullopt;
      return value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> token_in_authorization(std::string_view value) {
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  constexpr std::string_view scheme = "bearer";
  if (value.size() <= scheme.size() || !is_space(value[scheme.size()])) return std::nullopt;
  const bool bearer =
      std::ranges::equal(value.substr(0, scheme.size()), scheme, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
      });
  if (!bearer) return std::nullopt;
  value.remove_prefix(scheme.size());
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> token_in_request(std::string_view target,
                                            std::string_view authorization) {
  if (auto token = token_in_query(target)) return token;
  return token_in_authorization(authorization);
}

}  // namespace tavrik_wsbridge::bridge
