#pragma once

// What the panel's benchmarks measure with: this process's memory from /proc and the quantiles of a sample.

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace harbek::bench {

// VmRSS or VmHWM of this process, in bytes.
inline std::size_t status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) {
      return static_cast<std::size_t>(std::stoull(line.substr(key.size() + 1))) * 1024;
    }
  }
  return 0;
}

// VmHWM starts again from the current resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace harbek::bench
