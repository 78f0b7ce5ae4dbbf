/*
 * Runs the offline commands (fingerprint, admin invite, admin password and news) in process
 * against a server folder in a temporary directory, and checks their output, their error text and
 * what they leave on disk. The fixture saves a configuration and an identity before each test, and
 * its helpers pass the path of that configuration to a command and give back the captured output
 * or the error. The commands work from the files, so a changed config_ has to be saved before the
 * next call can notice it. Some tests then open the store or load the configuration again, to
 * compare what was reported with what was stored.
 */
#include "cli/offline.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_derive.h"

#include "crypto.h"
#include "config/files.h"
#include "config/identity.h"
#include "store/invites.h"
#include "store/news.h"
#include "store/store.h"
#include "temp_dir.h"
#include "config/tls.h"

namespace harbek::server {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::fake_derive;

// A server that was set up in a temporary folder: its configuration file and identity.
class OfflineTest : public ::testing::Test {
 protected:
  // EXPECT is used here because a fatal ASSERT returns from the function, which a constructor does
  // not allow.
  OfflineTest() {
    config_ = Config::defaults();
    config_.data_dir = (dir_.path() / "data").string();
    config_.bind = "10.1.2.3";
    EXPECT_TRUE(config_.save(config_path()));
    auto identity = ServerIdentity::load_or_create(config_.identity_path(), config_.name);
    EXPECT_TRUE(identity);
    identity_ = *identity;
  }

  fs::path config_path() const { return dir_.path() / "harbek.toml"; }
  // Needed after each edit of config_, because the commands are given only the path and do not see
  // this object.
  void save() { ASSERT_TRUE(config_.save(config_path())); }

  // Built from the identity in memory, so a match shows that the command read the same identity
  // back from disk.
  std::string three_lines() const {
    return "server id   " + identity_.server_id_hex() + "\nfingerprint " + identity_.fingerprint_short() +
           "\nfull        " + identity_.fingerprint_full() + "\n";
  }

  Result<std::string> fingerprint(FingerprintArgs args = {}) {
    std::ostringstream out;
    auto done = run_fingerprint(config_path(), args, out);
    if (!done) {
      return tl::unexpected(done.error());
    }
    return out.str();
  }

  // The terminal is marked as not interactive, which is why it can do without a function that
  // turns echo off. The input string stands for what is piped into the command.
  Result<std::string> passwd(AdminPasswdArgs args, std::string input) {
    std::istringstream in(std::move(input));
    std::ostringstream out;
    Terminal terminal{in, out, false, nullptr};
    auto done = run_admin_passwd(config_path(), args, terminal, fake_derive);
    if (!done) {
      return tl::unexpected(done.error());
    }
    return out.str();
  }

  TempDir dir_;
  Config config_;
  ServerIdentity identity_;
};

TEST_F(OfflineTest, FingerprintPrintsTheIdentityAndOneCertificateLine) {
  auto before = fingerprint();
  ASSERT_TRUE(before) << before.error().report();
  EXPECT_EQ(*before, three_lines() + "certificate not generated yet (the first `run` creates it)\n");

  // This creates the certificate in the configured place, so the same command now finds one and
  // prints its fingerprint.
  auto material = tls::load_or_generate(config_, identity_);
  ASSERT_TRUE(material) << material.error().report();
  EXPECT_EQ(*fingerprint(), three_lines() + "certificate " + material->cert_fingerprint + "\n");

  // The temporary stream is closed at the end of the statement, so the bad content is on disk
  // before the command reads it.
  std::ofstream(config_.generated_cert_path()) << "not a certificate";
  auto broken = fingerprint();
  ASSERT_TRUE(broken) << "a certificate that cannot be prepared is only reported";
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // reason in the brackets is left open.
  EXPECT_EQ(broken->rfind(three_lines() + "certificate unavailable (", 0), 0u) << *broken;

  // The broken certificate is still on disk here, so the result also shows that the insecure
  // setting is decided before the file matters.
  config_.insecure = true;
  save();
  EXPECT_EQ(*fingerprint(), three_lines() + "certificate none (this server runs with --insecure)\n");

  // The short form is the full form's first four groups, each cut in two.
  const std::string full = identity_.fingerprint_full();
  // The full form has groups of eight characters with one separator between them, so the groups
  // start at 0, 9, 18 and 27, and their second halves at 4, 13, 22 and 31.
  EXPECT_EQ(identity_.fingerprint_short(), full.substr(0, 4) + " " + full.substr(4, 4) + " " + full.substr(9, 4) +
                                               " " + full.substr(13, 4) + " " + full.substr(18, 4) + " " +
                                               full.substr(22, 4) + " " + full.substr(27, 4) + " " +
                                               full.substr(31, 4));
}

TEST_F(OfflineTest, FingerprintWithoutConfigurationOrIdentity) {
  fs::remove(config_path());
  FingerprintArgs args;
  // Without a configuration file nothing else tells the command where the identity lies.
  args.data_dir = config_.data_dir;
  EXPECT_EQ(*fingerprint(args), three_lines()) << "no configuration, no certificate line";

  std::ostringstream out;
  // With neither a file nor a data folder argument the default folder "data" is used, relative to
  // the working directory. The test therefore needs a working directory without an identity in it.
  auto missing = run_fingerprint(dir_.path() / "none.toml", {}, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no identity at " + (fs::path("data") / "identity.json").string() + ": run `harbek-server setup` first");

  // The JSON is well formed and the seed is valid hex, but "abcd" is only two bytes, so it is the
  // length check that refuses it.
  std::ofstream(config_.identity_path()) << R"({"server_id_hex":"00","ed25519_seed_hex":"abcd","name":"n",)"
                                         << R"("created_at_ms":1})";
  auto short_seed = fingerprint(args);
  ASSERT_FALSE(short_seed);
  EXPECT_EQ(short_seed.error().message(), "the identity file holds a seed that is not 32 bytes");
}

TEST_F(OfflineTest, AdminInviteMintsANewLinkEachTime) {
  std::ostringstream first;
  std::ostringstream second;
  ASSERT_TRUE(run_admin_invite(config_path(), {}, first));
  AdminInviteArgs given;
  given.address = "chat.example.org:443";
  ASSERT_TRUE(run_admin_invite(config_path(), given, second));
  const std::string header = "single-use admin invite (expires in seven days):\n";
  ASSERT_EQ(first.str().rfind(header + "harbek://join?h=10.1.2.3:8443#", 0), 0u) << first.str();
  ASSERT_EQ(second.str().rfind(header + "harbek://join?h=chat.example.org:443#", 0), 0u) << second.str();
  EXPECT_NE(first.str().substr(header.size()), second.str().substr(header.size()));

  // Two links must mean two rows: minting the second neither replaces nor uses up the first.
  auto store = Store::open(config_.database_path(), config_.retention);
  ASSERT_TRUE(store);
  auto invites = (*store)->invites().list_invites();
  ASSERT_TRUE(invites);
  ASSERT_EQ(invites->size(), 2u);
  for (const auto& row : *invites) {
    EXPECT_EQ(row.uses, 0u) << "both stay usable";
    EXPECT_TRUE(row.grants_admin);
  }

  AdminInviteArgs not_utf8;
  // The byte 0xF4 opens a four-byte UTF-8 sequence, but the "s" after it is no continuation byte,
  // so the address is invalid.
  not_utf8.address = "h\xf4st:443";
  std::ostringstream refused_out;
  auto refused = run_admin_invite(config_path(), not_utf8, refused_out);
  ASSERT_FALSE(refused) << "minted a link whose address is not UTF-8: " << refused_out.str();
  EXPECT_EQ(refused.error().message(), "the address is not valid UTF-8");
  EXPECT_EQ((*store)->invites().list_invites().value().size(), 2u) << "a refused invite is not stored";

  // The configuration stays in place, so the only thing the command lacks is the identity.
  fs::remove(config_.identity_path());
  std::ostringstream out;
  auto missing = run_admin_invite(config_path(), {}, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no identity at " + config_.identity_path().string() + ": run `harbek-server setup` first");
}

TEST_F(OfflineTest, AdminPasswdAsksForTheRepeatAndRemovesOnEmpty) {
  AdminPasswdArgs given;
  given.password = "new pw";
  // With the password given as an argument only the repeat is read. The extra space has to count
  // as a difference, so the input must not be trimmed.
  auto mismatch = passwd(given, "new pw \n");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "the two passwords did not match");
  EXPECT_FALSE(Config::load(config_path())->admin.enabled) << "nothing written";

  auto replaced = passwd(given, "new pw\n");
  ASSERT_TRUE(replaced) << replaced.error().report();
  EXPECT_EQ(*replaced, "repeat the new admin password: admin password replaced\n");
  const auto set = Config::load(config_path());
  ASSERT_TRUE(set->admin.enabled);
  // The verifier depends on a salt derived from the server's own salt, so the test derives it
  // again from the saved file and compares the results.
  const Salt admin_salt = Config::admin_salt_for(*set->server_salt());
  EXPECT_EQ(*set->admin.verifier(), *fake_derive("new pw", admin_salt));

  // Nothing is given, so both prompts appear. They share one line because a pipe gets no line
  // break after a hidden answer.
  auto asked = passwd({}, "other\nother\n");
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, "new admin password (no echo): repeat the new admin password: admin password replaced\n");

  AdminPasswdArgs empty;
  // An empty password differs from an absent one: it asks nothing and removes the password at
  // once.
  empty.password = "";
  EXPECT_EQ(*passwd(empty, "never read\n"), "admin password removed\n");
  EXPECT_FALSE(Config::load(config_path())->admin.enabled);

  // Sets a password again, so that the removal below has something to remove.
  ASSERT_TRUE(passwd(given, "new pw\n"));
  EXPECT_EQ(*passwd({}, ""), "new admin password (no echo): admin password removed\n") << "an empty pipe";
  EXPECT_FALSE(Config::load(config_path())->admin.enabled);

  fs::remove(config_path());
  auto no_file = passwd(given, "new pw\n");
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().message(), config_path().string() + " does not exist");
}

TEST_F(OfflineTest, AdminPasswdReportsAChangeOnlyOnceSaved) {
  // The hook outlives the test because it is set for the whole process. Clearing it in a
  // destructor also covers an early return from a failed ASSERT; otherwise saves in later tests
  // would fail too.
  struct Reset {
    ~Reset() { files::set_before_move(nullptr); }
  } reset;
  files::set_before_move([](const fs::path&) -> Result<void> { return fail("disk full"); });
  struct Case {
    const char* password;
    const char* output;  // the prompts only
  };
  for (const Case c : {Case{"new pw", "repeat the new admin password: "}, Case{"", ""}}) {
    SCOPED_TRACE(c.password);
    AdminPasswdArgs args;
    args.password = c.password;
    // Both cases get the same input, but the removal asks nothing and leaves it unread.
    std::istringstream in("new pw\n");
    std::ostringstream out;
    Terminal terminal{in, out, false, nullptr};
    auto failed = run_admin_passwd(config_path(), args, terminal, fake_derive);
    ASSERT_FALSE(failed);
    // The last entry of the chain is the root cause, here the hook's own text; outer layers may
    // add messages before it.
    EXPECT_EQ(failed.error().chain().back(), "disk full");
    EXPECT_EQ(out.str(), c.output) << "a change was reported that was never saved";
  }
}

TEST_F(OfflineTest, NewsOnAServerThatIsNotTheHubOpensNoDatabase) {
  std::ostringstream out;
  NewsArgs list{NewsListArgs{}};
  auto refused = run_news(config_path(), list, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "this server is not the hub, so it has no news");
  // The fixture creates no database, so a file here could only come from the refused command.
  EXPECT_FALSE(fs::exists(config_.database_path()));

  auto missing = run_news(dir_.path() / "none.toml", list, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            (dir_.path() / "none.toml").string() + " does not exist: run `harbek-server setup` first");
}

TEST_F(OfflineTest, NewsAddListAndRemoveOnTheHub) {
  config_.hub.enabled = true;
  save();
  auto news = [&](NewsArgs args) -> Result<std::string> {
    std::ostringstream out;
    auto done = run_news(config_path(), args, out);
    if (!done) {
      return tl::unexpected(done.error());
    }
    return out.str();
  };
  NewsAddArgs item;
  item.title = "  Release day ";
  item.body = "body";
  item.version = "1.2.3";
  // The kind is still at its default, which is not an update, so the version makes the item
  // invalid.
  auto refused = news(NewsArgs{item});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "only an update carries a version");

  NewsAddArgs not_utf8;
  not_utf8.title = "Release \xff";
  not_utf8.body = "body";
  auto unreadable = news(NewsArgs{not_utf8});
  ASSERT_FALSE(unreadable) << "stored a title that is not UTF-8";
  EXPECT_EQ(unreadable.error().message(), "a news title is not valid UTF-8");
  auto listed_after = news(NewsArgs{NewsListArgs{}});
  ASSERT_TRUE(listed_after) << listed_after.error().report();
  EXPECT_EQ(*listed_after, "") << "nothing was stored";

  item.kind = "update";
  item.link = " https://example.org/r ";
  item.published_at = 5000;
  auto added = news(NewsArgs{item});
  ASSERT_TRUE(added) << added.error().report();
  // The command prints the id and a line break; cutting the last character leaves the id for the
  // later steps.
  const std::string id = added->substr(0, added->size() - 1);
  EXPECT_EQ(*added, id + "\n");

  auto store = Store::open(config_.database_path(), config_.retention);
  ASSERT_TRUE(store);
  // Goes straight to the store to get a tab and a line break into a title. The listing separates
  // fields by tabs and items by lines, so it has to print both as spaces.
  ASSERT_TRUE((*store)->news().insert_news("news", "tab\there\nfeed", "b", std::nullopt, std::nullopt, 9000));
  // The newest item comes first, 9000 before 5000, and an absent version or link shows as "-". The
  // id 2 also relies on the refused items having taken no id.
  EXPECT_EQ(*news(NewsArgs{NewsListArgs{}}),
            "2\tnews\t9000\t-\t-\ttab here feed\n" + id + "\tupdate\t5000\t1.2.3\thttps://example.org/r\tRelease day\n");

  // With the two items above this makes 207, more than the 200 lines a listing gives even when the
  // limit asks for 1000.
  for (int i = 0; i < 205; ++i) {
    ASSERT_TRUE((*store)->news().insert_news("news", "t", "b", std::nullopt, std::nullopt, 10000 + i));
  }
  NewsListArgs many;
  many.limit = 1000;
  const std::string listed = *news(NewsArgs{many});
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 200);

  NewsRemoveArgs remove;
  remove.id = std::stoull(id);
  EXPECT_EQ(*news(NewsArgs{remove}), "removed " + id + "\n");
  auto again = news(NewsArgs{remove});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no news item with id " + id);
  // The largest 64-bit value does not fit a signed 64-bit integer. It must be reported as not
  // found with its digits intact, not wrap round to -1.
  remove.id = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(news(NewsArgs{remove}).error().message(), "no news item with id 18446744073709551615");
}

}  // namespace
}  // namespace harbek::server
