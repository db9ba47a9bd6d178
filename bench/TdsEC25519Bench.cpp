// X25519 and Ed25519 timings. For comparison on the same machine:
//   openssl speed ecdhx25519 ed25519
#include <benchmark/benchmark.h>

#include "security/TdsEC25519.h"

namespace {

TQsBytes32 Filled(uint8_t seed) {
  // Fixed, repeatable input: byte i is seed + 31 * i modulo 256, so seed 9 gives 9, 40, 71 and
  // wraps to 1 at i = 8.
  TQsBytes32 b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + 31 * i);
  return b;
}

void BM_X25519(benchmark::State& state) {
  TQsBytes32 result, u = Filled(9);
  const TQsBytes32 scalar = Filled(1);
  // Scalar and u stay the same in each pass; the result is not fed back.
  for (auto _ : state) {
    X25519ScalarMult(result, scalar, u);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_X25519);

struct Ed25519Fixture {
  TQsBytes32 seed = Filled(7), publicKey;
  TBytes message = TBytes(64, 0x5a);
  // Members are initialised before this body runs, so seed is already filled when the public key
  // is derived from it.
  Ed25519Fixture() { Ed25519PublicKey(seed, publicKey); }
};

void BM_Ed25519Sign(benchmark::State& state) {
  const Ed25519Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(Ed25519Sign(f.message, f.seed, f.publicKey));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const Ed25519Fixture f;
  // Signed once before the loop, so the timing covers verification alone.
  const TBytes signature = Ed25519Sign(f.message, f.seed, f.publicKey);
  for (auto _ : state) benchmark::DoNotOptimize(Ed25519Verify(f.message, signature, f.publicKey));
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace
