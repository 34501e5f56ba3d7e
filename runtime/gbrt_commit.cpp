// The cycle commit (runtime/gbrt_commit.h): counters, cartridge clock, OAM
// DMA, serial, divider and timer, LCD controller catch-up with the HDMA
// stalls, the stop decision, the quiet budget and the inline commits' share
// of it, generated code's straight-line runs and polling loops, and the lazy
// sound unit's batches.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio/audio.h"
#include "ppu/ppu.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt_commit.h"
#include "runtime/gbrt_internal.h"

static uint32_t s_last_tick_trace_cycles;

// ---------------------------------------------------------------------------
// Counters

static inline void add_counters(GBContext* ctx, uint32_t a) {
  ctx->cycles += a;
  ctx->frame_cycles += a;
  ctx->total_cycles += a;
  if (ctx->run_budget && ctx->cycles - ctx->run_budget_start >= ctx->run_budget) ctx->stopped = 1;
  if (ctx->lcd_off) {
    ctx->frame_lcd_off_cycles += a;
    ctx->total_lcd_off_cycles += a;
  }
}

uint32_t gb_add_cycles(GBContext* ctx, uint32_t cycles) {
  // Only the counters: the sound unit is not told.
  if (ctx->apu) gbrt_audio_sync(ctx);
  add_counters(ctx, cycles);
  if (ctx->apu) gbrt_audio_restart(ctx);
  if (ctx->run_budget) return ctx->cycles - ctx->run_budget_start;
  return ctx->cycles;
}

// ---------------------------------------------------------------------------
// Cartridge clock

static void rtc_advance_second(GBRtcState& rtc) {
  if (++rtc.s < 60) return;
  rtc.s = 0;
  if (++rtc.m < 60) return;
  rtc.m = 0;
  if (++rtc.h < 24) return;
  rtc.h = 0;
  unsigned day = (rtc.dl | ((rtc.dh & 1u) << 8)) + 1;
  if (day >= 512) {
    day = 0;
    rtc.dh |= 0x80;  // day-counter carry
  }
  rtc.dl = static_cast<uint8_t>(day);
  rtc.dh = static_cast<uint8_t>((rtc.dh & 0xFE) | (day >> 8));
}

// The image's type byte is 0F or 10. For a full header it is `mbc_type`, which
// spares a load through the image on every tick.
static inline bool has_clock(const GBContext* ctx) {
  if (ctx->rom_size >= 330) return ctx->mbc_type == 0x0F || ctx->mbc_type == 0x10;
  return ctx->rom_size > 0x147 && (ctx->rom[0x147] == 0x0F || ctx->rom[0x147] == 0x10);
}

static inline void rtc_tick(GBContext* ctx, uint32_t a) {
  if (!ctx->rtc.active || !has_clock(ctx)) return;
  // Counted in single-speed cycles, so double speed leaves the clock alone.
  ctx->rtc.last_time += a;
  while (ctx->rtc.last_time >= 0x400000) {
    ctx->rtc.last_time -= 0x400000;
    rtc_advance_second(ctx->rtc);
  }
}

// ---------------------------------------------------------------------------
// OAM DMA

// The page a transfer reads: the DMG's DMA sees E000-FFFF as work RAM, the
// CGB's reads FF there.
static inline int dma_source_byte(GBContext* ctx, uint8_t page, uint8_t index) {
  if (page < 0xE0) return gb_direct_read_dma_source(ctx, static_cast<uint16_t>((page << 8) | index));
  if (ctx->config.model == 1) return 0xFF;
  return gb_direct_read_dma_source(ctx, static_cast<uint16_t>(((page & 0xDF) << 8) | index));
}

// The source page as plain bytes where the bus reaches it without a mapper or
// a range check (video and work RAM); null elsewhere.
static inline const uint8_t* dma_source_bytes(const GBContext* ctx, uint8_t page) {
  if (page >= 0xE0) {
    if (ctx->config.model == 1) return nullptr;
    page &= 0xDF;
  }
  if (page >= 0x80 && page < 0xA0) return ctx->vram + ctx->vram_bank * 0x2000u + ((page - 0x80u) << 8);
  if (page >= 0xC0 && page < 0xD0) return ctx->wram + ((page - 0xC0u) << 8);
  if (page >= 0xD0 && page < 0xE0) return ctx->wram + ctx->wram_bank * 0x1000u + ((page - 0xD0u) << 8);
  return nullptr;
}

// OAM bytes [first, first + count) from the running transfer's page. Nothing
// runs between the copies of one commit, so the source cannot change under them.
static void dma_copy_bytes(GBContext* ctx, uint32_t first, uint32_t count) {
  const uint8_t page = ctx->dma.active_source_high;
  const uint8_t* src = gbrt_exact.stepped_dma ? nullptr : dma_source_bytes(ctx, page);
  if (src) {
    std::memcpy(ctx->oam + first, src + first, count);
  } else {
    for (uint32_t i = first; i < first + count; ++i)
      ctx->oam[i] = static_cast<uint8_t>(dma_source_byte(ctx, page, static_cast<uint8_t>(i)));
  }
  ctx->dma.progress = static_cast<uint8_t>(first + count);
}

// A transfer copies its first byte as it starts (the first machine cycle
// but one after the FF46 write) and then one byte every 4 cycles, whenever
// the remaining count reaches a multiple of 4; it holds the bus until the
// count runs out, 4 cycles after the last byte.

// The transfer one step at a time.
static void dma_advance_stepped(GBContext* ctx, uint32_t k) {
  while (k > 0 && ctx->dma.active) {
    if (ctx->dma.cycles_remaining == 0) {
      ctx->dma.active = 0;
      break;
    }
    uint32_t step = ctx->dma.cycles_remaining & 3;
    if (step == 0) step = 4;
    uint32_t m = k < step ? k : step;
    ctx->dma.cycles_remaining = static_cast<uint16_t>(ctx->dma.cycles_remaining - m);
    k -= m;
    if (ctx->dma.progress < 160 && (ctx->dma.cycles_remaining & 3) == 0) dma_copy_bytes(ctx, ctx->dma.progress, 1);
    if (ctx->dma.cycles_remaining == 0) ctx->dma.active = 0;
  }
}

// The stepped loop's outcome at once: of the k cycles it would run, the byte
// copies fall on the multiples of 4 in [r - k, r - 1], while bytes are left.
static void dma_advance(GBContext* ctx, uint32_t k) {
  if (gbrt_exact.stepped_dma) {
    dma_advance_stepped(ctx, k);
    return;
  }
  if (k == 0 || !ctx->dma.active) return;
  const uint32_t r = ctx->dma.cycles_remaining, p = ctx->dma.progress;
  if (r == 0) {
    ctx->dma.active = 0;
    return;
  }
  const uint32_t low = r - (k < r ? k : r);
  const uint32_t copies = std::min((r - 1) / 4 + 1 - (low + 3) / 4, p < 160 ? 160 - p : 0);
  if (copies) dma_copy_bytes(ctx, p, copies);
  ctx->dma.cycles_remaining = static_cast<uint16_t>(low);
  if (low == 0) ctx->dma.active = 0;
}

// A start (or restart) leaves the running transfer copying until the new one
// takes over at its first byte.
static inline void dma_tick(GBContext* ctx, uint32_t n) {
  if (ctx->dma.start_pending && ctx->dma.start_delay) {
    uint32_t k = ctx->dma.start_delay < n ? ctx->dma.start_delay : n;
    if (ctx->dma.active) dma_advance(ctx, k);
    ctx->dma.start_delay = static_cast<uint8_t>(ctx->dma.start_delay - k);
    if (ctx->dma.start_delay == 0) {
      ctx->dma.active = 1;
      ctx->dma.start_pending = 0;
      ctx->dma.active_source_high = ctx->dma.source_high;
      ctx->dma.cycles_remaining = 640;
      dma_copy_bytes(ctx, 0, 1);
      dma_advance(ctx, n - k);
    }
  } else if (n > 0 && ctx->dma.active) {
    dma_advance(ctx, n);
  }
}

// ---------------------------------------------------------------------------
// Serial port

// The internal clock is a divider bit: bit 8 (bit 3 for the colour model's
// fast clock), one bit shifted at each of its falling edges. A transfer ends
// at the eighth edge after its start, so its length depends on the divider's
// phase (and a DIV write moves it).
static inline uint32_t serial_bit_period(const GBContext* ctx) { return ctx->serial_fast ? 16u : 512u; }

uint32_t gbrt_serial_cycles_to_finish(const GBContext* ctx, uint32_t bits) {
  const uint32_t period = serial_bit_period(ctx);
  return period - (ctx->div_counter & (period - 1)) + (bits - 1) * period;
}

static inline void serial_tick(GBContext* ctx, uint32_t n);

void gbrt_serial_div_reset(GBContext* ctx, uint16_t old_div) {
  const uint32_t period = serial_bit_period(ctx);
  uint32_t bits = (ctx->serial_cycles_remaining + period - 1) / period;
  // Clearing the divider is a falling edge of the clock bit when it was set.
  if (old_div & (period >> 1)) bits--;
  if (bits == 0) {
    serial_tick(ctx, ctx->serial_cycles_remaining);
    return;
  }
  ctx->serial_cycles_remaining = bits * period;
}

static inline void serial_tick(GBContext* ctx, uint32_t n) {
  if (!ctx->serial_active) return;
  if (n < ctx->serial_cycles_remaining) {
    ctx->serial_cycles_remaining -= n;
    return;
  }
  uint8_t sent = ctx->io[0x01];
  ctx->serial_active = 0;
  ctx->serial_cycles_remaining = 0;
  ctx->io[0x02] &= 0x7F;
  ctx->io[0x01] = 0xFF;  // no partner: ones shift in
  ctx->io[0x0F] |= 0x08;
  if (ctx->callbacks.serial_byte_sent) ctx->callbacks.serial_byte_sent(ctx, sent);
}

// ---------------------------------------------------------------------------
// Divider and timer

// One cycle of the divider, the timer and the TIMA reload machine.
static inline void timer_step(GBContext* ctx) {
  uint8_t state = ctx->tima_reload;
  if (state) {
    if (state == 1) {
      ctx->io[0x05] = ctx->io[0x06];
      ctx->io[0x0F] |= 0x04;
      state = 0x84;
    } else if (state == 0x81) {
      state = 0;
    } else {
      state--;
    }
    ctx->tima_reload = state;
  }
  uint16_t old = ctx->div_counter;
  uint16_t now = static_cast<uint16_t>(old + 1);
  ctx->div_counter = now;
  uint8_t tac = ctx->io[0x07];
  if (tac & 4) {
    uint16_t mask = kTimerMasks[tac & 3];
    if ((old & mask) && !(now & mask)) gbrt_timer_increment(ctx);
  }
}

static void timer_advance(GBContext* ctx, uint32_t left) {
  while (left > 0) {
    if (ctx->tima_reload || gbrt_exact.scalar_timer) {
      timer_step(ctx);
      left--;
      continue;
    }
    uint8_t tac = ctx->io[0x07];
    if (!(tac & 4)) {
      ctx->div_counter = static_cast<uint16_t>(ctx->div_counter + left);
      break;
    }
    // Falling edges of the selected bit come every P cycles.
    uint32_t period = 2u * kTimerMasks[tac & 3];
    uint32_t phase = ctx->div_counter & (period - 1);
    uint32_t first = period - phase;
    if (left < first) {
      ctx->div_counter = static_cast<uint16_t>(ctx->div_counter + left);
      break;
    }
    uint32_t edges = (phase + left - period) / period + 1;
    uint32_t tima = ctx->io[0x05];
    if (edges < 256 - tima) {
      ctx->io[0x05] = static_cast<uint8_t>(tima + edges);
      ctx->div_counter = static_cast<uint16_t>(ctx->div_counter + left);
      break;
    }
    uint32_t to_overflow = first + (255 - tima) * period;
    ctx->div_counter = static_cast<uint16_t>(ctx->div_counter + to_overflow);
    ctx->io[0x05] = 0;
    ctx->tima_reload = 4;
    left -= to_overflow;
  }
  ctx->io[0x04] = static_cast<uint8_t>(ctx->div_counter >> 8);
}

static inline void timer_tick(GBContext* ctx, uint32_t cycles) {
  if (ctx->tima_reload == 0 && !gbrt_exact.scalar_timer) {
    uint8_t tac = ctx->io[0x07];
    uint16_t div = ctx->div_counter;
    // Most ticks see no falling edge of the timer input: only the divider moves.
    if (!(tac & 4) || cycles < 2u * kTimerMasks[tac & 3] - (div & (2u * kTimerMasks[tac & 3] - 1))) {
      div = static_cast<uint16_t>(div + cycles);
      ctx->div_counter = div;
      ctx->io[0x04] = static_cast<uint8_t>(div >> 8);
      return;
    }
  }
  timer_advance(ctx, cycles);
}

void gb_timer_tick(GBContext* ctx, int cycles) {
  gbrt_quiet_reset(ctx);
  timer_tick(ctx, cycles > 0 ? static_cast<uint32_t>(cycles) : 0);
}

// ---------------------------------------------------------------------------
// LCD controller catch-up with the deferred HDMA stall

// How far the controller may fall behind before anything outside it could
// tell: its next interrupt request, STAT/LY change, frame hand-over or HDMA
// block. OAM DMA feeds the renderer, so it keeps the controller in step.
static inline uint32_t ppu_lag_allowed(const GBContext* ctx) {
  if (!ctx->ppu || !(ctx->ppu->lcdc & 0x80)) return 0xFFFFFFFFu;
  if (gbrt_exact.eager_ppu || gbrt_trace_enabled || ctx->ppu_trace_file || ctx->entry_trace_file) return 0;
  return ppu_dots_until_visible_change(ctx->ppu, ctx);
}

static inline void sync_loop(GBContext* ctx) {
  // A catch-up that stops short of the horizon's end leaves that end where it
  // was: whatever could bring the next visible change closer (an LCD register
  // write, HBlank DMA) zeroes the horizon.
  const uint32_t lag = ctx->cycles - ctx->last_sync_cycles;
  uint32_t left = lag < ctx->ppu_horizon && !gbrt_exact.fresh_horizon ? ctx->ppu_horizon - lag : 0;
  const uint8_t was_done = ctx->frame_done;
  for (;;) {
    if (ctx->cycles != ctx->last_sync_cycles) {
      uint32_t dots = ctx->cycles - ctx->last_sync_cycles;
      ctx->last_sync_cycles = ctx->cycles;
      // The controller stands still while the LCD is off; skip the call.
      if (ctx->ppu && (ctx->ppu->lcdc & 0x80)) {
        ctx->lcd_read_room = ctx->lcd_wait_room = 0;
        ppu_tick(ctx->ppu, ctx, dots);
      }
    }
    if (ctx->hdma_stall_cycles > 0 && !ctx->stall_in_progress) {
      ctx->stall_in_progress = 1;
      uint32_t stall = ctx->hdma_stall_cycles;
      ctx->hdma_stall_cycles = 0;
      gb_tick(ctx, stall);
      ctx->stall_in_progress = 0;
      left = 0;
      continue;
    }
    break;
  }
  ctx->ppu_horizon = left ? left : ppu_lag_allowed(ctx);
  if (ctx->frame_done) {
    ctx->quiet_fast = 0;
    // A finished frame has its samples.
    if (!was_done && ctx->apu) gbrt_audio_sync(ctx);
  }
  gbrt_fast_refresh(ctx);
}

static inline bool ppu_due(const GBContext* ctx) {
  return ctx->cycles - ctx->last_sync_cycles >= ctx->ppu_horizon || ctx->dma.active || ctx->dma.start_pending;
}

void gb_sync(GBContext* ctx) { sync_loop(ctx); }

// What the next commit's catch-up would do before moving any dot: nothing
// to step, so only the horizon (a waiting HDMA stall is left to that commit).
void gbrt_write_horizon(GBContext* ctx) {
  if (ctx->cycles == ctx->last_sync_cycles && !ctx->hdma_stall_cycles) gbrt_lcd_horizon(ctx);
}

// Where the controller has only waited since its last catch-up, the horizon
// from its own dot holds as well: the wait changes nothing it looks at.
void gbrt_lcd_horizon(GBContext* ctx) {
  ctx->ppu_horizon = ppu_lag_allowed(ctx);
  if (ctx->frame_done) ctx->quiet_fast = 0;
}

void gbrt_ppu_lag_refresh(GBContext* ctx) {
  gbrt_quiet_reset(ctx);
  ctx->lcd_read_room = ctx->lcd_wait_room = 0;
  ctx->ppu_horizon = ctx->last_sync_cycles == ctx->cycles ? ppu_lag_allowed(ctx) : 0;
}

static inline bool interrupt_due(const GBContext* ctx) {
  return ctx->ime && (ctx->io[0x0F] & ctx->io[GB_IO_IE] & 0x1F);
}

// ---------------------------------------------------------------------------
// The quiet budget

// Committed cycles of n processor cycles: in double speed two processor
// cycles per committed one, the odd one carried to the next commit.
static inline uint32_t committed_cycles(const GBContext* ctx, uint32_t n) {
  if (!ctx->cgb_double_speed) return n;
  return n / 2 + (ctx->cgb_system_cycle_remainder & n & 1);
}

// The half-cycle carry after n processor cycles.
static inline uint8_t carry_after(const GBContext* ctx, uint32_t n) {
  return ctx->cgb_double_speed ? static_cast<uint8_t>((n & 1) ^ ctx->cgb_system_cycle_remainder) : 0;
}

// A commit that brings `cycles` to `now` stays inside the quiet budget, with no
// EI waiting, no finished frame and no run budget running out.
static inline bool quiet_budget_holds(const GBContext* ctx, uint32_t now) {
  return now - ctx->quiet_start < ctx->quiet_budget && !(ctx->ime_pending | ctx->frame_done) &&
         !(ctx->run_budget && now - ctx->run_budget_start >= ctx->run_budget);
}

// ... and also needs no LCD catch-up and no stop for a due interrupt: only the
// counters move. (Running code mostly has interrupts on.)
static inline bool quiet_needs_nothing(const GBContext* ctx, uint32_t now) {
  return now - ctx->last_sync_cycles < ctx->ppu_horizon &&
         !(__builtin_expect(ctx->ime, 1) && (ctx->io[0x0F] & ctx->io[GB_IO_IE] & 0x1F));
}

// The counters-only commit of n processor (a committed) cycles leaving the
// carry `remainder`: the counters, the divider and the extras.
static inline void quiet_counters(GBContext* ctx, uint32_t n, uint32_t a, uint8_t remainder) {
  ctx->cgb_system_cycle_remainder = remainder;
  ctx->cycles += a;
  ctx->frame_cycles += a;
  ctx->total_cycles += a;
  const uint16_t div = static_cast<uint16_t>(ctx->div_counter + n);
  ctx->div_counter = div;
  ctx->io[0x04] = static_cast<uint8_t>(div >> 8);
  if (ctx->quiet_extras & (GB_QUIET_LCD_OFF | GB_QUIET_CLOCK)) gbrt_quiet_extras_add(ctx, ctx->quiet_extras, a);
}

__attribute__((noinline)) void gbrt_commit_counters_extra(GBContext* ctx, uint32_t n) {
  uint32_t a = n;
  uint8_t remainder = ctx->cgb_system_cycle_remainder;
  if (ctx->quiet_extras & GB_QUIET_DOUBLE_SPEED) {
    const uint32_t sum = n + remainder;
    a = sum >> 1;
    remainder = static_cast<uint8_t>(sum & 1);
  }
  quiet_counters(ctx, n, a, remainder);
}

// The share of the quiet budget inline commits may take: none while EI
// waits, the frame is done, DMA runs or something must see every commit; at
// most up to the end of the run budget.
static uint32_t quiet_fast_limit(const GBContext* ctx) {
  if (ctx->ime_pending | ctx->stopped | ctx->single_step | ctx->frame_done | ctx->dma.active |
      ctx->dma.start_pending) {
    return 0;
  }
  if (gbrt_exact.split_ticks || ctx->ppu_trace_file || ctx->entry_trace_file) return 0;
  uint32_t limit = ctx->quiet_budget;
  if (ctx->run_budget) {
    uint32_t used = ctx->quiet_start - ctx->run_budget_start;
    if (used >= ctx->run_budget) return 0;
    limit = std::min(limit, ctx->run_budget - used);
  }
  return limit;
}

static void quiet_fast_refresh(GBContext* ctx) {
  ctx->quiet_fast = quiet_fast_limit(ctx);
  gbrt_fast_refresh(ctx);
}

// How many cycles from now can be committed by moving only the counters: up
// to the next timer input edge or clock second, and nothing
// while DMA, serial, a TIMA reload, an HDMA stall or a debug switch needs the
// full commit on every tick.
static void quiet_refresh(GBContext* ctx) {
  gbrt_quiet_reset(ctx);
  if (gbrt_exact.full_tick | gbrt_trace_enabled | gbrt_exact.scalar_timer | gbrt_exact.eager_audio |
      gbrt_benchmark_fast_tick_enabled | (gbrt_instruction_limit != 0)) {
    return;
  }
  if (ctx->dma.active | ctx->dma.start_pending | ctx->serial_active | ctx->tima_reload | ctx->stall_in_progress) return;
  if (ctx->hdma_stall_cycles) return;
  uint32_t limit = 0xFFFFFFFFu;  // everything but the timer
  uint32_t timer_limit = 0xFFFFFFFFu, edge_room = 0;
  uint8_t extras = 0;
  uint8_t tac = ctx->io[0x07];
  if (tac & 4) {
    uint32_t period = 2u * kTimerMasks[tac & 3];
    uint32_t edge = period - (ctx->div_counter & (period - 1));  // processor cycles
    // In double speed k committed cycles are at most 2k + 1 - remainder
    // processor cycles; the edge must stay outside them.
    timer_limit = ctx->cgb_double_speed ? (edge + (ctx->cgb_system_cycle_remainder & 1)) / 2 : edge;
    // The edges before the one that overflows TIMA only count it up
    // (edge_tick); single speed only.
    if (!ctx->cgb_double_speed && !gbrt_exact.edge_ticks) edge_room = edge + (255u - ctx->io[0x05]) * period;
  }
  if (ctx->lcd_off) extras |= GB_QUIET_LCD_OFF;
  if (ctx->cgb_double_speed) extras |= GB_QUIET_DOUBLE_SPEED;
  if (ctx->rtc.active && has_clock(ctx)) {
    if (ctx->rtc.last_time >= 0x400000) return;
    limit = std::min(limit, static_cast<uint32_t>(0x400000 - ctx->rtc.last_time));
    extras |= GB_QUIET_CLOCK;
  }
  ctx->quiet_start = ctx->cycles;
  ctx->quiet_extras = extras;
  ctx->quiet_budget = std::min(limit, timer_limit);
  // Room past the edge only where the edge ends the budget.
  ctx->quiet_edge_room = timer_limit < limit ? std::min(limit, edge_room) : 0;
  if (ctx->quiet_edge_room <= ctx->quiet_budget) ctx->quiet_edge_room = 0;
  quiet_fast_refresh(ctx);
}

// ---------------------------------------------------------------------------
// gb_tick

__attribute__((cold, noinline)) static void trace_tick(const GBContext* ctx) {
  if (ctx->cycles - s_last_tick_trace_cycles < 10000) return;
  s_last_tick_trace_cycles = ctx->cycles;
  fprintf(stderr, "[TICK] Cycles: %u, PC: 0x%04X, IME: %d, IF: 0x%02X, IE: 0x%02X\n", ctx->cycles, ctx->pc, ctx->ime,
          ctx->io[0x0F], ctx->io[GB_IO_IE]);
}

[[noreturn]] __attribute__((cold, noinline)) static void instruction_limit_exit() {
  printf("Instruction limit reached (%llu)\n", static_cast<unsigned long long>(gbrt_instruction_limit));
  fflush(stdout);
  if (gbrt_instruction_limit_callback) gbrt_instruction_limit_callback();
  exit(0);
}

// The end of the first commit after EI: IME is set, and an interrupt already
// due is taken at the end of the instruction that made the commit.
static inline void enable_interrupts_now(GBContext* ctx) {
  ctx->ime = 1;
  ctx->ime_pending = 0;
  if (interrupt_due(ctx)) ctx->stopped = 1;
}

// Benchmark variant: skips the clock, traces and sound, and catches the LCD
// controller up only every 1,024 cycles or when an interrupt is due.
static void fast_tick(GBContext* ctx, uint32_t n) {
  if (ctx->apu) gbrt_audio_sync(ctx);  // what came before; this tick's cycles are skipped
  bool quiet = n == 4 && !ctx->dma.active && !ctx->dma.start_pending && !ctx->serial_active &&
               !(ctx->io[0x07] & 4) && ctx->tima_reload == 0 && ((ctx->cycles + 4) & 0x3FC) != 0 &&
               !interrupt_due(ctx);
  if (quiet) {
    add_counters(ctx, 4);
    ctx->div_counter = static_cast<uint16_t>(ctx->div_counter + 4);
    ctx->io[0x04] = static_cast<uint8_t>(ctx->div_counter >> 8);
  } else {
    uint32_t before = ctx->cycles;
    add_counters(ctx, n);
    dma_tick(ctx, n);
    serial_tick(ctx, n);
    timer_tick(ctx, n);
    bool wrapped = (before & ~0x3FFu) != (ctx->cycles & ~0x3FFu);
    if (wrapped || interrupt_due(ctx)) {
      sync_loop(ctx);
      if (interrupt_due(ctx) || ctx->frame_done) ctx->stopped = 1;
    }
  }
  if (ctx->apu) gbrt_audio_restart(ctx);
  if (ctx->ime_pending) enable_interrupts_now(ctx);
}

// The sound unit needs nothing from a commit: a batch's cycles follow from
// the counters when it is stepped. The exact path steps it on every commit.
static inline void audio_tick(GBContext* ctx) {
  if (__builtin_expect(gbrt_exact.eager_audio, 0)) gbrt_audio_sync(ctx);
}

// A commit inside the quiet budget that reaches the LCD horizon or finds an
// interrupt due: the full commit's steps that can do anything here, in its order.
__attribute__((noinline)) static void quiet_sync_tick(GBContext* ctx, uint32_t n, uint32_t a, uint8_t remainder) {
  quiet_counters(ctx, n, a, remainder);
  if (a > 0 && ctx->cycles - ctx->last_sync_cycles >= ctx->ppu_horizon) sync_loop(ctx);
  if (interrupt_due(ctx) || ctx->frame_done) gbrt_stop_run(ctx);
}

// A single-speed commit past the budget's end that stays inside the edge
// room: the timer edges in it only count TIMA up (no overflow, no reload in
// the room), which is all the full commit's timer step would do; the rest
// is the commit inside the budget. The budget then reaches the next edge.
static bool edge_tick(GBContext* ctx, uint32_t n) {
  const uint32_t now = ctx->cycles + n;
  const uint32_t used = now - ctx->quiet_start;
  if (!(used < ctx->quiet_edge_room) || !ctx->quiet_budget || ctx->cgb_double_speed ||
      (ctx->ime_pending | ctx->frame_done) || (ctx->run_budget && now - ctx->run_budget_start >= ctx->run_budget)) {
    return false;
  }
  const uint32_t period = 2u * kTimerMasks[ctx->io[0x07] & 3];
  const uint16_t div_before = ctx->div_counter;
  ctx->io[0x05] = static_cast<uint8_t>(ctx->io[0x05] + ((div_before & (period - 1)) + n) / period);
  const uint32_t next = period - (static_cast<uint16_t>(div_before + n) & (period - 1));
  ctx->quiet_budget = std::min(ctx->quiet_edge_room, used + next);
  if (!quiet_needs_nothing(ctx, now)) {
    quiet_sync_tick(ctx, n, n, 0);
  } else {
    ctx->cgb_system_cycle_remainder = 0;
    ctx->cycles = now;
    ctx->frame_cycles += n;
    ctx->total_cycles += n;
    const uint16_t div = static_cast<uint16_t>(div_before + n);
    ctx->div_counter = div;
    ctx->io[0x04] = static_cast<uint8_t>(div >> 8);
    if (ctx->quiet_extras) gbrt_quiet_extras_add(ctx, ctx->quiet_extras, n);
  }
  // The inline commits' share was cut at the old budget's end.
  quiet_fast_refresh(ctx);
  return true;
}

// Every step, in order: counters, clock, OAM DMA, serial, timer, LCD
// catch-up, the stop decision, the sound unit's exact path, EI; then the
// quiet budget from the state they left.
__attribute__((noinline)) static void full_tick(GBContext* ctx, uint32_t n) {
  if (ctx->quiet_edge_room && edge_tick(ctx, n)) return;
  uint8_t bit = ctx->cgb_system_cycle_remainder;
  uint32_t a;
  if (ctx->cgb_double_speed) {
    // Two processor cycles per committed cycle; the odd one carries over.
    ctx->cgb_system_cycle_remainder = static_cast<uint8_t>((n & 1) ^ bit);
    a = n / 2 + (bit & n & 1);
  } else {
    ctx->cgb_system_cycle_remainder = 0;
    a = n;
    if (gbrt_benchmark_fast_tick_enabled) {
      gbrt_quiet_reset(ctx);
      fast_tick(ctx, n);
      return;
    }
  }

  if (gbrt_instruction_limit && ++gbrt_instruction_count >= gbrt_instruction_limit) instruction_limit_exit();
  if (__builtin_expect(gbrt_trace_enabled, 0)) trace_tick(ctx);

  add_counters(ctx, a);
  rtc_tick(ctx, a);
  dma_tick(ctx, n);
  serial_tick(ctx, n);
  timer_tick(ctx, n);
  if (a > 0 && ppu_due(ctx)) sync_loop(ctx);
  if (interrupt_due(ctx) || ctx->frame_done) ctx->stopped = 1;
  audio_tick(ctx);
  if (ctx->ime_pending) enable_interrupts_now(ctx);
  quiet_refresh(ctx);
}

// The common commit, inside the quiet budget: only the counters move. The
// LCD horizon, EI, the interrupt check, the finished frame and the run budget
// are looked at here because code outside the cycle commit changes them.
void gb_tick(GBContext* ctx, uint32_t n) {
  // Inside fast_span: the inline case.
  if (__builtin_expect(gbrt_commit_quick(ctx, n), 1)) return;
  const uint32_t a = committed_cycles(ctx, n);
  const uint8_t remainder = carry_after(ctx, n);
  const uint32_t now = ctx->cycles + a;
  if (!quiet_budget_holds(ctx, now)) {
    full_tick(ctx, n);
    return;
  }
  if (!quiet_needs_nothing(ctx, now)) {
    quiet_sync_tick(ctx, n, a, remainder);
    return;
  }
  quiet_counters(ctx, n, a, remainder);
  // A frame done (or EI) since the last refresh left the inline commits
  // nothing; the budget still holds, so their share is worked out again.
  if (__builtin_expect(!ctx->quiet_fast, 0)) {
    quiet_fast_refresh(ctx);
  } else if (!ctx->fast_span) {
    gbrt_fast_refresh(ctx);
  }
}

// ---------------------------------------------------------------------------
// Straight-line runs and polling loops of generated code

bool gbrt_span_quiet_slow(GBContext* ctx, uint32_t cycles) {
  if (!ctx->fast_span && ctx->quiet_fast) {
    // Zeroed since the last commit (an I/O write, say): worked out again.
    gbrt_fast_refresh(ctx);
    if (ctx->cycles + cycles - ctx->fast_base < ctx->fast_span) return true;
  }
  const uint32_t now = ctx->cycles + committed_cycles(ctx, cycles);
  return quiet_budget_holds(ctx, now) && quiet_needs_nothing(ctx, now) && !(ctx->stopped | ctx->single_step) &&
         gbrt_commit_mergeable(ctx);
}

uint32_t gbrt_poll_turns(GBContext* ctx, uint16_t address, uint32_t pre, uint32_t period, uint8_t* value) {
  // The turns' commits stay inside fast_span (counters only, nothing stops
  // the run), and their reads take ppu_register_read's way without a
  // catch-up: the controller's state stands, so each shows the same byte.
  const uint32_t into = ctx->cycles - ctx->fast_base;
  const PPUState* ppu = ctx->ppu;
  if (into >= ctx->fast_span || !ppu || (gbrt_exact.polled_reads | gbrt_benchmark_fast_tick_enabled) ||
      ctx->cgb_double_speed || address < 0xFF40 || address > 0xFF4B || gbrt_dma_holds_bus(ctx) ||
      !gbrt_lcd_reads_current(ctx))
    return 0;
  // Turn j reads at lag + j * period: below both limits for j < turns. The
  // register room is the one ppu_register_read keeps.
  const uint32_t lag = ctx->cycles - ctx->last_sync_cycles + pre;
  if (lag >= ctx->lcd_read_room) ctx->lcd_read_room = ppu_dots_until_register_change(ppu, ctx);
  uint32_t limit = ctx->lcd_read_room;
  if (ctx->ppu_horizon < limit) limit = ctx->ppu_horizon;
  if (lag >= limit) return 0;
  uint32_t turns = (limit - lag - 1) / period + 1;
  const uint32_t room = (ctx->fast_span - into - 1) / period;
  if (room < turns) turns = room;
  *value = static_cast<uint8_t>(ppu_read_register(ppu, address));
  return turns;
}

// ---------------------------------------------------------------------------
// Lazy sound stepping

// A batch runs from its start (the divider, the double-speed flag and the
// half-cycle carry as they were then) to the next flush; its processor cycles
// follow from the committed ones since then: in double speed two per cycle,
// plus the carry gained, less the carry it started with.
static uint64_t audio_batch_cycles(const GBContext* ctx) {
  const uint64_t committed = ctx->total_cycles - ctx->apu_batch_start;
  if (!ctx->apu_pending_double_speed) return committed;
  return 2 * committed + (ctx->cgb_system_cycle_remainder & 1) - ctx->apu_pending_phase;
}

void gbrt_audio_restart(GBContext* ctx) {
  ctx->apu_batch_start = ctx->total_cycles;
  ctx->apu_pending_div = ctx->div_counter;
  ctx->apu_pending_phase = ctx->cgb_system_cycle_remainder & 1;
  ctx->apu_pending_double_speed = ctx->cgb_double_speed != 0;
}

uint64_t gbrt_audio_pending_cycles(const GBContext* ctx) { return ctx->apu ? audio_batch_cycles(ctx) : 0; }

void gbrt_audio_sync(GBContext* ctx) {
  // Sound register accesses, DIV writes and the speed switch come through here.
  gbrt_quiet_reset(ctx);
  if (!ctx->apu) return;
  uint64_t left = audio_batch_cycles(ctx);
  // More than a 32-bit count only when the counters were set from outside the
  // cycle commit (a test, a damaged state): that time never passed for the
  // sound unit.
  if (left > 0xFFFFFFFFu) left = 0;
  uint16_t div = ctx->apu_pending_div;
  uint32_t phase = ctx->apu_pending_phase;
  while (left) {
    // Runs of single steps (the differential runner's) may go a long way
    // between flushes.
    const uint32_t piece = left < 0x40000000u ? static_cast<uint32_t>(left) : 0x40000000u;
    gb_audio_step_timed(ctx, div, piece, ctx->apu_pending_double_speed, phase);
    div = static_cast<uint16_t>(div + piece);
    phase = (phase + piece) & 1;
    left -= piece;
  }
  gbrt_audio_restart(ctx);
}

// ---------------------------------------------------------------------------
// LCD-off spans

static const char* lcd_mode_name(int mode) {
  switch (mode) {
    case 0: return "HBLANK";
    case 1: return "VBLANK";
    case 2: return "OAM";
    case 3: return "DRAW";
    default: return "UNKNOWN";
  }
}

void gbrt_note_lcd_transition(GBContext* ctx, bool lcd_on, uint8_t old_lcdc, uint8_t new_lcdc, uint8_t ly,
                              int mode) {
  gbrt_quiet_reset(ctx);  // the LCD-off counters start or stop
  ctx->frame_lcd_transitions++;
  ctx->lcd_transitions++;
  if (!lcd_on) {
    ctx->lcd_off = 1;
    ctx->lcd_off_span_start_cycles = ctx->cycles;
    ctx->lcd_off_span_start_frame_cycles = ctx->frame_cycles;
    if (gbrt_log_lcd_transitions) {
      fprintf(stderr, "[LCD] OFF cyc=%u frame_cycles=%u ly=%u mode=%s old=%02X new=%02X transition=%llu\n",
              ctx->cycles, ctx->frame_cycles, ly, lcd_mode_name(mode), old_lcdc, new_lcdc,
              static_cast<unsigned long long>(ctx->lcd_transitions));
    }
    return;
  }
  uint32_t span_cycles = 0, span_frame_cycles = 0;
  if (ctx->lcd_off) {
    ctx->lcd_off = 0;
    ctx->frame_lcd_spans_ended++;
    ctx->last_span_cycles = ctx->cycles - ctx->lcd_off_span_start_cycles;
    ctx->span_index++;
    span_cycles = ctx->last_span_cycles;
    span_frame_cycles = ctx->frame_cycles - ctx->lcd_off_span_start_frame_cycles;
  }
  if (gbrt_log_lcd_transitions) {
    fprintf(stderr,
            "[LCD] ON cyc=%u frame_cycles=%u ly=%u mode=%s old=%02X new=%02X span_cycles=%u "
            "span_frame_cycles=%u frame_lcd_off_cycles=%u span_index=%llu\n",
            ctx->cycles, ctx->frame_cycles, ly, lcd_mode_name(mode), old_lcdc, new_lcdc, span_cycles,
            span_frame_cycles, ctx->frame_lcd_off_cycles, static_cast<unsigned long long>(ctx->span_index));
  }
}

// ---------------------------------------------------------------------------
// Next-event horizon and the LY-wait fast-forward

static inline uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }

uint32_t gbrt_cycles_until_next_event(GBContext* ctx) {
  if (!ctx || ctx->stopped || ctx->frame_done) return 0;
  if (ctx->ime_pending || ctx->halted || ctx->stop_mode_active || ctx->halt_bug || ctx->single_step ||
      ctx->cgb_double_speed) {
    return 0;
  }
  if (gbrt_benchmark_fast_tick_enabled || gbrt_instruction_limit) return 0;
  sync_loop(ctx);
  if (gbrt_trace_enabled || ctx->entry_trace_file || ctx->ppu_trace_file) return 0;
  if (interrupt_due(ctx) || ctx->hdma_stall_cycles) return 0;

  uint32_t horizon = 0xFFFFFFFFu;
  if (ctx->run_budget) {
    uint32_t used = ctx->cycles - ctx->run_budget_start;
    horizon = min32(horizon, used >= ctx->run_budget ? 0 : ctx->run_budget - used);
  }
  if (ctx->tima_reload) {
    horizon = min32(horizon, 1);
  } else if (ctx->io[0x07] & 4) {
    uint32_t period = 2u * kTimerMasks[ctx->io[0x07] & 3];
    horizon = min32(horizon, period - (ctx->div_counter & (period - 1)));
  }
  if (ctx->ppu) horizon = min32(horizon, ppu_cycles_until_next_event(ctx->ppu, ctx));
  if (ctx->dma.start_pending) horizon = min32(horizon, ctx->dma.start_delay);
  if (ctx->dma.active) {
    uint32_t step = ctx->dma.cycles_remaining & 3;
    if (step == 0) step = 4;
    horizon = min32(horizon, ctx->dma.cycles_remaining == 0 ? 0 : step);
  }
  if (ctx->serial_active) horizon = min32(horizon, ctx->serial_cycles_remaining);
  return horizon;
}

bool gbrt_fast_forward_visible_ly_wait(GBContext* ctx, uint8_t target_ly, uint32_t loop_cycles,
                                       uint32_t extra_cycles) {
  if (!ctx || !ctx->ppu || target_ly > 143 || loop_cycles == 0 || extra_cycles == 0) return false;
  sync_loop(ctx);
  if (ctx->cgb_double_speed || ctx->dma.active || ctx->dma.start_pending || ctx->serial_active) return false;
  if ((ctx->io[0x07] & 4) || ctx->tima_reload || ctx->lcd_off) return false;
  const PPUState* ppu = ctx->ppu;
  if (!(ppu->lcdc & 0x80) || ppu->mode == 1) return false;
  uint32_t dot;
  switch (ppu->mode) {
    case 2: dot = ppu->dot; break;
    case 3: dot = ppu->dot + 80; break;
    default: dot = ppu->dot + ppu->transfer_length + 80; break;
  }
  if (dot > 455 || ppu->ly > target_ly) return false;
  uint32_t g = ppu->ly * 456u + dot;
  uint32_t l = target_ly * 456u;
  if (g < l) {
    uint32_t m = (l - g + loop_cycles - 1) / loop_cycles * loop_cycles;
    if (g + m >= l + 456) return false;
    extra_cycles += m;
  }
  ctx->a = target_ly;
  ctx->flag_z = 1;
  ctx->flag_n = 1;
  ctx->flag_h = 0;
  ctx->flag_c = 0;
  gb_tick(ctx, extra_cycles);
  return !ctx->stopped;
}
