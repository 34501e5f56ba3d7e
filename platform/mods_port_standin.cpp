// Stand-ins for the mods and the native renderer's scene capture, which are
// not built yet: no packs, no scenes.
// Delete each with its real code.
#include "platform/host_calls_out.h"

#define STANDIN __attribute__((weak))

STANDIN void hd_pack_io_set_base_dir(const char*) {}
STANDIN void hd_pack_io_load_pack() {}
STANDIN int hd_pack_io_generation() { return 0; }
STANDIN void hd_pack_io_flush_dumps(int) {}
STANDIN void hd_pack_io_write_scene(PPUNativeScene*) {}
STANDIN bool hd_pack_io_sprite_rec_active() { return false; }
STANDIN void hd_pack_io_sprite_rec_set_rect(bool, int, int, int, int) {}
STANDIN void hd_pack_io_sprite_rec_feed(PPUNativeScene*) {}

// No mod source is ever found.
STANDIN const char* hd_pack_io_pack_status() { return ""; }
STANDIN int hd_pack_io_mod_count() { return 0; }
STANDIN const char* hd_pack_io_mod_name(int) { return ""; }
STANDIN const char* hd_pack_io_mod_info(int) { return ""; }
STANDIN int hd_pack_io_mod_is_folder(int) { return 0; }
STANDIN int hd_pack_io_mod_enabled(int) { return 0; }
STANDIN void hd_pack_io_set_mod_enabled(int, int) {}
STANDIN const char* hd_pack_io_mods_dir() { return "mods"; }
STANDIN const char* hd_pack_io_dump_dir() { return "mods/dump"; }
STANDIN const char* hd_pack_io_scene_dir() { return "mods/scenes"; }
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
