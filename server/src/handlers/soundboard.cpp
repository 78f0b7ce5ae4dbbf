#include "handlers/soundboard.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "handlers/checks.h"
#include "limits/limits.h"
#include "session/session.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/attachments.h"
#include "store/database.h"
#include "store/soundboard.h"
#include "store/store.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;

constexpr std::uint64_t kMostClips = 10;
constexpr std::size_t kClipNameMaxBytes = 48;
constexpr std::uint64_t kClipMaxMs = 15000;
constexpr std::uint64_t kClipMaxBytes = 2097152;
// An attachment uploaded whole and not yet linked to a message.
constexpr std::uint8_t kAttachmentReady = 1;
constexpr std::string_view kServerMuted = "muted by a moderator";

core::SoundboardClip clip_of(const SoundboardRow& row) {
  return core::SoundboardClip{row.id,  row.attachment, row.name,   row.duration_ms, row.uploader_id,
                              row.key, row.nonce,      row.sha256, row.size};
}

// Why a clip was not added, when it was not.
enum class AddRefusal : std::uint8_t { no_attachment, not_ready_upload, too_large, already_a_clip, board_full };

struct AddOutcome {
  std::optional<AddRefusal> refusal;
  std::uint64_t size = 0;
};

// The clip a frame names; none when there is no such clip, after ERROR 6.
boost::asio::awaitable<Result<std::optional<SoundboardRow>>> clip_or_refuse(ServerState& state, Session& session,
                                                                            std::uint64_t clip) {
  auto read = [clip](Store& store) { return store.soundboard().soundboard_row(clip); };
  auto row = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(row, "reading a soundboard clip");
  if (!*row) {
    not_found(session, "clip", clip);
  }
  co_return std::move(*row);
}

// Why a member's voice is not carried into a channel, if it is not: the relay's own question. A timeout or a
// moderator's mute on any of the member's sessions silences it everywhere (`voice_timed_out` and
// `VoiceRoster::server_muted` in the relay); else it is heard where a session of it sits that may speak
// (`VoiceRoster::presence_in`).
enum class Hearing : std::uint8_t { heard, away, speak_denied, server_muted, timed_out };

Hearing hearing_of(MediaState::Locked& media, std::uint32_t user, std::uint16_t channel, std::uint64_t now_ms) {
  if (const auto found = media.timeouts().find(user); found != media.timeouts().end() && found->second > now_ms) {
    return Hearing::timed_out;
  }
  if (media.roster().server_muted(user)) {
    return Hearing::server_muted;
  }
  switch (media.roster().presence_in(user, channel)) {
    case VoiceRoster::Presence::away:
      return Hearing::away;
    case VoiceRoster::Presence::unheard:
      return Hearing::speak_denied;
    case VoiceRoster::Presence::heard:
      break;
  }
  return Hearing::heard;
}

// The channel this session sits in, when a clip played from it is heard there: the relay's own question of the
// member's voice (a timeout or a moderator's mute on any of its sessions silences it everywhere, and a seat
// where it may not speak silences it there). None after the refusal otherwise.
std::optional<std::uint16_t> may_play(ServerState& state, Session& session, std::uint32_t user) {
  // This connection's channel: another connection of the same member in voice does not count.
  const std::uint16_t voice = session.with([](const SessionState& s) { return s.voice_channel; });
  if (voice == 0) {
    session.reply_error(ErrorCode::invalid, "join a voice channel before playing a clip");
    return std::nullopt;
  }
  const std::uint64_t now = now_ms();
  Hearing hearing = Hearing::heard;
  std::uint64_t timed_out_until = 0;
  {
    MediaState::Locked media(state.media());
    hearing = hearing_of(media, user, voice, now);
    if (hearing == Hearing::timed_out) {
      timed_out_until = media.timeouts().at(user);
    }
  }
  switch (hearing) {
    case Hearing::heard:
      return voice;
    case Hearing::away:
    case Hearing::speak_denied:
      refuse_perm(session, Permission::SPEAK);
      break;
    case Hearing::server_muted:
      session.reply_error(ErrorCode::forbidden, std::string(kServerMuted));
      break;
    case Hearing::timed_out:
      session.reply_error(ErrorCode::forbidden, timed_out_text(timed_out_until, now));
      break;
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Result<void>> send_soundboard_state(ServerState& state, Session& session) {
  auto read = [](Store& store) { return store.soundboard().soundboard_clips(); };
  auto rows = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(rows, "reading the soundboard");
  core::SoundboardState board;
  board.clips.reserve(rows->size());
  for (const SoundboardRow& row : *rows) {
    board.clips.push_back(clip_of(row));
  }
  session.reply(core::Frame(std::move(board)));
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_soundboard_list(ServerState& state, const std::shared_ptr<Session>& session,
                                                            const core::SoundboardList&) {
  co_return co_await send_soundboard_state(state, *session);
}

boost::asio::awaitable<Result<void>> handle_soundboard_add(ServerState& state, const std::shared_ptr<Session>& session,
                                                           const core::SoundboardAdd& frame) {
  const std::optional<std::uint32_t> user = session->user_id();
  if (!user) {
    co_return ok();
  }
  auto channel = co_await existing_channel(state, *session, frame.channel);
  HARBEK_CO_CHECK(channel);
  if (!*channel) {
    co_return ok();
  }
  auto outsider = co_await refuse_non_member(state, *session, frame.channel);
  HARBEK_CO_CHECK(outsider);
  if (*outsider) {
    co_return ok();
  }
  if (!may(state, *session, frame.channel, Permission::ATTACH_FILES)) {
    refuse_perm(*session, Permission::ATTACH_FILES);
    co_return ok();
  }
  const std::string name(core::limits::trim_unicode_whitespace(frame.name));
  if (name.empty() || name.size() > kClipNameMaxBytes) {
    session->reply_error(ErrorCode::invalid, "a clip label is 1 to " + std::to_string(kClipNameMaxBytes) + " bytes");
    co_return ok();
  }
  if (frame.duration_ms == 0 || frame.duration_ms > kClipMaxMs) {
    session->reply_error(ErrorCode::invalid, "a clip may be at most " + std::to_string(kClipMaxMs) + " ms");
    co_return ok();
  }
  SoundboardRow clip;
  clip.attachment = frame.attachment;
  clip.channel = frame.channel;
  clip.uploader_id = *user;
  clip.name = name;
  clip.duration_ms = frame.duration_ms;
  clip.key = frame.key;
  clip.nonce = frame.nonce;
  // Stored as the client gave it: the server never reads the audio to compare.
  clip.sha256 = frame.sha256;
  // The upload is judged and the clip added in one trip; the board's limit and the one clip per upload are
  // decided inside the store's own transaction, so two additions at once cannot both win.
  auto add = [clip = std::move(clip)](Store& store) mutable -> Result<AddOutcome> {
    auto upload = HARBEK_TRY(store.attachments().attachment_row(clip.attachment));
    if (!upload) {
      return AddOutcome{AddRefusal::no_attachment};
    }
    if (upload->uploader_id != clip.uploader_id || upload->channel_id != clip.channel ||
        upload->state != kAttachmentReady) {
      return AddOutcome{AddRefusal::not_ready_upload};
    }
    if (upload->size > kClipMaxBytes) {
      return AddOutcome{AddRefusal::too_large, upload->size};
    }
    auto existing = HARBEK_TRY(store.soundboard().soundboard_row_for_attachment(clip.attachment));
    if (existing) {
      return AddOutcome{AddRefusal::already_a_clip};
    }
    clip.size = upload->size;
    clip.created_at = now_ms();
    auto added = HARBEK_TRY(store.soundboard().soundboard_add(clip, kMostClips));
    return AddOutcome{added ? std::nullopt : std::optional<AddRefusal>(AddRefusal::board_full)};
  };
  auto added = co_await state.db().run(std::move(add));
  HARBEK_CO_CHECK(added, "adding a soundboard clip");
  if (added->refusal) {
    std::string text;
    switch (*added->refusal) {
      case AddRefusal::no_attachment:
        text = "no such attachment";
        break;
      case AddRefusal::not_ready_upload:
        text = "that attachment is not a ready upload of yours in this channel";
        break;
      case AddRefusal::too_large:
        text = "a clip may be at most " + std::to_string(kClipMaxBytes) + " bytes; this one is " +
               std::to_string(added->size);
        break;
      case AddRefusal::already_a_clip:
        text = "that attachment is already on the soundboard";
        break;
      case AddRefusal::board_full:
        text = "a server may hold at most " + std::to_string(kMostClips) +
               " soundboard clips, and one attachment can only be added once";
        break;
    }
    session->reply_error(ErrorCode::invalid, std::move(text));
    co_return ok();
  }
  co_return co_await send_soundboard_state(state, *session);
}

boost::asio::awaitable<Result<void>> handle_soundboard_remove(ServerState& state,
                                                              const std::shared_ptr<Session>& session,
                                                              const core::SoundboardRemove& frame) {
  const std::optional<std::uint32_t> user = session->user_id();
  if (!user) {
    co_return ok();
  }
  auto row = co_await clip_or_refuse(state, *session, frame.clip);
  HARBEK_CO_CHECK(row);
  if (!*row) {
    co_return ok();
  }
  if ((*row)->uploader_id != *user && (state.permissions().base_mask(*user) & Permission::MANAGE_MESSAGES) == 0) {
    session->reply_error(ErrorCode::forbidden, "only the person who added this clip or a moderator may remove it");
    co_return ok();
  }
  auto remove = [id = frame.clip](Store& store) { return store.soundboard().soundboard_delete(id); };
  auto removed = co_await state.db().run(std::move(remove));
  HARBEK_CO_CHECK(removed, "removing a soundboard clip");
  co_return co_await send_soundboard_state(state, *session);
}

boost::asio::awaitable<Result<void>> handle_soundboard_play(ServerState& state, const std::shared_ptr<Session>& session,
                                                            const core::SoundboardPlay& frame) {
  const std::optional<std::uint32_t> user = session->user_id();
  if (!user) {
    co_return ok();
  }
  // Judged before the clip is read, so a refused play costs no store call, and judged again after it under
  // the join lock, which a move and a change of speak take too: the clip goes where the player sits when it
  // plays, to nobody when a change in the wait silenced it.
  if (!may_play(state, *session, *user)) {
    co_return ok();
  }
  auto row = co_await clip_or_refuse(state, *session, frame.clip);
  HARBEK_CO_CHECK(row);
  if (!*row) {
    co_return ok();
  }
  const SharedBytes bytes = encode_shared(core::Frame(core::SoundboardPlaying{*user, clip_of(**row)}), session->id());
  if (!bytes) {
    co_return ok();
  }
  const VoiceSlotsLock slots = state.voice().lock_slots();
  const std::optional<std::uint16_t> voice = may_play(state, *session, *user);
  if (!voice) {
    co_return ok();
  }
  const auto list = state.sessions().list();
  for (const std::shared_ptr<Session>& listener : *list) {
    const bool hears = listener->with(
        [voice = *voice](const SessionState& s) { return s.phase == Phase::Authenticated && s.voice_channel == voice; });
    if (hears) {
      listener->send_encoded(bytes);
    }
  }
  co_return ok();
}

}  // namespace harbek::server::handlers
