/*
 * Checks how a server identity is created, stored, read back and refused, using real files in a
 * fresh temporary folder for each test. Failures are compared by their error messages, outermost
 * first, so the texts here fix which step reports a failure. Two tests step in through the hook
 * that the file writer runs before it moves its temporary file into place. One of them does so in
 * a forked child, so that the kill hits only the child. The last test races several creators for
 * one path.
 */
#include "config/identity.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/files.h"
#include "temp_dir.h"
#include "unreadable_paths.h"

namespace harbek::server {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// The result is dereferenced unchecked, so the path must name a file that can be read.
std::string read(const std::filesystem::path& p) { return *files::read_text(p); }

// ASSERT_TRUE needs a function returning void; when it fails it leaves this helper, not the
// calling test.
void write(const std::filesystem::path& p, const std::string& text) { ASSERT_TRUE(files::replace_file(p, text)); }

TEST(Identity, CreatesOnceThenLoadsTheSameIdentity) {
  TempDir dir;
  const auto path = dir.path() / "data" / "identity.json";
  auto created = ServerIdentity::load_or_create(path, "My Server");
  ASSERT_TRUE(created) << created.error().report();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The file holds the private seed, so only its owner may read
  // or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file exists by now, so the new name is ignored: the text read below still holds "My
  // Server".
  auto loaded = ServerIdentity::load_or_create(path, "Another Name");
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(*loaded, *created);

  const std::string text = read(path);
  // Pins the layout down to key order and two-space indent. The creation time differs from run to
  // run, so its value is left open.
  const std::string prefix = "{\n  \"server_id_hex\": \"" + created->server_id_hex() + "\",\n  \"ed25519_seed_hex\": \"";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_NE(text.find("\",\n  \"name\": \"My Server\",\n  \"created_at_ms\": "), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(read(path), text) << "a loaded file is never rewritten";
}

TEST(Identity, TextFormsAndDerivation) {
  const auto a = ServerIdentity::from_seed({});
  // The same seed must give an equal identity each time, while two generated ones must differ.
  EXPECT_EQ(a, ServerIdentity::from_seed({}));
  EXPECT_EQ(a.server_id_hex().size(), 64u);
  EXPECT_EQ(a.fingerprint_short().size(), 39u);
  EXPECT_EQ(a.fingerprint_full().size(), 71u);
  EXPECT_EQ(a.fingerprint_full().substr(0, 4), a.fingerprint_short().substr(0, 4));
  EXPECT_NE(ServerIdentity::generate(), ServerIdentity::generate());
  // The quote inside the name has to come out escaped, or the file could not be parsed again.
  EXPECT_EQ(identity_file_text(a, "n\"x", 5),
            "{\n  \"server_id_hex\": \"" + a.server_id_hex() + "\",\n  \"ed25519_seed_hex\": \"" +
                std::string(64, '0') + "\",\n  \"name\": \"n\\\"x\",\n  \"created_at_ms\": 5\n}");
}

TEST(Identity, ReadingRulesAndFailures) {
  TempDir dir;
  const auto path = dir.path() / "identity.json";
  const auto good = ServerIdentity::from_seed({7});
  const std::string id = good.server_id_hex();
  // Hex of the seed {7}: the first byte gives 07 and the 31 zero bytes after it give 62 digits, 64
  // in all.
  std::string seed = std::string("07") + std::string(62, '0');
  const auto other = ServerIdentity::from_seed({8}).server_id_hex();
  auto upper = [](std::string s) {
    // std::toupper is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    std::string text;
    std::vector<std::string> chain;  // empty: loads as `good`
  };
  const std::string p = path.string();
  // The bad seeds show one fault at a time: 62 digits make 31 bytes, 63 are an odd count, and "z"
  // replaces one digit so that the length stays 64. U+009B takes two bytes in UTF-8 and so
  // replaces two digits, U+001B just one. Both must appear escaped in the error. A shortened id
  // counts as a mismatch with the key, not as a length error.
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
      // Loading leaves the text as it was, including odd spacing, upper-case digits and the
      // unknown key.
      EXPECT_EQ(read(path), c.text);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().chain(), c.chain) << r.error().report();
    }
  }
  // A whole object followed by more text is still a parse error. Only the outer message is
  // compared, which leaves the cause's wording open.
  write(path, "{\"server_id_hex\":\"" + id + "\",\"ed25519_seed_hex\":\"" + seed + "\"} x");
  auto trailing = ServerIdentity::load_or_create(path, "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "parsing " + p);
}

TEST(Identity, ADirectoryAtThePathFailsAtReading) {
  TempDir dir;
  const auto path = dir.path() / "identity.json";
  std::filesystem::create_directories(path);
  // Something exists at the path, so the failure must come from reading and not turn into a
  // create.
  auto r = ServerIdentity::load_or_create(path, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading " + path.string());
}

TEST(Identity, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  for (const auto& c : testing_support::unreadable_paths(dir.path())) {
    auto r = ServerIdentity::load_or_create(c.path, "x");
    ASSERT_FALSE(r) << c.name;
    // Comparing the whole chain shows that each path is refused for its own cause, not for some
    // other one.
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"reading " + c.path.string(), c.cause}))
        << c.name << ": " << r.error().report();
  }
}

TEST(Identity, AParentThatIsAFileFailsTheCreate) {
  TempDir dir;
  write(dir.path() / "file", "x");
  auto r = ServerIdentity::load_or_create(dir.path() / "file" / "identity.json", "x");
  ASSERT_FALSE(r);
  // The error names the write: a path below a plain file counts as absent when read, and the
  // create then fails.
  EXPECT_EQ(r.error().message(), "writing " + (dir.path() / "file" / "identity.json").string());
}

// Every entry of a folder, by name.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives entries in no set order, so they are sorted before tests compare
  // them.
  std::sort(names.begin(), names.end());
  return names;
}

// Clears the writers' test hook on every way out of a test.
struct HookReset {
  // A destructor also runs when a failed ASSERT returns early, so the hook cannot leak into later
  // tests.
  ~HookReset() { files::set_before_move(nullptr); }
};

TEST(Identity, AWriterKilledBeforeTheMoveLeavesNoIdentityAndTheNextRunRecovers) {
  TempDir dir;
  const auto path = dir.path() / "identity.json";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The hook is set after the fork and so exists only in the child's memory; the parent needs no
    // reset. SIGKILL cannot be caught, so no cleanup code runs.
    files::set_before_move([](const fs::path&) -> Result<void> {
      ::raise(SIGKILL);
      return {};
    });
    (void)ServerIdentity::load_or_create(path, "x");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Had the hook not run, the child would have ended through _exit(0) and this check would fail.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer was to die before its move";
  EXPECT_FALSE(fs::exists(path)) << "a killed create must leave no identity, not a part of one";
  const auto left = entries(dir.path());
  ASSERT_EQ(left.size(), 1u);
  // rfind with position 0 looks only at the start of the name; what follows the prefix is left
  // open.
  EXPECT_EQ(left[0].rfind(".identity.json.tmp-", 0), 0u) << left[0];

  // The second run must do two things: create an identity and remove the dead writer's temporary
  // file.
  auto recovered = ServerIdentity::load_or_create(path, "x");
  ASSERT_TRUE(recovered) << recovered.error().report();
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"identity.json"}) << "the dead writer's file stays";
  auto loaded = ServerIdentity::load(path);
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(*loaded, *recovered);
}

TEST(Identity, AFailureBeforeTheMoveLeavesNeitherIdentityNorTemporaryFile) {
  TempDir dir;
  const HookReset reset;
  // Static, so that the hook below can use it without capturing anything.
  static fs::path target;
  target = dir.path() / "identity.json";
  files::set_before_move([](const fs::path& temp) -> Result<void> {
    // The hook uses EXPECT because ASSERT cannot stand in a function that returns a value.
    EXPECT_FALSE(fs::exists(target)) << "the identity appeared before it was whole";
    auto text = files::read_text(temp);
    EXPECT_TRUE(text && parse_identity_file(*text)) << "the temporary file is not whole and flushed";
    EXPECT_EQ(files::mode_text(temp), "600");
    // The hook's failure must stop the move and come back as the cause beneath the "writing"
    // message.
    return fail("disk full");
  });
  auto r = ServerIdentity::load_or_create(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"writing " + target.string(), "disk full"}));
  EXPECT_TRUE(entries(dir.path()).empty()) << "left behind: " << testing::PrintToString(entries(dir.path()));
}

TEST(Identity, ConcurrentCreatesAllGetTheOneIdentityOnDisk) {
  TempDir dir;
  const auto path = dir.path() / "data" / "identity.json";
  constexpr int kRuns = 8;
  // Sized in advance so that each thread writes its own slot without a lock; a slot left unwritten
  // reports "not run".
  std::vector<Result<ServerIdentity>> results(kRuns, fail("not run"));
  std::latch start(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      // Holds each thread until all eight have arrived, so that the creates overlap as much as
      // possible.
      start.arrive_and_wait();
      results[static_cast<std::size_t>(i)] = ServerIdentity::load_or_create(path, "x");
    });
  }
  for (auto& run : runs) {
    run.join();
  }
  // The joins above come first, so the file is settled and the results can be read without a race.
  auto on_disk = ServerIdentity::load(path);
  ASSERT_TRUE(on_disk) << on_disk.error().report();
  for (int i = 0; i < kRuns; ++i) {
    const auto& r = results[static_cast<std::size_t>(i)];
    ASSERT_TRUE(r) << "run " << i << ": " << r.error().report();
    // A run that lost the race must return the winner's identity, not the one it generated itself.
    EXPECT_EQ(r->server_id_hex(), on_disk->server_id_hex()) << "run " << i << " kept an identity that was lost";
  }
  // The losers' temporary files must be gone as well.
  EXPECT_EQ(entries(path.parent_path()), std::vector<std::string>{"identity.json"});
}

}  // namespace
}  // namespace harbek::server
