// The LCD controller is caught up lazily, at its next event or when the bus
// needs it. A run must match one that catches it up on every cycle commit:
// the same frames, cycles, interrupt timing and memories, frame by frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ppu/ppu.h"
#include "runtime/gbrt.h"
#include "runtime/gbrt_hash.h"
#include "support/shared_files.h"

namespace {

struct FrameRecord {
  uint32_t cycles_run, cycles, frame_cycles;
  uint16_t pc, sp;
  uint8_t a, f, if_reg, ie, ime, halted;
  uint64_t screen, ppu, io, wram, vram, oam, hram;

  bool operator==(const FrameRecord&) const = default;
};

uint64_t hash(const void* data, size_t size) { return gbrt_fnv1a64(data, size); }

std::vector<FrameRecord> run(const std::vector<uint8_t>& rom, int model, int frames, bool eager) {
  std::vector<FrameRecord> out;
  gbrt_force_eager_ppu = eager;
  GBConfig config{};
  config.model = static_cast<uint8_t>(model);
  GBContext* ctx = gb_context_create(&config);
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return out;
  EXPECT_EQ(gb_context_load_rom(ctx, rom.data(), rom.size()), 1);
  gb_context_reset(ctx, true);
  for (int n = 0; n < frames; ++n) {
    FrameRecord r{};
    r.cycles_run = gb_run_frame(ctx);
    // Reading the controller's block needs it brought up to now, as the bus would.
    gb_sync(ctx);
    r.cycles = ctx->cycles;
    r.frame_cycles = ctx->frame_cycles;
    r.pc = ctx->pc;
    r.sp = ctx->sp;
    r.a = ctx->a;
    r.f = static_cast<uint8_t>(ctx->flag_z << 3 | ctx->flag_n << 2 | ctx->flag_h << 1 | ctx->flag_c);
    r.if_reg = ctx->io[0x0F];
    r.ie = ctx->io[GB_IO_IE];
    r.ime = ctx->ime;
    r.halted = ctx->halted;
    r.screen = hash(ctx->ppu->frame_rgb555, sizeof(ctx->ppu->frame_rgb555));
    r.ppu = hash(ctx->ppu, sizeof(PPUState));
    r.io = hash(ctx->io, 0x80);
    r.wram = hash(ctx->wram, 0x8000);
    r.vram = hash(ctx->vram, 0x4000);
    r.oam = hash(ctx->oam, 0xA0);
    r.hram = hash(ctx->hram, 0x7F);
    out.push_back(r);
  }
  gb_context_destroy(ctx);
  gbrt_force_eager_ppu = false;
  return out;
}

struct Case {
  const char* file;
  int model;  // -1: from the header
  int frames;
};

class LazyLcd : public testing::TestWithParam<Case> {};

TEST_P(LazyLcd, MatchesCatchingUpOnEveryCommit) {
  const Case& c = GetParam();
  GB_REQUIRE_SHARED(path, c.file);
  std::vector<uint8_t> rom = gb_read_file(path);
  ASSERT_GT(rom.size(), 0x150u);
  int model = c.model >= 0 ? c.model : ((rom[0x143] & 0x80) ? 1 : 0);
  std::vector<FrameRecord> lazy = run(rom, model, c.frames, false);
  std::vector<FrameRecord> eager = run(rom, model, c.frames, true);
  ASSERT_EQ(lazy.size(), static_cast<size_t>(c.frames));
  ASSERT_EQ(lazy.size(), eager.size());
  for (size_t n = 0; n < lazy.size(); ++n) {
    ASSERT_TRUE(lazy[n] == eager[n]) << "frame " << n << ": cycles " << lazy[n].cycles << " vs " << eager[n].cycles
                                     << ", pc " << lazy[n].pc << " vs " << eager[n].pc;
  }
  // The run must have drawn something, or the screens say nothing.
  EXPECT_NE(lazy.front().screen, lazy.back().screen);
}

INSTANTIATE_TEST_SUITE_P(Roms, LazyLcd,
                         testing::Values(Case{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 0, 300},
                                         Case{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 1, 300},
                                         Case{"testroms/blargg/oam_bug/rom_singles/2-causes.gb", 0, 200},
                                         Case{"games/tobudx.gb", -1, 400},
                                         Case{"games/aevilia.gbc", -1, 400}),
                         [](const testing::TestParamInfo<Case>& info) {
                           const char* model = info.param.model == 1 ? "_cgb" : info.param.model == 0 ? "_dmg" : "";
                           return gb_shared_case_name(info.param.file) + model;
                         });

}  // namespace
