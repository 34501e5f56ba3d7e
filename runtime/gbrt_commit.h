// The cycle commit: how the machine's time passes. Every processor cycle the
// interpreter, the executors and generated code spend goes through here, and
// its logic is in gbrt_commit.cpp.
//
// gb_tick(n) commits n processor cycles: the counters (`cycles`, in double
// speed one per two processor cycles with the odd one carried), the divider
// and timer, OAM DMA, the serial port, the cartridge clock, the LCD
// controller's catch-up and the stop decision (a due interrupt, a finished
// frame, a spent run budget).
//
// Most commits can tell nothing apart from the counters. The quiet budget
// (quiet_start, quiet_budget) bounds the cycles from quiet_start that only move
// the counters, the divider and the extras (no timer edge, clock second,
// transfer, EI or run budget end in them); inside it a commit short of the
// LCD horizon with no interrupt due moves only those. The inline commits'
// share of the budget, quiet_fast, and the LCD horizon fold into one compare:
// a commit that keeps `cycles` less than fast_span past fast_base is
// counters-only, and nothing stops the run after it. Whatever changes what
// the budget or the span was worked out from drops them (the notices below);
// the next full commit works them out again.
//
// Generated code commits in three ways: per access (gbrt_commit, the inline
// counters-only case or gb_tick), per straight-line run (gbrt_span_quiet
// before the run, then one gbrt_span_commit of its cycles), and per polling
// loop (gbrt_poll_turns, whose turns are committed with gbrt_span_commit).
#pragma once
#include "runtime/gbrt.h"

extern "C" {
// Commits n processor cycles.
void gb_tick(GBContext* ctx, uint32_t cycles);
// A polling loop of generated code at its head: each turn takes `period`
// cycles and reads the LCD register at `address` `pre` cycles in. Returns how
// many turns from now read the byte it stores in *value, each without a
// catch-up, and all commit counters only (gbrt_span_quiet holds for them);
// 0 when the reads may differ or anything else is in doubt.
uint32_t gbrt_poll_turns(GBContext* ctx, uint16_t address, uint32_t pre, uint32_t period, uint8_t* value);
}

// ---------------------------------------------------------------------------
// The counters-only commit, inline

// What a counters-only commit moves besides the counters and the divider.
enum : uint8_t {
  GB_QUIET_LCD_OFF = 1,      // the two LCD-off counters
  GB_QUIET_CLOCK = 2,        // the cartridge clock's cycle count
  GB_QUIET_DOUBLE_SPEED = 4, // the counters move one per two processor cycles
};

// The extras (quiet_extras) of a counters-only commit of a committed cycles.
inline void gbrt_quiet_extras_add(GBContext* ctx, uint8_t extras, uint32_t a) {
  if (extras & GB_QUIET_LCD_OFF) {
    ctx->frame_lcd_off_cycles += a;
    ctx->total_lcd_off_cycles += a;
  }
  if (extras & GB_QUIET_CLOCK) ctx->rtc.last_time += a;
}

// The counters-only commit of n processor cycles with extras: in double
// speed the counters take (n + carry) / 2 and the odd cycle is carried.
void gbrt_commit_counters_extra(GBContext* ctx, uint32_t n);

// The counters-only commit of n processor cycles: the counters, the divider
// and the extras. `now` is `cycles` + n, what single speed without extras
// brings the counters to.
__attribute__((always_inline)) inline void gbrt_commit_counters(GBContext* ctx, uint32_t now, uint32_t n) {
  if (__builtin_expect(ctx->quiet_extras != 0, 0)) {
    gbrt_commit_counters_extra(ctx, n);
    return;
  }
  ctx->cycles = now;
  ctx->frame_cycles += n;
  ctx->total_cycles += n;
  const uint16_t div = static_cast<uint16_t>(ctx->div_counter + n);
  ctx->div_counter = div;
  ctx->io[0x04] = static_cast<uint8_t>(div >> 8);
}

// gb_tick's counters-only case inline when fast_span says it holds (and then
// nothing stops the run after it either); false, with nothing done, otherwise.
// The test takes n committed cycles: in double speed, where they are fewer,
// it holds all the more.
__attribute__((always_inline)) inline bool gbrt_commit_quick(GBContext* ctx, uint32_t n) {
  const uint32_t now = ctx->cycles + n;
  if (!(now - ctx->fast_base < ctx->fast_span)) return false;
  gbrt_commit_counters(ctx, now, n);
  return true;
}

// The per-access commit: the counters-only case inline, gb_tick otherwise.
__attribute__((always_inline)) inline void gbrt_commit(GBContext* ctx, uint32_t n) {
  if (__builtin_expect(gbrt_commit_quick(ctx, n), 1)) return;
  gb_tick(ctx, n);
}

// ---------------------------------------------------------------------------
// Straight-line runs of generated code
//
// A run of instructions that touch only registers, work RAM, high RAM and ROM
// reads can run its effects first and commit its cycles once when nothing in
// those cycles could tell: no transfer, timer edge, serial bit, interrupt,
// LCD controller event, clock second or budget end falls inside them, nothing
// can stop the run half way, and nothing counts or traces ticks. Then each
// instruction's own commit would have moved only the counters, and one
// commit of the sum moves them the same way. Anything in doubt takes the
// per-instruction path.

// True when the next `cycles` processor cycles can be committed at once after
// the run's effects: the test of gb_tick's counters-only commit (quiet budget,
// LCD horizon, EI, due interrupt, finished frame, run budget) for the whole
// run. Each instruction's own commit would then have been one of those too,
// none of them could have stopped the run, and the run's effects change
// nothing the budget was worked out from.
bool gbrt_span_quiet_slow(GBContext* ctx, uint32_t cycles);

// Inside fast_span the run is quiet; otherwise the full test (which first
// works fast_span out again when something zeroed it).
__attribute__((always_inline)) inline bool gbrt_span_quiet(GBContext* ctx, uint32_t cycles) {
  if (__builtin_expect(ctx->cycles + cycles - ctx->fast_base < ctx->fast_span, 1)) return true;
  // A span there but too short: the run takes the per-instruction way.
  if (ctx->fast_span) return false;
  return gbrt_span_quiet_slow(ctx, cycles);
}

// A commit of a quiet run gbrt_span_quiet let through, at most its cycles.
// The run's effects touch nothing fast_span depends on, so a span that was
// there is still there and covers the commit, and nothing can stop the run
// (gb_tick takes its counters-only case too): no stop test follows.
__attribute__((always_inline)) inline void gbrt_span_commit(GBContext* ctx, uint32_t n) {
  if (__builtin_expect(ctx->fast_span != 0, 1)) {
    gbrt_commit_counters(ctx, ctx->cycles + n, n);
    return;
  }
  gb_tick(ctx, n);
}

// Two bytes at address and address + 1 inside one block of work RAM
// (C000-CFFF, D000-DFFF) or high RAM (FF80-FFFE), or null: a stack pair.
__attribute__((always_inline)) inline uint8_t* gbrt_span_ram2(GBContext* ctx, uint16_t address) {
  if (address >= 0xC000 && address < 0xE000 && (address & 0x0FFF) != 0x0FFF) {
    if (address < 0xD000) return &ctx->wram[address - 0xC000u];
    return &ctx->wram[ctx->wram_bank * 0x1000u + (address - 0xD000u)];
  }
  if (address >= 0xFF80 && address < 0xFFFE) return &ctx->hram[address - 0xFF80u];
  return nullptr;
}

// A cartridge ROM byte (address below 8000) inside a quiet run: bank 0 as
// the bus reads it, straight from the image; the bus otherwise.
__attribute__((always_inline)) inline uint8_t gbrt_span_rom(GBContext* ctx, uint16_t address) {
  if (address < 0x4000 && !ctx->mbc_mode && !ctx->data_mod && address < ctx->rom_size) return ctx->rom[address];
  return gb_read8(ctx, address);
}

// Work RAM (C000-DFFF) or high RAM (FF80-FFFE) byte at an address, or null:
// inside a quiet run these are read and written without the bus.
__attribute__((always_inline)) inline uint8_t* gbrt_span_ram(GBContext* ctx, uint16_t address) {
  if (address >= 0xC000 && address < 0xE000) {
    if (address < 0xD000) return &ctx->wram[address - 0xC000u];
    return &ctx->wram[ctx->wram_bank * 0x1000u + (address - 0xD000u)];
  }
  if (address >= 0xFF80 && address < 0xFFFF) return &ctx->hram[address - 0xFF80u];
  return nullptr;
}

// ---------------------------------------------------------------------------
// Merged commits around memory accesses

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

// ---------------------------------------------------------------------------
// Notices from outside the commit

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

// Stops the run: the inline commits and their test wait for the next full commit.
inline void gbrt_stop_run(GBContext* ctx) {
  ctx->stopped = 1;
  ctx->quiet_fast = 0;
  ctx->fast_span = 0;
}

// The horizon of a controller caught up to `cycles` whose horizon an LCD
// register write dropped.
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

// No OAM DMA, pending HDMA stall or horizon asks for a catch-up before an LCD
// register read (the read also needs the lag to fall short of the registers'
// own next change).
inline bool gbrt_lcd_reads_current(const GBContext* ctx) {
  return ctx->cycles - ctx->last_sync_cycles < ctx->ppu_horizon && !(ctx->dma.active | ctx->dma.start_pending) &&
         ctx->hdma_stall_cycles == 0 && !gbrt_exact.synced_lcd_reads;
}
