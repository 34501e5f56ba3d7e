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

// True when the next `cycles` processor cycles can be committed at once after
// the run's effects: the test of gb_tick's counters-only commit (quiet budget,
// LCD horizon, EI, due interrupt, finished frame, run budget) for the whole
// run. Each instruction's own commit would then have been one of those too,
// none of them could have stopped the run, and the run's effects change
// nothing the budget was worked out from.
// Out of line: one copy instead of one per run keeps large modules quick to
// compile.
bool gbrt_span_quiet(const GBContext* ctx, uint32_t cycles);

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
