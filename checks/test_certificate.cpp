/*
 * Builds a small X.509 hierarchy with OpenSSL: the constructor makes a P-256 key and a self-signed
 * CA certificate, and issue() makes a new key for each leaf and signs its certificate with the
 * CA's key. Both go through make_certificate, which returns the certificate unsigned, so that
 * extensions can still be added before X509_sign covers the whole. A failed OpenSSL step ends the
 * check through REQUIRE.
 */
#include "test_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <catch2/catch.hpp>
#include <string_view>

namespace tavrik_wsbridge::checks {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  REQUIRE(key);
  return key;
}

// `value` is in OpenSSL's configuration syntax, and the context lets it refer to the certificates:
// "hash" digests the key already set in `certificate`, and "keyid" copies the subject key
// identifier of `issuer`. So the public key must be set first, and the issuer must already carry
// its identifier.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  REQUIRE(extension != nullptr);
  REQUIRE(X509_add_ext(certificate, extension, -1) == 1);
  // X509_add_ext added a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

// An unsigned certificate for `key` named `common_name`, valid from an hour ago for a day,
// issued by `issuer` (by itself when null).
CertificatePtr make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                                long serial) {
  CertificatePtr certificate(X509_new());
  REQUIRE(certificate);
  X509* cert = certificate.get();
  REQUIRE(X509_set_version(cert, X509_VERSION_3) == 1);
  REQUIRE(ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1);
  REQUIRE(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr);
  REQUIRE(X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) != nullptr);
  REQUIRE(X509_set_pubkey(cert, key) == 1);
  X509_NAME* subject = X509_get_subject_name(cert);
  REQUIRE(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                     -1, -1, 0) == 1);
  // The name is copied, so for a self-signed certificate the CN must be in `subject` by now.
  REQUIRE(X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : subject) ==
          1);
  X509* signer = issuer != nullptr ? issuer : cert;
  if (issuer == nullptr) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  add_extension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_extension(cert, signer, NID_authority_key_identifier, "keyid");
  return certificate;
}

std::string pem_of(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  REQUIRE(PEM_write_bio_X509(bio.get(), certificate) == 1);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the string is copied out before `bio` frees it.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  REQUIRE(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestAuthority::Keys {
  KeyPtr key;
  CertificatePtr certificate;
  // Serial 1 is the authority's own certificate; leaves take 2, 3 and so on, as serials must
  // differ under one issuer.
  mutable long next_serial = 2;
};

// Keeps a reference to `dir`, which must outlive the authority because issue() writes there too.
TestAuthority::TestAuthority(const TempDir& dir, std::string name)
    : dir_(dir), name_(std::move(name)), keys_(std::make_unique<Keys>()) {
  keys_->key = make_key();
  keys_->certificate = make_certificate(keys_->key.get(), name_ + " test authority", nullptr, 1);
  REQUIRE(X509_sign(keys_->certificate.get(), keys_->key.get(), EVP_sha256()) > 0);
  ca_file_ = dir_.file(name_ + "-ca.pem", pem_of(keys_->certificate.get()));
}

// Defined here, where Keys is complete, as unique_ptr needs to delete it.
TestAuthority::~TestAuthority() = default;

TestAuthority::Leaf TestAuthority::issue(const std::string& file_name,
                                         const std::vector<std::string>& names) const {
  REQUIRE(!names.empty());
  const KeyPtr key = make_key();
  const CertificatePtr certificate =
      make_certificate(key.get(), names.front(), keys_->certificate.get(), keys_->next_serial++);
  std::string alt_names;
  for (const auto& name : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(name, ec);
    if (!alt_names.empty()) alt_names += ',';
    alt_names += (ec ? "DNS:" : "IP:") + name;
  }
  add_extension(certificate.get(), keys_->certificate.get(), NID_subject_alt_name, alt_names);
  // Signed last, because an extension added later would not be covered by the signature.
  REQUIRE(X509_sign(certificate.get(), keys_->key.get(), EVP_sha256()) > 0);
  Leaf leaf;
  leaf.certificate_file =
      dir_.file(file_name + ".pem", pem_of(certificate.get()) + pem_of(keys_->certificate.get()));
  leaf.key_file = dir_.file(file_name + ".key", pem_of(key.get()));
  return leaf;
}

}  // namespace tavrik_wsbridge::checks
