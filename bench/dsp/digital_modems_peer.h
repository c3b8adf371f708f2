/* The receive chains of the BPSK, QPSK and GMSK modems as a liquid-dsp user
 * writes them in a C program of their own (digital_modems_peer.c): the
 * benchmark's peer for the modems' demodulation. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { PEER_BPSK, PEER_QPSK, PEER_GMSK } peer_scheme;

typedef struct peer_rx_s* peer_rx;

/* sps : samples per symbol, >= 2; delay : filter delay [symbols], >= 1 */
peer_rx peer_rx_create(peer_scheme scheme, unsigned sps, unsigned delay);
void peer_rx_destroy(peer_rx q);

/* iq : n complex samples as interleaved float pairs, n a multiple of sps;
 * out : one symbol value per period (n / sps of them). State carries over. */
void peer_rx_demodulate(peer_rx q, const float* iq, unsigned n, unsigned char* out);

#ifdef __cplusplus
}
#endif
