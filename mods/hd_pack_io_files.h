// The pack authors' tools inside the mods: tile dumps, scene files and the
// sprite-pose recorder, with the PNG writer and grade painter they share.
// For the tests; the program uses them through mods/hd_pack_io.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ppu/ppu_native.h"
#include "runtime/gbrt_file.h"

namespace hd_mods {

// The steps of every file the tools write (stage, commit, folder sync);
// tests replace entries to make one step fail.
extern GBFileOps g_file_ops;

// Dumps stop once the dump folder holds this many files; scene and sheet
// numbers end at 999.
constexpr uint32_t k_max_dump_files = 65536;
constexpr int k_max_capture_number = 999;
// What a scene record can hold: larger sizes or counts are refused.
constexpr int k_scene_max_width = 256;
constexpr int k_scene_max_height = 144;
constexpr uint32_t k_scene_max_tiles = PPU_NATIVE_SCENE_MAX_TILES;
// The recorder keeps at most this many poses, on a sheet of at most this
// many rows at 1x.
constexpr uint32_t k_rec_max_poses = 2000;
constexpr int64_t k_sheet_max_rows = 4096;

// An ARGB picture enlarged `scale` times as an 8-bit RGBA PNG, staged and
// committed; true only once the file holds the whole picture.
bool write_rgba_png(const std::string& path, const uint32_t* argb, int width, int height, int scale);
// The 4x outline-and-label picture of the tile placements of one layer.
bool write_grade_png(const std::string& path, int width, int height, const uint16_t* refs, const uint8_t* info,
                     const PPUNativeTileDump* tiles, uint32_t count);
// A whole file staged and committed (the folder is not synced).
bool write_file_staged(const std::string& path, const void* data, size_t size);
// Syncs the folder that holds `path`, once per batch of files.
void sync_folder_of(const std::string& path);

// The scene-file text: `extra` lines go between the version and the width.
// References at or past `count` are written as -1.
std::string scene_json(const char* extra, int width, int height, const PPUNativeTileDump* tiles, uint32_t count,
                       const uint16_t* bg_tile, const uint8_t* bg_info, const uint16_t* obj_tile,
                       const uint8_t* obj_info);
// The scene's width and height after the defaults; false when they or its
// tile count pass what the record holds, or a tile's kind is not 'b' or 'o'.
bool scene_usable(const PPUNativeScene& scene, int& width, int& height);
// Creates the folder with its parents; false with a line when it cannot.
bool make_folder(const std::string& folder);
// The first number from 1 whose stem ("scene_%03d" ...) + ".json" is absent
// in `folder`, with that stem; -1 past 999.
int first_free_number(const std::string& folder, const char* stem_format, std::string& stem);

// One capture's files in the scene folder (a scene or a sprite sheet): its
// pictures, each failure told and remembered, then its JSON, committed last.
struct CaptureFiles {
  int number = -1;
  std::string stem;  // "scene_001", ...
  std::string base;  // folder / stem
  bool picture_failed = false;
  // Makes the folder and takes the first free number; false with a line
  // when it cannot (`what`: "a cena", "a folha").
  bool begin(const char* stem_format, const char* what);
  std::string path(const char* suffix) const { return base + suffix; }
  // The result of writing the picture `suffix`.
  void picture(const char* suffix, bool written);
  // The JSON `build` makes; false with "Falha ao gravar" when it could not
  // be made or committed. The folder is synced either way.
  bool json(const std::function<std::string()>& build);
};

// The dump flush with another queue, and the folder's file limit.
int flush_dumps_from(int max, int (*take)(PPUNativeTileDump* out, int max));
void set_dump_file_limit(uint32_t files);

}  // namespace hd_mods

namespace hd_mods {

// Poses placed on shelves of a sheet, in order, 4 pixels apart and from
// the edges: a pose goes right of the last one when it fits the width,
// else at the start of a new shelf below the tallest of the current one.
struct SheetShelves {
  int64_t x = 4, y = 4, shelf = 0;
  struct Place {
    int64_t x, y;
  };
  Place place(int64_t w, int64_t h, int64_t sheet_width);
  // The sheet's height with every pose placed so far.
  int64_t height() const { return y + shelf + 4; }
};
// The sheet is at least this wide, and 8 wider than its widest pose.
constexpr int64_t k_sheet_min_width = 320;

}  // namespace hd_mods
