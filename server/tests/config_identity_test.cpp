#include "config/identity.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/files.h"
#include "temp_dir.h"
#include "unreadable_paths.h"

namespace harbek::server {
namespace {

using testing_support::TempDir;

std::string read(const std::filesystem::path& p) { return *files::read_text(p); }

void write(const std::filesystem::path& p, const std::string& text) { ASSERT_TRUE(files::replace_file(p, text)); }

TEST(Identity, CreatesOnceThenLoadsTheSameIdentity) {
  TempDir dir;
  const auto path = dir.path() / "data" / "identity.json";
  auto created = ServerIdentity::load_or_create(path, "My Server");
  ASSERT_TRUE(created) << created.error().report();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = ServerIdentity::load_or_create(path, "Another Name");
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(*loaded, *created);

  const std::string text = read(path);
  const std::string prefix = "{\n  \"server_id_hex\": \"" + created->server_id_hex() + "\",\n  \"ed25519_seed_hex\": \"";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_NE(text.find("\",\n  \"name\": \"My Server\",\n  \"created_at_ms\": "), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(read(path), text) << "a loaded file is never rewritten";
}

TEST(Identity, TextFormsAndDerivation) {
  const auto a = ServerIdentity::from_seed({});
  EXPECT_EQ(a, ServerIdentity::from_seed({}));
  EXPECT_EQ(a.server_id_hex().size(), 64u);
  EXPECT_EQ(a.fingerprint_short().size(), 39u);
  EXPECT_EQ(a.fingerprint_full().size(), 71u);
  EXPECT_EQ(a.fingerprint_full().substr(0, 4), a.fingerprint_short().substr(0, 4));
  EXPECT_NE(ServerIdentity::generate(), ServerIdentity::generate());
  EXPECT_EQ(identity_file_text(a, "n\"x", 5),
            "{\n  \"server_id_hex\": \"" + a.server_id_hex() + "\",\n  \"ed25519_seed_hex\": \"" +
                std::string(64, '0') + "\",\n  \"name\": \"n\\\"x\",\n  \"created_at_ms\": 5\n}");
}

TEST(Identity, ReadingRulesAndFailures) {
  TempDir dir;
  const auto path = dir.path() / "identity.json";
  const auto good = ServerIdentity::from_seed({7});
  const std::string id = good.server_id_hex();
  std::string seed = std::string("07") + std::string(62, '0');
  const auto other = ServerIdentity::from_seed({8}).server_id_hex();
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    std::string text;
    std::vector<std::string> chain;  // empty: loads as `good`
  };
  const std::string p = path.string();
  const Case cases[] = {
      {"{\"server_id_hex\":\"" + id + "\",\"ed25519_seed_hex\":\"" + seed + "\"}", {}},
      {"  {\"server_id_hex\":\"" + upper(id) + "\",\"ed25519_seed_hex\":\"" + upper(seed) + "\",\"extra\":[1]}\n", {}},
      {"{\"server_id_hex\":\"" + id + "\",\"ed25519_seed_hex\":\"" + seed.substr(0, 62) + "\"}",
       {"identity in " + p, "ed25519 seed must be 32 bytes, got 31"}},
      {"{\"server_id_hex\":\"" + id + "\",\"ed25519_seed_hex\":\"" + seed.substr(0, 63) + "\"}",
       {"identity in " + p, "ed25519_seed_hex is not hex", "Odd number of digits"}},
      {"{\"server_id_hex\":\"" + id + "\",\"ed25519_seed_hex\":\"z" + seed.substr(1) + "\"}",
       {"identity in " + p, "ed25519_seed_hex is not hex", "Invalid character 'z' at position 0"}},
      {"{\"server_id_hex\":\"" + other + "\",\"ed25519_seed_hex\":\"" + seed + "\"}",
       {"identity in " + p, "server_id does not match the private key in the same file"}},
      {"{\"server_id_hex\":\"" + id.substr(0, 62) + "\",\"ed25519_seed_hex\":\"" + seed + "\"}",
       {"identity in " + p, "server_id does not match the private key in the same file"}},
      {"{\"ed25519_seed_hex\":\"" + seed + "\"}", {"parsing " + p, "missing field `server_id_hex`"}},
      {"{\"name\":\"a\",\"name\":\"b\",\"server_id_hex\":\"" + id + "\",\"ed25519_seed_hex\":\"" + seed + "\"}",
       {"parsing " + p, "duplicate field `name`"}},
      {"{\"server_id_hex\":\"" + id + "\",\"ed25519_seed_hex\":\"" + seed + "\",\"created_at_ms\":-1}",
       {"parsing " + p, "invalid type: an integer, expected u64"}},
      {"{\"a\\u001b[31m\":1,\"a\\u001b[31m\":2,\"server_id_hex\":\"" + id + "\",\"ed25519_seed_hex\":\"" + seed + "\"}",
       {"parsing " + p, "duplicate field `a\\u{1b}[31m`"}},
      {"{\"server_id_hex\":\"" + id + "\",\"ed25519_seed_hex\":\"\\u009b" + seed.substr(2) + "\"}",
       {"identity in " + p, "ed25519_seed_hex is not hex", "Invalid character '\\u{9b}' at position 0"}},
      {"{\"server_id_hex\":\"" + id + "\",\"ed25519_seed_hex\":\"\\u001b" + seed.substr(1) + "\"}",
       {"identity in " + p, "ed25519_seed_hex is not hex", "Invalid character '\\u{1b}' at position 0"}},
  };
  for (const auto& c : cases) {
    write(path, c.text);
    auto r = ServerIdentity::load_or_create(path, "x");
    if (c.chain.empty()) {
      ASSERT_TRUE(r) << r.error().report();
      EXPECT_EQ(*r, good);
      EXPECT_EQ(read(path), c.text);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().chain(), c.chain) << r.error().report();
    }
  }
  write(path, "{\"server_id_hex\":\"" + id + "\",\"ed25519_seed_hex\":\"" + seed + "\"} x");
  auto trailing = ServerIdentity::load_or_create(path, "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "parsing " + p);
}

TEST(Identity, ADirectoryAtThePathFailsAtReading) {
  TempDir dir;
  const auto path = dir.path() / "identity.json";
  std::filesystem::create_directories(path);
  auto r = ServerIdentity::load_or_create(path, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading " + path.string());
}

TEST(Identity, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  for (const auto& c : testing_support::unreadable_paths(dir.path())) {
    auto r = ServerIdentity::load_or_create(c.path, "x");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"reading " + c.path.string(), c.cause}))
        << c.name << ": " << r.error().report();
  }
}

TEST(Identity, AParentThatIsAFileFailsTheCreate) {
  TempDir dir;
  write(dir.path() / "file", "x");
  auto r = ServerIdentity::load_or_create(dir.path() / "file" / "identity.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing " + (dir.path() / "file" / "identity.json").string());
}

}  // namespace
}  // namespace harbek::server
