// Stand-ins for the native renderer's tile dumps and scene state until they
// are built: the switch keeps what it is set to; nothing is dumped or
// captured. Delete each with its real code.
#include "ppu/ppu_native.h"

#define STANDIN __attribute__((weak))

namespace {
bool s_tile_dump = false;
}  // namespace

STANDIN void ppu_native_set_tile_dump(bool on) { s_tile_dump = on; }
STANDIN bool ppu_native_get_tile_dump() { return s_tile_dump; }
STANDIN uint32_t ppu_native_tile_dump_seen() { return 0; }
STANDIN void ppu_native_reset_tile_dump() {}
STANDIN bool ppu_native_scene_capture_pending() { return false; }
