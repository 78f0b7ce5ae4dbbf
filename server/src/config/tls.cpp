/*
 * Builds the server's TLS context and certificate fingerprints from configured PEM files, a stored
 * generated pair or a newly made self-signed one. All three take the same path: PEM text becomes
 * labelled DER blocks, these become certificates and a key, and OpenSSL accepts them into a
 * context. OpenSSL's error queue is state shared by these steps, so the parsing, generating and
 * context-building functions clear it first, which keeps stale errors out of their failure texts.
 * A new pair goes to disk only after it has passed through that path.
 */
#include "config/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "config/config.h"
#include "crypto.h"
#include "config/files.h"
#include "config/identity.h"
#include "log.h"

namespace harbek::server::tls {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The free function is a template argument, so the deleter holds no state and each handle type
// releases with its own OpenSSL call. unique_ptr skips the call for a null pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Frees the names in the stack along with the stack, so a name that has been pushed needs no
// cleanup of its own.
void free_names(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, free_names>>;

// The text of OpenSSL's queued errors, oldest first, and the queue emptied.
std::string openssl_error() {
  std::string out;
  // ERR_get_error removes the entry it returns and gives 0 once the queue is empty, which ends the
  // loop.
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) {
      out += "; ";
    }
    out += buf;
  }
  return out.empty() ? std::string("unknown TLS library error") : out;
}

// Building the error drains the queue, so call this once per failure; a second call would find
// only the fallback text.
Error library_error() { return Error(openssl_error()); }

std::string hex(std::span<const std::uint8_t> bytes) { return core::crypto::to_hex(bytes); }

// Puts a space between groups: "abcdefgh" with group 4 reads "abcd efgh". A shorter last group is
// kept, and `group` must be above zero or the loop would not advance.
std::string grouped(std::string_view hex_text, std::size_t group) {
  std::string out;
  for (std::size_t i = 0; i < hex_text.size(); i += group) {
    if (i) {
      out += ' ';
    }
    out += hex_text.substr(i, group);
  }
  return out;
}

// One PEM block: its label and its DER bytes. Returns none at the end of the text.
struct PemBlock {
  std::string label;
  Der der;
  // Set from the header lines of the older PEM encryption. An encrypted PKCS#8 key has no such
  // header and shows only in its label, so read_private_key tests both.
  bool encrypted = false;
};

// Collects the blocks in file order, whatever their labels. Text without any block gives an empty
// list, but one damaged block fails the whole read.
Result<std::vector<PemBlock>> read_blocks(std::string_view pem) {
  std::vector<PemBlock> blocks;
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ERR_clear_error();
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // PEM_read_bio fails in the same way at the end of the text and on damage. Only "no start
      // line" as the last error means the end; it is cleared so that it does not show up in a
      // later failure text.
      const unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return tl::unexpected(library_error());
    }
    // Label and bytes are copied into the block first, because the three buffers belong to this
    // caller and are freed right after.
    PemBlock block{name, Der(data, data + len), std::string_view(header).find("ENCRYPTED") != std::string_view::npos};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// The d2i calls advance the pointer they are given, so they get the local `p`. The caller owns the
// returned key through Pkey.
Result<Pkey> decode_key(const PrivateKey& key) {
  const unsigned char* p = key.der.data();
  const long len = static_cast<long>(key.der.size());
  EVP_PKEY* pkey = nullptr;
  switch (key.kind) {
    case KeyKind::pkcs8:
      // PKCS#8 names its algorithm inside the DER, so the type can be detected. The two older
      // forms are tied to RSA and EC, which is why the kind found from the label has to travel
      // with the bytes.
      pkey = d2i_AutoPrivateKey(nullptr, &p, len);
      break;
    case KeyKind::pkcs1:
      pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
      break;
    case KeyKind::sec1:
      pkey = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
      break;
  }
  if (!pkey) {
    return tl::unexpected(library_error());
  }
  return Pkey(pkey);
}

// Never let OpenSSL ask for a pass phrase on a terminal: a service start would hang.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

// `object` must point to the type that `write` casts it back to, as nothing checks the match.
std::string to_pem(int (*write)(BIO*, void*), void* object) {
  Bio bio(BIO_new(BIO_s_mem()));
  write(bio.get(), object);
  char* data = nullptr;
  // The data pointer refers to the BIO's own buffer, so the text is copied out before the BIO is
  // freed on return.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Alternative names: localhost, both loopback addresses, then the bind address and the server name when they
// are addresses (the unspecified bind address aside). Duplicates stay.
Result<Names> alternative_names(const Config& config) {
  Names names(sk_GENERAL_NAME_new_null());
  auto add_dns = [&](const char* dns) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, dns, -1);
    // Ownership moves step by step: the name takes the string, then the stack takes the name.
    // Freeing either one here would release it twice.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names.get(), g);
  };
  // Adds the binary form of the address, 4 bytes for IPv4 and 16 for IPv6, and returns false for
  // text that is no address.
  auto add_ip = [&](const std::string& text) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(text.c_str());
    if (!ip) {
      return false;
    }
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
    sk_GENERAL_NAME_push(names.get(), g);
    return true;
  };
  auto parses = [](const std::string& text, bool refuse_unspecified) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    return !ec && !(refuse_unspecified && address.is_unspecified());
  };
  add_dns("localhost");
  add_ip("127.0.0.1");
  add_ip("::1");
  if (parses(config.bind, true)) {
    add_ip(config.bind);
  }
  // A server name that is no address is skipped without an error; it then appears in the
  // certificate only as the common name.
  if (parses(config.name, false)) {
    add_ip(config.name);
  }
  return names;
}

struct GeneratedPair {
  std::string cert_pem;
  std::string key_pem;
};

// Works in memory only and returns both halves as PEM; load_or_generate tests the pair and writes
// it.
Result<GeneratedPair> generate_pair(const Config& config) {
  ERR_clear_error();
  Pkey key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) {
    return tl::unexpected(library_error());
  }
  X509_set_version(cert.get(), X509_VERSION_3);
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(BN_new());
  // At most 127 random bits keep the top bit of a 16-byte serial clear, so its DER integer stays
  // positive without an extra leading byte.
  BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  // Fixed dates keep the validity independent of this machine's clock. The call picks the encoding
  // X.509 wants for each: UTCTime for 1975, GeneralizedTime for 4096.
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(config.name.c_str()),
                             static_cast<int>(config.name.size()), -1, 0);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Harbek"), -1, -1,
                             0);
  // Issuer equals subject in a self-signed certificate. The name is copied, so both entries must
  // be in place before this call.
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  auto names = alternative_names(config);
  if (!names) {
    return tl::unexpected(names.error());
  }
  // The signature covers the other fields, so signing comes last. The extension is encoded from
  // `names` without taking it over, and `names` still frees its stack.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names->get(), 0, X509V3_ADD_DEFAULT) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return tl::unexpected(library_error());
  }
  GeneratedPair pair;
  pair.cert_pem = to_pem([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert.get());
  // No cipher is passed, so the key is written unencrypted under the label "PRIVATE KEY", which
  // read_private_key accepts as PKCS#8.
  pair.key_pem = to_pem(
      [](BIO* b, void* k) {
        return PEM_write_bio_PKCS8PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key.get());
  return pair;
}

// `certs` must not be empty, and its first entry must be the server's own certificate, since the
// fingerprints describe that one.
Result<TlsMaterial> material_from(const std::vector<Der>& certs, std::string cert_pem, ServerConfig config) {
  TlsMaterial m;
  const auto digest = sha256(certs.front());
  m.cert_sha256_hex = hex(digest);
  // The digest has 64 hex digits: the short form shows the first 32 as eight groups of four, the
  // full form all 64 as eight groups of eight.
  m.cert_fingerprint = grouped(m.cert_sha256_hex.substr(0, 32), 4);
  m.cert_fingerprint_full = grouped(m.cert_sha256_hex, 8);
  m.cert_pem = std::move(cert_pem);
  m.server_config = std::move(config);
  return m;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out;
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

std::string fingerprint_short(std::span<const std::uint8_t> cert_der) {
  const auto digest = sha256(cert_der);
  // 16 bytes make 32 hex digits, the same part that material_from shows; the two must change
  // together for the texts to match.
  return grouped(hex(std::span(digest).first(16)), 4);
}

std::string fingerprint_full(std::span<const std::uint8_t> cert_der) { return grouped(hex(sha256(cert_der)), 8); }

// Keeps file order, which server_config relies on, and passes over other labels, so a file that
// also holds the key can be read.
Result<std::vector<Der>> read_certificates(std::string_view pem) {
  auto blocks = HARBEK_TRY(read_blocks(pem), "parsing the certificate PEM");
  std::vector<Der> certs;
  for (auto& b : blocks) {
    if (b.label == "CERTIFICATE") {
      certs.push_back(std::move(b.der));
    }
  }
  return certs;
}

// The first key block decides, and unrelated blocks before it, such as "EC PARAMETERS", are
// skipped. No key at all is an empty optional, not an error, so the caller can name the file.
Result<std::optional<PrivateKey>> read_private_key(std::string_view pem) {
  auto blocks = HARBEK_TRY(read_blocks(pem), "parsing the private key PEM");
  for (auto& b : blocks) {
    KeyKind kind = KeyKind::pkcs8;
    if (b.label == "PRIVATE KEY") {
      kind = KeyKind::pkcs8;
    } else if (b.label == "RSA PRIVATE KEY") {
      kind = KeyKind::pkcs1;
    } else if (b.label == "EC PRIVATE KEY") {
      kind = KeyKind::sec1;
    } else if (b.label != "ENCRYPTED PRIVATE KEY") {
      continue;
    }
    // An encrypted key ends the search even if a plain one follows it.
    if (b.encrypted || b.label == "ENCRYPTED PRIVATE KEY") {
      return tl::unexpected(Error("the private key is encrypted; the server needs an unencrypted key")
                                .context("parsing the private key PEM"));
    }
    return std::optional<PrivateKey>(PrivateKey{std::move(b.der), kind});
  }
  return std::optional<PrivateKey>();
}

// TLS 1.2 suites in the server's order: the set of OpenSSL's DEFAULT (its expansion written out, since DEFAULT
// after other entries drops the CBC suites), forward-secret AEAD suites first.
constexpr const char* kTls12Suites =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:ALL:!COMPLEMENTOFDEFAULT:!eNULL";

// certs[0] is the server's own certificate and the rest are sent as its chain, in the given order.
// The certificate goes in before the key so that the two can be compared.
Result<ServerConfig> server_config(const std::vector<Der>& certs, const PrivateKey& key) {
  ERR_clear_error();
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_default_passwd_cb(native, refuse_pass_phrase);
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return tl::unexpected(library_error().context("TLS protocol versions"));
  }
  // Clients are not asked for a certificate at the TLS layer.
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  // A client that lists CBC first still gets an AEAD suite; the CBC suites stay for clients with nothing
  // else.
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(native, kTls12Suites) != 1) {
    return tl::unexpected(library_error().context("TLS 1.2 suites"));
  }
  auto fail_pair = [] { return tl::unexpected(library_error().context("TLS certificate and key")); };
  if (certs.empty() || SSL_CTX_use_certificate_ASN1(native, static_cast<int>(certs[0].size()), certs[0].data()) != 1) {
    return fail_pair();
  }
  for (std::size_t i = 1; i < certs.size(); ++i) {
    const unsigned char* p = certs[i].data();
    X509* chain = d2i_X509(nullptr, &p, static_cast<long>(certs[i].size()));
    // On success the context owns the chain certificate; on failure it is still ours to free, and
    // X509_free accepts the null of a failed decode.
    if (!chain || SSL_CTX_add0_chain_cert(native, chain) != 1) {
      X509_free(chain);
      return fail_pair();
    }
  }
  auto pkey = HARBEK_TRY(decode_key(key), "TLS certificate and key");
  // The context takes its own reference, so `pkey` may go at return. The check fails when the key
  // does not belong to the certificate.
  if (SSL_CTX_use_PrivateKey(native, pkey.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return fail_pair();
  }
  return ctx;
}

// Reads both files before parsing either, and stops at the first failure. The PEM text is kept
// next to the parsed certificates because TlsMaterial carries it too.
Result<LoadedPair> load_pair(const fs::path& cert, const fs::path& key) {
  auto cert_text = files::read_text(cert);
  if (!cert_text) {
    return tl::unexpected(cert_text.error());
  }
  auto key_text = files::read_text(key);
  if (!key_text) {
    return tl::unexpected(key_text.error());
  }
  auto certs = read_certificates(*cert_text);
  if (!certs) {
    return tl::unexpected(certs.error());
  }
  // Caught here so the message can name the file; material_from also depends on there being a
  // first certificate.
  if (certs->empty()) {
    return fail(files::display(cert) + " contains no certificate");
  }
  auto private_key = read_private_key(*key_text);
  if (!private_key) {
    return tl::unexpected(private_key.error());
  }
  if (!*private_key) {
    return fail(files::display(key) + " contains no private key");
  }
  auto config = server_config(*certs, **private_key);
  if (!config) {
    return tl::unexpected(config.error());
  }
  return LoadedPair{std::move(*certs), std::move(*cert_text), std::move(*config)};
}

Result<TlsMaterial> from_pem_files(const fs::path& cert, const fs::path& key) {
  auto pair = load_pair(cert, key);
  if (!pair) {
    return tl::unexpected(pair.error());
  }
  return material_from(pair->certs, std::move(pair->cert_pem), std::move(pair->server_config));
}

// Tries configured files, then the stored pair, then a new one. `generated` is set only in the run
// that makes the pair; later runs load it and set `from_files`.
Result<TlsMaterial> load_or_generate(const Config& config, const ServerIdentity& identity) {
  // An empty path counts as unset, so two empty settings lead to the generated pair.
  const bool cert_set = config.tls_cert && !config.tls_cert->empty();
  const bool key_set = config.tls_key && !config.tls_key->empty();
  if (cert_set && key_set) {
    auto m = from_pem_files(*config.tls_cert, *config.tls_key);
    if (m) {
      m->from_files = true;
    }
    return m;
  }
  if (cert_set || key_set) {
    return fail("tls_cert and tls_key must both be set, or neither one so a self-signed certificate is generated");
  }
  const fs::path cert_path = config.generated_cert_path();
  const fs::path key_path = config.generated_key_path();
  std::error_code ec;
  // Both files must be there, and a lone one leads to a new pair. If both exist but do not load,
  // the error is returned and the files stay untouched, so damage does not silently change the
  // server's certificate.
  if (fs::exists(cert_path, ec) && fs::exists(key_path, ec)) {
    auto m = from_pem_files(cert_path, key_path);
    if (m) {
      m->from_files = true;
    }
    return m;
  }
  auto pair = generate_pair(config);
  if (!pair) {
    return tl::unexpected(pair.error());
  }
  // Reading the new PEM back with the loading functions proves that the next start can parse what
  // is about to be written.
  auto certs = read_certificates(pair->cert_pem);
  if (!certs) {
    return tl::unexpected(certs.error());
  }
  auto key = read_private_key(pair->key_pem);
  if (!key) {
    return tl::unexpected(key.error());
  }
  if (!*key) {
    return fail("generated key did not serialize");
  }
  auto server = server_config(*certs, **key);
  if (!server) {
    return tl::unexpected(server.error());
  }
  // The certificate text is copied, not moved, because it is still needed for the write below.
  auto m = material_from(*certs, pair->cert_pem, std::move(*server));
  m->generated = true;
  log::info("harbek_server::tls", "generated a self-signed certificate",
            {{"server", identity.server_id_hex()}, {"fingerprint", identity.fingerprint_short()}});
  // The certificate goes last and only its arrival completes the pair: a run stopped before then leaves no
  // certificate, so the next run makes a new pair instead of failing on a certificate whose key was never written.
  fs::remove(cert_path, ec);
  if (auto w = write_private(key_path, pair->key_pem); !w) {
    return tl::unexpected(w.error());
  }
  // If this write fails the new material is dropped, and the key left alone on disk is replaced by
  // the next run.
  if (auto w = write_private(cert_path, pair->cert_pem); !w) {
    return tl::unexpected(w.error());
  }
  return m;
}

}  // namespace harbek::server::tls
