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

// A commit bringing `cycles` to `now` moves only the counters, the divider
// and the extras, by gb_tick's own test: inside quiet_fast (the quiet budget
// and the run budget, with no EI, finished frame or double speed), inside the
// LCD horizon, and no interrupt due.
__attribute__((always_inline)) inline bool gbrt_fast_commit_holds(const GBContext* ctx, uint32_t now) {
  return now - ctx->quiet_start < ctx->quiet_fast && now - ctx->last_sync_cycles < ctx->ppu_horizon &&
         !(ctx->ime && (ctx->io[0x0F] & ctx->io[GB_IO_IE] & 0x1F));
}

// The cycle commit of generated code: gb_tick's counters-only case inline,
// gb_tick itself otherwise.
__attribute__((always_inline)) inline void gbrt_commit(GBContext* ctx, uint32_t n) {
  const uint32_t now = ctx->cycles + n;
  if (__builtin_expect(gbrt_fast_commit_holds(ctx, now), 1)) {
    ctx->cycles = now;
    ctx->frame_cycles += n;
    ctx->total_cycles += n;
    const uint16_t div = static_cast<uint16_t>(ctx->div_counter + n);
    ctx->div_counter = div;
    ctx->io[0x04] = static_cast<uint8_t>(div >> 8);
    if (ctx->quiet_extras) gbrt_quiet_extras(ctx, n, n);
    return;
  }
  gb_tick(ctx, n);
}

// True when the next `cycles` processor cycles can be committed at once after
// the run's effects: the test of gb_tick's counters-only commit (quiet budget,
// LCD horizon, EI, due interrupt, finished frame, run budget) for the whole
// run. Each instruction's own commit would then have been one of those too,
// none of them could have stopped the run, and the run's effects change
// nothing the budget was worked out from.
bool gbrt_span_quiet_slow(const GBContext* ctx, uint32_t cycles);

// While quiet_fast holds anything the inline test is that test: quiet_fast
// is only set with nothing forcing split commits, no DMA and no EI waiting.
__attribute__((always_inline)) inline bool gbrt_span_quiet(const GBContext* ctx, uint32_t cycles) {
  if (__builtin_expect(ctx->quiet_fast != 0, 1))
    return gbrt_fast_commit_holds(ctx, ctx->cycles + cycles) && !(ctx->stopped | ctx->single_step);
  return gbrt_span_quiet_slow(ctx, cycles);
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
