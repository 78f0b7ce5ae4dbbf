/*
 * Checks the token buckets that limit what a session may send, first alone, then as the set each
 * session holds, then through the session's admit calls. A bucket starts full, refills by the time
 * passed since it was last used and never holds more than its burst. A frame has to pass a count
 * bucket and then a byte bucket, and that order decides what a refusal costs. The tests move a
 * FakeClock by hand, so the amounts refilled are known.
 */
#include "session/token_bucket.h"

#include <chrono>

#include <gtest/gtest.h>

#include "session/session.h"
#include "state_test_support.h"

namespace harbek::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::drain;
using testing_support::FakeClock;
using testing_support::frames_of;

// Counts admissions until the first refusal, which is itself a call and may spend a token. The cap
// of 100000 ends the loop if nothing is ever refused.
int admitted_in_a_row(Session& session, std::size_t bytes) {
  int n = 0;
  while (n < 100000 && session.admit_frame(bytes)) {
    ++n;
  }
  return n;
}

TEST(TokenBucket, refills_at_its_rate_up_to_its_burst) {
  FakeClock clock;
  // Two tokens a second with room for four.
  TokenBucket bucket(2, 4, clock.now());
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(bucket.try_take(1, clock.now())) << "take " << i << " of a full bucket";
  }
  EXPECT_FALSE(bucket.try_take(1, clock.now()));
  // 250 ms at two a second bring half a token. The refused take must leave it in the bucket, so
  // that the next 250 ms complete one whole token.
  clock.advance(milliseconds(250));
  EXPECT_FALSE(bucket.try_take(1, clock.now())) << "half a token was enough";
  clock.advance(milliseconds(250));
  EXPECT_TRUE(bucket.try_take(1, clock.now())) << "the refused half token was lost";
  // 60 s would bring 120 tokens, but the bucket stops at 4. A cost of 5 can therefore never be met
  // however long the wait, and its refusal leaves all 4 in place.
  clock.advance(seconds(60));
  EXPECT_FALSE(bucket.try_take(5, clock.now())) << "a cost above the burst was taken";
  EXPECT_DOUBLE_EQ(bucket.tokens(), 4.0) << "the bucket grew past its burst";
}

TEST(TokenBucket, treats_a_clock_that_went_back_as_no_time) {
  FakeClock clock;
  const MonoTime start = clock.now();
  TokenBucket bucket(10, 1, start);
  ASSERT_TRUE(bucket.try_take(1, start));
  // A time 5 s before the last use must neither refill the bucket nor take tokens below zero.
  EXPECT_FALSE(bucket.try_take(1, start - seconds(5)));
  EXPECT_DOUBLE_EQ(bucket.tokens(), 0.0);
}

TEST(SessionBuckets, start_full_and_refill_at_their_own_rates) {
  struct Case {
    const char* name;
    TokenBucket SessionBuckets::*bucket;
    double burst;
    double seconds_per_token;
  };
  // Each row gives the burst and the time one token takes to come back, which is one divided by
  // the rate: 30 frames a second make 1/30 s, and a lookup every 6 s makes 6.
  const Case cases[] = {
      {"frame", &SessionBuckets::frame_bucket, 60, 1.0 / 30},
      {"frame bytes", &SessionBuckets::frame_byte_bucket, 262144, 1.0 / 262144},
      {"stream chunks", &SessionBuckets::stream_chunk_bucket, 400, 1.0 / 400},
      {"stream bytes", &SessionBuckets::stream_byte_bucket, 2097152, 1.0 / 3145728},
      {"attach chunks", &SessionBuckets::attach_chunk_bucket, 128, 1.0 / 96},
      {"attach bytes", &SessionBuckets::attach_byte_bucket, 8388608, 1.0 / 4194304},
      {"account lookup", &SessionBuckets::account_lookup_bucket, 10, 6},
      {"dm open", &SessionBuckets::dm_open_bucket, 5, 0.5},
      {"friend request", &SessionBuckets::friend_request_bucket, 4, 1},
      {"call invite", &SessionBuckets::call_invite_bucket, 3, 10},
      {"call signal", &SessionBuckets::call_signal_bucket, 100, 1.0 / 50},
      {"account key", &SessionBuckets::account_key_bucket, 200, 0.1},
      {"friend lookup", &SessionBuckets::friend_lookup_bucket, 10, 6},
      {"news", &SessionBuckets::news_bucket, 20, 1},
      {"sync write", &SessionBuckets::sync_write_bucket, 10, 2},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    SessionBuckets buckets(clock.now());
    TokenBucket& bucket = buckets.*(c.bucket);
    EXPECT_TRUE(bucket.try_take(c.burst, clock.now())) << c.name << " did not start full";
    // Any trace of a token left after the whole burst was taken would let this tiny cost through.
    EXPECT_FALSE(bucket.try_take(1e-9, clock.now())) << c.name << " holds more than its burst";
    // A little past one token's time: exactly one token, not two.
    clock.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(c.seconds_per_token * 1.01e9)));
    // The clock has moved 1.01 token times. Taking one token leaves about 0.01, so the half token
    // asked for next is refused unless the rate is too high.
    EXPECT_TRUE(bucket.try_take(1, clock.now())) << c.name << " refills slower than it should";
    EXPECT_FALSE(bucket.try_take(0.5, clock.now())) << c.name << " refills faster than it should";
  }
}

TEST(SessionAdmission, admits_sixty_frames_then_thirty_a_second) {
  FakeClock clock;
  Session session(1, {"127.0.0.1", 1}, clock);
  EXPECT_EQ(admitted_in_a_row(session, 10), 60);
  clock.advance(seconds(1));
  EXPECT_EQ(admitted_in_a_row(session, 10), 30);
}

TEST(SessionAdmission, a_byte_refusal_spends_its_count_token) {
  FakeClock clock;
  Session session(1, {"127.0.0.1", 1}, clock);
  // One byte above the burst of 262144, so the byte bucket refuses even when full. The count
  // bucket was asked first and keeps the token it took, which leaves 59 of 60.
  EXPECT_FALSE(session.admit_frame(262145)) << "a message above the byte burst was admitted";
  EXPECT_EQ(admitted_in_a_row(session, 1), 59) << "the refused message did not spend its count token";
}

TEST(SessionAdmission, leaves_the_byte_bucket_untouched_when_the_count_refuses) {
  FakeClock clock;
  Session session(1, {"127.0.0.1", 1}, clock);
  // 60 frames of 1000 bytes use 60000 of 262144 bytes, so it is the count that runs out here, with
  // plenty of bytes left.
  ASSERT_EQ(admitted_in_a_row(session, 1000), 60);
  const auto before = session.with([](SessionState& s) { return s.buckets.frame_byte_bucket; });
  // 10 ms bring 0.3 of a frame token, still too little for one frame. The byte bucket must not be
  // reached at all: its time of last use stays as it was, not only its tokens.
  clock.advance(milliseconds(10));
  EXPECT_FALSE(session.admit_frame(1000));
  const auto after = session.with([](SessionState& s) { return s.buckets.frame_byte_bucket; });
  EXPECT_EQ(after.tokens(), before.tokens());
  EXPECT_EQ(after.last(), before.last()) << "the byte bucket was refilled";
}

TEST(SessionAdmission, keeps_separate_budgets_for_stream_and_attachment_chunks) {
  FakeClock clock;
  Session session(1, {"127.0.0.1", 1}, clock);
  // Using up the frame budget first shows that the two chunk budgets do not draw on it.
  ASSERT_EQ(admitted_in_a_row(session, 1), 60);
  int streams = 0;
  // 400 chunks of 1000 bytes are 400000 bytes, well under the stream's byte burst of 2097152, so
  // the chunk count is what stops the loop.
  while (streams < 1000 && session.admit_stream_chunk(1000)) {
    ++streams;
  }
  EXPECT_EQ(streams, 400) << "stream chunks shared the frame budget or had the wrong burst";
  EXPECT_FALSE(session.admit_stream_chunk(1));
  EXPECT_TRUE(session.admit_attach_chunk(8388608)) << "the attachment byte burst is 8 MiB";
  EXPECT_FALSE(session.admit_attach_chunk(1)) << "attachment bytes were not spent";
}

TEST(SessionAdmission, warns_of_the_stream_budget_at_most_once_every_five_seconds) {
  FakeClock clock;
  Session session(1, {"127.0.0.1", 1}, clock);
  EXPECT_TRUE(session.warn_stream_budget());
  // 4999 ms and the 1 ms below make exactly 5 seconds, at which a new warning is allowed again.
  clock.advance(milliseconds(4999));
  EXPECT_FALSE(session.warn_stream_budget()) << "warned twice within 5 seconds";
  clock.advance(milliseconds(1));
  EXPECT_TRUE(session.warn_stream_budget()) << "no warning 5 seconds after the first";
  auto errors = frames_of<core::Error>(drain(session));
  // The refused warning queued nothing, so three calls leave two errors.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].code, 7u);
  EXPECT_EQ(errors[0].detail, "screen share is over this server's stream budget");
}

}  // namespace
}  // namespace harbek::server
