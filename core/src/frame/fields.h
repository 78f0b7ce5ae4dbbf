#pragma once

// The table-driven half of the codec: a frame or record declares its fields once (key, name, kind) and the
// generic reader, writer and debug printer below walk that list. Included only by the codec's sources.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cbor.h"
#include "frame/map_reader.h"
#include "frame/records.h"

namespace harbek::core::fields {

enum class Check : std::uint8_t { decode_only, both };

// Field kinds. The member's type says whether the field is required (T) or optional (std::optional<T>).
struct Uint {};
struct UintOr {  // absent reads as `def`; written always, or only when not `def`
  std::uint64_t def = 0;
  bool omit_default = true;
};
struct Bool {};
struct Flag {};  // absent reads false; written only when true
struct BoolOr {  // absent reads `def`; always written
  bool def = false;
};
struct Text {
  std::size_t max;
  Check check = Check::decode_only;
};
struct TextOr {  // absent reads as empty; written only when not empty
  std::size_t max;
  Check check = Check::decode_only;
};
struct Blob {
  std::size_t max;
  Check check = Check::decode_only;
};
struct Fixed {};
struct Sig64 {};        // 64 bytes read leniently: another length up to 64 reads as absent
// The list kinds bound their element count on decode; `Check::both` binds the encoder to it too.
struct U64List {        // uint elements, WrongType "uint"
  std::size_t max;
  Check check = Check::decode_only;
};
struct IdList {         // uint elements, WrongType "an array of ids"
  std::size_t max;
  Check check = Check::decode_only;
};
struct Ids16 {};        // at most 4 ids of 16 bytes; absent reads empty; written only when not empty
struct Keys32 {
  std::size_t max;
  Check check = Check::decode_only;
};
struct Wrapped {        // map of user id to bytes, at most 1024 entries
  Check check = Check::decode_only;
};
struct Texts {};        // optional array of at most 32 texts of at most 32 bytes
struct One {};          // a nested record
struct List {           // an array of nested records
  std::size_t max;
  Check check = Check::decode_only;
};
struct Colours {};      // the role-colour map; absent reads empty; written only when not empty

template <auto Member, class K>
struct Field {
  std::uint64_t key;
  std::string_view name;
  K kind;
};

template <auto Member, class K>
constexpr Field<Member, K> field(std::uint64_t key, std::string_view name, K kind) {
  return {key, name, kind};
}

// Specialised once per frame or record with `static constexpr auto list = std::tuple{field<...>(...), ...};`
// in declaration order, and `name`.
template <class T>
struct Fields;

// ---- writing

// Writes one map with a one-byte head placeholder that `finish` patches with the entry count.
class MapOut {
 public:
  explicit MapOut(cbor::Writer& w) : w_(w), head_at_(w.buffer().size()) { w_.buffer().push_back(0xa0); }
  cbor::Writer& key(std::uint64_t k) {
    ++count_;
    w_.uint(k);
    return w_;
  }
  cbor::Writer& writer() { return w_; }
  void finish();

 private:
  cbor::Writer& w_;
  std::size_t head_at_;
  std::uint64_t count_ = 0;
};

// ---- per-kind reading

template <class T>
FrameStatus assign(FrameResult<T> r, T& out) {
  if (!r) {
    return frame_fail(r.error());
  }
  out = std::move(*r);
  return {};
}

inline FrameStatus read_kind(MapReader& r, std::uint64_t k, Uint, std::uint64_t& out) {
  return assign(r.req_u64(k), out);
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, Uint, std::optional<std::uint64_t>& out) {
  return assign(r.opt_u64(k), out);
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, UintOr kind, std::uint64_t& out) {
  auto v = r.opt_u64(k);
  if (!v) {
    return frame_fail(v.error());
  }
  out = v->value_or(kind.def);
  return {};
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, Bool, bool& out) { return assign(r.req_bool(k), out); }
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, Bool, std::optional<bool>& out) {
  return assign(r.opt_bool(k), out);
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, BoolOr kind, bool& out) {
  auto v = r.opt_bool(k);
  if (!v) {
    return frame_fail(v.error());
  }
  out = v->value_or(kind.def);
  return {};
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, Flag, bool& out) {
  return read_kind(r, k, BoolOr{false}, out);
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, Text kind, std::string& out) {
  return assign(r.req_text(k, kind.max), out);
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, Text kind, std::optional<std::string>& out) {
  return assign(r.opt_text(k, kind.max), out);
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, TextOr kind, std::string& out) {
  auto v = r.opt_text(k, kind.max);
  if (!v) {
    return frame_fail(v.error());
  }
  out = v->value_or(std::string());
  return {};
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, Blob kind, Bytes& out) {
  return assign(r.req_bytes(k, kind.max), out);
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, Blob kind, std::optional<Bytes>& out) {
  return assign(r.opt_bytes(k, kind.max), out);
}
template <std::size_t N>
FrameStatus read_kind(MapReader& r, std::uint64_t k, Fixed, FixedBytes<N>& out) {
  return assign(r.req_fixed<N>(k), out);
}
template <std::size_t N>
FrameStatus read_kind(MapReader& r, std::uint64_t k, Fixed, std::optional<FixedBytes<N>>& out) {
  return assign(r.opt_fixed<N>(k), out);
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, Sig64, std::optional<Bytes64>& out) {
  return assign(r.opt_sig64(k), out);
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, U64List kind, std::vector<std::uint64_t>& out) {
  return assign(r.req_u64_array(k, kind.max), out);
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, IdList kind, std::vector<std::uint64_t>& out) {
  auto a = r.req_array(k);
  if (!a) {
    return frame_fail(a.error());
  }
  if (a->size() > kind.max) {
    return frame_fail(FrameError::too_large(r.opcode(), k, kind.max, a->size()));
  }
  return assign(read_id_list(r.opcode(), k, *a), out);
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, Ids16, std::vector<Bytes16>& out) {
  return assign(r.opt_bytes16_array(k), out);
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, Keys32 kind, std::vector<Bytes32>& out) {
  return assign(r.req_bytes32_array(k, kind.max), out);
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, Wrapped, WrappedMap& out) {
  return assign(r.req_bytes_map(k), out);
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, Texts, std::optional<std::vector<std::string>>& out) {
  return assign(r.opt_text_array(k), out);
}
inline FrameStatus read_kind(MapReader& r, std::uint64_t k, Colours, ColourMap& out) {
  auto v = r.take(k);
  if (!v) {
    out.clear();
    return {};
  }
  return assign(read_colour_map(*v, r.opcode(), k), out);
}
template <class R>
FrameStatus read_kind(MapReader& r, std::uint64_t k, One, R& out) {
  auto v = r.required(k);
  if (!v) {
    return frame_fail(v.error());
  }
  return read_record(*v, r.opcode(), k, out);
}
template <class R>
FrameStatus read_kind(MapReader& r, std::uint64_t k, One, std::optional<R>& out) {
  auto v = r.take(k);
  if (!v) {
    out.reset();
    return {};
  }
  R rec;
  if (auto st = read_record(*v, r.opcode(), k, rec); !st) {
    return st;
  }
  out = std::move(rec);
  return {};
}
template <class R>
FrameStatus read_kind(MapReader& r, std::uint64_t k, List kind, std::vector<R>& out) {
  auto a = r.req_array(k);
  if (!a) {
    return frame_fail(a.error());
  }
  return read_record_list(*a, r.opcode(), k, kind.max, out);
}

// ---- per-kind writing (check, then write; nothing is written for an absent field)

// A size over its maximum, whether it counts bytes, elements or entries.
inline FrameStatus too_long(std::uint64_t op, std::uint64_t k, std::size_t max, std::size_t size, Check check) {
  if (check == Check::both && size > max) {
    return frame_fail(FrameError::too_large(op, k, max, size));
  }
  return {};
}

inline FrameStatus write_kind(MapOut& m, std::uint64_t, std::uint64_t k, Uint, std::uint64_t v) {
  m.key(k).uint(v);
  return {};
}
inline FrameStatus write_kind(MapOut& m, std::uint64_t, std::uint64_t k, UintOr kind, std::uint64_t v) {
  if (!kind.omit_default || v != kind.def) {
    m.key(k).uint(v);
  }
  return {};
}
inline FrameStatus write_kind(MapOut& m, std::uint64_t, std::uint64_t k, Bool, bool v) {
  m.key(k).boolean(v);
  return {};
}
inline FrameStatus write_kind(MapOut& m, std::uint64_t, std::uint64_t k, BoolOr, bool v) {
  m.key(k).boolean(v);
  return {};
}
inline FrameStatus write_kind(MapOut& m, std::uint64_t, std::uint64_t k, Flag, bool v) {
  if (v) {
    m.key(k).boolean(true);
  }
  return {};
}
inline FrameStatus write_kind(MapOut& m, std::uint64_t op, std::uint64_t k, Text kind, const std::string& v) {
  if (auto st = too_long(op, k, kind.max, v.size(), kind.check); !st) {
    return st;
  }
  m.key(k).text(v);
  return {};
}
inline FrameStatus write_kind(MapOut& m, std::uint64_t op, std::uint64_t k, TextOr kind, const std::string& v) {
  if (v.empty()) {
    return {};
  }
  return write_kind(m, op, k, Text{kind.max, kind.check}, v);
}
inline FrameStatus write_kind(MapOut& m, std::uint64_t op, std::uint64_t k, Blob kind, const Bytes& v) {
  if (auto st = too_long(op, k, kind.max, v.size(), kind.check); !st) {
    return st;
  }
  m.key(k).bytes(v);
  return {};
}
template <std::size_t N>
FrameStatus write_kind(MapOut& m, std::uint64_t, std::uint64_t k, Fixed, const FixedBytes<N>& v) {
  m.key(k).bytes(v);
  return {};
}
inline FrameStatus write_kind(MapOut& m, std::uint64_t, std::uint64_t k, Sig64, const Bytes64& v) {
  m.key(k).bytes(v);
  return {};
}
inline FrameStatus write_u64s(MapOut& m, std::uint64_t k, const std::vector<std::uint64_t>& v) {
  auto& w = m.key(k);
  w.array(v.size());
  for (auto x : v) {
    w.uint(x);
  }
  return {};
}
inline FrameStatus write_kind(MapOut& m, std::uint64_t op, std::uint64_t k, U64List kind,
                              const std::vector<std::uint64_t>& v) {
  if (auto st = too_long(op, k, kind.max, v.size(), kind.check); !st) {
    return st;
  }
  return write_u64s(m, k, v);
}
inline FrameStatus write_kind(MapOut& m, std::uint64_t op, std::uint64_t k, IdList kind,
                              const std::vector<std::uint64_t>& v) {
  if (auto st = too_long(op, k, kind.max, v.size(), kind.check); !st) {
    return st;
  }
  return write_u64s(m, k, v);
}
template <std::size_t N>
FrameStatus write_fixed_list(MapOut& m, std::uint64_t k, const std::vector<FixedBytes<N>>& v) {
  auto& w = m.key(k);
  w.array(v.size());
  for (const auto& x : v) {
    w.bytes(x);
  }
  return {};
}
inline FrameStatus write_kind(MapOut& m, std::uint64_t, std::uint64_t k, Ids16, const std::vector<Bytes16>& v) {
  return v.empty() ? FrameStatus{} : write_fixed_list(m, k, v);
}
inline FrameStatus write_kind(MapOut& m, std::uint64_t op, std::uint64_t k, Keys32 kind,
                              const std::vector<Bytes32>& v) {
  if (auto st = too_long(op, k, kind.max, v.size(), kind.check); !st) {
    return st;
  }
  return write_fixed_list(m, k, v);
}
inline FrameStatus write_kind(MapOut& m, std::uint64_t op, std::uint64_t k, Wrapped kind, const WrappedMap& v) {
  if (auto st = too_long(op, k, 1024, v.size(), kind.check); !st) {
    return st;
  }
  auto& w = m.key(k);
  w.map(v.size());
  for (const auto& [user, blob] : v) {
    w.uint(user);
    w.bytes(blob);
  }
  return {};
}
inline FrameStatus write_kind(MapOut& m, std::uint64_t, std::uint64_t k, Texts, const std::vector<std::string>& v) {
  auto& w = m.key(k);
  w.array(v.size());
  for (const auto& t : v) {
    w.text(t);
  }
  return {};
}
inline FrameStatus write_kind(MapOut& m, std::uint64_t, std::uint64_t k, Colours, const ColourMap& v) {
  if (!v.empty()) {
    colour_map(m.key(k), v);
  }
  return {};
}
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class R>
  requires(!is_optional_v<R>)
FrameStatus write_kind(MapOut& m, std::uint64_t op, std::uint64_t k, One, const R& v) {
  return write_record(m.key(k), v, op, k);
}
template <class R>
FrameStatus write_kind(MapOut& m, std::uint64_t op, std::uint64_t k, List kind, const std::vector<R>& v) {
  if (auto st = too_long(op, k, kind.max, v.size(), kind.check); !st) {
    return st;
  }
  auto& w = m.key(k);
  w.array(v.size());
  for (const auto& e : v) {
    if (auto st = write_record(w, e, op, k); !st) {
      return st;
    }
  }
  return {};
}
// An absent optional writes nothing; a present one is written as its kind says.
template <class K, class T>
FrameStatus write_kind(MapOut& m, std::uint64_t op, std::uint64_t k, K kind, const std::optional<T>& v) {
  if (!v) {
    return {};
  }
  return write_kind(m, op, k, kind, *v);
}

// ---- debug text

inline void debug_value(std::string& out, std::uint64_t v) { out += std::to_string(v); }
inline void debug_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void debug_value(std::string& out, const std::string& v);
void debug_value(std::string& out, std::span<const std::uint8_t> v);
inline void debug_value(std::string& out, const Bytes& v) { debug_value(out, std::span<const std::uint8_t>(v)); }
template <std::size_t N>
void debug_value(std::string& out, const FixedBytes<N>& v) {
  debug_value(out, std::span<const std::uint8_t>(v));
}
template <class T>
  requires requires(std::string& o, const T& r) { debug_record(o, r); }
void debug_value(std::string& out, const T& v) {
  debug_record(out, v);
}
template <class A, class B>
void debug_value(std::string& out, const std::pair<A, B>& v);
template <class T>
void debug_value(std::string& out, const std::optional<T>& v);
template <class T>
void debug_value(std::string& out, const std::vector<T>& v);
template <class A, class B>
void debug_value(std::string& out, const std::pair<A, B>& v) {
  out += '(';
  debug_value(out, v.first);
  out += ", ";
  debug_value(out, v.second);
  out += ')';
}
template <class T>
void debug_value(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_value(out, *v);
  out += ')';
}
template <class T>
void debug_value(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) {
      out += ", ";
    }
    debug_value(out, v[i]);
  }
  out += ']';
}

// ---- the generic walkers

template <class Tuple>
constexpr auto key_order(const Tuple& list) {
  constexpr std::size_t n = std::tuple_size_v<Tuple>;
  std::array<std::uint64_t, n> keys{};
  std::array<std::size_t, n> order{};
  [&]<std::size_t... I>(std::index_sequence<I...>) { ((keys[I] = std::get<I>(list).key, order[I] = I), ...); }
  (std::make_index_sequence<n>{});
  // Stable insertion sort by key.
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0 && keys[order[j - 1]] > keys[order[j]]; --j) {
      std::swap(order[j - 1], order[j]);
    }
  }
  return order;
}

template <class T>
inline constexpr auto kKeyOrder = key_order(Fields<T>::list);

template <class T, auto M, class K>
FrameStatus read_one(MapReader& r, const Field<M, K>& f, T& out) {
  return read_kind(r, f.key, f.kind, out.*M);
}

template <class T, auto M, class K>
FrameStatus write_one(MapOut& m, std::uint64_t op, const Field<M, K>& f, const T& v) {
  return write_kind(m, op, f.key, f.kind, v.*M);
}

// Reads every declared field in ascending key order; the first failure wins.
template <class T>
FrameStatus read_fields(MapReader& r, T& out) {
  constexpr auto& list = Fields<T>::list;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(list)>>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> FrameStatus {
    FrameStatus st;
    (void)((st = read_one(r, std::get<kKeyOrder<T>[I]>(list), out)) && ...);
    return st;
  }(std::make_index_sequence<n>{});
}

// Writes every declared field in ascending key order into an open map; the first failing check wins.
template <class T>
FrameStatus write_fields(MapOut& m, std::uint64_t op, const T& v) {
  constexpr auto& list = Fields<T>::list;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(list)>>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> FrameStatus {
    FrameStatus st;
    (void)((st = write_one(m, op, std::get<kKeyOrder<T>[I]>(list), v)) && ...);
    return st;
  }(std::make_index_sequence<n>{});
}

template <class T, auto M, class K>
void debug_member(std::string& out, const Field<M, K>&, const T& v) {
  debug_value(out, v.*M);
}

// " { field: value, ... }" in declaration order; nothing for a type without fields.
template <class T>
void debug_field_list(std::string& out, const T& v) {
  constexpr auto& list = Fields<T>::list;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(list)>>;
  if constexpr (n == 0) {
    return;
  } else {
    out += " { ";
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (([&] {
         const auto& f = std::get<I>(list);
         if (I) {
           out += ", ";
         }
         out += f.name;
         out += ": ";
         debug_member(out, f, v);
       }()),
       ...);
    }(std::make_index_sequence<n>{});
    out += " }";
  }
}

// "Name { field: value, ... }".
template <class T>
void debug_fields(std::string& out, const T& v) {
  out += Fields<T>::name;
  debug_field_list(out, v);
}

// Reads the fields at the given declaration indices, in the order given; the first failure wins.
template <class T, std::size_t... I>
FrameStatus read_listed(MapReader& r, T& out) {
  constexpr auto& list = Fields<T>::list;
  FrameStatus st;
  (void)((st = read_one(r, std::get<I>(list), out)) && ...);
  return st;
}

// Runs each step in turn; the first failure wins.
template <class... Steps>
FrameStatus in_order(Steps&&... steps) {
  FrameStatus st;
  (void)((st = steps()) && ...);
  return st;
}

// An encoder-side count limit: TooLarge at the list's key.
inline FrameStatus check_count(std::uint64_t opcode, std::uint64_t key, std::size_t max, std::size_t count) {
  return too_long(opcode, key, max, count, Check::both);
}

}  // namespace harbek::core::fields

namespace harbek::core {
// Records whose keys a frame carries in its own map: MSG holds a message, KEY_BLOB a key blob.
#define HARBEK_DECLARE_RECORD_IN_FRAME(R)                                                    \
  FrameStatus read_record_fields(MapReader& r, R& out);                                     \
  FrameStatus write_record_fields(fields::MapOut& m, std::uint64_t opcode, const R& rec);   \
  void debug_record_fields(std::string& out, const R& rec);
HARBEK_DECLARE_RECORD_IN_FRAME(MsgFields)
HARBEK_DECLARE_RECORD_IN_FRAME(KeyBlob)
#undef HARBEK_DECLARE_RECORD_IN_FRAME
}  // namespace harbek::core
