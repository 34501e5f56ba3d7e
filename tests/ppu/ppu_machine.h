// A small machine for LCD controller tests: a zeroed context with its own
// memories and LCD controller block, no cartridge.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ppu/ppu.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt.h"

struct PpuMachine {
    GBContext ctx{};
    PPUState ppu{};
    uint8_t io[129]{};
    uint8_t vram[0x4000]{};
    uint8_t oam[160]{};
    std::vector<uint8_t> rom;

    // model 0 monochrome, 1 colour; compat selects the compatibility picture.
    explicit PpuMachine(int model = 0, bool compat = false, std::vector<uint8_t> cartridge = {}) {
        rom = std::move(cartridge);
        ctx.config.model = static_cast<uint32_t>(model);
        ctx.config.cgb_compatibility_mode = compat ? 1 : 0;
        ctx.io = io;
        ctx.vram = vram;
        ctx.oam = oam;
        ctx.ppu = &ppu;
        if (!rom.empty()) {
            ctx.rom = rom.data();
            ctx.rom_size = rom.size();
        }
        ppu_init(&ppu);
        ppu_reset(&ppu, &ctx);
    }
    ~PpuMachine() {
        ppu_native_context_destroy(&ctx);
        ppu_widescreen_forget(&ctx);
        std::free(ppu.ws_buffer);
    }
    PpuMachine(const PpuMachine&) = delete;
    PpuMachine& operator=(const PpuMachine&) = delete;

    void tick(uint32_t dots) { ppu_tick(&ppu, &ctx, dots); }
    void write(uint16_t addr, uint8_t value) { ppu_write_register(&ppu, &ctx, addr, value); }
    int read(uint16_t addr) const { return ppu_read_register(&ppu, addr); }
    uint8_t stat_mode_shown() const { return io[0x41] & 3; }
    uint8_t& if_reg() { return io[0x0F]; }

    // Runs to dot 0 of line 0 of the next frame.
    void to_frame_start() {
        for (int guard = 0; guard < 80000; ++guard) {
            tick(1);
            if (ppu.line == 0 && ppu.mode == 2 && ppu.dot == 0) return;
        }
    }
    // Runs from the current frame start to dot 0 of `line`.
    void to_line(int line) {
        to_frame_start();
        tick(static_cast<uint32_t>(line) * 456);
    }
    // Switches the LCD off and on again; the next dot is dot 0 of the start-up line.
    void restart_lcd(uint8_t lcdc = 0x91) {
        write(0xFF40, static_cast<uint8_t>(lcdc & 0x7F));
        write(0xFF40, static_cast<uint8_t>(lcdc | 0x80));
    }
    // Draws one whole frame from its start and stops at the start of the next.
    void draw_frame() {
        to_frame_start();
        tick(70224);
    }
    // Stores to vram[] after something was drawn must be followed by
    // ppu_invalidate_line_cache, or unchanged-looking lines keep their pixels.
    void poke_vram(uint32_t offset, uint8_t value) {
        vram[offset & 0x3FFF] = value;
        ppu_invalidate_line_cache(&ctx);
    }
    uint8_t shade(int x, int y) const { return ppu.color_plane[y * 160 + x]; }
    uint16_t rgb(int x, int y) const { return ppu.frame_rgb555[y * 160 + x]; }

    // Tile data: 8 rows of colour numbers 0-3, packed as the hardware stores them.
    void put_tile(uint32_t vram_offset, const uint8_t rows[8][8]) {
        for (int r = 0; r < 8; ++r) {
            uint8_t lo = 0, hi = 0;
            for (int c = 0; c < 8; ++c) {
                lo = static_cast<uint8_t>(lo | ((rows[r][c] & 1) << (7 - c)));
                hi = static_cast<uint8_t>(hi | (((rows[r][c] >> 1) & 1) << (7 - c)));
            }
            vram[vram_offset + r * 2] = lo;
            vram[vram_offset + r * 2 + 1] = hi;
        }
        ppu_invalidate_line_cache(&ctx);
    }
    void fill_tile(uint32_t vram_offset, uint8_t color) {
        uint8_t rows[8][8];
        std::memset(rows, color, sizeof(rows));
        put_tile(vram_offset, rows);
    }
    void sprite(int index, uint8_t y, uint8_t x, uint8_t tile, uint8_t attr) {
        oam[index * 4] = y;
        oam[index * 4 + 1] = x;
        oam[index * 4 + 2] = tile;
        oam[index * 4 + 3] = attr;
    }
};

inline std::unique_ptr<PpuMachine> make_machine(int model = 0, bool compat = false,
                                                std::vector<uint8_t> cartridge = {}) {
    return std::make_unique<PpuMachine>(model, compat, std::move(cartridge));
}
