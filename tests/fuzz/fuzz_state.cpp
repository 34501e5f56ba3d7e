// Save-state files loaded into a running machine. A refused file must leave
// the machine byte for byte as it was; an accepted one must keep the
// machine's save id and clock source, and the next frame must be a frame's
// work, not thousands of frames of catching up.
#include <ctime>

#include "audio/audio.h"
#include "fuzz_files.h"
#include "fuzz_target.h"
#include "ppu/ppu.h"
#include "runtime/gbrt.h"

namespace {

// Every byte a load may replace.
std::vector<uint8_t> snapshot(const GBContext* ctx) {
  std::vector<uint8_t> out;
  auto add = [&](const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  add(ctx, sizeof *ctx);
  add(ctx->eram, static_cast<size_t>(ctx->eram_size));
  add(ctx->wram, 0x8000);
  add(ctx->vram, 0x4000);
  add(ctx->oam, 160);
  add(ctx->hram, 127);
  add(ctx->io, 129);
  add(ctx->ppu, sizeof(PPUState));
  add(ctx->apu, sizeof(GBAudioState));
  return out;
}

std::vector<uint8_t> saved(GBContext* ctx) {
  const std::string path = fuzz::scratch_file("seed.state1");
  FUZZ_CHECK(gb_context_save_state_file(ctx, path.c_str()));
  return fuzz::read_bytes(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch_file("fuzz.state1");
  fuzz::write_bytes(path, data, size);
  GBContext* ctx = fuzz::state_machine();
  const std::vector<uint8_t> before = snapshot(ctx);
  const GBConfig host = ctx->config;
  if (!gb_context_load_state_file(ctx, path.c_str())) {
    FUZZ_CHECK(snapshot(ctx) == before);
    gb_context_destroy(ctx);
    return 0;
  }
  FUZZ_CHECK(std::strcmp(ctx->save_id, fuzz::kSaveId) == 0);
  FUZZ_CHECK(ctx->config.rtc_fixed_time == host.rtc_fixed_time);
  FUZZ_CHECK(ctx->config.rtc_fixed_seconds == host.rtc_fixed_seconds);
  // One frame as the host runs it. The bound is far above any real frame,
  // even under the sanitizers on a busy machine.
  const std::clock_t start = std::clock();
  gb_reset_frame(ctx);
  ctx->stopped = 0;
  gb_run_cycles(ctx, 70224);
  FUZZ_CHECK(std::clock() - start < 2 * CLOCKS_PER_SEC);
  gb_context_destroy(ctx);
  return 0;
}

// States the program writes: just after the reset, and in the middle of a
// frame with the picture, sound and timer busy and widescreen on.
std::vector<std::vector<uint8_t>> fuzz_seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  GBContext* ctx = fuzz::state_machine();
  seeds.push_back(saved(ctx));
  const uint16_t writes[][2] = {{0xFF26, 0x80}, {0xFF12, 0xF0}, {0xFF14, 0x87}, {0xFF07, 0x05}};
  for (const auto& w : writes) gb_write8(ctx, w[0], static_cast<uint8_t>(w[1]));
  ppu_set_widescreen_enabled(ctx->ppu, true);
  for (int frame = 0; frame < 3; ++frame) {
    gb_reset_frame(ctx);
    gb_run_cycles(ctx, 70224);
  }
  gb_run_cycles(ctx, 1234);
  seeds.push_back(saved(ctx));
  gb_context_destroy(ctx);
  return seeds;
}
