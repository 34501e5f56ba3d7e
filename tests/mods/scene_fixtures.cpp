/*
 * Builds scene records by hand, reads result files back and makes chosen file renames fail. A
 * scene starts blank, add_tile appends a tile record and returns its index, and draw_tile uses
 * that index to fill the per-pixel arrays, so tiles are added before they are drawn. Rename
 * failures work by swapping one entry of the global file operations table, which ModsFolderTest
 * restores around each test.
 */
#include "scene_fixtures.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "mods/hd_pack_io.h"
#include "mods/hd_pack_io_files.h"
#include "png_writer.h"

std::unique_ptr<PPUNativeScene> blank_scene(int width, int height) {
  auto scene = std::make_unique<PPUNativeScene>();
  scene->width = uint16_t(width);
  scene->height = uint16_t(height);
  // A pixel with no tile needs this marker, because 0 is the index of the first tile.
  std::fill(std::begin(scene->bg_tiles), std::end(scene->bg_tiles), PPU_NATIVE_SCENE_NO_TILE);
  std::fill(std::begin(scene->obj_tiles), std::end(scene->obj_tiles), PPU_NATIVE_SCENE_NO_TILE);
  return scene;
}

uint16_t add_tile(PPUNativeScene& scene, char kind, uint64_t hash, std::array<uint32_t, 4> argb,
                  const uint8_t* numbers) {
  PPUNativeTileDump& t = scene.tiles[scene.tile_count];
  t = {};
  t.kind = uint8_t(kind);
  t.tile_hash = hash;
  for (int p = 0; p < 64; ++p) t.colors[p] = numbers ? numbers[p] : uint8_t(p & 3);
  std::copy(argb.begin(), argb.end(), t.argb);
  return uint16_t(scene.tile_count++);
}

void draw_tile(PPUNativeScene& scene, Layer layer, uint16_t index, int x, int y, uint8_t flips) {
  // A scene size of 0 is taken as the plain 160x144 screen.
  const int w = scene.width ? scene.width : 160;
  const int h = scene.height ? scene.height : 144;
  const PPUNativeTileDump& t = scene.tiles[index];
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      const int px = x + c, py = y + r;
      // The coordinates are signed, so a tile at x = -3 still draws its last five columns.
      if (px < 0 || py < 0 || px >= w || py >= h) continue;
      // Bit 0x80 mirrors the rows and 0x40 the columns of the tile's own picture.
      const int sr = (flips & 0x80) ? 7 - r : r, sc = (flips & 0x40) ? 7 - c : c;
      const uint32_t colour = t.argb[t.colors[sr * 8 + sc] & 3];
      const size_t p = size_t(py) * size_t(w) + size_t(px);
      // The byte keeps the unmirrored cell position: column in bits 0 to 2, row in bits 3 to 5,
      // flips above. Column 2, row 1 with flips 0x40 gives 0x4A, while the colour comes from tile
      // column 5.
      const uint8_t info = uint8_t(c | r << 3 | flips);
      if (layer == Layer::bg) {
        scene.bg_tiles[p] = index;
        scene.bg_positions[p] = info;
        scene.bg_colors[p] = colour;
      } else {
        scene.obj_tiles[p] = index;
        scene.obj_positions[p] = info;
        scene.obj_colors[p] = colour;
      }
    }
  }
}

bool read_png(const std::string& path, ArgbPicture& picture) {
  picture.pixels = read_png_argb(path, &picture.width, &picture.height);
  return !picture.pixels.empty();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {
const char* s_failing_part = "";
int s_failing_error = 0;
}  // namespace

void fail_commits_of(const char* part, int error) {
  // The pointer is kept, not the text, so the string must live as long as the failing rename is
  // installed.
  s_failing_part = part;
  s_failing_error = error;
  hd_mods::g_file_ops.replace = [](const char* from, const char* to) {
    // The search covers the whole destination path, so a match in a folder name fails the rename
    // as well.
    if (std::strstr(to, s_failing_part)) {
      errno = s_failing_error;
      return -1;
    }
    return std::rename(from, to);
  };
}

void ModsFolderTest::SetUp() {
  hd_pack_io_set_base_dir(base.base().string().c_str());
  scenes = hd_pack_io_scene_dir();
  // Undoes a failing rename a test may have installed; TearDown does the same for tests outside
  // this fixture.
  hd_mods::g_file_ops = kGBFileOps;
}

void ModsFolderTest::TearDown() { hd_mods::g_file_ops = kGBFileOps; }
