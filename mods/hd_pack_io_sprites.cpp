// The sprite-pose recorder: every distinct arrangement of object tiles the
// game shows while recording is on (mirror images counting as seen), packed
// onto one sheet written like a scene. Main thread only.
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mods/hd_pack_io.h"
#include "mods/hd_pack_io_files.h"

namespace fs = std::filesystem;

namespace hd_mods {

// A pose wider than the room left closes the current shelf: y drops by the tallest pose plus 4, so
// the next pose starts at x = 4. On a 320-wide sheet a first 16x24 pose lands at (4, 4) and moves
// x to 24; a 300-wide one then needs 24 + 300 + 4 = 328, so it goes to (4, 32). Places depend on
// call order, so the same poses in the same order and width give the same layout.
SheetShelves::Place SheetShelves::place(int64_t w, int64_t h, int64_t sheet_width) {
  if (x + w + 4 <= sheet_width) {
    const Place at = {x, y};
    shelf = std::max(shelf, h);
    x += w + 4;
    return at;
  }
  y += shelf + 4;
  shelf = h;
  x = 4 + w + 4;
  return {4, y};
}

}  // namespace hd_mods

using namespace hd_mods;

namespace {

// Three row-major planes of w * h entries. Cells of the box outside the group keep colour 0 and no
// tile. `tiles` first holds the scene's own indices, and consider() turns them into indices of
// g_rec_tiles before the pose is stored.
struct RecPose {
  int w = 0, h = 0;
  std::vector<uint32_t> colors;
  std::vector<uint16_t> tiles;
  std::vector<uint8_t> info;
};

bool g_rec_active = false;
uint32_t g_rec_frames = 0;
bool g_rec_rect_on = false;
// The filter rectangle counts x from the left edge of the middle 160 columns, not from the edge of
// a wider scene.
int g_rec_rx = 40, g_rec_ry = 24, g_rec_rw = 80, g_rec_rh = 96;
std::vector<RecPose> g_rec_poses;
// Holds two signatures for each stored pose, its own and its mirror image's.
std::unordered_set<uint64_t> g_rec_sigs;
std::vector<PPUNativeTileDump> g_rec_tiles;
std::unordered_map<uint64_t, uint16_t> g_rec_tile_map;
// Scratch for flood(): one mark per scene pixel, cleared by feed() for each scene and shared by
// all its groups.
std::vector<uint8_t> g_rec_seen;
std::vector<int> g_rec_stack;
std::string g_rec_last;
// Where the stored poses go on the sheet, so a pose that would make it
// taller than the cap is dropped when it is met; and the distinct poses
// dropped for either cap.
SheetShelves g_rec_shelves;
std::unordered_set<uint64_t> g_rec_dropped;

constexpr uint64_t k_fnv_start = 0x14650FB0739D0383ull;
constexpr uint64_t k_fnv_prime = 0x100000001B3ull;

void mix(uint64_t& h, uint64_t v) {
  for (int k = 0; k < 4; ++k) h = (h ^ ((v >> (16 * k)) & 0xFFFF)) * k_fnv_prime;
}

using Part = std::array<uint64_t, 4>;

// Sorting and removing repeats makes the result independent of the order in which flood() met the
// pixels, and of how many pixels each tile placement shows. The list is changed in place.
uint64_t signature(int w, int h, std::vector<Part>& parts) {
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  uint64_t sig = k_fnv_start;
  mix(sig, uint64_t(int64_t(w)));
  mix(sig, uint64_t(int64_t(h)));
  for (const Part& p : parts)
    for (uint64_t v : p) mix(sig, v);
  return sig;
}

struct Group {
  std::vector<int> pixels;
  int minx, maxx, miny, maxy;
  bool opaque;
};

// The 8-connected group of object pixels from `seed`.
void flood(const PPUNativeScene& s, int W, int H, int seed, Group& g) {
  g.pixels.clear();
  g.minx = g.maxx = seed % W;
  g.miny = g.maxy = seed / W;
  g.opaque = false;
  g_rec_stack.clear();
  g_rec_stack.push_back(seed);
  // Pixels are marked when pushed, not when popped, so a pixel with several neighbours in the
  // group enters the stack and the pixel list once.
  g_rec_seen[size_t(seed)] = 1;
  while (!g_rec_stack.empty()) {
    const int p = g_rec_stack.back();
    g_rec_stack.pop_back();
    g.pixels.push_back(p);
    const int x = p % W, y = p / W;
    g.minx = std::min(g.minx, x);
    g.maxx = std::max(g.maxx, x);
    g.miny = std::min(g.miny, y);
    g.maxy = std::max(g.maxy, y);
    if (s.obj_colors[p] >> 24) g.opaque = true;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const int nx = x + dx, ny = y + dy;
        if ((!dx && !dy) || nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
        const int q = ny * W + nx;
        if (g_rec_seen[size_t(q)] || s.obj_tiles[q] == PPU_NATIVE_SCENE_NO_TILE) continue;
        g_rec_seen[size_t(q)] = 1;
        g_rec_stack.push_back(q);
      }
    }
  }
}

// Stores the group as a pose unless it, or its mirror image, is stored.
void consider(const PPUNativeScene& s, int W, const Group& g) {
  RecPose pose;
  pose.w = g.maxx - g.minx + 1;
  pose.h = g.maxy - g.miny + 1;
  const size_t n = size_t(pose.w) * size_t(pose.h);
  pose.colors.assign(n, 0);
  pose.tiles.assign(n, PPU_NATIVE_SCENE_NO_TILE);
  pose.info.assign(n, 0);
  std::vector<Part> parts, mirrored;
  parts.reserve(g.pixels.size());
  mirrored.reserve(g.pixels.size());
  for (int p : g.pixels) {
    const uint16_t t = s.obj_tiles[p];
    if (t >= s.tile_count) continue;
    const int c = p % W - g.minx, r = p / W - g.miny;
    const size_t at = size_t(r) * size_t(pose.w) + size_t(c);
    const uint8_t i = s.obj_positions[p];
    pose.colors[at] = s.obj_colors[p];
    pose.tiles[at] = t;
    pose.info[at] = i;
    // The low six bits of the position byte are the column and row inside the tile, so subtracting
    // them gives the tile's corner within the pose. Pixel (10, 5) with 0x2A has column 2 and row
    // 5, hence corner (8, 0). Pixels of one placement agree on this and collapse into one part. A
    // corner may be negative; its unsigned form still compares equal.
    const int64_t cell_x = c - (i & 7), cell_y = r - ((i >> 3) & 7);
    const uint64_t hash = s.tiles[t].tile_hash;
    parts.push_back({uint64_t(cell_x), uint64_t(cell_y), hash, uint64_t(i & 0xC0)});
    // Mirroring reflects the 8-wide cell within the box and toggles bit 0x40, keeping 0x80. In a
    // 16-wide pose a cell at x = 0 moves to 8, and one at 8 moves to 0.
    mirrored.push_back({uint64_t(int64_t(pose.w - 8) - cell_x), uint64_t(cell_y), hash,
                        uint64_t((i & 0x80) | (~i & 0x40))});
  }
  const uint64_t sig = signature(pose.w, pose.h, parts);
  const uint64_t mirror_sig = signature(pose.w, pose.h, mirrored);
  if (g_rec_sigs.count(sig) || g_rec_sigs.count(mirror_sig)) return;

  // The placement is tried on a copy, so a dropped pose takes no room and a later, smaller one may
  // still fit.
  SheetShelves shelves = g_rec_shelves;
  shelves.place(pose.w, pose.h, k_sheet_min_width);
  if (g_rec_poses.size() >= k_rec_max_poses || shelves.height() > k_sheet_max_rows) {
    // A pose whose mirror image was already dropped is not counted again.
    if (!g_rec_dropped.count(mirror_sig)) g_rec_dropped.insert(sig);
    return;
  }
  g_rec_sigs.insert(sig);
  g_rec_sigs.insert(mirror_sig);
  g_rec_shelves = shelves;

  // Scene indices mean nothing outside this scene, so each is replaced by the index of the same
  // tile hash in the recording's own table. Once that table is full, pixels of further new tiles
  // keep their colour but lose their tile reference.
  for (uint16_t& t : pose.tiles) {
    if (t == PPU_NATIVE_SCENE_NO_TILE) continue;
    const PPUNativeTileDump& record = s.tiles[t];
    const auto found = g_rec_tile_map.find(record.tile_hash);
    if (found != g_rec_tile_map.end()) {
      t = found->second;
    } else if (g_rec_tiles.size() >= k_scene_max_tiles) {
      t = PPU_NATIVE_SCENE_NO_TILE;
    } else {
      const uint16_t index = uint16_t(g_rec_tiles.size());
      g_rec_tiles.push_back(record);
      g_rec_tile_map.emplace(record.tile_hash, index);
      t = index;
    }
  }
  g_rec_poses.push_back(std::move(pose));
}

void feed(const PPUNativeScene& s) {
  ++g_rec_frames;
  int W = 0, H = 0;
  if (!scene_usable(s, W, H)) return;
  // A 256-wide scene gives an offset of 48: a group spanning columns 100 to 115 has its centre at
  // 107, which the rectangle sees as 59.
  const int xoff = W > 160 ? (W - 160) / 2 : 0;
  const size_t n = size_t(W) * size_t(H);
  g_rec_seen.assign(n, 0);
  Group g;
  for (size_t p = 0; p < n; ++p) {
    if (g_rec_seen[p] || s.obj_tiles[p] == PPU_NATIVE_SCENE_NO_TILE) continue;
    flood(s, W, H, int(p), g);
    // A group with no visible pixel would only add an empty-looking pose.
    if (!g.opaque) continue;
    if (g_rec_rect_on) {
      const int cx = (g.minx + g.maxx) / 2 - xoff, cy = (g.miny + g.maxy) / 2;
      if (cx < g_rec_rx || cx >= g_rec_rx + g_rec_rw || cy < g_rec_ry || cy >= g_rec_ry + g_rec_rh) continue;
    }
    consider(s, W, g);
  }
}

int write_sheet() {
  int64_t sw = k_sheet_min_width;
  // Scenes are at most 256 wide, so the widest pose needs 264 and the width stays 320. That keeps
  // this layout equal to the one consider() measured against the row cap.
  for (const RecPose& p : g_rec_poses) sw = std::max<int64_t>(sw, int64_t(p.w) + 8);
  SheetShelves shelves;
  std::vector<SheetShelves::Place> places;
  places.reserve(g_rec_poses.size());
  for (const RecPose& p : g_rec_poses) places.push_back(shelves.place(p.w, p.h, sw));
  const int64_t sh = shelves.height();
  const size_t n = size_t(sw) * size_t(sh);
  std::vector<uint32_t> colors(n, 0);
  std::vector<uint16_t> tiles(n, PPU_NATIVE_SCENE_NO_TILE);
  std::vector<uint8_t> info(n, 0);
  for (size_t k = 0; k < g_rec_poses.size(); ++k) {
    const RecPose& p = g_rec_poses[k];
    for (int r = 0; r < p.h; ++r) {
      const size_t from = size_t(r) * size_t(p.w);
      const size_t to = size_t(places[k].y + r) * size_t(sw) + size_t(places[k].x);
      std::copy_n(p.colors.begin() + from, p.w, colors.begin() + to);
      std::copy_n(p.tiles.begin() + from, p.w, tiles.begin() + to);
      std::copy_n(p.info.begin() + from, p.w, info.begin() + to);
    }
  }

  CaptureFiles c;
  if (!c.begin("sprites_%03d", "a folha")) return -1;
  const uint32_t count = uint32_t(g_rec_tiles.size());
  const int w = int(sw), h = int(sh);
  c.picture("_obj.png", write_rgba_png(c.path("_obj.png"), colors.data(), w, h, 1));
  c.picture("_obj_4x.png", write_rgba_png(c.path("_obj_4x.png"), colors.data(), w, h, 4));
  c.picture("_grade_4x.png",
            write_grade_png(c.path("_grade_4x.png"), w, h, tiles.data(), info.data(), g_rec_tiles.data(), count));
  // The object planes carry the sheet; the background planes are filled with "no tile" because the
  // scene format expects both layers. Only a failed JSON makes the result -1: a failed picture
  // still returns the number, with the error noted in the log line.
  const bool written = c.json([&] {
    char extra[64];
    std::snprintf(extra, sizeof extra, "  \"kind\": \"sprites\",\n  \"poses\": %u,\n", unsigned(g_rec_poses.size()));
    const std::vector<uint16_t> no_tiles(n, PPU_NATIVE_SCENE_NO_TILE);
    const std::vector<uint8_t> no_info(n, 0);
    return scene_json(extra, w, h, g_rec_tiles.data(), count, no_tiles.data(), no_info.data(), tiles.data(),
                      info.data());
  });
  if (!written) return -1;
  g_rec_last = c.base;
  std::fprintf(stderr, "[HD] Folha de sprites gravada: %s (%u poses, %u tiles, %dx%d, %u frames)%s\n",
               g_rec_last.c_str(), unsigned(g_rec_poses.size()), count, w, h, g_rec_frames,
               c.picture_failed ? " COM ERROS" : "");
  return c.number;
}

}  // namespace

// The rectangle and the last sheet's path survive a new start. The shelves must be reset together
// with the poses, or the row cap would count poses that are gone.
void hd_pack_io_sprite_rec_start() {
  g_rec_active = true;
  g_rec_frames = 0;
  g_rec_poses.clear();
  g_rec_sigs.clear();
  g_rec_tiles.clear();
  g_rec_tile_map.clear();
  g_rec_shelves = SheetShelves{};
  g_rec_dropped.clear();
}

int hd_pack_io_sprite_rec_stop() {
  if (!g_rec_active) return -1;
  // Cleared before anything can fail, so the recording ends whatever the outcome and a second stop
  // returns -1. The poses stay until the next start, and the pose count keeps reporting them.
  g_rec_active = false;
  if (g_rec_poses.empty()) {
    std::fprintf(stderr, "[HD] Gravacao de sprites: nenhuma pose (nada gravado)\n");
    return -1;
  }
  if (!g_rec_dropped.empty()) {
    std::fprintf(stderr, "[HD] Gravacao de sprites: %u poses novas descartadas (a folha guarda ate %u poses e %lld "
                 "linhas)\n", unsigned(g_rec_dropped.size()), k_rec_max_poses, static_cast<long long>(k_sheet_max_rows));
  }
  try {
    return write_sheet();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "[HD] Gravacao de sprites: sem memoria para a folha\n");
    return -1;
  }
}

int hd_pack_io_sprite_rec_active() { return g_rec_active ? 1 : 0; }

void hd_pack_io_sprite_rec_set_rect(int on, int x, int y, int w, int h) {
  // Only the low byte of `on` counts: 256 turns the filter off.
  g_rec_rect_on = (on & 0xFF) != 0;
  g_rec_rx = x;
  g_rec_ry = y;
  g_rec_rw = w;
  g_rec_rh = h;
}

// Running out of memory abandons the rest of this scene only; recording goes on with the poses
// already stored.
void hd_pack_io_sprite_rec_feed(const PPUNativeScene* scene) {
  if (!g_rec_active || !scene) return;
  try {
    feed(*scene);
  } catch (const std::bad_alloc&) {
  }
}

uint32_t hd_pack_io_sprite_rec_frames() { return g_rec_frames; }
uint32_t hd_pack_io_sprite_rec_pose_count() { return uint32_t(g_rec_poses.size()); }
// The pointer is into g_rec_last, so it holds only until the next sheet is written; the text is
// empty before the first one.
const char* hd_pack_io_sprite_rec_last() { return g_rec_last.c_str(); }
