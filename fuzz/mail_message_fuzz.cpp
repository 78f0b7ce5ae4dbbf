#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/message.h"

using namespace harbek::server;

// A mail whose subject and body come from a client (a support message and the sender's name). Whatever
// they hold, the text handed to the relay keeps its shape: every line ends with CR LF and no CR or LF
// stands alone, the header block is the eight fixed headers, and the one line that is a lone dot is the
// last, so neither part can add a header or end the data early.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t subject_length = std::min<std::size_t>(data[0], input.size());
  const mail::Mail mail{"someone@example.org", std::string(input.substr(0, subject_length)),
                        std::string(input.substr(subject_length))};
  const std::string text = mail::render_message("server@example.org", mail, 0, std::array<std::uint8_t, 16>{});

  std::size_t lines = 0;
  std::size_t headers = 0;
  bool in_body = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
      std::abort();
    }
    if (text[i] != '\n') {
      continue;
    }
    if (i == 0 || text[i - 1] != '\r') {
      std::abort();
    }
    const std::string_view line(text.data() + start, i - 1 - start);
    start = i + 1;
    ++lines;
    if (!in_body) {
      if (line.empty()) {
        in_body = true;
      } else {
        ++headers;
      }
    } else if (line == "." && start != text.size()) {
      std::abort();
    }
  }
  if (headers != 8 || !in_body || start != text.size() || text.size() < 5 ||
      std::string_view(text).substr(text.size() - 5) != "\r\n.\r\n") {
    std::abort();
  }
  return 0;
}
