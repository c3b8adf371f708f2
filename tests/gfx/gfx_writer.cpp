// Test helper: turns input on stdin into GIF bytes on stdout, so Python
// tests can check the encoder and the canvas with independent decoders.
//   gfx_writer encode W H DEPTH TRANSPARENT LOOP  (stdin: 3*2^DEPTH palette
//       bytes, then W*H index bytes)
//   gfx_writer draw W H  (stdin: one command per line, e.g.
//       "line x0 y0 x1 y1 c", "circle x y r c", "fcircle x y r c",
//       "tri x0 y0 x1 y1 x2 y2 c", "ftri ...", "rect x y w h c",
//       "frect ...", "rrect x y w h r c", "frrect ...", "pixel x y c",
//       "text x y size fg bg string...", "scroll n c")
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "gfx/gif_image.h"
#include "gfx/vgif.h"

namespace {

int encode(int argc, char** argv) {
    if (argc < 7) return 2;
    const int w = std::atoi(argv[2]), h = std::atoi(argv[3]), depth = std::atoi(argv[4]);
    const int transparent = std::atoi(argv[5]), loop = std::atoi(argv[6]);
    std::vector<uint8_t> palette(size_t(3) << depth), pixels(size_t(w) * size_t(h));
    if (std::fread(palette.data(), 1, palette.size(), stdin) != palette.size()) return 3;
    if (std::fread(pixels.data(), 1, pixels.size(), stdin) != pixels.size()) return 3;
    std::vector<uint8_t> out;
    v_GIF* gif = new_vgif(out, uint16_t(w), uint16_t(h), palette.data(), depth, transparent, loop);
    if (!gif) return 4;
    std::memcpy(gif->frame, pixels.data(), pixels.size());
    vgif_add_frame(out, gif, 0);
    vgif_close(out, gif);
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 5;
}

int draw(int argc, char** argv) {
    if (argc < 4) return 2;
    GifImage img(int16_t(std::atoi(argv[2])), int16_t(std::atoi(argv[3])));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        int v[7] = {0};
        in >> op;
        auto read = [&](int n) {
            for (int i = 0; i < n; i++) in >> v[i];
        };
        if (op == "line") {
            read(5);
            img.writeLine(v[0], v[1], v[2], v[3], v[4]);
        } else if (op == "dline") {
            read(5);
            img.drawLine(v[0], v[1], v[2], v[3], v[4]);
        } else if (op == "circle") {
            read(4);
            img.drawCircle(v[0], v[1], v[2], v[3]);
        } else if (op == "fcircle") {
            read(4);
            img.fillCircle(v[0], v[1], v[2], v[3]);
        } else if (op == "tri") {
            read(7);
            img.drawTriangle(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
        } else if (op == "ftri") {
            read(7);
            img.fillTriangle(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
        } else if (op == "rect") {
            read(5);
            img.drawRect(v[0], v[1], v[2], v[3], v[4]);
        } else if (op == "frect") {
            read(5);
            img.fillRect(v[0], v[1], v[2], v[3], v[4]);
        } else if (op == "rrect") {
            read(6);
            img.drawRoundRect(v[0], v[1], v[2], v[3], v[4], v[5]);
        } else if (op == "frrect") {
            read(6);
            img.fillRoundRect(v[0], v[1], v[2], v[3], v[4], v[5]);
        } else if (op == "pixel") {
            read(3);
            img.drawPixel(v[0], v[1], v[2]);
        } else if (op == "scroll") {
            read(2);
            img.scrollV(v[0], v[1]);
        } else if (op == "text") {
            read(5);
            std::string rest;
            std::getline(in, rest);
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            img.cursor_x = int16_t(v[0]);
            img.cursor_y = int16_t(v[1]);
            img.setTextSize(uint8_t(v[2]));
            img.textcolor = uint16_t(v[3]);
            img.textbgcolor = uint16_t(v[4]);
            img.print(rest.c_str());
        } else if (!op.empty()) {
            return 6;
        }
    }
    std::vector<uint8_t> out;
    if (!img.saveToMemory(out)) return 4;
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 5;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && !std::strcmp(argv[1], "encode")) return encode(argc, argv);
    if (argc > 1 && !std::strcmp(argv[1], "draw")) return draw(argc, argv);
    return 2;
}
