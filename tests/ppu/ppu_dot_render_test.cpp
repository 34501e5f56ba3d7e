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

class DotRenderer : public testing::TestWithParam<PlayCase> {};

TEST_P(DotRenderer, MatchesDrawingEveryDotOnItsOwn) {
  const PlayCase& c = GetParam();
  GB_REQUIRE_SHARED(path, c.file);
  expect_same_frames_with_switch(path, c.model, c.frames, &gbrt_exact.dot_ppu, c.input);
}

INSTANTIATE_TEST_SUITE_P(Roms, DotRenderer,
                         testing::Values(PlayCase{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 0, 300, {}},
                                         PlayCase{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 1, 300, {}},
                                         PlayCase{"testroms/blargg/oam_bug/rom_singles/2-causes.gb", 0, 200, {}},
                                         PlayCase{"testroms/blargg/instr_timing/instr_timing.gb", 1, 200, {}},
                                         PlayCase{"games/tobudx.gb", -1, 1700, kTobuPlay},
                                         PlayCase{"games/tobudx.gb", 0, 1700, kTobuPlay},
                                         PlayCase{"games/aevilia.gbc", -1, 2300, kAeviliaPlay}), play_case_name);

}  // namespace
