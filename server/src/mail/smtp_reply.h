#pragma once

// What a mail relay answers, cut into lines and read as replies, apart from any socket: the relay client
// and the loopback relay of the tests feed it the bytes they read.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace harbek::server::mail {

// Bytes taken from a connection by one read.
inline constexpr std::size_t kReadChunk = 8192;
// A relay that sends more is broken or hostile; either way the server must not buffer it without end.
inline constexpr std::size_t kLongestReplyLine = 8192;
inline constexpr std::size_t kMostReplyLines = 100;

// Bytes read from a connection, handed out a line at a time: everything up to and including an LF, and at
// the end of the stream whatever is left without one.
class LineBuffer {
 public:
  // A line longer than `longest` bytes, its line end included, fails.
  explicit LineBuffer(std::size_t longest = kLongestReplyLine) : longest_(longest) {}

  void append(std::string_view bytes) { pending_.append(bytes); }
  // The next whole line, or none while more bytes are needed. A line that is not UTF-8 fails.
  Result<std::optional<std::string>> next_line();
  // Once the stream has ended: what is left as a last line, or none when nothing is.
  Result<std::optional<std::string>> rest();
  // Whether `rest` was asked for: an ended stream is not read again.
  bool ended() const { return ended_; }
  // Forgets what was read and not yet taken: after STARTTLS nothing sent before the handshake may count.
  void discard();

  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

 private:
  Result<std::string> checked(std::string line) const;

  std::string pending_;
  // Bytes at the front of `pending_` already searched for an LF.
  std::size_t searched_ = 0;
  std::size_t longest_;
  bool ended_ = false;
};

// One whole reply: the code of its last line and the texts of its lines, empty texts left out.
struct Reply {
  std::uint16_t code = 0;
  std::vector<std::string> texts;

  // The texts joined with single spaces.
  std::string text() const;

  bool operator==(const Reply&) const = default;
};

// The lines of one reply as they arrive. A line whose fourth byte is '-' says another follows; its text
// keeps that '-', as relays that write "250-first" then "250 last" mean "-first last".
class ReplyReader {
 public:
  // Takes one line as read (its line end may still be on it); true once the reply is complete.
  Result<bool> add(std::string_view line);
  // The reply, once `add` said it was complete; the reader starts afresh.
  Reply take();

 private:
  Reply reply_;
  std::size_t lines_ = 0;
};

}  // namespace harbek::server::mail
