// Small cartridge images and contexts for the runtime tests.
#pragma once
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/gbrt.h"

struct GBContextDeleter {
  void operator()(GBContext* ctx) const { gb_context_destroy(ctx); }
};
using ContextPtr = std::unique_ptr<GBContext, GBContextDeleter>;

// An image whose every 16 KiB bank starts with its own number (low byte,
// high byte), so a read at 4000 names the bank mapped there.
inline std::vector<uint8_t> make_rom(size_t size, uint8_t type, uint8_t ram_code = 0) {
  std::vector<uint8_t> rom(size, 0);
  for (size_t base = 0x4000; base < size; base += 0x4000) {
    rom[base] = static_cast<uint8_t>(base >> 14);
    if (base + 1 < size) rom[base + 1] = static_cast<uint8_t>(base >> 22);
  }
  if (size > 0x147) rom[0x147] = type;
  if (size > 0x149) rom[0x149] = ram_code;
  return rom;
}

inline GBConfig make_config(uint32_t model, bool compatibility = false, bool audio = false) {
  GBConfig config{};
  config.model = model;
  config.cgb_compatibility_mode = compatibility;
  config.audio_enabled = audio;
  config.serial_enabled = 1;
  return config;
}

// A context with the image loaded and reset to its post-boot state.
inline ContextPtr make_context(uint32_t model, const std::vector<uint8_t>& rom = {}, bool compatibility = false,
                               bool audio = false) {
  GBConfig config = make_config(model, compatibility, audio);
  ContextPtr ctx(gb_context_create(&config));
  if (ctx && !rom.empty()) {
    gb_context_load_rom(ctx.get(), rom.data(), rom.size());
    gb_context_reset(ctx.get(), true);
  }
  return ctx;
}

// The bank number a bank-numbered image shows at `address` (0000 or 4000).
inline unsigned bank_at(GBContext* ctx, uint16_t address) {
  return gb_read8(ctx, address) | (gb_read8(ctx, static_cast<uint16_t>(address + 1)) << 8);
}
