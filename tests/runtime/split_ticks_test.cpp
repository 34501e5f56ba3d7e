// Memory accesses whose result cannot depend on the exact cycle (ROM, work
// RAM, high RAM) are made with one commit for the instruction's cycles
// instead of ticks split around the access. A run must match one that always
// splits: the same frames, cycles, interrupt timing, memories, sound and
// interpreter statistics, frame by frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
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

std::vector<GBFrameRecord> run(const std::vector<uint8_t>& rom, int model, int frames, bool split) {
  std::vector<GBFrameRecord> out;
  gbrt_exact.split_ticks = split;
  GBConfig config{};
  config.model = static_cast<uint8_t>(model);
  config.audio_enabled = 1;
  config.serial_enabled = 1;  // the test programs report through the serial port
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
    g_joypad_buttons = gb_frame_buttons(n);
    gb_reset_frame(ctx);
    GBFrameRecord r = gb_frame_record(ctx, gb_run_cycles(ctx, kFrameCycles));
    r.samples = gb_test_hash(frame_samples().data(), frame_samples().size() * sizeof(int16_t));
    out.push_back(r);
  }
  g_joypad_buttons = 0xFF;
  gb_context_destroy(ctx);
  gbrt_exact.split_ticks = false;
  return out;
}

// A loop in work RAM (where a taken jump does not end the interpreter's
// session) counting in A until an interrupt stores A in high RAM and halts.
std::vector<uint8_t> counting_loop_rom(std::vector<uint8_t> setup) {
  std::vector<uint8_t> rom(0x8000, 0x00);
  // ldh (80),a; xor a; ldh (ff),a; halt; jr halt: with IE cleared the HALT stays.
  const uint8_t isr[] = {0xE0, 0x80, 0xAF, 0xE0, 0xFF, 0x76, 0x18, 0xFD};
  for (uint16_t vector : {0x50, 0x58}) std::copy(std::begin(isr), std::end(isr), rom.begin() + vector);
  const uint8_t entry[] = {0x00, 0xC3, 0x50, 0x01};  // nop; jp 0150
  std::copy(std::begin(entry), std::end(entry), rom.begin() + 0x100);
  std::vector<uint8_t> code = {0xF3, 0x31, 0xFE, 0xFF,                // di; ld sp,FFFE
                               0x3E, 0x3C, 0xEA, 0x00, 0xC0,          // C000: inc a
                               0x3E, 0x18, 0xEA, 0x01, 0xC0,          // C001: jr C000
                               0x3E, 0xFD, 0xEA, 0x02, 0xC0};
  code.insert(code.end(), setup.begin(), setup.end());
  code.insert(code.end(), {0xAF, 0xFB, 0xC3, 0x00, 0xC0});  // xor a; ei; jp C000
  std::copy(code.begin(), code.end(), rom.begin() + 0x150);
  uint8_t sum = 0;
  for (size_t i = 0x134; i <= 0x14C; ++i) sum = static_cast<uint8_t>(sum - rom[i] - 1);
  rom[0x14D] = sum;
  return rom;
}

// The interrupt must end the loop at the same count whichever way the
// loop's cycles were committed.
TEST(HeldCycles, InterruptsEndALoopInWorkRamAtTheSameInstruction) {
  const std::vector<std::vector<uint8_t>> setups = {
      {0x3E, 0x08, 0xE0, 0xFF, 0x3E, 0x81, 0xE0, 0x02},                          // serial: IE 08, SC 81
      {0x3E, 0x04, 0xE0, 0xFF, 0x3E, 0xF0, 0xE0, 0x05, 0x3E, 0x05, 0xE0, 0x07},  // timer: TIMA F0, TAC 05
  };
  for (int model : {0, 1}) {
    for (const std::vector<uint8_t>& setup : setups) {
      const std::vector<uint8_t> rom = counting_loop_rom(setup);
      std::vector<GBFrameRecord> merged = run(rom, model, 3, false);
      std::vector<GBFrameRecord> split = run(rom, model, 3, true);
      EXPECT_TRUE(gb_same_frames(merged, split)) << "model " << model << ", IE " << int(setup[1]);
      ASSERT_FALSE(merged.empty());
      EXPECT_EQ(merged.back().halted, 1) << "the interrupt should have ended the loop";
    }
  }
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
