// Clock files loaded into a cartridge with a real-time clock, with a fixed
// "now" far after any plausible save time so that the catch-up runs, then
// every clock register latched and read and a frame of play.
#include "fuzz_host.h"

namespace {

GBContext* clock_machine(uint64_t now) {
  GBConfig cfg{};
  cfg.model = 1;
  cfg.rtc_fixed_time = 1;
  cfg.rtc_fixed_seconds = now;
  GBContext* ctx = gb_context_create(&cfg);
  const std::vector<uint8_t> rom = fuzz::clock_cartridge();
  gb_context_load_rom(ctx, rom.data(), rom.size());
  gb_context_reset(ctx, true);
  gb_context_set_save_id(ctx, fuzz::kSaveId);
  const GBPlatformCallbacks cb = fuzz::host_persistence_callbacks();
  gb_set_platform_callbacks(ctx, &cb);  // loads the clock
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = fuzz::use_fresh_saves_folder();
  fuzz::write_bytes(dir + "/" + fuzz::kSaveId + ".rtc", data, size);
  GBContext* ctx = clock_machine(1ull << 40);
  gb_write8(ctx, 0x0000, 0x0A);
  gb_write8(ctx, 0x6000, 0x00);
  gb_write8(ctx, 0x6000, 0x01);
  for (uint8_t reg = 0x08; reg <= 0x0C; ++reg) {
    gb_write8(ctx, 0x4000, reg);
    (void)gb_read8(ctx, 0xA000);
  }
  gb_reset_frame(ctx);
  gb_run_cycles(ctx, 70224);
  gb_context_destroy(ctx);
  fuzz::leave_saves_folder();
  return 0;
}

// Records as the program writes them: a running clock near the end of a day,
// and a halted one.
std::vector<std::vector<uint8_t>> fuzz_seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  for (const bool halted : {false, true}) {
    const std::string dir = fuzz::use_fresh_saves_folder();
    GBContext* ctx = clock_machine(1000000);
    ctx->rtc.s = 50;
    ctx->rtc.m = 59;
    ctx->rtc.h = 23;
    ctx->rtc.dl = 0xFF;
    ctx->rtc.dh = halted ? 0x41 : 0x01;
    ctx->rtc.active = halted ? 0 : 1;
    gb_context_destroy(ctx);
    seeds.push_back(fuzz::read_bytes(dir + "/" + fuzz::kSaveId + ".rtc"));
  }
  fuzz::leave_saves_folder();
  return seeds;
}
