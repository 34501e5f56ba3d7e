// Helpers shared by the core's own files (bus, cycle commit, context). The
// cycle commit's own interface is runtime/gbrt_commit.h.
#pragma once
#include <cstring>

#include "runtime/gbrt.h"

enum GBMapperFamily : uint8_t {
  GB_MAPPER_NONE,
  GB_MAPPER_MBC1,
  GB_MAPPER_MBC2,
  GB_MAPPER_MBC3,
  GB_MAPPER_MBC5,
  GB_MAPPER_GENERIC,
};

inline GBMapperFamily gbrt_mapper_family(uint8_t mbc_type) {
  switch (mbc_type) {
    case 0x00: case 0x08: case 0x09: return GB_MAPPER_NONE;
    case 0x01: case 0x02: case 0x03: return GB_MAPPER_MBC1;
    case 0x05: case 0x06: return GB_MAPPER_MBC2;
    case 0x0F: case 0x10: case 0x11: case 0x12: case 0x13: return GB_MAPPER_MBC3;
    case 0x19: case 0x1A: case 0x1B: case 0x1C: case 0x1D: case 0x1E: return GB_MAPPER_MBC5;
    default: return GB_MAPPER_GENERIC;
  }
}

// Stores a VRAM byte (index 0x0000-0x3FFF, bank 1 from 0x2000). Only a byte
// that changes retires the line cache's names for the VRAM contents and for
// the part it lies in.
inline void gbrt_store_vram(GBContext* ctx, uint32_t index, uint8_t value) {
  uint8_t* at = ctx->vram + index;
  if (*at == value) return;
  *at = value;
  ctx->ppu_vram_epoch = 0;
  const uint32_t in_bank = index & 0x1FFF;
  if (in_bank < 0x1800) ctx->ppu_tile_data_name = 0;
  else ctx->ppu_map_row_names[(in_bank - 0x1800) >> 5] = 0;
}

// Zeroed allocation for the cartridge copy and external RAM; tests swap it
// to exercise allocation failures.
extern void* (*g_gbrt_calloc)(size_t count, size_t size);

// Model 1 (compatibility allowed) and model 1 running its own cartridges.
// Cartridge types whose external RAM (and clock) is battery-backed.
inline bool gbrt_type_has_battery(uint8_t type) {
  switch (type) {
    case 0x03: case 0x06: case 0x09: case 0x0D: case 0x0F: case 0x10:
    case 0x13: case 0x1B: case 0x1E: case 0x22: case 0xFF:
      return true;
    default:
      return false;
  }
}

// The register a 3-bit operand code names (B C D E H L (HL) A); null for (HL).
inline uint8_t* gbrt_reg8(GBContext* ctx, unsigned code) {
  switch (code & 7) {
    case 0: return &ctx->b;
    case 1: return &ctx->c;
    case 2: return &ctx->d;
    case 3: return &ctx->e;
    case 4: return &ctx->h;
    case 5: return &ctx->l;
    case 7: return &ctx->a;
    default: return nullptr;
  }
}

inline bool gbrt_is_cgb(const GBContext* ctx) { return ctx->config.model == 1; }
inline bool gbrt_cgb_only(const GBContext* ctx) {
  return ctx->config.model == 1 && !ctx->config.cgb_compatibility_mode;
}

// Timer input bits of the divider, indexed by TAC bits 0-1.
inline constexpr uint16_t kTimerMasks[4] = {0x200, 0x008, 0x020, 0x080};

// Cartridge byte through the data-mod overlay; -1 beyond the image.
inline int gbrt_rom_byte(GBContext* ctx, uint64_t offset) {
  if (offset >= ctx->rom_size) return -1;
  if (!ctx->data_mod) return ctx->rom[offset];
  return gbrt_data_mod_read_rom(ctx, offset, false);
}

// One timer increment (a falling edge or a register-write glitch).
inline void gbrt_timer_increment(GBContext* ctx) {
  uint8_t& tima = ctx->io[0x05];
  if (tima == 0xFF) {
    tima = 0;
    ctx->tima_reload = 4;
  } else {
    tima++;
  }
}

// OAM DMA running or about to start: the two adjacent bytes in one load.
static_assert(offsetof(GBDmaState, start_pending) == offsetof(GBDmaState, active) + 1);
inline bool gbrt_dma_running_or_starting(const GBContext* ctx) {
  uint16_t both;
  std::memcpy(&both, &ctx->dma.active, sizeof both);
  return both != 0;
}

// OAM DMA holds the bus while a transfer runs (from its first byte to 4
// cycles after its last; a restart keeps the old one running meanwhile).
inline bool gbrt_dma_holds_bus(const GBContext* ctx) { return ctx->dma.active; }

// Serial port (gbrt_commit.cpp): the cycles until the last of `bits` bits of
// an internally clocked transfer is shifted, from the divider's phase now;
// and a DIV write during a transfer, which moves the clock's edges.
uint32_t gbrt_serial_cycles_to_finish(const GBContext* ctx, uint32_t bits);
void gbrt_serial_div_reset(GBContext* ctx, uint16_t old_div);

// HDMA5 (FF55) write: start or cancel a transfer (CGB only, after gb_sync).
void gbrt_hdma_write_control(GBContext* ctx, uint8_t value);
// FF55 as the program reads it.
int gbrt_hdma_status(const GBContext* ctx);
