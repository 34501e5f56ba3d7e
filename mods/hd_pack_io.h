// Mods: content sources in the "mods" folder beside the program (".o2r" zip
// archives, then the loose folders "hd/" and "music/"), reading files across
// them, and loading their HD replacement tiles into the native renderer.
// Main thread only. Path text is UTF-8. Returned texts stay valid until the
// next call that changes them (a scan, a load, a base-folder change).
#pragma once
#include <cstddef>
#include <cstdint>

// Folders: base/mods/dump, base/mods/scenes, base/mods/hd and base/mods. A
// null or empty base means the working folder.
void hd_pack_io_set_base_dir(const char* folder);
const char* hd_pack_io_dump_dir();
const char* hd_pack_io_scene_dir();
const char* hd_pack_io_pack_dir();
const char* hd_pack_io_mods_dir();

// Rescans the sources and reloads the HD tiles of the enabled ones; the
// number of tiles in the renderer's table afterwards.
int hd_pack_io_load_pack();
// The last load's status line.
const char* hd_pack_io_pack_status();
// Raised at the start of every load.
int hd_pack_io_generation();

// The sources of the last scan, by index; out of range gives "" or 0.
int hd_pack_io_mod_count();
const char* hd_pack_io_mod_name(int index);
const char* hd_pack_io_mod_info(int index);
int hd_pack_io_mod_is_folder(int index);
int hd_pack_io_mod_enabled(int index);
// Switches a source and reloads the tiles (no rescan).
void hd_pack_io_set_mod_enabled(int index, int enabled);

// Names of switched-off sources, as the preferences file keeps them.
void hd_pack_io_clear_disabled_names();
void hd_pack_io_add_disabled_name(const char* name);
int hd_pack_io_disabled_count();
const char* hd_pack_io_disabled_name(int index);

// Every file of the enabled sources, in source order: the source's index and
// name and the file's path inside it ("hd/..." and "music/..." for the loose
// folders, the entry name for archives). The visitor must not rescan.
using HdPackIoFileVisitor = void (*)(int source, const char* source_name, const char* relpath, void* user);
void hd_pack_io_list_files(HdPackIoFileVisitor visit, void* user);

// One file of a source, by a path as the listing gives it: a malloc block
// the caller frees, or NULL. `size` (may be NULL) gets its length, 0 on
// failure. Paths that could leave the source are refused.
void* hd_pack_io_read_file(int source, const char* name, size_t* size);

// ---- Tools for pack authors ---------------------------------------------------
// Files go under the dump and scene folders, each written under a stage name
// and renamed whole; terminal lines are Portuguese.
struct PPUNativeScene;

// Writes up to `max_records` queued tiles as base/mods/dump/<kind>_<hash>.png
// (names already present are skipped); the number of files written.
int hd_pack_io_flush_dumps(int max_records);
// Writes a captured frame as scene_NNN.json and its six pictures: N, or -1
// when the JSON could not be written (or the record is past its limits).
int hd_pack_io_write_scene(const PPUNativeScene* scene);
// Dump files written since start, and the scene folder / stem of the last
// scene ("" before).
uint32_t hd_pack_io_dumped_total();
const char* hd_pack_io_last_scene();

// Sprite-pose recorder: while active, the host feeds it a capture every
// frame; stopping writes the sheet sprites_NNN (its number, or -1).
void hd_pack_io_sprite_rec_start();
int hd_pack_io_sprite_rec_stop();
int hd_pack_io_sprite_rec_active();
// Keeps only groups centred in the rectangle (160x144 screen coordinates)
// while the low byte of `on` is set.
void hd_pack_io_sprite_rec_set_rect(int on, int x, int y, int w, int h);
void hd_pack_io_sprite_rec_feed(const PPUNativeScene* scene);
uint32_t hd_pack_io_sprite_rec_frames();
uint32_t hd_pack_io_sprite_rec_pose_count();
const char* hd_pack_io_sprite_rec_last();
