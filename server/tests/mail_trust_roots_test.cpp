#include "mail/trust_roots.h"

#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail_relay_support.h"

namespace harbek::server::mail {
namespace {

using testing_support::RelayPki;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

int certificates_in(const RootStore& store) {
  return store ? sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())) : 0;
}

std::string pem_of_new_authority(const char* name) {
  auto made = selftest::TestAuthority::create(name);
  EXPECT_TRUE(made);
  return made ? made->cert_pem() : std::string();
}

TEST(TrustRoots, a_bundle_yields_each_certificate_that_decodes_and_passes_over_the_rest) {
  const std::string a = pem_of_new_authority("a");
  const std::string b = pem_of_new_authority("b");
  const std::string c = pem_of_new_authority("c");
  std::string broken = b;
  broken.replace(broken.find('\n') + 5, 4, "!!!!");
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n";
  const std::string unended = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  struct Case {
    const char* name;
    std::string text;
    int certificates;
  };
  const Case cases[] = {
      {"three good ones with comments", "# roots\n" + a + "text between\n" + b + c, 3},
      {"one malformed block among good ones", a + broken + c, 2},
      {"a block that never ends, then a good one", a + unended + c, 2},
      {"a key is not a certificate", key + a, 1},
      {"only a key", key, 0},
      {"only a malformed block", broken, 0},
      {"empty", "", 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir.path() / "bundle.pem", c.text);
    EXPECT_EQ(certificates_in(roots_from(dir.path() / "bundle.pem")), c.certificates) << c.name;
  }
  EXPECT_EQ(roots_from(dir.path() / "missing.pem"), nullptr);
  EXPECT_EQ(roots_from(dir.path()), nullptr) << "a folder is not a bundle";
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(roots_from(dir.path() / "pipe"), nullptr) << "a pipe is not a bundle (nor a reason to wait)";
}

TEST(TrustRoots, the_variable_alone_decides_else_the_first_bundle_that_yields_a_root) {
  TempDir dir;
  const std::string one = pem_of_new_authority("one");
  write_file(dir.path() / "one.pem", one);
  write_file(dir.path() / "two.pem", one + pem_of_new_authority("two"));
  write_file(dir.path() / "none.pem", "no certificates here\n");
  const std::string none = (dir.path() / "none.pem").string();
  const std::string missing = (dir.path() / "missing.pem").string();
  const std::string first = (dir.path() / "one.pem").string();
  const std::string second = (dir.path() / "two.pem").string();
  const std::vector<std::string_view> usable_last = {missing, none, second};
  const std::vector<std::string_view> nothing = {missing, none};
  const std::string nothing_found = "no system certificate bundle found in [\"" + missing + "\", \"" + none +
                                    "\"], so TLS to the mail relay cannot be verified";
  struct Case {
    const char* name;
    RootsPlaces places;
    std::string outcome;
  };
  const Case cases[] = {
      {"the first bundle that yields", {std::nullopt, usable_last}, "2 roots"},
      {"the variable over the bundles", {first, usable_last}, "1 roots"},
      {"a variable naming a missing file", {missing, usable_last},
       "no system certificate bundle found in [\"" + missing + "\", \"" + none + "\", \"" + second +
           "\"], so TLS to the mail relay cannot be verified"},
      {"no bundle yields", {std::nullopt, nothing}, nothing_found},
  };
  for (const Case& c : cases) {
    for (const bool cached : {false, true}) {
      RootsCache cache;
      auto roots = relay_roots(c.places, cached ? &cache : nullptr);
      const std::string outcome =
          roots ? std::to_string(certificates_in(*roots)) + " roots" : roots.error().message();
      EXPECT_EQ(outcome, c.outcome) << c.name << (cached ? ", cached" : "");
    }
  }
}

TEST(TrustRoots, the_environment_names_the_file_only_when_its_value_is_unicode) {
  {
    ScopedEnv set(std::string(kRootsVariable), "/nowhere/roots.pem");
    EXPECT_EQ(RootsPlaces::from_environment().variable, "/nowhere/roots.pem");
  }
  {
    ScopedEnv set(std::string(kRootsVariable), std::string("/nowhere/\xff.pem"));
    EXPECT_EQ(RootsPlaces::from_environment().variable, std::nullopt);
  }
  {
    ScopedEnv unset(std::string(kRootsVariable), std::nullopt);
    const RootsPlaces places = RootsPlaces::from_environment();
    EXPECT_EQ(places.variable, std::nullopt);
    EXPECT_EQ(std::vector<std::string_view>(places.bundles.begin(), places.bundles.end()),
              (std::vector<std::string_view>{"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                             "/etc/ssl/cert.pem"}));
  }
  RelayPki pki;
  ScopedEnv set(std::string(kRootsVariable), pki.roots_file.string());
  EXPECT_TRUE(relay_tls_client(nullptr)) << "the authority's own file did not make a client";
}

TEST(TrustRoots, the_cache_reads_a_file_again_once_it_changed) {
  TempDir dir;
  const auto path = dir.path() / "roots.pem";
  const std::string a = pem_of_new_authority("a");
  write_file(path, a);
  RootsCache cache;
  const RootStore first = cache.roots(path);
  ASSERT_EQ(certificates_in(first), 1);
  EXPECT_EQ(cache.roots(path), first) << "an unchanged file was read again";

  const std::string b = pem_of_new_authority("b");
  write_file(path, a + b);
  const RootStore grown = cache.roots(path);
  EXPECT_EQ(certificates_in(grown), 2) << "a file of a new size was not read again";

  // The same size, written within the same tick of a coarse clock: only the time tells.
  std::string same_size = b + a;
  write_file(path, same_size);
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
  const RootStore rewritten = cache.roots(path);
  EXPECT_NE(rewritten, grown) << "a file with a new modification time was not read again";
  EXPECT_EQ(certificates_in(rewritten), 2);

  std::filesystem::remove(path);
  EXPECT_EQ(cache.roots(path), nullptr) << "a removed file still yields its old roots";
}

}  // namespace
}  // namespace harbek::server::mail
