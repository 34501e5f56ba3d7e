// Stand-ins for the native renderer's HD frame, HD tiles and self-check,
// tile dumps and scene state until they are built: the switches keep what
// they are set to; there is no HD picture, no tile, nothing is checked,
// dumped or captured. Delete each with its real code.
#include "ppu/ppu_native.h"

#define STANDIN __attribute__((weak))

namespace {
bool s_hd_tiles = true;
bool s_hd_check = false;
bool s_tile_dump = false;
PPUNativeHdStats s_hd_stats = {0, 0, 0, -1};
}  // namespace

STANDIN void ppu_native_set_hd_scale(int) {}
STANDIN int ppu_native_get_hd_scale() { return 1; }
STANDIN const uint32_t* ppu_native_hd_frame(int* scale_out) {
  if (scale_out) *scale_out = 0;
  return nullptr;
}
STANDIN const uint32_t* ppu_native_hd_margin_frame(int* scale_out) {
  if (scale_out) *scale_out = 0;
  return nullptr;
}
STANDIN int ppu_native_hd_tile_count() { return 0; }
STANDIN void ppu_native_hd_set_tiles_enabled(bool on) { s_hd_tiles = on; }
STANDIN bool ppu_native_hd_get_tiles_enabled() { return s_hd_tiles; }
STANDIN void ppu_native_set_hd_check(bool on) { s_hd_check = on; }
STANDIN bool ppu_native_get_hd_check() { return s_hd_check; }
STANDIN const PPUNativeHdStats* ppu_native_hd_stats() { return &s_hd_stats; }
STANDIN void ppu_native_reset_hd_stats() { s_hd_stats = {0, 0, 0, -1}; }

STANDIN void ppu_native_set_tile_dump(bool on) { s_tile_dump = on; }
STANDIN bool ppu_native_get_tile_dump() { return s_tile_dump; }
STANDIN uint32_t ppu_native_tile_dump_seen() { return 0; }
STANDIN void ppu_native_reset_tile_dump() {}
STANDIN bool ppu_native_scene_capture_pending() { return false; }
