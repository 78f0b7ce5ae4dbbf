#include "cbor.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace harbek::core::cbor {
namespace {

using test::hex;
using test::to_hex;

std::vector<std::uint8_t> nested_arrays(std::size_t depth) {
  std::vector<std::uint8_t> in(depth, 0x81);  // each 0x81 opens a one-element array
  in.push_back(0x00);
  return in;
}

TEST(CborParse, ReadsOneItemAndReportsWhatRemains) {
  const auto input = hex("a2 00 18 21 01 05 ff ff");
  auto r = parse(input);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->remaining, 2u);
  const Value root = r->document.root();
  ASSERT_TRUE(root.is(Kind::map));
  EXPECT_EQ(root.size(), 2u);
}

TEST(CborParse, RefusesMalformedInput) {
  const char* cases[] = {
      "",                          // nothing at all
      "19 01",                     // truncated argument
      "5b 80 00 00 00 00 00 00 00",  // a 2^63-byte string in a 9-byte message
      "9a ff ff ff ff",            // 2^32 elements claimed, none present
      "bb 00 00 00 10 00 00 00 00",  // 2^36 pairs claimed
      "62 c0 80",                  // overlong UTF-8 for U+0000
      "63 ed a0 80",               // a UTF-16 surrogate
      "64 f4 90 80 80",            // above U+10FFFF
      "f8 20",                     // simple value 32
      "f0",                        // simple value 16
      "1c",                        // reserved additional information
      "ff",                        // a break outside any container
      "5f 41 00",                  // unterminated indefinite byte string
      "5f 61 61 ff",               // a text chunk inside a byte string
      "7f 61 c3 61 a9 ff",         // a code point split across chunks
      "bf 00 ff",                  // a key without a value
  };
  for (const char* c : cases) {
    EXPECT_FALSE(parse(hex(c))) << c;
  }
}

TEST(CborParse, AcceptsIndefiniteLengthsAndJoinsChunks) {
  const auto input = hex("bf 01 5f 42 01 02 41 03 ff 02 9f 7f 62 68 69 ff ff ff");
  auto r = parse(input);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::uint8_t> out;
  Writer(out).value(r->document.root());
  EXPECT_EQ(to_hex(out), "a2 01 43 01 02 03 02 81 62 68 69");
}

TEST(CborParse, DepthCountsNestedArraysMapsAndTags) {
  // A level is one array, map or tag around the item: 256 are accepted, 257 refused.
  EXPECT_TRUE(parse(nested_arrays(256)));
  EXPECT_FALSE(parse(nested_arrays(257)));
  std::vector<std::uint8_t> tags(256, 0xc1);
  tags.push_back(0x00);
  EXPECT_TRUE(parse(tags));
  tags.insert(tags.begin(), 0xc1);
  EXPECT_FALSE(parse(tags));
}

TEST(CborParse, KeepsTagsNegativesAndRepeatedKeys) {
  const auto input = hex("a3 01 d8 40 42 aa bb 01 3b ff ff ff ff ff ff ff ff 02 f9 3c 00");
  auto r = parse(input);
  ASSERT_TRUE(r) << r.error();
  std::vector<Value> items;
  for (Value v : r->document.root().map_items()) {
    items.push_back(v);
  }
  ASSERT_EQ(items.size(), 6u);
  ASSERT_TRUE(items[1].is(Kind::tag));
  EXPECT_EQ(items[1].tag_number(), 64u);
  EXPECT_EQ(items[1].tagged().as_bytes().size(), 2u);
  EXPECT_EQ(items[2].as_uint(), 1u);  // the repeated key is kept, in order
  ASSERT_TRUE(items[3].is(Kind::negative));
  EXPECT_EQ(items[3].negative_n(), 0xffffffffffffffffu);  // -2^64
  EXPECT_EQ(items[5].as_float(), 1.0);
}

TEST(CborWriter, WritesShortestHeads) {
  struct Case {
    std::uint64_t n;
    const char* bytes;
  };
  const Case cases[] = {
      {0, "00"},          {23, "17"},          {24, "18 18"},
      {255, "18 ff"},     {256, "19 01 00"},   {65535, "19 ff ff"},
      {65536, "1a 00 01 00 00"}, {0xffffffff, "1a ff ff ff ff"},
      {0x100000000, "1b 00 00 00 01 00 00 00 00"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    Writer(out).uint(c.n);
    EXPECT_EQ(to_hex(out), c.bytes) << c.n;
  }
}

TEST(CborWriter, ReencodesNonShortestInputInShortestForm) {
  const auto input = hex("b9 00 01 18 00 1b 00 00 00 00 00 00 00 05");
  auto r = parse(input);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::uint8_t> out;
  Writer(out).value(r->document.root());
  EXPECT_EQ(to_hex(out), "a1 00 05");
}

TEST(CborParse, ByteStringsPointIntoTheInput) {
  std::vector<std::uint8_t> in = hex("5a 00 08 00 00");
  in.resize(in.size() + 0x80000, 0xab);
  auto r = parse(in);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->document.root().as_bytes().data(), in.data() + 5);
  EXPECT_EQ(r->document.root().as_bytes().size(), 0x80000u);
}

}  // namespace
}  // namespace harbek::core::cbor
