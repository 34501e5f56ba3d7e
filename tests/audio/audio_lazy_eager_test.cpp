// Lazy sound stepping (batches up to the next register access) with samples
// made in runs must give the very samples of stepping on every tick and
// moving every channel to every sample point.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/audio.h"
#include "runtime/gbrt.h"
#include "support/shared_files.h"

namespace {

std::vector<int16_t>* s_samples = nullptr;
void collect(GBContext*, int16_t left, int16_t right) {
  s_samples->push_back(left);
  s_samples->push_back(right);
}

// A small colour-model program that plays all four channels, rewrites
// frequencies, retriggers, changes the noise clock and writes DIV in a loop,
// with quiet stretches between the writes; optionally in double speed.
std::vector<uint8_t> sound_loop_rom(bool double_speed) {
  std::vector<uint8_t> rom(0x8000, 0x00);
  rom[0x100] = 0x00;
  rom[0x101] = 0xC3;  // jp 0x0150
  rom[0x102] = 0x50;
  rom[0x103] = 0x01;
  rom[0x143] = 0x80;  // colour model
  std::vector<uint8_t> code = {0xF3, 0x31, 0xFE, 0xFF};  // di; ld sp,FFFE
  if (double_speed) code.insert(code.end(), {0x3E, 0x01, 0xE0, 0x4D, 0x10, 0x00});  // KEY1=1; stop
  auto ldh = [&](uint8_t reg, uint8_t value) { code.insert(code.end(), {0x3E, value, 0xE0, reg}); };
  ldh(0x26, 0x80);
  ldh(0x25, 0xFF);
  ldh(0x24, 0x77);
  // Wave RAM: 16 bytes of a running sum.
  code.insert(code.end(), {0x21, 0x30, 0xFF, 0x06, 0x10, 0x3E, 0x13});
  const size_t wave_loop = code.size();
  code.insert(code.end(), {0x22, 0xC6, 0x29, 0x05, 0x20});
  code.push_back(static_cast<uint8_t>(wave_loop - (code.size() + 1)));
  ldh(0x10, 0x23);
  ldh(0x11, 0x80);
  ldh(0x12, 0xF3);
  ldh(0x13, 0x40);
  ldh(0x14, 0xC5);
  ldh(0x16, 0x50);
  ldh(0x17, 0xA5);
  ldh(0x18, 0x80);
  ldh(0x19, 0x86);
  ldh(0x1A, 0x80);
  ldh(0x1B, 0x00);
  ldh(0x1C, 0x20);
  ldh(0x1E, 0x86);
  ldh(0x21, 0xC1);
  ldh(0x22, 0x24);
  ldh(0x23, 0xC0);
  const size_t loop = code.size();
  code.insert(code.end(), {0x0C, 0x79, 0xE0, 0x13, 0xE0, 0x1D,  // inc c; ld a,c; NR13, NR33
                           0x16, 0x30, 0x15, 0x20, 0xFD});       // ld d,48; dec d; jr nz
  code.push_back(0x79);                                          // ld a,c
  code.push_back(0xB7);                                          // or a
  code.push_back(0x20);                                          // jr nz loop
  code.push_back(static_cast<uint8_t>(loop - (code.size() + 1)));
  code.insert(code.end(), {0xE0, 0x04});                         // DIV
  ldh(0x19, 0x87);
  ldh(0x23, 0x80);
  code.insert(code.end(), {0x04, 0x78, 0xE0, 0x22});             // inc b; NR43 = b
  code.push_back(0x18);                                          // jr loop
  code.push_back(static_cast<uint8_t>(loop - (code.size() + 1)));
  std::memcpy(&rom[0x150], code.data(), code.size());
  uint8_t sum = 0;
  for (size_t i = 0x134; i <= 0x14C; ++i) sum = static_cast<uint8_t>(sum - rom[i] - 1);
  rom[0x14D] = sum;
  return rom;
}

std::vector<int16_t> run_samples(const std::vector<uint8_t>& rom, int model, bool eager, int frames,
                                 int double_speed) {
  std::vector<int16_t> samples;
  s_samples = &samples;
  gbrt_exact.eager_audio = eager;
  gbrt_exact.stepped_samples = eager;
  GBConfig config{};
  config.model = static_cast<uint8_t>(model);
  config.audio_enabled = 1;
  GBContext* ctx = gb_context_create(&config);
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return samples;
  EXPECT_EQ(gb_context_load_rom(ctx, rom.data(), rom.size()), 1);
  gb_context_reset(ctx, true);
  GBPlatformCallbacks callbacks{};
  callbacks.audio_sample = &collect;
  gb_set_platform_callbacks(ctx, &callbacks);
  for (int f = 0; f < frames; ++f) {
    gb_reset_frame(ctx);
    ctx->stopped = 0;
    gb_run_cycles(ctx, 70224);
  }
  if (double_speed >= 0) {
    EXPECT_EQ(ctx->cgb_double_speed, double_speed);
  }
  gbrt_audio_sync(ctx);
  gb_context_destroy(ctx);
  gbrt_exact.eager_audio = false;
  gbrt_exact.stepped_samples = false;
  s_samples = nullptr;
  return samples;
}

// `double_speed`: the speed the run must end in, or -1 for either.
void expect_same_stream(const std::vector<uint8_t>& rom, int model, int frames, size_t min_samples,
                        int double_speed) {
  const std::vector<int16_t> lazy = run_samples(rom, model, false, frames, double_speed);
  const std::vector<int16_t> eager = run_samples(rom, model, true, frames, double_speed);
  ASSERT_GE(lazy.size(), min_samples * 2);
  ASSERT_EQ(lazy.size(), eager.size());
  size_t nonzero = 0;
  for (size_t i = 0; i < lazy.size(); ++i) {
    nonzero += lazy[i] != 0;
    ASSERT_EQ(lazy[i], eager[i]) << "sample " << i / 2 << (i & 1 ? " right" : " left");
  }
  EXPECT_GT(nonzero, lazy.size() / 4) << "the run should make sound";
}

TEST(AudioLazyEager, FixtureLoopGivesTheSameSamplesAtNormalSpeed) {
  expect_same_stream(sound_loop_rom(false), 1, 120, 80000, 0);
}

TEST(AudioLazyEager, FixtureLoopGivesTheSameSamplesInDoubleSpeed) {
  expect_same_stream(sound_loop_rom(true), 1, 120, 80000, 1);
}

TEST(AudioLazyEager, SoundTestRomGivesTheSameSamples) {
  GB_REQUIRE_SHARED(path, "testroms/blargg/dmg_sound/dmg_sound.gb");
  const std::vector<uint8_t> rom = gb_read_file(path);
  ASSERT_FALSE(rom.empty());
  expect_same_stream(rom, 0, 600, 400000, -1);
}

}  // namespace
