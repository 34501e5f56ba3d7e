// Native line renderer: draws each visible line at once from a register
// snapshot and a decoded-tile cache, and beside it an HD picture two to four
// times larger in which tiles with a loaded replacement come from it.
//
// The mode, the HD scale request, the replacement table and the switches are
// one set for the whole program. The drawing state (tile cache, pictures,
// line records, compare and HD figures) belongs to each context: two
// machines never see each other's VRAM. Readers without a context answer for
// the context that last opened a frame.
#pragma once

#include <cstdint>

struct GBContext;
struct PPUState;

#pragma pack(push, 1)
// Register snapshot of one visible line.
struct PPUNativeLineState {
    uint8_t lcdc;
    uint8_t scx;
    uint8_t scy;
    uint8_t wx;
    uint8_t wy;
    uint8_t bgp;
    uint8_t obp0;
    uint8_t obp1;
    uint8_t window_line;
    uint8_t flags;   // bit 0: window shown on this line
    uint32_t camera; // cartridge RAM 0x900-0x903 big-endian: camera Y high half, X low half
};
#pragma pack(pop)
static_assert(sizeof(PPUNativeLineState) == 14);

struct PPUNativeCompareStats {
    uint64_t frames_compared;
    uint64_t frames_with_differences;
    uint32_t last_frame_differing_pixels;
    uint64_t last_differing_frame;
    int32_t first_difference_position; // y << 16 | x, -1 none
    uint32_t first_expected_argb;      // dot renderer
    uint32_t first_got_argb;           // native renderer
    uint64_t unnotified_tile_changes;
};

struct PPUNativeHdStats {
    uint64_t frames_checked;
    uint64_t frames_with_differences;
    uint64_t differing_subpixels;
    int32_t first_difference_position; // y << 16 | x of the last differing frame, -1 none
};

// One slot of the replacement table.
struct PPUNativeHdTile {
    uint64_t key;        // 0: empty
    uint32_t* pixels;    // size x size ARGB, row-major, owned by the table
    uint16_t size;
    uint8_t has_reference_colors;
    uint32_t reference_colors[4];
};

// One side-column pixel of a widescreen line, as the widescreen renderer
// hands it over: 48 left columns, then 48 right ones.
struct PPUMarginRecord {
    uint32_t final_argb;   // as drawn in the widescreen buffer (faded)
    uint32_t base_argb;    // background colour before fading
    uint32_t object_argb;  // object pixel, or colour 0 of its palette when only transparent
    double fade;           // this column's factor, 0..1
    uint16_t bg_tile;      // tile index + 1 (bank * 384 + tile), 0 none
    uint16_t obj_tile;     // likewise
    uint8_t bg_position;   // bits 0-2 column, 3-5 row in the tile, bit 6 X flip, bit 7 Y flip
    uint8_t bg_color;      // 0-3
    uint8_t bg_palette;    // 0-7
    uint8_t obj_position;  // same layout
    uint8_t obj_color;     // 0: no opaque object pixel
    uint8_t obj_palette;   // 0-7
    uint8_t fade_flag;
};

// One tile shown with one palette: a record of the dump queue and of a
// scene's tile list.
struct PPUNativeTileDump {
    uint8_t kind;           // 'b' background or window, 'o' object
    uint64_t tile_hash;     // gbrt_fnv1a64 of the tile's 16 VRAM bytes, for both kinds
    uint32_t palette_hash;  // 32-bit FNV-1a of the palette's four RGB555 words, little-endian
    uint8_t colors[64];     // colour numbers 0-3, row-major, pixel 0 the leftmost of the unflipped tile
    uint32_t argb[4];       // the palette's colours; colour 0 of an object tile has alpha 0
};

constexpr int PPU_NATIVE_SCENE_PLANE = 256 * 144;
constexpr int PPU_NATIVE_SCENE_MAX_TILES = 4096;
constexpr uint16_t PPU_NATIVE_SCENE_NO_TILE = 0xFFFF;

// One captured frame as layers, each plane used with row stride = width.
struct PPUNativeScene {
    uint16_t width;   // 160, or 256 when the widescreen was on at the capture's start
    uint16_t height;  // 144
    uint32_t bg_colors[PPU_NATIVE_SCENE_PLANE];   // the background's own colour, also under objects
    uint32_t obj_colors[PPU_NATIVE_SCENE_PLANE];  // 0 where no object pixel
    uint16_t bg_tiles[PPU_NATIVE_SCENE_PLANE];    // index into `tiles`, PPU_NATIVE_SCENE_NO_TILE none
    uint16_t obj_tiles[PPU_NATIVE_SCENE_PLANE];
    uint8_t bg_positions[PPU_NATIVE_SCENE_PLANE];  // bits 0-2 column, 3-5 row in the cell, 6 X flip, 7 Y flip
    uint8_t obj_positions[PPU_NATIVE_SCENE_PLANE];
    uint32_t tile_count;  // at most PPU_NATIVE_SCENE_MAX_TILES
    PPUNativeTileDump tiles[PPU_NATIVE_SCENE_MAX_TILES];
};

constexpr int PPU_NATIVE_MAX_HD_SCALE = 4;
constexpr int PPU_NATIVE_MARGIN_COLUMNS = 96;
constexpr int PPU_NATIVE_HD_TABLE_SLOTS = 16384;
constexpr int PPU_NATIVE_HD_MAX_TILES = 8192;
// Pixel memory of the whole table: room for a full table of 64x64 tiles.
constexpr uint64_t PPU_NATIVE_HD_MAX_TABLE_BYTES = uint64_t(256) << 20;
constexpr uint64_t PPU_NATIVE_OBJECT_KEY_XOR = 0xD1B54A32D192ED03ull;

extern "C" {

// ---- Renderer ---------------------------------------------------------------
// Modes: 0 dot renderer only (the start), 1 native only, 2 both and compare.
// Any value outside 0-2 means 0. A change closes every open frame and drops
// every tile cache.
void ppu_native_set_mode(int mode);
int ppu_native_get_mode();
const char* ppu_native_mode_name(int mode);

void ppu_native_begin_line(PPUState* ppu, GBContext* ctx);
void ppu_native_end_line(PPUState* ppu, GBContext* ctx);
void ppu_native_end_frame(PPUState* ppu, GBContext* ctx);
// Lines first .. first + count - 1 of a run the controller took at once,
// each as the one before but for LY and, with `window_step`, the window line
// (one more a line): their line starts and, after the dot renderer drew
// them, their line ends. LY and the window line are left as they were.
void ppu_native_alike_lines(PPUState* ppu, GBContext* ctx, int first, int count, bool window_step);

// `offset` is 0x0000-0x1FFF inside `bank`.
void ppu_native_on_vram_write(GBContext* ctx, int bank, uint16_t offset);
// VRAM or the pictures were replaced other than through the bus (state load).
void ppu_native_invalidate_all(GBContext* ctx);
// Frees the context's drawing state (context destruction).
void ppu_native_context_destroy(GBContext* ctx);

uint32_t ppu_native_vram_map_generation();
const PPUNativeLineState* ppu_native_line_states();
const PPUNativeCompareStats* ppu_native_compare_stats();
void ppu_native_reset_compare_stats();

// The same for one context (zeroed figures for a context never drawn).
uint32_t ppu_native_vram_map_generation_of(const GBContext* ctx);
const PPUNativeLineState* ppu_native_line_states_of(const GBContext* ctx);
const PPUNativeCompareStats* ppu_native_compare_stats_of(const GBContext* ctx);
const PPUNativeHdStats* ppu_native_hd_stats_of(const GBContext* ctx);
const uint32_t* ppu_native_hd_frame_of(const GBContext* ctx, int* scale_out);
const uint32_t* ppu_native_hd_margin_frame_of(const GBContext* ctx, int* scale_out);
bool ppu_native_margins_wanted_of(const GBContext* ctx);

// ---- HD frame and replacement tiles -----------------------------------------
// Scale 1-4 (clamped), taken when the next frame opens.
void ppu_native_set_hd_scale(int scale);
int ppu_native_get_hd_scale();
// The last completed full HD picture (160s x 144s, stride 160s) and its scale
// s >= 2; null (scale 0) when there is none.
const uint32_t* ppu_native_hd_frame(int* scale_out);
// The HD side margins (96s x 144s: left 48s columns, then right), when all 144
// lines of the last full frame had them.
const uint32_t* ppu_native_hd_margin_frame(int* scale_out);

// kind 'b' background or 'o' object; hash = gbrt_fnv1a64 of the tile's 16
// bytes; size 8-512, a multiple of 8; pixels size x size ARGB (copied);
// reference colours null or four ARGB words. Returns 1, or 0 with the table
// unchanged (bad argument, full table, pixel memory cap, no memory).
int ppu_native_hd_add_tile(int kind, uint64_t hash, int size, const uint32_t* pixels, const uint32_t* ref_colors);
void ppu_native_hd_clear_tiles();
int ppu_native_hd_tile_count();
void ppu_native_hd_set_tiles_enabled(bool on);
bool ppu_native_hd_get_tiles_enabled();

// Self-check: HD pixels drawn without a replacement against the plain picture.
void ppu_native_set_hd_check(bool on);
bool ppu_native_get_hd_check();
const PPUNativeHdStats* ppu_native_hd_stats();
void ppu_native_reset_hd_stats();

// HD margins and the sides of a 256-wide scene, from the widescreen
// renderer's records of each line.
bool ppu_native_margins_wanted();
void ppu_native_margin_line(PPUState* ppu, GBContext* ctx, const PPUMarginRecord* records);

// ---- Tile dumps and scene capture ---------------------------------------------
// While dumping is on (off at start), every distinct tile the renderer shows
// is queued once, with the palette of its first sighting. The queue holds 512
// records and the seen-set 32,768 tiles: a tile met while either is full is
// not marked and is queued when it shows again.
void ppu_native_set_tile_dump(bool on);
bool ppu_native_get_tile_dump();
// Moves up to `max` queued records, oldest first, into `out`; returns how many.
int ppu_native_take_tile_dumps(PPUNativeTileDump* out, int max);
uint32_t ppu_native_tile_dump_seen();
// Empties the seen-set and the queue.
void ppu_native_reset_tile_dump();

// A requested capture starts at the next frame drawn from its line 0 and is
// ready at that frame's end; a ready scene requested again is discarded.
void ppu_native_request_scene_capture();
bool ppu_native_scene_capture_pending();
// The ready scene (then idle), valid until the next capture starts; else null.
PPUNativeScene* ppu_native_take_scene();

}  // extern "C"
