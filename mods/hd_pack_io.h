// Mods: content sources in the "mods" folder beside the program (".o2r" zip
// archives, then the loose folders "hd/" and "music/"), reading files across
// them, and loading their HD replacement tiles into the native renderer.
// Main thread only. Path text is UTF-8. Returned texts stay valid until the
// next call that changes them (a scan, a load, a base-folder change).
#pragma once
#include <cstddef>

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
