// Digital modems on 1 Mbit of random data: the native modems' modulate and
// demodulate beside the same liquid-dsp objects called directly on the same
// input, with preallocated buffers and the same chain of stages (the carrier
// loop is the project's CostasLoop on both sides); demodulators get their
// input turned by a carrier offset the loop must follow. Items are bits. The
// direct BPSK and QPSK modulation loops leave out one step the modems must
// take: scaling the whole block to a peak magnitude of 1, a second pass over
// it.
//
// The demodulators also run beside a liquid-dsp user's own C program
// (digital_modems_peer.c, the "cprogram" runs): the same receive chains with
// its own carrier loop in plain C, on the modems' own block, its decisions
// checked against the modems' before timing.
//
// The argument is the number of bits per native call: 1048576 is one call
// producing a fresh 32 MB block (page faults of new memory included),
// 65536 is sixteen calls on blocks the heap reuses, as a script modulating
// frames would see.
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>

#include <liquid/liquid.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "dsp/afsk_modem.h"
#include "dsp/costas_loop.h"
#include "dsp/fsk_modem.h"
#include "dsp/gmsk_modem.h"
#include "dsp/linear_modem.h"

#include "digital_modems_peer.h"

namespace {

using cf = std::complex<float>;
constexpr size_t kBits = 1 << 20;
constexpr int kSps = 4;
constexpr unsigned kDelay = 3;
// Symbol periods per pass of the direct chains, as cache-friendly as the modems'.
constexpr size_t kSlice = 2048;

const std::vector<uint8_t>& bits() {
    static std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(kBits);
        std::mt19937 g(1);
        for (auto& x : v) x = g() & 1;
        return v;
    }();
    return b;
}

// QPSK symbols 0..3 from the same bits, two per symbol.
const std::vector<uint8_t>& qpskSymbols() {
    static std::vector<uint8_t> s = [] {
        std::vector<uint8_t> v(kBits / 2);
        for (size_t i = 0; i < v.size(); i++) v[i] = uint8_t(bits()[2 * i] | (bits()[2 * i + 1] << 1));
        return v;
    }();
    return s;
}

template <typename Make>
void tavexMod(benchmark::State& state, Make make, const std::vector<uint8_t>& in, size_t bitsPerItem) {
    auto m = make();
    const size_t per_call = std::min(in.size(), size_t(state.range(0)) / bitsPerItem);
    for (auto _ : state) {
        for (size_t i = 0; i < in.size(); i += per_call) {
            CpxBlock* b = m->modulateBits(in.data() + i, std::min(per_call, in.size() - i));
            benchmark::DoNotOptimize(b->data);
            CpxBlockFree(b);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBits));
}

// What a receiver sees: samples turned by a small carrier offset and phase
// that the carrier loop has to follow.
void turn(cf* x, size_t n) {
    for (size_t i = 0; i < n; i++) x[i] *= std::polar(1.0f, 0.3f + 0.002f * float(i % 100000));
}

template <typename Modem>
CpxBlock* received(Modem& m, const std::vector<uint8_t>& in) {
    CpxBlock* b = m.modulateBits(in.data(), in.size());
    turn(static_cast<cf*>(b->data), b->length);
    return b;
}

template <typename Make>
void tavexDemod(benchmark::State& state, Make make, const std::vector<uint8_t>& in, size_t bitsPerItem) {
    auto m = make();
    CpxBlock* b = received(*m, in);
    const auto* x = static_cast<const TYPECPX*>(b->data);
    const size_t per_call = std::min<size_t>(b->length, size_t(state.range(0)) / bitsPerItem * kSps);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        for (size_t i = 0; i < b->length; i += per_call) {
            m->demodulate(x + i, std::min<size_t>(per_call, b->length - i), out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    CpxBlockFree(b);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBits));
}

std::unique_ptr<LinearModem> linear(LinearModem::Scheme s) {
    // The script defaults: QPSK root-raised-cosine 0.2, BPSK Kaiser with pre-filter.
    auto m = std::make_unique<LinearModem>(s);
    m->configure(kSps, int(kDelay), s == LinearModem::kQPSK ? 0.2f : 0.0f, 0.5f, 0.01f);
    return m;
}

std::unique_ptr<GmskModem> gmsk() {
    auto m = std::make_unique<GmskModem>();
    m->configure(kSps, int(kDelay), 0.3f, 0.1f);
    return m;
}

std::unique_ptr<FskModem> fsk() {
    auto m = std::make_unique<FskModem>();
    m->configure(kSps, 1, 0.45f);
    return m;
}

void BM_QPSK_tavex_modulate(benchmark::State& s) { tavexMod(s, [] { return linear(LinearModem::kQPSK); }, qpskSymbols(), 2); }
void BM_QPSK_tavex_demodulate(benchmark::State& s) { tavexDemod(s, [] { return linear(LinearModem::kQPSK); }, qpskSymbols(), 2); }
void BM_BPSK_tavex_modulate(benchmark::State& s) { tavexMod(s, [] { return linear(LinearModem::kBPSK); }, bits(), 1); }
void BM_BPSK_tavex_demodulate(benchmark::State& s) { tavexDemod(s, [] { return linear(LinearModem::kBPSK); }, bits(), 1); }
void BM_GMSK_tavex_modulate(benchmark::State& s) { tavexMod(s, gmsk, bits(), 1); }
void BM_GMSK_tavex_demodulate(benchmark::State& s) { tavexDemod(s, gmsk, bits(), 1); }
void BM_FSK_tavex_modulate(benchmark::State& s) { tavexMod(s, fsk, bits(), 1); }
void BM_FSK_tavex_demodulate(benchmark::State& s) { tavexDemod(s, fsk, bits(), 1); }

// ---------------------------------------------------------------------------
// A liquid-dsp user's own program in C, on the same input in the same pieces.

template <typename Make>
void programDemod(benchmark::State& state, Make make, peer_scheme scheme, const std::vector<uint8_t>& in,
                  size_t bitsPerItem) {
    auto m = make();
    CpxBlock* b = received(*m, in);
    const auto* x = static_cast<const float*>(b->data);
    const size_t per_call = std::min<size_t>(b->length, size_t(state.range(0)) / bitsPerItem * kSps);
    std::vector<uint8_t> out(b->length / kSps), ours;
    // Both sides fresh on the whole input: the same decisions, or no timing.
    m->demodulate(static_cast<const TYPECPX*>(b->data), b->length, ours);
    peer_rx q = peer_rx_create(scheme, kSps, kDelay);
    peer_rx_demodulate(q, x, unsigned(b->length), out.data());
    if (ours != out) state.SkipWithError("the C program's decisions differ from the modem's");
    for (auto _ : state) {
        for (size_t i = 0; i < b->length; i += per_call)
            peer_rx_demodulate(q, x + 2 * i, unsigned(std::min<size_t>(per_call, b->length - i)), &out[i / kSps]);
        benchmark::DoNotOptimize(out.data());
    }
    peer_rx_destroy(q);
    CpxBlockFree(b);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBits));
}

void BM_QPSK_cprogram_demodulate(benchmark::State& s) {
    programDemod(s, [] { return linear(LinearModem::kQPSK); }, PEER_QPSK, qpskSymbols(), 2);
}
void BM_BPSK_cprogram_demodulate(benchmark::State& s) {
    programDemod(s, [] { return linear(LinearModem::kBPSK); }, PEER_BPSK, bits(), 1);
}
void BM_GMSK_cprogram_demodulate(benchmark::State& s) { programDemod(s, gmsk, PEER_GMSK, bits(), 1); }

// ---------------------------------------------------------------------------
// liquid-dsp alone: the same objects and stages, no blocks, no leftovers.

struct LinearDirect {
    firinterp_crcf interp = nullptr;
    firdecim_crcf decim = nullptr;
    firfilt_crcf pre = nullptr;
    modemcf tx, rx;
    agc_crcf agc;
    CostasLoop loop;

    LinearDirect(modulation_scheme scheme, float beta, unsigned order)
        : tx(modemcf_create(scheme)), rx(modemcf_create(scheme)), agc(agc_crcf_create()),
          loop(0.01f, order, 1.0f, -1.0f) {
        if (beta > 0) {
            std::vector<float> h(2 * kSps * kDelay + 1), hr(h.size());
            liquid_firdes_rrcos(kSps, kDelay, beta, 0.5f, h.data());
            std::reverse_copy(h.begin(), h.end(), hr.begin());
            interp = firinterp_crcf_create(kSps, h.data(), unsigned(h.size()));
            decim = firdecim_crcf_create(kSps, hr.data(), unsigned(hr.size()));
        } else {
            interp = firinterp_crcf_create_kaiser(kSps, kDelay, 60.0f);
            decim = firdecim_crcf_create_kaiser(kSps, kDelay, 60.0f);
            pre = firfilt_crcf_create_kaiser(11, 1.0f / kSps, 60.0f, 0.0f);
        }
        firinterp_crcf_set_scale(interp, 1.0f / kSps);
        firdecim_crcf_set_scale(decim, 1.0f / kSps);
        agc_crcf_set_bandwidth(agc, 0.01f);
    }
    ~LinearDirect() {
        firinterp_crcf_destroy(interp);
        firdecim_crcf_destroy(decim);
        if (pre) firfilt_crcf_destroy(pre);
        modemcf_destroy(tx);
        modemcf_destroy(rx);
        agc_crcf_destroy(agc);
    }
};

void linearDirectMod(benchmark::State& state, modulation_scheme scheme, float beta, const std::vector<uint8_t>& in) {
    LinearDirect d(scheme, beta, scheme == LIQUID_MODEM_QPSK ? 4 : 2);
    std::vector<cf> out(in.size() * kSps);
    for (auto _ : state) {
        cf s;
        for (size_t i = 0; i < in.size(); i++) {
            modemcf_modulate(d.tx, in[i], &s);
            firinterp_crcf_execute(d.interp, s, &out[i * kSps]);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBits));
}

void linearDirectDemod(benchmark::State& state, modulation_scheme scheme, float beta, const std::vector<uint8_t>& in) {
    LinearDirect d(scheme, beta, scheme == LIQUID_MODEM_QPSK ? 4 : 2);
    std::vector<cf> x(in.size() * kSps);
    cf s;
    for (size_t i = 0; i < in.size(); i++) {
        modemcf_modulate(d.tx, in[i], &s);
        firinterp_crcf_execute(d.interp, s, &x[i * kSps]);
    }
    turn(x.data(), x.size());
    std::vector<cf> w(kSlice * kSps), y(kSlice);
    std::vector<uint8_t> out(in.size());
    const unsigned bps = modemcf_get_bps(d.rx);
    for (auto _ : state) {
        for (size_t sym = 0; sym < in.size(); sym += kSlice) {
            const size_t count = std::min(kSlice, in.size() - sym), n = count * kSps;
            cf* src = &x[sym * kSps];
            if (d.pre) {
                firfilt_crcf_execute_block(d.pre, src, unsigned(n), w.data());
                src = w.data();
            }
            d.loop.process(reinterpret_cast<TYPECPX*>(src), reinterpret_cast<TYPECPX*>(w.data()), int(n));
            agc_crcf_execute_block(d.agc, w.data(), unsigned(n), w.data());
            firdecim_crcf_execute_block(d.decim, w.data(), unsigned(count), y.data());
            unsigned char soft[8];
            for (size_t i = 0; i < count; i++) {
                unsigned hard = 0, v = 0;
                modemcf_demodulate_soft(d.rx, y[i], &hard, soft);
                liquid_pack_soft_bits(soft, bps, &v);
                out[sym + i] = uint8_t(v);
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBits));
}

void BM_QPSK_liquid_modulate(benchmark::State& s) { linearDirectMod(s, LIQUID_MODEM_QPSK, 0.2f, qpskSymbols()); }
void BM_QPSK_liquid_demodulate(benchmark::State& s) { linearDirectDemod(s, LIQUID_MODEM_QPSK, 0.2f, qpskSymbols()); }
void BM_BPSK_liquid_modulate(benchmark::State& s) { linearDirectMod(s, LIQUID_MODEM_BPSK, 0.0f, bits()); }
void BM_BPSK_liquid_demodulate(benchmark::State& s) { linearDirectDemod(s, LIQUID_MODEM_BPSK, 0.0f, bits()); }

void BM_GMSK_liquid_modulate(benchmark::State& state) {
    gmskmod m = gmskmod_create(kSps, kDelay, 0.3f);
    std::vector<cf> out(kBits * kSps);
    for (auto _ : state) {
        for (size_t i = 0; i < kBits; i++) gmskmod_modulate(m, bits()[i], &out[i * kSps]);
        benchmark::DoNotOptimize(out.data());
    }
    gmskmod_destroy(m);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBits));
}

// The GMSK receive chain: carrier loop and AGC ahead of gmskdem.
void gmskDirectDemod(benchmark::State& state, bool chain) {
    gmskmod m = gmskmod_create(kSps, kDelay, 0.3f);
    gmskdem d = gmskdem_create(kSps, kDelay, 0.3f);
    agc_crcf agc = agc_crcf_create();
    agc_crcf_set_bandwidth(agc, 0.1f);
    CostasLoop loop(0.01f, 2, 1.0f, -1.0f);
    std::vector<cf> x(kBits * kSps), w(kSlice * kSps);
    for (size_t i = 0; i < kBits; i++) gmskmod_modulate(m, bits()[i], &x[i * kSps]);
    turn(x.data(), x.size());
    std::vector<uint8_t> out(kBits);
    for (auto _ : state) {
        for (size_t sym = 0; sym < kBits; sym += kSlice) {
            const size_t count = std::min(kSlice, kBits - sym), n = count * kSps;
            cf* src = &x[sym * kSps];
            if (chain) {
                loop.process(reinterpret_cast<TYPECPX*>(src), reinterpret_cast<TYPECPX*>(w.data()), int(n));
                agc_crcf_execute_block(agc, w.data(), unsigned(n), w.data());
                src = w.data();
            }
            for (size_t i = 0; i < count; i++) {
                unsigned b;
                gmskdem_demodulate(d, src + i * kSps, &b);
                out[sym + i] = uint8_t(b);
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    gmskmod_destroy(m);
    gmskdem_destroy(d);
    agc_crcf_destroy(agc);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBits));
}

void BM_GMSK_liquid_demodulate(benchmark::State& state) { gmskDirectDemod(state, true); }
// gmskdem alone, to show what the carrier loop and AGC cost.
void BM_GMSK_liquid_gmskdem_only(benchmark::State& state) { gmskDirectDemod(state, false); }

void BM_FSK_liquid_modulate(benchmark::State& state) {
    fskmod m = fskmod_create(1, kSps, 0.45f);
    std::vector<cf> out(kBits * kSps);
    for (auto _ : state) {
        for (size_t i = 0; i < kBits; i++) fskmod_modulate(m, bits()[i], &out[i * kSps]);
        benchmark::DoNotOptimize(out.data());
    }
    fskmod_destroy(m);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBits));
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
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBits));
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

void perCall(benchmark::internal::Benchmark* b) { b->Arg(1 << 20)->Arg(1 << 16)->Unit(benchmark::kMillisecond); }

} // namespace

BENCHMARK(BM_AFSK1200_tavex_demodulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QPSK_tavex_modulate)->Apply(perCall);
BENCHMARK(BM_QPSK_liquid_modulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QPSK_tavex_demodulate)->Apply(perCall);
BENCHMARK(BM_QPSK_liquid_demodulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QPSK_cprogram_demodulate)->Apply(perCall);
BENCHMARK(BM_BPSK_tavex_modulate)->Apply(perCall);
BENCHMARK(BM_BPSK_liquid_modulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BPSK_tavex_demodulate)->Apply(perCall);
BENCHMARK(BM_BPSK_liquid_demodulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BPSK_cprogram_demodulate)->Apply(perCall);
BENCHMARK(BM_GMSK_tavex_modulate)->Apply(perCall);
BENCHMARK(BM_GMSK_liquid_modulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GMSK_tavex_demodulate)->Apply(perCall);
BENCHMARK(BM_GMSK_liquid_demodulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GMSK_cprogram_demodulate)->Apply(perCall);
BENCHMARK(BM_GMSK_liquid_gmskdem_only)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FSK_tavex_modulate)->Apply(perCall);
BENCHMARK(BM_FSK_liquid_modulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FSK_tavex_demodulate)->Apply(perCall);
BENCHMARK(BM_FSK_liquid_demodulate)->Unit(benchmark::kMillisecond);
