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

// Writes a temporary file beside `target`, flushes it and renames it over the target, so a crash leaves
// either the old file or the new one. Keeps an existing file's mode; a new file gets 0600.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

// Creates `path` with mode 0600, failing when anything exists there: such files are never replaced.
Result<void> create_exclusive(const std::filesystem::path& path, std::string_view bytes);

// Creates the missing parent folders of `path` ("creating {dir}" over the system's error).
Result<void> create_parent_dirs(const std::filesystem::path& path);

}  // namespace harbek::server::files
