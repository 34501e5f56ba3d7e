// Stand-ins for the mod tools and the native renderer's scene capture, which
// are not built yet: no dumps, no scenes.
// Delete each with its real code.
#include "platform/host_calls_out.h"

#define STANDIN __attribute__((weak))

STANDIN void hd_pack_io_flush_dumps(int) {}
STANDIN void hd_pack_io_write_scene(PPUNativeScene*) {}
STANDIN bool hd_pack_io_sprite_rec_active() { return false; }
STANDIN void hd_pack_io_sprite_rec_set_rect(bool, int, int, int, int) {}
STANDIN void hd_pack_io_sprite_rec_feed(PPUNativeScene*) {}

STANDIN uint32_t hd_pack_io_dumped_total() { return 0; }
STANDIN const char* hd_pack_io_last_scene() { return ""; }
STANDIN void hd_pack_io_sprite_rec_start() {}
STANDIN int hd_pack_io_sprite_rec_stop() { return -1; }
STANDIN uint32_t hd_pack_io_sprite_rec_frames() { return 0; }
STANDIN uint32_t hd_pack_io_sprite_rec_pose_count() { return 0; }
STANDIN const char* hd_pack_io_sprite_rec_last() { return ""; }

extern "C" {
STANDIN PPUNativeScene* ppu_native_take_scene() { return nullptr; }
STANDIN void ppu_native_request_scene_capture() {}
}  // extern "C"
