// Operations the host calls that are not built yet (later host pieces and
// the mods). Each has a weak stand-in that keeps today's
// behaviour (platform/*_standin.cpp) until its own code lands.
#pragma once
#include <SDL.h>

#include <cstddef>
#include <cstdint>

struct GBContext;
struct PPUNativeScene;

// Mods (music: mods/music_replace.h).
void hd_pack_io_set_base_dir(const char* dir);
void hd_pack_io_load_pack();
int hd_pack_io_generation();
void hd_pack_io_flush_dumps(int max_tiles);
void hd_pack_io_write_scene(PPUNativeScene* scene);
bool hd_pack_io_sprite_rec_active();
void hd_pack_io_sprite_rec_set_rect(bool enabled, int x, int y, int width, int height);
void hd_pack_io_sprite_rec_feed(PPUNativeScene* scene);

// Mod sources: the last load's status, the sources by index, the folders.
const char* hd_pack_io_pack_status();
int hd_pack_io_mod_count();
const char* hd_pack_io_mod_name(int index);
const char* hd_pack_io_mod_info(int index);
int hd_pack_io_mod_is_folder(int index);
int hd_pack_io_mod_enabled(int index);
// Switches a source and reloads the tiles.
void hd_pack_io_set_mod_enabled(int index, int enabled);
const char* hd_pack_io_mods_dir();
const char* hd_pack_io_dump_dir();
const char* hd_pack_io_scene_dir();
// Tile dumps and scenes written so far.
uint32_t hd_pack_io_dumped_total();
const char* hd_pack_io_last_scene();
// Sprite-pose recorder.
void hd_pack_io_sprite_rec_start();
// The sheet number written, or -1.
int hd_pack_io_sprite_rec_stop();
uint32_t hd_pack_io_sprite_rec_frames();
uint32_t hd_pack_io_sprite_rec_pose_count();
const char* hd_pack_io_sprite_rec_last();

// Scene capture of the native renderer (C linkage, as the rest of the
// renderer's interface in ppu/ppu_native.h).
extern "C" {
PPUNativeScene* ppu_native_take_scene();
void ppu_native_request_scene_capture();
}  // extern "C"
