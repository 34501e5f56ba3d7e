// Helpers shared by the core's own files (bus, cycle commit, context).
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

// Whether the commit around a memory access may be merged: the access made at
// the start of the instruction's remaining cycles, then one gb_tick for all of
// them, instead of ticks split at the access's exact cycle. That gives the same
// result when nothing that runs inside a tick can see or change the accessed
// byte and the ticks add up: cartridge ROM reads (mapper state only changes on
// writes), work RAM and its echo, and high RAM, while no OAM DMA holds or may
// soon hold the bus, no HBlank DMA may copy out of work RAM (writes only), no
// EI is waiting for the end of a tick, and no trace, instruction limit or
// benchmark tick (which count or sample individual ticks) is on. I/O, VRAM,
// OAM, cartridge RAM and registers and IE always keep the exact split.
inline bool gbrt_commit_mergeable(const GBContext* ctx) {
  return !(gbrt_exact.split_ticks | gbrt_trace_enabled | gbrt_benchmark_fast_tick_enabled) &&
         gbrt_instruction_limit == 0 &&
         !(ctx->dma.active | ctx->dma.start_pending | ctx->ime_pending) &&
         !ctx->ppu_trace_file && !ctx->entry_trace_file;
}

// EI, after its own cycle commit: interrupts are enabled at the end of the
// next commit (gb_tick), so the next instruction runs first and sees IME
// still clear; the inline commits must leave that commit to gb_tick. With
// IME already set there is nothing to wait for (a second EI does not carry
// a pending enable into the interrupt that the first one let through).
inline void gbrt_enable_interrupts_delayed(GBContext* ctx) {
  if (ctx->ime) return;
  ctx->ime_pending = 1;
  ctx->quiet_fast = 0;
  ctx->fast_span = 0;
}

// Whatever changes what the quiet budget was worked out from drops it (and
// the inline commits' share of it).
inline void gbrt_quiet_reset(GBContext* ctx) {
  ctx->quiet_budget = 0;
  ctx->quiet_fast = 0;
  ctx->fast_span = 0;
}

// fast_base/fast_span from the state the counters-only test reads, from now.
// A commit less than the span past now stays below both limits without
// wrapping, so it passes the full test. quiet_fast is 0 while anything is
// stopped, stepped, EI waits or OAM DMA runs.
inline void gbrt_fast_refresh(GBContext* ctx) {
  const uint32_t now = ctx->cycles;
  uint32_t span = 0;
  ctx->fast_base = now;
  if (ctx->quiet_fast && !(ctx->ime && (ctx->io[0x0F] & ctx->io[GB_IO_IE] & 0x1F))) {
    const uint32_t quiet = now - ctx->quiet_start, lag = now - ctx->last_sync_cycles;
    if (quiet < ctx->quiet_fast && lag < ctx->ppu_horizon) {
      span = ctx->quiet_fast - quiet;
      if (ctx->ppu_horizon - lag < span) span = ctx->ppu_horizon - lag;
    }
  }
  ctx->fast_span = span;
}

// The horizon of a controller caught up to `cycles` whose horizon an LCD
// register write dropped (gbrt_tick.cpp).
void gbrt_write_horizon(GBContext* ctx);
// The horizon the next catch-up would find, for a controller caught up or
// only waiting since its last catch-up, with no HDMA stall to pay.
void gbrt_lcd_horizon(GBContext* ctx);

// After an I/O or IE write, which may raise or enable an interrupt, move the
// LCD controller's next event or drop the quiet budget: the fast commit test
// is worked out again from the state the write left.
inline void gbrt_io_write_done(GBContext* ctx) {
  if (gbrt_exact.late_write_horizon) {
    ctx->fast_span = 0;
    return;
  }
  if (!ctx->ppu_horizon) gbrt_write_horizon(ctx);
  gbrt_fast_refresh(ctx);
}

// Stops the run: the inline commits and their test wait for the next full commit.
inline void gbrt_stop_run(GBContext* ctx) {
  ctx->stopped = 1;
  ctx->quiet_fast = 0;
  ctx->fast_span = 0;
}

// What a counters-only commit moves besides the counters and the divider.
enum : uint8_t {
  GB_QUIET_LCD_OFF = 1,  // the two LCD-off counters
  GB_QUIET_CLOCK = 2,    // the cartridge clock's cycle count
};

// What a counters-only commit of n processor (a committed) cycles moves
// besides the counters and the divider: `extras` of quiet_extras.
inline void gbrt_quiet_extras_add(GBContext* ctx, uint8_t extras, uint32_t n, uint32_t a) {
  if (extras & GB_QUIET_LCD_OFF) {
    ctx->frame_lcd_off_cycles += a;
    ctx->total_lcd_off_cycles += a;
  }
  if (extras & GB_QUIET_CLOCK) ctx->rtc.last_time += a;
  (void)n;
}
void gbrt_quiet_extras(GBContext* ctx, uint32_t n, uint32_t a);

// The counters-only cycle commit (gb_tick). Committed cycles of n processor
// cycles: in double speed two per committed cycle, the odd one carried.
inline uint32_t gbrt_committed_cycles(const GBContext* ctx, uint32_t n) {
  if (!ctx->cgb_double_speed) return n;
  return n / 2 + (ctx->cgb_system_cycle_remainder & n & 1);
}

// A commit that brings `cycles` to `now` stays inside the quiet budget, with no
// EI waiting, no finished frame and no run budget running out.
inline bool gbrt_quiet_budget_holds(const GBContext* ctx, uint32_t now) {
  return now - ctx->quiet_start < ctx->quiet_budget && !(ctx->ime_pending | ctx->frame_done) &&
         !(ctx->run_budget && now - ctx->run_budget_start >= ctx->run_budget);
}

// ... and also needs no LCD catch-up and no stop for a due interrupt: only the
// counters move.
inline bool gbrt_quiet_needs_nothing(const GBContext* ctx, uint32_t now) {
  return now - ctx->last_sync_cycles < ctx->ppu_horizon &&
         !(ctx->ime && (ctx->io[0x0F] & ctx->io[GB_IO_IE] & 0x1F));
}

// No OAM DMA, pending HDMA stall or horizon asks for a catch-up before an LCD
// register read (the read also needs the lag to fall short of the registers'
// own next change).
inline bool gbrt_lcd_reads_current(const GBContext* ctx) {
  return ctx->cycles - ctx->last_sync_cycles < ctx->ppu_horizon && !(ctx->dma.active | ctx->dma.start_pending) &&
         ctx->hdma_stall_cycles == 0 && !gbrt_exact.synced_lcd_reads;
}

// Address classes for the merge: the RAMs read and write alike, ROM reads too.
inline bool gbrt_untimed_ram_address(uint16_t address) {
  return (address >= 0xC000 && address < 0xFE00) || (address >= 0xFF80 && address != 0xFFFF);
}

inline bool gbrt_untimed_read_address(uint16_t address) {
  return address < 0x8000 || gbrt_untimed_ram_address(address);
}

// HBlank DMA copies out of work RAM inside ticks.
inline bool gbrt_untimed_write_address(const GBContext* ctx, uint16_t address) {
  return gbrt_untimed_ram_address(address) && !(ctx->hdma.hblank_mode | ctx->hdma.active);
}

inline bool gbrt_read_untimed(const GBContext* ctx, uint16_t address) {
  return gbrt_untimed_read_address(address) && gbrt_commit_mergeable(ctx);
}

inline bool gbrt_write_untimed(const GBContext* ctx, uint16_t address) {
  return gbrt_untimed_write_address(ctx, address) && gbrt_commit_mergeable(ctx);
}

// Serial port (gbrt_tick.cpp): the cycles until the last of `bits` bits of
// an internally clocked transfer is shifted, from the divider's phase now;
// and a DIV write during a transfer, which moves the clock's edges.
uint32_t gbrt_serial_cycles_to_finish(const GBContext* ctx, uint32_t bits);
void gbrt_serial_div_reset(GBContext* ctx, uint16_t old_div);

// HDMA5 (FF55) write: start or cancel a transfer (CGB only, after gb_sync).
void gbrt_hdma_write_control(GBContext* ctx, uint8_t value);
// FF55 as the program reads it.
int gbrt_hdma_status(const GBContext* ctx);
