// Script class "JImage": translates script calls into palette-canvas work.
#include "objects/gfx/jimage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/exit_hold.h"
#include "base/file_checks.h"
#include "base/file_claims.h"
#include "base/log_limit.h"

TAVEX_BINDING(JImage, makeClassBinding<JImage>);

// The map is allocated once and never freed, so an image destroyed while the program's statics go
// down still finds it. shared_mutex guards the map; each share's own mutex guards its canvas and
// its count.
std::map<std::string, JImageShare*>& JImage::gif_instances = *new std::map<std::string, JImageShare*>();
std::mutex JImage::shared_mutex;

// ---------------------------------------------------------------------------
// Native part

JImage::JImage(duk_context* ctx, JSTask* task, const std::string& name) : ctx_(ctx), task_(task), name_(name) {
    // An empty name makes a private image: share_ stays null and the canvas is held in canvas_.
    if (name_.empty()) return;
    // Held until the count is raised. Released after the lookup, it would let the last other image
    // of this name delete the share in between. The order is registry first, then share, here and
    // in the destructor; taking them the other way round could deadlock.
    std::lock_guard<std::mutex> registry(shared_mutex);
    auto it = gif_instances.find(name_);
    if (it == gif_instances.end()) {
        // The unique_ptr owns the share until the map holds it, so an exception from emplace does
        // not leak it.
        auto fresh = std::make_unique<JImageShare>();
        fresh->name = name_;
        it = gif_instances.emplace(name_, fresh.get()).first;
        fresh.release();
    }
    share_ = it->second;
    std::lock_guard<std::mutex> lock(share_->mutex);
    share_->use_count++;
}

JImage::~JImage() {
    // Stays null for a named image, whose canvas belongs to the share.
    delete canvas_;
    if (!share_) return;
    GifImage* dead = nullptr;
    bool last = false;
    {
        std::lock_guard<std::mutex> registry(shared_mutex);
        {
            std::lock_guard<std::mutex> lock(share_->mutex);
            // The share lives as long as its last image. With two images named "a", the first to
            // go lowers the count from 2 to 1 and leaves the canvas; the second reaches 0 and
            // takes canvas and share down.
            if (--share_->use_count <= 0) {
                dead = share_->canvas;
                share_->canvas = nullptr;
                last = true;
            }
        }
        // Erased while the registry is still locked, so a new image of this name cannot find the
        // dying share and makes a fresh one.
        if (last) gif_instances.erase(share_->name);
    }
    // Deleted after both locks are gone: the share's mutex must not be held when the share itself
    // is destroyed.
    delete dead;
    if (last) delete share_;
}

namespace {

// A script string; symbols are strings inside the engine but not text.
bool isText(duk_context* ctx, duk_idx_t idx) { return duk_is_string(ctx, idx) && !duk_is_symbol(ctx, idx); }

} // namespace

JImage* JImage::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native || duk_get_top(ctx) == 0) return new JImage(ctx, task);
    if (!isText(ctx, 0)) return nullptr;  // an object without image
    duk_size_t len = 0;
    // Read with its length, so a zero byte inside a name counts as part of the registry key.
    const char* s = duk_get_lstring(ctx, 0, &len);
    return new JImage(ctx, task, std::string(s, len));
}

// Gives the canvas, or null while no dimensions are set. For a named image the caller's lock is
// filled with the share's mutex and must outlive every use of the pointer; for a private one it
// stays empty. The mutex is not recursive, so asking again, or calling replaceCanvas, with the
// lock still held would hang.
GifImage* JImage::canvas(std::unique_lock<std::mutex>& lock) {
    if (!share_) return canvas_;
    lock = std::unique_lock<std::mutex>(share_->mutex);
    return share_->canvas;
}

// Takes ownership of fresh and swaps it in, which for a named image changes the canvas of every
// image with that name. The old canvas is deleted after the lock is released; users of a shared
// canvas hold the lock while they draw, so none can still be on it.
void JImage::replaceCanvas(GifImage* fresh) {
    GifImage* old;
    if (share_) {
        std::lock_guard<std::mutex> lock(share_->mutex);
        old = share_->canvas;
        share_->canvas = fresh;
    } else {
        old = canvas_;
        canvas_ = fresh;
    }
    delete old;
}

// False only when the source has no canvas yet. A private target gets a new canvas of the source's
// size, while a named target that already has a canvas keeps that canvas and its dimensions.
bool JImage::copyFrom(JImage& other) {
    // The source goes into a buffer first, so no two share mutexes are ever
    // held together: copies in opposite directions cannot deadlock.
    int16_t w, h;
    std::vector<uint8_t> pixels;
    uint8_t palette[768];
    {
        std::unique_lock<std::mutex> lock;
        GifImage* src = other.canvas(lock);
        if (!src) return false;
        // Two images of one name have the same canvas, so there is nothing to copy. This comes
        // after the null test: copying an image without canvas to itself answers false.
        if (&other == this || (share_ && share_ == other.share_)) return true;
        w = src->width;
        h = src->height;
        pixels.assign(src->pixels, src->pixels + src->pixelCount());
        std::memcpy(palette, src->palette, sizeof palette);
    }
    auto copyInto = [&](GifImage* dst) {
        // The smaller size limits the copy, as an existing shared canvas may differ from the
        // source: 5000 pixels into a canvas of 4000 copy the first 4000.
        std::memcpy(dst->pixels, pixels.data(), std::min(pixels.size(), dst->pixelCount()));
        std::memcpy(dst->palette, palette, sizeof palette);
    };
    if (!share_) {
        // The new canvas is filled before the old one is deleted, so a failed allocation leaves
        // the image as it was.
        auto fresh = std::make_unique<GifImage>(w, h);
        copyInto(fresh.get());
        delete canvas_;
        canvas_ = fresh.release();
        return true;
    }
    std::unique_ptr<GifImage> fresh(new GifImage(w, h));  // made outside the lock; used when none exists
    std::lock_guard<std::mutex> lock(share_->mutex);
    // Only a share without a canvas takes the new one; otherwise the unique_ptr drops it on
    // return.
    if (!share_->canvas) share_->canvas = fresh.release();
    copyInto(share_->canvas);
    return true;
}

// ---------------------------------------------------------------------------
// Script glue

namespace {

// Integer arguments as the engine's number-to-integer conversion reads
// them: no coercion (no script code runs), a non-number is 0.
int arg(duk_context* ctx, duk_idx_t idx) { return duk_get_int(ctx, idx); }
// Keeps the low 16 bits as a signed value: -1 stays -1 and 70000 becomes 4464. Coordinates are
// wrapped in this way, not refused.
int16_t arg16(duk_context* ctx, duk_idx_t idx) { return int16_t(uint16_t(unsigned(duk_get_int(ctx, idx)))); }
// Same cut to 16 bits but unsigned, so -1 becomes 65535.
uint16_t argColor(duk_context* ctx, duk_idx_t idx) { return uint16_t(unsigned(duk_get_int(ctx, idx))); }
// Only a real boolean true counts; 1 or "true" read as false.
bool argBool(duk_context* ctx, duk_idx_t idx) { return duk_is_boolean(ctx, idx) && duk_get_boolean(ctx, idx); }

// Surplus arguments are refused like missing ones. usage is itself the format string and must hold
// exactly one %s, for the class name.
void needExactly(duk_context* ctx, duk_idx_t n, const char* usage) {
    if (duk_get_top(ctx) != n) throwScriptError(usage, JImage::kScriptName);
}

[[noreturn]] void noCanvas(const char* method) {
    throwScriptError("%s.%s() : set image dimensions with setDimensions(w,h) first !", JImage::kScriptName, method);
}

// Runs draw(canvas) with the canvas held (the share's mutex for a named
// image); the missing-canvas error names the method. Returns true.
template <typename F>
duk_ret_t onCanvas(duk_context* ctx, JImage& self, const char* method, F draw) {
    {
        // The block ends before the engine is called again, so the mutex is not held while the
        // result is pushed. Callers read their script arguments before they come here for the same
        // reason, and draw should touch nothing but the canvas.
        std::unique_lock<std::mutex> lock;
        GifImage* c = self.canvas(lock);
        if (!c) noCanvas(method);
        draw(*c);
    }
    duk_push_true(ctx);
    return 1;
}

struct JImageScript {
    static duk_ret_t setDimensions(duk_context* ctx, JImage& self) {
        needExactly(ctx, 2, "%s.setDimensions( width, height ) 2 arguments required");
        const int w = arg(ctx, 0), h = arg(ctx, 1);
        // The sides must fit int16_t, and the area is limited as well: 16384 x 8192 is exactly
        // 2^27 and passes, while 32767 x 32767 is refused although each side is allowed.
        if (w < 1 || w > 32767 || h < 1 || h > 32767 || int64_t(w) * int64_t(h) > (int64_t(1) << 27))
            throwScriptError("%s.setDimensions( width = %d, height = %d ) : values out of bounds.",
                             JImage::kScriptName, w, h);
        // Always a new canvas, even for unchanged dimensions: the earlier drawing and the text
        // settings kept in the canvas are gone, for every image of the same name.
        self.replaceCanvas(new GifImage(int16_t(w), int16_t(h)));
        duk_push_true(ctx);
        return 1;
    }

    static duk_ret_t copyFrom(duk_context* ctx, JImage& self) {
        needExactly(ctx, 1, "%s.copyFrom( otherimage ) 1 arguments required");
        JImage* other = JImage::popfromstack(ctx, 0);
        if (!other) throwScriptError("%s.copyFrom( otherimage ) 1 image required", JImage::kScriptName);
        // False tells the script that the other image has no canvas yet.
        duk_push_boolean(ctx, self.copyFrom(*other));
        return 1;
    }

    static duk_ret_t setPaletteColor(duk_context* ctx, JImage& self) {
        needExactly(ctx, 4, "%s.setPaletteColor( color_index, r,g,b ) 4 arguments required");
        // Read as full integers and checked before they are narrowed to bytes; otherwise 256 would
        // pass as 0.
        const int i = arg(ctx, 0), r = arg(ctx, 1), g = arg(ctx, 2), b = arg(ctx, 3);
        if (i < 0 || i > 255)
            throwScriptError("%s.setPaletteColor( color_index, ... ) color_index in range [0..255]", JImage::kScriptName);
        if (r < 0 || r > 255) throwScriptError("%s.setPaletteColor() red value in range [0..255]", JImage::kScriptName);
        if (g < 0 || g > 255) throwScriptError("%s.setPaletteColor() green value in range [0..255]", JImage::kScriptName);
        if (b < 0 || b > 255) throwScriptError("%s.setPaletteColor() blue value in range [0..255]", JImage::kScriptName);
        return onCanvas(ctx, self, "setPaletteColor",
                        [&](GifImage& c) { c.setColorEntry(uint8_t(i), uint8_t(r), uint8_t(g), uint8_t(b)); });
    }

    static duk_ret_t scrollV(duk_context* ctx, JImage& self) {
        needExactly(ctx, 2, "%s.scrollV( lines, color ) 2 arguments required");
        const int lines = arg(ctx, 0);
        const uint16_t color = argColor(ctx, 1);
        // Nothing to scroll answers true at once, even on an image without dimensions.
        if (lines <= 0) {
            duk_push_true(ctx);
            return 1;
        }
        return onCanvas(ctx, self, "scrollV", [&](GifImage& c) { c.scrollV(int16_t(uint16_t(lines)), color); });
    }

    static duk_ret_t setTransparentColor(duk_context* ctx, JImage& self) {
        needExactly(ctx, 1, "%s.setTransparentColor( color ) 1 argument required");
        const uint16_t color = argColor(ctx, 0);
        // A palette index, so only the low 8 bits of the colour count: 257 selects entry 1.
        return onCanvas(ctx, self, "setTransparentColor", [&](GifImage& c) { c.setTransparentIndex(uint8_t(color)); });
    }

    static duk_ret_t enableTransparency(duk_context* ctx, JImage& self) {
        needExactly(ctx, 1, "%s.enableTransparency( boolean ) 1 argument required");
        // Read before the canvas is locked; anything but the boolean true switches transparency
        // off.
        const bool on = argBool(ctx, 0);
        return onCanvas(ctx, self, "enableTransparency", [&](GifImage& c) { c.enableTransparency(on); });
    }

    static duk_ret_t drawPixel(duk_context* ctx, JImage& self) {
        needExactly(ctx, 3, "%s.drawPixel( x,y, color ) 3 arguments required");
        const int16_t x = arg16(ctx, 0), y = arg16(ctx, 1);
        const uint16_t color = argColor(ctx, 2);
        return onCanvas(ctx, self, "drawPixel", [&](GifImage& c) { c.drawPixel(x, y, color); });
    }

    static duk_ret_t drawLine(duk_context* ctx, JImage& self) {
        needExactly(ctx, 5, "%s.drawLine( x0,y0,x1,y1, color ) 5 arguments required");
        const int16_t x0 = arg16(ctx, 0), y0 = arg16(ctx, 1), x1 = arg16(ctx, 2), y1 = arg16(ctx, 3);
        const uint16_t color = argColor(ctx, 4);
        return onCanvas(ctx, self, "drawLine", [&](GifImage& c) { c.writeLine(x0, y0, x1, y1, color); });
    }

    template <void (GFX::*Op)(int16_t, int16_t, int16_t, int16_t, uint16_t)>
    static duk_ret_t rect(duk_context* ctx, JImage& self, const char* method, const char* usage) {
        // One body for the outlined and the filled rectangle: Op names the GFX member to call, and
        // method and usage only serve the error texts. The circle, triangle and rounded rectangle
        // templates below work in the same way.
        needExactly(ctx, 5, usage);
        const int16_t x = arg16(ctx, 0), y = arg16(ctx, 1), w = arg16(ctx, 2), h = arg16(ctx, 3);
        const uint16_t color = argColor(ctx, 4);
        return onCanvas(ctx, self, method, [&](GifImage& c) { (c.*Op)(x, y, w, h, color); });
    }
    static duk_ret_t drawRect(duk_context* ctx, JImage& self) {
        return rect<&GFX::drawRect>(ctx, self, "drawRect", "%s.drawRect( x,y, w, h, color ) 5 arguments required");
    }
    static duk_ret_t fillRect(duk_context* ctx, JImage& self) {
        return rect<&GFX::fillRect>(ctx, self, "fillRect", "%s.fillRect( x,y, w, h, color ) 5 arguments required");
    }

    template <void (GFX::*Op)(int16_t, int16_t, int16_t, uint16_t)>
    static duk_ret_t circle(duk_context* ctx, JImage& self, const char* method, const char* usage) {
        needExactly(ctx, 4, usage);
        const int16_t x = arg16(ctx, 0), y = arg16(ctx, 1), r = arg16(ctx, 2);
        const uint16_t color = argColor(ctx, 3);
        return onCanvas(ctx, self, method, [&](GifImage& c) { (c.*Op)(x, y, r, color); });
    }
    static duk_ret_t drawCircle(duk_context* ctx, JImage& self) {
        return circle<&GFX::drawCircle>(ctx, self, "drawCircle", "%s.drawCircle( x,y, r, color ) 4 arguments required");
    }
    static duk_ret_t fillCircle(duk_context* ctx, JImage& self) {
        return circle<&GFX::fillCircle>(ctx, self, "fillCircle", "%s.fillCircle( x,y, r, color ) 4 arguments required");
    }

    static duk_ret_t drawQuarterCircle(duk_context* ctx, JImage& self) {
        needExactly(ctx, 5, "%s.drawQuarterCircle( x,y, r, corners, color ) 5 arguments required");
        const int16_t x = arg16(ctx, 0), y = arg16(ctx, 1), r = arg16(ctx, 2);
        // Four bits choose the corners and higher bits are dropped: 0x13 is taken as 0x3.
        const uint8_t corners = uint8_t(arg(ctx, 3) & 0xF);
        const uint16_t color = argColor(ctx, 4);
        return onCanvas(ctx, self, "drawQuarterCircle", [&](GifImage& c) { c.drawCircleHelper(x, y, r, corners, color); });
    }

    static duk_ret_t fillQuarterCircle(duk_context* ctx, JImage& self) {
        needExactly(ctx, 6, "%s.fillQuarterCircle( x,y, r, corners, offset_center, color ) 6 arguments required");
        const int16_t x = arg16(ctx, 0), y = arg16(ctx, 1), r = arg16(ctx, 2);
        const uint8_t corners = uint8_t(arg(ctx, 3) & 0xF);
        const int16_t delta = arg16(ctx, 4);
        const uint16_t color = argColor(ctx, 5);
        return onCanvas(ctx, self, "fillQuarterCircle",
                        [&](GifImage& c) { c.fillCircleHelper(x, y, r, corners, delta, color); });
    }

    template <void (GFX::*Op)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, uint16_t)>
    static duk_ret_t triangle(duk_context* ctx, JImage& self, const char* method, const char* usage) {
        needExactly(ctx, 7, usage);
        int16_t v[6];
        // The order is x0, y0, x1, y1, x2, y2, with the colour following at index 6.
        for (int i = 0; i < 6; i++) v[i] = arg16(ctx, i);
        const uint16_t color = argColor(ctx, 6);
        return onCanvas(ctx, self, method, [&](GifImage& c) { (c.*Op)(v[0], v[1], v[2], v[3], v[4], v[5], color); });
    }
    static duk_ret_t drawTriangle(duk_context* ctx, JImage& self) {
        return triangle<&GFX::drawTriangle>(ctx, self, "drawTriangle",
                                            "%s.drawTriangle( x0,y0,x1,y1,x2,y2, color ) 7 arguments required");
    }
    static duk_ret_t fillTriangle(duk_context* ctx, JImage& self) {
        return triangle<&GFX::fillTriangle>(ctx, self, "fillTriangle",
                                            "%s.fillTriangle( x0,y0,x1,y1,x2,y2, color ) 7 arguments required");
    }

    template <void (GFX::*Op)(int16_t, int16_t, int16_t, int16_t, int16_t, uint16_t)>
    static duk_ret_t roundRect(duk_context* ctx, JImage& self, const char* method, const char* usage) {
        needExactly(ctx, 6, usage);
        int16_t v[5];
        // The order is x, y, w, h, radius, with the colour following at index 5.
        for (int i = 0; i < 5; i++) v[i] = arg16(ctx, i);
        const uint16_t color = argColor(ctx, 5);
        return onCanvas(ctx, self, method, [&](GifImage& c) { (c.*Op)(v[0], v[1], v[2], v[3], v[4], color); });
    }
    static duk_ret_t drawRoundRect(duk_context* ctx, JImage& self) {
        return roundRect<&GFX::drawRoundRect>(ctx, self, "drawRoundRect",
                                              "%s.drawRoundRect( x,y,w,h,radius, color ) 6 arguments required");
    }
    static duk_ret_t fillRoundRect(duk_context* ctx, JImage& self) {
        return roundRect<&GFX::fillRoundRect>(ctx, self, "fillRoundRect",
                                              "%s.fillRoundRect( x,y,w,h,radius, color ) 6 arguments required");
    }

    static duk_ret_t setTextSize(duk_context* ctx, JImage& self) {
        needExactly(ctx, 1, "%s.setTextSize( size ) 1 arguments required");
        // Cut to 8 bits, so 257 acts as 1.
        const uint8_t s = uint8_t(arg(ctx, 0));
        return onCanvas(ctx, self, "setTextSize", [&](GifImage& c) { c.setTextSize(s); });
    }

    static duk_ret_t setCursor(duk_context* ctx, JImage& self) {
        needExactly(ctx, 2, "%s.setCursor( x,y ) 2 arguments required");
        const int16_t x = arg16(ctx, 0), y = arg16(ctx, 1);
        return onCanvas(ctx, self, "setCursor", [&](GifImage& c) {
            // Cursor, text colours and wrap are fields of the canvas, not of this object. Images
            // of one name therefore share them, and they have to be set after setDimensions, which
            // brings in a new canvas.
            c.cursor_x = x;
            c.cursor_y = y;
        });
    }

    static duk_ret_t setTextColor(duk_context* ctx, JImage& self) {
        const duk_idx_t n = duk_get_top(ctx);
        if (n < 1 || n > 2)
            throwScriptError("%s.setTextColor( fg_color, bg_color ) max 2 arguments required", JImage::kScriptName);
        const uint16_t fg = argColor(ctx, 0);
        // With one argument the background takes the foreground colour.
        const uint16_t bg = n == 2 ? argColor(ctx, 1) : fg;
        return onCanvas(ctx, self, "setTextColor", [&](GifImage& c) {
            c.textcolor = fg;
            c.textbgcolor = bg;
        });
    }

    static duk_ret_t setTextWrap(duk_context* ctx, JImage& self) {
        // No count check: a missing argument reads as false and turns wrapping off.
        const bool on = argBool(ctx, 0);
        return onCanvas(ctx, self, "setTextWrap", [&](GifImage& c) { c.wrap = on; });
    }

    static duk_ret_t print(duk_context* ctx, JImage& self) {
        std::string text;
        // Other types are not converted, so print(42) draws nothing; the image must have a canvas
        // all the same.
        if (isText(ctx, 0)) {
            duk_size_t len = 0;
            const char* s = duk_get_lstring(ctx, 0, &len);
            text.assign(s, len);
        }
        // Bytes after an embedded NUL are not drawn, as for any C text.
        return onCanvas(ctx, self, "print", [&](GifImage& c) {
            if (!text.empty()) c.print(text.c_str());
        });
    }

    static duk_ret_t saveToFile(duk_context* ctx, JImage& self) {
        // A path that is no usable text answers false, while a missing canvas throws. Scripts have
        // to expect both.
        if (!isText(ctx, 0)) {
            duk_push_false(ctx);
            return 1;
        }
        duk_size_t len = 0;
        const char* s = duk_get_lstring(ctx, 0, &len);
        const std::string path(s, len);
        // The system call would stop at a zero byte and write to another file than the one named.
        if (path.empty() || path.find('\0') != std::string::npos) {
            duk_push_false(ctx);
            return 1;
        }
        std::vector<uint8_t> bytes;
        {
            std::unique_lock<std::mutex> lock;
            GifImage* c = self.canvas(lock);
            if (!c) noCanvas("saveToFile");
            // The image is encoded into memory under the lock and written to disk after it is
            // released, so a slow disk does not hold up other users of a shared canvas.
            c->saveToMemory(bytes);
        }
        duk_push_boolean(ctx, !bytes.empty() && writeWhole(path, bytes));
        return 1;
    }

    // The image into the file at path, as every writer of the program
    // writes a whole file: claimed first (a file a recording holds is left
    // as it was, said in one line), emptied only once it is ours.
    static bool writeWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
        exithold::WriteScope writing;
        fileclaim::Claim claim;
        const fileclaim::Opened file = fileclaim::openClaimed(path.c_str(), O_WRONLY, fileclaim::Kind::Save, true,
                                                              true, claim);
        if (file.refused)
            TAVEX_LOG_LIMITED_FOR(stderr, path, "\33[43m[ERROR]\33[0m cannot save image %s: %s; it is left as it was\n",
                                  path.c_str(), file.why);
        // Covers a refused claim and a file that cannot be opened; only the refusal is logged
        // here.
        if (file.fd < 0) return false;
        // Anything short of the full size counts as a failure.
        const bool written = filecheck::pwriteAll(file.fd, bytes.data(), bytes.size(), 0) == bytes.size();
        claim.release();
        // close stands first so that it also runs after a short write; with the operands swapped
        // the descriptor would leak then. An error from close makes the save fail too, since some
        // systems report a failed write only at that point.
        return ::close(file.fd) == 0 && written;
    }

    // The GIF bytes into a new Uint8Array; false leaves the engine's error
    // on the stack.
    static bool pushData(duk_context* ctx, JImage& self) {
        std::vector<uint8_t> bytes;
        {
            std::unique_lock<std::mutex> lock;
            GifImage* c = self.canvas(lock);
            // Without a canvas bytes stays empty, and the error is thrown below, once the lock is
            // released.
            if (c) c->saveToMemory(bytes);
        }
        if (bytes.empty()) noCanvas("getData");
        auto push = [&bytes](duk_context* c) {
            void* buf = duk_push_fixed_buffer(c, bytes.size());
            std::memcpy(buf, bytes.data(), bytes.size());
            // The Uint8Array is a view that keeps the plain buffer alive, so the buffer's own
            // stack slot can be removed, which leaves the array alone on top.
            duk_push_buffer_object(c, -1, 0, bytes.size(), DUK_BUFOBJ_UINT8ARRAY);
            duk_remove(c, -2);
        };
        // An engine error may leave by longjmp, which skips C++ destructors. The push therefore
        // runs protected and reports failure as false, so the vector is freed normally before
        // getData throws.
        return jsbind::protectedPush(ctx, push);
    }

    static duk_ret_t getData(duk_context* ctx, JImage& self) {
        if (pushData(ctx, self)) return 1;
        // Throws the error value that the failed push left on top of the stack; by now pushData
        // has returned and its locals are gone.
        return duk_throw(ctx);
    }
};

} // namespace

const jsbind::Method* JImage::methods() {
    using S = JImageScript;
    // The last rows fix the number of arguments: Duktape fills a missing one with undefined, so
    // print() finds a value at index 0 that is simply not text. Methods that count their arguments
    // must not be given a fixed number, or needExactly would see that number instead of what the
    // script passed.
    static const jsbind::Method table[] = {
        method<S::setDimensions>("setDimensions"),
        method<S::copyFrom>("copyFrom"),
        method<S::setPaletteColor>("setPaletteColor"),
        method<S::scrollV>("scrollV"),
        method<S::setTransparentColor>("setTransparentColor"),
        method<S::enableTransparency>("enableTransparency"),
        method<S::drawPixel>("drawPixel"),
        method<S::drawLine>("drawLine"),
        method<S::drawRect>("drawRect"),
        method<S::fillRect>("fillRect"),
        method<S::drawCircle>("drawCircle"),
        method<S::fillCircle>("fillCircle"),
        method<S::drawQuarterCircle>("drawQuarterCircle"),
        method<S::fillQuarterCircle>("fillQuarterCircle"),
        method<S::drawTriangle>("drawTriangle"),
        method<S::fillTriangle>("fillTriangle"),
        method<S::drawRoundRect>("drawRoundRect"),
        method<S::fillRoundRect>("fillRoundRect"),
        method<S::setTextSize>("setTextSize"),
        method<S::setCursor>("setCursor"),
        method<S::setTextColor>("setTextColor"),
        method<S::setTextWrap>("setTextWrap", 1),
        method<S::print>("print", 1),
        method<S::saveToFile>("saveToFile", 1),
        method<S::getData>("getData", 0),
        {nullptr, nullptr, 0},
    };
    return table;
}
