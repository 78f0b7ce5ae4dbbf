#include "sync.h"

#include "config/config.h"
#include "config/text.h"
#include "config/files.h"

namespace harbek::server {

namespace {

namespace fs = std::filesystem;

// Saves of this process go one at a time, so two writers never interleave their renames.
Mutex& save_lock() {
  static Mutex lock;
  return lock;
}

using files::display;
using files::read_text;

bool is_utf8_error(const Error& error) { return error.message() == "stream did not contain valid UTF-8"; }

// Parses the text of the file at `path` without settling the salt or validating.
Result<Config> parse_file_text(std::string_view text, const fs::path& path) {
  auto config = parse_config(text);
  if (!config) {
    const std::string context = is_utf8_error(config.error()) ? "reading " : "parsing ";
    return tl::unexpected(std::move(config.error()).context(context + display(path)));
  }
  return config;
}

// Reads and parses without settling the salt or validating.
Result<Config> read_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) {
    return tl::unexpected(text.error());
  }
  return parse_file_text(*text, path);
}

// The steps of loading that follow the parse.
Result<Config> settle(Result<Config> config) {
  if (!config) {
    return config;
  }
  config->ensure_server_salt();
  if (auto valid = config->validate(); !valid) {
    return tl::unexpected(valid.error());
  }
  return config;
}

// A save reports every failure under "writing {path}"; write_private already names its own write that way.
Result<void> with_save_context(Result<void> written, const fs::path& path) {
  const std::string context = "writing " + display(path);
  if (!written && written.error().message() != context) {
    written.error().context(context);
  }
  return written;
}

}  // namespace

Result<void> write_private(const fs::path& path, std::string_view bytes) {
  fs::path target = path;
  // Saving through a symlink replaces the file it points to, not the link.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    if (const auto resolved = fs::canonical(path, ec); !ec) {
      target = resolved;
    }
  }
  if (auto dirs = files::create_parent_dirs(target); !dirs) {
    return dirs;
  }
  HARBEK_TRY(files::replace_file(target, bytes), "writing " + display(path));
  return {};
}

Result<Config> Config::load(const fs::path& path) { return settle(read_file(path)); }

Result<void> Config::check_loads(const fs::path& path) const {
  HARBEK_TRY(settle(parse_file_text(to_toml(), path)));
  return {};
}

Result<void> Config::save(const fs::path& path) const {
  const std::string text = to_toml();
  MutexLock guard(save_lock());
  return with_save_context(write_private(path, text), path);
}

Result<files::Placed> Config::save_new(const fs::path& path) const {
  const std::string text = to_toml();
  std::lock_guard guard(save_lock());
  HARBEK_TRY(files::create_parent_dirs(path), "writing " + display(path));
  return files::create_exclusive(path, text);
}

namespace {

// Re-reads the file so one-run options and the operator's later edits are kept, and puts `admin` in place
// of its [admin] table (and the running salt where the file has none).
Result<void> save_admin_section(const fs::path& path, const Config& running, const PasswordSection& admin) {
  MutexLock guard(save_lock());
  auto on_disk = HARBEK_TRY(read_file(path), "the configuration file no longer loads");
  if (!on_disk.server_salt()) {
    on_disk.server_salt_hex = running.server_salt_hex;
  } else if (*on_disk.server_salt() != *running.server_salt()) {
    return fail("the server salt in " + display(path) + " changed since start; restart the server first");
  }
  on_disk.admin = admin;
  HARBEK_TRY(on_disk.validate(), "the configuration file no longer loads");
  return with_save_context(write_private(path, on_disk.to_toml()), path);
}

}  // namespace

Result<void> save_admin_password(const fs::path& path, const Config& running, std::string_view password,
                                 const DeriveVerifier& derive) {
  // Derive outside the lock: the derivation is slow and needs only the running salt, the one clients were sent.
  Config edited = running;
  if (auto set = edited.set_admin_password(password, derive); !set) {
    return set;
  }
  return save_admin_section(path, edited, edited.admin);
}

Result<void> save_admin_verifier(const fs::path& path, const Config& running, const Verifier& verifier) {
  Config edited = running;
  edited.ensure_server_salt();
  PasswordSection admin = running.admin;
  if (!admin.salt()) {
    auto salt = edited.server_salt();
    if (!salt) {
      return tl::unexpected(salt.error());
    }
    admin.salt_hex = config_text::hex_encode(Config::admin_salt_for(*salt));
  }
  admin.verifier_hex = config_text::hex_encode(verifier);
  admin.enabled = true;
  return save_admin_section(path, edited, admin);
}

}  // namespace harbek::server
