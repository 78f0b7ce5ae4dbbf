#pragma once

// The frame catalogue as data: each family's test file registers one row per frame, and one test walks them
// all (frame_catalogue_test.cpp).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace harbek::test {

struct CatalogueRow {
  std::uint8_t opcode;
  // A minimal canonical map of the frame: every required key, in ascending order, shortest forms.
  // It must decode to the frame's variant and re-encode to the same bytes.
  std::string canonical_hex;
  // Keys of the canonical map that are optional (written anyway); every other key is required.
  std::vector<std::uint64_t> optional_keys = {};
};

// A frame that breaks a decode-only limit: it encodes, and its bytes fail to decode with `error`.
struct DecodeOnlyCase {
  std::string name;
  std::function<core::Frame()> make;
  core::FrameError error;
};

std::vector<CatalogueRow>& catalogue_rows();
std::vector<DecodeOnlyCase>& decode_only_cases();

inline bool register_catalogue(std::vector<CatalogueRow> rows, std::vector<DecodeOnlyCase> cases = {}) {
  for (auto& r : rows) {
    catalogue_rows().push_back(std::move(r));
  }
  for (auto& c : cases) {
    decode_only_cases().push_back(std::move(c));
  }
  return true;
}

}  // namespace harbek::test
