/*
 * Makes a short-lived certificate authority and signs server certificates with it, all in memory
 * through OpenSSL. Creating the authority builds a self-signed certificate and keeps it and its
 * key as PEM text; issuing parses that text again, builds a leaf over a new key and signs it with
 * the authority's key. Both paths share the same steps: blank certificate, issuer name,
 * extensions, signature, PEM. The signature has to come last, because it covers everything set
 * before it.
 */
#include "selftest/test_authority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include <boost/asio/ip/address.hpp>

namespace harbek::server::selftest {

namespace {

// The free function is a template argument, so the deleter holds no state. It must return void,
// which is why Bio takes BIO_free_all: BIO_free returns int.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

constexpr long kDay = 24 * 60 * 60;

// Reports the oldest error in OpenSSL's per-thread queue and clears the rest, so that a later
// failure does not show a stale cause.
Error library_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown TLS library error";
  if (code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  return Error(text).context(std::string(what));
}

// The pointer belongs to the BIO and the data has no terminating zero, so the text is copied by
// length while the BIO is alive.
std::string pem_of(const Bio& bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Adds one extension written the way the openssl tool's configuration writes it.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // No configuration database is attached, so a value must be complete in itself and cannot refer
  // to a named section.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so `ext` still frees its own object; -1 appends at the end.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate over `key` named `name`, with a random serial and a validity of a day either side of now,
// not yet signed.
Cert blank_certificate(EVP_PKEY* key, std::string_view name) {
  Cert cert(X509_new());
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(BN_new());
  // At 63 bits the serial fits eight DER bytes with the sign bit clear, so it is not read as
  // negative.
  if (!cert || !serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return nullptr;
  }
  X509_set_version(cert.get(), X509_VERSION_3);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  // The start lies 86400 seconds back, so a peer whose clock runs a little behind still accepts
  // the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kDay);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()), -1,
                             0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

Result<IssuedPair> written(X509* cert, EVP_PKEY* key) {
  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written as unencrypted PKCS#8, so reading it back needs no
  // password.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return tl::unexpected(library_error("writing a test certificate"));
  }
  return IssuedPair{pem_of(cert_bio), pem_of(key_bio)};
}

// Parses one PEM object, giving null when the text does not parse. The BIO reads the string in
// place without copying, so `pem` must outlive it, as it does within this call.
template <class T, T* (*Read)(BIO*, T**, pem_password_cb*, void*), void (*Free)(T*)>
std::unique_ptr<T, Deleter<T, Free>> read_pem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<T, Deleter<T, Free>>(bio ? Read(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace

Result<TestAuthority> TestAuthority::create(std::string_view name) {
  Key key(EVP_EC_gen("P-256"));
  Cert cert = key ? blank_certificate(key.get(), name) : nullptr;
  if (!cert) {
    return tl::unexpected(library_error("making a test authority"));
  }
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  // The "hash" identifier is computed from the certificate's public key, so the key must already
  // be set. Leaves later copy this identifier through "keyid".
  if (!add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return tl::unexpected(library_error("signing a test authority"));
  }
  auto self = HARBEK_TRY(written(cert.get(), key.get()));
  return TestAuthority(std::move(self));
}

// The authority's certificate and key are parsed afresh for each leaf, so the object holds plain
// strings and no OpenSSL handles.
Result<IssuedPair> TestAuthority::issue(std::string_view subject) const {
  const auto issuer = read_pem<X509, PEM_read_bio_X509, X509_free>(self_.cert_pem);
  const auto issuer_key = read_pem<EVP_PKEY, PEM_read_bio_PrivateKey, EVP_PKEY_free>(self_.key_pem);
  Key key(EVP_EC_gen("P-256"));
  Cert cert = key ? blank_certificate(key.get(), subject) : nullptr;
  if (!issuer || !issuer_key || !cert) {
    return tl::unexpected(library_error("making a test certificate"));
  }
  boost::system::error_code not_an_address;
  (void)boost::asio::ip::make_address(std::string(subject), not_an_address);
  const std::string alternative = (not_an_address ? "DNS:" : "IP:") + std::string(subject);
  // A verifier finds the signer by this name, so it must equal the authority's subject exactly.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get()));
  if (!add_extension(cert.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(cert.get(), issuer.get(), NID_ext_key_usage, "serverAuth") ||
      !add_extension(cert.get(), issuer.get(), NID_subject_alt_name, alternative.c_str()) ||
      !add_extension(cert.get(), issuer.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(cert.get(), issuer_key.get(), EVP_sha256()) == 0) {
    return tl::unexpected(library_error("signing a test certificate"));
  }
  return written(cert.get(), key.get());
}

}  // namespace harbek::server::selftest
