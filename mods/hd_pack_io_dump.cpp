// Tools for pack authors: tile dumps, scene files, and the PNG writer and
// grade painter they share with the sprite-pose recorder. Every file goes
// through a stage beside it ("name.tmp", which no loader takes for a tile
// or a pack.json) and counts as written only once committed.
#include <png.h>

#include <algorithm>
#include <charconv>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mods/hd_pack_io.h"
#include "mods/hd_pack_io_files.h"

namespace fs = std::filesystem;

namespace hd_mods {

// Staging, commits, folder syncs and the PNG encoder's own writes all go through this table. It
// sits outside the unnamed namespace, so other source files can reach it and swap entries.
GBFileOps g_file_ops = kGBFileOps;

namespace {

// The dump folder is made once per derivation of the folders: the folder
// it was made for, and the files it held then plus those written since.
bool g_dump_dir_ready = false;
// Compared with the current dump folder on each batch; a difference makes write_tile_dumps create
// and count the folder again.
std::string s_ready_dump_dir;
uint32_t s_dump_file_limit = k_max_dump_files;
// Counts directory entries of any kind, so foreign files and leftover stages use up the limit too.
uint32_t s_dump_files = 0;
bool s_dump_limit_reported = false;
// Unlike s_dump_files, this is not reset when the dump folder changes.
uint32_t g_dumped_total = 0;
std::string g_last_scene;

// ---- PNG encoding -------------------------------------------------------------

struct PngSink {
  FILE* file;
  const GBFileOps* ops;
};

// A short write becomes a libpng error, which jumps back into png_encode and makes it return
// false; without this check a full disk would pass as success.
void png_write_out(png_structp png, png_bytep data, size_t n) {
  PngSink* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (sink->ops->write(data, n, sink->file) != n) png_error(png, "write");
}
// Must be given although it does nothing: with a null flush function libpng falls back to its own,
// which would treat the PngSink as a FILE.
void png_flush_out(png_structp) {}
// libpng requires that an error handler never returns, hence the jump. The message is dropped; the
// caller learns just that encoding failed.
void png_on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_on_warning(png_structp, png_const_charp) {}

// libpng reports errors by a longjmp back into this function, so it holds
// plain values only. `row` has room for width x scale RGBA pixels.
bool png_encode(FILE* file, const GBFileOps* ops, const uint32_t* argb, uint32_t width, uint32_t height,
                uint32_t scale, uint8_t* row) {
  PngSink sink = {file, ops};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_on_error, png_on_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // setjmp gives 0 on the first pass and non-zero when an error jumps back here, so one branch
  // cleans up both cases. png and info are not changed after this point, which keeps their values
  // defined after the jump.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, &sink, png_write_out, png_flush_out);
  png_set_IHDR(png, info, width * scale, height * scale, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t* in = argb + size_t(y) * width;
    uint8_t* out = row;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t p = in[x];
      // Enlarges by plain repetition: each pixel is copied `scale` times across, and the finished
      // row is then written `scale` times. An 8x8 tile at scale 4 gives 32 rows of 32 pixels, 128
      // bytes each.
      for (uint32_t k = 0; k < scale; ++k) {
        // Splits a 0xAARRGGBB word into R, G, B, A bytes whatever the machine's byte order:
        // 0xE600DCFF becomes 00 DC FF E6.
        out[0] = uint8_t(p >> 16);
        out[1] = uint8_t(p >> 8);
        out[2] = uint8_t(p);
        out[3] = uint8_t(p >> 24);
        out += 4;
      }
    }
    for (uint32_t k = 0; k < scale; ++k) png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Carries the arguments of png_encode through the single `user` pointer of the staging callback.
// It owns nothing; pixels and row must outlive the call.
struct PngJob {
  const uint32_t* argb;
  uint32_t width;
  uint32_t height;
  uint32_t scale;
  uint8_t* row;
};

// ---- Scene geometry and JSON ------------------------------------------------

static_assert(sizeof(PPUNativeScene::bg_colors) / sizeof(uint32_t) >= size_t(k_scene_max_width) * k_scene_max_height);
static_assert(sizeof(PPUNativeScene::tiles) / sizeof(PPUNativeTileDump) >= k_scene_max_tiles);

void append_uint(std::string& out, uint64_t v) {
  char digits[24];
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room. No
  // terminator is written, which is why the text is appended as a range.
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

void append_tile_line(std::string& out, const PPUNativeTileDump& t, bool last) {
  char head[96];
  std::snprintf(head, sizeof head, "    {\"name\": \"%c_%016llx\", \"kind\": \"%c\", \"palette\": [", t.kind,
                static_cast<unsigned long long>(t.tile_hash), t.kind);
  out += head;
  for (int i = 0; i < 4; ++i) {
    if (i) out += ", ";
    append_uint(out, t.argb[i]);
  }
  out += "], \"index\": \"";
  // Masking to two bits keeps each digit between 0 and 3, an index into the four palette entries
  // above.
  for (int i = 0; i < 64; ++i) out += char('0' + (t.colors[i] & 3));
  // JSON allows no comma after the last element, so the caller has to say which tile ends the
  // list.
  out += last ? "\"}\n" : "\"},\n";
}

// Writes the version, size and tile lines; `extra` goes between the
// version and the width (the sprite sheet's kind and pose count).
void append_json_head(std::string& out, const char* extra, int width, int height, const PPUNativeTileDump* tiles,
                      uint32_t count) {
  out += "{\n  \"version\": 1,\n";
  out += extra;
  char line[64];
  std::snprintf(line, sizeof line, "  \"width\": %d,\n  \"height\": %d,\n  \"tiles\": [\n", width, height);
  out += line;
  for (uint32_t i = 0; i < count; ++i) append_tile_line(out, tiles[i], i + 1 == count);
  out += "  ],\n";
}

}  // namespace

// True only when both the stage and the commit succeed. The folder is not synced here; callers do
// that once after a group of files.
bool write_file_staged(const std::string& path, const void* data, size_t size) {
  const std::string stage = path + ".tmp";
  GBStagedResult r = gbrt_stage_file(stage.c_str(), data, size, &g_file_ops);
  if (r.ok()) r = gbrt_commit_stage(stage.c_str(), path.c_str(), &g_file_ops);
  return r.ok();
}

void sync_folder_of(const std::string& path) { g_file_ops.sync_folder(path.c_str()); }

bool write_rgba_png(const std::string& path, const uint32_t* argb, int width, int height, int scale) {
  if (!argb || width <= 0 || height <= 0 || scale <= 0) return false;
  // libpng takes at most 2^31 - 1 pixels a side.
  const uint64_t out_w = uint64_t(width) * uint64_t(scale);
  // Multiplied in 64 bits, since the product of two ints may overflow 32 bits before the limits
  // below are tested.
  const uint64_t out_h = uint64_t(height) * uint64_t(scale);
  if (out_w > PNG_UINT_31_MAX || out_h > PNG_UINT_31_MAX || out_w > SIZE_MAX / 4) return false;
  std::vector<uint8_t> row;
  try {
    // Allocated here rather than in png_encode, because a longjmp out of libpng would skip the
    // vector's destructor and leak the row.
    row.resize(size_t(out_w) * 4);
  } catch (const std::bad_alloc&) {
    return false;
  }
  PngJob job = {argb, uint32_t(width), uint32_t(height), uint32_t(scale), row.data()};
  // Captures nothing, so it converts to a plain function pointer; its data comes in through
  // PngJob.
  auto encode = [](FILE* file, void* user) {
    const PngJob* j = static_cast<const PngJob*>(user);
    return png_encode(file, &g_file_ops, j->argb, j->width, j->height, j->scale, j->row);
  };
  const std::string stage = path + ".tmp";
  GBStagedResult r = gbrt_stage_file_with(stage.c_str(), encode, &job, &g_file_ops);
  if (r.ok()) r = gbrt_commit_stage(stage.c_str(), path.c_str(), &g_file_ops);
  return r.ok();
}

// Draws a transparent canvas at four times the size, with an outline and a group number for each
// tile placement found in the per-pixel references. `refs` and `info` must each hold width x
// height entries, row by row.
bool write_grade_png(const std::string& path, int width, int height, const uint16_t* refs, const uint8_t* info,
                     const PPUNativeTileDump* tiles, uint32_t count) {
  if (width <= 0 || height <= 0) return false;
  const int64_t cw = int64_t(width) * 4;
  const int64_t ch = int64_t(height) * 4;
  std::vector<uint32_t> canvas;
  try {
    canvas.assign(size_t(cw) * size_t(ch), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Clips to the canvas and overwrites without blending. A tile whose corner is 3 pixels off the
  // left edge starts at -12, so of its 32 columns just 0 to 19 are drawn.
  auto fill = [&](int64_t x0, int64_t y0, int64_t w, int64_t h, uint32_t colour) {
    const int64_t x1 = std::min(x0 + w, cw), y1 = std::min(y0 + h, ch);
    for (int64_t y = std::max<int64_t>(y0, 0); y < y1; ++y)
      for (int64_t x = std::max<int64_t>(x0, 0); x < x1; ++x) canvas[size_t(y * cw + x)] = colour;
  };

  // Tiles that differ only in palette share a group: the first index with
  // the same kind and tile data.
  std::vector<uint32_t> group(count);
  {
    // Each bucket lists group leaders only, at most one per kind. If tiles 0 and 2 share hash and
    // kind and tile 1 differs, the groups are 0, 1, 0.
    std::unordered_map<uint64_t, std::vector<uint32_t>> by_hash;
    for (uint32_t i = 0; i < count; ++i) {
      group[i] = i;
      std::vector<uint32_t>& same = by_hash[tiles[i].tile_hash];
      for (uint32_t j : same) {
        if (tiles[j].kind == tiles[i].kind) {
          group[i] = j;
          break;
        }
      }
      if (group[i] == i) same.push_back(i);
    }
  }

  // One tile as placed on the picture: its top left corner in unscaled pixels, which may be
  // negative, its palette-independent group, and the flip bits.
  struct Placement {
    int64_t cx, cy;
    uint32_t group;
    uint8_t flips;
  };
  std::vector<Placement> placements;
  std::unordered_set<uint64_t> seen;
  std::unordered_map<uint32_t, uint32_t> placed;  // group -> placements
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const size_t p = size_t(y * width + x);
      const uint16_t t = refs[p];
      if (t >= count) continue;  // 0xFFFF and references past the list are none
      // The low three bits of `info` are the column inside the tile, the next three the row, the
      // top two the flips. At pixel (10, 5) the value 0x53 means column 3, row 2, flip 0x40, so
      // the corner is (7, 3).
      const Placement pl = {x - (info[p] & 7), y - ((info[p] >> 3) & 7), group[t], uint8_t(info[p] & 0xC0)};
      // Corners lie from -7 on; the group fits 20 bits (at most 4,096 tiles).
      const uint64_t key = uint64_t(pl.cx + 8) << 42 | uint64_t(pl.cy + 8) << 20 | pl.group;
      // Up to 64 pixels lead to the same corner and group; this reduces them to one placement.
      if (!seen.insert(key).second) continue;
      placements.push_back(pl);
      ++placed[pl.group];
    }
  }

  for (const Placement& pl : placements) {
    // Needs the final counts, hence a loop of its own: groups placed once get one colour, repeated
    // groups the other.
    const uint32_t colour = placed[pl.group] < 2 ? 0xE600DCFFu : 0xE6FFD200u;
    const int64_t x = pl.cx * 4, y = pl.cy * 4;
    fill(x, y, 32, 1, colour);
    fill(x, y + 31, 32, 1, colour);
    fill(x, y, 1, 32, colour);
    fill(x + 31, y, 1, 32, colour);
  }

  // Five rows of three bits per character, the highest bit leftmost: digits 0 to 9 first, then x
  // at index 10 and y at 11.
  static const uint8_t kGradeGlyph[12][5] = {
      {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7},
      {7, 4, 7, 5, 7}, {7, 1, 2, 2, 2}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {0, 5, 2, 5, 0}, {0, 5, 2, 2, 0},
  };
  // Labels are drawn after all outlines, so a neighbour's border cannot cut through a number.
  // Group 17 with both flips reads "17xy".
  for (const Placement& pl : placements) {
    char text[16];
    std::snprintf(text, sizeof text, "%u%s%s", pl.group, (pl.flips & 0x40) ? "x" : "", (pl.flips & 0x80) ? "y" : "");
    // Clamped so that a tile partly beyond the left or top edge still shows its label from the
    // first character.
    const int64_t ax = std::max<int64_t>(pl.cx * 4, 0), ay = std::max<int64_t>(pl.cy * 4, 0);
    // Dark backing first, white dots second. Dots are 2 pixels apart but their backing is 4 wide,
    // so in a single pass each dot's backing would cover part of the dot before it.
    for (int pass = 0; pass < 2; ++pass) {
      for (int k = 0; text[k]; ++k) {
        const char c = text[k];
        const int glyph = c >= '0' && c <= '9' ? c - '0' : c == 'x' ? 10 : c == 'y' ? 11 : -1;
        if (glyph < 0) continue;
        for (int r = 0; r < 5; ++r) {
          for (int col = 0; col < 3; ++col) {
            if (!((kGradeGlyph[glyph][r] >> (2 - col)) & 1)) continue;
            const int64_t px = ax + 2 + 8 * k + 2 * col, py = ay + 2 + 2 * r;
            if (pass == 0) fill(px - 1, py - 1, 4, 4, 0xC8000000u);
            else fill(px, py, 2, 2, 0xFFFFFFFFu);
          }
        }
      }
    }
  }
  return write_rgba_png(path, canvas.data(), int(cw), int(ch), 1);
}

static void append_int_array(std::string& out, const char* key, const uint16_t* values, size_t n, uint32_t tile_count,
                      bool last) {
  out += "  \"";
  out += key;
  out += "\": [";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    // Any reference past the tile list is written as -1, the same test write_grade_png uses to
    // skip a pixel.
    if (values[i] >= tile_count) out += "-1";
    else append_uint(out, values[i]);
  }
  out += last ? "]\n" : "],\n";
}

static void append_byte_array(std::string& out, const char* key, const uint8_t* values, size_t n, bool last) {
  out += "  \"";
  out += key;
  out += "\": [";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    append_uint(out, values[i]);
  }
  out += last ? "]\n" : "],\n";
}

std::string scene_json(const char* extra, int width, int height, const PPUNativeTileDump* tiles, uint32_t count,
                       const uint16_t* bg_tile, const uint8_t* bg_pos, const uint16_t* obj_tile,
                       const uint8_t* obj_pos) {
  const size_t n = size_t(width) * size_t(height);
  std::string out;
  // An estimate to avoid regrowth, not a limit: about 190 bytes per tile line and 12 per pixel for
  // the four arrays together.
  out.reserve(count * 190 + n * 12 + 256);
  append_json_head(out, extra, width, height, tiles, count);
  append_int_array(out, "bg_tile", bg_tile, n, count, false);
  append_byte_array(out, "bg_uvf", bg_pos, n, false);
  append_int_array(out, "obj_tile", obj_tile, n, count, false);
  append_byte_array(out, "obj_uvf", obj_pos, n, true);
  out += "}\n";
  return out;
}

// A zero size stands for 160x144. Width and height are set even on refusal, as
// hd_pack_io_write_scene prints them.
bool scene_usable(const PPUNativeScene& scene, int& width, int& height) {
  width = scene.width ? scene.width : 160;
  height = scene.height ? scene.height : 144;
  if (width > k_scene_max_width || height > k_scene_max_height || scene.tile_count > k_scene_max_tiles) return false;
  for (uint32_t i = 0; i < scene.tile_count; ++i) {
    // The kind goes unescaped into JSON and names, so other characters refuse the whole scene.
    if (scene.tiles[i].kind != 'b' && scene.tiles[i].kind != 'o') return false;
  }
  return true;
}

bool make_folder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(fs::path(folder), ec);
  if (!ec && !fs::is_directory(fs::path(folder), ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (!ec) return true;
  std::fprintf(stderr, "[HD] Nao consegui criar %s: %s\n", folder.c_str(), ec.message().c_str());
  return false;
}

// Looks at the link itself, so a dangling symbolic link still counts as a taken name.
static bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(fs::path(path), ec)) && !ec;
}

// Only the .json decides whether a number is taken. If a capture's JSON failed, its number stays
// free and the next capture replaces its pictures. `stem` is untouched when -1 is returned.
int first_free_number(const std::string& folder, const char* stem_format, std::string& stem) {
  for (int n = 1; n <= k_max_capture_number; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, stem_format, n);
    if (!path_exists((fs::path(folder) / (std::string(name) + ".json")).string())) {
      stem = name;
      return n;
    }
  }
  return -1;
}

bool CaptureFiles::begin(const char* stem_format, const char* what) {
  const std::string folder = hd_pack_io_scene_dir();
  if (!make_folder(folder)) return false;
  number = first_free_number(folder, stem_format, stem);
  if (number < 0) {
    char last[32];
    std::snprintf(last, sizeof last, stem_format, k_max_capture_number);
    std::fprintf(stderr, "[HD] Nao ha numero livre para %s em %s (ate %s)\n", what, folder.c_str(), last);
    return false;
  }
  base = (fs::path(folder) / stem).string();
  return true;
}

// A failed picture is reported and remembered but does not stop the capture.
void CaptureFiles::picture(const char* suffix, bool written) {
  if (written) return;
  std::fprintf(stderr, "[HD] Falha ao gravar %s\n", path(suffix).c_str());
  picture_failed = true;
}

bool CaptureFiles::json(const std::function<std::string()>& build) {
  const std::string json_path = path(".json");
  bool ok = false;
  try {
    // Built inside the try, so running out of memory for a large text counts as a failed write
    // instead of escaping to the caller.
    const std::string text = build();
    ok = write_file_staged(json_path, text.data(), text.size());
  } catch (const std::bad_alloc&) {
  }
  sync_folder_of(json_path);
  if (!ok) std::fprintf(stderr, "[HD] Falha ao gravar %s\n", json_path.c_str());
  return ok;
}

void set_dump_file_limit(uint32_t files) { s_dump_file_limit = files; }

// Writes one batch; `last` gets the path of the last file written.
static int write_tile_dumps(const PPUNativeTileDump* records, int n, std::string& last) {
  const std::string folder = hd_pack_io_dump_dir();
  if (!g_dump_dir_ready || folder != s_ready_dump_dir) {
    // Cleared before the attempt, so a folder that could not be made is tried again with the next
    // batch.
    g_dump_dir_ready = false;
    if (!make_folder(folder)) return 0;  // this batch is dropped
    g_dump_dir_ready = true;
    s_ready_dump_dir = folder;
    s_dump_files = 0;
    s_dump_limit_reported = false;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++s_dump_files;
  }
  int written = 0;
  for (int i = 0; i < n; ++i) {
    const PPUNativeTileDump& r = records[i];
    if (r.kind != 'b' && r.kind != 'o') continue;
    char name[64];
    std::snprintf(name, sizeof name, "%c_%016llx.png", r.kind, static_cast<unsigned long long>(r.tile_hash));
    const std::string path = (fs::path(folder) / name).string();
    // Tested before the limit, so tiles already dumped do not set off the "folder full" message.
    // The name leaves out the palette, so the first palette seen for a tile is the one kept.
    if (path_exists(path)) continue;
    if (s_dump_files >= s_dump_file_limit) {
      if (!s_dump_limit_reported) {
        std::fprintf(stderr, "[HD] Pasta de dumps cheia (%u arquivos em %s): novos tiles nao serao gravados\n",
                     s_dump_file_limit, folder.c_str());
        s_dump_limit_reported = true;
      }
      continue;
    }
    uint32_t pixels[64];
    for (int p = 0; p < 64; ++p) pixels[p] = r.argb[r.colors[p] & 3];
    if (write_rgba_png(path, pixels, 8, 8, 1)) {
      ++written;
      ++g_dumped_total;
      ++s_dump_files;
      last = path;
    } else {
      std::fprintf(stderr, "[HD] Falha ao gravar %s\n", path.c_str());
    }
  }
  return written;
}

// `max` counts records taken, not files written: 150 is taken as 64, 64 and 22 if the queue holds
// enough, and skipped tiles use it up too. The folder is synced once at the end, if anything was
// written.
int flush_dumps_from(int max, int (*take)(PPUNativeTileDump* out, int max)) {
  PPUNativeTileDump records[64];
  int written = 0;
  std::string last;
  while (max > 0) {
    const int n = take(records, std::min(max, 64));
    if (n < 1) break;
    written += write_tile_dumps(records, n, last);
    max -= n;
  }
  if (!last.empty()) sync_folder_of(last);
  return written;
}

}  // namespace hd_mods

using namespace hd_mods;

int hd_pack_io_flush_dumps(int max_records) { return flush_dumps_from(max_records, ppu_native_take_tile_dumps); }

int hd_pack_io_write_scene(const PPUNativeScene* scene) {
  if (!scene) return -1;
  int w = 0, h = 0;
  if (!scene_usable(*scene, w, h)) {
    std::fprintf(stderr, "[HD] Cena recusada: %dx%d com %u tiles (no maximo 256x144 e 4096 tiles b ou o)\n", w,
                 h, scene->tile_count);
    return -1;
  }
  CaptureFiles c;
  if (!c.begin("scene_%03d", "a cena")) return -1;
  const PPUNativeScene& s = *scene;
  const uint32_t count = s.tile_count;
  c.picture("_bg.png", write_rgba_png(c.path("_bg.png"), s.bg_colors, w, h, 1));
  c.picture("_obj.png", write_rgba_png(c.path("_obj.png"), s.obj_colors, w, h, 1));
  c.picture("_bg_4x.png", write_rgba_png(c.path("_bg_4x.png"), s.bg_colors, w, h, 4));
  c.picture("_obj_4x.png", write_rgba_png(c.path("_obj_4x.png"), s.obj_colors, w, h, 4));
  c.picture("_bg_grade_4x.png",
            write_grade_png(c.path("_bg_grade_4x.png"), w, h, s.bg_tiles, s.bg_positions, s.tiles, count));
  c.picture("_obj_grade_4x.png",
            write_grade_png(c.path("_obj_grade_4x.png"), w, h, s.obj_tiles, s.obj_positions, s.tiles, count));
  // Written after the pictures because the JSON is what makes the number taken. On failure the
  // last scene's name stays as it was.
  if (!c.json([&] {
        return scene_json("", w, h, s.tiles, count, s.bg_tiles, s.bg_positions, s.obj_tiles, s.obj_positions);
      }))
    return -1;
  if (c.picture_failed) std::fprintf(stderr, "[HD] Cena %s gravada com erros\n", c.stem.c_str());
  g_last_scene = c.base;
  std::fprintf(stderr, "[HD] Cena gravada: %s (%u tiles)\n", g_last_scene.c_str(), count);
  return c.number;
}

uint32_t hd_pack_io_dumped_total() { return g_dumped_total; }
const char* hd_pack_io_last_scene() { return g_last_scene.c_str(); }
