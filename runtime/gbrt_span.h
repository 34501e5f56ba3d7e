// Straight-line runs of generated code committed with one cycle commit.
//
// A run of instructions that touch only registers, work RAM, high RAM and ROM
// reads can run its effects first and commit its cycles once when nothing in
// those cycles could tell: no transfer, timer edge, serial bit, interrupt,
// LCD controller event, sound sample, clock second or budget end falls inside
// them, nothing can stop the run half way, and nothing counts or traces ticks.
// Then each instruction's own commit would have moved only the counters, and
// one commit of the sum moves them the same way. Anything in doubt takes the
// per-instruction path.
#pragma once
#include "runtime/gbrt.h"
#include "runtime/gbrt_internal.h"

// The counters-only commit of n single-speed cycles: the counters, the
// divider and the extras (gbrt_quiet_extras_add with n committed cycles).
__attribute__((always_inline)) inline void gbrt_commit_counters(GBContext* ctx, uint32_t now, uint32_t n) {
  ctx->cycles = now;
  ctx->frame_cycles += n;
  ctx->total_cycles += n;
  const uint16_t div = static_cast<uint16_t>(ctx->div_counter + n);
  ctx->div_counter = div;
  ctx->io[0x04] = static_cast<uint8_t>(div >> 8);
  const uint8_t extras = ctx->quiet_extras;
  if (__builtin_expect(extras != 0, 0)) gbrt_quiet_extras_add(ctx, extras, n, n);
}

// gb_tick's counters-only case inline when fast_span says it holds (and then
// nothing stops the run after it either); false, with nothing done, otherwise.
__attribute__((always_inline)) inline bool gbrt_commit_quick(GBContext* ctx, uint32_t n) {
  const uint32_t now = ctx->cycles + n;
  if (!(now - ctx->fast_base < ctx->fast_span)) return false;
  gbrt_commit_counters(ctx, now, n);
  return true;
}

// The cycle commit of generated code: the counters-only case inline, gb_tick
// itself otherwise.
__attribute__((always_inline)) inline void gbrt_commit(GBContext* ctx, uint32_t n) {
  if (__builtin_expect(gbrt_commit_quick(ctx, n), 1)) return;
  gb_tick(ctx, n);
}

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
