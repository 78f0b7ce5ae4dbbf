/*
 * Tests server setup on three levels: the prompt readers over string streams, the setup functions
 * on a temporary folder, and the built program on a pseudo-terminal. The string tests fix the
 * prompts, the messages, the file modes and the rule that a refused setup leaves nothing behind.
 * The folder tests also cover a forced second setup, damaged identity files and several setups
 * racing for one path. The terminal tests start a child process and talk to it through the master
 * side, since echo and signals only show on a real terminal.
 */
#include "cli/setup.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_derive.h"

#include "cli/offline.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedUmask;
using testing_support::TempDir;
using testing_support::fake_derive;

// A console over strings; `interactive` says whether it stands for a terminal.
struct FakeConsole {
  std::istringstream in;
  std::ostringstream out;
  std::size_t echo_offs = 0;
  std::size_t restores = 0;
  // Must stay below the two streams: members are built in the order of their declaration, and the
  // terminal is made from both streams.
  Terminal terminal;

  // The terminal's function keeps a pointer to this object, so a console has to stay where it was
  // built.
  explicit FakeConsole(std::string input, bool interactive = false)
      : in(std::move(input)), terminal{in, out, interactive, [this]() -> Result<std::function<void()>> {
                                         // Each call that turns echo off hands back the function
                                         // that restores it. Counting both lets a test see that
                                         // they come in pairs.
                                         ++echo_offs;
                                         return std::function<void()>([this] { ++restores; });
                                       }} {}
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the nine permission bits.
  return st.st_mode & 0777;
}

TEST(PromptPort, ReadsTrimmedDecimalPortsAndNamesTheBadAnswer) {
  struct Case {
    std::string answer;
    std::optional<std::uint16_t> port;
    std::string message;
    std::string cause;
  };
  // An empty line and the end of the input both mean the default. A plus sign is accepted, 65535
  // is the largest port and 65536 is reported as too large, while -1 fails on its sign. Only outer
  // spaces are trimmed, so "9 000" is refused.
  const Case cases[] = {
      {" 9000 \n", 9000, "", ""},
      {"+9000\n", 9000, "", ""},
      {"0\n", 0, "", ""},
      {"65535\n", 65535, "", ""},
      {"\n", 8443, "", ""},
      {"", 8443, "", ""},
      {"abc\n", std::nullopt, "\"abc\" is not a port number", "invalid digit found in string"},
      {"65536\n", std::nullopt, "\"65536\" is not a port number", "number too large to fit in target type"},
      {"-1\n", std::nullopt, "\"-1\" is not a port number", "invalid digit found in string"},
      {"+\n", std::nullopt, "\"+\" is not a port number", "invalid digit found in string"},
      {"9 000\n", std::nullopt, "\"9 000\" is not a port number", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    FakeConsole console(c.answer);
    auto port = prompt_port(console.terminal, "TLS control port", 8443);
    // The prompt appears exactly once even after a bad answer: the question is not repeated and
    // the error goes to the caller.
    EXPECT_EQ(console.out.str(), "TLS control port [8443]: ");
    if (c.port) {
      ASSERT_TRUE(port) << "answer " << c.answer << ": " << port.error().message();
      EXPECT_EQ(*port, *c.port) << "answer " << c.answer;
    } else {
      ASSERT_FALSE(port) << "answer " << c.answer << " gave " << *port;
      // The first entry quotes the answer and the second says why it could not be parsed.
      ASSERT_EQ(port.error().chain().size(), 2u) << c.answer;
      EXPECT_EQ(port.error().chain()[0], c.message);
      EXPECT_EQ(port.error().chain()[1], c.cause);
    }
  }
}

TEST(ReadSecret, KeepsSpacesAndRemovesOnlyTheLineEnding) {
  {
    // The line break and both carriage returns before it are removed, the spaces stay, and the
    // second line is left for the next read.
    FakeConsole pipe("  two words  \r\r\nnext\n");
    auto secret = read_secret(pipe.terminal, "join password: ");
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, "  two words  ");
    EXPECT_EQ(pipe.out.str(), "join password: ");
    EXPECT_EQ(pipe.echo_offs, 0u);
  }
  {
    // The end of the input counts as an empty secret, not as an error.
    FakeConsole empty("");
    auto secret = read_secret(empty.terminal, "p: ");
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, "");
  }
  {
    FakeConsole console("hidden\n", true);
    auto secret = read_secret(console.terminal, "p: ");
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, "hidden");
    EXPECT_EQ(console.out.str(), "p: \n") << "a console gets the line break the hidden Enter did not echo";
    EXPECT_EQ(console.echo_offs, 1u);
    // Echo was turned off once and given back once.
    EXPECT_EQ(console.restores, 1u);
  }
}

// Starts from an empty folder and keeps the configuration and the data side by side in it, so a
// test can tell from the folder alone whether anything was written.
class SetupTest : public ::testing::Test {
 protected:
  fs::path config_path() const { return dir_.path() / "harbek.toml"; }
  fs::path data_dir() const { return dir_.path() / "data"; }

  SetupArgs args() const {
    SetupArgs a;
    a.non_interactive = true;
    // Must be set, as the default is the relative folder "data", which would end up in the working
    // directory of the tests.
    a.data_dir = data_dir().string();
    return a;
  }

  Result<void> setup(const SetupArgs& a, FakeConsole& console) {
    return run_setup(config_path(), a, console.terminal, fake_derive);
  }

  // Checks both places, because a setup that fails halfway could leave only one of them.
  bool nothing_written() const { return !fs::exists(config_path()) && !fs::exists(data_dir()); }

  TempDir dir_;
};

TEST_F(SetupTest, NonInteractiveWritesPrivateFilesAndPrintsTheSummary) {
  // If the input were read, this text would become the server name, and the check for the default
  // name below would fail.
  FakeConsole console("this must not be read\n");
  ASSERT_TRUE(setup(args(), console));
  const auto config = Config::load(config_path());
  ASSERT_TRUE(config) << config.error().report();
  const auto identity = ServerIdentity::load(data_dir() / "identity.json");
  ASSERT_TRUE(identity);
  // The id and the fingerprint come from the identity loaded back from disk, so the summary has to
  // match the file that was written.
  const std::string expected = "TLS: a self-signed certificate will be generated on first run\n"
                               "wrote " + config_path().string() + " (mode 600)\n"
                               "wrote " + (data_dir() / "identity.json").string() + " (mode 600)\n"
                               "server id   " + identity->server_id_hex() + "\n"
                               "fingerprint " + identity->fingerprint_short() + "\n"
                               "join password not set (open server)\n"
                               "admin password not set\n"
                               "\n"
                               "Next: harbek-server run --config " + config_path().string() + "\n";
  EXPECT_EQ(console.out.str(), expected);
  EXPECT_EQ(mode_of(config_path()), 0600u);
  EXPECT_EQ(mode_of(data_dir() / "identity.json"), 0600u);
  EXPECT_EQ(config->name, "Harbek");
  // No media port was given, yet the voice port has to follow whatever the media port is.
  EXPECT_EQ(config->voice_port, config->media_port);
  EXPECT_FALSE(config->tls_cert);

  // The fingerprint command reads back what setup printed.
  std::ostringstream out;
  ASSERT_TRUE(run_fingerprint(config_path(), {}, out));
  EXPECT_EQ(out.str(), "server id   " + identity->server_id_hex() + "\nfingerprint " +
                           identity->fingerprint_short() + "\nfull        " + identity->fingerprint_full() +
                           "\ncertificate not generated yet (the first `run` creates it)\n");
}

TEST_F(SetupTest, ForceKeepsIdentityAndLiveKitKeysButReplacesPasswords) {
  // Sets everything that the second setup could keep or drop: the keys, both passwords and a media
  // port that is not the default.
  SetupArgs first = args();
  first.livekit_managed = true;
  first.join_password = "join pw";
  first.admin_password = "admin pw";
  first.media_port = 9000;
  FakeConsole one("");
  ASSERT_TRUE(setup(first, one));
  EXPECT_NE(one.out.str().find("join password set\nadmin password set\nscreen share: bundled livekit-server\n"),
            std::string::npos)
      << one.out.str();
  const auto before = Config::load(config_path());
  ASSERT_TRUE(before);
  EXPECT_EQ(before->media_port, 9000);
  EXPECT_EQ(before->voice_port, 9000);
  EXPECT_EQ(before->livekit.api_key.size(), 32u);
  EXPECT_EQ(before->livekit.api_secret.size(), 64u);
  const auto identity_before = ServerIdentity::load(data_dir() / "identity.json");
  ASSERT_TRUE(identity_before);
  ::chmod(config_path().c_str(), 0640);

  // Without force the existing file wins, and the refusal comes before anything is printed.
  FakeConsole refused("");
  auto again = setup(first, refused);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), config_path().string() + " already exists, use --force to replace it");
  EXPECT_EQ(refused.out.str(), "");

  // The passwords and the media port are left out on purpose. The missing port is taken over from
  // the old file, but missing passwords are removed.
  SetupArgs second = args();
  second.force = true;
  second.livekit_managed = true;
  FakeConsole two("");
  ASSERT_TRUE(setup(second, two));
  const auto after = Config::load(config_path());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->livekit.api_key, before->livekit.api_key);
  EXPECT_EQ(after->livekit.api_secret, before->livekit.api_secret);
  EXPECT_FALSE(after->join.enabled) << "no password given removes it";
  EXPECT_FALSE(after->admin.enabled);
  EXPECT_EQ(after->media_port, 9000) << "the baseline's media port";
  EXPECT_EQ(after->voice_port, 9000);
  EXPECT_NE(two.out.str().find("server id   " + identity_before->server_id_hex() + "\n"), std::string::npos)
      << two.out.str();
  // The file was opened to its group just before the second setup, so this shows that replacing it
  // also tightens its mode.
  EXPECT_EQ(mode_of(config_path()), 0600u) << "the group loses its read access to the secrets";
  EXPECT_NE(two.out.str().find("wrote " + config_path().string() + " (mode 600)\n"), std::string::npos)
      << two.out.str();
}

TEST_F(SetupTest, ConsoleAnswersComeInOrderAndACertWithoutKeyWritesNothing) {
  const fs::path cert = dir_.path() / "cert.pem";
  std::ofstream(cert) << "x";
  SetupArgs a;
  a.cert = cert.string();
  // Eight lines for eight questions: a name, three defaults, the data folder, one more default and
  // two passwords. The certificate without a key is reported only after all of them have been
  // asked.
  FakeConsole console("My Server\n\n\n\n" + data_dir().string() + "\n\njoin\nadmin\n", true);
  auto done = setup(a, console);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "--cert and --key must be given together");
  // The strings hold no typed Enter, so the plain questions run on in one line. The two line
  // breaks are those written after the hidden passwords.
  EXPECT_EQ(console.out.str(),
            "server name [Harbek]: bind address [0.0.0.0]: TLS control port [8443]: UDP media port [8444]: "
            "data directory [data]: directory of the built client [client/dist]: "
            "join password (empty means an open server, no echo): \nadmin password (no echo): \n");
  EXPECT_TRUE(nothing_written());

  // The third answer is bad, so setup stops there and the remaining questions are not asked.
  FakeConsole bad_port("\n\nabc\n", true);
  auto port = setup(SetupArgs{}, bad_port);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), "\"abc\" is not a port number");
  EXPECT_TRUE(nothing_written());
}

TEST_F(SetupTest, TlsPairMustExistAndNoSelfSignedOnlyDropsTheLine) {
  const fs::path cert = dir_.path() / "cert.pem";
  std::ofstream(cert) << "x";
  SetupArgs missing_key = args();
  missing_key.cert = cert.string();
  // Both options are given, so the pair rule is met and the refusal is about the key file that is
  // not there.
  missing_key.key = (dir_.path() / "key.pem").string();
  FakeConsole one("");
  auto refused = setup(missing_key, one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the key " + *missing_key.key + " does not exist");
  EXPECT_TRUE(nothing_written());

  SetupArgs quiet = args();
  quiet.no_self_signed = true;
  FakeConsole two("");
  ASSERT_TRUE(setup(quiet, two));
  // The summary begins with the written files, which means that the line about the self-signed
  // certificate is gone.
  EXPECT_EQ(two.out.str().rfind("wrote ", 0), 0u) << two.out.str();
}

TEST_F(SetupTest, WriteSetupFailsOnADataDirectoryItCannotCreate) {
  // A plain file stands where a parent folder would be needed. Creating a folder below it fails
  // for every user, root included, which a test based on permissions could not promise.
  std::ofstream(dir_.path() / "file") << "x";
  SetupAnswers answers;
  answers.data_dir = (dir_.path() / "file" / "data").string();
  auto written = write_setup(config_path(), false, answers, fake_derive);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "creating " + *answers.data_dir);
  // The configuration must not remain on its own when its data folder could not be made.
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(SetupTest, RefusesWhatItsOwnLoaderWouldRefuseAndWritesNothing) {
  // The refusal has to read exactly like the error for loading such a file, although no file is
  // left to be read.
  const std::string not_utf8 = "reading " + config_path().string() + ": stream did not contain valid UTF-8";
  struct Case {
    std::string what;
    std::function<void(SetupArgs&)> change;
    std::string error;  // the message and its causes, joined by ": "
  };
  // The bad texts break UTF-8 in different ways: 0xE9 opens a sequence that never continues, 0xFF
  // does not occur in it at all, and 0xC0 0xAF is an overlong form. The length limit counts bytes,
  // so 65 is the first length refused.
  const Case cases[] = {
      {"a name that is not UTF-8", [](SetupArgs& a) { a.name = "caf\xe9"; }, not_utf8},
      {"a bind address that is not UTF-8", [](SetupArgs& a) { a.bind = "0.0.0.\xff"; }, not_utf8},
      {"a data directory that is not UTF-8",
       [this](SetupArgs& a) { a.data_dir = (dir_.path() / "d\xffta").string(); }, not_utf8},
      {"a client directory that is not UTF-8", [](SetupArgs& a) { a.client_dir = "client\xc0\xaf"; }, not_utf8},
      {"a name over 64 bytes", [](SetupArgs& a) { a.name = std::string(65, 'n'); },
       "server name must be at most 64 bytes"},
      {"an empty name", [](SetupArgs& a) { a.name = ""; }, "server name must not be empty"},
      {"a blank name", [](SetupArgs& a) { a.name = " \t "; }, "server name must not be empty"},
      {"an empty bind address", [](SetupArgs& a) { a.bind = ""; }, "bind address must not be empty"},
  };
  for (const auto& c : cases) {
    SetupArgs a = args();
    c.change(a);
    FakeConsole console("");
    auto done = setup(a, console);
    ASSERT_FALSE(done) << c.what << " was written";
    std::string error;
    for (const auto& part : done.error().chain()) {
      // Joining the whole chain also catches a cause that was added or lost, which comparing the
      // first message would miss.
      error += (error.empty() ? "" : ": ") + part;
    }
    EXPECT_EQ(error, c.error) << c.what;
    // Looks at the whole folder, so a temporary file or a data folder under the broken name would
    // be noticed as well.
    EXPECT_TRUE(fs::is_empty(dir_.path())) << c.what << ": something was written";
  }
  SetupArgs longest = args();
  // The other side of the limit: 64 bytes must still be accepted.
  longest.name = std::string(64, 'n');
  FakeConsole console("");
  ASSERT_TRUE(setup(longest, console)) << "a name of exactly 64 bytes";
}

TEST_F(SetupTest, ConcurrentSetupsWithoutForceLeaveOneWinnerAndRefuseTheRest) {
  constexpr int kRuns = 8;
  // The vector has its full size before the threads start, so each thread writes only its own
  // element and no lock is needed. The initial error shows up if a thread never stored a result.
  std::vector<Result<std::pair<Config, ServerIdentity>>> results(kRuns, fail("not run"));
  std::latch start(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    // The index is captured by value, because the loop changes it while the threads run.
    runs.emplace_back([&, i] {
      SetupAnswers answers;
      answers.name = "run " + std::to_string(i);
      answers.data_dir = data_dir().string();
      // Holds each thread until all eight have arrived, so that the setups really overlap.
      start.arrive_and_wait();
      results[static_cast<std::size_t>(i)] = write_setup(config_path(), false, answers, fake_derive);
    });
  }
  // The results may only be read after the threads have been joined.
  for (auto& run : runs) {
    run.join();
  }
  const auto on_disk = Config::load(config_path());
  ASSERT_TRUE(on_disk) << on_disk.error().report();
  const auto identity = ServerIdentity::load(data_dir() / "identity.json");
  ASSERT_TRUE(identity) << identity.error().report();
  int winners = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto& r = results[static_cast<std::size_t>(i)];
    if (r) {
      ++winners;
      // Each run uses a different name, so the name on disk tells whose configuration was written.
      // It must belong to the run that was told it had succeeded.
      EXPECT_EQ(on_disk->name, "run " + std::to_string(i)) << "the file is not the reported winner's";
      // The identity must come from the winner too; one run's configuration beside another run's
      // identity would fail here.
      EXPECT_EQ(r->second.server_id_hex(), identity->server_id_hex());
    } else {
      // A loser sees the ordinary refusal and nothing more, not an error from some step in the
      // middle.
      EXPECT_EQ(r.error().chain(),
                std::vector<std::string>{config_path().string() + " already exists, use --force to replace it"})
          << "run " << i;
    }
  }
  EXPECT_EQ(winners, 1) << "every run but one must find the file of another";
  // Each lock or temporary file left by one of the runs would raise this count above two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2)
      << "only the configuration and the data folder may be left";
}

TEST_F(SetupTest, SecretsArePrivateUnderAnyUmaskAndTheSummarySaysTheTruth) {
  // With a mask of 000 the system takes no permission away, so the private modes must come from
  // the code itself and not from the user's settings.
  for (const mode_t mask : {mode_t{000}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const ScopedUmask umask(mask);
    // Each mask needs a fresh start, since the modes of newly created files are checked first.
    fs::remove_all(config_path());
    fs::remove_all(data_dir());
    FakeConsole fresh("");
    ASSERT_TRUE(setup(args(), fresh));
    EXPECT_EQ(mode_of(config_path()), 0600u);
    EXPECT_EQ(mode_of(data_dir() / "identity.json"), 0600u);
    EXPECT_EQ(mode_of(data_dir()), 0700u) << "a new data folder is the owner's alone";

    // Files an operator loosened are tightened; what the owner alone may do stays as it is.
    struct Case {
      mode_t config_before;
      mode_t identity_before;
      unsigned config_after;
      unsigned identity_after;
    };
    // The mode afterwards is the old one with only the owner's read and write bits kept: 0644 and
    // 0660 become 0600, while 0400 stays 0400 because nothing is added.
    for (const Case c : {Case{0644, 0644, 0600, 0600}, Case{0400, 0600, 0400, 0600}, Case{0660, 0400, 0600, 0400}}) {
      // The numbers in this trace are decimal, so 0644 appears as 420.
      SCOPED_TRACE("config " + std::to_string(c.config_before) + ", identity " + std::to_string(c.identity_before));
      ::chmod(config_path().c_str(), c.config_before);
      ::chmod((data_dir() / "identity.json").c_str(), c.identity_before);
      ::chmod(data_dir().c_str(), 0755);
      SetupArgs again = args();
      again.force = true;
      FakeConsole console("");
      ASSERT_TRUE(setup(again, console));
      EXPECT_EQ(mode_of(config_path()), c.config_after);
      EXPECT_EQ(mode_of(data_dir() / "identity.json"), c.identity_after);
      EXPECT_EQ(mode_of(data_dir()), 0755u) << "an existing data folder is left as it is";
      char expected[128];
      // Octal output has no leading zero, so 0600 is expected as "(mode 600)" and 0400 as "(mode
      // 400)". The summary has to give the mode the file really has.
      std::snprintf(expected, sizeof(expected), " (mode %o)\n", c.config_after);
      EXPECT_NE(console.out.str().find(config_path().string() + expected), std::string::npos) << console.out.str();
      std::snprintf(expected, sizeof(expected), " (mode %o)\n", c.identity_after);
      EXPECT_NE(console.out.str().find((data_dir() / "identity.json").string() + expected), std::string::npos)
          << console.out.str();
    }
  }
}

TEST_F(SetupTest, ForceReplacesAnEmptyIdentityAKilledWriterLeft) {
  ASSERT_TRUE(fs::create_directories(data_dir()));
  // Opening the stream is enough to create an empty file.
  std::ofstream(data_dir() / "identity.json").flush();
  SetupArgs forced = args();
  forced.force = true;
  FakeConsole console("");
  auto done = setup(forced, console);
  ASSERT_TRUE(done) << done.error().report();
  EXPECT_TRUE(ServerIdentity::load(data_dir() / "identity.json"));

  // A file with content is an identity, however broken: --force never discards it.
  std::ofstream(data_dir() / "identity.json") << "{";
  FakeConsole refused("");
  EXPECT_FALSE(setup(forced, refused));
  // The single byte is still there, so the refused setup did not touch the file.
  EXPECT_EQ(fs::file_size(data_dir() / "identity.json"), 1u);
}

// Reads from the terminal's master side until `text` has appeared; false on timeout or end.
bool read_until(int master, std::string& seen, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    pollfd p{master, POLLIN, 0};
    // A poll that times out or is interrupted just goes round again. It waits at most 200
    // milliseconds, so the deadline is checked often.
    if (::poll(&p, 1, 200) <= 0) {
      continue;
    }
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof(buf));
    // On Linux a read from the master fails once the last holder of the other side has closed it,
    // so an error counts as the end of the output here.
    if (n <= 0) {
      return false;
    }
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// `harbek-server setup` in `dir` on a new pseudo-terminal; the master side, or -1 when it could not start.
int spawn_setup_on_a_terminal(const TempDir& dir, pid_t& pid) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    return -1;
  }
  std::vector<std::string> argv_text{HARBEK_SERVER_EXE, "setup"};
  // The pointers refer to the strings in argv_text, which must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Makes the terminal the child's standard input, output and error.
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_adddup2(&actions, slave, fd);
  }
  // The child must not hold the master side of its own terminal, or the terminal would stay open
  // from within after the test closes it.
  posix_spawn_file_actions_addclose(&actions, master);
  // The default paths are relative, so the working directory decides where the child writes its
  // configuration and data.
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  // A test run from a background job inherits SIGINT ignored; the wizard must meet the signals as a shell's
  // foreground command would.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaddset(&defaults, signal_number);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The set of default signals has no effect unless this flag is given.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  // The result is zero or an error number, and the program path is used as it stands, with no
  // search through PATH.
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  if (spawned != 0) {
    ::close(master);
    return -1;
  }
  return master;
}

// On Linux the master side reports the settings of the whole pair, so it shows what the child
// changed on its side, even after the child has ended.
bool echo_on(int master) {
  termios mode{};
  EXPECT_EQ(::tcgetattr(master, &mode), 0);
  return (mode.c_lflag & ECHO) != 0;
}

TEST(SetupOnATerminal, AsksInOrderAndNeverEchoesPasswords) {
  TempDir dir;
  pid_t pid = -1;
  const int master = spawn_setup_on_a_terminal(dir, pid);
  ASSERT_NE(master, -1);

  // Each question is paired with the answer typed after it. The media port has spaces around it,
  // to show that trimming works here too.
  const std::pair<std::string, std::string> dialogue[] = {
      {"server name [Harbek]: ", "Terminal Hub\n"},
      {"bind address [0.0.0.0]: ", "\n"},
      {"TLS control port [8443]: ", "\n"},
      {"UDP media port [8444]: ", " 9000 \n"},
      {"data directory [data]: ", "\n"},
      {"directory of the built client [client/dist]: ", "\n"},
      {"join password (empty means an open server, no echo): ", "s3cret-join\n"},
      {"admin password (no echo): ", "\n"},
  };
  std::string seen;
  for (const auto& [question, answer] : dialogue) {
    const std::size_t before = seen.size();
    ASSERT_TRUE(read_until(master, seen, question)) << "waiting for " << question << " after:\n" << seen;
    // Both searches must give the same position. If the question already stood in the text before
    // this step, the first search would find it earlier.
    EXPECT_EQ(seen.find(question), seen.find(question, before)) << question << " was asked before its turn";
    ASSERT_EQ(::write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  }
  // Reading up to the last line before waiting for the process collects the complete output and
  // keeps the child from blocking on a full terminal.
  EXPECT_TRUE(read_until(master, seen, "Next: harbek-server run --config harbek.toml")) << seen;
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << seen;
  // Searching for only a part of the password also finds an echo that was cut short.
  EXPECT_EQ(seen.find("s3cret"), std::string::npos) << "a password was echoed:\n" << seen;
  // Without this the check above would prove little, as a terminal that echoes nothing at all
  // would pass it as well.
  EXPECT_NE(seen.find("Terminal Hub"), std::string::npos) << "plain answers are echoed as typed";
  EXPECT_NE(seen.find("join password set"), std::string::npos) << seen;
  EXPECT_NE(seen.find("admin password not set"), std::string::npos) << seen;
  const auto config = Config::load(dir.path() / "harbek.toml");
  ASSERT_TRUE(config) << config.error().report();
  EXPECT_EQ(config->name, "Terminal Hub");
  EXPECT_EQ(config->media_port, 9000);
  EXPECT_TRUE(config->join.enabled);
}

TEST(SetupOnATerminal, ASignalAtAPasswordPromptGivesTheEchoBack) {
  // The process dies in each round, so each signal gets a new folder, terminal and child.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    pid_t pid = -1;
    const int master = spawn_setup_on_a_terminal(dir, pid);
    ASSERT_NE(master, -1);
    std::string seen;
    // Six plain questions come before the first password, and an empty line accepts the default
    // for each.
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(read_until(master, seen, ": ")) << seen;
      // Each prompt ends the same way, so the old text has to go; otherwise the next search would
      // match the question just answered.
      seen.clear();
      ASSERT_EQ(::write(master, "\n", 1), 1);
    }
    ASSERT_TRUE(read_until(master, seen, "join password (empty means an open server, no echo): ")) << seen;
    // This can be checked right after the prompt only because echo goes off before the prompt is
    // written.
    EXPECT_FALSE(echo_on(master)) << "echo is off while the password is asked";
    ASSERT_EQ(::kill(pid, signal_number), 0);
    int wstatus = 0;
    // The child must be gone before the echo is checked, or the test could look before it has been
    // restored.
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(echo_on(master)) << strsignal(signal_number) << " left the terminal without echo";
    // The process has to end by the signal itself after restoring the terminal, because a normal
    // exit with a status would tell the calling shell something else.
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal_number)
        << strsignal(signal_number) << ": the process did not die of it, status " << wstatus;
    ::close(master);
    // The questions were not finished, so no configuration may exist yet.
    EXPECT_FALSE(fs::exists(dir.path() / "harbek.toml")) << strsignal(signal_number);
  }
}

}  // namespace
}  // namespace harbek::server
