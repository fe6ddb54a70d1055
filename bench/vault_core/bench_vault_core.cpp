// Key derivation at the probe cost and at 64 MiB, and item sealing and
// opening from 1 KB to 64 KB. compare_vault_core.sh sets these beside the
// argon2 program and `openssl speed`.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include "vault_core/vault_core.hpp"

namespace {

using namespace quorvy::vault_core;

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void derive(benchmark::State& state, KdfParams params) {
  const std::string secret = "a typical master passphrase";
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (auto _ : state) {
    auto kek = kdf::derive_kek({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()}, salt, params);
    if (!kek) state.SkipWithError(kek.error().text().c_str());
    benchmark::DoNotOptimize(kek);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_DeriveKekProbeCost(benchmark::State& state) { derive(state, quorvy::vault_key::kProbeParams); }
void BM_DeriveKek64MiB(benchmark::State& state) { derive(state, {65536, 3, 1}); }
BENCHMARK(BM_DeriveKekProbeCost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeriveKek64MiB)->Unit(benchmark::kMillisecond);

// An item whose compact JSON is about `size` bytes.
nlohmann::ordered_json item_of(std::size_t size) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["url"] = "https://example.com/login";
  v["username"] = "someone@example.com";
  v["notes"] = std::string(size > 80 ? size - 80 : 1, 'n');
  return v;
}

const Dek kKey(std::array<std::uint8_t, 32>{7});
const std::array<std::uint8_t, 12> kNonce{9};

void BM_SealJson(benchmark::State& state) {
  const auto value = item_of(static_cast<std::size_t>(state.range(0)));
  const auto ad = aad::item_aad("vault", "item").value();
  for (auto _ : state) {
    auto sealed = item::seal_json(kKey.bytes(), ad, value, kNonce);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_DecryptBlob(benchmark::State& state) {
  const auto value = item_of(static_cast<std::size_t>(state.range(0)));
  const auto ad = aad::item_aad("vault", "item").value();
  const auto sealed = item::seal_json(kKey.bytes(), ad, value, kNonce).value();
  for (auto _ : state) {
    auto opened = item::decrypt_blob(kKey.bytes(), ad, sealed.first, sealed.second);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The least a seal does, with no checks of ours: the compact text, AES-256-GCM
// with the associated data and a tag, and both parts as Base64 text. The floor
// that seal_json is measured against beside `openssl speed`, which does only the cipher.
void BM_SealFloor(benchmark::State& state) {
  const auto value = item_of(static_cast<std::size_t>(state.range(0)));
  const auto ad = aad::item_aad("vault", "item").value();
  for (auto _ : state) {
    const std::string text = value.dump();
    std::vector<unsigned char> sealed(text.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, total = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.bytes().data(), kNonce.data());
    EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
    EVP_EncryptUpdate(ctx, sealed.data(), &len, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
    total = len;
    EVP_EncryptFinal_ex(ctx, sealed.data() + total, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + total + len);
    EVP_CIPHER_CTX_free(ctx);
    std::string nonce_text(4 * ((kNonce.size() + 2) / 3), '\0'), sealed_text(4 * ((sealed.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(nonce_text.data()), kNonce.data(), static_cast<int>(kNonce.size()));
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(sealed_text.data()), sealed.data(), static_cast<int>(sealed.size()));
    benchmark::DoNotOptimize(sealed_text);
    benchmark::DoNotOptimize(nonce_text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_SealJson)->RangeMultiplier(4)->Range(1024, 64 * 1024);
BENCHMARK(BM_SealFloor)->RangeMultiplier(4)->Range(1024, 64 * 1024);
BENCHMARK(BM_DecryptBlob)->RangeMultiplier(4)->Range(1024, 64 * 1024);

}  // namespace

BENCHMARK_MAIN();
