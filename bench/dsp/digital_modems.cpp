// Digital modems on 1 Mbit of random data: the native modems' modulate and
// demodulate beside the same liquid-dsp objects called directly on the same
// input with preallocated buffers. Items are bits.
#include <benchmark/benchmark.h>

#include <complex>

#include <liquid/liquid.h>

#include <memory>
#include <random>
#include <vector>

#include "dsp/afsk_modem.h"
#include "dsp/fsk_modem.h"
#include "dsp/gmsk_modem.h"
#include "dsp/linear_modem.h"

namespace {

using cf = std::complex<float>;
constexpr size_t kBits = 1 << 20;
constexpr int kSps = 4;

const std::vector<uint8_t>& bits() {
    static std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(kBits);
        std::mt19937 g(1);
        for (auto& x : v) x = g() & 1;
        return v;
    }();
    return b;
}

template <typename Make>
void tavexMod(benchmark::State& state, Make make) {
    auto m = make();
    for (auto _ : state) {
        CpxBlock* b = m->modulateBits(bits().data(), kBits);
        benchmark::DoNotOptimize(b->data);
        CpxBlockFree(b);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBits);
}

template <typename Make>
void tavexDemod(benchmark::State& state, Make make) {
    auto m = make();
    CpxBlock* b = m->modulateBits(bits().data(), kBits);
    for (auto _ : state) {
        auto out = m->demodulate(static_cast<const TYPECPX*>(b->data), b->length);
        benchmark::DoNotOptimize(out.data());
    }
    CpxBlockFree(b);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBits);
}

std::unique_ptr<LinearModem> linear(LinearModem::Scheme s) {
    auto m = std::make_unique<LinearModem>(s);
    m->configure(kSps, 3, s == LinearModem::kQPSK ? 0.2f : 0.35f, 0.5f, 0.01f);
    return m;
}

void BM_QPSK_tavex_modulate(benchmark::State& s) { tavexMod(s, [] { return linear(LinearModem::kQPSK); }); }
void BM_QPSK_tavex_demodulate(benchmark::State& s) { tavexDemod(s, [] { return linear(LinearModem::kQPSK); }); }
void BM_BPSK_tavex_modulate(benchmark::State& s) { tavexMod(s, [] { return linear(LinearModem::kBPSK); }); }
void BM_BPSK_tavex_demodulate(benchmark::State& s) { tavexDemod(s, [] { return linear(LinearModem::kBPSK); }); }
void BM_GMSK_tavex_modulate(benchmark::State& s) {
    tavexMod(s, [] {
        auto m = std::make_unique<GmskModem>();
        m->configure(kSps, 3, 0.3f, 0.1f);
        return m;
    });
}
void BM_GMSK_tavex_demodulate(benchmark::State& s) {
    tavexDemod(s, [] {
        auto m = std::make_unique<GmskModem>();
        m->configure(kSps, 3, 0.3f, 0.1f);
        return m;
    });
}
void BM_FSK_tavex_modulate(benchmark::State& s) {
    tavexMod(s, [] {
        auto m = std::make_unique<FskModem>();
        m->configure(kSps, 1, 0.45f);
        return m;
    });
}
void BM_FSK_tavex_demodulate(benchmark::State& s) {
    tavexDemod(s, [] {
        auto m = std::make_unique<FskModem>();
        m->configure(kSps, 1, 0.45f);
        return m;
    });
}

// liquid-dsp alone: the same objects, the same chain, no blocks or accumulator.
void BM_QPSK_liquid_modulate(benchmark::State& state) {
    std::vector<float> h(2 * kSps * 3 + 1);
    liquid_firdes_rrcos(kSps, 3, 0.2f, 0.5f, h.data());
    firinterp_crcf in = firinterp_crcf_create(kSps, h.data(), unsigned(h.size()));
    modemcf tx = modemcf_create(LIQUID_MODEM_QPSK);
    std::vector<cf> out(kBits * kSps);
    for (auto _ : state) {
        cf s;
        for (size_t i = 0; i < kBits; i++) {
            modemcf_modulate(tx, bits()[i], &s);
            firinterp_crcf_execute(in, s, &out[i * kSps]);
        }
        benchmark::DoNotOptimize(out.data());
    }
    firinterp_crcf_destroy(in);
    modemcf_destroy(tx);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBits);
}

void BM_GMSK_liquid_modulate(benchmark::State& state) {
    gmskmod m = gmskmod_create(kSps, 3, 0.3f);
    std::vector<cf> out(kBits * kSps);
    for (auto _ : state) {
        for (size_t i = 0; i < kBits; i++) gmskmod_modulate(m, bits()[i], &out[i * kSps]);
        benchmark::DoNotOptimize(out.data());
    }
    gmskmod_destroy(m);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBits);
}

void BM_GMSK_liquid_demodulate(benchmark::State& state) {
    gmskmod m = gmskmod_create(kSps, 3, 0.3f);
    gmskdem d = gmskdem_create(kSps, 3, 0.3f);
    std::vector<cf> x(kBits * kSps);
    for (size_t i = 0; i < kBits; i++) gmskmod_modulate(m, bits()[i], &x[i * kSps]);
    std::vector<uint8_t> out(kBits);
    for (auto _ : state) {
        for (size_t i = 0; i < kBits; i++) {
            unsigned b;
            gmskdem_demodulate(d, &x[i * kSps], &b);
            out[i] = uint8_t(b);
        }
        benchmark::DoNotOptimize(out.data());
    }
    gmskmod_destroy(m);
    gmskdem_destroy(d);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBits);
}

void BM_FSK_liquid_modulate(benchmark::State& state) {
    fskmod m = fskmod_create(1, kSps, 0.45f);
    std::vector<cf> out(kBits * kSps);
    for (auto _ : state) {
        for (size_t i = 0; i < kBits; i++) fskmod_modulate(m, bits()[i], &out[i * kSps]);
        benchmark::DoNotOptimize(out.data());
    }
    fskmod_destroy(m);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBits);
}

void BM_FSK_liquid_demodulate(benchmark::State& state) {
    fskmod m = fskmod_create(1, kSps, 0.45f);
    fskdem d = fskdem_create(1, kSps, 0.45f);
    std::vector<cf> x(kBits * kSps);
    for (size_t i = 0; i < kBits; i++) fskmod_modulate(m, bits()[i], &x[i * kSps]);
    std::vector<uint8_t> out(kBits);
    for (auto _ : state) {
        for (size_t i = 0; i < kBits; i++) out[i] = uint8_t(fskdem_demodulate(d, &x[i * kSps]));
        benchmark::DoNotOptimize(out.data());
    }
    fskmod_destroy(m);
    fskdem_destroy(d);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBits);
}

// AFSK 1200 bit/s demodulation of 48 kHz audio; items are audio samples, so
// items_per_second / 48000 is the real-time factor.
void BM_AFSK1200_tavex_demodulate(benchmark::State& state) {
    AfskModem m;
    m.setBitRate(1200);
    m.finishConfigure();
    FloatBlock* b = m.modulate(bits().data(), kBits / 16);
    for (auto _ : state) {
        auto out = m.demodulate(b->data, b->length, 48000);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * b->length);
    FloatBlockFree(b);
}

} // namespace

BENCHMARK(BM_AFSK1200_tavex_demodulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QPSK_tavex_modulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QPSK_liquid_modulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QPSK_tavex_demodulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BPSK_tavex_modulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BPSK_tavex_demodulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GMSK_tavex_modulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GMSK_liquid_modulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GMSK_tavex_demodulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GMSK_liquid_demodulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FSK_tavex_modulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FSK_liquid_modulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FSK_tavex_demodulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FSK_liquid_demodulate)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
