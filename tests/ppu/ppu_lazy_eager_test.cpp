// The LCD controller is caught up lazily, at its next event or when the bus
// needs it. A run must match one that catches it up on every cycle commit:
// the same frames, cycles, interrupt timing and memories, frame by frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/frame_record.h"
#include "support/shared_files.h"

namespace {

std::vector<GBFrameRecord> run(const std::vector<uint8_t>& rom, int model, int frames, bool eager) {
  std::vector<GBFrameRecord> out;
  gbrt_force_eager_ppu = eager;
  GBConfig config{};
  config.model = static_cast<uint8_t>(model);
  GBContext* ctx = gb_context_create(&config);
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return out;
  EXPECT_EQ(gb_context_load_rom(ctx, rom.data(), rom.size()), 1);
  gb_context_reset(ctx, true);
  for (int n = 0; n < frames; ++n) {
    GBFrameRecord r = gb_frame_record(ctx, gb_run_frame(ctx));
    out.push_back(r);
  }
  gb_context_destroy(ctx);
  gbrt_force_eager_ppu = false;
  return out;
}

class LazyLcd : public testing::TestWithParam<GBRomCase> {};

TEST_P(LazyLcd, MatchesCatchingUpOnEveryCommit) {
  const GBRomCase& c = GetParam();
  GB_REQUIRE_SHARED(path, c.file);
  std::vector<uint8_t> rom = gb_read_file(path);
  ASSERT_GT(rom.size(), 0x150u);
  int model = gb_rom_case_model(c, rom);
  std::vector<GBFrameRecord> lazy = run(rom, model, c.frames, false);
  std::vector<GBFrameRecord> eager = run(rom, model, c.frames, true);
  ASSERT_EQ(lazy.size(), static_cast<size_t>(c.frames));
  ASSERT_TRUE(gb_same_frames(lazy, eager));
  // The run must have drawn something, or the screens say nothing.
  EXPECT_NE(lazy.front().screen, lazy.back().screen);
}

INSTANTIATE_TEST_SUITE_P(Roms, LazyLcd,
                         testing::Values(GBRomCase{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 0, 300},
                                         GBRomCase{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 1, 300},
                                         GBRomCase{"testroms/blargg/oam_bug/rom_singles/2-causes.gb", 0, 200},
                                         GBRomCase{"games/tobudx.gb", -1, 400},
                                         GBRomCase{"games/aevilia.gbc", -1, 400}),
                         gb_rom_case_name);

}  // namespace
