// The native renderer on fixture ROMs run by the interpreter: a replacement
// tile where the program's map puts it, and two machines side by side.
#include <gtest/gtest.h>

#include <vector>

#include "fixture_modules.h"
#include "ppu/ppu.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt_hash.h"

namespace {

class NativeFixture : public ::testing::Test {
 protected:
  void SetUp() override { fixture_select(nullptr); }
  void TearDown() override {
    ppu_native_set_mode(0);
    ppu_native_set_hd_scale(1);
    ppu_native_hd_clear_tiles();
  }
};

}  // namespace

TEST_F(NativeFixture, ReplacementShowsWhereTheMapPutsItsTile) {
  const std::vector<uint8_t> rom = fixture_rom("fx_hd_tile");
  ASSERT_GT(rom.size(), 0x150u);
  ppu_native_set_mode(1);
  ppu_native_set_hd_scale(2);
  GBContext* ctx = fixture_context(rom, 0);
  ASSERT_NE(ctx, nullptr);
  for (int i = 0; i < 5; ++i) gb_run_frame(ctx);
  constexpr uint32_t kSolid = 0xFF3366CCu;
  const std::vector<uint32_t> solid(16 * 16, kSolid);
  ASSERT_EQ(ppu_native_hd_add_tile('b', gbrt_fnv1a64(ctx->vram + 0x10, 16), 16, solid.data(), nullptr), 1);
  gb_run_frame(ctx);
  gb_run_frame(ctx);

  int scale = 0;
  const uint32_t* hd = ppu_native_hd_frame_of(ctx, &scale);
  ASSERT_NE(hd, nullptr);
  ASSERT_EQ(scale, 2);
  // Where tile 1 lies, from the map and the scroll registers as the program set them.
  const uint8_t scx = ctx->io[0x43], scy = ctx->io[0x42];
  const uint8_t* map = ctx->vram + 0x1800;
  int replaced = 0;
  for (int y = 0; y < 144; ++y) {
    for (int x = 0; x < 160; ++x) {
      const int mx = (x + scx) & 0xFF, my = (y + scy) & 0xFF;
      const bool tile1 = map[(my / 8) * 32 + mx / 8] == 1;
      const uint32_t want = tile1 ? kSolid : ctx->ppu->frame_argb[y * 160 + x];
      replaced += tile1;
      for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i)
          ASSERT_EQ(hd[(2 * y + j) * 320 + 2 * x + i], want) << x << "," << y;
    }
  }
  // Cells (0,0), (3,2), (4,2), (10,7) whole but for the scroll, (20,5) and (6,18) cut by the edges.
  EXPECT_EQ(replaced, 5 * 3 + 64 * 3 + 3 * 8 + 8 * 5);
  gb_context_destroy(ctx);
}

namespace {
// What a machine in compare mode showed and counted.
struct CompareRun {
  std::vector<uint64_t> frames;  // hash of each finished frame's picture
  uint64_t differing_pixels = 0;
  uint64_t frames_compared = 0;
  PPUNativeCompareStats stats{};
};

// One instruction of `ctx`, its figures noted at each finished frame.
void step(GBContext* ctx, CompareRun* run) {
  gb_debug_step(ctx, 1);
  if (!ctx->frame_done) return;
  run->frames.push_back(gbrt_fnv1a64(ctx->ppu->frame_argb, sizeof ctx->ppu->frame_argb));
  const PPUNativeCompareStats* st = ppu_native_compare_stats_of(ctx);
  if (st->frames_compared != run->frames_compared) {
    run->frames_compared = st->frames_compared;
    run->differing_pixels += st->last_frame_differing_pixels;
  }
  run->stats = *st;
  gb_reset_frame(ctx);
}

void expect_same(const CompareRun& a, const CompareRun& b) {
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_EQ(a.differing_pixels, b.differing_pixels);
  EXPECT_EQ(a.stats.frames_compared, b.stats.frames_compared);
  EXPECT_EQ(a.stats.frames_with_differences, b.stats.frames_with_differences);
  EXPECT_EQ(a.stats.last_differing_frame, b.stats.last_differing_frame);
  EXPECT_EQ(a.stats.first_difference_position, b.stats.first_difference_position);
  EXPECT_EQ(a.stats.unnotified_tile_changes, b.stats.unnotified_tile_changes);
}
}  // namespace

TEST_F(NativeFixture, TwoMachinesSteppedInTurnEachSeeTheirOwnPicture) {
  const std::vector<uint8_t> rom = fixture_rom("fx_raster");
  ASSERT_GT(rom.size(), 0x150u);
  constexpr int kFrames = 130;  // raster phases 0 to 2
  ppu_native_set_mode(2);
  CompareRun lone;
  GBContext* ctx = fixture_context(rom, 1);
  ASSERT_NE(ctx, nullptr);
  while (lone.frames.size() < kFrames) step(ctx, &lone);
  gb_context_destroy(ctx);
  // Raster writes inside transfers: the run has differences to count.
  ASSERT_GT(lone.stats.frames_with_differences, 0u);

  // The second machine starts 1,000 instructions later, so the two never
  // stand at the same point of a frame.
  CompareRun first, second;
  GBContext* a = fixture_context(rom, 1);
  GBContext* b = fixture_context(rom, 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 1000; ++i) step(a, &first);
  while (first.frames.size() < kFrames || second.frames.size() < kFrames) {
    if (first.frames.size() < kFrames) step(a, &first);
    if (second.frames.size() < kFrames) step(b, &second);
  }
  gb_context_destroy(a);
  gb_context_destroy(b);
  SCOPED_TRACE("first machine");
  expect_same(first, lone);
  SCOPED_TRACE("second machine");
  expect_same(second, lone);
}
