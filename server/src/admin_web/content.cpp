/*
 * Adds, removes and lists news items, and lists the audit log, for the admin panel. A change is
 * made in one store job that also writes its audit entry, and only if the change took effect. The
 * listings fetch rows in a store job and build the JSON afterwards, returning a `Result` that a
 * thin route function turns into an answer.
 */
#include "admin_web/content.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "admin_web/readers.h"
#include "log.h"
#include "net/request.h"
#include "people/news.h"
#include "state/server_state.h"
#include "store/database.h"
#include "store/moderation.h"
#include "store/news.h"
#include "store/store.h"

namespace harbek::server::admin_web {
namespace {

using json = nlohmann::json;
constexpr std::string_view kTarget = "harbek_server::admin_web::content";

// `link` and `version` go through `text_or_null`, so both keys appear in each item whether or not
// the row has a value for them.
json news_object(const NewsRow& row) {
  return json{{"body", row.body},       {"id", row.id},           {"kind", row.kind},
              {"link", text_or_null(row.link)}, {"published_at", row.published_at}, {"title", row.title},
              {"version", text_or_null(row.version)}};
}

json audit_object(const AuditLogRow& row) {
  return json{{"action", row.action}, {"actor", row.actor}, {"at", row.at}, {"detail", text_or_null(row.detail)}};
}

// A news item as the body gives it, unchecked and untrimmed: `news::add` judges it.
struct NewsBody {
  std::string kind;
  std::string title;
  std::string body;
  std::optional<std::string> link;
  std::optional<std::string> version;
};

// Each field comes back in two layers: an error means it could not be read, an empty optional
// means it was not given. The first problem ends the reading with a 400. Title and body must be
// present, kind falls back to `news`, and link and version may be missing.
tl::expected<NewsBody, Response> read_news_body(Body body) {
  auto kind = json_str(body, "kind");
  if (!kind) {
    return tl::unexpected(text(400, kind.error()));
  }
  auto title = json_str(body, "title");
  if (!title) {
    return tl::unexpected(text(400, title.error()));
  }
  // Tests the optional and not the text inside it.
  if (!*title) {
    return tl::unexpected(text(400, "a title is required"));
  }
  auto text_body = json_str(body, "body");
  if (!text_body) {
    return tl::unexpected(text(400, text_body.error()));
  }
  if (!*text_body) {
    return tl::unexpected(text(400, "a body is required"));
  }
  auto link = json_str(body, "link");
  if (!link) {
    return tl::unexpected(text(400, link.error()));
  }
  auto version = json_str(body, "version");
  if (!version) {
    return tl::unexpected(text(400, version.error()));
  }
  return NewsBody{kind->value_or("news"), std::move(**title), std::move(**text_body), std::move(*link),
                  std::move(*version)};
}

}  // namespace

// Counts UTF-8 lead bytes and cuts just before the one that would exceed `chars`. For `héy` and 2,
// `h` and `é` are counted, the second byte of `é` is skipped, and the cut falls before `y` at
// index 3, giving `hé`. The result is a view into `text`, so it must not outlive it.
std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      // Compared before counting, so the continuation bytes of the last kept character stay in the
      // result and no character is split.
      if (seen == chars) {
        return text.substr(0, i);
      }
      ++seen;
    }
  }
  return text;
}

std::uint64_t audit_limit(std::optional<std::string_view> value) {
  return query_count(value, kAuditDefault, kAuditMost);
}

boost::asio::awaitable<Response> add_news(const Call& call) {
  auto item = read_news_body(call.body);
  if (!item) {
    co_return std::move(item.error());
  }
  // Built before the job below, which moves the item away.
  const std::string detail = "added " + item->kind + " news \"" + std::string(first_chars(item->title, kAuditTitleChars)) +
                             "\" from " + call.peer.ip;
  auto add = [item = std::move(*item), detail, now = now_ms()](Store& store) {
    auto id = news::add(store, item.kind, item.title, item.body, item.link, item.version, now);
    if (id) {
      audit_quietly(store, "admin_news_add", detail, now);
    }
    return id;
  };
  auto added = co_await call.web.state().db().run(std::move(add));
  if (!added) {
    // The item is judged inside `news::add`, so that call's own message is what tells the admin
    // what was wrong.
    co_return text(400, added.error().message());
  }
  log::info(kTarget, "admin panel added a news item", {{"admin_session", call.session.expires_at}, {"news", *added}});
  co_return json_ok(json{{"ok", true}});
}

boost::asio::awaitable<Response> remove_news(const Call& call) {
  // The path id is unsigned and row ids are signed. Without this check 9223372036854775808 would
  // turn negative in the cast below, so it is answered as an item that does not exist.
  if (call.id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    co_return text(404, "no such news item");
  }
  const auto id = static_cast<std::int64_t>(call.id);
  auto remove = [id, detail = "removed news " + std::to_string(id) + " from " + call.peer.ip](Store& store) {
    auto removed = store.news().remove_news(id);
    if (removed && *removed) {
      audit_quietly(store, "admin_news_remove", detail, now_ms());
    }
    return removed;
  };
  auto removed = co_await call.web.state().db().run(std::move(remove));
  if (!removed) {
    co_return internal(removed.error());
  }
  if (!*removed) {
    co_return text(404, "no such news item");
  }
  log::info(kTarget, "admin panel removed a news item", {{"admin_session", call.session.expires_at}, {"news", id}});
  co_return json_ok(json{{"ok", true}});
}

boost::asio::awaitable<Result<json>> list_news(AdminWeb& web) {
  auto read = [](Store& store) { return store.news().news(kNewsListed); };
  auto rows = co_await web.state().db().run(std::move(read));
  // Must stay ahead of the loop, which dereferences `rows` and needs it to hold a value.
  HARBEK_CO_CHECK(rows);
  json items = json::array();
  for (const NewsRow& row : *rows) {
    items.push_back(news_object(row));
  }
  // `max` is the cap on how many items are listed, not the number returned.
  co_return json{{"max", kNewsListed}, {"news", std::move(items)}, {"ok", true}};
}

boost::asio::awaitable<Result<json>> list_audit(AdminWeb& web, const http::Request& request) {
  // Worked out before the job and captured by value, so the store job does not touch the request.
  const std::uint64_t limit = audit_limit(request.query_param("limit"));
  auto read = [limit](Store& store) { return store.moderation().audit_tail(limit); };
  auto rows = co_await web.state().db().run(std::move(read));
  HARBEK_CO_CHECK(rows);
  json items = json::array();
  for (const AuditLogRow& row : *rows) {
    items.push_back(audit_object(row));
  }
  co_return json{{"audit", std::move(items)}, {"ok", true}};
}

boost::asio::awaitable<Response> list_news_route(const Call& call) {
  const auto listed = co_await list_news(call.web);
  co_return answer_value(listed);
}

boost::asio::awaitable<Response> list_audit_route(const Call& call) {
  const auto listed = co_await list_audit(call.web, call.request);
  co_return answer_value(listed);
}

}  // namespace harbek::server::admin_web
