// The native renderer's drawing state of one context, shared by its line
// renderer and its HD part; not a public interface.
#pragma once

#include <cstdint>

#include "ppu/ppu_internal.h"
#include "ppu/ppu_native.h"

constexpr int kNativeTiles = 768;  // two banks of 384
constexpr int kNativeWidth = PPU_SCREEN_WIDTH;
constexpr int kNativeHeight = PPU_SCREEN_HEIGHT;
constexpr int kNativeHdWidth = kNativeWidth * PPU_NATIVE_MAX_HD_SCALE;
constexpr int kNativeHdHeight = kNativeHeight * PPU_NATIVE_MAX_HD_SCALE;
constexpr int kNativeMarginWidth = PPU_NATIVE_MARGIN_COLUMNS * PPU_NATIVE_MAX_HD_SCALE;

// The pixel shown at one column of a line, with where it came from.
struct NativeBgPixel {
    uint8_t color;     // colour number 0-3
    uint8_t palette;   // 0-7
    uint8_t priority;  // map attribute bit 7
    uint8_t position;  // bits 0-2 column, 3-5 row in the tile, bit 6 X flip, bit 7 Y flip
    uint16_t tile;     // tile index + 1 (bank * 384 + tile), 0 none (background off)
};

struct NativeSpritePixel {
    uint8_t color;     // 0: none
    uint8_t palette;
    uint8_t priority;  // attribute bit 7
    uint8_t position;  // as NativeBgPixel
    int16_t x;         // OAM X - 8
    uint16_t tile;     // tile index + 1
};

// What decides a line's picture, for drawing no line twice alike.
struct NativeLineKey {
    uint8_t valid;
    uint8_t registers[12];  // the record's registers and window state, OPRI, picture mode
    uint8_t sprite_count;
    uint8_t tile_count;
    uint32_t drawn_at;      // the tile clock when drawn
    uint32_t output_epoch;  // the pictures the line went into
    uint32_t hd_generation; // replacement table generation, 0 without HD
    uint64_t vram_epoch;    // the context's name of VRAM and palette contents
    uint64_t palette_name;
    uint64_t map_rows[2];   // background and window map row names, 0 unused
    uint64_t sprite_mask;   // OAM entries on the line
    uint8_t palettes[128];  // palette memory as drawn (colour and compatibility modes)
    uint8_t sprites[160];   // each listed entry's four OAM bytes
    uint16_t tiles[96];     // tile indexes the line read
};

struct PPUNativeContext {
    uint32_t mode_epoch;  // the renderer mode change this state was made for
    bool cache_ready;
    bool frame_open;
    bool frame_full;
    bool argb_synced;     // frame_argb holds the last copy of `frame`
    uint32_t map_generation;
    uint32_t tile_clock;
    uint32_t output_epoch;
    uint64_t rows_changed[3];
    uint64_t lines_drawn;  // lines drawn rather than kept
    const uint32_t* lut;

    // Decoded tiles: 64 colour numbers each, row-major, pixel 0 = bit 7.
    uint8_t tile_px[kNativeTiles][64];
    uint8_t tile_shadow[kNativeTiles][16];
    uint8_t tile_dirty[kNativeTiles];
    uint64_t tile_hash[kNativeTiles];
    uint32_t tile_changed_at[kNativeTiles];
    uint16_t tile_mark[kNativeTiles];
    uint16_t mark_clock;

    PPUNativeLineState lines[kNativeHeight];
    NativeLineKey keys[kNativeHeight];
    uint32_t frame[kNativeWidth * kNativeHeight];

    // The line being drawn.
    NativeBgPixel bg[kNativeWidth];
    NativeSpritePixel sprite[kNativeWidth];
    NativeSpritePixel clear_sprite[kNativeWidth];  // first transparent sprite pixel
    uint32_t bg_argb[8][4];
    uint32_t obj_argb[8][4];

    // Compare figures.
    uint32_t cur_mismatch;
    int16_t cur_first_x, cur_first_y;
    uint32_t cur_first_expected, cur_first_got;
    PPUNativeCompareStats stats;

    // HD picture and margins (allocated once asked for, sized for scale 4).
    int hd_scale;  // latched at frame opening
    int hd_valid_scale;
    int hd_m_valid_scale;
    int margin_lines;
    uint32_t* hd;
    uint32_t* hd_m;
    const PPUNativeHdTile* hd_for[2 * kNativeTiles];
    uint32_t hd_for_gen[2 * kNativeTiles];
    uint32_t hd_cur_mismatch;
    int16_t hd_cur_x, hd_cur_y;
    PPUNativeHdStats hd_stats;
    double fade_key[PPU_NATIVE_MARGIN_COLUMNS];
    uint8_t fade_lut[PPU_NATIVE_MARGIN_COLUMNS][256];
};

// The decoded tile `index`, decoded first when dirty.
const uint8_t* ppu_native_tile(PPUNativeContext* s, const GBContext* ctx, int index);

// ---- HD part (ppu_native_hd.cpp) ---------------------------------------------
// Whether replacements are to be drawn: switched on and at least one loaded.
bool ppu_native_hd_tiles_active();
uint32_t ppu_native_hd_generation();
// The frame opens: scale latched, planes made, per-frame figures reset.
void ppu_native_hd_open_frame(PPUNativeContext* s);
// Row `line` of the HD picture from the line just drawn.
void ppu_native_hd_line(PPUNativeContext* s, const PPUState* ppu, const GBContext* ctx, int line);
// The frame's HD self-check figures and validity.
void ppu_native_hd_end_frame(PPUNativeContext* s);
void ppu_native_hd_free(PPUNativeContext* s);
// A replacement word in the colours its tile is shown with now: `cur` is the
// ARGB of colour number `color` in the pixel's current palette.
uint32_t ppu_native_hd_recolour(const PPUNativeHdTile& tile, uint32_t src, uint32_t cur, int color);
