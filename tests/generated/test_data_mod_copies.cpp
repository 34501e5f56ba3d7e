// A data mod over a ROM table and over code (tests/fixtures/fx_datamod.s):
// every way the machine reads the cartridge (CPU reads, OAM DMA, HDMA) sees
// the replacement, interpreted and through the fixture's module; generated
// code compiled from replaced bytes does not run, the interpreter runs the
// new bytes instead.
#include <gtest/gtest.h>

#include "extensions/differential.h"
#include "extensions/gbrt_data_mod.h"
#include "fixture_modules.h"
#include "support/data_mod_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kTable = 0x1000;  // 160 bytes 00-9F
constexpr uint16_t kMarkerOperand = 0x0801;
constexpr uint8_t kDone = 0x5A;  // at C010 once the fixture has finished

// Two ranges of the table (one starting on an HDMA block, one in the middle
// of another) and the marker routine's operand, 11 as assembled.
const std::vector<DmEntry> kEntries = {
    {kMarkerOperand, {0x22}},
    {kTable + 0x10, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF}},
    {kTable + 0x95, {0xE0, 0xE1, 0xE2, 0xE3, 0xE4}},
};

// The table as every copy must hold it.
Bytes expected_table(bool overlay) {
  Bytes t(160);
  for (int i = 0; i < 160; ++i) t[i] = uint8_t(i);
  if (!overlay) return t;
  for (const DmEntry& e : kEntries) {
    if (e.offset < kTable) continue;
    std::copy(e.replacement.begin(), e.replacement.end(), t.begin() + (e.offset - kTable));
  }
  return t;
}

struct FixtureRun {
  Bytes rom;
  DmTempFolder dir;
  GBContext* ctx = nullptr;
  explicit FixtureRun(bool overlay) : rom(fixture_rom("fx_datamod")) {
    if (rom.empty()) return;
    ctx = fixture_context(rom, 1);
    if (overlay && dm_write(dir.file("table.gbdmod"), dm_file(rom, kEntries))) {
      load_status = gbrt_data_mod_load_file(ctx, dir.file("table.gbdmod").c_str());
    }
  }
  ~FixtureRun() { gb_context_destroy(ctx); }
  int load_status = -1;
};

struct CopyCase {
  const char* module;  // null: interpreted
  bool overlay;
};

class DataModCopies : public ::testing::TestWithParam<CopyCase> {
 protected:
  void TearDown() override { fixture_select(nullptr); }
};

TEST_P(DataModCopies, EveryCopyHoldsWhatTheMachineRead) {
  const CopyCase& c = GetParam();
  FixtureRun run(c.overlay);
  ASSERT_NE(run.ctx, nullptr) << "fixture ROM fx_datamod missing";
  if (c.overlay) {
    ASSERT_EQ(run.load_status, GB_DATA_MOD_OK);
  }
  fixture_select(c.module ? fixture_module(c.module) : nullptr);
  const bool old = gbrt_dispatch_fallback_tracking_enabled;
  gbrt_dispatch_fallback_tracking_enabled = true;
  for (int frame = 0; frame < 10 && run.ctx->wram[0x10] != kDone; ++frame) {
    gb_reset_frame(run.ctx);
    gb_run_cycles(run.ctx, 70224);
  }
  gbrt_dispatch_fallback_tracking_enabled = old;
  ASSERT_EQ(run.ctx->wram[0x10], kDone) << "the fixture did not reach its end";

  const Bytes table = expected_table(c.overlay);
  EXPECT_EQ(Bytes(run.ctx->wram + 0x100, run.ctx->wram + 0x1A0), table) << "CPU reads";
  EXPECT_EQ(Bytes(run.ctx->oam, run.ctx->oam + 160), table) << "OAM DMA";
  EXPECT_EQ(Bytes(run.ctx->vram, run.ctx->vram + 160), table) << "HDMA";
  EXPECT_EQ(run.ctx->wram[0x20], c.overlay ? 0x22 : 0x11) << "the marker routine's operand";
  EXPECT_EQ(Bytes(run.ctx->rom, run.ctx->rom + run.ctx->rom_size), run.rom) << "the image itself";

  // Through the module, the marker routine falls back only where the overlay
  // replaced its bytes; the table copies do not.
  if (c.module) {
    bool marker_fell_back = false, copy_fell_back = false;
    for (unsigned i = 0; i < run.ctx->fallback_table_count; ++i) {
      const uint16_t pc = run.ctx->fallback_table[i].pc;
      marker_fell_back |= pc >= 0x0800 && pc < 0x0806;
      copy_fell_back |= pc >= 0x0150 && pc < 0x0800;
    }
    EXPECT_EQ(marker_fell_back, c.overlay);
    EXPECT_FALSE(copy_fell_back);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, DataModCopies,
                         ::testing::Values(CopyCase{nullptr, false}, CopyCase{nullptr, true},
                                           CopyCase{"fx_datamod", false}, CopyCase{"fx_datamod", true}),
                         [](const auto& info) {
                           return std::string(info.param.module ? "Module" : "Interpreted") +
                                  (info.param.overlay ? "WithOverlay" : "Plain");
                         });

// Both machines under the overlay, compared after every step: the new code
// runs in both.
TEST(DataModCopies, TheModuleMatchesTheInterpreterUnderTheOverlay) {
  FixtureRun generated(true), interpreted(true);
  ASSERT_NE(generated.ctx, nullptr);
  ASSERT_EQ(generated.load_status, GB_DATA_MOD_OK);
  ASSERT_EQ(interpreted.load_status, GB_DATA_MOD_OK);
  fixture_select(fixture_module("fx_datamod"));
  GBDiffOptions opt{30000, 0, 0, true, false, false, 0, nullptr, false};
  GBDiffResult res{};
  EXPECT_TRUE(gb_run_differential(generated.ctx, interpreted.ctx, &opt, &res)) << res.message;
  EXPECT_EQ(generated.ctx->wram[0x10], kDone);
  EXPECT_EQ(generated.ctx->wram[0x20], 0x22);
  fixture_select(nullptr);
}

}  // namespace
