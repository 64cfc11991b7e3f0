#include "net/dev_certificate.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include "net/address.hpp"
#include "net/tls.hpp"

namespace tavrik_wsbridge::net {

namespace {

constexpr const char* DEV_SUBJECT = "tavrik-wsbridge development certificate";
constexpr std::size_t DEV_SERIAL_BYTES = 16;

template <auto Free>
struct DevFree {
  template <class T>
  void operator()(T* object) const {
    Free(object);
  }
};
using DevKey = std::unique_ptr<EVP_PKEY, DevFree<EVP_PKEY_free>>;
using DevX509 = std::unique_ptr<X509, DevFree<X509_free>>;
using DevBio = std::unique_ptr<BIO, DevFree<BIO_free>>;
using DevBignum = std::unique_ptr<BIGNUM, DevFree<BN_free>>;
using DevExtension = std::unique_ptr<X509_EXTENSION, DevFree<X509_EXTENSION_free>>;
using DevNames = std::unique_ptr<GENERAL_NAMES, DevFree<GENERAL_NAMES_free>>;

// OpenSSL's reason for what just failed, under `what`.
std::unexpected<Error> dev_failure(std::string what) {
  auto reason = take_openssl_reason();
  if (reason.empty()) return std::unexpected(Error(std::move(what)));
  return std::unexpected(Error(std::move(reason)).context(std::move(what)));
}

bool is_dns_label(std::string_view label) {
  return !label.empty() && label.size() <= 63 && std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// A last label of digits alone would be an IP address mistyped ("127.0.0"): not a name.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  bool first = true;
  for (;;) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    const bool wildcard = first && label == "*" && dot != std::string_view::npos;
    if (!wildcard && !is_dns_label(label)) return false;
    if (dot == std::string_view::npos) {
      return !std::ranges::all_of(label, [](char c) { return c >= '0' && c <= '9'; });
    }
    name.remove_prefix(dot + 1);
    first = false;
  }
}

// The names as SubjectAltName entries, in the order given.
Result<DevNames> alt_names_of(const std::vector<std::string>& names) {
  DevNames entries(sk_GENERAL_NAME_new_null());
  if (!entries) return dev_failure("allocate the certificate's names");
  for (const auto& name : names) {
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (entry == nullptr) return dev_failure("allocate a certificate name");
    if (const auto address = parse_ip(name)) {
      ASN1_OCTET_STRING* bytes = ASN1_OCTET_STRING_new();
      bool set = false;
      if (address->is_v4()) {
        const auto raw = address->to_v4().to_bytes();
        set = bytes != nullptr &&
              ASN1_OCTET_STRING_set(bytes, raw.data(), static_cast<int>(raw.size())) == 1;
      } else {
        const auto raw = address->to_v6().to_bytes();
        set = bytes != nullptr &&
              ASN1_OCTET_STRING_set(bytes, raw.data(), static_cast<int>(raw.size())) == 1;
      }
      if (!set) {
        ASN1_OCTET_STRING_free(bytes);
        GENERAL_NAME_free(entry);
        return dev_failure(fmt::format("encode the address {}", name));
      }
      GENERAL_NAME_set0_value(entry, GEN_IPADD, bytes);
    } else {
      ASN1_IA5STRING* text = ASN1_IA5STRING_new();
      if (text == nullptr ||
          ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
        ASN1_IA5STRING_free(text);
        GENERAL_NAME_free(entry);
        return dev_failure(fmt::format("encode the name {}", name));
      }
      GENERAL_NAME_set0_value(entry, GEN_DNS, text);
    }
    if (sk_GENERAL_NAME_push(entries.get(), entry) == 0) {
      GENERAL_NAME_free(entry);
      return dev_failure("add a certificate name");
    }
  }
  return entries;
}

Result<void> add_dev_extension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  const DevExtension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    return dev_failure(fmt::format("add the extension {}", value));
  }
  return {};
}

Result<void> set_random_serial(X509* certificate) {
  std::array<unsigned char, DEV_SERIAL_BYTES> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return dev_failure("draw a serial number");
  }
  // Positive, as a serial must be, and a full 16 bytes long.
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
  const DevBignum number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) == nullptr) {
    return dev_failure("set the serial number");
  }
  return {};
}

std::string pem_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

bool is_certificate_name(std::string_view name) {
  return parse_ip(name).has_value() || is_dns_name(name);
}

std::string colon_hex(const Sha256& digest) {
  std::string text;
  text.reserve(digest.size() * 3);
  for (const auto byte : digest) {
    if (!text.empty()) text += ':';
    fmt::format_to(std::back_inserter(text), "{:02X}", byte);
  }
  return text;
}

Result<DevCertificate> make_dev_certificate(const DevCertificateRequest& request) {
  if (request.names.empty()) return error::fail("a certificate needs at least one name");
  for (const auto& name : request.names) {
    if (!is_certificate_name(name)) {
      return error::fail("not a DNS name or an IP address: {:?}", name);
    }
  }
  if (request.valid_for <= std::chrono::seconds(0)) {
    return error::fail("a certificate must be valid for some time");
  }
  if (request.valid_for + CLOCK_SKEW >= PINNED_VALIDITY_LIMIT) {
    return error::fail(
        "a validity of {} s, with {} s for clock skew, is not under the {} days a browser "
        "accepts for a certificate pinned by its hash",
        request.valid_for.count(), CLOCK_SKEW.count(),
        std::chrono::duration_cast<std::chrono::days>(PINNED_VALIDITY_LIMIT).count());
  }

  ERR_clear_error();
  const DevKey key(EVP_EC_gen("P-256"));
  if (!key) return dev_failure("generate a P-256 key");

  const DevX509 certificate(X509_new());
  if (!certificate) return dev_failure("allocate a certificate");
  X509* cert = certificate.get();
  const auto now = std::chrono::floor<std::chrono::seconds>(request.now);
  DevCertificate made;
  made.not_before = now - CLOCK_SKEW;
  made.not_after = now + request.valid_for;
  X509_NAME* subject = X509_get_subject_name(cert);
  if (X509_set_version(cert, X509_VERSION_3) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert),
                    std::chrono::system_clock::to_time_t(made.not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert),
                    std::chrono::system_clock::to_time_t(made.not_after)) == nullptr ||
      X509_set_pubkey(cert, key.get()) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(DEV_SUBJECT), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert, subject) != 1) {
    return dev_failure("fill in the certificate");
  }
  if (auto serial = set_random_serial(cert); !serial) return std::unexpected(serial.error());
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                                   std::pair{NID_key_usage, "critical,digitalSignature"},
                                   std::pair{NID_ext_key_usage, "serverAuth"},
                                   std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto added = add_dev_extension(cert, nid, value); !added) {
      return std::unexpected(added.error());
    }
  }
  auto names = alt_names_of(request.names);
  if (!names) return std::unexpected(names.error());
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names->get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return dev_failure("add the certificate's names");
  }
  if (X509_sign(cert, key.get(), EVP_sha256()) <= 0) return dev_failure("sign the certificate");

  unsigned int digest_size = 0;
  if (X509_digest(cert, EVP_sha256(), made.sha256.data(), &digest_size) != 1 ||
      digest_size != made.sha256.size()) {
    return dev_failure("hash the certificate");
  }
  const DevBio certificate_pem(BIO_new(BIO_s_mem()));
  const DevBio key_pem(BIO_new(BIO_s_mem()));
  if (!certificate_pem || !key_pem || PEM_write_bio_X509(certificate_pem.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return dev_failure("write the certificate and its key as PEM");
  }
  made.certificate_pem = pem_text(certificate_pem.get());
  made.key_pem = pem_text(key_pem.get());
  return made;
}

}  // namespace tavrik_wsbridge::net
