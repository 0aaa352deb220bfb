// bench_signature_verify: one check of an image's signature file (read the envelope, verify one
// signature, read the statement) for an Ed25519 and an ECDSA P-256 key, in microseconds. The
// image's SHA-256 is computed while it streams in, so this is all that signing adds per image,
// whatever its size. Keys are made afresh for each run.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "signature/image_verification.hpp"
#include "signature/signing_key.hpp"

namespace {

using namespace signature;

std::string pem(EVP_PKEY* key, bool private_half) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (private_half) {
        PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        PEM_write_bio_PUBKEY(out.get(), key);
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

struct Setup {
    std::vector<TrustedKey> keys;
    std::string envelope;
    ImageFacts facts;
};

Setup make_setup(bool ecdsa) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        ecdsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256") : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
        &EVP_PKEY_free);
    auto trusted = TrustedKey::from_pem(pem(key.get(), false), "bench");
    auto signing = SigningKey::from_pem(pem(key.get(), true), "bench");
    if (!key || !trusted || !signing) std::abort();
    Setup setup{{*trusted}, {}, {"2.0", {}, {}}};
    setup.facts.streamed.fill(0xab);
    setup.facts.checksum = setup.facts.streamed;
    auto envelope = sign_image_payload(*signing, {"2.0", setup.facts.streamed});
    if (!envelope) std::abort();
    setup.envelope = std::move(*envelope);
    return setup;
}

void verify_signature_file(benchmark::State& state) {
    const Setup setup = make_setup(state.range(0) == 1);
    for (auto _ : state) {
        auto verdict = verify_image_signature(setup.envelope, setup.keys, setup.facts);
        if (!verdict) state.SkipWithError(verdict.error().message.c_str());
        benchmark::DoNotOptimize(verdict);
    }
    state.SetLabel(state.range(0) == 1 ? "ECDSA P-256" : "Ed25519");
}

}  // namespace

BENCHMARK(verify_signature_file)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
