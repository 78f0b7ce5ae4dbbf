/*
 * Takes files through their whole life on the server: begin declares size and digest and is
 * answered with an id, chunks append bytes in order, end checks the digest, and get reads the blob
 * back by offset. A chunk that is taken gets no answer, so silence counts as success there. Begin
 * refuses a bad channel with an ERROR, while trouble with the file itself comes as an ATTACH_FAIL.
 * Later tests cover blobs fetched from another server and a begin that races with the deletion of
 * its channel.
 */
#include "handlers/attachments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attachments/blob_store.h"
#include "channel_end_support.h"
#include "crypto.h"
#include "handlers_messages_support.h"
#include "store/attachments.h"
#include "store/channels.h"
#include "store/peers.h"
#include "store/rows.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace crypto = core::crypto;
using handlers::AttachFailCode;
using testing_support::describe;
using testing_support::drain;
using testing_support::Drained;
using testing_support::frames_of;
using testing_support::MessageWorld;
using testing_support::run_ok;
using testing_support::send;
using testing_support::sent_errors;
using testing_support::SentErrors;
using testing_support::TempDir;

// A world whose blobs live in a folder of their own.
struct Files {
  // Each test declares this before its world, so the world is destroyed first and the folder
  // outlasts everything that writes to it.
  TempDir dir;
  Config config() const {
    Config c = Config::defaults();
    c.data_dir = dir.path().string();
    return c;
  }
};

// The bytes follow a pattern, 7, 38, 69 and so on modulo 256, which repeats every 256 bytes.
// Neighbouring bytes differ, so a lost or doubled byte shows up in a comparison as well as in the
// digest.
core::Bytes blob_of(std::size_t size) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  return out;
}

core::Bytes32 digest(const core::Bytes& bytes) { return crypto::sha256({bytes}); }

// What the session was answered, ERRORs and ATTACH_FAILs as (code, text) alike, besides the frames of T.
struct Answers {
  std::vector<core::AttachFail> fails;
  Drained drained;
};

// A session can be drained only once for the same frames, so the full set is kept beside the fails
// to describe what came instead when a count is wrong.
Answers answers(Session& s) {
  Answers out{{}, drain(s)};
  out.fails = frames_of<core::AttachFail>(out.drained);
  return out;
}

// An ERROR does not count as a fail. A handler that answers with one gives a count of zero here,
// and the description shows it.
core::AttachFail one_fail(Session& s) {
  const Answers got = answers(s);
  EXPECT_EQ(got.fails.size(), 1u) << describe(got.drained);
  return got.fails.empty() ? core::AttachFail{} : got.fails[0];
}

// Declares the true size and digest of the blob, so that an upload of exactly these bytes can
// complete. The id is chosen by the server and is needed for each later step; if the begin was
// refused, the expectation fails and a zero id is returned.
core::Bytes16 begin(MessageWorld& w, const std::shared_ptr<Session>& s, std::uint64_t channel, const core::Bytes& blob) {
  run_ok(handlers::handle_attach_begin(
      w.state(), s, core::AttachBegin{.channel = channel, .size = blob.size(), .sha256 = digest(blob)}));
  const Drained got = drain(*s);
  const auto ok = frames_of<core::AttachOk>(got);
  EXPECT_EQ(ok.size(), 1u) << describe(got);
  return ok.empty() ? core::Bytes16{} : ok[0].id;
}

// Leaves the answer on the session. The caller decides whether to expect silence or a fail.
void chunk(MessageWorld& w, const std::shared_ptr<Session>& s, const core::Bytes16& id, std::uint64_t offset,
           core::Bytes data) {
  run_ok(handlers::handle_attach_chunk(w.state(), s,
                                       core::AttachChunk{.id = id, .offset = offset, .data = std::move(data)}));
}

// Covers from up to but not including to, so neighbouring pieces share a bound: 0 to 64 and 64 to
// 150 join without a gap. The bounds are not checked and must lie within the blob.
core::Bytes piece(const core::Bytes& blob, std::size_t from, std::size_t to) {
  return core::Bytes(blob.begin() + static_cast<std::ptrdiff_t>(from), blob.begin() + static_cast<std::ptrdiff_t>(to));
}

// Joins code and text into one string, so a single comparison covers both and a failed one prints
// both.
std::string fail_text(AttachFailCode code, const std::string& detail) {
  return std::to_string(static_cast<std::uint64_t>(code)) + " " + detail;
}
std::string fail_text(const core::AttachFail& f) { return std::to_string(f.code) + " " + f.detail; }

TEST(AttachmentFrames, an_upload_completes_its_round_trip_and_any_member_reads_it_back) {
  Files files;
  MessageWorld w(files.config());
  auto alice = w.connect(w.alice);
  auto bob = w.connect(w.bob);
  // 150000 bytes make two chunks of 65536 and a last one of 18928.
  const core::Bytes blob = blob_of(150000);
  const core::Bytes16 id = begin(w, alice, w.general, blob);

  chunk(w, alice, id, 0, piece(blob, 0, 65536));
  chunk(w, alice, id, 65536, piece(blob, 65536, 131072));
  chunk(w, alice, id, 131072, piece(blob, 131072, blob.size()));
  EXPECT_TRUE(drain(*alice).frames.empty()) << "a taken chunk was answered";
  run_ok(handlers::handle_attach_end(w.state(), alice, core::AttachEnd{.id = id}));
  const auto ready = frames_of<core::AttachReady>(drain(*alice));
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], (core::AttachReady{id, digest(blob)}));

  // The message names the upload by its id, so what Bob reads is a file posted to the channel, not
  // just one that was uploaded.
  core::MsgSend f = MessageWorld::message(w.general, 1);
  f.attach_ids = {id};
  send(w, alice, std::move(f));
  // Bob's queue is emptied first, because the loop below counts the frames that each get brings.
  drain(*bob);

  core::Bytes back;
  // The server chooses how much each answer carries, up to 65536 bytes, so the next offset is
  // simply the number of bytes received so far. The check for an empty chunk also keeps the loop
  // from running forever when no progress is made.
  while (back.size() < blob.size()) {
    run_ok(handlers::handle_attach_get(w.state(), bob, core::AttachGet{.id = id, .offset = back.size()}));
    const auto got = frames_of<core::AttachChunk>(drain(*bob));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].offset, back.size());
    ASSERT_FALSE(got[0].data.empty()) << "an empty chunk before the end";
    EXPECT_LE(got[0].data.size(), 65536u);
    back.insert(back.end(), got[0].data.begin(), got[0].data.end());
  }
  EXPECT_EQ(back, blob);
  // Asking at exactly the file's size is allowed and gives an empty chunk, which tells the reader
  // that the end is reached. One byte further is a wrong offset.
  run_ok(handlers::handle_attach_get(w.state(), bob, core::AttachGet{.id = id, .offset = blob.size()}));
  const auto at_end = frames_of<core::AttachChunk>(drain(*bob));
  ASSERT_EQ(at_end.size(), 1u);
  EXPECT_TRUE(at_end[0].data.empty());
  run_ok(handlers::handle_attach_get(w.state(), bob, core::AttachGet{.id = id, .offset = blob.size() + 1}));
  EXPECT_EQ(fail_text(one_fail(*bob)), fail_text(AttachFailCode::wrong_offset, "past the end of the file"));
}

TEST(AttachmentFrames, begin_refuses_sizes_budgets_and_places_a_file_may_not_go) {
  Files files;
  Config config = files.config();
  // The sizes 0 and 1001 tried below lie just outside the range of 1 to 1000 bytes for one file.
  // The total of 2500 has room for two full files and half of a third.
  config.attachments.max_bytes = 1000;
  config.attachments.max_total_bytes = 2500;
  MessageWorld w(config);
  auto alice = w.connect(w.alice);
  const core::Bytes32 sha{};
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1001}}) {
    run_ok(handlers::handle_attach_begin(w.state(), alice,
                                         core::AttachBegin{.channel = w.general, .size = size, .sha256 = sha}));
    const core::AttachFail f = one_fail(*alice);
    // No upload was made that could be named, so the fail carries a zero id.
    EXPECT_EQ(f.id, core::Bytes16{});
    EXPECT_EQ(fail_text(f), fail_text(AttachFailCode::wrong_size,
                                      "a file may be at most 1000 bytes; this one is " + std::to_string(size)));
  }
  // Neither upload receives a single byte, yet both count with their declared size. That leaves
  // 500 of the 2500 bytes, and the 501 asked for next would make 2501.
  begin(w, alice, w.general, blob_of(1000));
  begin(w, alice, w.voice, blob_of(1000));
  run_ok(
      handlers::handle_attach_begin(w.state(), alice, core::AttachBegin{.channel = w.dm, .size = 501, .sha256 = sha}));
  const core::AttachFail full = one_fail(*alice);
  EXPECT_EQ(full.id, core::Bytes16{});
  EXPECT_EQ(fail_text(full), fail_text(AttachFailCode::no_room,
                                       "this server holds 2000 bytes of attachments and its limit is 2500"));
  // The total still being 2000 shows that the refused begin reserved nothing.
  auto total = w.store().attachments().attachment_total();
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 2000u) << "a refused upload left a row";

  auto carol = w.connect(w.carol);
  // Ten bytes fit into the room that is left, so only the place can be the reason for a refusal.
  // Carol is not in the direct conversation and gets the same answer as for an id that does not
  // exist, whereas a hidden channel is refused for the missing permission.
  const std::pair<std::uint64_t, SentErrors> refusals[] = {
      {w.cat, {{8, "a category holds channels, not attachments"}}},
      {w.dm, {{6, "no channel with id " + std::to_string(w.dm)}}},
      {4242, {{6, "no channel with id 4242"}}},
      {w.hidden, {{5, "you may not view channels in this channel"}}},
  };
  for (const auto& [channel, expected] : refusals) {
    run_ok(handlers::handle_attach_begin(w.state(), carol,
                                         core::AttachBegin{.channel = channel, .size = 10, .sha256 = sha}));
    EXPECT_EQ(sent_errors(*carol), expected) << "channel " << channel;
  }
  // Only the right to attach is taken away here, so the refusal names that right and not the view
  // permission.
  w.deny(w.general, w.carol, Permission::ATTACH_FILES);
  run_ok(handlers::handle_attach_begin(w.state(), carol,
                                       core::AttachBegin{.channel = w.general, .size = 10, .sha256 = sha}));
  EXPECT_EQ(sent_errors(*carol), (SentErrors{{5, "you may not attach files in this channel"}}));
}

TEST(AttachmentFrames, chunks_go_in_order_and_one_past_the_declared_size_drops_the_upload) {
  Files files;
  MessageWorld w(files.config());
  auto alice = w.connect(w.alice);
  const core::Bytes blob = blob_of(200);
  const core::Bytes16 id = begin(w, alice, w.general, blob);
  chunk(w, alice, id, 0, piece(blob, 0, 64));
  // The server holds bytes 0 to 63, so a chunk at 100 would leave a gap. It is refused without
  // harm to the upload, and the fail tells the client where to resume.
  chunk(w, alice, id, 100, piece(blob, 100, 150));
  core::AttachFail f = one_fail(*alice);
  EXPECT_EQ(f.id, id);
  EXPECT_EQ(fail_text(f), fail_text(AttachFailCode::wrong_offset, "the server holds 64 bytes, not 100"));
  chunk(w, alice, id, 64, piece(blob, 64, 150));
  EXPECT_TRUE(drain(*alice).frames.empty()) << "the upload did not go on from 64";

  // Someone else cannot continue it.
  auto bob = w.connect(w.bob);
  // The offset is the right one, so the refusal comes from Bob not being the uploader. He gets the
  // same answer as for an unknown id.
  chunk(w, bob, id, 150, piece(blob, 150, 200));
  EXPECT_EQ(fail_text(one_fail(*bob)), fail_text(AttachFailCode::no_such_attachment, "no such attachment"));

  // Fifty bytes would complete the file; the added one makes 150 + 51 = 201 against the declared
  // 200. Unlike a wrong offset, this ends the upload for good, as the next chunk and the end both
  // find.
  core::Bytes overrun = piece(blob, 150, 200);
  overrun.push_back(0);
  chunk(w, alice, id, 150, overrun);
  EXPECT_EQ(fail_text(one_fail(*alice)), fail_text(AttachFailCode::wrong_size, "more bytes than the file declared"));
  chunk(w, alice, id, 0, piece(blob, 0, 10));
  EXPECT_EQ(fail_text(one_fail(*alice)), fail_text(AttachFailCode::no_such_attachment, "no such attachment"));
  run_ok(handlers::handle_attach_end(w.state(), alice, core::AttachEnd{.id = id}));
  EXPECT_EQ(fail_text(one_fail(*alice)), fail_text(AttachFailCode::no_such_attachment, "no such attachment"));
  // The partial file on disk must go together with the row, or it would stay behind with nothing
  // pointing to it.
  EXPECT_FALSE(std::filesystem::exists(attachments::path_for(w.state().config().data_path(), id)));

  // An empty chunk ends an upload the same way.
  const core::Bytes16 second = begin(w, alice, w.general, blob);
  chunk(w, alice, second, 0, {});
  EXPECT_EQ(fail_text(one_fail(*alice)), fail_text(AttachFailCode::wrong_size, "more bytes than the file declared"));
  // The outer check is that the store could be read, the inner one that it has no row for this id.
  auto row = w.store().attachments().attachment_row(second);
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

TEST(AttachmentFrames, end_keeps_a_short_upload_and_drops_one_whose_digest_is_wrong) {
  Files files;
  MessageWorld w(files.config());
  auto alice = w.connect(w.alice);
  const core::Bytes blob = blob_of(100);
  const core::Bytes16 id = begin(w, alice, w.general, blob);
  // One byte short of the declared 100. The end is refused but keeps what has arrived, so the
  // missing byte can still be sent and a second end succeeds.
  chunk(w, alice, id, 0, piece(blob, 0, 99));
  run_ok(handlers::handle_attach_end(w.state(), alice, core::AttachEnd{.id = id}));
  EXPECT_EQ(fail_text(one_fail(*alice)), fail_text(AttachFailCode::wrong_offset, "the server holds 99 bytes, not 100"));
  chunk(w, alice, id, 99, piece(blob, 99, 100));
  run_ok(handlers::handle_attach_end(w.state(), alice, core::AttachEnd{.id = id}));
  EXPECT_EQ(frames_of<core::AttachReady>(drain(*alice)).size(), 1u);

  // Declared with another digest than the bytes have.
  run_ok(handlers::handle_attach_begin(
      w.state(), alice, core::AttachBegin{.channel = w.general, .size = blob.size(), .sha256 = core::Bytes32{}}));
  const auto ok = frames_of<core::AttachOk>(drain(*alice));
  ASSERT_EQ(ok.size(), 1u);
  chunk(w, alice, ok[0].id, 0, blob);
  // The size is right and each chunk was taken, so the digest is what fails, and it can only be
  // checked now that all the bytes are there. The upload is dropped, and a get afterwards no
  // longer knows the id.
  run_ok(handlers::handle_attach_end(w.state(), alice, core::AttachEnd{.id = ok[0].id}));
  EXPECT_EQ(fail_text(one_fail(*alice)), fail_text(AttachFailCode::digest_mismatch, "the file did not match its sha256"));
  run_ok(handlers::handle_attach_get(w.state(), alice, core::AttachGet{.id = ok[0].id, .offset = 0}));
  EXPECT_EQ(fail_text(one_fail(*alice)), fail_text(AttachFailCode::no_such_attachment, "no such attachment"));
}

TEST(AttachmentFrames, get_answers_who_may_read_and_what_became_of_the_blob) {
  Files files;
  MessageWorld w(files.config());
  auto alice = w.connect(w.alice);
  auto carol = w.connect(w.carol);
  const core::Bytes blob = blob_of(10);
  const core::Bytes16 in_dm = begin(w, alice, w.dm, blob);
  // All ten bytes have arrived, but the file counts as incomplete until its end has been handled,
  // even for the uploader.
  chunk(w, alice, in_dm, 0, blob);
  run_ok(handlers::handle_attach_get(w.state(), alice, core::AttachGet{.id = in_dm, .offset = 0}));
  EXPECT_EQ(fail_text(one_fail(*alice)), fail_text(AttachFailCode::incomplete, "the file is not complete"));
  run_ok(handlers::handle_attach_end(w.state(), alice, core::AttachEnd{.id = in_dm}));
  drain(*alice);
  run_ok(handlers::handle_attach_get(w.state(), carol, core::AttachGet{.id = in_dm, .offset = 0}));
  EXPECT_EQ(fail_text(one_fail(*carol)), fail_text(AttachFailCode::not_member, "not a member of this conversation"));
  run_ok(handlers::handle_attach_get(w.state(), alice, core::AttachGet{.id = in_dm, .offset = 0}));
  EXPECT_EQ(frames_of<core::AttachChunk>(drain(*alice)).size(), 1u);

  core::Bytes16 message_id;
  message_id.fill(0x44);
  const std::vector<core::Bytes16> ids = {in_dm};
  // Linking and expiring are done straight in the store, in that order, since the expiry names the
  // message the file hangs on. The get afterwards must still tell an expired file from one that
  // never existed.
  ASSERT_TRUE(w.store().attachments().attachment_link(ids, message_id, w.dm, w.alice.id));
  ASSERT_TRUE(w.store().attachments().attachment_expire(in_dm, message_id));
  run_ok(handlers::handle_attach_get(w.state(), alice, core::AttachGet{.id = in_dm, .offset = 0}));
  EXPECT_EQ(fail_text(one_fail(*alice)),
            fail_text(AttachFailCode::expired, "the file expired and only the message is left"));

  core::Bytes16 unknown;
  unknown.fill(0x55);
  run_ok(handlers::handle_attach_get(w.state(), carol, core::AttachGet{.id = unknown, .offset = 0}));
  EXPECT_EQ(fail_text(one_fail(*carol)), fail_text(AttachFailCode::no_such_attachment, "no such attachment"));
}

TEST(AttachmentFrames, a_blob_the_other_server_refused_is_asked_for_again) {
  Files files;
  MessageWorld w(files.config());
  auto alice = w.connect(w.alice);
  core::Bytes16 id;
  id.fill(0x66);
  // There is no upload behind this id, only a queued fetch for Alice's conversation. A get has to
  // look there as well before it can say that the attachment is unknown.
  ASSERT_TRUE(w.store().peers().attachment_fetch_enqueue(id, core::Bytes32{}, core::Bytes16{}, w.dm, w.alice.id,
                                                         "origin:1", "origin:1", "origin:1", core::Bytes32{}, 1));
  run_ok(handlers::handle_attach_get(w.state(), alice, core::AttachGet{.id = id, .offset = 0}));
  EXPECT_EQ(fail_text(one_fail(*alice)), fail_text(AttachFailCode::fetching, "fetching it from the other server"));

  // The first get after a failed fetch reports the failure and queues the fetch again in the same
  // step. That is why the next get answers that it is being fetched, just as at the start.
  ASSERT_TRUE(w.store().peers().attachment_fetch_failed(id));
  run_ok(handlers::handle_attach_get(w.state(), alice, core::AttachGet{.id = id, .offset = 0}));
  EXPECT_EQ(fail_text(one_fail(*alice)), fail_text(AttachFailCode::refused_by_peer, "not available from the other server"));
  auto fetch = w.store().peers().attachment_fetch_row(id);
  ASSERT_TRUE(fetch && *fetch);
  EXPECT_EQ((*fetch)->state, AttachmentFetchRow::kPending) << "the fetch was not queued again";
  bool woken = false;
  // The get raised the wake before anyone was waiting. It is remembered, so the callback runs as
  // soon as the wait is made and the flag can be checked on the next line.
  w.state().fetch_wake.wait([&] { woken = true; });
  EXPECT_TRUE(woken) << "the fetch worker was not woken";
  run_ok(handlers::handle_attach_get(w.state(), alice, core::AttachGet{.id = id, .offset = 0}));
  EXPECT_EQ(fail_text(one_fail(*alice)), fail_text(AttachFailCode::fetching, "fetching it from the other server"));
}

// An upload begins while its channel is deleted, and a new channel takes the id at once. Whichever wait the
// delete lands at, the upload is refused or was left to no one with the channel: the channel given the id
// holds none.
TEST(AttachmentFrames, an_upload_begun_while_its_channel_is_deleted_never_lands_on_the_channel_given_the_id) {
  Files files;
  MessageWorld w(files.config());
  auto alice = w.connect(w.alice);
  const core::Bytes blob = blob_of(100);
  // Past the handler's last store call the delete lands after it: the other order.
  for (std::size_t calls = 1; calls <= 3; ++calls) {
    SCOPED_TRACE("the delete landing at store call " + std::to_string(calls));
    // The channel is added to the store first and reaches the running state through the reload;
    // the begin needs to find it there.
    const std::uint64_t doomed = testing_support::add_channel(w.store(), ChannelKind::text, "doomed");
    w.reload();
    std::uint64_t next = 0;
    // Ends the channel and at once makes another one, whose id is kept in next.
    auto delete_and_make = [&] { next = testing_support::end_and_give_the_id(w.state(), doomed); };
    // The handler keeps a reference to its frame.
    const core::AttachBegin frame{.channel = doomed, .size = blob.size(), .sha256 = digest(blob)};
    auto step = handlers::handle_attach_begin(w.state(), alice, frame);
    ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(w.state(), std::move(step), delete_and_make,
                                                                        calls));
    // The danger exists only if the id is really reused. With a different id the checks below
    // would pass without testing anything.
    ASSERT_EQ(next, doomed) << "the next channel did not take the deleted id";
    const Drained got = drain(*alice);
    // Two outcomes are right. If the upload was accepted, its row must not carry the id that now
    // belongs to the new channel; if it was refused, the one answer is the error for a channel
    // that does not exist.
    for (const core::AttachOk& ok : frames_of<core::AttachOk>(got)) {
      const auto row = w.store().attachments().attachment_row(ok.id).value();
      ASSERT_TRUE(row);
      EXPECT_NE(row->channel_id, next) << "the upload belongs to the channel given the id";
    }
    if (frames_of<core::AttachOk>(got).empty()) {
      const auto errors = frames_of<core::Error>(got);
      ASSERT_EQ(errors.size(), 1u) << describe(got);
      EXPECT_EQ(errors[0].detail, "no channel with id " + std::to_string(doomed));
    }
    // The rounds share one world, so the new channel is removed again before the next round adds
    // its own.
    ASSERT_TRUE(w.store().channels().delete_channel(next));
  }
}

}  // namespace
}  // namespace harbek::server
