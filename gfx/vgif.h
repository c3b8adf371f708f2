// Single-image GIF89a writer into a growable byte vector: new_vgif appends
// the header, vgif_add_frame encodes the frame placed in the state's
// current-frame buffer, vgif_close appends the trailer and frees the state.
#pragma once

#include <cstdint>
#include <vector>

struct v_GIF {
    uint16_t width;
    uint16_t height;
    int32_t depth;        // bits per pixel used for coding, at least 2
    int32_t transparent;  // palette index, or negative for none
    int32_t bit_offset;   // bits placed in the sub-block buffer, modulo 2040
    int32_t frame_count;
    uint8_t* frame;       // width x height indices: the caller writes here
    uint8_t* back;        // the frame before (only without transparent index)
    uint32_t accumulator;
    uint8_t subblock[255];
};

// Null (nothing appended) when the state cannot be allocated. palette holds
// 3 x 2^depth bytes; depth is 1..8; loop in 0..65535 adds the looping block.
v_GIF* new_vgif(std::vector<uint8_t>& out, uint16_t width, uint16_t height, const uint8_t* palette, int depth,
                int transparent, int loop);
void vgif_add_frame(std::vector<uint8_t>& out, v_GIF* gif, uint16_t delay);
void vgif_close(std::vector<uint8_t>& out, v_GIF* gif);
