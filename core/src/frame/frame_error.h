#pragma once

#include <cstdint>
#include <string>

namespace harbek::core {

// Why a frame could not be decoded or encoded. Every text begins "bad_frame: ".
struct FrameError {
  enum class Kind : std::uint8_t {
    BadCbor,
    NotAMap,
    UnknownOpcode,
    MissingField,
    WrongType,
    InvalidLength,
    InvalidValue,
    TooLarge,
    TrailingBytes,
  };

  Kind kind = Kind::BadCbor;
  std::uint64_t opcode = 0;    // 0 while the opcode is not yet known; the number for UnknownOpcode
  std::uint64_t field = 0;     // the map key concerned
  std::uint64_t expected = 0;  // InvalidLength: the size expected; TooLarge: the maximum
  std::uint64_t got = 0;       // InvalidLength/TooLarge: the size met; TrailingBytes: the count
  std::string text;            // BadCbor: description; WrongType: expected type name; InvalidValue: detail

  static FrameError bad_cbor(std::string description) { return {Kind::BadCbor, 0, 0, 0, 0, std::move(description)}; }
  static FrameError not_a_map() { return {Kind::NotAMap}; }
  static FrameError unknown_opcode(std::uint64_t n) { return {Kind::UnknownOpcode, n}; }
  static FrameError missing_field(std::uint64_t op, std::uint64_t f) { return {Kind::MissingField, op, f}; }
  static FrameError wrong_type(std::uint64_t op, std::uint64_t f, std::string expected_name) {
    return {Kind::WrongType, op, f, 0, 0, std::move(expected_name)};
  }
  static FrameError invalid_length(std::uint64_t op, std::uint64_t f, std::uint64_t expected, std::uint64_t got) {
    return {Kind::InvalidLength, op, f, expected, got};
  }
  static FrameError invalid(std::uint64_t op, std::uint64_t f, std::string detail) {
    return {Kind::InvalidValue, op, f, 0, 0, std::move(detail)};
  }
  // A size over its maximum: bytes of a text or byte string, elements of an array, entries of a map. The
  // text says bytes for all of them, as clients compare it.
  static FrameError too_large(std::uint64_t op, std::uint64_t f, std::uint64_t max, std::uint64_t got) {
    return {Kind::TooLarge, op, f, max, got};
  }
  static FrameError trailing_bytes(std::uint64_t count) { return {Kind::TrailingBytes, 0, 0, 0, count}; }

  std::string to_string() const;
  bool operator==(const FrameError&) const = default;
};

}  // namespace harbek::core
