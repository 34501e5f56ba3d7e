// Each transfer start copies the camera from cartridge RAM 0x900-0x903. The
// LCD controller may lag across transfer starts because a write that changes
// those bytes catches it up first; the copies must be those of a controller
// whose lag ends at every transfer start.
#include <gtest/gtest.h>

#include <vector>

#include "ppu/ppu.h"
#include "runtime_fixtures.h"

namespace {

struct Seen {
  uint32_t cycles;
  uint16_t camera_x, camera_y;
  uint32_t ly, mode;

  bool operator==(const Seen&) const = default;
};

// RAM on, then round the four camera bytes, one increment per pass, 320
// cycles apart: the writes fall at every phase of the 456-dot lines.
std::vector<uint8_t> camera_rom() {
  std::vector<uint8_t> rom = make_rom(0x8000, 0x03, 0x02);  // MBC1 with 8 KiB of RAM
  const uint8_t entry[4] = {0x00, 0xC3, 0x50, 0x01};
  const uint8_t code[] = {
      0x3E, 0x0A, 0xEA, 0x00, 0x00,  // LD A,0A; LD (0000),A
      0x21, 0x00, 0xA9,              // LD HL,A900
      0x34,                          // loop: INC (HL)
      0x06, 0x11,                    // LD B,17
      0x05, 0x20, 0xFD,              // delay: DEC B; JR NZ,delay
      0x7D, 0x3C, 0xE6, 0x03, 0x6F,  // L = (L + 1) & 3
      0x18, 0xF3,                    // JR loop
  };
  std::copy(entry, entry + 4, rom.begin() + 0x100);
  std::copy(std::begin(code), std::end(code), rom.begin() + 0x150);
  return rom;
}

// The controller's copy after slices of varying length, each ending in a catch-up.
std::vector<Seen> run(int model, bool transfer_stops) {
  gbrt_exact.transfer_horizon = transfer_stops;
  std::vector<Seen> seen;
  ContextPtr ctx = make_context(model, camera_rom());
  for (uint32_t k = 0; k < 240; ++k) {
    gb_reset_frame(ctx.get());
    gb_run_cycles(ctx.get(), 700 + (k * 3671) % 12000);
    gb_sync(ctx.get());
    const PPUState* ppu = ctx->ppu;
    seen.push_back({ctx->cycles, ppu->camera_x, ppu->camera_y, ppu->ly, ppu->mode});
  }
  gbrt_exact.transfer_horizon = false;
  return seen;
}

TEST(CameraSync, TransferStartsCopyTheCameraAsAtTheirOwnDot) {
  for (int model : {0, 1}) {
    const std::vector<Seen> fast = run(model, false);
    const std::vector<Seen> exact = run(model, true);
    ASSERT_EQ(fast.size(), exact.size());
    for (size_t k = 0; k < fast.size(); ++k) {
      ASSERT_TRUE(fast[k] == exact[k]) << "model " << model << " slice " << k << ": camera " << fast[k].camera_x
                                       << "," << fast[k].camera_y << " vs " << exact[k].camera_x << ","
                                       << exact[k].camera_y << " at line " << exact[k].ly;
    }
    // The program must have moved the camera, or the copies say nothing.
    EXPECT_NE(exact.front().camera_x, exact.back().camera_x);
  }
}

}  // namespace
