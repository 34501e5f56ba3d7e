// Temporary bodies so the core can build against the LCD controller's
// interface; the dot-timed controller replaces them.
#include <cstring>

#include "ppu/ppu.h"

void ppu_init(PPUState* ppu) {
    if (!ppu) return;
    std::memset(ppu, 0, sizeof(*ppu));
    ppu->native_flag = 1;
    ppu->ws_fade_enabled = 1;
    ppu->ws_fade_amount = 0.65f;
    ppu_reset(ppu, nullptr);
}

void ppu_reset(PPUState* ppu, GBContext*) {
    if (!ppu) return;
    ppu->lcdc = 0x91;
    ppu->stat = 0x81;
    ppu->ly = ppu->line = 145;
    ppu->dma = 0xFF;
    ppu->bgp = 0xFC;
    ppu->obp0 = ppu->obp1 = 0xFF;
    ppu->bcps = ppu->ocps = 0xC0;
    ppu->opri = 1;
    ppu->mode = 1;
    ppu->stat_mode = 1;
    ppu->irq_mode = 1;
    ppu->dot = 4;
    ppu->transfer_length = 172;
    ppu->hblank_length = 204;
    ppu->sprite_height = 8;
}

void ppu_tick(PPUState*, GBContext*, uint32_t) {}

int ppu_read_register(const PPUState* ppu, uint16_t addr) {
    switch (addr) {
    case 0xFF40: return ppu->lcdc;
    case 0xFF41: return ppu->stat | 0x80;
    case 0xFF42: return ppu->scy;
    case 0xFF43: return ppu->scx;
    case 0xFF44: return ppu->ly;
    case 0xFF45: return ppu->lyc;
    case 0xFF46: return ppu->dma;
    case 0xFF47: return ppu->bgp;
    case 0xFF48: return ppu->obp0;
    case 0xFF49: return ppu->obp1;
    case 0xFF4A: return ppu->wy;
    case 0xFF4B: return ppu->wx;
    default: return 0xFF;
    }
}

void ppu_write_register(PPUState*, GBContext*, uint16_t, uint8_t) {}
uint32_t ppu_cycles_until_next_event(const PPUState*, const GBContext*) { return 0xFFFFFFFFu; }
bool ppu_frame_ready(const PPUState* ppu) { return ppu && ppu->frame_ready; }
void ppu_clear_frame_ready(PPUState* ppu) { if (ppu) ppu->frame_ready = 0; }
uint32_t* ppu_get_framebuffer(PPUState* ppu) { return ppu ? ppu->frame_argb : nullptr; }
uint32_t ppu_get_dmg_shade_rgb(int) { return 0xFFFFFFFFu; }
void ppu_set_native_render_enabled(PPUState* ppu, bool on) { if (ppu) ppu->native_flag = on; }
bool ppu_get_native_render_enabled(const PPUState*) { return false; }
void check_stat_interrupt(PPUState*, GBContext*, const char*) {}
bool ppu_validate_state(const PPUState*, const char**) { return true; }
void ppu_begin_dot_transfer(PPUState*, GBContext*) {}
uint16_t resolve_bg_color(const PPUState*, const GBContext*, int, int, uint8_t) { return 0; }
uint16_t resolve_obj_color(const PPUState*, const GBContext*, int, int, uint8_t) { return 0; }
void ppu_render_scanline(PPUState*, GBContext*) {}
