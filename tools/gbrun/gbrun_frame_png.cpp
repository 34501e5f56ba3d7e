/*
 * Repacks the 32-bit framebuffer pixels into 8-bit RGB and passes them to stb_image_write, whose
 * implementation is compiled into this unit by the define below. Both failure paths write to
 * error, so it must not be null.
 */
#include "tools/gbrun/gbrun_frame_png.h"

#include <cstdint>
#include <vector>

#include "ppu/ppu.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

bool gbrun_write_frame_png(GBContext* ctx, const std::string& path, std::string* error) {
    const uint32_t* frame = (ctx && ctx->ppu) ? ppu_get_framebuffer(ctx->ppu) : nullptr;
    if (!frame) {
        *error = "no picture to write (the machine has no LCD controller)";
        return false;
    }
    std::vector<uint8_t> rgb(PPU_SCREEN_WIDTH * PPU_SCREEN_HEIGHT * 3);
    for (int i = 0; i < PPU_SCREEN_WIDTH * PPU_SCREEN_HEIGHT; ++i) {
        // Each cast keeps the low 8 bits: 0xFF8040C0 becomes 80 40 C0, and the top byte is
        // dropped.
        rgb[i * 3] = static_cast<uint8_t>(frame[i] >> 16);
        rgb[i * 3 + 1] = static_cast<uint8_t>(frame[i] >> 8);
        rgb[i * 3 + 2] = static_cast<uint8_t>(frame[i]);
    }
    if (!stbi_write_png(path.c_str(), PPU_SCREEN_WIDTH, PPU_SCREEN_HEIGHT, 3, rgb.data(), PPU_SCREEN_WIDTH * 3)) {
        *error = "cannot write '" + path + "'";
        return false;
    }
    return true;
}
