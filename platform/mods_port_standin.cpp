// Stand-ins for the mods, the port interface and the native renderer's HD
// frame and scene capture, which are not built yet: no packs, no port
// module, no HD frame, no scenes. Delete each with its real code.
#include "platform/host_calls_out.h"
#include "platform/host_port.h"

#define STANDIN __attribute__((weak))

STANDIN void hd_pack_io_set_base_dir(const char*) {}
STANDIN void hd_pack_io_load_pack() {}
STANDIN int hd_pack_io_generation() { return 0; }
STANDIN void hd_pack_io_flush_dumps(int) {}
STANDIN void hd_pack_io_write_scene(PPUNativeScene*) {}
STANDIN bool hd_pack_io_sprite_rec_active() { return false; }
STANDIN void hd_pack_io_sprite_rec_set_rect(bool, int, int, int, int) {}
STANDIN void hd_pack_io_sprite_rec_feed(PPUNativeScene*) {}

extern "C" {
STANDIN bool ppu_native_hd_get_tiles_enabled() { return true; }
STANDIN int ppu_native_hd_tile_count() { return 0; }
STANDIN void ppu_native_set_hd_scale(int) {}
STANDIN const uint32_t* ppu_native_hd_frame(int* scale_out) {
  if (scale_out) *scale_out = 0;
  return nullptr;
}
STANDIN const uint32_t* ppu_native_hd_margin_frame(int* scale_out) {
  if (scale_out) *scale_out = 0;
  return nullptr;
}
STANDIN PPUNativeScene* ppu_native_take_scene() { return nullptr; }
STANDIN void ppu_native_request_scene_capture() {}
}  // extern "C"

#if !__has_include("extensions/gbrt_port.h")
STANDIN int gbrt_port_input(GBContext* ctx, const GBPortInputEvent* event) {
  if (!ctx) return 6;
  if (!event || event->type > 10) return 1;
  return 6;
}
STANDIN GBPortSnapshot* gbrt_port_snapshot(GBPortSnapshot* out, GBContext*) {
  if (out) *out = GBPortSnapshot{};
  return out;
}
#endif
