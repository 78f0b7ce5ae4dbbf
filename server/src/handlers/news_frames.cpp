/*
 * Answers a read of the hub's news. A request passes the hub switch and then the session's own
 * rate bucket before the store is asked, so a refused one costs no database trip. Both refusals
 * end in success, since the client has been told by then.
 */
#include "handlers/news_frames.h"

#include <string>
#include <utility>

#include "config/config.h"
#include "handlers/checks.h"
#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "store/database.h"
#include "store/news.h"
#include "store/store.h"

namespace harbek::server::handlers {

namespace {

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr std::uint64_t kNewsListed = 20;
// What the news bucket's refill comes to, as its refusal counts it.
constexpr std::uint64_t kNewsReadsPerMinute = 60;

}  // namespace

boost::asio::awaitable<Result<void>> handle_news_get(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::NewsGet&) {
  if (!state.config().hub.enabled) {
    session->reply_error(core::ErrorCode::forbidden, "only the hub has news");
    co_return ok();
  }
  // Taken before the read, so a read that then fails has still used its token; a request turned
  // away above has used none.
  const MonoTime now = session->clock().now();
  const bool admitted = session->with([now](SessionState& s) { return s.buckets.news_bucket.try_take(1, now); });
  if (!admitted) {
    log::info(kTarget, "refused a news read: the connection is at its per minute limit", {{"session", session->id()}});
    session->reply_error(core::ErrorCode::rate_limited,
                         "news reads are limited to " + std::to_string(kNewsReadsPerMinute) + " per minute");
    co_return ok();
  }
  auto read = [](Store& store) { return store.news().news(kNewsListed); };
  auto rows = co_await state.db().run(std::move(read));
  // A store failure leaves here as the handler's error, with no NEWS answered.
  HARBEK_CO_CHECK(rows, "reading the news");
  core::News answer;
  answer.items.reserve(rows->size());
  // Not const, so that the texts can be moved out; the rows are not used again.
  for (NewsRow& row : *rows) {
    answer.items.push_back(core::NewsItem{static_cast<std::uint64_t>(row.id), std::move(row.kind), std::move(row.title),
                                          std::move(row.body), std::move(row.link), std::move(row.version),
                                          row.published_at});
  }
  session->reply(core::Frame(std::move(answer)));
  co_return ok();
}

}  // namespace harbek::server::handlers
