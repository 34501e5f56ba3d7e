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

// Googletest finds this by argument-dependent lookup and prints the fixture name instead of the
// raw bytes of the struct.
void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.fixture; }

// Reads as the fixture's "done" marker at C010.
constexpr uint8_t kDone = 0x5A;

const DiffCase kCases[] = {
    {"fx_cpu", 40000, 0.95},
    {"fx_irq", 60000, 0.90},
    {"fx_hram", 3000, 0.60},
    {"fx_banks", 3000, 0.60},
};

class Differential : public ::testing::TestWithParam<std::tuple<DiffCase, uint32_t>> {};

// Owns both contexts and destroys them at the end of the scope. It must not be copied, since both
// copies would destroy the same contexts.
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
  // The switch is global, so its old value is kept and put back after the loop; without tracking,
  // fallback_this_step could not be relied on.
  gbrt_dispatch_fallback_tracking_enabled = true;
  uint64_t in_rom = 0, generated = 0;
  for (uint64_t i = 0; i < steps; ++i) {
    // Address and idle state are taken before the step, because the step moves pc and can enter or
    // leave halt.
    uint16_t pc = ctx->pc;
    bool idle = ctx->halted || ctx->stop_mode_active;
    gb_debug_step(ctx, 0);
    // Only ROM addresses, below 0x8000, can count. Idle steps are left out, as they would dilute
    // the share with steps that run no instruction.
    if (pc < 0x8000 && !idle) {
      in_rom++;
      if (!ctx->fallback_this_step) generated++;
    }
  }
  gbrt_dispatch_fallback_tracking_enabled = old;
  gb_context_destroy(ctx);
  // A run that never stepped in ROM gives 0, which fails any positive minimum instead of dividing
  // by zero.
  return in_rom ? double(generated) / double(in_rom) : 0.0;
}

TEST_P(Differential, MatchesTheInterpreter) {
  const auto& [c, model] = GetParam();
  std::vector<uint8_t> rom = fixture_rom(c.fixture);
  ASSERT_FALSE(rom.empty()) << c.fixture;
  const FixtureModule* mod = fixture_module(c.fixture);
  ASSERT_NE(mod, nullptr);
  // gb_dispatch reads this selection, so without it the context called generated would be
  // interpreted too and the comparison would prove nothing.
  fixture_select(mod);
  ASSERT_TRUE(gb_module_accepts_image(mod->info, rom.data(), rom.size(), nullptr, 0));

  Pair p;
  p.generated = fixture_context(rom, model);
  p.interpreter = fixture_context(rom, model);
  // The fields are positional: first the step limit, second the frame limit, sixth whether a
  // fallback fails the run, seventh the step at which to inject a mismatch (0 for none), eighth
  // the input script.
  GBDiffOptions opt{c.steps, 0, 0, true, false, false, 0, nullptr, false};
  GBDiffResult res{};
  EXPECT_TRUE(gb_run_differential(p.generated, p.interpreter, &opt, &res)) << res.message;
  EXPECT_EQ(res.steps, c.steps);
  // WRAM starts at C000, so index 0x10 is the marker address C010. Two machines stuck in the same
  // early loop would also match, and this rules that out.
  EXPECT_EQ(p.generated->wram[0x10], kDone) << "the fixture did not reach its end";

  // Measured on a fresh third context with the same module still selected. A module that fell back
  // to the interpreter throughout would match perfectly, so matching alone is not enough.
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
  GBDiffOptions opt{200, 0, 0, true, false, false, 57, nullptr, false};
  GBDiffResult res{};
  EXPECT_FALSE(gb_run_differential(p.generated, p.interpreter, &opt, &res));
  EXPECT_EQ(res.mismatch_step, 57u);
  // Only completed matching steps are counted: a mismatch at step 57 leaves 56.
  EXPECT_EQ(res.steps, 56u);
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(std::string(res.message).rfind("a mismatch: ", 0), 0u) << res.message;
  fixture_select(nullptr);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<DiffCase, uint32_t>>& info) {
  return std::string(std::get<0>(info.param).fixture) + (std::get<1>(info.param) ? "_cgb" : "_dmg");
}

// Four fixtures times two models make eight runs of each test, named for example fx_cpu_dmg and
// fx_cpu_cgb.
INSTANTIATE_TEST_SUITE_P(Fixtures, Differential,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(0u, 1u)),
                         case_name);

}  // namespace

namespace {

struct RunnerFixture : ::testing::Test {
  std::vector<uint8_t> rom = fixture_rom("fx_cpu");
  GBContext* g = nullptr;
  GBContext* i = nullptr;
  void SetUp() override {
    // If the ROM is missing, the test body is skipped but TearDown still runs, with g and i both
    // null.
    ASSERT_FALSE(rom.empty());
    fixture_select(fixture_module("fx_cpu"));
    g = fixture_context(rom, 1);
    i = fixture_context(rom, 1);
  }
  void TearDown() override {
    gb_context_destroy(g);
    gb_context_destroy(i);
    fixture_select(nullptr);
  }
};

TEST_F(RunnerFixture, ScriptTokens) {
  // A token is three fields split by colons. A missing field, a zero last field, a stray letter or
  // a space inside the number is rejected, and a trailing comma leaves an empty token. Lower case
  // and spaces around fields are accepted.
  struct Row {
    const char* script;
    bool valid;
  } rows[] = {
      {"5:U:0", false},         {"5:U", false},           {"x5:U:1", false},
      {"f 5 : u : 1", true},    {"C100:AB:50", true},     {"F2:R:1, 7:UDLR:3", true},
      {"F2:R:1,", false},       {"5 6:A:1", false},
  };
  for (const Row& r : rows) {
    // The same two contexts serve all rows: an accepted script advances both by 10 steps, so they
    // stay level for the next row.
    GBDiffOptions opt{10, 0, 0, true, false, false, 0, r.script, false};
    GBDiffResult res{};
    bool ok = gb_run_differential(g, i, &opt, &res);
    EXPECT_EQ(ok, r.valid) << r.script << ": " << res.message;
    if (!r.valid) {
      EXPECT_EQ(std::string(res.message).rfind("invalid input script token: ", 0), 0u) << res.message;
      EXPECT_EQ(res.steps, 0u);
    }
  }
}

TEST_F(RunnerFixture, ScriptOfTooManyEntriesFailsBeforeAnyStep) {
  std::string script;
  // One entry more than the limit of 2048, each of them valid by itself, so only the count can be
  // the cause of the failure.
  for (int k = 0; k < 2049; ++k) {
    if (k) script += ',';
    script += std::to_string(k);
    script += ":A:1";
  }
  GBDiffOptions opt{10, 0, 0, true, false, false, 0, script.c_str(), false};
  GBDiffResult res{};
  uint32_t cycles = g->cycles;
  EXPECT_FALSE(gb_run_differential(g, i, &opt, &res));
  EXPECT_STREQ(res.message, "input script exceeds 2048 entries");
  EXPECT_EQ(g->cycles, cycles);
}

TEST_F(RunnerFixture, DefaultsAndFrameLimit) {
  GBDiffResult res{};
  // Null options select the default run of 10000 steps.
  EXPECT_TRUE(gb_run_differential(g, i, nullptr, &res));
  EXPECT_EQ(res.steps, 10000u);
  EXPECT_STREQ(res.message, "matched");
  // With a step limit of 0 the frame limit alone ends the run, after two frames.
  GBDiffOptions opt{0, 2, 0, false, false, false, 0, nullptr, true};
  EXPECT_TRUE(gb_run_differential(g, i, &opt, &res));
  EXPECT_EQ(res.frames, 2u);
  EXPECT_EQ(g->joypad_override, nullptr);
}

// fx_banks runs bank 0x20 at 0000 (banking mode 1), which has no generated code.
TEST(Runner, FallbackIsAMismatchOnlyWhenAsked) {
  std::vector<uint8_t> rom = fixture_rom("fx_banks");
  ASSERT_FALSE(rom.empty());
  fixture_select(fixture_module("fx_banks"));
  bool old = gbrt_dispatch_fallback_tracking_enabled;
  gbrt_dispatch_fallback_tracking_enabled = true;
  // The same run passes or fails depending only on strict. New contexts are made for each round
  // because the first round advances its own.
  for (bool strict : {false, true}) {
    GBContext* g = fixture_context(rom, 1);
    GBContext* i = fixture_context(rom, 1);
    GBDiffOptions opt{3000, 0, 0, true, true, strict, 0, nullptr, false};
    GBDiffResult res{};
    EXPECT_EQ(gb_run_differential(g, i, &opt, &res), !strict) << res.message;
    if (strict) {
      EXPECT_EQ(std::string(res.message).rfind("generated fallback to interpreter at ", 0), 0u)
          << res.message;
    }
    gb_context_destroy(g);
    gb_context_destroy(i);
  }
  gbrt_dispatch_fallback_tracking_enabled = old;
  fixture_select(nullptr);
}

}  // namespace
