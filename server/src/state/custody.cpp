/*
 * Seals channel keys and opens them again around one X25519 pair, the custodian's. Sealing needs
 * just the recipient's public key, while opening needs the custodian's whole pair. The calls that
 * take a store build on these two: they keep the custodian's copy under channel and epoch, and
 * handing out opens that copy and seals the same key for a member. Failures come back as errors
 * with context, and an absent key as an empty optional.
 */
#include "state/custody.h"

#include <string>

#include "crypto.h"
#include "config/identity.h"
#include "store/channel_keys.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server {

namespace crypto = core::crypto;

// The identity already carries the public half, so only the secret is converted; `from_seed` has
// to derive both.
Custodian Custodian::from_identity(const ServerIdentity& identity) {
  return Custodian(crypto::ed25519_to_x25519_secret(identity.seed), identity.x25519_public);
}

Custodian Custodian::from_seed(const std::array<std::uint8_t, 32>& ed25519_seed) {
  return Custodian(crypto::ed25519_to_x25519_secret(ed25519_seed), crypto::ed25519_to_x25519_public(ed25519_seed));
}

Result<Custodian::Bytes> Custodian::seal(const Key& key) const {
  auto sealed = crypto::seal_key(key, x25519_public_);
  if (!sealed) {
    return fail("sealing a channel key for the custodian failed: " + sealed.error().message());
  }
  return Bytes(sealed->begin(), sealed->end());
}

Result<Custodian::Key> Custodian::unseal(std::span<const std::uint8_t> sealed) const {
  auto key = crypto::unseal_key(sealed, x25519_public_, x25519_secret_);
  if (!key) {
    return fail("opening a custodian sealed channel key failed: " + key.error().message());
  }
  return *key;
}

// Stores nothing: the caller gets the plain key and its sealed copy together and does the writing.
Result<Custodian::Minted> Custodian::mint() const {
  Minted minted{crypto::random_32(), {}};
  minted.sealed = HARBEK_TRY(seal(minted.key));
  return minted;
}

Result<Custodian::Bytes> Custodian::seal_to(const Key& key, const Key& member_x25519) {
  auto sealed = crypto::seal_key(key, member_x25519);
  if (!sealed) {
    return fail("sealing a channel key for a member failed: " + sealed.error().message());
  }
  return Bytes(sealed->begin(), sealed->end());
}

Result<Custodian::Bytes> Custodian::reseal_to(std::span<const std::uint8_t> sealed, const Key& member_x25519) const {
  const Key key = HARBEK_TRY(unseal(sealed));
  return seal_to(key, member_x25519);
}

Result<std::optional<Custodian::Key>> Custodian::mint_if_absent(Store& store, std::uint64_t channel,
                                                                std::uint64_t epoch) const {
  auto existing = HARBEK_TRY(
      with_context(store.channel_keys().sealed_channel_key(channel, epoch), "reading a custodian sealed channel key"));
  // An existing copy yields nothing rather than its key; `load_key` is the call that opens it.
  if (existing) {
    return std::optional<Key>();
  }
  const Key key = crypto::random_32();
  auto sealed = seal(key);
  if (!sealed) {
    return tl::unexpected(std::move(sealed.error()));
  }
  // The read above only spares a sealing; the insert decides, so two racing mints never both hand out keys.
  auto stored = HARBEK_TRY(with_context(store.channel_keys().put_sealed_channel_key_if_absent(channel, epoch, *sealed),
                                        "storing a custodian sealed channel key"));
  // Empty when the insert lost. The key made above is then dropped, because the stored copy seals
  // a different one.
  return stored ? std::optional<Key>(key) : std::optional<Key>();
}

Result<void> Custodian::store_key(Store& store, std::uint64_t channel, std::uint64_t epoch, const Key& key) const {
  auto sealed = seal(key);
  if (!sealed) {
    return tl::unexpected(std::move(sealed.error()));
  }
  return with_context(store.channel_keys().put_sealed_channel_key(channel, epoch, *sealed),
                      "storing a custodian sealed channel key");
}

Result<std::optional<Custodian::Key>> Custodian::load_key(Store& store, std::uint64_t channel,
                                                          std::uint64_t epoch) const {
  auto sealed = HARBEK_TRY(
      with_context(store.channel_keys().sealed_channel_key(channel, epoch), "reading a custodian sealed channel key"));
  // Absent and unreadable stay apart: no copy gives an empty optional, a copy that does not open
  // gives an error.
  if (!sealed) {
    return std::optional<Key>();
  }
  return unseal(*sealed).map([](const Key& key) { return std::optional<Key>(key); });
}

Result<std::optional<Custodian::Bytes>> Custodian::hand_out(Store& store, std::uint64_t channel, std::uint64_t epoch,
                                                            std::uint32_t user, std::uint64_t now) const {
  auto key = load_key(store, channel, epoch);
  if (!key) {
    return tl::unexpected(std::move(key.error()));
  }
  // Tested before the user lookup, so an epoch without a copy answers empty even for an unknown
  // user.
  if (!*key) {
    return std::optional<Bytes>();
  }
  auto member = with_context(store.users().user_by_id(user), "looking up a key recipient");
  if (!member) {
    return tl::unexpected(std::move(member.error()));
  }
  // Unlike a missing key, a missing user is an error, and nothing has been written at this point.
  if (!*member) {
    return fail("cannot hand a channel key to an unknown user");
  }
  Bytes copy = HARBEK_TRY(seal_to(**key, (*member)->x25519));
  // No rotation data: a proof stored with this member's row earlier stays.
  if (auto r = with_context(store.channel_keys().put_channel_key(channel, epoch, user, copy, std::nullopt, std::nullopt,
                                                                 std::nullopt, now),
                            "caching a handed out channel key");
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  // Reached only once the write has succeeded, so a member is not given a copy the store failed to
  // take.
  return std::optional<Bytes>(std::move(copy));
}

}  // namespace harbek::server
