// Scene files: the JSON of a frame's tiles and pixels, its six pictures, and
// the grade picture that outlines and labels every tile placement.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "mods/hd_pack_io.h"
#include "mods/hd_pack_io_files.h"
#include "mods/hd_pack_io_internal.h"
#include "mods_fixtures.h"
#include "scene_fixtures.h"

namespace fs = std::filesystem;
using namespace hd_mods;

namespace {

// These are the painter's own values, alpha in the top byte, so a change to its outline or label
// colours must be repeated here. kHalo is black at alpha 0xC8, which keeps it distinct from both
// the white of a lit digit and the 0 of an untouched pixel.
constexpr uint32_t kUsedOnce = 0xE600DCFF, kUsedAgain = 0xE6FFD200, kHalo = 0xC8000000, kWhite = 0xFFFFFFFF;
const std::array<uint32_t, 4> kGreys = {0xFFFFFFFF, 0xFFAAAAAA, 0xFF555555, 0xFF000000};
// Entry 0 has alpha 0, unlike the first of kGreys, so an object pixel with colour number 0 is
// transparent.
const std::array<uint32_t, 4> kReds = {0x00000000, 0xFFFF0000, 0xFF800000, 0xFF400000};

// The values of one array of the scene file, as numbers.
std::vector<long> json_array(const std::string& text, const std::string& key) {
  // The two leading spaces, the colon and the space are part of the match, so this finds a
  // top-level array just as the writer lays it out. A missing key gives an empty vector, which the
  // size checks in the tests then report.
  const std::string head = "  \"" + key + "\": [";
  const size_t at = text.find(head);
  if (at == std::string::npos) return {};
  const size_t end = text.find(']', at);
  std::vector<long> values;
  const char* p = text.c_str() + at + head.size();
  const char* stop = text.c_str() + end;
  while (p < stop) {
    char* next = nullptr;
    // strtol leaves `next` on the first character it did not read, a comma or the closing bracket.
    // For "-1,0]" the first pass stores -1 and steps over the comma, and the second stores 0 and
    // stops at the bracket.
    values.push_back(std::strtol(p, &next, 10));
    p = next;
    if (p < stop && *p == ',') ++p;
  }
  return values;
}

using SceneFiles = ModsFolderTest;

TEST_F(SceneFiles, A160WideSceneReadsBack) {
  auto s = blank_scene(0, 0);  // defaults to 160 x 144
  uint8_t numbers[64];
  // The first four rows hold 7 and the last four 2. The index string has one digit per pixel, row
  // by row, so it must read as 32 times '3' and then 32 times '2'.
  for (int p = 0; p < 64; ++p) numbers[p] = uint8_t(p < 32 ? 7 : 2);  // 7 is written as 3
  const uint16_t bg = add_tile(*s, 'b', 0x00000000000000abull, kGreys, numbers);
  // Without a number array the fixture fills each row with 0 1 2 3 0 1 2 3, hence the sixteen
  // repeats of "0123" expected below. Pixel checks on drawn tiles rely on that pattern too.
  const uint16_t obj = add_tile(*s, 'o', 0x1234567890abcdefull, kReds);
  draw_tile(*s, Layer::bg, bg, 0, 0);
  draw_tile(*s, Layer::obj, obj, 3, 0, 0x40);
  s->obj_tiles[160 * 100] = 7;  // past the tile count: none

  int n = 0;
  const std::string err = stderr_of([&] { n = hd_pack_io_write_scene(s.get()); });
  ASSERT_EQ(n, 1);
  EXPECT_EQ(err, "[HD] Cena gravada: " + file("scene_001") + " (2 tiles)\n");
  EXPECT_EQ(hd_pack_io_last_scene(), file("scene_001"));

  const std::string json = read_text(file("scene_001.json"));
  const std::string head =
      "{\n  \"version\": 1,\n  \"width\": 160,\n  \"height\": 144,\n  \"tiles\": [\n"
      "    {\"name\": \"b_00000000000000ab\", \"kind\": \"b\", \"palette\": [4294967295, 4289374890, 4283782485, "
      "4278190080], \"index\": \"" + std::string(32, '3') + std::string(32, '2') + "\"},\n"
      "    {\"name\": \"o_1234567890abcdef\", \"kind\": \"o\", \"palette\": [0, 4294901760, 4286578688, "
      "4282384384], \"index\": \"" + [] { std::string s; for (int i = 0; i < 16; ++i) s += "0123"; return s; }() +
      "\"}\n  ],\n  \"bg_tile\": [";
  // The whole opening is compared, so field order, indentation and number format are fixed: hashes
  // are padded to 16 hex digits and colours are unsigned decimals, 0xFFFF0000 becoming 4294901760.
  EXPECT_EQ(json.substr(0, head.size()), head);
  EXPECT_EQ(json.substr(json.size() - 4), "]\n}\n");

  const auto bg_tile = json_array(json, "bg_tile"), bg_uvf = json_array(json, "bg_uvf");
  const auto obj_tile = json_array(json, "obj_tile"), obj_uvf = json_array(json, "obj_uvf");
  for (const auto* a : {&bg_tile, &bg_uvf, &obj_tile, &obj_uvf}) EXPECT_EQ(a->size(), 160u * 144u);
  EXPECT_EQ(bg_tile[0], 0);
  // An 8-pixel tile at x 0 covers columns 0 to 7, so column 8 is the first one without a tile.
  EXPECT_EQ(bg_tile[8], -1);
  // The low three bits hold the column inside the tile and the next three the row: column 5 of row
  // 2 gives 2 * 8 + 5 = 21.
  EXPECT_EQ(bg_uvf[160 * 2 + 5], 2 << 3 | 5);
  EXPECT_EQ(obj_tile[2], -1);
  EXPECT_EQ(obj_tile[3], 1);
  // The tile starts at x 3, so screen column 4 is offset 1. The offset is counted from the cell's
  // left edge on screen and is not mirrored to 6; the flip is carried apart from it in bit 0x40.
  EXPECT_EQ(obj_uvf[160 + 4], 0x40 | 1 << 3 | 1);
  EXPECT_EQ(obj_tile[160 * 100], -1);

  // The pack scan takes each tile's four colours from the scene file.
  PaletteMap palettes;
  // Feeding the written text straight to the reader ties the two formats together: a change to how
  // tiles are written that the reader cannot follow fails here. The keys are the tile names, kind
  // letter included.
  read_pack_palettes(json, palettes);
  ASSERT_EQ(palettes.size(), 2u);
  EXPECT_EQ(palettes["b_00000000000000ab"], kGreys);
  EXPECT_EQ(palettes["o_1234567890abcdef"], kReds);

  const struct {
    const char* suffix;
    uint32_t w, h;
  } pictures[] = {{"_bg.png", 160, 144}, {"_obj.png", 160, 144}, {"_bg_4x.png", 640, 576},
                  {"_obj_4x.png", 640, 576}, {"_bg_grade_4x.png", 640, 576}, {"_obj_grade_4x.png", 640, 576}};
  for (const auto& p : pictures) {
    ArgbPicture pic;
    ASSERT_TRUE(read_png(file(std::string("scene_001") + p.suffix), pic)) << p.suffix;
    EXPECT_EQ(pic.width, p.w) << p.suffix;
    EXPECT_EQ(pic.height, p.h) << p.suffix;
  }
  ArgbPicture obj4;
  ASSERT_TRUE(read_png(file("scene_001_obj_4x.png"), obj4));
  // Native pixel 3 becomes columns 12 to 15 and rows 0 to 3, and (15, 3) is the last corner of
  // that block. An exact match there shows that enlarging repeats pixels without blending
  // neighbours.
  EXPECT_EQ(obj4.at(4 * 3 + 3, 3), s->obj_colors[3]);
  // Column 10 is the last one of the tile drawn at x 3, read here at the first corner of its 4 x 4
  // block.
  EXPECT_EQ(obj4.at(4 * 10, 0), s->obj_colors[10]);
}

TEST_F(SceneFiles, AWidescreenSceneAndAnEmptyTileList) {
  auto s = blank_scene(256, 144);
  ASSERT_EQ(hd_pack_io_write_scene(s.get()), 1);
  const std::string json = read_text(file("scene_001.json"));
  // rfind with position 0 can match only at the start, so this is a prefix test. An empty tile
  // list still puts its closing bracket on a line of its own.
  EXPECT_EQ(json.rfind("{\n  \"version\": 1,\n  \"width\": 256,\n  \"height\": 144,\n  \"tiles\": [\n  ],\n", 0), 0u);
  for (const char* key : {"bg_tile", "bg_uvf", "obj_tile", "obj_uvf"}) {
    const auto values = json_array(json, key);
    EXPECT_EQ(values.size(), 36864u) << key;
    // With nothing drawn, the tile arrays hold -1 for "none", while the position arrays hold 0. A
    // 0 in a position array therefore means nothing unless the tile array names a tile at the same
    // pixel.
    EXPECT_EQ(values.front(), std::string(key).find("tile") != std::string::npos ? -1 : 0) << key;
  }
  ArgbPicture pic;
  ASSERT_TRUE(read_png(file("scene_001_bg.png"), pic));
  EXPECT_EQ(pic.width, 256u);
  ASSERT_TRUE(read_png(file("scene_001_obj_grade_4x.png"), pic));
  EXPECT_EQ(pic.width, 1024u);
  EXPECT_EQ(pic.height, 576u);
}

TEST_F(SceneFiles, NumbersAreTheLowestWithoutAJsonFile) {
  auto s = blank_scene();
  EXPECT_EQ(hd_pack_io_write_scene(s.get()), 1);
  EXPECT_EQ(hd_pack_io_write_scene(s.get()), 2);
  EXPECT_EQ(hd_pack_io_write_scene(s.get()), 3);
  // Just the JSON is removed; the pictures of scene 2 are still in the folder. The number counts
  // as free all the same, so the JSON alone decides whether a scene exists.
  fs::remove(file("scene_002.json"));
  EXPECT_EQ(hd_pack_io_write_scene(s.get()), 2);
  EXPECT_EQ(hd_pack_io_write_scene(nullptr), -1);
}

TEST_F(SceneFiles, RecordsPastWhatTheyHoldAreRefused) {
  struct Case {
    const char* what;
    int w, h;
    uint32_t tiles;
    char kind;
  };
  // Each row breaks one limit and keeps the others, so a refusal can be traced to that limit. 4097
  // is one past the largest accepted count, and the size cases have no tiles, which keeps the tile
  // kind out of play.
  const Case cases[] = {
      {"wider than 256", 300, 144, 0, 'b'},
      {"taller than 144", 160, 200, 0, 'b'},
      {"more than 4096 tiles", 160, 144, 4097, 'b'},
      {"a tile of another kind", 160, 144, 1, '/'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = blank_scene(c.w, c.h);
    s->tile_count = c.tiles;
    s->tiles[0].kind = uint8_t(c.kind);
    int n = 0;
    const std::string err = stderr_of([&] { n = hd_pack_io_write_scene(s.get()); });
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err.rfind("[HD] Cena recusada: ", 0), 0u) << err;
    // A refused record leaves no JSON behind, so each case starts with number 1 still free.
    EXPECT_FALSE(fs::exists(file("scene_001.json")));
  }
}

TEST_F(SceneFiles, FailuresAreReported) {
  auto s = blank_scene();
  // A PNG that fails: the scene is written "with errors".
  fail_commits_of("_obj_4x.png", EIO);
  int n = 0;
  std::string err = stderr_of([&] { n = hd_pack_io_write_scene(s.get()); });
  // The capture still returns its number, because a lost picture does not undo a scene whose JSON
  // was written.
  EXPECT_EQ(n, 1);
  EXPECT_NE(err.find("[HD] Falha ao gravar " + file("scene_001_obj_4x.png") + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[HD] Cena scene_001 gravada com erros\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(file("scene_001_obj_4x.png")));

  // A JSON that cannot be committed: a failed capture, the pictures stay.
  fail_commits_of(".json", ENOSPC);
  err = stderr_of([&] { n = hd_pack_io_write_scene(s.get()); });
  EXPECT_EQ(n, -1);
  // The exact comparison also shows that the new failure rule replaced the one for "_obj_4x.png":
  // this capture must report the JSON and nothing else. It is numbered 2 because scene_001.json
  // was written despite the earlier error.
  EXPECT_EQ(err, "[HD] Falha ao gravar " + file("scene_002.json") + "\n");
  EXPECT_FALSE(fs::exists(file("scene_002.json")));
  // The JSON goes to a ".tmp" file before it is committed under its final name, and a failed
  // commit must remove that file as well.
  EXPECT_FALSE(fs::exists(file("scene_002.json.tmp")));
  // The pictures are on disk even though the JSON failed, so a folder may hold pictures that
  // belong to no recorded scene.
  EXPECT_TRUE(fs::exists(file("scene_002_bg.png")));
  EXPECT_EQ(hd_pack_io_last_scene(), file("scene_001"));
  // The normal file operations are put back so that the next error comes from the file system
  // itself, not from the injected failure.
  g_file_ops = kGBFileOps;

  // A file where the folder goes.
  fs::remove_all(scenes);
  base.put("scenes", std::string("not a folder"));
  err = stderr_of([&] { n = hd_pack_io_write_scene(s.get()); });
  EXPECT_EQ(n, -1);
  // The system's own error text follows the colon and differs between platforms, so only the part
  // before it is compared.
  EXPECT_EQ(err.rfind("[HD] Nao consegui criar " + scenes.string() + ": ", 0), 0u) << err;
}

TEST_F(SceneFiles, NumbersEndAt999) {
  for (int i = 1; i <= 999; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "scenes/scene_%03d.json", i);
    // The files hold just "{}", since the search for a number looks at whether the JSON exists and
    // not at what it contains.
    base.put(name, std::string("{}"));
  }
  auto s = blank_scene();
  int n = 0;
  const std::string err = stderr_of([&] { n = hd_pack_io_write_scene(s.get()); });
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err.rfind("[HD] Nao ha numero livre para a cena em ", 0), 0u) << err;
}

// ---- The grade picture ----------------------------------------------------------

class Grade : public SceneFiles {
 protected:
  // Paints the object layer alone and reads the PNG back, so the tests see the pixels as stored.
  // Its checks are EXPECT because gtest's ASSERT macros need a function that returns void.
  ArgbPicture paint(const PPUNativeScene& s) {
    const std::string path = file("grade.png");
    // write_grade_png is called directly here, without the scene writer that would otherwise
    // create the folder.
    fs::create_directories(scenes);
    EXPECT_TRUE(write_grade_png(path, s.width, s.height, s.obj_tiles, s.obj_positions, s.tiles, s.tile_count));
    ArgbPicture pic;
    EXPECT_TRUE(read_png(path, pic));
    return pic;
  }
};

TEST_F(Grade, OutlinesTellTilesUsedAgainFromTilesUsedOnce) {
  auto s = blank_scene(64, 32);
  const uint16_t a = add_tile(*s, 'o', 0xA, kReds);
  const uint16_t b = add_tile(*s, 'o', 0xB, kReds);
  // The picture is four times the native size, so these cells start at (0, 0), (96, 32) and (160,
  // 64), and each is 32 pixels wide with its far border at offset 31.
  draw_tile(*s, Layer::obj, a, 0, 0);
  draw_tile(*s, Layer::obj, a, 24, 8);
  draw_tile(*s, Layer::obj, b, 40, 16);
  const ArgbPicture pic = paint(*s);
  ASSERT_EQ(pic.width, 256u);
  ASSERT_EQ(pic.height, 128u);
  // Both places of tile a, corners and far edges; the label covers the top
  // left, so the borders are read away from it.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{96, 32}}) {
    EXPECT_EQ(pic.at(x + 31, y + 20), kUsedAgain);
    EXPECT_EQ(pic.at(x + 20, y + 31), kUsedAgain);
    EXPECT_EQ(pic.at(x, y + 20), kUsedAgain);
    EXPECT_EQ(pic.at(x + 20, y), kUsedAgain);
    EXPECT_EQ(pic.at(x + 20, y + 20), 0u) << "inside a cell";
  }
  EXPECT_EQ(pic.at(160 + 31, 64 + 20), kUsedOnce);
  // Labels: group 0 at both places of a ("0": top row lit in all three
  // columns), group 1 for b ("1": only the middle column).
  EXPECT_EQ(pic.at(2, 2), kWhite);
  EXPECT_EQ(pic.at(96 + 2, 32 + 2), kWhite);
  // Digits start at offset 2 and each glyph dot is 2 pixels wide, so the middle column of "1"
  // begins at offset 4. Offset 3 touches it and gets the halo; offset 2 is one pixel too far and
  // stays clear.
  EXPECT_EQ(pic.at(160 + 2, 64 + 2), 0u);
  EXPECT_EQ(pic.at(160 + 3, 64 + 2), kHalo);
  EXPECT_EQ(pic.at(160 + 4, 64 + 2), kWhite);
}

TEST_F(Grade, OneTileUnderTwoPalettesSharesALabelAndAFlipIsMarked) {
  auto s = blank_scene(64, 16);
  const uint16_t red = add_tile(*s, 'o', 0xC, kReds);
  add_tile(*s, 'b', 0xC, kGreys);  // same data, another kind: its own group
  // Red and grey share kind and hash and differ in palette alone, so they form one group with two
  // places. Grouping by tile index would outline both as used once.
  const uint16_t grey = add_tile(*s, 'o', 0xC, kGreys);
  draw_tile(*s, Layer::obj, red, 0, 0);
  draw_tile(*s, Layer::obj, grey, 32, 0, 0x40);
  const ArgbPicture pic = paint(*s);
  EXPECT_EQ(pic.at(31, 20), kUsedAgain) << "one group, two places";
  EXPECT_EQ(pic.at(128 + 2, 2), kWhite) << "labelled 0 as well";
  // "x" after the number: glyph 10's second row lights its left column.
  EXPECT_EQ(pic.at(128 + 2 + 8, 2 + 2), kWhite);
  // The "0" covers columns 2 to 7 and its halo reaches column 8, so column 10 is lit only if a
  // second glyph follows.
  EXPECT_EQ(pic.at(2 + 8, 2 + 2), 0u) << "no x without the flip";
}

TEST_F(Grade, ACellCutByTheLeftEdgeIsLabelledFromColumnZero) {
  auto s = blank_scene(32, 16);
  const uint16_t t = add_tile(*s, 'o', 0xD, kReds);
  // Columns 0 to 4 of the screen show the last five columns of the tile. The cell still starts at
  // 4 * -3 = -12 in the picture, which puts its right border at -12 + 31 = 19.
  draw_tile(*s, Layer::obj, t, -3, 4);
  const ArgbPicture pic = paint(*s);
  const uint32_t top = 16;
  EXPECT_EQ(pic.at(4 * 5 - 1, top + 20), kUsedOnce) << "right border at 4 * (-3) + 31";
  // Column 0 is inside the cell, not on its border: a cut cell must not get a false left edge at
  // the screen's side.
  EXPECT_EQ(pic.at(0, top + 20), 0u) << "the left border lies outside";
  EXPECT_EQ(pic.at(2, top + 2), kWhite) << "label from column 0";
}

}  // namespace
