// Operations the host calls that are not built yet (later host pieces and
// the mods). Each has a weak stand-in that keeps today's
// behaviour (platform/*_standin.cpp) until its own code lands.
#pragma once
#include <SDL.h>

#include <cstddef>
#include <cstdint>

#include "mods/hd_pack_io.h"

struct GBContext;
struct PPUNativeScene;

// Mod tools (sources and HD tiles: mods/hd_pack_io.h; music: mods/music_replace.h).
void hd_pack_io_flush_dumps(int max_tiles);
void hd_pack_io_write_scene(PPUNativeScene* scene);
bool hd_pack_io_sprite_rec_active();
void hd_pack_io_sprite_rec_set_rect(bool enabled, int x, int y, int width, int height);
void hd_pack_io_sprite_rec_feed(PPUNativeScene* scene);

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
