// Memory accesses whose result cannot depend on the exact cycle (ROM, work
// RAM, high RAM) are made with one commit for the instruction's cycles
// instead of ticks split around the access. A run must match one that always
// splits: the same frames, cycles, interrupt timing, memories, sound and
// interpreter statistics, frame by frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/frame_record.h"
#include "support/shared_files.h"

namespace {

constexpr uint32_t kFrameCycles = 70224;

std::vector<int16_t>& frame_samples() {
  static std::vector<int16_t> samples;
  return samples;
}

void record_sample(GBContext*, int16_t left, int16_t right) {
  frame_samples().push_back(left);
  frame_samples().push_back(right);
}

// Buttons pressed now and then (active low), so games leave their title screens.
uint8_t buttons_for_frame(int n) {
  if (n % 100 >= 60 && n % 100 < 64) return 0xF7;  // Start
  if (n % 100 >= 80 && n % 100 < 84) return 0xFE;  // A
  return 0xFF;
}

std::vector<GBFrameRecord> run(const std::vector<uint8_t>& rom, int model, int frames, bool split) {
  std::vector<GBFrameRecord> out;
  gbrt_force_split_ticks = split;
  GBConfig config{};
  config.model = static_cast<uint8_t>(model);
  config.audio_enabled = 1;
  GBContext* ctx = gb_context_create(&config);
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return out;
  EXPECT_EQ(gb_context_load_rom(ctx, rom.data(), rom.size()), 1);
  gb_context_reset(ctx, true);
  GBPlatformCallbacks callbacks{};
  callbacks.audio_sample = record_sample;
  gb_set_platform_callbacks(ctx, &callbacks);
  for (int n = 0; n < frames; ++n) {
    frame_samples().clear();
    g_joypad_buttons = buttons_for_frame(n);
    gb_reset_frame(ctx);
    GBFrameRecord r = gb_frame_record(ctx, gb_run_cycles(ctx, kFrameCycles));
    r.samples = gb_test_hash(frame_samples().data(), frame_samples().size() * sizeof(int16_t));
    out.push_back(r);
  }
  g_joypad_buttons = 0xFF;
  gb_context_destroy(ctx);
  gbrt_force_split_ticks = false;
  return out;
}

class MergedCommits : public testing::TestWithParam<GBRomCase> {};

TEST_P(MergedCommits, MatchSplittingAtEveryAccess) {
  const GBRomCase& c = GetParam();
  GB_REQUIRE_SHARED(path, c.file);
  std::vector<uint8_t> rom = gb_read_file(path);
  ASSERT_GT(rom.size(), 0x150u);
  int model = gb_rom_case_model(c, rom);
  std::vector<GBFrameRecord> merged = run(rom, model, c.frames, false);
  std::vector<GBFrameRecord> split = run(rom, model, c.frames, true);
  ASSERT_EQ(merged.size(), static_cast<size_t>(c.frames));
  ASSERT_TRUE(gb_same_frames(merged, split));
  // The run must have drawn something and run code on the interpreter, or
  // the comparison says nothing.
  EXPECT_NE(merged.front().screen, merged.back().screen);
  EXPECT_GT(merged.back().instructions, 100000u);
}

INSTANTIATE_TEST_SUITE_P(Roms, MergedCommits,
                         testing::Values(GBRomCase{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 0, 400},
                                         GBRomCase{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 1, 400},
                                         GBRomCase{"testroms/blargg/mem_timing/mem_timing.gb", -1, 200},
                                         GBRomCase{"testroms/blargg/instr_timing/instr_timing.gb", -1, 100},
                                         GBRomCase{"testroms/blargg/oam_bug/rom_singles/2-causes.gb", 0, 200},
                                         GBRomCase{"games/tobudx.gb", -1, 400},
                                         GBRomCase{"games/aevilia.gbc", -1, 400}),
                         gb_rom_case_name);

}  // namespace
