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
#include "audio/audio.h"
#include "runtime/gbrt.h"
#include "runtime/gbrt_internal.h"

// Two commits back to back, with only time-free work between them, can be one
// commit: nothing counts or traces commits, and no EI takes effect between
// them (the second commit's interrupt check would see it one commit early).
// Work between them that writes memory also needs the LCD controller to stay
// behind its horizon for both (a catch-up may copy an HBlank DMA block from
// that memory).
inline bool gbrt_ticks_mergeable(const GBContext* ctx) {
  return !(ctx->ime_pending | gbrt_force_split_ticks | gbrt_trace_enabled | gbrt_benchmark_fast_tick_enabled |
           (gbrt_instruction_limit != 0));
}

// Accesses that cannot tell the cycle they happen at: no OAM DMA holds or is
// about to hold the bus.
inline bool gbrt_access_untimed(const GBContext* ctx) { return !(ctx->dma.active | ctx->dma.start_pending); }

// Addresses whose bytes no commit changes or reads: cartridge ROM (reads),
// work RAM and high RAM.
inline bool gbrt_untimed_read_address(uint16_t address) {
  return address < 0x8000 || (address >= 0xC000 && address < 0xE000) || (address >= 0xFF80 && address < 0xFFFF);
}
inline bool gbrt_untimed_write_address(uint16_t address) {
  return (address >= 0xC000 && address < 0xE000) || (address >= 0xFF80 && address < 0xFFFF);
}

// No catch-up of the LCD controller within the next `cycles`.
inline bool gbrt_before_horizon(const GBContext* ctx, uint32_t cycles) {
  return ctx->cycles + cycles - ctx->last_sync_cycles < ctx->ppu_horizon;
}

// True when the next `cycles` processor cycles can be committed at once after
// the run's effects. Cycles are counted in processor cycles, an upper bound of
// the committed ones in double speed.
__attribute__((always_inline)) inline bool gbrt_span_quiet(const GBContext* ctx, uint32_t cycles) {
  if (ctx->dma.active | ctx->dma.start_pending | ctx->serial_active | ctx->tima_reload | ctx->ime_pending |
      ctx->stopped | ctx->single_step | ctx->frame_done | ctx->hdma.active | ctx->stall_in_progress)
    return false;
  if (ctx->hdma_stall_cycles) return false;
  if (gbrt_force_split_ticks | gbrt_trace_enabled | gbrt_force_scalar_timer |
      gbrt_benchmark_fast_tick_enabled | (gbrt_instruction_limit != 0))
    return false;
  if (ctx->ime && (ctx->io[0x0F] & ctx->io[GB_IO_IE] & 0x1F)) return false;
  const uint8_t tac = ctx->io[0x07];
  if (tac & 4) {
    const uint32_t period = 2u * kTimerMasks[tac & 3];
    if (cycles >= period - (ctx->div_counter & (period - 1))) return false;
  }
  if (ctx->cycles + cycles - ctx->last_sync_cycles >= ctx->ppu_horizon) return false;
  if (ctx->run_budget && ctx->cycles + cycles - ctx->run_budget_start >= ctx->run_budget) return false;
  if (ctx->rtc.active && ctx->rtc.last_time + cycles >= 0x400000) return false;
  if (ctx->apu) {
    if (ctx->apu_pending_cycles) {
      if (ctx->apu_pending_double_speed != ctx->cgb_double_speed || cycles >= ctx->apu_cycles_to_sample ||
          gbrt_force_eager_audio)
        return false;
    } else if (ctx->apu->nr52 & 0x80) {
      return false;
    }
  }
  return true;
}

// Work RAM (C000-DFFF) or high RAM (FF80-FFFE) byte at an address, or null:
// inside a quiet run these are read and written without the bus.
inline uint8_t* gbrt_span_ram(GBContext* ctx, uint16_t address) {
  if (address >= 0xC000 && address < 0xE000) {
    if (address < 0xD000) return &ctx->wram[address - 0xC000u];
    return &ctx->wram[ctx->wram_bank * 0x1000u + (address - 0xD000u)];
  }
  if (address >= 0xFF80 && address < 0xFFFF) return &ctx->hram[address - 0xFF80u];
  return nullptr;
}
