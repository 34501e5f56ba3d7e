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

// The header logo every valid cartridge carries at 0x104.
inline constexpr uint8_t kCartridgeLogo[48] = {
    0xCE, 0xED, 0x66, 0x66, 0xCC, 0x0D, 0x00, 0x0B, 0x03, 0x73, 0x00, 0x83, 0x00, 0x0C, 0x00, 0x0D,
    0x00, 0x08, 0x11, 0x1F, 0x88, 0x89, 0x00, 0x0E, 0xDC, 0xCC, 0x6E, 0xE6, 0xDD, 0xDD, 0xD9, 0x99,
    0xBB, 0xBB, 0x67, 0x63, 0x6E, 0x0E, 0xEC, 0xCC, 0xDD, 0xDC, 0x99, 0x9F, 0xBB, 0xB9, 0x33, 0x3E,
};

// An MBC1 image that repeats the logo in its second 256 KiB game (cut short
// when the image ends inside it).
inline std::vector<uint8_t> make_multicart_rom(size_t size) {
  std::vector<uint8_t> rom = make_rom(size, 0x01);
  size_t n = size - 0x40104 < 48 ? size - 0x40104 : 48;
  memcpy(rom.data() + 0x40104, kCartridgeLogo, n);
  return rom;
}

// The bank number a bank-numbered image shows at `address` (0000 or 4000).
inline unsigned bank_at(GBContext* ctx, uint16_t address) {
  return gb_read8(ctx, address) | (gb_read8(ctx, static_cast<uint16_t>(address + 1)) << 8);
}
