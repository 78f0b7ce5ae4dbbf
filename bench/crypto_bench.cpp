/*
 * Times three crypto operations: checking a signature, opening a sealed key and deriving a key
 * from a password. Each benchmark prepares its inputs before its timed loop, so key generation,
 * signing and sealing stay out of the figures, and DoNotOptimize keeps the compiler from
 * discarding the unused results.
 */
#include <benchmark/benchmark.h>

#include "crypto.h"

using namespace harbek::core;

namespace {

void BM_Ed25519Verify(benchmark::State& state) {
  const crypto::Seed seed = crypto::random_32();
  const crypto::PublicKey pk = crypto::ed25519_public(seed);
  crypto::MessageId id{};
  const crypto::Bytes body(256, 0x5A);
  const crypto::Signature sig = crypto::sign_message(seed, id, body);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::verify_message(pk, id, body, sig));
  }
}
BENCHMARK(BM_Ed25519Verify);

void BM_SealedKeyOpen(benchmark::State& state) {
  const crypto::Key32 secret = crypto::random_32();
  const crypto::PublicKey pk = crypto::x25519_public(secret);
  const auto sealed = crypto::seal_key(crypto::random_32(), pk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::unseal_key(*sealed, pk, secret));
  }
}
BENCHMARK(BM_SealedKeyOpen);

void BM_Argon2idDerivation(benchmark::State& state) {
  const crypto::Salt salt = crypto::random_16();
  const auto password = crypto::text_bytes("correct horse battery staple");
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::argon2id(password, salt, 32));
  }
}
// Argon2id is slow by design, so its time is shown in milliseconds.
BENCHMARK(BM_Argon2idDerivation)->Unit(benchmark::kMillisecond);

}  // namespace
