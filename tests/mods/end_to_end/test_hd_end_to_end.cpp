// HD tile packs as a player meets them: gbrun with --mods on a fixture ROM
// whose background shows one tile in a few places, its HD picture read back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "blackbox/child_process.h"
#include "mods_fixtures.h"
#include "runtime/gbrt_hash.h"

namespace fs = std::filesystem;

namespace {

constexpr int kScale = 2;
constexpr uint32_t kWidth = 160 * kScale, kHeight = 144 * kScale;

// What the fixture's program sets: tile 1 is all colour 3 (16 bytes of FF),
// the map holds it at these cells, the picture is scrolled by SCX 3, SCY 5.
constexpr int kScx = 3, kScy = 5;
constexpr int kTileOneCells[][2] = {{0, 0}, {3, 2}, {4, 2}, {10, 7}, {20, 5}, {6, 18}, {31, 31}};

bool shows_tile_one(int mx, int my) {
  for (const auto& cell : kTileOneCells)
    if (mx / 8 == cell[0] && my / 8 == cell[1]) return true;
  return false;
}

// The replacement: every HD pixel of the tile a colour of its own, so a
// shifted or mirrored tile shows.
uint32_t replacement_at(uint32_t u, uint32_t v) { return 0xFF000080u | (u * 16) << 16 | (v * 16) << 8; }

struct HdRun {
  std::string err;
  std::vector<uint32_t> hd;  // the HD picture, RGB as written
};

HdRun run_gbrun(const ScratchDir& dir, const std::vector<std::string>& extra) {
  const std::string picture = (dir / "hd.png").string();
  std::vector<std::string> argv = {GBRUN_PROGRAM, "--model", "dmg", "--renderer", "native", "--hd-scale",
                                   std::to_string(kScale), "--frames", "10", "--frame-out", picture};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(FX_HD_TILE_ROM);
  fs::remove(picture);
  ChildProcess child;
  HdRun run;
  EXPECT_TRUE(child.start(argv, environment_without({}, {}), dir.path())) << child.error();
  EXPECT_TRUE(child.finish(std::chrono::seconds(60))) << child.describe();
  EXPECT_EQ(child.exit_status(), 0) << child.describe();
  run.err = child.err();
  uint32_t w = 0, h = 0;
  run.hd = read_png_argb(picture, &w, &h);
  EXPECT_EQ(w, kWidth);
  EXPECT_EQ(h, kHeight);
  if (run.hd.size() != size_t(kWidth) * kHeight) run.hd.assign(size_t(kWidth) * kHeight, 0);
  for (uint32_t& p : run.hd) p &= 0xFFFFFF;
  return run;
}

bool has_line(const std::string& log, const std::string& line) {
  for (const std::string& l : split_lines(log))
    if (l == line) return true;
  return false;
}

class HdEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(FX_HD_TILE_ROM)) << FX_HD_TILE_ROM << " was not built"; }
};

}  // namespace

TEST_F(HdEndToEnd, APackReplacesTheTileWhereverTheGameShowsItAndBadFilesCostOnlyTheirOwnTiles) {
  REQUIRE_ZIP_TOOL();
  // Without mods: the folder is reported and the tile shows as the game draws it.
  ScratchDir bare;
  const HdRun plain = run_gbrun(bare, {"--mods", bare.path().string()});
  EXPECT_TRUE(has_line(plain.err, "[HD] nenhum mod em " + (bare / "mods").lexically_normal().string())) << plain.err;

  ModsBase m;
  const Bytes ff(16, 0xFF);
  const uint64_t key = gbrt_fnv1a64(ff.data(), ff.size());
  PngSpec tile;
  tile.colour_type = 6;  // RGBA, opaque
  tile.sample = [](uint32_t x, uint32_t y, int channel) -> uint16_t {
    const uint32_t argb = replacement_at(x, y);
    return channel == 3 ? 0xFF : (argb >> (16 - 8 * channel)) & 0xFF;
  };
  PngSpec twelve = tile;
  twelve.width = twelve.height = 12;
  // Beside the good tile, one picture of the wrong size for another key, and
  // an archive that is no archive at all.
  m.put("pack.o2r", archive_of({{"hd/" + tile_name('b', key), png_file(tile)},
                                {"hd/" + tile_name('b', key ^ 1), png_file(twelve)}}));
  m.put("broken.o2r", std::string(100, 'x'));
  const HdRun modded = run_gbrun(bare, {"--mods", m.base().string()});
  EXPECT_TRUE(has_line(modded.err, "[HD] broken.o2r: nao e um ZIP (fim do diretorio nao encontrado)")) << modded.err;
  char ignored[96];
  std::snprintf(ignored, sizeof ignored,
                "[HD] pack.o2r: ignorado b_%016llx.png (precisa ser PNG quadrado, lado multiplo de 8)",
                static_cast<unsigned long long>(key ^ 1));
  EXPECT_TRUE(has_line(modded.err, ignored)) << modded.err;
  EXPECT_TRUE(has_line(modded.err, "[HD] 1 tiles HD de 2 mod(s) ligado(s)")) << modded.err;

  int replaced = 0;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const int mx = (int(x / kScale) + kScx) & 0xFF, my = (int(y / kScale) + kScy) & 0xFF;
      const size_t at = size_t(y) * kWidth + x;
      if (!shows_tile_one(mx, my)) {
        ASSERT_EQ(modded.hd[at], plain.hd[at]) << x << "," << y;
        continue;
      }
      const uint32_t want = replacement_at((mx % 8) * kScale + x % kScale, (my % 8) * kScale + y % kScale) & 0xFFFFFF;
      ASSERT_EQ(modded.hd[at], want) << x << "," << y;
      ASSERT_NE(plain.hd[at], want) << x << "," << y;
      ++replaced;
    }
  }
  // Cells (0,0), (3,2), (4,2), (10,7) whole but for the scroll, (20,5) and
  // (6,18) cut by the picture's edges; (31,31) off the picture.
  EXPECT_EQ(replaced, (5 * 3 + 64 * 3 + 3 * 8 + 8 * 5) * kScale * kScale);
}
