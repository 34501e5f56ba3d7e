/*
 * Turns a 32-bit framebuffer into an RGB PNG through stb_image_write. Both public functions pick a
 * buffer and its dimensions, then hand them to one shared writer, which drops the top byte of each
 * pixel. Failure is reported as false plus a message, and the message is left alone on success.
 */
#include "tools/gbrun/gbrun_frame_png.h"

#include <cstdint>
#include <vector>

#include "ppu/ppu.h"
#include "ppu/ppu_native.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace {
bool write_png(const uint32_t* frame, int width, int height, const std::string& path, std::string* error) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
        // 0xFF88C070 is stored as 88 C0 70.
        rgb[i * 3] = static_cast<uint8_t>(frame[i] >> 16);
        rgb[i * 3 + 1] = static_cast<uint8_t>(frame[i] >> 8);
        rgb[i * 3 + 2] = static_cast<uint8_t>(frame[i]);
    }
    if (!stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3)) {
        *error = "cannot write '" + path + "'";
        return false;
    }
    return true;
}
}  // namespace

bool gbrun_write_frame_png(GBContext* ctx, const std::string& path, std::string* error) {
    const uint32_t* frame = (ctx && ctx->ppu) ? ppu_get_framebuffer(ctx->ppu) : nullptr;
    if (!frame) {
        *error = "no picture to write (the machine has no LCD controller)";
        return false;
    }
    // Both conditions are needed: with the mode on but no wide buffer, the plain picture is
    // written instead.
    if (ppu_get_widescreen_enabled(ctx->ppu) && ppu_get_widescreen_framebuffer(ctx->ppu))
        return write_png(ppu_get_widescreen_framebuffer(ctx->ppu), PPU_WIDESCREEN_WIDTH, PPU_SCREEN_HEIGHT, path,
                         error);
    return write_png(frame, PPU_SCREEN_WIDTH, PPU_SCREEN_HEIGHT, path, error);
}

bool gbrun_write_hd_frame_png(GBContext* ctx, const std::string& path, std::string* error) {
    int scale = 0;
    // The renderer reports the scale of the frame it kept, and the picture size follows from that.
    const uint32_t* frame = ppu_native_hd_frame_of(ctx, &scale);
    if (!frame) {
        *error = "no HD picture to write (the last frame was not drawn whole from its first line)";
        return false;
    }
    return write_png(frame, PPU_SCREEN_WIDTH * scale, PPU_SCREEN_HEIGHT * scale, path, error);
}
