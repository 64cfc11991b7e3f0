/*
 * Keeps the secret that signs tokens, and takes a token from a client's request to a yes or no. A
 * TokenKey is built from bytes or from a file, owns its own copy of the secret, and wipes it
 * before letting it go. Minting and verifying pass that key to the protocol functions, which do
 * the token format and the signature. verify_token knows nothing of the handshake, and
 * match_claims checks neither signature nor time, so admitting a client takes both.
 */
#include "bridge/admission/token.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "ascii.hpp"
#include "bridge/admission/destination.hpp"
#include "log.hpp"
#include "sys/descriptor.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace ip = boost::asio::ip;

// A key file is a few dozen bytes; anything far larger is the wrong file, read no further.
constexpr std::size_t KEY_FILE_MAX_BYTES = 64 * 1024;

// Wipes a buffer that held key material when it goes out of scope.
class Wipe {
 public:
  // Only borrows the buffer: it must outlive this object and must not be reallocated meanwhile.
  Wipe(void* data, std::size_t size) : data_(data), size_(size) {}
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;
  // A plain memset just before the memory is freed could be optimised away; OPENSSL_cleanse is
  // not.
  ~Wipe() { OPENSSL_cleanse(data_, size_); }

 private:
  void* data_;
  std::size_t size_;
};

// Call it straight after the failing call, before anything else can overwrite errno.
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

// The source is left with a null pointer and size 0, so its destructor finds nothing to wipe.
TokenKey::TokenKey(TokenKey&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

TokenKey& TokenKey::operator=(TokenKey&& other) noexcept {
  if (this != &other) {
    // The old secret must be wiped first: the next line frees its memory.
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

// Takes the bytes exactly as given; a trailing newline counts as part of the secret here, unlike
// in from_file.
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
  // Asks about the open descriptor, not the path, so the checks apply to the very file that is
  // read below, even if the path is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0) return failed(errno_error());
  if (S_ISDIR(status.st_mode)) return failed(error::fail("is a directory"));
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    log::bridge().warn(
        "token key {} is readable by its group or by others; only the bridge's user should "
        "read it (chmod 600)",
        log::printable(path.string()));
  }

  // The one extra byte tells a file of exactly 65536 bytes, which passes, from a larger one, which
  // fills the buffer to 65537. Allocating it all at once also avoids regrowth, which would leave
  // unwiped copies behind.
  std::vector<unsigned char> buffer(KEY_FILE_MAX_BYTES + 1);
  // Declared after the buffer, so it is destroyed first and wipes memory that is still allocated,
  // on every way out.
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
    // Drops one line ending at most: "key\r\n" becomes "key", while "key\n\n" keeps its first
    // newline.
    --size;
    if (size > 0 && buffer[size - 1] == '\r') --size;
  }
  // Measured after trimming, so a line ending cannot help a short secret reach the minimum.
  if (size < TOKEN_KEY_MIN_BYTES) {
    return error::fail("token key {} holds fewer than {} bytes", path.string(),
                       TOKEN_KEY_MIN_BYTES);
  }
  return TokenKey(buffer.data(), size);
}

std::optional<TokenKey::Mac> TokenKey::sign(std::string_view message) const {
  return protocol::hs256(bytes(), message);
}

// ---------------------------------------------------------------------------------------------
// Tokens

std::string mint_token(const TokenKey& key, const TokenClaims& claims) {
  auto token = protocol::mint_jwt(claims, key.bytes());
  // Only an allocation failure inside the library gets here.
  if (!token) throw std::bad_alloc();
  return std::move(*token);
}

Result<TokenClaims> verify_token(std::string_view token, const TokenKey& key,
                                 std::chrono::system_clock::time_point now) {
  return protocol::verify_jwt(token, key.bytes(), now);
}

Result<void> match_claims(const TokenClaims& claims, const Destination& destination,
                          const ip::address& client) {
  // Host and login port must always match; an absent world port or ip claim puts no limit on that
  // value. Both addresses go through claim_address, so they are compared in the same form.
  const bool matches =
      claims.host == destination.host && claims.login_port == destination.login_port &&
      (!claims.world_port || *claims.world_port == destination.world_port) &&
      (!claims.ip || protocol::claim_address(*claims.ip) == protocol::claim_address(client));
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
    // The name is decoded before comparing, so "%74oken" counts too. The first parameter with this
    // name decides: "?token=&token=x" yields nothing.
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
  // Needs a blank right after the six letters: "Bearer abc" has it at index 6, while "Bearerabc"
  // and a lone "Bearer" are turned away.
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
  // The query wins over the header; an empty token there counts as none, so the header is still
  // tried.
  if (auto token = token_in_query(target)) return token;
  return token_in_authorization(authorization);
}

}  // namespace tavrik_wsbridge::bridge
