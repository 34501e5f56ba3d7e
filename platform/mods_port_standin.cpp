// Stand-ins for the mod tools, which are not built yet: no dumps or scenes
// written, no sprite poses.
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

