// Each fixture ROM runs through its translated module and, side by side, the
// interpreter, with the whole machine state compared after every step.
#include <gtest/gtest.h>

#include "extensions/differential.h"
#include "fixture_modules.h"

namespace {

struct DiffCase {
  const char* fixture;
  uint64_t steps;        // long enough to reach the fixture's final loop
  double min_generated;  // share of ROM steps that must run generated code
};

// Reads as the fixture's "done" marker at C010.
constexpr uint8_t kDone = 0x5A;

const DiffCase kCases[] = {
    {"fx_cpu", 40000, 0.95},
    {"fx_irq", 60000, 0.90},
    {"fx_hram", 3000, 0.60},
    {"fx_banks", 3000, 0.60},
};

class Differential : public ::testing::TestWithParam<std::tuple<DiffCase, uint32_t>> {};

struct Pair {
  GBContext* generated = nullptr;
  GBContext* interpreter = nullptr;
  ~Pair() {
    gb_context_destroy(generated);
    gb_context_destroy(interpreter);
  }
};

// Share of steps at ROM addresses that ran generated code (did not fall back).
double generated_share(const std::vector<uint8_t>& rom, uint32_t model, uint64_t steps) {
  GBContext* ctx = fixture_context(rom, model);
  bool old = gbrt_dispatch_fallback_tracking_enabled;
  gbrt_dispatch_fallback_tracking_enabled = true;
  uint64_t in_rom = 0, generated = 0;
  for (uint64_t i = 0; i < steps; ++i) {
    uint16_t pc = ctx->pc;
    bool idle = ctx->halted || ctx->stop_mode_active;
    gb_debug_step(ctx, 0);
    if (pc < 0x8000 && !idle) {
      in_rom++;
      if (!ctx->fallback_this_step) generated++;
    }
  }
  gbrt_dispatch_fallback_tracking_enabled = old;
  gb_context_destroy(ctx);
  return in_rom ? double(generated) / double(in_rom) : 0.0;
}

TEST_P(Differential, MatchesTheInterpreter) {
  const auto& [c, model] = GetParam();
  std::vector<uint8_t> rom = fixture_rom(c.fixture);
  ASSERT_FALSE(rom.empty()) << c.fixture;
  const FixtureModule* mod = fixture_module(c.fixture);
  ASSERT_NE(mod, nullptr);
  fixture_select(mod);
  ASSERT_TRUE(gb_module_accepts_image(mod->info, rom.data(), rom.size(), nullptr, 0));

  Pair p;
  p.generated = fixture_context(rom, model);
  p.interpreter = fixture_context(rom, model);
  GBDiffOptions opt{c.steps, 0, 0, true, false, false, 0, nullptr};
  GBDiffResult res{};
  EXPECT_TRUE(gb_run_differential(p.generated, p.interpreter, &opt, &res)) << res.message;
  EXPECT_EQ(res.steps, c.steps);
  EXPECT_EQ(p.generated->wram[0x10], kDone) << "the fixture did not reach its end";

  EXPECT_GE(generated_share(rom, model, c.steps), c.min_generated);
  fixture_select(nullptr);
}

TEST_P(Differential, InjectedMismatchFails) {
  const auto& [c, model] = GetParam();
  std::vector<uint8_t> rom = fixture_rom(c.fixture);
  ASSERT_FALSE(rom.empty());
  fixture_select(fixture_module(c.fixture));
  Pair p;
  p.generated = fixture_context(rom, model);
  p.interpreter = fixture_context(rom, model);
  GBDiffOptions opt{200, 0, 0, true, false, false, 57, nullptr};
  GBDiffResult res{};
  EXPECT_FALSE(gb_run_differential(p.generated, p.interpreter, &opt, &res));
  EXPECT_EQ(res.mismatch_step, 57u);
  EXPECT_EQ(res.steps, 56u);
  EXPECT_EQ(std::string(res.message).rfind("a mismatch: ", 0), 0u) << res.message;
  fixture_select(nullptr);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<DiffCase, uint32_t>>& info) {
  return std::string(std::get<0>(info.param).fixture) + (std::get<1>(info.param) ? "_cgb" : "_dmg");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Differential,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(0u, 1u)),
                         case_name);

}  // namespace
