// Layer pixels pass in runs and each ppu_tick call draws what it produced at
// once. Real programs must run exactly as with the controller stepping and
// drawing every dot on its own: the same pictures, controller state, cycles
// and interrupt timing, frame by frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ppu_frame_records.h"
#include "support/shared_files.h"

namespace {

constexpr uint8_t kA = 0xFE, kStart = 0xF7, kRight = 0xFE, kUp = 0xFB, kNone = 0xFF;

struct Case {
  const char* file;
  int model;  // -1: from the header
  int frames;
  std::vector<HeldInput> input;

  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.file << " model " << c.model; }
};

class DotRenderer : public testing::TestWithParam<Case> {};

TEST_P(DotRenderer, MatchesDrawingEveryDotOnItsOwn) {
  const Case& c = GetParam();
  GB_REQUIRE_SHARED(path, c.file);
  expect_same_frames_with_switch(path, c.model, c.frames, &gbrt_force_dot_ppu, c.input);
}

// Both games are played past their title screens into scenes with sprites
// and a window.
const std::vector<HeldInput> kTobuPlay = {{1000, 5, kNone, kStart}, {1100, 5, kNone, kStart},
                                          {1200, 5, kNone, kA},     {1300, 5, kNone, kA},
                                          {1400, 60, kRight, kNone}, {1500, 5, kNone, kA}};
const std::vector<HeldInput> kAeviliaPlay = {
    {100, 5, kNone, kA},   {200, 5, kNone, kA},   {300, 5, kNone, kA},    {400, 5, kNone, kStart},
    {500, 5, kNone, kA},   {600, 5, kNone, kA},   {700, 5, kNone, kA},    {800, 40, kRight, kNone},
    {850, 5, kNone, kA},   {900, 30, kUp, kNone}, {950, 5, kNone, kA},    {1200, 5, kNone, kStart},
    {1300, 5, kNone, kA},  {1400, 5, kNone, kA},  {1500, 5, kNone, kA},   {1600, 5, kNone, kA},
    {1700, 5, kNone, kStart}, {1800, 5, kNone, kA}, {1900, 40, kRight, kNone}, {2100, 5, kNone, kA}};

INSTANTIATE_TEST_SUITE_P(Roms, DotRenderer,
                         testing::Values(Case{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 0, 300, {}},
                                         Case{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 1, 300, {}},
                                         Case{"testroms/blargg/oam_bug/rom_singles/2-causes.gb", 0, 200, {}},
                                         Case{"testroms/blargg/instr_timing/instr_timing.gb", 1, 200, {}},
                                         Case{"games/tobudx.gb", -1, 1700, kTobuPlay},
                                         Case{"games/tobudx.gb", 0, 1700, kTobuPlay},
                                         Case{"games/aevilia.gbc", -1, 2300, kAeviliaPlay}),
                         [](const testing::TestParamInfo<Case>& info) {
                           return gb_shared_case_name(info.param.file) +
                                  (info.param.model == 1 ? "_cgb" : info.param.model == 0 ? "_dmg" : "");
                         });

}  // namespace
