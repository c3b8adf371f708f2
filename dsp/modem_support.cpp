#include "dsp/modem_support.h"

#include <cstdint>
#include <cstdlib>

namespace modemparts {

CpxBlock* newBlock(size_t n) {
    if (n > size_t(INT32_MAX)) return nullptr;
    auto* b = static_cast<CpxBlock*>(calloc(1, sizeof(CpxBlock)));
    if (!b) return nullptr;
    b->type = CF32;
    b->from_stream = 1;
    b->channels = 1;
    b->scale = 1.0f;
    b->capacity = int32_t(n);
    b->length = uint32_t(n);
    if (n) {
        b->data = alignedAlloc(n * sizeof(TYPECPX));
        if (!b->data) {
            free(b);
            return nullptr;
        }
    }
    return b;
}

} // namespace modemparts
