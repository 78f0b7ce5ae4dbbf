/*
 * Keeps the hub's news items in one table and reads them back newest first. Each method opens a
 * Call that names its work before it touches the connection, runs one statement through the
 * store_sql helpers and hands a failure back as a Result. Rows are built by read_news, whose
 * column numbers follow the SELECT in news().
 */
#include "store/statements.h"
#include "store/sqlite.h"
#include "store/news.h"

namespace harbek::server {

namespace {

using store_sql::as_u64;
using store_sql::first_error;

Result<NewsRow> read_news(const sqlite::Statement& row) {
  auto id = row.int64(0);
  auto kind = row.text(1);
  auto title = row.text(2);
  auto body = row.text(3);
  auto link = row.optional_text(4);
  auto version = row.optional_text(5);
  auto published = as_u64(row.int64(6));
  // One failed column ends the row here, so the dereferences below touch only values that were
  // read.
  if (auto e = first_error(id, kind, title, body, link, version, published)) {
    return tl::unexpected(std::move(*e));
  }
  return NewsRow{*id,          std::move(*kind),    std::move(*title), std::move(*body),
                 std::move(*link), std::move(*version), *published};
}

}  // namespace

Result<std::int64_t> store::News::insert_news(std::string_view kind, std::string_view title, std::string_view body,
                                              const std::optional<std::string>& link,
                                              const std::optional<std::string>& version,
                                              std::uint64_t published_at_ms) {
  const Call call(*this, "inserting news");
  if (auto r = store_sql::execute(*conn_,
                                    "INSERT INTO news (kind, title, body, link, version, published_at) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                    kind, title, body, link, version, sqlite::clamp_to_i64(published_at_ms));
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  // SQLite keeps this id per connection, so no other insert may run on it between the statement
  // above and this read.
  return conn_->last_insert_rowid();
}

Result<bool> store::News::remove_news(std::int64_t id) {
  const Call call(*this, "removing news");
  return store_sql::changed_any(store_sql::execute(*conn_, "DELETE FROM news WHERE id = ?1", id));
}

// The id breaks ties: of items 7 and 8 published in the same millisecond, 8 comes first. The limit
// is clamped because SQLite integers are signed and a negative LIMIT means no limit at all.
Result<std::vector<NewsRow>> store::News::news(std::uint64_t limit) {
  const Call call(*this, "reading news");
  return store_sql::query_all(*conn_,
                                "SELECT id, kind, title, body, link, version, published_at FROM news "
                                "ORDER BY published_at DESC, id DESC LIMIT ?1",
                                read_news, sqlite::clamp_to_i64(limit));
}

store::News Store::news() { return store::News(*this); }

}  // namespace harbek::server
