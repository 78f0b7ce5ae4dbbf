#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/files.h"

namespace harbek::server::testing_support {

struct UnreadablePath {
  std::string name;
  std::filesystem::path path;
  std::string cause;  // the innermost message of the refused read
};

// Paths under `dir` that a whole-file read must refuse rather than hang on or read without end: a FIFO no one
// writes, a folder, an endless device and a file one byte over the cap.
inline std::vector<UnreadablePath> unreadable_paths(const std::filesystem::path& dir) {
  const auto fifo = dir / "fifo";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = dir / "folder";
  std::filesystem::create_directories(folder);
  const auto large = dir / "large";
  std::ofstream(large, std::ios::binary) << std::string(files::kMaxReadBytes + 1, '#');
  return {
      {"a FIFO", fifo, fifo.string() + " is not a regular file"},
      {"a folder", folder, folder.string() + " is not a regular file"},
      {"an endless device", "/dev/zero", "/dev/zero is not a regular file"},
      {"a file over the cap", large, large.string() + " is larger than 1 MiB"},
  };
}

}  // namespace harbek::server::testing_support
