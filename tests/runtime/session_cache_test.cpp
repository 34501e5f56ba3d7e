// The interpreter remembers bank lookups and where each session's and
// fallback's statistics live. Runs must match ones that look everything up
// afresh: the same frames, session table (order and contents) and fallback
// statistics, frame by frame.
#include <gtest/gtest.h>

#include <vector>

#include "support/frame_record.h"
#include "support/shared_files.h"

namespace {

// Plays a ROM twice on new contexts, once with the remembered lookups in use and once with them
// switched off, and requires equal frames. One helper does both runs: it takes the buttons from
// the frame number and records the machine after each 70224-cycle request. The lookup switch and
// the joypad byte are globals, so the two runs must follow one another and not overlap.
constexpr uint32_t kFrameCycles = 70224;

struct Frame {
  GBFrameRecord record;
  uint64_t fallbacks;
  bool operator==(const Frame&) const = default;
};

std::vector<Frame> run(const std::vector<uint8_t>& rom, int model, int frames, bool uncached) {
  std::vector<Frame> out;
  gbrt_exact.uncached_sessions = uncached;
  GBConfig config{};
  config.model = static_cast<uint8_t>(model);
  config.serial_enabled = 1;
  GBContext* ctx = gb_context_create(&config);
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return out;
  EXPECT_EQ(gb_context_load_rom(ctx, rom.data(), rom.size()), 1);
  gb_context_reset(ctx, true);
  for (int n = 0; n < frames; ++n) {
    g_joypad_buttons = gb_frame_buttons(n);
    gb_reset_frame(ctx);
    Frame f{gb_frame_record(ctx, gb_run_cycles(ctx, kFrameCycles)), 0};
    // Folds the table's bytes, its count and the dispatch total into one number. The shift keeps
    // the total clear of a small count: a count of 3 with 2 dispatches XORs 0x20003 into the hash.
    f.fallbacks = gb_test_hash(ctx->fallback_table, sizeof(ctx->fallback_table)) ^ ctx->fallback_table_count ^
                  (ctx->dispatch_fallbacks << 16);
    out.push_back(f);
  }
  g_joypad_buttons = 0xFF;
  gb_context_destroy(ctx);
  gbrt_exact.uncached_sessions = false;
  return out;
}

class SessionCaches : public testing::TestWithParam<GBRomCase> {};

TEST_P(SessionCaches, MatchLookingEverythingUpAfresh) {
  const GBRomCase& c = GetParam();
  GB_REQUIRE_SHARED(path, c.file);
  std::vector<uint8_t> rom = gb_read_file(path);
  ASSERT_GT(rom.size(), 0x150u);
  int model = gb_rom_case_model(c, rom);
  std::vector<Frame> cached = run(rom, model, c.frames, false);
  std::vector<Frame> fresh = run(rom, model, c.frames, true);
  // A context that could not be made gives an empty list; this check keeps that from passing as a
  // match and makes back() below valid.
  ASSERT_EQ(cached.size(), static_cast<size_t>(c.frames));
  for (size_t i = 0; i < cached.size(); ++i) ASSERT_TRUE(cached[i] == fresh[i]) << "frame " << i;
  EXPECT_GT(cached.back().record.sessions, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Roms, SessionCaches,
                         testing::Values(GBRomCase{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 0, 400},
                                         GBRomCase{"testroms/blargg/cpu_instrs/cpu_instrs.gb", 1, 400},
                                         GBRomCase{"testroms/blargg/oam_bug/rom_singles/2-causes.gb", 0, 200},
                                         GBRomCase{"games/tobudx.gb", -1, 400},
                                         GBRomCase{"games/aevilia.gbc", -1, 400}),
                         gb_rom_case_name);

}  // namespace
