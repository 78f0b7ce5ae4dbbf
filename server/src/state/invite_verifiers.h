#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "crypto.h"
#include "runtime/blocking_pool.h"
#include "sync.h"

namespace harbek::server {

using InviteToken = core::crypto::Key32;
using InviteVerifier = core::crypto::Key32;
using InviteSalt = core::crypto::Salt;
using InviteDerive =
    std::function<core::crypto::CryptoResult<InviteVerifier>(const InviteToken& token, const InviteSalt& salt)>;

// The verifier a client derives from an invite token in place of a password (two Argon2id runs).
core::crypto::CryptoResult<InviteVerifier> derive_invite_verifier(const InviteToken& token, const InviteSalt& salt);

// Invite verifiers, derived on the blocking pool and kept per (invite, salt). Every session of a server is
// sent the same salt, so an invite costs one derivation however often it is tried; two attempts that
// race for the same pair share one derivation (the second waits on the pool, not on a network thread).
// The caller has matched the token against the invite's stored hash, so the invite id names the token.
class InviteVerifiers {
 public:
  explicit InviteVerifiers(BlockingPool& pool, InviteDerive derive = derive_invite_verifier);
  InviteVerifiers(const InviteVerifiers&) = delete;
  InviteVerifiers& operator=(const InviteVerifiers&) = delete;

  // A failed derivation is not kept: the next attempt derives again.
  boost::asio::awaitable<core::crypto::CryptoResult<InviteVerifier>> verifier(std::int64_t invite,
                                                                              const InviteToken& token,
                                                                              const InviteSalt& salt);
  std::size_t cached() const;

 private:
  using Key = std::pair<std::int64_t, InviteSalt>;
  // Shared with the pool's queued work.
  struct Table {
    explicit Table(InviteDerive d) : derive(std::move(d)) {}
    const InviteDerive derive;
    mutable Mutex mutex;
    std::map<Key, InviteVerifier> verifiers HARBEK_GUARDED_BY(mutex);
    // One lock per pair being derived, held through the derivation on a pool thread (never on a network
    // thread), so a second attempt at the pair waits for the first and then finds its verifier.
    std::map<Key, std::shared_ptr<Mutex>> deriving HARBEK_GUARDED_BY(mutex);
  };

  BlockingPool& pool_;
  std::shared_ptr<Table> table_;
};

}  // namespace harbek::server
