/*
 * Walks the rows that the frame test files register: each smallest map must decode, encode to the
 * same bytes, and fail once a required key is taken out. A second list holds frames that encode
 * but that the decoder must refuse. Both lists are filled by global initialisers before the tests
 * start.
 */
#include "frame_catalogue.h"

#include <set>

#include <gtest/gtest.h>

#include "cbor.h"
#include "test_bytes.h"

namespace harbek::test {

// A static inside the function is built on the first call, so a global initialiser in another file
// finds a ready vector, whatever order the files are initialised in.
std::vector<CatalogueRow>& catalogue_rows() {
  static std::vector<CatalogueRow> rows;
  return rows;
}

std::vector<DecodeOnlyCase>& decode_only_cases() {
  static std::vector<DecodeOnlyCase> cases;
  return cases;
}

namespace {

using core::Frame;
using core::FrameError;

// The canonical map without the entries under `key`.
std::vector<std::uint8_t> without_key(const std::vector<std::uint8_t>& map_bytes, std::uint64_t key) {
  auto parsed = core::cbor::parse(map_bytes);
  std::vector<std::uint8_t> out;
  core::cbor::Writer w(out);
  const auto root = parsed->document.root();
  // Gathered first, because the CBOR map head states the number of pairs before the pairs
  // themselves.
  std::vector<std::pair<core::cbor::Value, core::cbor::Value>> kept;
  // map_items yields keys and values in turn, so this flag flips on each item.
  bool is_key = true;
  core::cbor::Value k;
  for (auto item : root.map_items()) {
    if (is_key) {
      k = item;
    } else if (k.as_uint() != key) {
      kept.emplace_back(k, item);
    }
    is_key = !is_key;
  }
  w.map(kept.size());
  for (auto& [kk, v] : kept) {
    w.value(kk);
    w.value(v);
  }
  return out;
}

TEST(FrameCatalogue, EveryOpcodeDecodesReencodesAndNeedsItsRequiredKeys) {
  std::set<std::uint8_t> seen;
  for (const auto& row : catalogue_rows()) {
    SCOPED_TRACE("opcode " + std::to_string(row.opcode));
    EXPECT_TRUE(seen.insert(row.opcode).second) << "row given twice";
    const auto bytes = hex(row.canonical_hex);
    auto frame = Frame::decode(bytes);
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(frame->opcode().number(), row.opcode);
    auto again = frame->encode();
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(to_hex(*again), to_hex(bytes));

    auto parsed = core::cbor::parse(bytes);
    bool is_key = true;
    for (auto item : parsed->document.root().map_items()) {
      // Key 0 is the opcode and is never removed.
      if (is_key && item.as_uint() != 0) {
        const std::uint64_t key = item.as_uint();
        const bool optional =
            std::find(row.optional_keys.begin(), row.optional_keys.end(), key) != row.optional_keys.end();
        auto missing = Frame::decode(without_key(bytes, key));
        if (optional) {
          EXPECT_TRUE(missing) << "key " << key << ": " << missing.error().to_string();
        } else {
          ASSERT_FALSE(missing) << "key " << key << " should be required";
          EXPECT_EQ(missing.error(), FrameError::missing_field(row.opcode, key)) << missing.error().to_string();
        }
      }
      is_key = !is_key;
    }
  }
  // The set counts a repeated opcode once, so duplicates cannot make up for an opcode without a
  // row.
  EXPECT_EQ(seen.size(), core::kOpcodeCount) << "every opcode needs a row";
}

TEST(FrameCatalogue, DecodeOnlyLimitsEncodeButFailToDecode) {
  for (const auto& c : decode_only_cases()) {
    SCOPED_TRACE(c.name);
    auto bytes = c.make().encode();
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    auto back = Frame::decode(*bytes);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), c.error) << back.error().to_string();
  }
}

}  // namespace
}  // namespace harbek::test
