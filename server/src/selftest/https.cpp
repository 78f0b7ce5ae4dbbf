/*
 * Sends one request over a new TLS connection and reads until the peer ends the stream, so each
 * request carries "Connection: close". https_get and https_post go through https_request, which
 * connects, writes, reads and hands the text to parse_answer. A failed or timed-out step ends the
 * request with an error, and no partial answer is returned.
 */
#include "selftest/https.h"

#include <array>
#include <charconv>
#include <span>
#include <vector>

#include "selftest/deadline.h"
#include "selftest/pinned_tls.h"
#include "selftest/text.h"

namespace harbek::server::selftest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kWriteLimit = std::chrono::seconds(10);
// Covers the whole answer, not each read: a peer that trickles bytes still runs out after ten
// seconds.
constexpr auto kReadLimit = std::chrono::seconds(10);
constexpr std::size_t kShownAnswer = 60;

// A read of zero bytes is the end of the stream. An error before it discards what was gathered.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(http::Stream& stream) {
  std::vector<std::uint8_t> answer;
  std::array<std::uint8_t, 8192> buffer{};
  while (true) {
    auto n = co_await stream.read_some(buffer);
    HARBEK_CO_CHECK(n);
    if (*n == 0) {
      co_return answer;
    }
    // Only the first *n bytes belong to this read; the rest of the buffer may be left from an
    // earlier one.
    answer.insert(answer.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

Result<HttpsAnswer> parse_answer(std::string_view text) {
  std::size_t i = 0;
  // Skips white space and takes what follows up to the next. From "HTTP/1.1 200 OK" the first call
  // gives "HTTP/1.1", the second "200"; at the end of the text it gives an empty view.
  auto word = [&]() {
    while (i < text.size() && is_space(text[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) {
      ++i;
    }
    return text.substr(start, i - start);
  };
  word();
  const std::string_view status_word = word();
  std::uint16_t status = 0;
  const auto [end, ec] = std::from_chars(status_word.data(), status_word.data() + status_word.size(), status);
  // The number must fill the whole word and fit 16 bits, so "200x" and "70000" are both refused.
  if (status_word.empty() || ec != std::errc() || end != status_word.data() + status_word.size()) {
    std::string shown;
    std::size_t shown_chars = 0;
    // At most 60 characters, not bytes: the text is valid UTF-8 and is never cut inside one.
    for (std::size_t k = 0; k < text.size() && shown_chars < kShownAnswer; ++k) {
      shown += text[k];
      // A character counts once its last byte is copied, that is when the next byte is not a
      // continuation (10xxxxxx). A two-byte character thus adds one, on its second byte.
      if (k + 1 == text.size() || (static_cast<unsigned char>(text[k + 1]) & 0xC0) != 0x80) {
        ++shown_chars;
      }
    }
    return fail("no status line in the response: " + shown);
  }
  const auto blank = text.find("\r\n\r\n");
  // The 4 steps over the blank line's own bytes. Without a blank line the status still counts and
  // the body is empty.
  return HttpsAnswer{status, blank == std::string_view::npos ? std::string() : std::string(text.substr(blank + 4))};
}

asio::awaitable<Result<HttpsAnswer>> https_request(tcp::endpoint address, std::string cert_pem, std::string method,
                                                   std::string path, std::optional<std::string> json_body) {
  auto stream = co_await connect_pinned(address, std::move(cert_pem), "localhost");
  HARBEK_CO_CHECK(stream);
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
  if (json_body) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json_body->size()) +
               "\r\nConnection: close\r\n\r\n" + *json_body;
  } else {
    request += "Connection: close\r\n\r\n";
  }
  const std::array<std::span<const std::uint8_t>, 1> parts{
      std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())};
  auto written = co_await within(kWriteLimit, (*stream)->write(parts));
  // Two layers: an empty outer value means the time ran out, an error inside is the stream's own.
  if (!written) {
    co_return fail("timed out writing the request");
  }
  if (!*written) {
    co_return tl::unexpected(std::move(written->error()));
  }
  auto answer = co_await within(kReadLimit, read_to_end(**stream));
  if (!answer) {
    co_return fail("timed out reading the response");
  }
  if (!*answer) {
    co_return tl::unexpected(std::move(answer->error()));
  }
  co_return parse_answer(lossy_text(**answer));
}

asio::awaitable<Result<HttpsAnswer>> https_get(tcp::endpoint address, std::string cert_pem, std::string path) {
  co_return co_await https_request(address, std::move(cert_pem), "GET", std::move(path), std::nullopt);
}

asio::awaitable<Result<HttpsAnswer>> https_post(tcp::endpoint address, std::string cert_pem, std::string path,
                                                std::string json_body) {
  co_return co_await https_request(address, std::move(cert_pem), "POST", std::move(path), std::move(json_body));
}

}  // namespace harbek::server::selftest
