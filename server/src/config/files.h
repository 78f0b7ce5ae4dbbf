#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"

// Whole-file reads and the careful writes the server's private files need.
namespace harbek::server::files {

// A path as messages show it.
std::string display(const std::filesystem::path& path);

// Whether anything is at `path` (a symlink counts by what it points to); a failed look counts as nothing.
bool exists(const std::filesystem::path& path);

// The files read whole (configuration, identity, certificates, tokens) are a few KiB; the cap keeps a path that
// names something endless from filling memory.
inline constexpr std::size_t kMaxReadBytes = std::size_t{1} << 20;

// The whole regular file, a symlink followed. A failure is "reading {path}" over the system's error,
// "{path} is not a regular file" (a directory, FIFO or device) or "{path} is larger than 1 MiB".
Result<std::string> read_text(const std::filesystem::path& path);

// What an exclusive create found at its target.
enum class Placed { written, target_exists };

// Writes a temporary file beside `target`, flushes it and renames it over the target, so a crash leaves
// either the old file or the new one. The result is never readable by others: a new file gets 0600, an
// existing file keeps only its owner's read and write bits. Removes what killed writers left beside the target.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

// Creates `path` with mode 0600 the same careful way, but never replaces what is there, even a file that
// appeared while writing: that gives `Placed::target_exists`.
Result<Placed> create_exclusive(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to` unless something is at `to`: that gives `Placed::target_exists` and leaves both
// as they were. The folder is not flushed.
Result<Placed> move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the missing parent folders of `path` ("creating {dir}" over the system's error).
Result<void> create_parent_dirs(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each 0700; folders already there are left as they are.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Takes the group and other bits off an existing file's mode (never adding any); a missing file is left alone.
Result<void> tighten_mode(const std::filesystem::path& path);

// The permission bits in octal, as `ls` and chmod spell them ("600"), or "unknown" when the look fails.
std::string mode_text(const std::filesystem::path& path);

// Runs after the temporary file is written and flushed, before it is moved into place; a failure it returns
// fails the write. Lets tests fail or kill a writer at its most delicate moment; null in the server.
using BeforeMove = Result<void> (*)(const std::filesystem::path& temp);
void set_before_move(BeforeMove hook);

}  // namespace harbek::server::files
