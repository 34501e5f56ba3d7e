// OAM DMA copies all the bytes a cycle commit covers in one run. That must
// give what one 4-cycle step at a time gives: the same OAM, transfer state,
// bus conflicts and pictures, commit by commit for random commit sizes,
// sources and restarts, and frame by frame for real programs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "runtime/gbrt_commit.h"
#include "support/frame_record.h"
#include "support/shared_files.h"

namespace {

constexpr uint32_t kFrameCycles = 70224;

// A cartridge with four banks and cartridge RAM whose program, once a round of
// frames, starts transfers from work RAM (both halves), cartridge RAM, a
// switchable ROM bank and echo RAM through the usual high-RAM wait routine;
// then one from video RAM that returns early and reads video RAM and OAM while
// it runs, and one restarted twice mid-transfer. A source byte changes every round.
std::vector<uint8_t> dma_program() {
  std::vector<uint8_t> rom(0x10000);
  for (size_t i = 0x4000; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
  std::fill(rom.begin(), rom.begin() + 0x4000, 0x00);
  rom[0x40] = 0xD9;  // VBlank: RETI
  const uint8_t entry[] = {0x00, 0xC3, 0x50, 0x01};
  std::memcpy(&rom[0x100], entry, sizeof(entry));
  rom[0x143] = 0x80;
  rom[0x147] = 0x1A;  // fifth mapper with RAM
  rom[0x148] = 0x01;
  rom[0x149] = 0x02;
  const uint8_t main[] = {
      0x31, 0xFE, 0xFF,              // LD SP,FFFE
      0x3E, 0x0A, 0xEA, 0x00, 0x00,  // RAM on
      0x3E, 0x02, 0xEA, 0x00, 0x20,  // ROM bank 2
      0xAF, 0xE0, 0x40,              // LCD off
      0x21, 0x00, 0x81, 0x3E, 0x11, 0xCD, 0x00, 0x02,  // fill 8100
      0x21, 0x00, 0xA0, 0x3E, 0x52, 0xCD, 0x00, 0x02,  // fill A000
      0x21, 0x00, 0xC1, 0x3E, 0x93, 0xCD, 0x00, 0x02,  // fill C100
      0x21, 0x00, 0xD2, 0x3E, 0xD4, 0xCD, 0x00, 0x02,  // fill D200
      0x21, 0x20, 0x02, 0x0E, 0x80, 0x06, 0x20,        // routines to FF80
      0x2A, 0xE2, 0x0C, 0x05, 0x20, 0xFA,
      0x3E, 0x93, 0xE0, 0x40,  // LCD and sprites on
      0x3E, 0x01, 0xE0, 0xFF,  // IE = VBlank
      0xFB,                    // EI
      // 0196: the round
      0x76, 0x3E, 0xC1, 0xCD, 0x80, 0xFF,  // HALT; work RAM
      0x76, 0x3E, 0xD2, 0xCD, 0x80, 0xFF,  // HALT; banked work RAM
      0x76, 0x3E, 0xA0, 0xCD, 0x80, 0xFF,  // HALT; cartridge RAM
      0x76, 0x3E, 0x5A, 0xCD, 0x80, 0xFF,  // HALT; ROM bank 2
      0x76, 0x3E, 0xE1, 0xCD, 0x80, 0xFF,  // HALT; echo RAM
      0x76, 0x3E, 0x81, 0xCD, 0x88, 0xFF,  // HALT; video RAM, early return
      0xFA, 0x00, 0x81, 0xEA, 0x00, 0xC0,  // LD A,(8100); LD (C000),A
      0xFA, 0x00, 0xFE, 0xEA, 0x01, 0xC0,  // LD A,(FE00); LD (C001),A
      0x3E, 0xC1, 0x06, 0xD2, 0xCD, 0x90, 0xFF,  // restarted transfers
      0x21, 0x05, 0xC1, 0x34,                    // INC (C105)
      0x18, 0xC3,                                // JR 0196
  };
  std::memcpy(&rom[0x150], main, sizeof(main));
  // 0200: 256 bytes from A at HL, stepping by 3B.
  const uint8_t fill[] = {0x06, 0x00, 0x22, 0xC6, 0x3B, 0x05, 0x20, 0xFA, 0xC9};
  std::memcpy(&rom[0x200], fill, sizeof(fill));
  const uint8_t hram[] = {
      0xE0, 0x46, 0x3E, 0x28, 0x3D, 0x20, 0xFD, 0xC9,  // FF80: full wait
      0xE0, 0x46, 0x3E, 0x08, 0x3D, 0x20, 0xFD, 0xC9,  // FF88: a short wait
      0xE0, 0x46, 0x3E, 0x0C, 0x3D, 0x20, 0xFD,        // FF90: a short wait,
      0x78, 0xE0, 0x46, 0x3E, 0x28, 0x3D, 0x20, 0xFD, 0xC9,  // then from page B
  };
  std::memcpy(&rom[0x220], hram, sizeof(hram));
  return rom;
}

GBContext* start(const std::vector<uint8_t>& rom, int model) {
  GBConfig config{};
  config.model = static_cast<uint8_t>(model);
  GBContext* ctx = gb_context_create(&config);
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return nullptr;
  EXPECT_EQ(gb_context_load_rom(ctx, rom.data(), rom.size()), 1);
  gb_context_reset(ctx, true);
  return ctx;
}

// ---------------------------------------------------------------------------
// Commit by commit

struct Step {
  uint32_t cycles;
  GBDmaState dma;
  uint64_t oam;
  int conflict;  // what the processor reads from work RAM meanwhile

  bool operator==(const Step& o) const {
    return cycles == o.cycles && std::memcmp(&dma, &o.dma, sizeof(dma)) == 0 && oam == o.oam &&
           conflict == o.conflict;
  }
};

std::vector<Step> random_commits(int model, uint32_t seed, bool stepped) {
  std::vector<Step> out;
  gbrt_exact.stepped_dma = stepped;
  std::vector<uint8_t> rom = dma_program();
  GBContext* ctx = start(rom, model);
  if (!ctx) return out;
  gb_write8(ctx, 0x0000, 0x0A);
  gb_write8(ctx, 0x2000, 0x03);
  // Patterns that differ from bank to bank.
  for (uint32_t i = 0; i < 0x4000; ++i) ctx->vram[i] = static_cast<uint8_t>(i * 7 + (i >> 8) * 3 + 1);
  for (uint32_t i = 0; i < 0x8000; ++i) ctx->wram[i] = static_cast<uint8_t>(i * 11 + (i >> 8) * 5 + 3);
  for (uint32_t i = 0; i < ctx->eram_size; ++i) ctx->eram[i] = static_cast<uint8_t>(i * 5 + 9);
  const uint8_t pages[] = {0x00, 0x3F, 0x40, 0x7F, 0x80, 0x9F, 0xA0, 0xBF,
                           0xC0, 0xCF, 0xD0, 0xDF, 0xE0, 0xF1, 0xFE, 0xFF};
  std::mt19937 rng(seed);
  for (int i = 0; i < 3000; ++i) {
    uint32_t r = rng() % 16;
    if (r == 0) {
      gb_write8(ctx, 0xFF46, pages[rng() % sizeof(pages)]);  // a start, or a restart while one runs
    } else if (r == 1) {
      // The source banks move between commits.
      gb_write8(ctx, 0xFF4F, static_cast<uint8_t>(rng() & 1));
      gb_write8(ctx, 0xFF70, static_cast<uint8_t>(rng() & 7));
      gb_write8(ctx, 0x2000, static_cast<uint8_t>(1 + rng() % 3));
    } else {
      // Single cycles, instruction-sized commits, and long ones such as the wait loop's.
      uint32_t k = r < 8 ? 1 + rng() % 3 : r < 14 ? 4 * (1 + rng() % 6) : rng() % 800;
      gb_tick(ctx, k);
    }
    Step s{ctx->cycles, ctx->dma, gb_test_hash(ctx->oam, 0xA0), gbrt_read8_impl(ctx, 0xC123, true)};
    out.push_back(s);
  }
  gb_context_destroy(ctx);
  gbrt_exact.stepped_dma = false;
  return out;
}

TEST(OamDmaBulk, CommitsMatchSteppedTransfer) {
  for (int model = 0; model <= 1; ++model) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(testing::Message() << "model " << model << " seed " << seed);
      std::vector<Step> bulk = random_commits(model, seed, false);
      std::vector<Step> stepped = random_commits(model, seed, true);
      ASSERT_EQ(bulk.size(), stepped.size());
      int transfers_done = 0;
      for (size_t i = 0; i < bulk.size(); ++i) {
        ASSERT_TRUE(bulk[i] == stepped[i])
            << "commit " << i << ": progress " << +bulk[i].dma.progress << " vs " << +stepped[i].dma.progress
            << ", remaining " << bulk[i].dma.cycles_remaining << " vs " << stepped[i].dma.cycles_remaining;
        if (i && bulk[i - 1].dma.active && !bulk[i].dma.active) transfers_done++;
      }
      EXPECT_GT(transfers_done, 10);
    }
  }
}

// ---------------------------------------------------------------------------
// Frame by frame

std::vector<GBFrameRecord> run_frames(const std::vector<uint8_t>& rom, int model, int frames, bool stepped) {
  std::vector<GBFrameRecord> out;
  gbrt_exact.stepped_dma = stepped;
  GBContext* ctx = start(rom, model);
  if (!ctx) return out;
  for (int n = 0; n < frames; ++n) {
    g_joypad_buttons = gb_frame_buttons(n);
    gb_reset_frame(ctx);
    out.push_back(gb_frame_record(ctx, gb_run_cycles(ctx, kFrameCycles)));
  }
  g_joypad_buttons = 0xFF;
  gb_context_destroy(ctx);
  gbrt_exact.stepped_dma = false;
  return out;
}

void expect_same_frames(const std::vector<uint8_t>& rom, int model, int frames) {
  std::vector<GBFrameRecord> bulk = run_frames(rom, model, frames, false);
  std::vector<GBFrameRecord> stepped = run_frames(rom, model, frames, true);
  ASSERT_EQ(bulk.size(), static_cast<size_t>(frames));
  EXPECT_TRUE(gb_same_frames(bulk, stepped));
}

TEST(OamDmaBulk, ProgramFramesMatchSteppedTransfer) {
  std::vector<uint8_t> rom = dma_program();
  for (int model = 0; model <= 1; ++model) {
    SCOPED_TRACE(testing::Message() << "model " << model);
    expect_same_frames(rom, model, 60);
    // The program must have got to its transfers: OAM from each source in turn.
    std::set<uint64_t> oams;
    for (const GBFrameRecord& f : run_frames(rom, model, 30, false)) oams.insert(f.oam);
    EXPECT_GE(oams.size(), 6u);
  }
}

class OamDmaBulkRom : public testing::TestWithParam<GBRomCase> {};

TEST_P(OamDmaBulkRom, FramesMatchSteppedTransfer) {
  const GBRomCase& c = GetParam();
  GB_REQUIRE_SHARED(path, c.file);
  std::vector<uint8_t> rom = gb_read_file(path);
  ASSERT_GT(rom.size(), 0x150u);
  expect_same_frames(rom, gb_rom_case_model(c, rom), c.frames);
}

INSTANTIATE_TEST_SUITE_P(Roms, OamDmaBulkRom,
                         testing::Values(GBRomCase{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 0, 300},
                                         GBRomCase{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 1, 300},
                                         GBRomCase{"testroms/blargg/oam_bug/oam_bug.gb", 0, 400},
                                         GBRomCase{"testroms/blargg/oam_bug/oam_bug.gb", 1, 200},
                                         GBRomCase{"games/tobudx.gb", -1, 400},
                                         GBRomCase{"games/aevilia.gbc", -1, 400}),
                         gb_rom_case_name);

}  // namespace
