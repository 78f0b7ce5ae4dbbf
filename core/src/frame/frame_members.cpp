#include "frame/frame.h"

// Apart from frame.cpp so the two large instantiations compile side by side.

namespace harbek::core {

Frame::Frame(Frame&& other) noexcept = default;
Frame& Frame::operator=(Frame&& other) noexcept = default;
Frame::~Frame() = default;

}  // namespace harbek::core
