/*
 * Turns the front of a byte buffer into a flat tree of CBOR nodes, and turns such trees or single
 * values back into bytes. parse drives Parser::item, which appends a node for a head and then
 * recurses for the children, so a parent sits directly before its subtree and its span gives the
 * step to the next sibling. Definite strings point into the input, while indefinite ones are
 * joined in buffers the Document owns. The read position moves forward only, and the first failure
 * ends the parse with a text naming the offset. Writer walks the same layout recursively.
 */
#include "cbor.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "utf8.h"

namespace harbek::core::cbor {

// The node keeps a float as the raw bits of a double in its integer field; memcpy turns them back
// without breaking the aliasing rules.
double Value::as_float() const {
  double d;
  std::memcpy(&d, &node_->num, sizeof d);
  return d;
}

// Holds a reference to the Document and a view of the input, so both must outlive it. After a
// failure the Document holds a partial tree, which parse drops.
class Parser {
 public:
  Parser(std::span<const std::uint8_t> in, Document& doc) : in_(in), doc_(doc) {}

  tl::expected<void, std::string> item(std::size_t depth);
  std::size_t position() const { return pos_; }

 private:
  using Fail = tl::unexpected<std::string>;

  // The offset is the read position at the time of the call. A reserved head in byte 0 reports
  // offset 1, because item has already stepped past it.
  Fail fail(std::string what) const { return Fail(what + " at offset " + std::to_string(pos_)); }
  // Cannot wrap: each advance of pos_ follows a check that the bytes are there.
  std::size_t remaining() const { return in_.size() - pos_; }

  // Reads the argument of a head whose additional information is `ai` (0..27).
  tl::expected<std::uint64_t, std::string> argument(std::uint8_t ai);
  tl::expected<void, std::string> string(std::uint8_t major, std::uint8_t ai, Node& node);

  std::span<const std::uint8_t> in_;
  Document& doc_;
  std::size_t pos_ = 0;
};

tl::expected<std::uint64_t, std::string> Parser::argument(std::uint8_t ai) {
  if (ai < 24) {
    return ai;
  }
  // Values 24 to 27 select 1, 2, 4 or 8 bytes. Callers must keep 28 to 31 away, as the shift would
  // give a meaningless width.
  const std::size_t width = std::size_t{1} << (ai - 24);
  if (remaining() < width) {
    return fail("unexpected end of input");
  }
  // Big-endian: the bytes 01 2c become (1 << 8) | 0x2c = 300. Longer heads than needed are
  // accepted, so 18 05 reads as 5.
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    v = (v << 8) | in_[pos_ + i];
  }
  pos_ += width;
  return v;
}

tl::expected<void, std::string> Parser::string(std::uint8_t major, std::uint8_t ai, Node& node) {
  const char* what = major == 2 ? "byte string" : "text string";
  if (ai != 31) {
    auto len = argument(ai);
    if (!len) {
      // The text already carries its offset, so it is passed on without going through fail again.
      return Fail(len.error());
    }
    // Never trust a declared length beyond what the input still holds.
    if (*len > remaining()) {
      return fail(std::string("truncated ") + what);
    }
    node.ptr = in_.data() + pos_;
    node.num = *len;
    // Runs before pos_ moves, so an error names the start of the string data. Chunks come through
    // here one at a time, hence a character split between two chunks is refused.
    if (major == 3 && !utf8::valid({reinterpret_cast<const char*>(node.ptr), static_cast<std::size_t>(*len)})) {
      return fail("invalid UTF-8 in text string");
    }
    pos_ += static_cast<std::size_t>(*len);
    return {};
  }
  // Indefinite length: definite chunks of the same major type until the break byte.
  std::vector<std::span<const std::uint8_t>> chunks;
  std::size_t total = 0;
  while (true) {
    if (remaining() == 0) {
      return fail(std::string("unterminated indefinite-length ") + what);
    }
    const std::uint8_t ib = in_[pos_++];
    // Must come before the major type check: 0xff has major type 7 and would be reported as an
    // invalid chunk.
    if (ib == 0xff) {
      break;
    }
    // Refusing 31 here means a chunk cannot itself be indefinite, so the call to string below goes
    // just one level deep.
    if ((ib >> 5) != major || (ib & 0x1f) == 31 || (ib & 0x1f) > 27) {
      return fail(std::string("invalid chunk in indefinite-length ") + what);
    }
    Node chunk;
    if (auto r = string(major, ib & 0x1f, chunk); !r) {
      return r;
    }
    chunks.emplace_back(chunk.ptr, static_cast<std::size_t>(chunk.num));
    total += static_cast<std::size_t>(chunk.num);
  }
  auto joined = std::make_unique<std::uint8_t[]>(total == 0 ? 1 : total);
  std::size_t at = 0;
  for (auto c : chunks) {
    if (!c.empty()) {
      std::memcpy(joined.get() + at, c.data(), c.size());
      at += c.size();
    }
  }
  // Moving the unique_ptr into the Document changes the owner but not the heap address, so this
  // pointer holds as long as the Document does.
  node.ptr = joined.get();
  node.num = total;
  doc_.joined_.push_back(std::move(joined));
  return {};
}

tl::expected<void, std::string> Parser::item(std::size_t depth) {
  if (remaining() == 0) {
    return fail("unexpected end of input");
  }
  const std::uint8_t ib = in_[pos_++];
  const std::uint8_t major = ib >> 5;
  const std::uint8_t ai = ib & 0x1f;
  // Children grow the vector and may relocate it, so the node is looked up by index on each use; a
  // reference kept across item() would dangle. Appending before the children gives the order that
  // tagged() and elements() rely on.
  const std::size_t index = doc_.nodes_.size();
  doc_.nodes_.emplace_back();
  auto node = [&]() -> Node& { return doc_.nodes_[index]; };

  if (ai >= 28 && ai <= 30) {
    return fail("reserved additional information");
  }
  if (ai == 31 && (major == 0 || major == 1 || major == 6)) {
    return fail("indefinite length not allowed here");
  }
  switch (major) {
    case 0:
    case 1: {
      auto v = argument(ai);
      if (!v) {
        return Fail(v.error());
      }
      node().kind = major == 0 ? Kind::uint : Kind::negative;
      node().num = *v;
      return {};
    }
    case 2:
    case 3: {
      Node n;
      n.kind = major == 2 ? Kind::bytes : Kind::text;
      if (auto r = string(major, ai, n); !r) {
        return r;
      }
      node() = n;
      return {};
    }
    case 4:
    case 5: {
      // Containers and tags pass at depths 0 to 255; a scalar may still sit at depth 256. This
      // bounds the recursion of item and, for parsed trees, of Writer::value.
      if (depth >= kMaxDepth) {
        return fail("nesting deeper than 256 levels");
      }
      const bool is_map = major == 5;
      node().kind = is_map ? Kind::map : Kind::array;
      std::uint64_t count = 0;
      if (ai == 31) {
        while (true) {
          if (remaining() == 0) {
            return fail("unterminated indefinite-length container");
          }
          if (in_[pos_] == 0xff) {
            ++pos_;
            break;
          }
          for (int k = 0; k < (is_map ? 2 : 1); ++k) {
            // Without this test item would still refuse the byte, but with the vaguer "unexpected
            // break".
            if (k == 1 && remaining() > 0 && in_[pos_] == 0xff) {
              return fail("map without a value for its last key");
            }
            if (auto r = item(depth + 1); !r) {
              return r;
            }
          }
          ++count;
        }
      } else {
        auto n = argument(ai);
        if (!n) {
          return Fail(n.error());
        }
        // Each item takes at least one byte: a count beyond the input is refused before any work.
        if (*n > remaining() || (is_map && *n > remaining() / 2)) {
          return fail("truncated container");
        }
        count = *n;
        for (std::uint64_t i = 0; i < count * (is_map ? 2 : 1); ++i) {
          if (auto r = item(depth + 1); !r) {
            return r;
          }
        }
      }
      node().num = count;
      // Known only after the children are in: [1, [2, 3]] makes five nodes, with span 5 outside
      // and 3 inside. The cast fits because a node uses at least one input byte and parse caps the
      // input at 32 bits.
      node().span = static_cast<std::uint32_t>(doc_.nodes_.size() - index);
      return {};
    }
    case 6: {
      if (depth >= kMaxDepth) {
        return fail("nesting deeper than 256 levels");
      }
      auto n = argument(ai);
      if (!n) {
        return Fail(n.error());
      }
      node().kind = Kind::tag;
      node().num = *n;
      if (auto r = item(depth + 1); !r) {
        return r;
      }
      node().span = static_cast<std::uint32_t>(doc_.nodes_.size() - index);
      return {};
    }
    default:
      break;
  }
  // Major type 7: simple values and floats.
  switch (ai) {
    case 20:
    case 21:
      node().kind = Kind::boolean;
      node().num = ai == 21;
      return {};
    case 22:
      node().kind = Kind::null;
      return {};
    case 23:
      node().kind = Kind::undefined;
      return {};
    case 25:
    case 26:
    case 27: {
      auto bits = argument(ai);
      if (!bits) {
        return Fail(bits.error());
      }
      double d;
      // Half precision is widened by hand. 0x3c00 has exponent 15 and mantissa 0, giving 1024 *
      // 2^-10 = 1; exponent 0 covers zero and subnormals, and 31 infinity and NaN. Negating at the
      // end also yields -0.0 for 0x8000.
      if (ai == 25) {
        const int exp = static_cast<int>((*bits >> 10) & 0x1f);
        const int mant = static_cast<int>(*bits & 0x3ff);
        double val;
        if (exp == 0) {
          val = std::ldexp(mant, -24);
        } else if (exp != 31) {
          val = std::ldexp(mant + 1024, exp - 25);
        } else {
          val = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
        }
        d = (*bits & 0x8000) ? -val : val;
      } else if (ai == 26) {
        const auto b32 = static_cast<std::uint32_t>(*bits);
        float f;
        std::memcpy(&f, &b32, sizeof f);
        d = f;
      } else {
        std::memcpy(&d, &*bits, sizeof d);
      }
      node().kind = Kind::float_;
      std::memcpy(&node().num, &d, sizeof d);
      return {};
    }
    case 31:
      return fail("unexpected break");
    // Simple values 0 to 19 and the one-byte form 24 end here.
    default:
      return fail("unsupported simple value");
  }
}

tl::expected<ParseResult, std::string> parse(std::span<const std::uint8_t> input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) {
    return tl::unexpected(std::string("input too large"));
  }
  ParseResult out;
  Parser p(input, out.document);
  if (auto r = p.item(0); !r) {
    return tl::unexpected(r.error());
  }
  // Trailing bytes are no error; the caller learns their number and can parse on from there.
  out.remaining = input.size() - p.position();
  return out;
}

// Values under 24 fit in the head byte itself. For example, head(0, 300) writes 19 01 2c:
// additional information 25, then two bytes, highest first.
void Writer::head(std::uint8_t major, std::uint64_t n) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (n < 24) {
    out_.push_back(static_cast<std::uint8_t>(m | n));
    return;
  }
  int width;
  std::uint8_t ai;
  if (n <= 0xff) {
    width = 1;
    ai = 24;
  } else if (n <= 0xffff) {
    width = 2;
    ai = 25;
  } else if (n <= 0xffffffff) {
    width = 4;
    ai = 26;
  } else {
    width = 8;
    ai = 27;
  }
  out_.push_back(static_cast<std::uint8_t>(m | ai));
  for (int i = width - 1; i >= 0; --i) {
    out_.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
}

void Writer::bytes(std::span<const std::uint8_t> b) {
  head(2, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::text(std::string_view t) {
  head(3, t.size());
  out_.insert(out_.end(), t.begin(), t.end());
}

void Writer::value(Value v) {
  switch (v.kind()) {
    case Kind::uint: uint(v.as_uint()); return;
    case Kind::negative: negative(v.negative_n()); return;
    case Kind::bytes: bytes(v.as_bytes()); return;
    case Kind::text: text(v.as_text()); return;
    case Kind::array:
      array(v.size());
      for (Value e : v.elements()) {
        value(e);
      }
      return;
    case Kind::map:
      map(v.size());
      // The map head counts pairs, whereas this range yields keys and values in turn, twice as
      // many.
      for (Value e : v.map_items()) {
        value(e);
      }
      return;
    case Kind::tag:
      tag(v.tag_number());
      value(v.tagged());
      return;
    case Kind::boolean: boolean(v.as_bool()); return;
    case Kind::null: null(); return;
    case Kind::undefined: out_.push_back(0xf7); return;
    // Floats go out as eight bytes whatever width they came in: f9 3c 00 becomes fb followed by 3f
    // f0 and six zero bytes.
    case Kind::float_: {
      out_.push_back(0xfb);
      const std::uint64_t bits = v.node()->num;
      for (int i = 7; i >= 0; --i) {
        out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
      }
      return;
    }
  }
}

}  // namespace harbek::core::cbor
