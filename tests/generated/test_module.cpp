// Properties of generated modules that the differential runs do not show:
// the bounded host stack, the image check and the dispatcher's fallbacks.
#include <pthread.h>

#include <gtest/gtest.h>

#include "fixture_modules.h"

namespace {

struct LoopRun {
  GBContext* ctx;
  uint64_t frames = 0;
};

void* run_loop(void* arg) {
  auto* run = static_cast<LoopRun*>(arg);
  // Until the fixture writes its marker; each call returns at a frame end.
  while (run->ctx->hram[0] != 0x42 && run->frames < 20000) {
    gb_reset_frame(run->ctx);
    gb_run_cycles(run->ctx, 70224);
    run->frames++;
  }
  return nullptr;
}

// Ten million jumps between two functions of an unoptimised module on a
// thread with a small stack: tail transfers (or returns to the dispatcher)
// keep the host stack flat.
TEST(GeneratedModule, LongJumpLoopRunsOnASmallStack) {
  std::vector<uint8_t> rom = fixture_rom("fx_loop");
  ASSERT_FALSE(rom.empty());
  fixture_select(fixture_module("fx_loop"));
  LoopRun run{fixture_context(rom, 1)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
  size_t stack = 1 << 20;  // sanitizer frames are larger; still far below 10M frames
#else
  size_t stack = 256 << 10;
#endif
  pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run_loop, &run), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(run.ctx->hram[0], 0x42);
  EXPECT_EQ(run.ctx->sp, 0xFFFE);
  EXPECT_EQ(run.ctx->e, 0);
  gb_context_destroy(run.ctx);
  fixture_select(nullptr);
}

TEST(GeneratedModule, RefusesAnotherImage) {
  const FixtureModule* mod = fixture_module("fx_cpu");
  std::vector<uint8_t> own = fixture_rom("fx_cpu");
  std::vector<uint8_t> other = fixture_rom("fx_irq");
  ASSERT_FALSE(own.empty());
  ASSERT_FALSE(other.empty());
  char msg[512] = {};
  EXPECT_TRUE(gb_module_accepts_image(mod->info, own.data(), own.size(), msg, sizeof msg));
  EXPECT_FALSE(gb_module_accepts_image(mod->info, other.data(), other.size(), msg, sizeof msg));
  EXPECT_NE(std::string(msg).find("another cartridge image"), std::string::npos) << msg;
  // Same size, one byte changed.
  std::vector<uint8_t> patched = own;
  patched[0x200] ^= 1;
  EXPECT_FALSE(gb_module_accepts_image(mod->info, patched.data(), patched.size(), msg, sizeof msg));
}

// Which fallback the dispatcher chose for an address, read from the fallback
// table (tracking on).
struct Fallback {
  uint32_t reason;
  uint16_t candidates;
};

// Fallback tracking on while it lives.
struct FallbackTracking {
  bool old = gbrt_dispatch_fallback_tracking_enabled;
  FallbackTracking() { gbrt_dispatch_fallback_tracking_enabled = true; }
  ~FallbackTracking() { gbrt_dispatch_fallback_tracking_enabled = old; }
};

Fallback dispatch_once(GBContext* ctx, uint16_t address, const char* module = "fx_hram") {
  ctx->fallback_table_count = 0;
  ctx->single_step = 1;
  ctx->halted = ctx->stopped = 0;
  fixture_module(module)->dispatch(ctx, address);
  ctx->single_step = 0;
  if (ctx->fallback_table_count == 0) return {0, 0};
  return {ctx->fallback_table[0].reason, ctx->fallback_table[0].candidates};
}

TEST(GeneratedModule, DispatcherFallbackReasons) {
  std::vector<uint8_t> rom = fixture_rom("fx_hram");
  ASSERT_FALSE(rom.empty());
  GBContext* ctx = fixture_context(rom, 1);
  FallbackTracking tracking;
  // Routine bytes in HRAM as the game copies them, with a return address.
  const uint8_t routine[10] = {0x3E, 0xC1, 0xE0, 0x46, 0x3E, 0x28, 0x3D, 0x20, 0xFD, 0xC9};
  struct Row {
    uint16_t address;
    bool intact;
    uint32_t reason;  // 0: generated code ran
  } rows[] = {
      {0x0150, true, 0},     // generated code
      {0x0152, true, 1},     // inside an instruction: no case
      {0x4000, true, 1},     // bank 1 has no code there
      {0x8000, true, 3},     // VRAM page
      {0xA000, true, 3},     // cartridge RAM page
      {0xFF8A, true, 4},     // writable HRAM
      {0xFF80, false, 4},    // routine altered
  };
  for (const Row& r : rows) {
    for (int i = 0; i < 10; ++i) ctx->hram[i] = routine[i];
    // PUSH BC: an opcode the RAM executor leaves to the dispatcher.
    if (!r.intact) ctx->hram[0] = 0xC5;
    for (int i = 10; i < 127; ++i) ctx->hram[i] = 0xC5;
    ctx->sp = 0xFFF0;
    Fallback f = dispatch_once(ctx, r.address);
    EXPECT_EQ(f.reason, r.reason) << std::hex << r.address;
  }
  // A call while halted only moves pc.
  ctx->halted = 1;
  uint32_t cycles = ctx->cycles;
  fixture_module("fx_hram")->dispatch(ctx, 0x0150);
  EXPECT_EQ(ctx->pc, 0x0150);
  EXPECT_EQ(ctx->cycles, cycles);
  gb_context_destroy(ctx);
}

// Banked code: an address with code in other banks than the mapped one falls
// back as "bank not compiled", with the number of banks that have code there.
TEST(GeneratedModule, DispatcherBankCandidates) {
  std::vector<uint8_t> rom = fixture_rom("fx_cpu");
  ASSERT_FALSE(rom.empty());
  GBContext* ctx = fixture_context(rom, 1);
  FallbackTracking tracking;
  struct Row {
    uint8_t bank;
    uint16_t address;
    uint32_t reason;  // 0: generated code ran
    uint16_t candidates;
  } rows[] = {
      {1, 0x4000, 0, 0},  // a target bank 0 calls: decoded in banks 1-3
      {3, 0x4000, 0, 0},
      {1, 0x4003, 0, 0},  // bank 1's own code only
      {2, 0x4003, 2, 1},
      {3, 0x4003, 2, 1},
      {1, 0x4001, 1, 0},  // inside an instruction in every bank
  };
  for (const Row& r : rows) {
    gb_write8(ctx, 0x2000, r.bank);
    ctx->sp = 0xDFF0;
    Fallback f = dispatch_once(ctx, r.address, "fx_cpu");
    EXPECT_EQ(f.reason, r.reason) << int(r.bank) << ":" << std::hex << r.address;
    EXPECT_EQ(f.candidates, r.candidates) << int(r.bank) << ":" << std::hex << r.address;
  }
  gb_context_destroy(ctx);
}

}  // namespace
