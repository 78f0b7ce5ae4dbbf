/*
 * Runs the operator's commands directly on the configuration, identity file and database.
 * run_offline picks the handler by the type of the command's arguments. Each handler checks that
 * its files exist, loads what it needs, does its one piece of work and prints the result, handing
 * the first error back to the caller. Of the handlers, only the password command writes the
 * configuration back. The invite and news commands open the store, while the fingerprint command
 * needs no database.
 */
#include "cli/offline.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <ostream>
#include <type_traits>

#include "crypto.h"
#include "config/files.h"
#include "config/identity.h"
#include "people/invites.h"
#include "people/news.h"
#include "state/server_state.h"
#include "store/news.h"
#include "store/store.h"
#include "config/tls.h"
#include "utf8.h"

namespace harbek::server {

namespace fs = std::filesystem;

namespace {

// Returns the bare unexpected value, which converts to whatever Result type the calling function
// has.
tl::unexpected<Error> no_identity(const fs::path& path) {
  return fail("no identity at " + files::display(path) + ": run `harbek-server setup` first");
}

// The configuration of a server that was set up; a missing file names the command that makes one.
Result<Config> load_set_up(const fs::path& config_path) {
  if (!files::exists(config_path)) {
    return fail(files::display(config_path) + " does not exist: run `harbek-server setup` first");
  }
  return Config::load(config_path);
}

// Callers dereference twice: once for the Result and once for the shared pointer, which must stay
// alive while the store is in use.
Result<std::shared_ptr<Store>> open_store(const Config& config) {
  return with_context(Store::open(config.database_path(), config.retention), "opening the database");
}

// Rebuilds the identity from the seed in the file, through parsing and hex decoding. It needs a
// path but no configuration, so the fingerprint command can work from a data directory alone.
Result<ServerIdentity> identity_from_file(const fs::path& path) {
  auto text = files::read_text(path);
  if (!text) {
    return tl::unexpected(text.error());
  }
  auto file = parse_identity_file(*text);
  if (!file) {
    return tl::unexpected(file.error());
  }
  auto seed = decode_hex(file->ed25519_seed_hex);
  if (!seed) {
    return tl::unexpected(seed.error());
  }
  // Must come before the copy, which would write past the end of the array if the seed were
  // longer. For example, 64 hex digits decode to 32 bytes and pass, while 66 give 33 and are
  // refused.
  if (seed->size() != 32) {
    return fail("the identity file holds a seed that is not 32 bytes");
  }
  std::array<std::uint8_t, 32> seed32{};
  std::copy(seed->begin(), seed->end(), seed32.begin());
  return ServerIdentity::from_seed(seed32);
}

// Turns every outcome into text, a failure to load included, so a certificate problem does not
// fail the command that prints the line.
std::string certificate_line(const Config& config, const ServerIdentity& identity) {
  if (config.insecure) {
    return "certificate none (this server runs with --insecure)";
  }
  const bool operator_cert = config.tls_cert && files::exists(*config.tls_cert);
  // Both files are needed: a generated certificate without its key counts as not generated.
  // Looking first keeps a mere query from reaching load_or_generate when there is nothing to load.
  const bool generated = files::exists(config.generated_cert_path()) && files::exists(config.generated_key_path());
  if (!operator_cert && !generated) {
    return "certificate not generated yet (the first `run` creates it)";
  }
  auto material = tls::load_or_generate(config, identity);
  if (!material) {
    return "certificate unavailable (" + material.error().message() + ")";
  }
  return "certificate " + material->cert_fingerprint;
}

// `news list` prints at most this many items, whatever the limit asked.
constexpr std::uint64_t kNewsListMax = 200;

}  // namespace

// Looks for the identity in the given data directory first, then where the configuration puts it,
// and without either in `data` under the working directory. With a data directory of `/srv/a`, the
// path is `/srv/a/identity.json` even if a configuration exists.
Result<void> run_fingerprint(const fs::path& config_path, const FingerprintArgs& args, std::ostream& out) {
  const bool have_config = files::exists(config_path);
  fs::path identity_path;
  if (args.data_dir) {
    identity_path = fs::path(*args.data_dir) / "identity.json";
  } else if (have_config) {
    auto config = Config::load(config_path);
    if (!config) {
      return tl::unexpected(config.error());
    }
    identity_path = config->identity_path();
  } else {
    identity_path = fs::path("data") / "identity.json";
  }
  if (!files::exists(identity_path)) {
    return no_identity(identity_path);
  }
  auto identity = identity_from_file(identity_path);
  if (!identity) {
    return tl::unexpected(identity.error());
  }
  out << "server id   " << identity->server_id_hex() << '\n';
  out << "fingerprint " << identity->fingerprint_short() << '\n';
  out << "full        " << identity->fingerprint_full() << '\n';
  // The certificate line depends on the configuration's TLS settings and paths, so without one the
  // command ends here, successfully, with the three identity lines.
  if (!have_config) {
    return {};
  }
  auto config = Config::load(config_path);
  if (!config) {
    return tl::unexpected(config.error());
  }
  out << certificate_line(*config, *identity) << '\n';
  return {};
}

Result<void> run_admin_invite(const fs::path& config_path, const AdminInviteArgs& args, std::ostream& out) {
  // The address goes into the link as CBOR text, which a client refuses unless it is UTF-8.
  if (args.address && !core::utf8::valid(*args.address)) {
    return fail("the address is not valid UTF-8");
  }
  auto config = load_set_up(config_path);
  if (!config) {
    return tl::unexpected(config.error());
  }
  // Tested before load_or_create, which could otherwise make a new identity here; this command is
  // to use the one that setup left.
  if (!files::exists(config->identity_path())) {
    return no_identity(config->identity_path());
  }
  auto identity = ServerIdentity::load_or_create(config->identity_path(), config->name);
  if (!identity) {
    return tl::unexpected(identity.error());
  }
  auto store = open_store(*config);
  if (!store) {
    return tl::unexpected(store.error());
  }
  // An address given by the operator is used as it stands; otherwise one is worked out from the
  // configuration and its control port.
  const std::string address = args.address ? *args.address : invites::share_address(*config, config->control_port);
  auto invite = invites::create_admin_invite(**store, config->name, *identity, 0, address);
  if (!invite) {
    return tl::unexpected(invite.error());
  }
  out << "single-use admin invite (expires in seven days):\n" << invite->link << '\n';
  return {};
}

// Changes the password section in the loaded configuration, then saves the whole file. The plain
// password is handed to set_admin_password together with derive, which makes the verifier.
Result<void> run_admin_passwd(const fs::path& config_path, const AdminPasswdArgs& args, Terminal& terminal,
                              const DeriveVerifier& derive) {
  if (!files::exists(config_path)) {
    return fail(files::display(config_path) + " does not exist");
  }
  auto config = Config::load(config_path);
  if (!config) {
    return tl::unexpected(config.error());
  }
  std::string password;
  if (args.password) {
    password = *args.password;
  } else {
    auto read = read_secret(terminal, "new admin password (no echo): ");
    if (!read) {
      return tl::unexpected(read.error());
    }
    password = std::move(*read);
  }
  // Said only once saved: a failed save must not report a change that never happened.
  const char* done = "admin password removed\n";
  // An empty password means removal: the section goes back to its default state, and there is
  // nothing to repeat or derive.
  if (password.empty()) {
    config->admin = PasswordSection{};
  } else {
    auto repeat = read_secret(terminal, "repeat the new admin password: ");
    if (!repeat) {
      return tl::unexpected(repeat.error());
    }
    if (*repeat != password) {
      return fail("the two passwords did not match");
    }
    if (auto set = config->set_admin_password(password, derive); !set) {
      return set;
    }
    done = "admin password replaced\n";
  }
  // Up to this point only the copy in memory has changed, so any earlier return leaves the file as
  // it was.
  if (auto saved = config->save(config_path); !saved) {
    return saved;
  }
  terminal.out << done << std::flush;
  return {};
}

Result<void> run_news(const fs::path& config_path, const NewsArgs& args, std::ostream& out) {
  auto config = load_set_up(config_path);
  if (!config) {
    return tl::unexpected(config.error());
  }
  // Asked before the store is opened, so a server that is not the hub gets its refusal without its
  // database being touched.
  if (!config->hub.enabled) {
    return fail("this server is not the hub, so it has no news");
  }
  auto opened = open_store(*config);
  if (!opened) {
    return tl::unexpected(opened.error());
  }
  Store& store = **opened;
  return std::visit(
      [&](const auto& action) -> Result<void> {
        using Action = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<Action, NewsAddArgs>) {
          // The current time fills in only when no time was given; an explicit 0 is kept.
          const std::uint64_t published_at = action.published_at.value_or(now_ms());
          auto id = news::add(store, action.kind, action.title, action.body, action.link, action.version,
                              published_at);
          if (!id) {
            return tl::unexpected(id.error());
          }
          out << *id << '\n';
          return {};
        } else if constexpr (std::is_same_v<Action, NewsListArgs>) {
          // A limit of 500 becomes 200, and the default of 20 stays 20. The type is spelled out
          // because std::min needs both arguments to have one type, and size_t need not be
          // uint64_t.
          auto items = store.news().news(std::min<std::uint64_t>(action.limit, kNewsListMax));
          if (!items) {
            return tl::unexpected(items.error());
          }
          for (const auto& item : *items) {
            std::string title = item.title;
            // Each item is one line of six fields separated by tabs, so a tab or newline in the
            // title would split the row. The replacement works on a copy, and the stored title
            // keeps its characters.
            std::replace_if(title.begin(), title.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
            out << item.id << '\t' << item.kind << '\t' << item.published_at << '\t' << item.version.value_or("-")
                << '\t' << item.link.value_or("-") << '\t' << title << '\n';
          }
          return {};
        } else {
          // Ids are unsigned on the command line but signed in the store. The largest that fits is
          // 9223372036854775807; one more would turn negative in the cast, so it is treated as not
          // found without asking the store.
          const bool fits = action.id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
          auto removed = fits ? store.news().remove_news(static_cast<std::int64_t>(action.id)) : Result<bool>(false);
          if (!removed) {
            return tl::unexpected(removed.error());
          }
          // Removing an id that does not exist is a failure, not a silent success, so a script can
          // see it in the exit status.
          if (!*removed) {
            return fail("no news item with id " + std::to_string(action.id));
          }
          out << "removed " << action.id << '\n';
          return {};
        }
      },
      args.action);
}

// The password command gets the whole terminal because it prompts for input; the others get the
// output stream alone.
Result<void> run_offline(const fs::path& config_path, const Command& command, Terminal& terminal,
                         const DeriveVerifier& derive) {
  return std::visit(
      [&](const auto& args) -> Result<void> {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<Args, FingerprintArgs>) {
          return run_fingerprint(config_path, args, terminal.out);
        } else if constexpr (std::is_same_v<Args, AdminInviteArgs>) {
          return run_admin_invite(config_path, args, terminal.out);
        } else if constexpr (std::is_same_v<Args, AdminPasswdArgs>) {
          return run_admin_passwd(config_path, args, terminal, derive);
        } else if constexpr (std::is_same_v<Args, NewsArgs>) {
          return run_news(config_path, args, terminal.out);
        } else {
          // Stops a build with assertions on; with NDEBUG defined the line below still gives the
          // caller an ordinary error.
          assert(false && "not an offline command");
          return fail("not an offline command");
        }
      },
      command);
}

}  // namespace harbek::server
