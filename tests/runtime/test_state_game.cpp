// A save state taken in the middle of a real program's run: running on from
// the restored state must give the same pictures, samples and memories as
// running on from the moment it was saved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "persist_fixtures.h"
#include "runtime/gbrt_hash.h"
#include "support/shared_files.h"

namespace {

constexpr uint32_t kFrameCycles = 70224;

std::vector<int16_t>& game_samples() {
  static std::vector<int16_t> samples;
  return samples;
}

void record_sample(GBContext*, int16_t left, int16_t right) {
  game_samples().push_back(left);
  game_samples().push_back(right);
}

// What the host's main loop does for one frame, without presenting it.
void run_frame(GBContext* ctx) {
  gb_reset_frame(ctx);
  gb_run_cycles(ctx, kFrameCycles);
}

struct Recording {
  std::vector<uint64_t> picture_hashes;  // one per frame
  std::vector<int16_t> samples;
  std::vector<uint8_t> wram, vram, eram, hram, oam;
  bool operator==(const Recording&) const = default;
};

Recording record_frames(GBContext* ctx, int frames) {
  Recording r;
  game_samples().clear();
  for (int i = 0; i < frames; ++i) {
    run_frame(ctx);
    r.picture_hashes.push_back(gbrt_fnv1a64(ctx->ppu->frame_argb, sizeof ctx->ppu->frame_argb));
  }
  r.samples = game_samples();
  r.wram = MachineImage::bytes(ctx->wram, 0x8000);
  r.vram = MachineImage::bytes(ctx->vram, 0x4000);
  r.eram = MachineImage::bytes(ctx->eram, static_cast<size_t>(ctx->eram_size));
  r.hram = MachineImage::bytes(ctx->hram, 127);
  r.oam = MachineImage::bytes(ctx->oam, 160);
  return r;
}

TEST(StateFileOnAGame, RunningOnFromALoadRepeatsTheRun) {
  GB_REQUIRE_SHARED(rom_path, "games/tobudx.gb");
  auto rom = gb_read_file(rom_path);
  ASSERT_FALSE(rom.empty());
  GBConfig cfg{};
  cfg.model = 1;
  cfg.audio_enabled = 1;
  cfg.serial_enabled = 1;
  cfg.reserved_12 = 100;
  testing::internal::CaptureStdout();
  GBContext* ctx = gb_context_create(&cfg);
  ASSERT_NE(ctx, nullptr);
  gb_context_load_rom(ctx, rom.data(), rom.size());
  gb_context_reset(ctx, true);
  GBPlatformCallbacks cb{};
  cb.audio_sample = record_sample;
  gb_set_platform_callbacks(ctx, &cb);

  // Start on the title screen; the save falls in the middle of the
  // animation that follows, with the music playing.
  for (int i = 0; i < 50; ++i) run_frame(ctx);
  g_joypad_buttons = 0xF7;  // Start held (active low)
  for (int i = 0; i < 4; ++i) run_frame(ctx);
  g_joypad_buttons = 0xFF;
  for (int i = 0; i < 70; ++i) run_frame(ctx);
  for (int i = 0; i < 10; ++i) gb_run_cycles(ctx, 1111);  // part of a frame more
  TempFolder dir;
  std::string path = dir.file("game.state1");
  ASSERT_TRUE(gb_context_save_state_file(ctx, path.c_str()));
  Recording first = record_frames(ctx, 40);
  ASSERT_TRUE(gb_context_load_state_file(ctx, path.c_str()));
  Recording second = record_frames(ctx, 40);
  gb_context_destroy(ctx);
  testing::internal::GetCapturedStdout();

  // The run must show something that moves and sounds, or the comparison
  // proves nothing.
  ASSERT_GT(first.samples.size(), 40u * 700 * 2);
  EXPECT_NE(first.picture_hashes.front(), first.picture_hashes.back());
  EXPECT_EQ(first.picture_hashes, second.picture_hashes);
  EXPECT_TRUE(first.samples == second.samples);
  EXPECT_TRUE(first.wram == second.wram);
  EXPECT_TRUE(first.vram == second.vram);
  EXPECT_TRUE(first.eram == second.eram);
  EXPECT_TRUE(first.hram == second.hram && first.oam == second.oam);
}

}  // namespace
