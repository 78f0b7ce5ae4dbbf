/*
 * Answers an invite's verifier from a shared table or derives it on the blocking pool. The table
 * is searched twice, first by the calling coroutine and again by the pool job once it holds the
 * pair's lock, so a job that waited there finds what the one before it stored. The derivation runs
 * without the table's lock, which leaves other pairs free to proceed.
 */
#include "state/invite_verifiers.h"

#include "state/abuse.h"

namespace harbek::server {

namespace crypto = core::crypto;

crypto::CryptoResult<InviteVerifier> derive_invite_verifier(const InviteToken& token, const InviteSalt& salt) {
  auto derived = crypto::PasswordDerivation::from_password(token, salt);
  if (!derived) {
    return tl::unexpected(derived.error());
  }
  return derived->verifier;
}

InviteVerifiers::InviteVerifiers(BlockingPool& pool, InviteDerive derive)
    : pool_(pool), table_(std::make_shared<Table>(std::move(derive))) {}

boost::asio::awaitable<crypto::CryptoResult<InviteVerifier>> InviteVerifiers::verifier(std::int64_t invite,
                                                                                      const InviteToken& token,
                                                                                      const InviteSalt& salt) {
  const Key key{invite, salt};
  std::shared_ptr<Mutex> turn;
  {
    MutexLock lock(table_->mutex);
    if (auto found = table_->verifiers.find(key); found != table_->verifiers.end()) {
      co_return found->second;
    }
    auto& slot = table_->deriving[key];
    if (!slot) {
      slot = std::make_shared<Mutex>();
    }
    turn = slot;
  }
  // Owns or copies all it uses and captures no `this`, so it can outlive both this object and the
  // caller's references.
  auto derive = [table = table_, turn, key, token]() -> crypto::CryptoResult<InviteVerifier> {
    MutexLock derivation(*turn);
    {
      MutexLock lock(table->mutex);
      if (auto found = table->verifiers.find(key); found != table->verifiers.end()) {
        return found->second;
      }
    }
    auto derived = table->derive(token, key.second);
    MutexLock lock(table->mutex);
    if (derived) {
      // Sessions with salts of their own (a server salt that does not decode) would grow the table
      // without bound; at the bound it starts again.
      if (table->verifiers.size() >= kLimitMapBound) {
        table->verifiers.clear();
      }
      table->verifiers.emplace(key, *derived);
    }
    // Runs after a failure too. The comparison protects a newer lock: a job still waiting on an
    // old one must not erase the entry a later call has made for the same pair.
    if (auto slot = table->deriving.find(key); slot != table->deriving.end() && slot->second == turn) {
      table->deriving.erase(slot);
    }
    return derived;
  };
  co_return co_await pool_.run(std::move(derive));
}

std::size_t InviteVerifiers::cached() const {
  MutexLock lock(table_->mutex);
  return table_->verifiers.size();
}

}  // namespace harbek::server
