/*
 * Exercises loading and saving of the server configuration against real files. A test lays down a
 * file as raw text, often Config::to_toml() with a line changed, then runs a load, a save or an
 * admin password update and checks the outcome through the file's bytes, its mode bits, the
 * folder's entries or a second load. The fixture gives a test an empty folder named after it, so
 * leftover files can be counted exactly. fake_derive stands in as the derivation function wherever
 * a password has to become a verifier.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "fake_derive.h"
#include "unreadable_paths.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

using testing_support::fake_derive;
using testing_support::ScopedUmask;

namespace fs = std::filesystem;

// Two lower-case digits for a byte, high half first: 0xab gives "ab". Expected salts are built
// with it to compare with the hex text in the configuration.
std::string salt_hex(const Salt& salt) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : salt) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

class ConfigFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("config_save_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was killed may have left its folder behind, and old entries would upset the tests
    // that list or count files.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    // The stream is a temporary, closed at the end of the statement, so the text is on file before
    // the path is returned. An existing file is emptied first but keeps its mode.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type and keeps the permission bits. If stat fails, the zeroed struct gives 0,
    // which equals none of the modes the tests expect.
    return st.st_mode & 0777;
  }
  // A valid file without server_salt_hex.
  static std::string without_salt(Config config) {
    std::string text = config.to_toml();
    const auto at = text.find("server_salt_hex");
    // Erases from the key through its newline, so no blank line stays behind. The key has to be
    // present: erase throws when at is npos.
    text.erase(at, text.find('\n', at) + 1 - at);
    return text;
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order, and callers compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(ConfigFiles, LoadSettlesTheSaltInMemoryOnly) {
  Config with_join = Config::defaults();
  // With no server salt in the file, load takes the one of the join password, since the join
  // verifier was derived under it. The upper-case digits show that it is put into lower case on
  // the way.
  with_join.join = {true, "00112233445566778899AABBCCDDEEFF", std::string(64, 'a')};
  const auto join_path = write("join.toml", without_salt(with_join));
  const std::string before = read(join_path);
  auto loaded = Config::load(join_path);
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(loaded->server_salt_hex, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(read(join_path), before);

  // With no join password to take a salt from, a load draws a fresh one, so two loads of the same
  // file differ. 32 hex digits are 16 bytes.
  const auto open_path = write("open.toml", without_salt(Config::defaults()));
  auto first = Config::load(open_path);
  auto second = Config::load(open_path);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->server_salt_hex.size(), 32u);
  EXPECT_NE(first->server_salt_hex, second->server_salt_hex);
  EXPECT_EQ(read(open_path).find("server_salt_hex"), std::string::npos);

  Config upper = Config::defaults();
  // A server salt that the file does hold is kept as written, upper case included.
  upper.server_salt_hex = std::string(32, 'F');
  auto kept = Config::load(write("upper.toml", upper.to_toml()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->server_salt_hex, std::string(32, 'F'));
}

TEST_F(ConfigFiles, LoadFailuresCarryTheirContext) {
  const auto missing = dir_ / "absent.toml";
  auto absent = Config::load(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "reading " + missing.string());

  // The byte 0xff occurs in no valid UTF-8 sequence, so the load stops before any TOML is parsed.
  const auto bad_bytes = write("bytes.toml", "name = \"\xff\"\n");
  auto not_utf8 = Config::load(bad_bytes);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().chain(),
            (std::vector<std::string>{"reading " + bad_bytes.string(), "stream did not contain valid UTF-8"}));

  for (const auto& c : testing_support::unreadable_paths(dir_)) {
    auto refused = Config::load(c.path);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().chain(), (std::vector<std::string>{"reading " + c.path.string(), c.cause}))
        << c.name << ": " << refused.error().report();
  }

  const auto empty = write("empty.toml", "");
  auto parsed = Config::load(empty);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().chain(),
            (std::vector<std::string>{"parsing " + empty.string(),
                                      "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `name`\n"}));

  // A name of blanks counts as empty. The text itself parses, so the error comes from validation
  // and carries neither a "reading" nor a "parsing" context.
  Config invalid = Config::defaults();
  invalid.name = " ";
  auto refused = Config::load(write("invalid.toml", invalid.to_toml()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), (std::vector<std::string>{"server name must not be empty"}));
}

TEST_F(ConfigFiles, SaveCreatesDirectoriesAndReadsBackEqual) {
  Config config = Config::defaults();
  config.motd = "hello";
  // Neither a nor a/b exists yet, so the save has to create both levels.
  const auto path = dir_ / "a" / "b" / "harbek.toml";
  ASSERT_TRUE(config.save(path));
  auto loaded = Config::load(path);
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(*loaded, config);

  // A plain file where a folder is needed makes creation fail for root as well, which taking away
  // permissions would not.
  write("plain_file", "x");
  const auto under_file = dir_ / "plain_file" / "harbek.toml";
  auto failed = config.save(under_file);
  ASSERT_FALSE(failed);
  // The chain runs from the outermost context inwards. Its size is checked first because the next
  // lines index it; what follows the second entry is left open.
  ASSERT_GE(failed.error().chain().size(), 2u);
  EXPECT_EQ(failed.error().chain()[0], "writing " + under_file.string());
  EXPECT_EQ(failed.error().chain()[1], "creating " + (dir_ / "plain_file").string());
}

TEST_F(ConfigFiles, PrivatePeersAreCheckedWhenLoadedAndKeptWhenSaved) {
  // The file the defaults write, with `line` in place of their own private_peers.
  const auto with_friends_line = [](const std::string& line) {
    std::string text = Config::defaults().to_toml();
    // TOML forbids the same key twice in a table, so the default line has to go before another
    // takes its place.
    const std::string none = "private_peers = []\n";
    if (const auto at = text.find(none); at != std::string::npos) {
      text.erase(at, none.size());
    }
    // The new line lands in [friends] because it goes right after that table's max_per_user line.
    // The literal must match to_toml() to the letter, or find returns npos and the insert position
    // wraps round.
    const std::string last_friends_key = "max_per_user = 200\n";
    text.insert(text.find(last_friends_key) + last_friends_key.size(), line);
    return text;
  };
  // Written in the writer's own layout, so the same string serves as input and as the text
  // expected in the saved file.
  const std::string opened = "private_peers = [\n    \"127.0.0.0/8\",\n    \"::1/128\",\n    \"10.20.0.0/16\",\n]\n";
  auto loaded = Config::load(write("opened.toml", with_friends_line(opened)));
  ASSERT_TRUE(loaded) << loaded.error().report();
  const auto saved = dir_ / "saved.toml";
  ASSERT_TRUE(loaded->save(saved));
  EXPECT_NE(read(saved).find("[friends]\nenabled = true\n"), std::string::npos);
  EXPECT_NE(read(saved).find(opened), std::string::npos) << "the ranges were not written back:\n" << read(saved);
  auto again = Config::load(saved);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(*again, *loaded);

  const std::pair<std::string, std::string> refused[] = {
      {"10.0.0.0/33", "the prefix must be a number from 0 to 32"},
      {"fd00::/129", "the prefix must be a number from 0 to 128"},
      {"10.0.0.0/x", "the prefix must be a number from 0 to 32"},
      {"10.0.0.0/", "the prefix must be a number from 0 to 32"},
      {"10.0.0.1/8", "the address has bits set past its prefix (the range is 10.0.0.0/8)"},
      {"10.0.0.0", "it needs a /prefix, as in 10.0.0.0/8 or fd00::/8"},
      {"localhost/8", "what comes before the / is no IP address"},
      {"127.1/16", "what comes before the / is no IP address"},
      {"", "it needs a /prefix, as in 10.0.0.0/8 or fd00::/8"},
  };
  for (const auto& [range, why] : refused) {
    // The first range is valid, so the error has to name the entry at fault and not simply the
    // first of the list.
    const std::string line = "private_peers = [\"127.0.0.0/8\", \"" + range + "\"]\n";
    const auto path = write("refused.toml", with_friends_line(line));
    auto failed = Config::load(path);
    ASSERT_FALSE(failed) << "\"" << range << "\" was taken as a range";
    EXPECT_EQ(failed.error().chain(),
              (std::vector<std::string>{"[friends] private_peers: \"" + range + "\" is not a CIDR range: " + why}));
  }
}

TEST_F(ConfigFiles, WritePrivateKeepsSecretsFromOtherUsers) {
  const auto fresh = dir_ / "fresh.toml";
  ASSERT_TRUE(write_private(fresh, "a = 1\n"));
  EXPECT_EQ(mode_of(fresh), 0600u);

  const auto shared = write("shared.toml", "old");
  ::chmod(shared.c_str(), 0640);
  ASSERT_TRUE(write_private(shared, "new"));
  EXPECT_EQ(mode_of(shared), 0600u);
  EXPECT_EQ(read(shared), "new");

  const auto target = write("target.toml", "old");
  const auto link = dir_ / "link.toml";
  fs::create_symlink(target, link);
  ASSERT_TRUE(write_private(link, "through the link"));
  // The write has to follow the link: a rename onto the link's own path would replace it with a
  // plain file and leave the target old.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(target), "through the link");

  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) {
    ++files;
  }
  // The four are fresh.toml, shared.toml, target.toml and the link. directory_iterator lists dot
  // files too, so a hidden temporary file would make five.
  EXPECT_EQ(files, 4u) << "a temporary file was left behind";
}

TEST_F(ConfigFiles, SavesTightenModesAndNeverLoosenThem) {
  struct Case {
    mode_t before;  // 0 for no file yet
    unsigned after;
  };
  // Group and other bits are taken away, while 0400 stays 0400, as 0600 would give the owner a
  // right the file did not have. That save still succeeds, although the old file is read-only.
  const Case cases[] = {{0, 0600}, {0644, 0600}, {0666, 0600}, {0640, 0600}, {0600, 0600}, {0400, 0400}};
  // Umask 000 takes nothing away from a requested mode, so the private modes must come from the
  // save itself and not from the environment.
  for (const mode_t mask : {mode_t{000}, mode_t{022}}) {
    const ScopedUmask umask(mask);
    for (const Case& c : cases) {
      // The modes are printed in decimal: umask 022 reads as 18 and mode 0644 as 420.
      SCOPED_TRACE("umask " + std::to_string(mask) + ", mode before " + std::to_string(c.before));
      const auto path = dir_ / "new" / "harbek.toml";
      // The folder goes as well, so that the case without a file also shows the mode of a newly
      // made parent.
      fs::remove_all(dir_ / "new");
      if (c.before != 0) {
        fs::create_directories(path.parent_path());
        write("new/harbek.toml", "old");
        ::chmod(path.c_str(), c.before);
      }
      ASSERT_TRUE(Config::defaults().save(path));
      EXPECT_EQ(mode_of(path), c.after);
      if (c.before == 0) {
        EXPECT_EQ(mode_of(path.parent_path()), 0700u) << "a folder made for the secrets is the owner's alone";
      }
    }
  }
}

TEST_F(ConfigFiles, AFailedSaveLeavesNoTemporaryFile) {
  const auto path = write("harbek.toml", "old");
  // Clears the hook however the test ends, including the early return of a failed ASSERT;
  // otherwise it would fail the saves of later tests in the same process.
  struct Reset {
    ~Reset() { files::set_before_move(nullptr); }
  } reset;
  files::set_before_move([](const fs::path&) -> Result<void> { return fail("disk full"); });
  auto failed = Config::defaults().save(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), (std::vector<std::string>{"writing " + path.string(), "disk full"}));
  // The hook has to be off here, or the next save would fail on it and not get as far as the
  // rename.
  files::set_before_move(nullptr);

  // A folder in the file's place fails the rename itself.
  const auto folder = dir_ / "folder.toml";
  fs::create_directories(folder / "inside");
  EXPECT_FALSE(Config::defaults().save(folder));
  EXPECT_EQ(read(path), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"folder.toml", "harbek.toml"})) << "a temporary file was left";
}

TEST_F(ConfigFiles, ASaveRemovesTheTemporaryFilesOfKilledSaves) {
  const auto path = write("harbek.toml", "old");
  // Of these four files just the first may go. The second is locked below, the third does not end
  // in hex digits as a temporary name does, and the fourth belongs to other.toml.
  write(".harbek.toml.tmp-0123456789abcdef", "admin secrets of a killed save");
  write(".harbek.toml.tmp-fedcba9876543210", "a save that is still running");
  write(".harbek.toml.tmp-not-a-temp-file", "the operator's");
  write(".other.toml.tmp-0123456789abcdef", "another file's");
  // A live writer holds a lock on its temporary file.
  const int live = ::open((dir_ / ".harbek.toml.tmp-fedcba9876543210").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  // A flock lock belongs to the open file description, so it also conflicts with a save in this
  // same process that opens the file anew. A POSIX fcntl lock would not, as it belongs to the
  // process. The descriptor stays open until the save is done, because closing it gives up the
  // lock.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  ASSERT_TRUE(Config::defaults().save(path));
  ::close(live);
  EXPECT_EQ(entries(), (std::vector<std::string>{".harbek.toml.tmp-fedcba9876543210", ".harbek.toml.tmp-not-a-temp-file",
                                                 ".other.toml.tmp-0123456789abcdef", "harbek.toml"}));
}

TEST_F(ConfigFiles, PasswordSettersDeriveUnderTheRightSalt) {
  Config config = Config::defaults();
  config.server_salt_hex = "";
  // An empty password resets the join section to its default and draws no server salt.
  ASSERT_TRUE(config.set_join_password("", fake_derive));
  EXPECT_EQ(config.join, PasswordSection{});
  EXPECT_EQ(config.server_salt_hex, "");

  // The first real password needs a salt, so the setter fills in the missing server salt and
  // derives the join verifier under it. The 64 hex digits are 32 bytes.
  ASSERT_TRUE(config.set_join_password("open sesame", fake_derive));
  EXPECT_TRUE(config.join.enabled);
  EXPECT_EQ(config.join.salt_hex, config.server_salt_hex);
  EXPECT_EQ(config.join.verifier_hex.size(), 64u);

  ASSERT_TRUE(config.set_admin_password("root", fake_derive));
  // The admin salt is computed from the server salt but differs from it, so one password used for
  // both join and admin does not give both the same salt.
  EXPECT_EQ(config.admin.salt_hex, salt_hex(Config::admin_salt_for(*config.server_salt())));
  EXPECT_NE(config.admin.salt_hex, config.server_salt_hex);
  EXPECT_TRUE(config.validate());

  // A failed derivation must leave the old admin section whole, not half replaced.
  const PasswordSection before = config.admin;
  auto failed = config.set_admin_password("x", [](std::string_view, const Salt&) -> Result<Verifier> {
    return fail("out of memory");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), (std::vector<std::string>{"deriving the password verifier material", "out of memory"}));
  EXPECT_EQ(config.admin, before);
}

TEST_F(ConfigFiles, RunTimeAdminPasswordKeepsTheFileAsTheOperatorLeftIt) {
  Config on_disk = Config::defaults();
  const auto path = write("harbek.toml", without_salt(on_disk));
  auto running = Config::load(path);
  ASSERT_TRUE(running);
  // These two values exist in the running server's memory alone and must not reach the file with
  // the password.
  running->insecure = true;  // --insecure for this run
  running->client_dir = "/tmp/dev-client";

  Config edited = on_disk;  // the operator edits the file while the server runs
  edited.name = "Renamed";
  // The file now differs from what the server loaded, so the save has to start from the file's
  // present contents to keep the new name.
  write("harbek.toml", without_salt(edited));

  ASSERT_TRUE(save_admin_password(path, *running, "pw", fake_derive));
  auto saved = Config::load(path);
  ASSERT_TRUE(saved) << saved.error().report();
  EXPECT_EQ(saved->name, "Renamed");
  EXPECT_FALSE(saved->insecure);
  EXPECT_EQ(saved->client_dir, on_disk.client_dir);
  // The file has no server salt, and loading it again would draw a different one. The running salt
  // has to be written along with the password, since the admin salt is computed from it.
  EXPECT_EQ(saved->server_salt_hex, running->server_salt_hex);
  EXPECT_EQ(saved->admin.salt_hex, salt_hex(Config::admin_salt_for(*running->server_salt())));
  EXPECT_TRUE(saved->admin.enabled);

  // A file that does not parse is refused and left byte for byte, so a half-finished edit is not
  // lost.
  write("harbek.toml", "broken = \n");
  auto refused = save_admin_password(path, *running, "pw2", fake_derive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the configuration file no longer loads");
  EXPECT_EQ(read(path), "broken = \n");
}

TEST_F(ConfigFiles, RunTimeAdminVerifierChangesOnlyTheAdminTable) {
  Verifier verifier{};
  verifier.fill(0xab);
  struct Case {
    std::string name;
    std::string running_admin_salt;  // empty: the running [admin] has none
  };
  const Case cases[] = {
      {"an admin salt is kept", std::string(32, 'c')},
      {"a missing admin salt is derived from the server salt", ""},
  };
  for (const Case& c : cases) {
    Config on_disk = Config::defaults();
    on_disk.name = "Renamed";
    const auto path = write("harbek.toml", on_disk.to_toml());
    // The copy shares the server salt with the file, without which save_admin_verifier refuses.
    Config running = on_disk;
    running.name = "At start";
    running.insecure = true;
    // The verifier arrives already derived, so the salt saved beside it must be the running one.
    // The 32 times 'c' appears nowhere in the file, which shows where the saved salt comes from.
    running.admin.salt_hex = c.running_admin_salt;

    ASSERT_TRUE(save_admin_verifier(path, running, verifier)) << c.name;
    auto saved = Config::load(path);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().report();
    EXPECT_EQ(saved->name, "Renamed") << c.name;
    EXPECT_FALSE(saved->insecure) << c.name;
    EXPECT_TRUE(saved->admin.enabled) << c.name;
    std::string expected_hex;
    for (int i = 0; i < 32; ++i) {
      expected_hex += "ab";
    }
    EXPECT_EQ(saved->admin.verifier_hex, expected_hex) << c.name;
    const std::string expected_salt = c.running_admin_salt.empty()
                                          ? salt_hex(Config::admin_salt_for(*running.server_salt()))
                                          : c.running_admin_salt;
    EXPECT_EQ(saved->admin.salt_hex, expected_salt) << c.name;
  }
}

TEST_F(ConfigFiles, RunTimeAdminVerifierRefusesAFileWhoseSaltChanged) {
  Config on_disk = Config::defaults();
  const auto path = write("harbek.toml", on_disk.to_toml());
  const std::string before = read(path);
  Config running = Config::defaults();  // another fresh salt
  ASSERT_NE(running.server_salt_hex, on_disk.server_salt_hex);
  // The verifier's content does not matter, as the salts are at odds. Saved into this file, a
  // verifier made under the running salt would stand beside a server salt it does not belong to.
  auto refused = save_admin_verifier(path, running, Verifier{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the server salt in " + path.string() + " changed since start; restart the server first");
  EXPECT_EQ(read(path), before);
}

}  // namespace
}  // namespace harbek::server
