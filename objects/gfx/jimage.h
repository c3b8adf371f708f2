// JImage: the script class "JImage". Each object draws on a palette canvas
// (GifImage) that it gets from setDimensions or copyFrom; an image made with
// a name shares one canvas with every image of that name in the process.
#pragma once

#include <duktape.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "gfx/gif_image.h"
#include "js/binding.h"

class JSTask;

// One shared canvas per name in use.
struct JImageShare {
    GifImage* canvas = nullptr;  // null until a setDimensions or copyFrom
    std::string name;
    std::mutex mutex;            // held by every access to the canvas
    int32_t use_count = 0;
};

class JImage : public jsbind::ScriptClass<JImage> {
public:
    static constexpr const char* kScriptName = "JImage";
    static constexpr const char* kFactoryTag = "JImage";

    // A private image without canvas, or (non-empty name) a share member.
    JImage(duk_context* ctx, JSTask* task, const std::string& name = std::string());
    virtual ~JImage();
    JImage(const JImage&) = delete;
    JImage& operator=(const JImage&) = delete;

    static const jsbind::Method* methods();
    static JImage* construct(duk_context* ctx, JSTask* task, bool from_native);
    static bool isInstanceOf(duk_context* ctx, duk_idx_t idx) { return popfromstack(ctx, idx) != nullptr; }

    // The canvas, with the share's mutex taken into lock for a named image.
    GifImage* canvas(std::unique_lock<std::mutex>& lock);
    // Replaces the canvas (the old one is deleted).
    void replaceCanvas(GifImage* fresh);
    // Copies other's pixels and palette; false when other has no canvas.
    bool copyFrom(JImage& other);

    const std::string& name() const { return name_; }
    JImageShare* share() const { return share_; }

    // Every share in use, by name; guarded by shared_mutex. Never destroyed:
    // task threads may still release images while the process exits.
    static std::map<std::string, JImageShare*>& gif_instances;
    static std::mutex shared_mutex;

private:
    duk_context* ctx_;
    JSTask* task_;
    std::string name_;
    JImageShare* share_ = nullptr;
    GifImage* canvas_ = nullptr;
};
