// Runs a program frame by frame with a process-wide switch clear or set, for
// tests that compare a shortcut with the exact path it replaces.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/frame_record.h"
#include "support/shared_files.h"

// Joypad bytes (active low) held from frame `from` for `frames` frames.
struct HeldInput {
  int from, frames;
  uint8_t dpad, buttons;
};

constexpr uint8_t kA = 0xFE, kStart = 0xF7, kRight = 0xFE, kUp = 0xFB, kNone = 0xFF;

// Both games are played past their title screens into scenes with sprites
// and a window.
inline const std::vector<HeldInput> kTobuPlay = {{1000, 5, kNone, kStart}, {1100, 5, kNone, kStart},
                                                 {1200, 5, kNone, kA},     {1300, 5, kNone, kA},
                                                 {1400, 60, kRight, kNone}, {1500, 5, kNone, kA}};
inline const std::vector<HeldInput> kAeviliaPlay = {
    {100, 5, kNone, kA},   {200, 5, kNone, kA},   {300, 5, kNone, kA},    {400, 5, kNone, kStart},
    {500, 5, kNone, kA},   {600, 5, kNone, kA},   {700, 5, kNone, kA},    {800, 40, kRight, kNone},
    {850, 5, kNone, kA},   {900, 30, kUp, kNone}, {950, 5, kNone, kA},    {1200, 5, kNone, kStart},
    {1300, 5, kNone, kA},  {1400, 5, kNone, kA},  {1500, 5, kNone, kA},   {1600, 5, kNone, kA},
    {1700, 5, kNone, kStart}, {1800, 5, kNone, kA}, {1900, 40, kRight, kNone}, {2100, 5, kNone, kA}};

// Runs `frames` frames of `rom` on `model` with `*force` = `forced`
// (restored afterwards), the joypad as `input` says.
inline std::vector<GBFrameRecord> record_frames(const std::vector<uint8_t>& rom, int model, int frames, bool* force,
                                                bool forced, const std::vector<HeldInput>& input = {}) {
  std::vector<GBFrameRecord> out;
  bool saved = *force;
  *force = forced;
  GBConfig config{};
  config.model = static_cast<uint8_t>(model);
  GBContext* ctx = gb_context_create(&config);
  EXPECT_NE(ctx, nullptr);
  if (!ctx) {
    *force = saved;
    return out;
  }
  EXPECT_EQ(gb_context_load_rom(ctx, rom.data(), rom.size()), 1);
  gb_context_reset(ctx, true);
  uint8_t joypad[2] = {0xFF, 0xFF};
  ctx->joypad_override = joypad;
  for (int n = 0; n < frames; ++n) {
    joypad[0] = joypad[1] = 0xFF;
    for (const HeldInput& in : input) {
      if (n >= in.from && n < in.from + in.frames) {
        joypad[0] &= in.dpad;
        joypad[1] &= in.buttons;
      }
    }
    out.push_back(gb_frame_record(ctx, gb_run_frame(ctx)));
  }
  ctx->joypad_override = nullptr;
  gb_context_destroy(ctx);
  *force = saved;
  return out;
}

// Runs the shared program at `path` with `*force` clear and set and expects
// every frame's record to match. `model` -1 takes it from the header.
inline void expect_same_frames_with_switch(const std::string& path, int model, int frames, bool* force,
                                           const std::vector<HeldInput>& input = {}) {
  std::vector<uint8_t> rom = gb_read_file(path);
  ASSERT_GT(rom.size(), 0x150u);
  if (model < 0) model = (rom[0x143] & 0x80) ? 1 : 0;
  std::vector<GBFrameRecord> shortcut = record_frames(rom, model, frames, force, false, input);
  std::vector<GBFrameRecord> exact = record_frames(rom, model, frames, force, true, input);
  ASSERT_EQ(shortcut.size(), static_cast<size_t>(frames));
  ASSERT_TRUE(gb_same_frames(shortcut, exact));
  // The run must have drawn something, or the screens say nothing.
  EXPECT_NE(shortcut.front().screen, shortcut.back().screen);
}

// A shared program played for a number of frames with held joypad input.
struct PlayCase {
  const char* file;
  int model;  // -1: from the header
  int frames;
  std::vector<HeldInput> input;

  friend void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.file << " model " << c.model; }
};

// Test name: the file's base name and the model.
inline std::string play_case_name(const testing::TestParamInfo<PlayCase>& info) {
  return gb_shared_case_name(info.param.file) + (info.param.model == 1 ? "_cgb" : info.param.model == 0 ? "_dmg" : "");
}
