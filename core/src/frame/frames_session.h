/*
 * Defines the value types for opening a session: greeting, proofs, identity, the state handed over
 * on success, and the channel keys used afterwards. Proofs differ in size between types, 32 bytes
 * in JoinAuth and AdminAuth but 64 in IdentSet, KeyPut and ChanKey, so the compiler keeps them
 * from being mixed up. Error codes travel as plain 64-bit numbers, which lets a value outside the
 * known names be held and compared.
 */
#pragma once

// Frames: handshake, authentication, identity and keys.

#include "frame/opcode.h"
#include "frame/records.h"

namespace harbek::core {

// The two understands flags start false, so a client that does not set them claims neither
// ability.
struct Hello {
  std::uint64_t proto = 0;
  std::string client_name;
  std::string client_version;
  bool understands_looking = false;
  bool understands_categories = false;
  bool operator==(const Hello&) const = default;
};

struct Welcome {
  Bytes32 server_id{};
  Bytes32 sign_pub{};
  // Starts at 1, unlike Hello::proto, which starts at 0. Two default-constructed values therefore
  // do not agree on a protocol number.
  std::uint64_t proto = 1;
  Bytes16 salt{};
  Bytes32 nonce{};
  bool needs_join = false;
  std::string name;
  std::optional<std::string> motd;
  std::uint64_t voice_port = 0;
  std::optional<StreamCapability> stream;
  bool operator==(const Welcome&) const = default;
};

struct JoinAuth {
  Bytes32 proof{};
  std::optional<Bytes32> invite;
  bool operator==(const JoinAuth&) const = default;
};

struct AdminAuth {
  Bytes32 proof{};
  std::optional<Bytes> new_verifier;
  bool operator==(const AdminAuth&) const = default;
};

struct IdentSet {
  std::string display_name;
  Bytes32 pubkey{};
  Bytes32 sign_pub{};
  std::optional<Bytes64> proof;
  bool operator==(const IdentSet&) const = default;
};

// Gathers channels, members and keys in one value. account and custodian_pub may be absent and
// need testing, while an empty vector is the only way the lists can say there is nothing.
struct AuthOk {
  std::uint64_t you = 0;
  std::uint64_t role = 0;
  Bytes32 session_media_token{};
  std::vector<Channel> channels;
  std::vector<Member> members;
  std::vector<KeyBlob> keys;
  std::uint64_t server_time = 0;
  std::optional<std::string> account;
  std::optional<Bytes32> custodian_pub;
  ColourMap role_colours;
  bool operator==(const AuthOk&) const = default;
};

struct AuthFail {
  std::uint64_t code = 0;
  std::optional<std::string> detail;
  bool operator==(const AuthFail&) const = default;
};

struct KeyReq {
  std::uint64_t channel = 0;
  std::uint64_t epoch = 0;
  std::optional<std::uint64_t> from;
  bool operator==(const KeyReq&) const = default;
};

struct KeyPut {
  std::uint64_t channel = 0;
  std::uint64_t epoch = 0;
  WrappedMap wrapped;
  Bytes64 new_channel_key_proof{};
  bool operator==(const KeyPut&) const = default;
};

// old_epoch, new_key_hash and proof are three independent optionals. The type does not force them
// to appear together, so code that needs all three has to test all three.
struct ChanKey {
  std::uint64_t channel = 0;
  std::uint64_t epoch = 0;
  Bytes32 key{};
  WrappedMap wrapped;
  std::optional<std::uint64_t> old_epoch;
  std::optional<Bytes32> new_key_hash;
  std::optional<Bytes64> proof;
  bool operator==(const ChanKey&) const = default;
};

// Wraps the record in its own type, because KeyBlob also appears as a plain element of
// AuthOk::keys.
struct KeyBlobMsg {
  KeyBlob key;
  bool operator==(const KeyBlobMsg&) const = default;
};

struct Ping {
  std::uint64_t nonce = 0;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  std::uint64_t nonce = 0;
  std::uint64_t server_time = 0;
  bool operator==(const Pong&) const = default;
};

struct Error {
  std::uint64_t code = 0;
  std::optional<std::string> detail;
  bool operator==(const Error&) const = default;
};

struct RosterReq {
  bool operator==(const RosterReq&) const = default;
};

struct GlobalTokenGet {
  bool operator==(const GlobalTokenGet&) const = default;
};

struct GlobalToken {
  Bytes token;
  std::uint64_t expires_at = 0;
  bool operator==(const GlobalToken&) const = default;
};

struct GlobalBind {
  Bytes token;
  bool operator==(const GlobalBind&) const = default;
};

struct IdentBackupPut {
  Bytes blob;
  bool operator==(const IdentBackupPut&) const = default;
};

struct IdentBackupGet {
  bool operator==(const IdentBackupGet&) const = default;
};

// An absent blob is distinct from an empty one here, whereas IdentBackupPut holds a plain blob and
// cannot express absence.
struct IdentBackup {
  std::optional<Bytes> blob;
  bool operator==(const IdentBackup&) const = default;
};

struct IdentBackupDelete {
  bool operator==(const IdentBackupDelete&) const = default;
};

// Names of the ERROR codes 1 to 14 in JSON error bodies; "error" for any other code.
std::string_view error_code_name(std::uint64_t code);
// Overload for callers that hold the enum. A plain integer selects the other overload, since
// integers do not convert implicitly to an enum. The returned view does not own its text.
std::string_view error_code_name(ErrorCode code);

}  // namespace harbek::core
