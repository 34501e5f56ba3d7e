// A machine for host tests: a 32 KiB image whose program counts in A and
// stores the count at C000, forever; its save id names its slot files.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "runtime/gbrt.h"

inline std::vector<uint8_t> counting_rom(uint8_t title) {
  std::vector<uint8_t> rom(0x8000, 0x00);
  const uint8_t entry[] = {0x00, 0xC3, 0x50, 0x01};
  std::copy(entry, entry + 4, rom.begin() + 0x100);
  rom[0x134] = title;
  const uint8_t code[] = {0x3C, 0xEA, 0x00, 0xC0, 0x18, 0xFA};  // inc a; ld (C000),a; jr -6
  std::copy(code, code + sizeof code, rom.begin() + 0x150);
  return rom;
}

struct CountingMachine {
  std::vector<uint8_t> rom;
  GBContext* ctx = nullptr;
  explicit CountingMachine(uint8_t title = 'A', const char* save_id = "slot_test") : rom(counting_rom(title)) {
    GBConfig config{};
    config.audio_enabled = 1;
    ctx = gb_context_create(&config);
    gb_context_set_save_id(ctx, save_id);
    gb_context_load_rom(ctx, rom.data(), rom.size());
    gb_context_reset(ctx, true);
  }
  ~CountingMachine() { gb_context_destroy(ctx); }
  CountingMachine(const CountingMachine&) = delete;
  CountingMachine& operator=(const CountingMachine&) = delete;
  void run_frames(int n) {
    for (int i = 0; i < n; ++i) {
      gb_reset_frame(ctx);
      ctx->stopped = 0;
      while (!ctx->frame_done && !ctx->stopped) gb_run_cycles(ctx, 70224);
    }
  }
};
