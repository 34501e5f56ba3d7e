// Stand-in for the widescreen line renderer until it is built: the settings
// are kept, and each line gets the dot renderer's picture in its centre
// columns with black sides. Delete with the real one.
#include <cstdlib>

#include "ppu/ppu_internal.h"

namespace {
bool s_standin_attr_debug = false;
} // namespace

// The buffer is released with free() together with the block.
__attribute__((weak)) void ppu_set_widescreen_enabled(PPUState* ppu, bool on) {
    if (!ppu) return;
    if (on && !ppu->ws_buffer) {
        ppu->ws_buffer = static_cast<uint32_t*>(std::calloc(PPU_WIDESCREEN_WIDTH * PPU_SCREEN_HEIGHT, 4));
        if (!ppu->ws_buffer) on = false;
    }
    ppu->ws_enabled = on ? 1 : 0;
}
__attribute__((weak)) bool ppu_get_widescreen_enabled(const PPUState* ppu) { return ppu && ppu->ws_enabled; }
__attribute__((weak)) uint32_t* ppu_get_widescreen_framebuffer(PPUState* ppu) {
    return ppu ? ppu->ws_buffer : nullptr;
}
__attribute__((weak)) void ppu_set_widescreen_fade_enabled(PPUState* ppu, bool on) {
    if (ppu) ppu->ws_fade_enabled = on ? 1 : 0;
}
__attribute__((weak)) bool ppu_get_widescreen_fade_enabled(const PPUState* ppu) {
    return ppu && ppu->ws_fade_enabled;
}
__attribute__((weak)) void ppu_set_widescreen_fade_amount(PPUState* ppu, float amount) {
    if (!ppu) return;
    if (!(amount >= 0.0f)) amount = 0.0f;
    if (amount > 1.0f) amount = 1.0f;
    ppu->ws_fade_amount = amount;
}
__attribute__((weak)) float ppu_get_widescreen_fade_amount(const PPUState* ppu) {
    return ppu ? ppu->ws_fade_amount : 0.0f;
}
__attribute__((weak)) void ppu_set_widescreen_attr_debug(bool on) { s_standin_attr_debug = on; }
__attribute__((weak)) bool ppu_get_widescreen_attr_debug() { return s_standin_attr_debug; }
__attribute__((weak)) int ppu_get_vq_page() { return -1; }
__attribute__((weak)) void ppu_render_widescreen_scanline_fast(PPUState* ppu, GBContext*, uint32_t* row,
                                                               bool skip_centre) {
    if (!ppu || !row || ppu->ly >= PPU_SCREEN_HEIGHT) return;
    constexpr int kSide = (PPU_WIDESCREEN_WIDTH - PPU_SCREEN_WIDTH) / 2;
    for (int m = 0; m < kSide; ++m) row[m] = row[kSide + PPU_SCREEN_WIDTH + m] = 0xFF000000u;
    if (skip_centre) return;
    const uint16_t* line = ppu->frame_rgb555 + ppu->ly * PPU_SCREEN_WIDTH;
    for (int x = 0; x < PPU_SCREEN_WIDTH; ++x) row[kSide + x] = ppu_rgb555_to_argb(line[x]);
}
