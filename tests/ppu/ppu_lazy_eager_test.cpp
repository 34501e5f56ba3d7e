// The LCD controller is caught up lazily, at its next event or when the bus
// needs it. A run must match one that catches it up on every cycle commit:
// the same frames, cycles, interrupt timing and memories, frame by frame.
#include <gtest/gtest.h>

#include "ppu_frame_records.h"

namespace {

class LazyLcd : public testing::TestWithParam<GBRomCase> {};

TEST_P(LazyLcd, MatchesCatchingUpOnEveryCommit) {
  const GBRomCase& c = GetParam();
  GB_REQUIRE_SHARED(path, c.file);
  expect_same_frames_with_switch(path, c.model, c.frames, &gbrt_exact.eager_ppu);
}

INSTANTIATE_TEST_SUITE_P(Roms, LazyLcd,
                         testing::Values(GBRomCase{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 0, 300},
                                         GBRomCase{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 1, 300},
                                         GBRomCase{"testroms/blargg/oam_bug/rom_singles/2-causes.gb", 0, 200},
                                         GBRomCase{"games/tobudx.gb", -1, 400},
                                         GBRomCase{"games/aevilia.gbc", -1, 400}),
                         gb_rom_case_name);

}  // namespace
