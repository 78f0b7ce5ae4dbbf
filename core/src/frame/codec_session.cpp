/*
 * Holds the tables and body functions for the frames that set up and maintain a session: greeting,
 * sign-in, identity, channel keys, pings, errors, global tokens and identity backups. As with the
 * messaging frames, a Fields table normally drives reading, writing and printing alike. Two frames
 * differ: Welcome tests the protocol version before its table is used, and KeyBlobMsg passes its
 * work to the record helpers. The file also turns numeric error codes into names for display or
 * logging code to use.
 */
#include "frame/codec.h"
#include "limits/limits.h"

namespace harbek::core {

using namespace fields;

namespace fields {

template <>
struct Fields<Hello> {
  static constexpr std::string_view name = "Hello";
  // The proto entry is a plain Uint, so this table accepts other versions than 1, and judging the
  // number is left to the code that receives the frame. Both text fields are limited to 64 bytes
  // in either direction.
  static constexpr auto list = std::tuple{
      field<&Hello::proto>(1, "proto", Uint{}),
      field<&Hello::client_name>(2, "client_name", Text{64, Check::both}),
      field<&Hello::client_version>(3, "client_version", Text{64, Check::both}),
      field<&Hello::understands_looking>(4, "understands_looking", Flag{}),
      field<&Hello::understands_categories>(5, "understands_categories", Flag{}),
  };
};

template <>
struct Fields<Welcome> {
  static constexpr std::string_view name = "Welcome";
  // The entry for proto stays in its place by key although read_body fetches it first. That early
  // read uses key 3 directly, so renumbering this entry means changing the 3s there as well.
  static constexpr auto list = std::tuple{
      field<&Welcome::server_id>(1, "server_id", Fixed{}),
      field<&Welcome::sign_pub>(2, "sign_pub", Fixed{}),
      field<&Welcome::proto>(3, "proto", Uint{}),
      field<&Welcome::salt>(4, "salt", Fixed{}),
      field<&Welcome::nonce>(5, "nonce", Fixed{}),
      field<&Welcome::needs_join>(6, "needs_join", Bool{}),
      field<&Welcome::name>(7, "name", Text{64}),
      field<&Welcome::motd>(8, "motd", Text{512}),
      field<&Welcome::voice_port>(9, "voice_port", Uint{}),
      field<&Welcome::stream>(10, "stream", One{}),
  };
};

template <>
struct Fields<JoinAuth> {
  static constexpr std::string_view name = "JoinAuth";
  static constexpr auto list = std::tuple{
      field<&JoinAuth::proof>(1, "proof", Fixed{}),
      field<&JoinAuth::invite>(2, "invite", Fixed{}),
  };
};

template <>
struct Fields<AdminAuth> {
  static constexpr std::string_view name = "AdminAuth";
  static constexpr auto list = std::tuple{
      field<&AdminAuth::proof>(1, "proof", Fixed{}),
      field<&AdminAuth::new_verifier>(2, "new_verifier", Blob{256}),
  };
};

template <>
struct Fields<IdentSet> {
  static constexpr std::string_view name = "IdentSet";
  static constexpr auto list = std::tuple{
      field<&IdentSet::display_name>(1, "display_name", Text{48, Check::both}),
      field<&IdentSet::pubkey>(2, "pubkey", Fixed{}),
      field<&IdentSet::sign_pub>(3, "sign_pub", Fixed{}),
      field<&IdentSet::proof>(4, "proof", Fixed{}),
  };
};

template <>
struct Fields<AuthOk> {
  static constexpr std::string_view name = "AuthOk";
  // The channel list stops at 1024 entries, while members and keys may each hold 4096. The account
  // limit comes from the shared limits header and applies in both directions, so a longer name can
  // be neither sent nor accepted.
  static constexpr auto list = std::tuple{
      field<&AuthOk::you>(1, "you", Uint{}),
      field<&AuthOk::role>(2, "role", Uint{}),
      field<&AuthOk::session_media_token>(3, "session_media_token", Fixed{}),
      field<&AuthOk::channels>(4, "channels", List{1024}),
      field<&AuthOk::members>(5, "members", List{4096}),
      field<&AuthOk::keys>(6, "keys", List{4096}),
      field<&AuthOk::server_time>(7, "server_time", Uint{}),
      field<&AuthOk::account>(8, "account", Text{limits::account::max_username, Check::both}),
      field<&AuthOk::custodian_pub>(9, "custodian_pub", Fixed{}),
      field<&AuthOk::role_colours>(10, "role_colours", Colours{}),
  };
};

template <>
struct Fields<AuthFail> {
  static constexpr std::string_view name = "AuthFail";
  static constexpr auto list = std::tuple{
      field<&AuthFail::code>(1, "code", Uint{}),
      field<&AuthFail::detail>(2, "detail", Text{512}),
  };
};

template <>
struct Fields<KeyReq> {
  static constexpr std::string_view name = "KeyReq";
  static constexpr auto list = std::tuple{
      field<&KeyReq::channel>(1, "channel", Uint{}),
      field<&KeyReq::epoch>(2, "epoch", Uint{}),
      field<&KeyReq::from>(3, "from", Uint{}),
  };
};

template <>
struct Fields<KeyPut> {
  static constexpr std::string_view name = "KeyPut";
  static constexpr auto list = std::tuple{
      field<&KeyPut::channel>(1, "channel", Uint{}),
      field<&KeyPut::epoch>(2, "epoch", Uint{}),
      field<&KeyPut::wrapped>(3, "wrapped", Wrapped{}),
      field<&KeyPut::new_channel_key_proof>(4, "new_channel_key_proof", Fixed{}),
  };
};

template <>
struct Fields<ChanKey> {
  static constexpr std::string_view name = "ChanKey";
  // Here wrapped is key 4, because key takes 3; in KeyPut wrapped is key 3. Only channel and epoch
  // have the same numbers in both tables.
  static constexpr auto list = std::tuple{
      field<&ChanKey::channel>(1, "channel", Uint{}),
      field<&ChanKey::epoch>(2, "epoch", Uint{}),
      field<&ChanKey::key>(3, "key", Fixed{}),
      field<&ChanKey::wrapped>(4, "wrapped", Wrapped{}),
      field<&ChanKey::old_epoch>(5, "old_epoch", Uint{}),
      field<&ChanKey::new_key_hash>(6, "new_key_hash", Fixed{}),
      field<&ChanKey::proof>(7, "proof", Fixed{}),
  };
};

template <>
struct Fields<Ping> {
  static constexpr std::string_view name = "Ping";
  static constexpr auto list = std::tuple{field<&Ping::nonce>(1, "nonce", Uint{})};
};

template <>
struct Fields<Pong> {
  static constexpr std::string_view name = "Pong";
  static constexpr auto list = std::tuple{
      field<&Pong::nonce>(1, "nonce", Uint{}),
      field<&Pong::server_time>(2, "server_time", Uint{}),
  };
};

template <>
struct Fields<Error> {
  static constexpr std::string_view name = "Error";
  static constexpr auto list = std::tuple{
      field<&Error::code>(1, "code", Uint{}),
      field<&Error::detail>(2, "detail", Text{limits::max_detail}),
  };
};

template <>
struct Fields<RosterReq> {
  static constexpr std::string_view name = "RosterReq";
  // A request without arguments: its opcode alone carries the meaning, and the table stays empty.
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<GlobalTokenGet> {
  static constexpr std::string_view name = "GlobalTokenGet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<GlobalToken> {
  static constexpr std::string_view name = "GlobalToken";
  // The 4096 byte limit is repeated as a literal in GlobalBind. Keep the two equal, so that a
  // token which fits in this frame also fits when it is presented there.
  static constexpr auto list = std::tuple{
      field<&GlobalToken::token>(1, "token", Blob{4096, Check::both}),
      field<&GlobalToken::expires_at>(2, "expires_at", Uint{}),
  };
};

template <>
struct Fields<GlobalBind> {
  static constexpr std::string_view name = "GlobalBind";
  static constexpr auto list = std::tuple{field<&GlobalBind::token>(1, "token", Blob{4096, Check::both})};
};

template <>
struct Fields<IdentBackupPut> {
  static constexpr std::string_view name = "IdentBackupPut";
  // 65536 bytes is 64 KiB. IdentBackup repeats the number, so a blob accepted for storing also
  // fits in the frame that returns one; raising only this limit would break that.
  static constexpr auto list = std::tuple{field<&IdentBackupPut::blob>(1, "blob", Blob{65536, Check::both})};
};

template <>
struct Fields<IdentBackupGet> {
  static constexpr std::string_view name = "IdentBackupGet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<IdentBackup> {
  static constexpr std::string_view name = "IdentBackup";
  static constexpr auto list = std::tuple{field<&IdentBackup::blob>(1, "blob", Blob{65536, Check::both})};
};

template <>
struct Fields<IdentBackupDelete> {
  static constexpr std::string_view name = "IdentBackupDelete";
  static constexpr auto list = std::tuple{};
};

}  // namespace fields

// Welcome and KeyBlobMsg are left off because their bodies are written by hand below.
HARBEK_GENERIC_FRAME(Hello)
HARBEK_GENERIC_FRAME(JoinAuth)
HARBEK_GENERIC_FRAME(AdminAuth)
HARBEK_GENERIC_FRAME(IdentSet)
HARBEK_GENERIC_FRAME(AuthOk)
HARBEK_GENERIC_FRAME(AuthFail)
HARBEK_GENERIC_FRAME(KeyReq)
HARBEK_GENERIC_FRAME(KeyPut)
HARBEK_GENERIC_FRAME(ChanKey)
HARBEK_GENERIC_FRAME(Ping)
HARBEK_GENERIC_FRAME(Pong)
HARBEK_GENERIC_FRAME(Error)
HARBEK_GENERIC_FRAME(RosterReq)
HARBEK_GENERIC_FRAME(GlobalTokenGet)
HARBEK_GENERIC_FRAME(GlobalToken)
HARBEK_GENERIC_FRAME(GlobalBind)
HARBEK_GENERIC_FRAME(IdentBackupPut)
HARBEK_GENERIC_FRAME(IdentBackupGet)
HARBEK_GENERIC_FRAME(IdentBackup)
HARBEK_GENERIC_FRAME(IdentBackupDelete)

// WELCOME's protocol version is read, and checked, before any other key.
FrameStatus read_body(MapReader& r, Welcome& out) {
  // Fetches the value by its key, not by table position. If that fails, the reader's own error is
  // passed on and no other key is looked at.
  auto proto = r.req_u64(3);
  if (!proto) {
    return frame_fail(proto.error());
  }
  // Only an exact 1 passes, so 0 is refused as well as 2; the latter gives the text "proto 2 is
  // not 1". A peer with another version gets this error even when later keys would also fail.
  if (*proto != 1) {
    return frame_fail(FrameError::invalid(r.opcode(), 3, "proto " + std::to_string(*proto) + " is not 1"));
  }
  // Goes through the whole table, so proto is read a second time, now into out. Until this call
  // out is untouched, which means a refused version leaves it as the caller passed it.
  return read_fields(r, out);
}
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const Welcome& v) { return write_fields(m, opcode, v); }
void debug_body(std::string& out, const Welcome& v) { debug_fields(out, v); }

// Takes the raw number so that a code outside the known list can still be given a name. The result
// points at a string literal and stays valid for the life of the program.
std::string_view error_code_name(std::uint64_t code) {
  switch (static_cast<ErrorCode>(code)) {
// Each entry in HARBEK_ERROR_CODES becomes one case that returns its own identifier as text, so a
// code added to that list gets its name here without an edit. The number n is not needed, since
// the enumerator already carries it.
#define HARBEK_X(n, name) \
  case ErrorCode::name:   \
    return #name;
    HARBEK_ERROR_CODES(HARBEK_X)
#undef HARBEK_X
  }
  // The switch has no default, so an unlisted code drops out of it and lands here. Callers get a
  // usable word instead of an empty string.
  return "error";
}

// KEY_BLOB carries one key blob's keys in the frame's own map, and prints as the frame's own fields.
FrameStatus read_body(MapReader& r, KeyBlobMsg& out) { return read_record_fields(r, out.key); }
// There is no table for this frame: the record inside supplies the keys, so a change to the
// record's fields changes this frame too.
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const KeyBlobMsg& v) {
  return write_record_fields(m, opcode, v.key);
}
void debug_body(std::string& out, const KeyBlobMsg& v) {
  out += "KeyBlobMsg";
  debug_record_fields(out, v.key);
}
// The cast selects the overload for raw numbers; passing code on unchanged would make this
// function call itself.
std::string_view error_code_name(ErrorCode code) { return error_code_name(static_cast<std::uint64_t>(code)); }

}  // namespace harbek::core
