/*
 * Turns an error chain into the text a person reads: the outermost message first, then its causes,
 * plain when there is one and numbered when there are more.
 */
#include "error.h"

#include <cstdio>

namespace harbek {

namespace {

// The first line gets no indent, since the caller has already written what stands before it.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (!first) {
      out.append(indent, ' ');
    }
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) {
      break;
    }
    out.push_back('\n');
    start = nl + 1;
    first = false;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  out += chain_.front();
  if (chain_.size() == 1) {
    return out;
  }
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    ";
    append_indented(out, chain_[1], 4);
    return out;
  }
  // Numbering starts at 0 for chain_[1]; five digits, a colon and a space make the 7 columns used
  // as indent.
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    char index[32];
    std::snprintf(index, sizeof index, "\n%5zu: ", i - 1);
    out += index;
    append_indented(out, chain_[i], 7);
  }
  return out;
}

}  // namespace harbek
