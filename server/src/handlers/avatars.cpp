/*
 * Stores avatar ciphertext with a wrapped key per viewer, serves both, and brokers missing wraps
 * between connected members. A put writes image, profile and audit row in one store job. A get
 * answers with the wrap it finds; if a viewer other than the owner has none, the request is
 * relayed to other sessions, and a wrap put from one of them is pushed on to the recipients. A
 * refused request gets an ERROR reply and still returns ok(), because an error Result is kept for
 * failures such as those of the store.
 */
#include "handlers/avatars.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "crypto.h"
#include "handlers/audit.h"
#include "handlers/checks.h"
#include "handlers/profiles.h"
#include "limits/limits.h"
#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/database.h"
#include "store/moderation.h"
#include "store/profiles.h"
#include "store/store.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;
namespace avatar_limits = core::limits::avatar;

constexpr std::string_view kTarget = "harbek_server::handlers";
// The length of "image/", the prefix a put must have; sizes from 6 to 32 pass, both ends included.
constexpr std::size_t kMinAvatarMime = 6;
constexpr std::size_t kMaxAvatarMime = 32;
// Frames carry 64-bit user ids while the store takes 32-bit ones, so an id has to be compared with
// this before it is narrowed.
constexpr std::uint64_t kLargestUser = std::numeric_limits<std::uint32_t>::max();

// The wraps that name a user; the others are dropped, the order kept.
std::vector<AvatarWrap> kept_wraps(const core::WrappedMap& wraps) {
  std::vector<AvatarWrap> out;
  out.reserve(wraps.size());
  for (const auto& [user, wrapped] : wraps) {
    // Without this test the cast would wrap around: a key sent for 4294967297 would be stored as
    // the wrap of user 1.
    if (user <= kLargestUser) {
      out.push_back(AvatarWrap{static_cast<std::uint32_t>(user), wrapped});
    }
  }
  return out;
}

// The owner's avatar, or none after ERROR 6 naming what is missing.
boost::asio::awaitable<Result<std::optional<AvatarRow>>> owners_avatar(ServerState& state, Session& session,
                                                                       std::uint64_t owner) {
  using Found = std::optional<AvatarRow>;
  // Answered as an unknown user, since the narrowing below would otherwise look up somebody else's
  // avatar.
  if (owner > kLargestUser) {
    not_found(session, "user", owner);
    co_return Found();
  }
  auto read = [owner = static_cast<std::uint32_t>(owner)](Store& store) {
    return with_context(store.profiles().avatar(owner), "reading an avatar");
  };
  auto avatar = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(avatar);
  // The outer Result tells a store failure, the inner optional an absence. The refusal is sent
  // here, so a caller that gets none just returns, without a second error.
  if (!*avatar) {
    not_found(session, "avatar for user", owner);
  }
  co_return std::move(*avatar);
}

// The wrap of the owner's current avatar made for `viewer`, if one is stored.
boost::asio::awaitable<Result<std::optional<core::Bytes>>> stored_avatar_wrap(ServerState& state, const AvatarRow& avatar,
                                                                     std::uint32_t viewer) {
  // The lookup names the avatar id already read, so it asks for a wrap of that very image even if
  // the owner puts another one before this job runs.
  auto read = [owner = avatar.user_id, id = avatar.avatar_id, viewer](Store& store) {
    return with_context(store.profiles().avatar_wrap(owner, id, viewer), "reading an avatar wrap");
  };
  co_return co_await state.db().run(std::move(read));
}

// Serves both the answer to a get and the push after a wrap put. An empty `wrapped` leaves the
// viewer with ciphertext and no key for it.
core::Avatar avatar_frame(const AvatarRow& row, std::optional<core::Bytes> wrapped) {
  core::Avatar out;
  out.user_id = row.user_id;
  out.mime = row.mime;
  out.blob = row.blob;
  out.wrapped = std::move(wrapped);
  return out;
}

}  // namespace

boost::asio::awaitable<Result<void>> handle_avatar_put(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::AvatarPut& frame) {
  const auto user = session->user_id();
  if (!user) {
    co_return ok();
  }
  if (frame.blob.empty()) {
    session->reply_error(ErrorCode::invalid, "the avatar blob is empty");
    co_return ok();
  }
  // Measured on the ciphertext as received; a blob of exactly the limit passes.
  if (frame.blob.size() > avatar_limits::max_image) {
    session->reply_error(ErrorCode::invalid, "the avatar blob is " + std::to_string(frame.blob.size()) +
                                                 " bytes; the documented limit is " +
                                                 std::to_string(avatar_limits::max_image) +
                                                 " bytes of WebP plus the envelope");
    co_return ok();
  }
  // "image/webp" passes with 10 bytes and the right prefix; "text/plain" has the same length and
  // fails on the prefix.
  if (frame.mime.size() < kMinAvatarMime || frame.mime.size() > kMaxAvatarMime ||
      !std::string_view(frame.mime).starts_with("image/")) {
    session->reply_error(ErrorCode::invalid, "mime must be an image type, for example image/webp");
    co_return ok();
  }
  // Counts the wraps as sent, before those with an impossible user id are dropped.
  if (frame.wraps.size() > avatar_limits::max_wraps) {
    session->reply_error(ErrorCode::invalid, std::to_string(frame.wraps.size()) + " wrapped keys is more than the " +
                                                 std::to_string(avatar_limits::max_wraps) + " a put may carry");
    co_return ok();
  }
  std::vector<AvatarWrap> wraps = kept_wraps(frame.wraps);
  // Taken now because the job takes the vector over, and the log line after it still needs the
  // count.
  const std::size_t wrap_count = wraps.size();
  // The first 16 of 32 hex digits, so an id holds 8 random bytes. A fresh id for each put keeps
  // wraps of different images apart.
  const std::string avatar_id = core::crypto::to_hex(core::crypto::random_16()).substr(0, 16);
  const std::uint64_t now = now_ms();
  // The image, the profile's reference to it and the audit row share one job and one timestamp.
  // HARBEK_TRY leaves at the first failure, so the profile is not pointed at an image that failed
  // to store, and no audit row is written for it.
  auto put = [user = *user, avatar_id, mime = frame.mime, blob = frame.blob, wraps = std::move(wraps),
              now](Store& store) -> Result<void> {
    HARBEK_TRY(store.profiles().put_avatar(user, avatar_id, mime, blob, wraps, now), "storing an avatar");
    HARBEK_TRY(store.profiles().set_profile_avatar(user, std::make_pair(avatar_id, mime), now),
               "showing a new avatar on the profile");
    const std::string detail = "avatar " + avatar_id + ", " + std::to_string(blob.size()) +
                               " bytes of ciphertext, " + std::to_string(wraps.size()) + " wrapped keys";
    return with_context(store.moderation().audit(user, "avatar_put", fit_detail(detail), now),
                        "recording an avatar");
  };
  auto stored = co_await state.db().run(std::move(put));
  HARBEK_CO_CHECK(stored);
  log::debug(kTarget, "stored an encrypted avatar",
             {{"session", session->id()},
              {"user", *user},
              {"avatar_id", avatar_id},
              {"bytes", frame.blob.size()},
              {"wraps", wrap_count}});
  co_return co_await send_own_profile(state, session, *user);
}

boost::asio::awaitable<Result<void>> handle_avatar_get(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::AvatarGet& frame) {
  const auto viewer = session->user_id();
  if (!viewer) {
    co_return ok();
  }
  auto avatar = co_await owners_avatar(state, *session, frame.user_id);
  HARBEK_CO_CHECK(avatar);
  if (!*avatar) {
    co_return ok();
  }
  // Refers into `avatar`, which lives in the coroutine frame and so outlasts the waits below.
  const AvatarRow& row = **avatar;
  auto wrap = co_await stored_avatar_wrap(state, row, *viewer);
  HARBEK_CO_CHECK(wrap);
  const bool wrapped = wrap->has_value();
  // The ciphertext goes out even without a wrap, ahead of any relay. A viewer without a key may
  // therefore get this AVATAR, then a no_key error or, later, a second AVATAR carrying the wrap.
  session->reply(avatar_frame(row, std::move(*wrap)));
  // An owner is not helped to a key for its own image: without a stored wrap it gets neither a
  // relay nor a no_key error.
  if (wrapped || row.user_id == *viewer) {
    co_return ok();
  }
  // A count above zero means only that queues took the request. Nothing waits here for a wrap; one
  // arrives, if at all, through handle_avatar_wrap_put.
  const std::size_t relayed = relay_avatar_request(state, row.user_id, *viewer);
  if (relayed > 0) {
    log::debug(kTarget, "relayed an avatar wrap request",
               {{"session", session->id()}, {"viewer", *viewer}, {"owner", row.user_id}, {"relayed", relayed}});
  } else {
    session->reply_error(ErrorCode::no_key, "no wrapped avatar key for user " + std::to_string(frame.user_id) +
                                                " is stored for you, and no other member is connected to ask");
  }
  co_return ok();
}

std::size_t relay_avatar_request(ServerState& state, std::uint64_t owner, std::uint32_t requester) {
  core::AvatarGet request;
  request.user_id = owner;
  request.from = requester;
  // Encoded once and shared by all the queues. If encoding fails the result is 0, which
  // handle_avatar_get reports as nobody to ask.
  const SharedBytes bytes = encode_shared(core::Frame(request), std::nullopt);
  if (!bytes) {
    return 0;
  }
  std::size_t accepted = 0;
  const auto sessions = state.sessions().list();
  for (const auto& session : *sessions) {
    // Not limited to the owner, since any member holding a wrap may make another. The count is of
    // sessions, so a member connected on two devices can add 2.
    const bool asked = session->with([&](const SessionState& s) {
      return s.phase == Phase::Authenticated && s.user_id && *s.user_id != requester;
    });
    if (asked && session->send_encoded(bytes)) {
      ++accepted;
    }
  }
  return accepted;
}

boost::asio::awaitable<Result<void>> handle_avatar_wrap_put(ServerState& state,
                                                            const std::shared_ptr<Session>& session,
                                                            const core::AvatarWrapPut& frame) {
  const auto caller = session->user_id();
  if (!caller) {
    co_return ok();
  }
  auto avatar = co_await owners_avatar(state, *session, frame.user_id);
  HARBEK_CO_CHECK(avatar);
  if (!*avatar) {
    co_return ok();
  }
  const AvatarRow& row = **avatar;
  // The owner needs no proof of holding the key; another caller must have a stored wrap of this
  // same avatar. If user 9 wraps user 7's image, the store must already hold a wrap made for 9.
  if (row.user_id != *caller) {
    auto own = co_await stored_avatar_wrap(state, row, *caller);
    HARBEK_CO_CHECK(own);
    if (!*own) {
      session->reply_error(ErrorCode::forbidden,
                           "you do not hold this avatar's image key, so you cannot wrap it for anyone");
      co_return ok();
    }
  }
  if (frame.wraps.size() > avatar_limits::max_wraps) {
    session->reply_error(ErrorCode::invalid, "at most " + std::to_string(avatar_limits::max_wraps) +
                                                 " wrapped keys are accepted in one put");
    co_return ok();
  }
  struct Stored {
    std::uint64_t written = 0;
    // Each recipient's wrap as read back, in the order sent.
    std::vector<AvatarWrap> read_back;
  };
  // Another holder may only fill in wraps that are missing: were it to replace one, the owner's wrap for that
  // member would be lost to bytes nobody can check.
  const WrapWrite how = row.user_id == *caller ? WrapWrite::replace : WrapWrite::add_only;
  auto write = [owner = row.user_id, id = row.avatar_id, wraps = kept_wraps(frame.wraps), now = now_ms(),
                how](Store& store) -> Result<Stored> {
    Stored out;
    out.written = HARBEK_TRY(store.profiles().put_avatar_wraps(owner, id, wraps, now, how), "storing avatar wraps");
    // Recipients are sent what the store holds, not what the caller offered. If member 12 already
    // has wrap A and another holder sends B, add_only keeps A, and A is what 12 is sent.
    for (const AvatarWrap& wrap : wraps) {
      auto back = HARBEK_TRY(store.profiles().avatar_wrap(owner, id, wrap.viewer), "reading an avatar wrap back");
      if (back) {
        out.read_back.push_back(AvatarWrap{wrap.viewer, std::move(*back)});
      }
    }
    return out;
  };
  auto stored = co_await state.db().run(std::move(write));
  HARBEK_CO_CHECK(stored);
  for (AvatarWrap& wrap : stored->read_back) {
    // One frame per recipient, as each wrap differs. A recipient who is not connected can still
    // fetch the wrap with a later AVATAR_GET.
    state.sessions().send_to_user(wrap.viewer, core::Frame(avatar_frame(row, std::move(wrap.wrapped))));
  }
  // A separate job, run after the wraps are stored and pushed, so a failure here undoes neither.
  co_return co_await write_audit(state, *caller, "avatar_wrap_put",
                                 "avatar " + row.avatar_id + " of user " + std::to_string(row.user_id) + ": " +
                                     std::to_string(stored->written) + " wraps added");
}

}  // namespace harbek::server::handlers
