// Sealing and opening one datagram: the per-datagram cost of an encrypted connection.
#include <benchmark/benchmark.h>

#include <openssl/rand.h>

#include "security/encryption_manager.h"

namespace pellar {
namespace {

// Each manager takes the other's public key as its shared secret, so what a seals, b can open.
struct Pair {
    std::unique_ptr<EncryptionManager> a;
    std::unique_ptr<EncryptionManager> b;
    Pair() {
        a = std::move(EncryptionManager::NewEncryptionManager().value());
        b = std::move(EncryptionManager::NewEncryptionManager().value());
        (void)a->SetSharedSecret(b->GetPublicKey());
        (void)b->SetSharedSecret(a->GetPublicKey());
    }
};

// Seals the same plaintext of range(0) bytes on every iteration, for 1, 12 and 1030 bytes.
void BM_Seal(benchmark::State& state) {
    Pair keys;
    Bytes plain(static_cast<size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        auto sealed = keys.a->Encrypt(plain);
        benchmark::DoNotOptimize(sealed);
    }
    // Counts plaintext bytes, not the sealed length.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(1)->Arg(12)->Arg(1030);

void BM_Open(benchmark::State& state) {
    Pair keys;
    Bytes plain(static_cast<size_t>(state.range(0)), 0x5a);
    // Sealed once, outside the timed loop; every iteration opens that same datagram.
    Bytes sealed = keys.a->Encrypt(plain).value();
    for (auto _ : state) {
        auto opened = keys.b->Decrypt(sealed);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open)->Arg(1)->Arg(12)->Arg(1030);

// The secure random source alone, as a nonce at a time and in bulk.
void BM_RandomBytes(benchmark::State& state) {
    Bytes out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // The buffer is refilled in place; the return value is kept alive so the call is not
        // dropped.
        benchmark::DoNotOptimize(RAND_bytes(out.data(), static_cast<int>(out.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RandomBytes)->Arg(12)->Arg(4096);

}  // namespace
}  // namespace pellar

BENCHMARK_MAIN();
