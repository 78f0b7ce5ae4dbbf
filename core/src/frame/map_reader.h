#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cbor.h"
#include "frame/types.h"

namespace harbek::core {

// The decoder's view of one CBOR map: its entries in wire order (key 0 aside) and the frame's opcode, which
// every error carries. Each accessor takes the first entry with its key; no key is read twice.
class MapReader {
 public:
  // Checks the map's keys and reads key 0 (the last occurrence wins). Gives the reader and the opcode number.
  static FrameResult<std::pair<MapReader, std::uint64_t>> without_opcode(cbor::Value map);
  // A reader for a record nested in a frame: the same key rules, errors naming the frame's opcode.
  static FrameResult<MapReader> nested(cbor::Value map, std::uint64_t opcode);

  std::uint64_t opcode() const { return opcode_; }
  void set_opcode(std::uint64_t op) { opcode_ = op; }

  FrameResult<std::uint64_t> req_u64(std::uint64_t key);
  FrameResult<std::optional<std::uint64_t>> opt_u64(std::uint64_t key);
  FrameResult<bool> req_bool(std::uint64_t key);
  FrameResult<std::optional<bool>> opt_bool(std::uint64_t key);
  FrameResult<std::string> req_text(std::uint64_t key, std::size_t max);
  FrameResult<std::optional<std::string>> opt_text(std::uint64_t key, std::size_t max);
  FrameResult<Bytes> req_bytes(std::uint64_t key, std::size_t max);
  FrameResult<std::optional<Bytes>> opt_bytes(std::uint64_t key, std::size_t max);
  template <std::size_t N>
  FrameResult<FixedBytes<N>> req_fixed(std::uint64_t key);
  template <std::size_t N>
  FrameResult<std::optional<FixedBytes<N>>> opt_fixed(std::uint64_t key);
  FrameResult<Bytes16> req_bytes16(std::uint64_t key) { return req_fixed<16>(key); }
  FrameResult<Bytes32> req_bytes32(std::uint64_t key) { return req_fixed<32>(key); }
  FrameResult<Bytes64> req_bytes64(std::uint64_t key) { return req_fixed<64>(key); }
  FrameResult<std::optional<Bytes16>> opt_bytes16(std::uint64_t key) { return opt_fixed<16>(key); }
  FrameResult<std::optional<Bytes64>> opt_bytes64(std::uint64_t key) { return opt_fixed<64>(key); }
  // A 64-byte signature read leniently: any other length up to 64 reads as absent; longer is TooLarge.
  FrameResult<std::optional<Bytes64>> opt_sig64(std::uint64_t key);

  FrameResult<cbor::Value> req_array(std::uint64_t key);
  FrameResult<std::vector<std::uint64_t>> req_u64_array(std::uint64_t key, std::size_t max);
  FrameResult<std::optional<std::vector<std::string>>> opt_text_array(std::uint64_t key);
  FrameResult<std::vector<Bytes16>> opt_bytes16_array(std::uint64_t key);
  FrameResult<std::vector<Bytes32>> req_bytes32_array(std::uint64_t key, std::size_t max);
  FrameResult<WrappedMap> req_bytes_map(std::uint64_t key);
  std::optional<cbor::Value> take(std::uint64_t key);
  FrameResult<cbor::Value> required(std::uint64_t key);

  // The bytes of a byte string (or tag 64 around one) at most `max` long, as a view into the input.
  FrameResult<std::optional<std::span<const std::uint8_t>>> opt_bytes_view(std::uint64_t key, std::size_t max);

 private:
  MapReader(cbor::Value map, std::uint64_t opcode) : map_(map), opcode_(opcode) {}
  std::optional<cbor::Value> find(std::uint64_t key) const;

  cbor::Value map_;
  std::uint64_t opcode_;
};

// The bytes of a byte string, or of tag 64 around one; none for any other value.
std::optional<std::span<const std::uint8_t>> byte_string(cbor::Value v);

// Turns the elements of an id array into numbers; a non-uint element is WrongType "an array of ids".
FrameResult<std::vector<std::uint64_t>> read_id_list(std::uint64_t opcode, std::uint64_t key, cbor::Value array);

template <std::size_t N>
FrameResult<std::optional<FixedBytes<N>>> MapReader::opt_fixed(std::uint64_t key) {
  auto view = opt_bytes_view(key, N);
  if (!view) {
    return frame_fail(view.error());
  }
  if (!*view) {
    return std::optional<FixedBytes<N>>();
  }
  if ((*view)->size() != N) {
    return frame_fail(FrameError::invalid_length(opcode_, key, N, (*view)->size()));
  }
  FixedBytes<N> out;
  std::copy((*view)->begin(), (*view)->end(), out.begin());
  return std::optional<FixedBytes<N>>(out);
}

template <std::size_t N>
FrameResult<FixedBytes<N>> MapReader::req_fixed(std::uint64_t key) {
  auto v = opt_fixed<N>(key);
  if (!v) {
    return frame_fail(v.error());
  }
  if (!*v) {
    return frame_fail(FrameError::missing_field(opcode_, key));
  }
  return **v;
}

}  // namespace harbek::core
