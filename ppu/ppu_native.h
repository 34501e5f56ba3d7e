// Native line renderer: draws each visible line at once from a register
// snapshot and a decoded-tile cache. One instance for the whole program.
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

extern "C" {

// Renderer modes: 0 dot renderer only, 1 native only, 2 both and compare.
void ppu_native_set_mode(int mode);
int ppu_native_get_mode();
const char* ppu_native_mode_name(int mode);

void ppu_native_begin_line(PPUState* ppu, GBContext* ctx);
void ppu_native_end_line(PPUState* ppu, GBContext* ctx);
void ppu_native_end_frame(PPUState* ppu, GBContext* ctx);

// `offset` is 0x0000-0x1FFF inside `bank`.
void ppu_native_on_vram_write(int bank, uint16_t offset);
void ppu_native_invalidate_all();
uint32_t ppu_native_vram_map_generation();
const PPUNativeLineState* ppu_native_line_states();
const PPUNativeCompareStats* ppu_native_compare_stats();
void ppu_native_reset_compare_stats();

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
int ppu_native_hd_tile_count();
void ppu_native_hd_set_tiles_enabled(bool on);
bool ppu_native_hd_get_tiles_enabled();
// Self-check: HD pixels drawn without a replacement against the plain picture.
void ppu_native_set_hd_check(bool on);
bool ppu_native_get_hd_check();
const PPUNativeHdStats* ppu_native_hd_stats();
void ppu_native_reset_hd_stats();

// ---- Tile dumps and scene capture -------------------------------------------
void ppu_native_set_tile_dump(bool on);
bool ppu_native_get_tile_dump();
// Tiles seen since the last reset; the reset also empties the queue.
uint32_t ppu_native_tile_dump_seen();
void ppu_native_reset_tile_dump();
// True while a requested capture is waiting or being taken.
bool ppu_native_scene_capture_pending();

}  // extern "C"
