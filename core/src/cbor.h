#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

// Our own CBOR codec (RFC 8949). The reader builds a compact tree whose strings point into the input, so a
// 512 KiB byte string costs no copy; the writer always writes definite lengths and the shortest heads.
namespace harbek::core::cbor {

enum class Kind : std::uint8_t { uint, negative, bytes, text, array, map, tag, boolean, null, undefined, float_ };

// Items nested deeper than this (arrays, maps and tags each open a level) are refused.
inline constexpr std::size_t kMaxDepth = 256;

struct Node {
  // uint: the value; negative: n for the value -1-n; bytes/text: length; array: element count;
  // map: pair count; tag: tag number; boolean: 0 or 1; float_: the bits of the double.
  std::uint64_t num = 0;
  const std::uint8_t* ptr = nullptr;  // bytes/text data
  std::uint32_t span = 1;             // nodes in this subtree, itself included
  Kind kind = Kind::null;
};

class Value;

// Iterates the children of an array (one value each) or the pairs of a map (two values each).
class ChildIterator {
 public:
  ChildIterator(const Node* n, std::uint64_t left) : node_(n), left_(left) {}
  Value operator*() const;
  ChildIterator& operator++() {
    node_ += node_->span;
    --left_;
    return *this;
  }
  bool operator!=(const ChildIterator& o) const { return left_ != o.left_; }

 private:
  const Node* node_;
  std::uint64_t left_;
};

struct ChildRange {
  const Node* first;
  std::uint64_t count;
  ChildIterator begin() const { return {first, count}; }
  ChildIterator end() const { return {first, 0}; }
};

// A read-only view of one parsed item; valid as long as its Document and the input bytes live.
class Value {
 public:
  Value() = default;
  explicit Value(const Node* n) : node_(n) {}

  Kind kind() const { return node_->kind; }
  bool is(Kind k) const { return node_->kind == k; }
  const Node* node() const { return node_; }

  std::uint64_t as_uint() const { return node_->num; }
  // For a negative integer, n in -1-n.
  std::uint64_t negative_n() const { return node_->num; }
  bool as_bool() const { return node_->num != 0; }
  double as_float() const;
  std::span<const std::uint8_t> as_bytes() const { return {node_->ptr, static_cast<std::size_t>(node_->num)}; }
  std::string_view as_text() const {
    return {reinterpret_cast<const char*>(node_->ptr), static_cast<std::size_t>(node_->num)};
  }
  std::uint64_t tag_number() const { return node_->num; }
  Value tagged() const { return Value(node_ + 1); }

  // Element count of an array, pair count of a map.
  std::uint64_t size() const { return node_->num; }
  // Array elements.
  ChildRange elements() const { return {node_ + 1, node_->num}; }
  // Map keys and values alternately: pair i is (2i, 2i+1).
  ChildRange map_items() const { return {node_ + 1, node_->num * 2}; }

 private:
  const Node* node_ = nullptr;
};

inline Value ChildIterator::operator*() const { return Value(node_); }

// Owns the nodes of one parsed item (and the joined chunks of indefinite-length strings).
class Document {
 public:
  Value root() const { return Value(nodes_.data()); }
  std::size_t node_count() const { return nodes_.size(); }

 private:
  friend class Parser;
  std::vector<Node> nodes_;
  std::vector<std::unique_ptr<std::uint8_t[]>> joined_;
};

struct ParseResult {
  Document document;
  std::size_t remaining = 0;  // bytes after the item
};

// Parses one data item from the front of `input`. The error text describes the first fault met.
tl::expected<ParseResult, std::string> parse(std::span<const std::uint8_t> input);

// Appends shortest-form CBOR to a caller's buffer.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void head(std::uint8_t major, std::uint64_t n);
  void uint(std::uint64_t v) { head(0, v); }
  void negative(std::uint64_t n) { head(1, n); }
  void bytes(std::span<const std::uint8_t> b);
  void text(std::string_view t);
  void array(std::uint64_t count) { head(4, count); }
  void map(std::uint64_t count) { head(5, count); }
  void tag(std::uint64_t number) { head(6, number); }
  void boolean(bool b) { out_.push_back(b ? 0xf5 : 0xf4); }
  void null() { out_.push_back(0xf6); }
  // Writes a parsed value again, with definite lengths and shortest heads.
  void value(Value v);

  std::vector<std::uint8_t>& buffer() { return out_; }

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace harbek::core::cbor
