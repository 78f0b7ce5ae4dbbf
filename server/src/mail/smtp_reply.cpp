/*
 * Turns the relay's bytes into lines and the lines into replies. `LineBuffer` holds the bytes not
 * yet taken and gives out each line once, after checking its UTF-8; `ReplyReader` collects such
 * lines through `add` until that returns true, and `take` then yields the reply. Both keep state
 * between calls, so the bytes of two connections must not share them.
 */
#include "mail/smtp_reply.h"

#include <utility>

#include "config/text.h"
#include "limits/limits.h"
#include "utf8.h"

namespace harbek::server::mail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The three bytes that open a reply line, read as an unsigned decimal number: three digits, or a plus sign
// and two. A character cut by the third byte is no digit, so it fails like any other.
Result<std::uint16_t> reply_code(std::string_view head) {
  std::string_view digits = head;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
  }
  std::uint16_t code = 0;
  for (const char c : digits) {
    if (!is_digit(c)) {
      return fail("invalid digit found in string");
    }
    // With at most three digits the code cannot pass 999, so it fits 16 bits: "250" runs through
    // 2, 25 and 250, and "+25" gives 25.
    code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
  }
  return code;
}

}  // namespace

Result<std::string> LineBuffer::checked(std::string line) const {
  if (!core::utf8::valid(line)) {
    return fail("stream did not contain valid UTF-8");
  }
  return line;
}

Result<std::optional<std::string>> LineBuffer::next_line() {
  const std::size_t lf = pending_.find('\n', searched_);
  if (lf == std::string::npos) {
    // The next search starts here, so a line that arrives in many small reads is not scanned from
    // its front each time.
    searched_ = pending_.size();
    // Bounds the buffer while no LF has come: at a limit of 8192, 8192 bytes still wait and 8193
    // fail.
    if (pending_.size() > longest_) {
      return fail("the mail relay sent a reply line longer than " + std::to_string(longest_) + " bytes");
    }
    return std::optional<std::string>();
  }
  if (lf + 1 > longest_) {
    return fail("the mail relay sent a reply line longer than " + std::to_string(longest_) + " bytes");
  }
  std::string line = pending_.substr(0, lf + 1);
  pending_.erase(0, lf + 1);
  searched_ = 0;
  auto valid = HARBEK_TRY(checked(std::move(line)));
  return std::optional<std::string>(std::move(valid));
}

Result<std::optional<std::string>> LineBuffer::rest() {
  ended_ = true;
  if (pending_.empty()) {
    return std::optional<std::string>();
  }
  std::string line = std::move(pending_);
  // A moved-from string has unspecified content, so it is emptied explicitly. The length needs no
  // check here because `read_line` calls `next_line` first, which refuses an overlong remainder.
  discard();
  auto valid = HARBEK_TRY(checked(std::move(line)));
  return std::optional<std::string>(std::move(valid));
}

void LineBuffer::discard() {
  pending_.clear();
  searched_ = 0;
}

std::string Reply::text() const {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) {
      out += ' ';
    }
    out += t;
  }
  return out;
}

Result<bool> ReplyReader::add(std::string_view line) {
  if (++lines_ > kMostReplyLines) {
    return fail("the mail relay sent a reply of more than " + std::to_string(kMostReplyLines) + " lines");
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
    line.remove_suffix(1);
  }
  if (line.size() < 3) {
    return fail("the mail relay sent a reply that is not a reply: " + quote_text(line));
  }
  auto code = reply_code(line.substr(0, 3));
  if (!code) {
    return tl::unexpected(std::move(code.error()).context("the mail relay sent " + quote_text(line)));
  }
  reply_.code = *code;
  const std::string_view text = core::limits::trim_unicode_whitespace(line.substr(3));
  if (!text.empty()) {
    reply_.texts.emplace_back(text);
  }
  // "250-first" gives false, "250 last" and a bare "250" give true; the size test keeps `line[3]`
  // in range.
  return !(line.size() > 3 && line[3] == '-');
}

Reply ReplyReader::take() {
  Reply out = std::move(reply_);
  reply_ = Reply{};
  lines_ = 0;
  return out;
}

}  // namespace harbek::server::mail
