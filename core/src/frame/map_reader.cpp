/*
 * Reads typed fields out of a decoded CBOR map and turns absence, wrong types and excess sizes
 * into frame errors. A reader starts in without_opcode or nested, which check the keys once, and
 * the field methods then look values up through find. The opt_ methods report an absent key as an
 * empty result, and the req_ methods turn absence into missing_field, often by building on their
 * opt_ counterpart. Each result has two layers where a field is optional: the outer one for
 * failure, the inner one for absence. Lookups do not consume anything, so fields can be read in
 * any order.
 */
#include "frame/map_reader.h"

#include <algorithm>

namespace harbek::core {

using cbor::Kind;
using cbor::Value;

// Accepts a plain byte string or one wrapped in tag 64, the CBOR tag for a uint8 array. Just one
// tag layer is unwrapped, so a tag inside a tag gives nullopt. The span borrows its bytes and must
// not outlive the data behind the value.
std::optional<std::span<const std::uint8_t>> byte_string(Value v) {
  if (v.is(Kind::bytes)) {
    return v.as_bytes();
  }
  if (v.is(Kind::tag) && v.tag_number() == 64 && v.tagged().is(Kind::bytes)) {
    return v.tagged().as_bytes();
  }
  return std::nullopt;
}

// Walks the flat sequence of alternating keys and values. For a map of 0 to 7 and 1 to "a" the
// items are 0, 7, 1, "a", and the result is opcode 7 with a reader over the whole map. Without a
// key 0 the opcode comes back as 0, so the caller cannot tell absence from an explicit 0.
FrameResult<std::pair<MapReader, std::uint64_t>> MapReader::without_opcode(Value map) {
  if (!map.is(Kind::map)) {
    return frame_fail(FrameError::not_a_map());
  }
  std::uint64_t opcode = 0;
  bool is_key = true;
  Value key;
  for (Value item : map.map_items()) {
    if (is_key) {
      key = item;
      if (!item.is(Kind::uint) && !item.is(Kind::negative)) {
        return frame_fail(FrameError::not_a_map());
      }
      // Negative integers pass the test above so that they can get their own message; other key
      // kinds are reported as not_a_map.
      if (item.is(Kind::negative)) {
        return frame_fail(FrameError::bad_cbor("map key is not an unsigned integer"));
      }
    } else if (key.as_uint() == 0) {
      if (!item.is(Kind::uint)) {
        // No opcode is known yet at this point, so the error carries 0 for it, and the second 0 is
        // the key at fault.
        return frame_fail(FrameError::wrong_type(0, 0, "uint"));
      }
      opcode = item.as_uint();
    }
    is_key = !is_key;
  }
  return std::pair{MapReader(map, 0), opcode};
}

// Reuses the key checks for a map inside a frame and ignores the opcode found there. A key 0 in
// the inner map must still hold an unsigned integer.
FrameResult<MapReader> MapReader::nested(Value map, std::uint64_t opcode) {
  auto r = without_opcode(map);
  if (!r) {
    return frame_fail(r.error());
  }
  MapReader reader = r->first;
  // Later field errors then name the enclosing frame's opcode instead of 0.
  reader.opcode_ = opcode;
  return reader;
}

// Scans from the start on every call and returns the value after the first matching key. Calling
// as_uint on a key without testing its kind relies on the key checks made in without_opcode.
std::optional<Value> MapReader::find(std::uint64_t key) const {
  bool is_key = true;
  bool hit = false;
  for (Value item : map_.map_items()) {
    if (is_key) {
      hit = item.as_uint() == key;
    } else if (hit) {
      return item;
    }
    is_key = !is_key;
  }
  return std::nullopt;
}

// Leaves the entry in place despite its name, so a second call with the same key gives the same
// value.
std::optional<Value> MapReader::take(std::uint64_t key) { return find(key); }

// Checks presence only; the caller still has to test the kind of the value it gets.
FrameResult<Value> MapReader::required(std::uint64_t key) {
  if (auto v = find(key)) {
    return *v;
  }
  return frame_fail(FrameError::missing_field(opcode_, key));
}

// A present value of another kind is an error, not an absence, so a malformed field cannot slip
// through as if it had been left out.
FrameResult<std::optional<std::uint64_t>> MapReader::opt_u64(std::uint64_t key) {
  auto v = find(key);
  if (!v) {
    return std::optional<std::uint64_t>();
  }
  if (!v->is(Kind::uint)) {
    return frame_fail(FrameError::wrong_type(opcode_, key, "uint"));
  }
  return std::optional<std::uint64_t>(v->as_uint());
}

FrameResult<std::uint64_t> MapReader::req_u64(std::uint64_t key) {
  auto v = opt_u64(key);
  if (!v) {
    return frame_fail(v.error());
  }
  // The first star reaches the inner optional, whose emptiness means the key was absent; the
  // failure case has already returned above.
  if (!*v) {
    return frame_fail(FrameError::missing_field(opcode_, key));
  }
  return **v;
}

FrameResult<std::optional<bool>> MapReader::opt_bool(std::uint64_t key) {
  auto v = find(key);
  if (!v) {
    return std::optional<bool>();
  }
  if (!v->is(Kind::boolean)) {
    return frame_fail(FrameError::wrong_type(opcode_, key, "bool"));
  }
  return std::optional<bool>(v->as_bool());
}

FrameResult<bool> MapReader::req_bool(std::uint64_t key) {
  auto v = opt_bool(key);
  if (!v) {
    return frame_fail(v.error());
  }
  if (!*v) {
    return frame_fail(FrameError::missing_field(opcode_, key));
  }
  return **v;
}

// max is inclusive and counts bytes, not characters: with a max of 32, a text of 32 bytes passes
// and one of 33 fails. The text is copied, so the result does not depend on the frame buffer.
FrameResult<std::optional<std::string>> MapReader::opt_text(std::uint64_t key, std::size_t max) {
  auto v = find(key);
  if (!v) {
    return std::optional<std::string>();
  }
  if (!v->is(Kind::text)) {
    return frame_fail(FrameError::wrong_type(opcode_, key, "text"));
  }
  const auto t = v->as_text();
  if (t.size() > max) {
    return frame_fail(FrameError::too_large(opcode_, key, max, t.size()));
  }
  return std::optional<std::string>(std::string(t));
}

FrameResult<std::string> MapReader::req_text(std::uint64_t key, std::size_t max) {
  auto v = opt_text(key, max);
  if (!v) {
    return frame_fail(v.error());
  }
  if (!*v) {
    return frame_fail(FrameError::missing_field(opcode_, key));
  }
  return std::move(**v);
}

// Applies the type and size checks without copying, so an oversized field is refused before
// opt_bytes allocates for it.
FrameResult<std::optional<std::span<const std::uint8_t>>> MapReader::opt_bytes_view(std::uint64_t key,
                                                                                   std::size_t max) {
  auto v = find(key);
  if (!v) {
    return std::optional<std::span<const std::uint8_t>>();
  }
  auto b = byte_string(*v);
  if (!b) {
    return frame_fail(FrameError::wrong_type(opcode_, key, "bytes"));
  }
  if (b->size() > max) {
    return frame_fail(FrameError::too_large(opcode_, key, max, b->size()));
  }
  return std::optional<std::span<const std::uint8_t>>(*b);
}

FrameResult<std::optional<Bytes>> MapReader::opt_bytes(std::uint64_t key, std::size_t max) {
  auto v = opt_bytes_view(key, max);
  if (!v) {
    return frame_fail(v.error());
  }
  if (!*v) {
    return std::optional<Bytes>();
  }
  return std::optional<Bytes>(Bytes((*v)->begin(), (*v)->end()));
}

FrameResult<Bytes> MapReader::req_bytes(std::uint64_t key, std::size_t max) {
  auto v = opt_bytes(key, max);
  if (!v) {
    return frame_fail(v.error());
  }
  if (!*v) {
    return frame_fail(FrameError::missing_field(opcode_, key));
  }
  return std::move(**v);
}

// Length decides between three outcomes: 64 bytes give a signature, fewer give an empty optional
// just like an absent key, and more fail with too_large. A caller that requires a signature must
// therefore treat empty as missing or short.
FrameResult<std::optional<Bytes64>> MapReader::opt_sig64(std::uint64_t key) {
  auto v = opt_bytes_view(key, 64);
  if (!v) {
    return frame_fail(v.error());
  }
  if (!*v || (*v)->size() != 64) {
    return std::optional<Bytes64>();
  }
  Bytes64 out;
  std::copy((*v)->begin(), (*v)->end(), out.begin());
  return std::optional<Bytes64>(out);
}

FrameResult<Value> MapReader::req_array(std::uint64_t key) {
  auto v = find(key);
  if (!v) {
    return frame_fail(FrameError::missing_field(opcode_, key));
  }
  if (!v->is(Kind::array)) {
    return frame_fail(FrameError::wrong_type(opcode_, key, "array"));
  }
  return *v;
}

FrameResult<std::vector<std::uint64_t>> MapReader::req_u64_array(std::uint64_t key, std::size_t max) {
  auto a = req_array(key);
  if (!a) {
    return frame_fail(a.error());
  }
  // Comes before the reserve so that the announced length cannot cause an allocation larger than
  // max elements.
  if (a->size() > max) {
    return frame_fail(FrameError::too_large(opcode_, key, max, a->size()));
  }
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(a->size()));
  for (Value e : a->elements()) {
    if (!e.is(Kind::uint)) {
      return frame_fail(FrameError::wrong_type(opcode_, key, "uint"));
    }
    out.push_back(e.as_uint());
  }
  return out;
}

// Allows up to 32 elements of up to 32 bytes each. Both limits report too_large under the same
// key, with the actual count or byte length as the last argument. An absent key stays distinct
// from an empty array.
FrameResult<std::optional<std::vector<std::string>>> MapReader::opt_text_array(std::uint64_t key) {
  auto v = find(key);
  if (!v) {
    return std::optional<std::vector<std::string>>();
  }
  if (!v->is(Kind::array)) {
    return frame_fail(FrameError::wrong_type(opcode_, key, "array of text"));
  }
  if (v->size() > 32) {
    return frame_fail(FrameError::too_large(opcode_, key, 32, v->size()));
  }
  std::vector<std::string> out;
  for (Value e : v->elements()) {
    if (!e.is(Kind::text)) {
      return frame_fail(FrameError::wrong_type(opcode_, key, "text"));
    }
    if (e.as_text().size() > 32) {
      return frame_fail(FrameError::too_large(opcode_, key, 32, e.as_text().size()));
    }
    out.emplace_back(e.as_text());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// An absent key and an empty array both give an empty vector, unlike opt_text_array. At most 4
// elements are accepted.
FrameResult<std::vector<Bytes16>> MapReader::opt_bytes16_array(std::uint64_t key) {
  auto v = find(key);
  std::vector<Bytes16> out;
  if (!v) {
    return out;
  }
  if (!v->is(Kind::array)) {
    return frame_fail(FrameError::wrong_type(opcode_, key, "array of bytes16"));
  }
  if (v->size() > 4) {
    return frame_fail(FrameError::too_large(opcode_, key, 4, v->size()));
  }
  for (Value e : v->elements()) {
    auto b = byte_string(e);
    if (!b) {
      return frame_fail(FrameError::wrong_type(opcode_, key, "bytes"));
    }
    // The length must match exactly, which lets the copy below fill id completely without running
    // past its end.
    if (b->size() != 16) {
      return frame_fail(FrameError::invalid_length(opcode_, key, 16, b->size()));
    }
    Bytes16 id;
    std::copy(b->begin(), b->end(), id.begin());
    out.push_back(id);
  }
  return out;
}

FrameResult<std::vector<Bytes32>> MapReader::req_bytes32_array(std::uint64_t key, std::size_t max) {
  auto a = req_array(key);
  if (!a) {
    return frame_fail(a.error());
  }
  if (a->size() > max) {
    return frame_fail(FrameError::too_large(opcode_, key, max, a->size()));
  }
  std::vector<Bytes32> out;
  out.reserve(static_cast<std::size_t>(a->size()));
  for (Value e : a->elements()) {
    auto b = byte_string(e);
    if (!b) {
      return frame_fail(FrameError::wrong_type(opcode_, key, "bytes"));
    }
    if (b->size() != 32) {
      return frame_fail(FrameError::invalid_length(opcode_, key, 32, b->size()));
    }
    Bytes32 k;
    std::copy(b->begin(), b->end(), k.begin());
    out.push_back(k);
  }
  return out;
}

// Builds a list of user and bytes pairs in map order; repeated keys are neither merged nor refused
// here. A map of 5 to one byte and 9 to two bytes gives the pairs 5 and 9 in that order.
FrameResult<WrappedMap> MapReader::req_bytes_map(std::uint64_t key) {
  auto v = find(key);
  if (!v) {
    return frame_fail(FrameError::missing_field(opcode_, key));
  }
  if (!v->is(Kind::map)) {
    return frame_fail(FrameError::wrong_type(opcode_, key, "map"));
  }
  if (v->size() > 1024) {
    return frame_fail(FrameError::too_large(opcode_, key, 1024, v->size()));
  }
  WrappedMap out;
  out.reserve(static_cast<std::size_t>(v->size()));
  bool is_key = true;
  std::uint64_t user = 0;
  for (Value item : v->map_items()) {
    if (is_key) {
      if (item.is(Kind::negative)) {
        return frame_fail(FrameError::invalid(opcode_, key, "wrapped map key is not a user id"));
      }
      if (!item.is(Kind::uint)) {
        return frame_fail(FrameError::wrong_type(opcode_, key, "map<user_id, bytes>"));
      }
      // Remembered across iterations, because the bytes that belong to this key arrive as the next
      // item.
      user = item.as_uint();
    } else {
      auto b = byte_string(item);
      if (!b) {
        return frame_fail(FrameError::wrong_type(opcode_, key, "bytes"));
      }
      if (b->size() > 4096) {
        return frame_fail(FrameError::too_large(opcode_, key, 4096, b->size()));
      }
      out.emplace_back(user, Bytes(b->begin(), b->end()));
    }
    is_key = !is_key;
  }
  return out;
}

// Works on an array value already in hand; opcode and key serve only to label errors. The caller
// checks beforehand that the value is an array and that its length is acceptable, since neither is
// tested here and reserve uses the length directly.
FrameResult<std::vector<std::uint64_t>> read_id_list(std::uint64_t opcode, std::uint64_t key, Value array) {
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(array.size()));
  for (Value e : array.elements()) {
    if (!e.is(Kind::uint)) {
      return frame_fail(FrameError::wrong_type(opcode, key, "an array of ids"));
    }
    out.push_back(e.as_uint());
  }
  return out;
}

}  // namespace harbek::core
