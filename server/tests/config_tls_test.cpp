#include "config/tls.h"

#include <arpa/inet.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/files.h"
#include "config/identity.h"
#include "log.h"
#include "temp_dir.h"

namespace harbek::server::tls {
namespace {

namespace asio = boost::asio;
using testing_support::TempDir;

Config config_in(const TempDir& dir, std::string name = "chat", std::string bind = "0.0.0.0") {
  Config c = Config::defaults();
  c.data_dir = (dir.path() / "data").string();
  c.name = std::move(name);
  c.bind = std::move(bind);
  return c;
}

const ServerIdentity& identity() {
  static const ServerIdentity id = ServerIdentity::from_seed({1});
  return id;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr parse(const Der& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS " + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName))));
    } else if (g->type == GEN_IPADD) {
      char text[64];
      const int family = ASN1_STRING_length(g->d.iPAddress) == 4 ? AF_INET : AF_INET6;
      inet_ntop(family, ASN1_STRING_get0_data(g->d.iPAddress), text, sizeof text);
      out.push_back(std::string("IP ") + text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string subject_entry(X509* cert, int nid) {
  char buf[256];
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
  return buf;
}

TEST(TlsMaterial, GeneratesOnceThenReadsTheStoredPair) {
  TempDir dir;
  const Config config = config_in(dir);
  log::Capture capture;
  auto first = load_or_generate(config, identity());
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_TRUE(first->generated);
  EXPECT_FALSE(first->from_files);
  ASSERT_EQ(capture.count("generated a self-signed certificate"), 1u);
  EXPECT_EQ(capture.records()[0].field("server"), identity().server_id_hex());
  EXPECT_EQ(capture.records()[0].field("fingerprint"), identity().fingerprint_short());

  auto second = load_or_generate(config, identity());
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_TRUE(second->from_files);
  EXPECT_FALSE(second->generated);
  EXPECT_EQ(second->cert_fingerprint, first->cert_fingerprint);
  EXPECT_EQ(second->cert_fingerprint_full, first->cert_fingerprint_full);
  EXPECT_EQ(second->cert_sha256_hex, first->cert_sha256_hex);
  EXPECT_EQ(capture.count("generated a self-signed certificate"), 1u);

  // The three forms agree.
  std::string compact = first->cert_fingerprint_full;
  std::erase(compact, ' ');
  EXPECT_EQ(compact, first->cert_sha256_hex);
  std::string short_digits = first->cert_fingerprint;
  std::erase(short_digits, ' ');
  EXPECT_EQ(short_digits, compact.substr(0, 32));
  EXPECT_EQ(first->cert_fingerprint.size(), 39u);
}

TEST(TlsMaterial, GeneratedCertificateNamesAndValidity) {
  struct Case {
    std::string name, bind;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"10.0.0.5", "0.0.0.0", {"DNS localhost", "IP 127.0.0.1", "IP ::1", "IP 10.0.0.5"}},
      {"chat", "192.168.1.2", {"DNS localhost", "IP 127.0.0.1", "IP ::1", "IP 192.168.1.2"}},
      {"chat", "127.0.0.1", {"DNS localhost", "IP 127.0.0.1", "IP ::1", "IP 127.0.0.1"}},
      {"chat", "::", {"DNS localhost", "IP 127.0.0.1", "IP ::1"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const Config config = config_in(dir, c.name, c.bind);
    auto m = load_or_generate(config, identity());
    ASSERT_TRUE(m) << m.error().report();
    auto certs = read_certificates(m->cert_pem);
    ASSERT_TRUE(certs);
    ASSERT_EQ(certs->size(), 1u);
    auto cert = parse(certs->front());
    EXPECT_EQ(alt_names(cert.get()), c.names) << c.name << " / " << c.bind;
    EXPECT_EQ(subject_entry(cert.get(), NID_commonName), c.name);
    EXPECT_EQ(subject_entry(cert.get(), NID_organizationName), "Harbek");
    ASN1_TIME* from = ASN1_TIME_new();
    ASN1_TIME* until = ASN1_TIME_new();
    ASN1_TIME_set_string_X509(from, "19750101000000Z");
    ASN1_TIME_set_string_X509(until, "40960101000000Z");
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert.get()), from), 0);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert.get()), until), 0);
    ASN1_TIME_free(from);
    ASN1_TIME_free(until);
  }
}

TEST(TlsMaterial, OnlyTheKeyFileLeftMeansANewPair) {
  TempDir dir;
  const Config config = config_in(dir);
  ASSERT_TRUE(files::create_parent_dirs(config.generated_key_path()));
  ASSERT_TRUE(files::replace_file(config.generated_key_path(), "stale"));
  auto m = load_or_generate(config, identity());
  ASSERT_TRUE(m) << m.error().report();
  EXPECT_TRUE(m->generated);
  EXPECT_NE(files::read_text(config.generated_key_path())->find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(config.generated_cert_path()));
}

TEST(TlsMaterial, AGenerationStoppedHalfWayLeavesNoPairThatBlocksTheNextRun) {
  // Each case fails the write of one file of the pair, over a stale key an earlier run left.
  static std::string failing;
  for (const char* file : {"tls_key.pem", "tls_cert.pem"}) {
    SCOPED_TRACE(file);
    TempDir dir;
    const Config config = config_in(dir);
    ASSERT_TRUE(files::create_parent_dirs(config.generated_key_path()));
    ASSERT_TRUE(files::replace_file(config.generated_key_path(), "stale"));
    failing = std::string(".") + file + ".tmp-";
    files::set_before_move([](const std::filesystem::path& temp) -> Result<void> {
      if (temp.filename().string().rfind(failing, 0) == 0) {
        return fail("disk full");
      }
      return {};
    });
    auto stopped = load_or_generate(config, identity());
    files::set_before_move(nullptr);
    ASSERT_FALSE(stopped);
    auto next = load_or_generate(config, identity());
    ASSERT_TRUE(next) << next.error().report();
    EXPECT_TRUE(next->generated) << "a half-written pair was read as whole";
  }
}

// A self-signed certificate for `key`, for the pairs the tests need beyond the generated one.
std::string self_signed(EVP_PKEY* key, const char* cn) {
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  X509_free(x);
  return pem;
}

template <class Write>
std::string key_pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

// The key's own PEM form: "EC PRIVATE KEY" (SEC1) or "RSA PRIVATE KEY" (PKCS#1).
void write_traditional(BIO* bio, EVP_PKEY* key) {
  OSSL_ENCODER_CTX* enc =
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr);
  OSSL_ENCODER_to_bio(enc, bio);
  OSSL_ENCODER_CTX_free(enc);
}

TEST(TlsMaterial, LoadPairFailuresAndKeyForms) {
  TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  const auto key = dir.path() / "key.pem";
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  EVP_PKEY* other = EVP_EC_gen("P-256");
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  const std::string ec_cert = self_signed(ec, "leaf");
  const std::string pkcs8 =
      key_pem([&](BIO* b) { PEM_write_bio_PKCS8PrivateKey(b, ec, nullptr, nullptr, 0, nullptr, nullptr); });
  const std::string sec1 = key_pem([&](BIO* b) { write_traditional(b, ec); });
  const std::string pkcs1 = key_pem([&](BIO* b) { write_traditional(b, rsa); });
  ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  const std::string encrypted = key_pem([&](BIO* b) {
    PEM_write_bio_PKCS8PrivateKey(b, ec, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("secret"));
  });
  const std::string other_key =
      key_pem([&](BIO* b) { PEM_write_bio_PKCS8PrivateKey(b, other, nullptr, nullptr, 0, nullptr, nullptr); });

  struct Case {
    std::string cert_text, key_text;
    std::string error;  // outermost message; empty for success
  };
  const Case cases[] = {
      {ec_cert, pkcs8, ""},
      {ec_cert, sec1, ""},
      {self_signed(rsa, "rsa"), pkcs1, ""},
      {pkcs8, pkcs8, cert.string() + " contains no certificate"},
      {ec_cert, ec_cert, key.string() + " contains no private key"},
      {ec_cert, encrypted, "parsing the private key PEM"},
      {ec_cert, other_key, "TLS certificate and key"},
      {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", pkcs8, "parsing the certificate PEM"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files::replace_file(cert, c.cert_text));
    ASSERT_TRUE(files::replace_file(key, c.key_text));
    auto pair = load_pair(cert, key);
    if (c.error.empty()) {
      EXPECT_TRUE(pair) << pair.error().report();
    } else {
      ASSERT_FALSE(pair) << c.error;
      EXPECT_EQ(pair.error().message(), c.error) << pair.error().report();
    }
  }
  // A leaf and two more certificates stay in file order; the fingerprints are the leaf's.
  const std::string chain = ec_cert + self_signed(other, "middle") + self_signed(rsa, "root");
  ASSERT_TRUE(files::replace_file(cert, chain));
  ASSERT_TRUE(files::replace_file(key, pkcs8));
  auto pair = load_pair(cert, key);
  ASSERT_TRUE(pair) << pair.error().report();
  ASSERT_EQ(pair->certs.size(), 3u);
  EXPECT_EQ(subject_entry(parse(pair->certs[1]).get(), NID_commonName), "middle");
  auto m = from_pem_files(cert, key);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cert_fingerprint, fingerprint_short(pair->certs[0]));
  EXPECT_EQ(m->cert_pem, chain);
  EXPECT_FALSE(m->generated || m->from_files);
  EVP_PKEY_free(ec);
  EVP_PKEY_free(other);
  EVP_PKEY_free(rsa);
}

TEST(TlsMaterial, OperatorPairMustBeWhole) {
  TempDir dir;
  Config config = config_in(dir);
  config.tls_cert = "cert.pem";
  config.tls_key = "";
  auto m = load_or_generate(config, identity());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "tls_cert and tls_key must both be set, or neither one so a self-signed certificate is generated");
}

// Connects with a client pinned to one protocol version, offering TLS 1.2 suites in the order of
// `ciphers` when given; answers the negotiated version (0 on refusal) and suite.
struct HandshakeResult {
  int version = 0;
  bool alpn_selected = false;
  std::string cipher;
};

HandshakeResult handshake(const ServerConfig& server, int version, const char* ciphers = nullptr) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread server_side([&] {
    asio::ip::tcp::socket socket(io);
    acceptor.accept(socket);
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *server);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
  });
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);  // or OpenSSL never offers TLS 1.1 and the refusal proves nothing
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  static const unsigned char alpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
  if (ciphers != nullptr) {
    SSL_CTX_set_cipher_list(ctx, ciphers);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, client.native_handle());
  HandshakeResult result;
  if (SSL_connect(ssl) == 1) {
    result.version = SSL_version(ssl);
    const unsigned char* selected = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &selected, &len);
    result.alpn_selected = len != 0;
    result.cipher = SSL_get_cipher_name(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  client.close();
  server_side.join();
  return result;
}

TEST(TlsMaterial, ServesTls13AndTls12OnlyWithoutAlpn) {
  TempDir dir;
  auto m = load_or_generate(config_in(dir), identity());
  ASSERT_TRUE(m) << m.error().report();
  const auto v13 = handshake(m->server_config, TLS1_3_VERSION);
  EXPECT_EQ(v13.version, TLS1_3_VERSION);
  EXPECT_FALSE(v13.alpn_selected);
  EXPECT_EQ(handshake(m->server_config, TLS1_2_VERSION).version, TLS1_2_VERSION);
  EXPECT_EQ(handshake(m->server_config, TLS1_1_VERSION).version, 0);
}

TEST(TlsMaterial, TheServerPicksItsOwnSuiteOrderWithAeadFirstAndKeepsCbcForOldClients) {
  TempDir dir;
  auto m = load_or_generate(config_in(dir), identity());
  ASSERT_TRUE(m) << m.error().report();
  struct Case {
    const char* offered;
    std::string chosen;
  };
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES128-SHA"},
  };
  for (const Case& c : cases) {
    const auto shaken = handshake(m->server_config, TLS1_2_VERSION, c.offered);
    EXPECT_EQ(shaken.version, TLS1_2_VERSION) << c.offered;
    EXPECT_EQ(shaken.cipher, c.chosen) << c.offered;
  }
}

}  // namespace
}  // namespace harbek::server::tls
