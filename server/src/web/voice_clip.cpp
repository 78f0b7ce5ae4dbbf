#include "web/voice_clip.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "config/files.h"
#include "limits/limits.h"
#include "log.h"
#include "net/https_client.h"
#include "runtime/blocking_pool.h"
#include "state/abuse.h"
#include "state/server_state.h"
#include "state/services.h"
#include "voice_name/voice_name.h"
#include "web/siphash.h"
#include "web/static_files.h"

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "harbek_server::http";
constexpr std::string_view kPrefix = "/voice/";
constexpr std::string_view kSuffix = ".mp3";

Answer no_clip() {
  constexpr std::string_view text = "no voice clip\n";
  return Answer{"404 Not Found", std::string(kPlainText), {text.begin(), text.end()}};
}

Answer clip_answer(std::vector<std::uint8_t> bytes) { return Answer{"200 OK", "audio/mpeg", std::move(bytes)}; }

std::string file_safe(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c;
    U8_NEXT(s, at, length, c);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

struct CachedClip {
  fs::path path;
  std::uintmax_t size = 0;
  fs::file_time_type written;
};

// Drops the oldest clips until the cache is within its bound; the clip just kept always stays. Temporary
// files of writers in flight end in hex digits, never in ".mp3"; a clip's own name may start with a dot.
void trim_cache(const fs::path& dir, const fs::path& kept, const VoiceService& bound) {
  std::vector<CachedClip> clips;
  std::uintmax_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code look;
    if (!name.ends_with(kSuffix) || !it->is_regular_file(look)) {
      continue;
    }
    CachedClip clip{it->path(), it->file_size(look), it->last_write_time(look)};
    if (look) {
      continue;
    }
    total += clip.size;
    clips.push_back(std::move(clip));
  }
  if (clips.size() <= bound.max_clips && total <= bound.max_cache_bytes) {
    return;
  }
  std::sort(clips.begin(), clips.end(), [](const CachedClip& a, const CachedClip& b) {
    return a.written != b.written ? a.written < b.written : a.path < b.path;
  });
  std::size_t count = clips.size();
  for (const auto& clip : clips) {
    if (count <= bound.max_clips && total <= bound.max_cache_bytes) {
      break;
    }
    if (clip.path == kept) {
      continue;
    }
    std::error_code removed;
    if (fs::remove(clip.path, removed)) {
      --count;
      total -= clip.size;
    }
  }
}

// Written beside its final name and moved into place, so a write cut short never leaves a clip that would
// be served for good; then the cache is held to its bound.
bool keep_clip(const fs::path& dir, const fs::path& file, std::span<const std::uint8_t> bytes,
               const VoiceService& bound) {
  if (auto made = files::create_private_dirs(dir); !made) {
    log::warn(kTarget, "could not make the voice cache directory", {{"error", made.error().message()}});
    return false;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = files::replace_file(file, text); !written) {
    log::warn(kTarget, "could not keep the voice clip", {{"error", written.error().message()}});
    return false;
  }
  trim_cache(dir, file, bound);
  return true;
}

// The service's MP3, or nothing (logged when the service failed or refused, silent for an empty answer).
asio::awaitable<std::optional<std::vector<std::uint8_t>>> synthesize(const VoiceService& service,
                                                                     const ClipRequest& clip) {
  net::ClientOptions options;
  options.deadline = service.limit;
  // Plain HTTP to the loopback service: no certificate is ever looked at.
  options.trust = net::Trust::any_certificate();
  auto client = net::HttpsClient::create(std::move(options));
  if (!client) {
    log::warn(kTarget, "the voice service is not answering", {{"error", client.error().message()}});
    co_return std::nullopt;
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = "http://" + net::HostPort{service.host, service.port}.text() + "/say";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{\"line\":" + json_string(clip.line) + ",\"name\":" + json_string(clip.name) + "}";
  auto reply = co_await client->open(std::move(request));
  if (!reply) {
    log::warn(kTarget, "the voice service is not answering", {{"error", reply.error().message()}});
    co_return std::nullopt;
  }
  const unsigned status = reply->head().status;
  if (status < 200 || status > 299) {
    log::warn(kTarget, "the voice service refused a name", {{"status", status}});
    co_return std::nullopt;
  }
  std::vector<std::uint8_t> body;
  while (true) {
    auto piece = co_await reply->next_piece();
    if (!piece) {
      co_return std::nullopt;
    }
    if (piece->empty()) {
      break;
    }
    body.insert(body.end(), piece->begin(), piece->end());
  }
  if (body.empty()) {
    co_return std::nullopt;
  }
  co_return body;
}

}  // namespace

std::optional<ClipRequest> parse_clip_path(std::string_view path) {
  if (!path.starts_with(kPrefix) || path.size() < 11 || !path.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view stem = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  const auto dash = stem.rfind('-');
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view line = stem.substr(dash + 1);
  if (line != "join" && line != "leave") {
    return std::nullopt;
  }
  const auto decoded = percent_decode(stem.substr(0, dash));
  if (!decoded) {
    return std::nullopt;
  }
  auto name = voice_name::check(core::limits::trim_unicode_whitespace(*decoded));
  if (!name || name->empty()) {
    return std::nullopt;
  }
  return ClipRequest{std::move(*name), std::string(line)};
}

std::string voice_file_name(std::string_view name, std::string_view line) {
  std::vector<std::uint8_t> hashed(name.begin(), name.end());
  // The closing byte can never occur in UTF-8, so no name is a prefix of another's hashed bytes.
  hashed.push_back(0xff);
  static constexpr char kHex[] = "0123456789abcdef";
  const std::uint64_t hash = siphash13(0, 0, hashed);
  std::string digits(16, '0');
  for (int i = 0; i < 16; ++i) {
    digits[static_cast<std::size_t>(i)] = kHex[(hash >> (60 - 4 * i)) & 0xf];
  }
  return file_safe(name) + "-" + digits + "-" + std::string(line) + std::string(kSuffix);
}

asio::awaitable<Answer> voice_clip(ServerState& state, std::string_view path, std::string_view source_ip) {
  const auto clip = parse_clip_path(path);
  if (!clip) {
    co_return no_clip();
  }
  const VoiceService service = state.services().voice_service();
  const fs::path dir = state.config().data_path() / "voice";
  const fs::path file = dir / voice_file_name(clip->name, clip->line);
  auto read = [file]() { return read_file(file); };
  if (auto cached = co_await state.blocking_pool().run(std::move(read))) {
    co_return clip_answer(std::move(*cached));
  }
  // Answered as a service that does not answer, but silently: each miss would cost the service a synthesis
  // and the log a line.
  if (service.absent || !state.abuse().admit_clip_miss(source_ip)) {
    co_return no_clip();
  }
  auto fetched = co_await synthesize(service, *clip);
  if (!fetched) {
    co_return no_clip();
  }
  // The pool's thread reads the bytes while this coroutine waits for it.
  auto keep = [&dir, &file, &bytes = *fetched, &service]() { return keep_clip(dir, file, bytes, service); };
  co_await state.blocking_pool().run(std::move(keep));
  co_return clip_answer(std::move(*fetched));
}

}  // namespace harbek::server::http
