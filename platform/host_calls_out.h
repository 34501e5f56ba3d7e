// Operations the host calls that are not built yet (later host pieces, the
// mods and the port interface). Each has a weak stand-in that keeps today's
// behaviour (platform/*_standin.cpp) until its own code lands.
#pragma once
#include <SDL.h>

#include <cstdint>

struct GBContext;
struct PPUNativeScene;

// Settings menu and overlay (drawn inside the Dear ImGui frame).
void render_settings_menu();
void render_overlay();

// Mods (music: mods/music_replace.h).
void hd_pack_io_set_base_dir(const char* dir);
void hd_pack_io_load_pack();
int hd_pack_io_generation();
void hd_pack_io_flush_dumps(int max_tiles);
void hd_pack_io_write_scene(PPUNativeScene* scene);
bool hd_pack_io_sprite_rec_active();
void hd_pack_io_sprite_rec_set_rect(bool enabled, int x, int y, int width, int height);
void hd_pack_io_sprite_rec_feed(PPUNativeScene* scene);

// HD frame, HD margins and scene capture of the native renderer (C linkage,
// as the rest of the renderer's interface).
extern "C" {
bool ppu_native_hd_get_tiles_enabled();
int ppu_native_hd_tile_count();
void ppu_native_set_hd_scale(int scale);
const uint32_t* ppu_native_hd_frame(int* scale_out);
const uint32_t* ppu_native_hd_margin_frame(int* scale_out);
PPUNativeScene* ppu_native_take_scene();
void ppu_native_request_scene_capture();
}  // extern "C"
