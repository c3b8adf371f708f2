// Single-image GIF89a writer into a file: the twin of vgif.h that collects
// the pieces in memory and writes them with few unbuffered writes. ge_new_gif
// creates the file and writes the header, ge_add_frame encodes the frame
// placed in the current-frame buffer and writes it, ge_close_gif writes the
// trailer and frees the state.
#pragma once

#include <cstddef>
#include <cstdint>

struct ge_GIF {
    uint16_t width;
    uint16_t height;
    int32_t depth;       // bits per pixel used for coding, at least 2
    int32_t fd;          // the output file
    int32_t bit_offset;  // 0 between frames
    int32_t frame_count;
    uint8_t* frame;      // width x height indices: the caller writes here
    uint8_t* back;       // the frame before
    uint32_t accumulator;
    uint8_t subblock[255];
    bool write_failed;   // some write of the file did not complete
    uint8_t* out;        // bytes not yet written
    size_t out_len;
    size_t out_cap;
};

// Null when the state cannot be allocated, the file cannot be created, or
// the header or a caller's colour table cannot be written (the file is then
// closed and left as it is). |depth| is 1..8; a negative depth or a null
// palette writes the built-in colours (copied into palette when the depth
// is negative and palette is given). loop in 0..65535 adds the looping block.
ge_GIF* ge_new_gif(const char* path, uint16_t width, uint16_t height, uint8_t* palette, int depth, int loop);
// delay in hundredths of a second; 0 writes no graphic control block.
void ge_add_frame(ge_GIF* gif, uint16_t delay);
// Writes the trailer, closes the file and frees the state; true when every
// write of the file completed.
bool ge_close_gif(ge_GIF* gif);
