/* The receive chains of the BPSK, QPSK and GMSK modems written as a
 * liquid-dsp user writes them in a C program of their own: a textbook
 * second-order Costas loop in plain C (loop filter from bandwidth and
 * damping, the constellation's phase detector inline), then liquid's
 * agc_crcf, matched decimator and modemcf_demodulate_soft (or gmskdem).
 * Stages run on slices of whole symbol periods through liquid's block calls. */
#include "digital_modems_peer.h"

#include <complex.h>
#include <math.h>
#include <stdlib.h>

#include <liquid/liquid.h>

enum { SLICE = 2048 }; /* symbol periods per pass of the stages */

struct peer_rx_s {
    peer_scheme scheme;
    unsigned k;
    firfilt_crcf pre;     /* BPSK: Kaiser pre-filter */
    firdecim_crcf decim;  /* BPSK, QPSK: matched decimator */
    modemcf demod;        /* BPSK, QPSK */
    gmskdem gdem;         /* GMSK */
    agc_crcf agc;
    /* carrier loop */
    float phase, freq, alpha, beta;
    float complex* w;
    float complex* y;
};

peer_rx peer_rx_create(peer_scheme scheme, unsigned k, unsigned m) {
    peer_rx q = calloc(1, sizeof *q);
    if (!q) return NULL;
    q->scheme = scheme;
    q->k = k;
    q->agc = agc_crcf_create();
    if (scheme == PEER_GMSK) {
        q->gdem = gmskdem_create(k, m, 0.3f);
        agc_crcf_set_bandwidth(q->agc, 0.1f);
    } else if (scheme == PEER_QPSK) {
        /* root raised cosine, excess bandwidth 0.2, half a sample of delay */
        unsigned len = 2 * k * m + 1, i;
        float* h = malloc(2 * len * sizeof *h);
        liquid_firdes_rrcos(k, m, 0.2f, 0.5f, h);
        for (i = 0; i < len; i++) h[len + i] = h[len - 1 - i];
        q->decim = firdecim_crcf_create(k, h + len, len);
        free(h);
    } else {
        q->decim = firdecim_crcf_create_kaiser(k, m, 60.0f);
        /* low-pass ahead of the loop: 60 dB, cut-off at the symbol rate */
        const unsigned t = 60 * k / 22;
        q->pre = firfilt_crcf_create_kaiser(2 * ((t + 1) / 2) + 1, 1.0f / (float)k, 60.0f, 0.0f);
    }
    if (q->decim) firdecim_crcf_set_scale(q->decim, 1.0f / (float)k);
    if (scheme != PEER_GMSK) {
        q->demod = modemcf_create(scheme == PEER_QPSK ? LIQUID_MODEM_QPSK : LIQUID_MODEM_BPSK);
        agc_crcf_set_bandwidth(q->agc, 0.01f);
    }

    /* second-order loop filter: bandwidth 0.01, damping 1/sqrt(2) (0.707) */
    const float bw = 0.01f, zeta = (float)M_SQRT1_2, d = 1.0f + 2.0f * zeta * bw + bw * bw;
    q->alpha = 4.0f * zeta * bw / d;
    q->beta = 4.0f * bw * bw / d;

    q->w = malloc(SLICE * k * sizeof *q->w);
    q->y = malloc(SLICE * sizeof *q->y);
    return q;
}

void peer_rx_destroy(peer_rx q) {
    if (!q) return;
    if (q->pre) firfilt_crcf_destroy(q->pre);
    if (q->decim) firdecim_crcf_destroy(q->decim);
    if (q->demod) modemcf_destroy(q->demod);
    if (q->gdem) gmskdem_destroy(q->gdem);
    agc_crcf_destroy(q->agc);
    free(q->w);
    free(q->y);
    free(q);
}

/* Derotates n samples by the loop phase and steers the loop; order 2 (BPSK,
 * GMSK) or 4 (QPSK), a constant at each call site. */
static inline __attribute__((always_inline)) void costas(peer_rx q, const float complex* x, float complex* y,
                                                          unsigned n, int order) {
    const float two_pi = 6.2831853f;
    float phase = q->phase, freq = q->freq;
    for (unsigned i = 0; i < n; i++) {
        const float c = cosf(phase), s = sinf(phase);
        const float xr = crealf(x[i]), xi = cimagf(x[i]);
        const float yr = xr * c + xi * s, yi = xi * c - xr * s;
        y[i] = CMPLXF(yr, yi);

        float e = order == 4 ? (yr > 0 ? yi : -yi) - (yi > 0 ? yr : -yr) : yr * yi;
        if (e > 1.0f) e = 1.0f;
        else if (e < -1.0f) e = -1.0f;

        freq += q->beta * e;
        phase += freq + q->alpha * e;
        if (phase > two_pi) phase -= two_pi;
        else if (phase < -two_pi) phase += two_pi;
        if (freq > 1.0f) freq = 1.0f;
        else if (freq < -1.0f) freq = -1.0f;
    }
    q->phase = phase;
    q->freq = freq;
}

void peer_rx_demodulate(peer_rx q, const float* iq, unsigned n, unsigned char* out) {
    const float complex* x = (const float complex*)iq;
    const unsigned k = q->k;
    for (unsigned done = 0; done < n; done += SLICE * k) {
        const unsigned len = n - done < SLICE * k ? n - done : SLICE * k, count = len / k;
        const float complex* src = x + done;
        if (q->pre) {
            firfilt_crcf_execute_block(q->pre, (float complex*)src, len, q->w);
            src = q->w;
        }
        if (q->scheme == PEER_QPSK)
            costas(q, src, q->w, len, 4);
        else
            costas(q, src, q->w, len, 2);
        agc_crcf_execute_block(q->agc, q->w, len, q->w);

        if (q->scheme == PEER_GMSK) {
            for (unsigned i = 0; i < count; i++) {
                unsigned b;
                gmskdem_demodulate(q->gdem, q->w + i * k, &b);
                *out++ = (unsigned char)b;
            }
            continue;
        }
        firdecim_crcf_execute_block(q->decim, q->w, count, q->y);
        const unsigned bps = q->scheme == PEER_QPSK ? 2 : 1;
        unsigned char soft[2];
        for (unsigned i = 0; i < count; i++) {
            unsigned hard, v;
            modemcf_demodulate_soft(q->demod, q->y[i], &hard, soft);
            liquid_pack_soft_bits(soft, bps, &v);
            *out++ = (unsigned char)v;
        }
    }
}
