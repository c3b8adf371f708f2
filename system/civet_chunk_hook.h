// The chunk filter on the core's connections (chunk_ext_filter.h), as their
// entry of the process's socket table (base/socket_hooks.h).
//
// The core reads its connections with recv(): a socket the core accepted
// gets an entry whose reads pass its filter until the request stream needs
// none or the socket closes. The filter keeps no byte back the core could
// wait for: what it deletes is gone, and held whitespace is given back only
// while the byte that decides it waits in the socket, so the core's poll()
// still wakes. A read whose bytes were all deleted (an extension under way)
// waits for what follows, the whole line bounded by the server's request
// time-out, as the core bounds a head.
//
// Two proofs, each said in one line where it fails:
// - at the first server's start a private core on loopback is sent a
//   chunked body with an extension, unfiltered: a core that reads it whole
//   needs no filter, which then stands aside (the entry deletes nothing and
//   waits for nothing; it only follows the stream, so that a body's reader
//   knows how much of it the core holds);
// - the first request with a body that is looked up proves the filter saw
//   the core read its head; one it did not see (a core that reads some
//   other way) turns the filter off: no connection is filtered from then on
//   and extensions are refused as malformed, as the core refuses them.
#pragma once

#include <cstdint>
#include <set>

#include "system/civet_sockets.h"

namespace civetguard {

// Once per process, before the first server's core starts; returns at once
// after the first call.
void proveChunkFilter();
// Whether the core reads chunk extensions itself (false until proven).
bool coreReadsExtensions();

// bounds the wait for an extension's rest on these servers' connections.
void setRequestTimeout(const std::set<int>& ports, int ms);

// A socket accept() gave: core tells whether the core took it (an entry
// follows its stream) or another caller (none).
void chunkHookAccepted(int fd, const Noted& key, bool core);
// The core has read the head of connection n (its request is looked up).
void chunkHookProve(int n, const PeerKey& key);
// Body bytes of the request under way on connection n that the core has
// taken from its socket (what is in its buffer, or was read from it); -1
// when that is not known. Never more than the core holds. *chunk_rest
// takes the data bytes of the chunk under way that the core has yet to
// take (those come first in its socket).
int64_t coreBodyBytes(int n, uint64_t* chunk_rest = nullptr);

}  // namespace civetguard
