/*
 * Runs the retention sweep against a real store and blob folder and checks what it removes, what
 * it keeps and what it logs. Sweep owns that setup: its helpers write messages, attachment rows
 * and blob files with chosen ages, and read them back after a pass. Most tests give the pass a
 * fixed time, so ages on both sides of a limit are exact; the loop test works from the current
 * time instead. Failures are brought about inside the database, with triggers that refuse a
 * statement or a broken table, and log lines are read through a capture made before the server.
 */
#include "workers/retention.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attachments/blob_store.h"
#include "log.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/attachments.h"
#include "store/dm.h"
#include "store/friends.h"
#include "store/messages.h"
#include "store/rows.h"
#include "store_messages_support.h"
#include "workers_test_support.h"

namespace harbek::server::workers {
namespace {

using testing_support::blob_sql;
using testing_support::eventually;
using testing_support::id16;
using testing_support::key32;
using testing_support::logged_field;
using testing_support::run_awaitable;
using testing_support::run_to_end;
using testing_support::RunningLoop;
using testing_support::sig64;
using testing_support::StateHarness;
using testing_support::TempDir;

// A fixed time in milliseconds, handed to the pass as its present, so a row dated kNow minus an
// age has exactly that age.
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::string_view kTarget = "harbek_server::workers";

Config sweep_config(const TempDir& dir, std::uint64_t attachment_ttl_s) {
  Config config = Config::defaults();
  config.data_dir = dir.path().string();
  config.attachments.ttl_s = attachment_ttl_s;
  return config;
}

// A server whose store and blob folder the sweeper works on; uploads are orphans after an hour, linked
// blobs expire after `attachment_ttl_s`.
struct Sweep {
  // Members are initialised in the order they are declared, so the folder exists before the
  // harness is configured with its path, and owner and text can use the harness. Moving data below
  // h would break this.
  explicit Sweep(std::uint64_t attachment_ttl_s = 86400) : h(sweep_config(data, attachment_ttl_s)) {}

  TempDir data;
  StateHarness h;
  std::uint32_t owner = testing_support::add_owner(h);
  std::uint64_t text = testing_support::add_channel(h.store(), ChannelKind::text, "general");

  // A failed ASSERT returns from this helper alone; the test records the failure and carries on
  // with its next line.
  void sql(const std::string& statement) {
    auto r = StoreTestAccess::conn(h.store()).exec(statement);
    ASSERT_TRUE(r) << statement << ": " << r.error().report();
  }
  std::string query(const std::string& select) { return testing_support::one(StoreTestAccess::conn(h.store()), select); }
  void message(std::uint64_t channel, std::uint8_t id, std::uint64_t sent_at) {
    const std::vector<std::uint8_t> ct(48, 7);
    ASSERT_TRUE(h.store().messages().append_message(channel, id16(id), owner, ct, sig64(1), sent_at, 0, std::nullopt));
  }
  std::uint64_t dm() {
    const std::uint32_t other = testing_support::add_user(h.store(), 2);
    const std::vector<std::uint32_t> members{owner, other};
    return h.store().dm().create_dm(owner, members, kNow).value();
  }
  // An attachment row in `state` with its blob file on disk.
  void blob(std::uint8_t id, int state, std::uint64_t created_at, int message = -1) {
    // A negative message stores NULL, as for an upload not yet linked. The message id need not
    // exist, which is how a blob linked to a vanished message is made. Size 3 matches the three
    // bytes written to the file below.
    sql("INSERT INTO attachments (id, channel_id, uploader_id, size, sha256, state, created_at, message_id) VALUES (" +
        blob_sql(id, 16) + ", " + std::to_string(text) + ", " + std::to_string(owner) + ", 3, " + blob_sql(0xee, 32) +
        ", " + std::to_string(state) + ", " + std::to_string(created_at) + ", " +
        (message < 0 ? std::string("NULL") : blob_sql(static_cast<std::uint8_t>(message), 16)) + ")");
    auto file = attachments::create(data.path(), id16(id));
    ASSERT_TRUE(file && file->write_all(std::vector<std::uint8_t>{1, 2, 3}) && file->close());
  }
  bool has_file(std::uint8_t id) const { return std::filesystem::exists(attachments::path_for(data.path(), id16(id))); }
  // "state|size" of the row, or "gone".
  std::string row(std::uint8_t id) {
    const auto found = query("SELECT state || '|' || size FROM attachments WHERE id = " + blob_sql(id, 16));
    return found == "<none>" ? "gone" : found;
  }
  // Makes every later `op` (UPDATE or DELETE) of the attachment row with id n fail.
  void refuse(const std::string& op, std::uint8_t id) {
    // The operation and id are part of the trigger's name, so a test can drop it later:
    // refuse("UPDATE", 3) creates refuse_UPDATE_3. ABORT fails the statement and undoes its
    // changes, and the text comes back in the error.
    sql("CREATE TRIGGER refuse_" + op + "_" + std::to_string(id) + " BEFORE " + op + " ON attachments WHEN OLD.id = " +
        blob_sql(id, 16) + " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }
};

// Filters by target, so lines logged by other parts of the server do not count against a pass
// expected to be silent.
std::vector<log::Record> sweeper_lines(const log::Capture& capture) {
  std::vector<log::Record> out;
  for (auto& r : capture.records()) {
    if (r.target == kTarget) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

TEST(RetentionPass, prunes_messages_by_the_retention_days_and_the_direct_message_lifetime) {
  struct Case {
    std::uint64_t days;
    std::uint64_t dm_ttl_s;
    std::string kept;  // the first bytes of the message ids left
    std::string removed_field;
  };
  // The direct messages, 2 and 3, are 31 and 29 days old, either side of 30 days; 2'592'000 s is
  // those same 30 days. In the second case message 1 stays at 40 days, because the direct message
  // lifetime does not reach channels. In the third both 1 and 2 go, hence "2".
  const Case cases[] = {
      {0, 0, "01,02,03,04", ""},
      {0, 2'592'000, "01,03,04", "1"},
      // No lifetime of their own: direct messages go with the retention days.
      {30, 0, "03,04", "2"},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    Sweep s;
    const std::uint64_t dm = s.dm();
    s.message(s.text, 1, kNow - 40 * kDayMs);
    s.message(dm, 2, kNow - 31 * kDayMs);
    s.message(dm, 3, kNow - 29 * kDayMs);
    s.message(s.text, 4, kNow - kDayMs);
    ASSERT_TRUE(s.h.store().set_retention_days(c.days));
    s.h.store().set_dm_ttl_s(c.dm_ttl_s);

    run_to_end(retention_pass(s.h.state(), kNow));
    // The inner query sorts first, so the joined list has a stable order to compare with.
    EXPECT_EQ(s.query("SELECT group_concat(hex(substr(msg_id, 1, 1)), ',') FROM (SELECT msg_id FROM messages "
                      "ORDER BY msg_id)"),
              c.kept)
        << "days " << c.days << ", dm_ttl_s " << c.dm_ttl_s;
    if (c.removed_field.empty()) {
      EXPECT_TRUE(sweeper_lines(capture).empty()) << "a pass with nothing to delete wrote a line";
      continue;
    }
    constexpr std::string_view kPruned = "pruned messages past a window";
    EXPECT_EQ(logged_field(capture, kPruned, "removed"), c.removed_field) << "days " << c.days;
    EXPECT_EQ(logged_field(capture, kPruned, "days"), std::to_string(c.days));
    EXPECT_EQ(logged_field(capture, kPruned, "dm_ttl_s"), std::to_string(s.h.store().dm_ttl_s()));
  }
}

TEST(RetentionPass, drops_stale_friend_requests_and_expired_deliveries_only) {
  log::Capture capture;
  Sweep s;
  ASSERT_TRUE(s.h.store().friends().put_friend_request(key32(1), key32(2), std::nullopt, kNow - 31 * kDayMs));
  ASSERT_TRUE(s.h.store().friends().put_friend_request(key32(1), key32(3), std::nullopt, kNow - 29 * kDayMs));
  const std::vector<std::uint8_t> payload{1};
  // The last argument is the expiry: one equal to the pass's time is already expired, and one a
  // millisecond later is kept.
  ASSERT_TRUE(s.h.store().friends().queue_friend_delivery(key32(1), key32(4), payload, kNow - kHourMs, kNow));
  ASSERT_TRUE(s.h.store().friends().queue_friend_delivery(key32(1), key32(5), payload, kNow - kHourMs, kNow + 1));

  run_to_end(retention_pass(s.h.state(), kNow));
  EXPECT_EQ(s.query("SELECT count(*) FROM friend"), "1");
  EXPECT_EQ(s.query("SELECT count(*) FROM friend_delivery"), "1");
  // One request and one delivery, counted together in a single line.
  EXPECT_EQ(logged_field(capture, "pruned expired friend rows", "removed"), "2");
}

TEST(RetentionPass, removes_blobs_nobody_owns_with_their_rows) {
  log::Capture capture;
  Sweep s;
  s.message(s.text, 0x50, kNow - kHourMs);
  s.blob(1, 0, kNow - 2 * kHourMs);        // an upload abandoned two hours ago
  s.blob(2, 0, kNow - 10 * 60 * 1000);     // an upload still under way
  s.blob(3, 2, kNow - kHourMs, 0x51);      // linked to a message that is gone
  s.blob(4, 2, kNow - kHourMs, 0x50);      // linked to a live message

  run_to_end(retention_pass(s.h.state(), kNow));
  EXPECT_EQ(s.row(1), "gone");
  EXPECT_EQ(s.row(3), "gone");
  EXPECT_FALSE(s.has_file(1) || s.has_file(3)) << "an orphan's file stayed";
  EXPECT_EQ(s.row(2), "0|3");
  EXPECT_EQ(s.row(4), "2|3");
  EXPECT_TRUE(s.has_file(2) && s.has_file(4)) << "a blob that belongs to something was removed";
  EXPECT_EQ(logged_field(capture, "removed attachment blobs nobody owns", "removed"), "2");
}

TEST(RetentionPass, orphans_whose_rows_cannot_be_deleted_are_reported_as_none_removed) {
  log::Capture capture;
  Sweep s;
  s.blob(1, 0, kNow - 2 * kHourMs);
  s.refuse("DELETE", 1);
  run_to_end(retention_pass(s.h.state(), kNow));
  EXPECT_EQ(s.row(1), "0|3");
  // The line is still written when the deletion fails, with the count of rows really removed.
  EXPECT_EQ(logged_field(capture, "removed attachment blobs nobody owns", "removed"), "0");
}

TEST(RetentionPass, expires_linked_blobs_past_their_lifetime_unless_it_is_zero) {
  for (const std::uint64_t ttl_s : {std::uint64_t{86400}, std::uint64_t{0}}) {
    log::Capture capture;
    Sweep s(ttl_s);
    // The message has to exist, or both blobs would count as orphans and be removed with their
    // rows.
    s.message(s.text, 0x50, kNow - 3 * kDayMs);
    s.blob(1, 2, kNow - 2 * kDayMs, 0x50);
    s.blob(2, 2, kNow - kHourMs, 0x50);
    run_to_end(retention_pass(s.h.state(), kNow));
    EXPECT_EQ(s.row(2), "2|3") << "a blob younger than its lifetime expired";
    if (ttl_s == 0) {
      // Zero turns expiry off; it does not mean that blobs expire at once.
      EXPECT_EQ(s.row(1), "2|3") << "a lifetime of 0 expired a blob";
      EXPECT_TRUE(s.has_file(1));
      EXPECT_TRUE(sweeper_lines(capture).empty());
      continue;
    }
    // Unlike an orphan, an expired blob keeps its row, with state 3 and size 0, and the message
    // records its id.
    EXPECT_EQ(s.row(1), "3|0");
    EXPECT_FALSE(s.has_file(1)) << "an expired blob kept its file";
    // blob_sql gives a literal of the form X'..'; skipping two characters and taking 32 leaves the
    // hex digits of the 16 byte id.
    EXPECT_EQ(s.query("SELECT hex(expired_attach_ids) FROM messages"), blob_sql(1, 16).substr(2, 32));
    EXPECT_EQ(logged_field(capture, "expired attachment blobs", "expired"), "1");
  }
}

TEST(ExpireOldAttachments, stops_at_the_first_failure_and_leaves_the_rest_for_the_next_sweep) {
  Sweep s;
  s.message(s.text, 0x50, kNow - 3 * kDayMs);
  for (std::uint8_t id = 1; id <= 5; ++id) {
    s.blob(id, 2, kNow - 2 * kDayMs, 0x50);
  }
  // The five blobs have the same age, so the store is asked for its order instead of the test
  // assuming one.
  const auto order = s.h.store().attachments().attachments_to_expire(kNow, 86400).value();
  ASSERT_EQ(order.size(), 5u);
  const std::uint8_t third = order[2].id[0];
  s.refuse("UPDATE", third);

  const auto expired = run_awaitable(expire_old_attachments(s.h.state(), kNow));
  ASSERT_FALSE(expired) << "the failure was not reported";
  EXPECT_NE(expired.error().report().find("refused by the test"), std::string::npos) << expired.error().report();
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint8_t id = order[i].id[0];
    // Indexes 0 and 1 come before the refused update at index 2. That blob and the two after it
    // must keep both row and file, so a refused update does not cost the file.
    const bool handled = i < 2;
    EXPECT_EQ(s.row(id), handled ? "3|0" : "2|3") << "pair " << i + 1;
    EXPECT_EQ(s.has_file(id), !handled) << "pair " << i + 1;
  }

  s.sql("DROP TRIGGER refuse_UPDATE_" + std::to_string(third));
  // With the trigger gone, the three left over expire; an error would read as 0 and fail the
  // comparison.
  EXPECT_EQ(run_awaitable(expire_old_attachments(s.h.state(), kNow)).value_or(0), 3u);
}

TEST(RetentionPass, a_failed_step_is_logged_and_the_later_steps_still_run) {
  log::Capture capture;
  Sweep s;
  s.blob(1, 0, kNow - 2 * kHourMs);
  testing_support::break_table(s.h, "friend");
  run_to_end(retention_pass(s.h.state(), kNow));
  EXPECT_TRUE(logged_field(capture, "could not prune friend rows", "error")) << "the failure was not logged";
  EXPECT_EQ(s.row(1), "gone") << "the orphan sweep did not run after the friend step failed";
}

TEST(RetentionLoop, sweeps_at_start_and_stops_with_the_server) {
  log::Capture capture;
  Sweep s;
  // The loop is given no time, so the blob is dated from the current clock. It must be in place
  // before the loop starts, since the test waits for the first sweep.
  s.blob(1, 0, now_ms() - 2 * kHourMs);
  RunningLoop loop(retention_loop(s.h.shared(), s.h.state().shutdown_receiver()));
  EXPECT_TRUE(eventually([&] { return capture.count("removed attachment blobs nobody owns") == 1; }))
      << "the first sweep did not run at start";
  // Shutdown comes before waiting for the end, because it is what tells the loop to stop.
  s.h.state().shutdown();
  EXPECT_TRUE(loop.ends());
  EXPECT_EQ(capture.count("retention sweeper stopping"), 1u);
}

}  // namespace
}  // namespace harbek::server::workers
