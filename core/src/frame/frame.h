#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "frame/frame_error.h"
#include "frame/frames_accounts.h"
#include "frame/frames_channels.h"
#include "frame/frames_messages.h"
#include "frame/frames_session.h"
#include "frame/frames_voice.h"
#include "frame/opcode.h"
#include "frame/types.h"

namespace harbek::core {

namespace detail {
template <class Ignored, class... Ts>
struct VariantOf {
  using type = std::variant<Ts...>;
};
template <class T, class V>
struct IsAlternative;
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

#define HARBEK_X(n, id, name, variant, dir, family) , variant
using FrameVariant = detail::VariantOf<void HARBEK_FRAMES(HARBEK_X)>::type;
#undef HARBEK_X

// One control-plane message: exactly one of the 158 variants.
class Frame {
 public:
  // Built in place: the variant's converting constructor weighs all 158 alternatives for every type and
  // dominated compile time.
  template <class T>
    requires detail::IsAlternative<std::remove_cvref_t<T>, FrameVariant>::value
  Frame(T&& v) : value_(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(v)) {}

  // Defined once, in frame_members.cpp: left implicit, every file that moves or drops a frame would
  // instantiate the 158-way variant's move and destroy for itself. A frame is built, sent or handled,
  // never copied: the variant's copy alone costs more to compile than the rest of the codec.
  Frame(const Frame& other) = delete;
  Frame& operator=(const Frame& other) = delete;
  Frame(Frame&& other) noexcept;
  Frame& operator=(Frame&& other) noexcept;
  ~Frame();

  Opcode opcode() const;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&value_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  const FrameVariant& variant() const { return value_; }

  // The frame's bytes: one CBOR map, key 0 the opcode, fields in ascending key order.
  FrameResult<std::vector<std::uint8_t>> encode() const;
  // Appends the frame's bytes to `out`; on failure `out` is left as it was.
  FrameStatus encode_into(std::vector<std::uint8_t>& out) const;
  static FrameResult<Frame> decode(std::span<const std::uint8_t> bytes);
  static FrameResult<Frame> from_value(cbor::Value map);

  // The variant's name and each field in declaration order.
  std::string debug() const;

  bool operator==(const Frame& other) const;

 private:
  FrameVariant value_;
};

}  // namespace harbek::core
