#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "mail/smtp_reply.h"
#include "utf8.h"

using namespace harbek::server;

namespace {

// Every line handed out is whole, bounded and UTF-8; every reply has a three-digit code and at most the
// bounded number of texts, none of them empty or padded.
void check_line(const std::string& line, bool last) {
  const std::size_t lf = line.find('\n');
  if (line.size() > mail::kLongestReplyLine || !harbek::core::utf8::valid(line) || line.empty() ||
      (!last && lf != line.size() - 1) || (last && lf != std::string::npos && lf != line.size() - 1)) {
    std::abort();
  }
}

// Whether reading stopped, for a failure or the end of a reply with nothing more to read.
bool feed(mail::ReplyReader& reader, const std::string& line) {
  auto complete = reader.add(line);
  if (!complete) {
    return true;
  }
  if (*complete) {
    const mail::Reply reply = reader.take();
    if (reply.code > 999 || reply.texts.size() > mail::kMostReplyLines) {
      std::abort();
    }
    for (const auto& text : reply.texts) {
      if (text.empty() || text.front() == ' ' || text.back() == ' ') {
        std::abort();
      }
    }
  }
  return false;
}

}  // namespace

// The bytes a relay sends, in reads of the size the first byte gives, through the line buffer and the
// reply reader the relay client uses.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t chunk = std::size_t{data[0]} * 64 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  mail::LineBuffer lines;
  mail::ReplyReader reader;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    lines.append(input.substr(at, chunk));
    while (true) {
      auto line = lines.next_line();
      if (!line) {
        return 0;
      }
      if (!*line) {
        break;
      }
      check_line(**line, false);
      if (feed(reader, **line)) {
        return 0;
      }
    }
  }
  auto rest = lines.rest();
  if (rest && *rest) {
    check_line(**rest, true);
    feed(reader, **rest);
  }
  return 0;
}
