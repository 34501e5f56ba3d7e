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
// Frame openings it takes to look at every tile for changes made without notice.
constexpr int kRecheckTurns = 48;
// Tiles are followed for changes in groups of 16 (48 groups), so that a layer
// row finds its tiles unchanged without looking at each of its cells.
constexpr int kTileGroupShift = 4;
constexpr uint64_t kAllTileGroups = (uint64_t(1) << (kNativeTiles >> kTileGroupShift)) - 1;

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

// What decides a line's picture, for drawing no line twice alike: what
// every line start compares, packed close together (in the first of its
// cache lines)...
struct alignas(64) NativeLineKey {
    uint8_t valid;
    uint8_t registers[12];  // the record's registers and window state, OPRI, picture mode, HD scale
    uint8_t raw[16];        // the line start's raw bytes these came from (line_raw)
    uint8_t map_rows[2];    // map rows (ppu_map_row_names) of the background and window, kNoMapRow none
    uint32_t output_epoch;  // the pictures the line went into
    uint32_t hd_generation; // replacement table generation, 0 without HD replacements
    uint64_t vram_epoch;    // the context's name of VRAM and palette contents
    uint64_t sprite_mask;   // OAM entries on the line
    // The names of the parts it read: tile data, the two map rows (0 where
    // none), palettes (0 where they don't count).
    uint64_t part_names[4];
};
constexpr uint8_t kNoMapRow = 0xFF;

// ...and what only a line start after a change somewhere looks at.
struct NativeLineDetail {
    uint32_t drawn_at;      // the tile clock when drawn
    uint32_t obj_colours;
    uint32_t bg_version, window_version;  // of the layer rows shown
    uint8_t tile_count;     // sprite tiles
    uint8_t sprites[160];   // each listed entry's four OAM bytes
    uint16_t tiles[40];     // sprite tiles the line read
};

// Map rows a run of lines can show: 19 of each layer for 144 lines.
constexpr int kRunMapRows = 2 * (kNativeHeight / 8 + 1);

// A run of alike lines (see ppu_native_alike_lines) whose lines were all
// found standing, and what they stood under; kept by its first line.
struct NativeRunMemo {
    uint8_t valid;
    uint8_t end;            // lines [first, end)
    uint8_t window_step;
    uint8_t window_base;    // the window line, less the line number when it steps
    uint8_t registers[12];  // as NativeLineKey's, window line 0
    uint32_t output_epoch, hd_generation;
    uint64_t vram_epoch;
    uint64_t sprite_mask;
    uint8_t sprites[160];   // each listed entry's four OAM bytes
    // Whether each of its lines still holds `record` (its window line
    // stepping as the run's): written once, not again at every use.
    uint8_t lines_hold;
    PPUNativeLineState record;
    // The parts its lines read and their names when kept: the run stands
    // through VRAM and palette writes elsewhere (palette 0: not read).
    uint8_t row_count;
    uint8_t rows[kRunMapRows];  // map rows as ppu_map_row_names counts them
    uint64_t tile_data_name, palette_name;
    uint64_t row_names[kRunMapRows];
};
constexpr uint8_t kNoRun = 0xFF;

// One pixel row (0-255) of a whole 256-pixel map layer as colour numbers,
// palettes and priorities, kept while its map row and tiles stand; lines
// take their colours from it as they are drawn. Its version also follows
// the colours of the palettes it shows.
struct NativeLayerRow {
    uint8_t valid;
    uint8_t tile_data_select;  // LCDC bit 4
    uint32_t version;          // advanced at every drawing
    uint32_t output_epoch;     // as the line keys'
    uint8_t palettes_used;     // bit p: a cell shows background palette p
    uint32_t colours_epoch;    // the context's colour epoch when palettes were last compared
    uint32_t palettes[8];      // their names
    uint32_t drawn_at;         // the tile clock when drawn
    uint64_t vram_epoch, map_name, tile_data_name;  // the context's names then
    uint32_t valid_cells;      // bit per cell: drawn (the others are drawn once shown)
    uint64_t tile_groups;      // bit g: a cell shows a tile of group g
    uint16_t tiles[32];        // each cell's tile index
    uint8_t numbers[32];       // map entries
    uint8_t attrs[32];         // and map attributes (0 outside the colour mode)
    uint8_t mix[256];          // colour number, palette << 2, priority 0x20
};

// A colour table met lately and the name it was given: programs that change
// palettes between lines meet the same few tables frame after frame.
constexpr int kNativeColourNames = 8;
struct NativeColourName {
    uint32_t name;  // 0: empty
    uint32_t used;
    uint32_t argb[8][4];
};

// One background palette met lately at its index, and its name.
constexpr int kNativePaletteNames = 4;
struct NativePaletteName {
    uint32_t name;  // 0: empty
    uint32_t used;
    uint32_t argb[4];
};

// What a line's colour tables come from.
struct NativeColourKey {
    uint8_t valid;
    uint8_t mode;
    uint8_t bgp, obp0, obp1;
    uint8_t pad[3];
    uint64_t palette_name;  // colour and compatibility modes
};

// Small fields first: every line start reads them.
struct PPUNativeContext {
    void* allocation;     // the block the context lies in
    uint32_t mode_epoch;  // the renderer mode change this state was made for
    bool cache_ready;
    bool frame_open;
    bool frame_full;
    uint8_t recheck_turn;  // the share of the tiles the next frame opening looks at
    uint8_t picture_mode;  // ppu_picture_mode at the frame opening (or the last invalidation)
    uint32_t tile_clock;
    uint32_t output_epoch;
    uint16_t mark_clock;
    uint64_t lines_drawn;  // lines drawn rather than kept
    const uint32_t* lut;
    NativeLayerRow* layers;  // 2 maps x 256 rows
    NativeColourKey colour_key;  // what bg_argb and obj_argb were made from
    uint32_t bg_palette[8];      // each background palette's name
    uint32_t bg_colours_epoch;   // advanced whenever one of those changes
    uint32_t obj_colours;        // the object table's name
    uint32_t colour_names, colour_uses;
    uint32_t bg_argb[8][4];
    uint32_t obj_argb[8][4];
    // In the colour mode, the palette memory words the tables were made from.
    bool raw_colours;
    uint64_t bg_raw[8], obj_raw[8];

    // HD picture and margins (allocated once asked for, sized for scale 4).
    int hd_scale;  // latched at frame opening
    int hd_valid_scale;
    int hd_m_valid_scale;
    int margin_lines;
    uint32_t* hd;
    uint32_t* hd_m;
    uint32_t hd_cur_mismatch;
    int16_t hd_cur_x, hd_cur_y;
    PPUNativeHdStats hd_stats;

    // Compare figures.
    uint32_t cur_mismatch;
    int16_t cur_first_x, cur_first_y;
    uint32_t cur_first_expected, cur_first_got;
    PPUNativeCompareStats stats;

    PPUNativeLineState lines[kNativeHeight];
    uint8_t run_of[kNativeHeight];      // the kept run a line lies in, kNoRun none
    NativeLineKey keys[kNativeHeight];

    // Decoded tiles: 64 colour numbers each, row-major, pixel 0 = bit 7.
    uint8_t tile_dirty[kNativeTiles];
    uint64_t dirty_groups;  // bit g: a tile of group g may be dirty
    uint32_t group_changed_at[kNativeTiles >> kTileGroupShift];  // the tile clock of a group's last change
    uint32_t tile_changed_at[kNativeTiles];
    uint16_t tile_mark[kNativeTiles];  // mark_clock where the line being drawn read it
    uint8_t tile_px[kNativeTiles][64];
    uint8_t tile_shadow[kNativeTiles][16];
    uint64_t tile_hash[kNativeTiles];

    NativeLineDetail key_details[kNativeHeight];
    NativeRunMemo runs[kNativeHeight];  // by first line

    // The line being drawn: colour number, palette << 2 and map priority 0x20
    // per column; with replacements or the HD check, also each pixel's source.
    uint8_t line_mix[kNativeWidth];
    NativeBgPixel bg[kNativeWidth];
    NativeSpritePixel sprite[kNativeWidth];
    NativeSpritePixel clear_sprite[kNativeWidth];  // first transparent sprite pixel
    NativePaletteName bg_names[8][kNativePaletteNames];
    NativeColourName obj_names[kNativeColourNames];

    const PPUNativeHdTile* hd_for[2 * kNativeTiles];
    uint32_t hd_for_gen[2 * kNativeTiles];
    double fade_key[PPU_NATIVE_MARGIN_COLUMNS];
    uint8_t fade_lut[PPU_NATIVE_MARGIN_COLUMNS][256];
};

// Whether the background pixel `bg` keeps its column over the sprite pixel `sp`.
inline bool ppu_native_behind(PPUPictureMode mode, uint8_t lcdc, const NativeBgPixel& bg, const NativeSpritePixel& sp) {
    if (bg.color == 0) return false;
    if (mode != PPU_PICTURE_COLOUR) return sp.priority != 0;
    return (lcdc & 0x01) && (bg.priority || sp.priority);
}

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

// ---- Tile dumps and scene capture (ppu_native_collect.cpp) --------------------
// Whether the lines of `ctx` are to be collected from: dumping on, or its
// capture running. Lines are then all drawn, with each pixel's source.
bool ppu_native_collecting(const GBContext* ctx);
// Set once dumping or a capture was ever on: until then every line start
// knows without asking that nothing collects.
extern bool g_ppu_native_collector_used;
inline bool ppu_native_collecting_now(const GBContext* ctx) {
    return g_ppu_native_collector_used && ppu_native_collecting(ctx);
}
// The scene state at a frame opening (full: on line 0) and at a frame end.
void ppu_native_scene_open_frame(const GBContext* ctx, const PPUState* ppu, bool full);
void ppu_native_scene_end_frame(const GBContext* ctx, bool full);
// The dump and scene steps for line `line` just drawn (bg, sprite and
// clear_sprite of `s` filled), with the OAM entries `sprite_mask` on it.
void ppu_native_collect_line(PPUNativeContext* s, const PPUState* ppu, const GBContext* ctx, int line,
                             PPUPictureMode mode, uint64_t sprite_mask);
// Whether a 256-wide capture of `ctx` runs: it takes the widescreen records.
bool ppu_native_scene_wide(const GBContext* ctx);
// Columns 0-47 and 208-255 of line LY of the capture from the records.
void ppu_native_scene_margin_line(PPUNativeContext* s, const PPUState* ppu, const GBContext* ctx,
                                  const PPUMarginRecord* records);
// The context goes away: a capture it ran waits for the next full frame.
void ppu_native_scene_forget(const GBContext* ctx);
