// Sample blocks out of a receiver's one-shot captures, and the transmit
// samples of a combined transmit-then-receive capture.
#pragma once

#include <cstdint>

#include "base/cpxblock.h"
#include "radio/radiodevice.h"

namespace captures {

// One capture of a multi-capture list as a new one-channel CS16 block that
// takes over the capture's samples; the capture record is freed in every
// case (its samples too when no block can be had, then null).
CpxBlock* blockFromCapture(CS16Block* capture);

// The received part of a transmit-then-receive request as a new CS16 block
// stamped now, of the request's centre and rate: with all channels the
// driver's interleaved pairs of channels are split into two channels, each
// length rx_result_count / 2. A request without valid result gives a block
// without samples. rx_result is taken over and cleared; null when no block
// can be had.
CpxBlock* blockFromTxRx(txrx_capture_request& request);

// The samples of a CF32 block as what a transmit request carries: I and Q
// times 1500, limited to the int16 range and truncated, at the start of each
// sample's 8 bytes (the rest zero). 64-byte aligned (caller frees with
// free); null, count 0, without samples, for more than INT32_MAX / 8 of them
// or without memory.
int16_t* txSamples(const CpxBlock* block, int32_t* count);

} // namespace captures
