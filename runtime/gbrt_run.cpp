// Interrupt service, HALT and STOP, and the run loop that drives the machine
// one dispatch step at a time.
#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "ppu/ppu.h"
#include "runtime/gbrt.h"
#include "runtime/gbrt_commit.h"
#include "runtime/gbrt_internal.h"

namespace {

// Machine cycle between a halted processor seeing an enabled request and
// its next step (the dispatch or, with IME clear, the next instruction).
constexpr uint32_t kHaltWakeCycles = 4;

constexpr uint16_t kVectors[5] = {0x0040, 0x0048, 0x0050, 0x0058, 0x0060};
constexpr const char* kInterruptNames[5] = {"VBLANK", "STAT", "TIMER", "SERIAL", "JOYPAD"};

inline uint8_t pending_interrupts(const GBContext* ctx) {
    return ctx->io[0x0F] & ctx->io[GB_IO_IE] & 0x1F;
}

// The run loop's and gb_step's instruction-limit check: count, then stop the
// process when the new count reaches the limit.
void count_step_for_limit() {
    if (gbrt_instruction_limit == 0) return;
    gbrt_instruction_count += 1;
    if (gbrt_instruction_count >= gbrt_instruction_limit) {
        std::printf("Instruction limit reached (%llu)\n",
                    static_cast<unsigned long long>(gbrt_instruction_limit));
        std::fflush(stdout);
        if (gbrt_instruction_limit_callback) gbrt_instruction_limit_callback();
        std::exit(0);
    }
}

// Rounded-down multiple of 4, never 0.
inline uint32_t span_of(uint32_t dots) {
    uint32_t r = dots & ~3u;
    return r ? r : 4;
}

// Dots from the start of the frame for the LCD controller's current position,
// or -1 when the position cannot be expressed (past the line end).
int64_t frame_position(const PPUState* ppu) {
    uint32_t dot = ppu->dot;
    switch (ppu->mode) {
    case 1:
    case 2: break;
    case 3: dot += 80; break;
    default: dot += ppu->transfer_length + 80u; break;
    }
    if (dot > 455) return -1;
    return static_cast<int64_t>(ppu->line) * 456 + dot;
}

uint32_t ordinary_halt_span(const PPUState* ppu) {
    switch (ppu->mode) {
    case 0:
        if (ppu->dot >= ppu->hblank_length) return 4;
        return span_of(ppu->hblank_length - ppu->dot);
    case 1:
        if (ppu->line == 153 && ppu->dot <= 3) return 4;
        if (ppu->dot >= 456) return 4;
        return span_of(456 - ppu->dot);
    case 2:
        // Lines 1-143 compare LY with LYC at dot 4.
        if (ppu->stat_mode == 0 && ppu->dot < 4) return 4;
        if (ppu->dot >= 80) return 4;
        return span_of(80 - ppu->dot);
    default: return 4;
    }
}

constexpr uint32_t kLineDots = 456;
constexpr uint32_t kFrameDots = 154 * kLineDots;
constexpr uint32_t kVblankStart = 144 * kLineDots;
// Keeps one idle commit modest while nothing at all is due (LCD off, no budget).
constexpr uint32_t kMaxIdleCommit = 1u << 18;

inline uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Dots from the controller's position forward to frame position `to`.
inline uint32_t dots_ahead(uint32_t from, uint32_t to) { return to > from ? to - from : to + kFrameDots - from; }

// Dots before the LCD controller could wake the processor or finish the
// frame: the VBlank request (which also hands over the frame) and, when IE
// takes STAT requests, the next possible rising edge of the STAT line. Lines
// are 456 dots (or longer, with many sprites) except the first one after the
// LCD is switched on; there, and while the HBlank or OAM source is enabled,
// only the next event the controller itself foresees is safe.
uint32_t lcd_wake_dots(const GBContext* ctx, const PPUState* ppu, uint32_t visible) {
    if (!(ppu->lcdc & 0x80)) return 0xFFFFFFFFu;
    int64_t pos = ppu->startup_phase == 0 && ppu->mode <= 3 && ppu->line <= 153 ? frame_position(ppu) : -1;
    if (pos < 0 || (ppu->mode == 0 && ppu->transfer_length + 80u + ppu->hblank_length != kLineDots)) {
        return visible;
    }
    const uint32_t p = static_cast<uint32_t>(pos);
    uint32_t dots = dots_ahead(p, kVblankStart);
    const uint8_t sources = ppu->stat & 0x78;
    if (!(ctx->io[GB_IO_IE] & 0x02) || sources == 0) return dots;
    if (sources & 0x28) {
        // The HBlank and OAM sources change on every visible line. In VBlank
        // neither is active before line 0 starts (in mode 2).
        if (ppu->mode != 1) return min32(dots, visible);
        dots = min32(dots, dots_ahead(p, 0));
    }
    // The VBlank source rises only at VBlank entry, already the bound.
    if (!(sources & 0x40) || ppu->lyc > 153) return dots;
    if (ppu->stat & 0x04) return min32(dots, visible);
    // LY shows LYC's value from the last HBlank dot of the line before (line
    // 153 shows 0 from its dot 4) to the end of LYC's own line; only then can
    // the coincidence bit rise.
    const uint32_t window = (ppu->lyc == 0 ? 153u : ppu->lyc - 1u) * kLineDots;
    if ((p + kFrameDots - window) % kFrameDots < 2 * kLineDots) {
        return min32(dots, visible);
    }
    return min32(dots, dots_ahead(p, window));
}

// Whether an idle processor may jump ahead at all: the debug switches and
// traces want every idle tick as it was, and in-flight OAM DMA, HDMA stalls,
// a pending EI or TIMA reload are left to 4-cycle steps.
inline bool idle_jump_allowed(const GBContext* ctx) {
    if (gbrt_exact.short_halt || gbrt_benchmark_fast_tick_enabled || gbrt_instruction_limit || gbrt_trace_enabled ||
        ctx->ppu_trace_file || ctx->entry_trace_file) {
        return false;
    }
    return !(ctx->ime_pending | ctx->dma.active | ctx->dma.start_pending | ctx->tima_reload) &&
           ctx->hdma_stall_cycles == 0;
}

// Processor cycles a halted or stopped processor idles in one commit: the last
// 4-cycle boundary at or before the first moment anything could wake it or end
// the frame, and no further than `limit`, so the outcome is that of the short
// idle ticks. 0 when not even one 4-cycle step fits. Called right after
// gb_sync, whose catch-up horizon is then the controller's next visible change
// (unless the eager switch zeroed it).
uint32_t idle_jump_cycles(const GBContext* ctx, uint64_t limit) {
    const uint32_t speed = ctx->cgb_double_speed ? 2 : 1;  // processor cycles per committed cycle
    uint64_t bound = std::min<uint64_t>(limit, kMaxIdleCommit);
    if (const PPUState* ppu = ctx->ppu) {
        const uint32_t visible = gbrt_exact.eager_ppu ? ppu_dots_until_visible_change(ppu, ctx) : ctx->ppu_horizon;
        bound = std::min<uint64_t>(bound, uint64_t(lcd_wake_dots(ctx, ppu, visible)) * speed);
    }
    const uint8_t tac = ctx->io[0x07];
    if ((tac & 0x04) && (ctx->io[GB_IO_IE] & 0x04)) {
        // The overflowing edge, then 4 cycles until TMA is loaded and the request raised.
        const uint32_t period = 2u * kTimerMasks[tac & 3];
        uint64_t overflow = period - (ctx->div_counter & (period - 1)) + uint64_t(255 - ctx->io[0x05]) * period;
        bound = std::min<uint64_t>(bound, overflow + 4);
    }
    if (ctx->serial_active) bound = std::min<uint64_t>(bound, ctx->serial_cycles_remaining);
    return static_cast<uint32_t>(bound) & ~3u;
}

// How far a HALT may jump within the installed budget. The short ticks are cut
// to the cycles left (compared with processor cycles even in double speed, so
// there they take 2 committed cycles each until fewer than 4 are left); a jump
// may only land where those ticks would pass.
uint64_t halt_budget_limit(const GBContext* ctx) {
    if (!ctx->run_budget) return UINT64_MAX;
    const uint32_t used = ctx->cycles - ctx->run_budget_start;
    if (used >= ctx->run_budget) return UINT64_MAX;  // spent: the ticks are 4 again
    const uint64_t left = ctx->run_budget - used;
    if (!ctx->cgb_double_speed) return left;
    return left >= 2 ? 2 * left - 4 : 0;
}

// STOP idles in plain 4-cycle ticks up to this run's end.
uint64_t stop_budget_limit(const GBContext* ctx, uint32_t n, uint32_t start) {
    if (n == 0) return UINT64_MAX;
    return uint64_t(n - (ctx->cycles - start)) * (ctx->cgb_double_speed ? 2 : 1);
}

} // namespace

// Only on a DMG with nothing but the LCD controller able to raise an
// interrupt; everything else idles in 4-cycle steps.
uint32_t gbrt_halt_idle_span(const GBContext* ctx) {
    uint32_t span = 4;
    const PPUState* ppu = ctx->ppu;
    if (ctx->config.model == 0 && ppu && (ppu->lcdc & 0x80) && !(ctx->io[0x07] & 0x04) &&
        ctx->tima_reload == 0 && !ctx->dma.active && !ctx->dma.start_pending && !ctx->serial_active) {
        span = ordinary_halt_span(ppu);
        if (gbrt_benchmark_fast_tick_enabled && (ctx->io[GB_IO_IE] & 0x1F) == 0x01 &&
            !(ctx->io[0x0F] & 0x01) && ppu->line <= 153) {
            int64_t pos = frame_position(ppu);
            if (pos < 0) {
                if (ppu->mode == 1 || ppu->mode == 2) span = 4;
            } else {
                int64_t target = pos <= 65663 ? 65664 : 135888;
                span = span_of(static_cast<uint32_t>(target - pos));
            }
        }
    }
    if (ctx->run_budget) {
        uint32_t used = ctx->cycles - ctx->run_budget_start;
        if (used >= ctx->run_budget) return 4;
        uint32_t left = ctx->run_budget - used;
        if (left < span) span = left >= 4 ? (left & ~3u) : left;
    }
    return span;
}

namespace {

// STOP mode: leaves on an enabled pending interrupt or a selected joypad line
// going low. Returns true when the machine stays stopped this step.
bool stop_mode_holds(GBContext* ctx) {
    if (pending_interrupts(ctx)) {
        ctx->stop_mode_active = 0;
        return false;
    }
    if ((gb_read8(ctx, 0xFF00) & 0x0F) == 0x0F) return true;
    ctx->stop_mode_active = 0;
    return false;
}

// A halted processor with IME clear woken by an enabled request: its wake-up
// cycle, then the instruction after the HALT.
void wake_from_halt(GBContext* ctx) {
    ctx->halted = 0;
    gb_tick(ctx, kHaltWakeCycles);
}

} // namespace

void gb_handle_interrupts(GBContext* ctx) {
    if (!ctx->ime || !pending_interrupts(ctx)) return;
    uint8_t if_before = ctx->io[0x0F], ie_before = ctx->io[GB_IO_IE];
    ctx->ime = 0;
    // Leaving HALT takes one machine cycle before the dispatch starts.
    const uint32_t wake = ctx->halted ? kHaltWakeCycles : 0;
    ctx->halted = 0;
    ctx->stop_mode_active = 0;
    // The dispatch steps pc back over the opcode it discards; after the HALT
    // bug that fetch had not moved pc, so the HALT itself is returned to.
    if (ctx->halt_bug) {
        ctx->halt_bug = 0;
        ctx->pc = static_cast<uint16_t>(ctx->pc - 1);
    }
    uint16_t pc = ctx->pc;
    gb_tick(ctx, wake + 11);
    ctx->sp = static_cast<uint16_t>(ctx->sp - 1);
    gb_write8(ctx, ctx->sp, static_cast<uint8_t>(pc >> 8));
    gb_tick(ctx, 1);
    // The high-byte push may have landed on IE (SP was 0000).
    uint8_t ie = ctx->io[GB_IO_IE];
    gb_tick(ctx, 3);
    uint8_t if_read = ctx->io[0x0F];
    ctx->sp = static_cast<uint16_t>(ctx->sp - 1);
    gb_write8(ctx, ctx->sp, static_cast<uint8_t>(pc));
    uint8_t if_now = ctx->sp == 0xFF0F ? if_read : ctx->io[0x0F];
    uint8_t pending = ie & if_now & 0x1F;
    gb_tick(ctx, 1);
    uint16_t vector = 0;
    if (pending) {
        int bit = __builtin_ctz(pending);
        vector = kVectors[bit];
        gbrt_log_interrupt_service(ctx, kInterruptNames[bit], vector, if_before, ie_before,
                                   static_cast<uint8_t>(bit), pc, static_cast<uint16_t>(ctx->sp + 2));
        ctx->io[0x0F] &= static_cast<uint8_t>(~(1u << bit));
    } else {
        gbrt_log_interrupt_service(ctx, "CANCELLED", 0, if_before, ie_before, 0, pc,
                                   static_cast<uint16_t>(ctx->sp + 2));
    }
    gb_tick(ctx, 3);
    ctx->pc = vector;
    gb_tick(ctx, 1);
    gbrt_stop_run(ctx);
}

void gb_halt(GBContext* ctx) { ctx->halted = 1; }

void gbrt_execute_halt(GBContext* ctx, uint16_t next_pc, uint32_t cycles) {
    ctx->pc = next_pc;
    if (ctx->ime) {
        ctx->halted = 1;
        ctx->halt_bug = 0;
    } else if (gb_read8(ctx, 0xFFFF) & gb_read8(ctx, 0xFF0F) & 0x1F) {
        // Interrupts off and one already pending: the processor does not halt
        // and fetches the next opcode twice, which the run loop leaves to the
        // interpreter: generated code stops here.
        ctx->halt_bug = 1;
        ctx->halted = 0;
        gbrt_stop_run(ctx);
    } else {
        ctx->halted = 1;
        ctx->halt_bug = 0;
    }
    gb_tick(ctx, cycles);
}

void gb_stop(GBContext* ctx) {
    if (ctx->config.model == 1 && !ctx->config.cgb_compatibility_mode && (ctx->io[0x4D] & 0x01)) {
        gbrt_audio_sync(ctx);
        ctx->io[0x4D] &= static_cast<uint8_t>(~0x01);
        ctx->cgb_double_speed ^= 1;
        ctx->stopped = 1;
        return;
    }
    gbrt_stop_run(ctx);
    ctx->stop_mode_active = 1;
}

uint32_t gb_run_cycles(GBContext* ctx, uint32_t n) {
    const uint32_t start = ctx->cycles;
    const uint32_t old_budget = ctx->run_budget, old_budget_start = ctx->run_budget_start;
    const bool installs = n >= 1 && n <= 0xFFFFFFFEu;
    if (installs) {
        ctx->run_budget = n;
        ctx->run_budget_start = start;
        ctx->quiet_fast = 0;  // worked out under the old budget
    }
    // The host may have raised an interrupt (the joypad) since the last run.
    ctx->fast_span = 0;
    if (ctx->frame_done) {
        ctx->run_budget = old_budget;
        ctx->run_budget_start = old_budget_start;
        return 0;
    }
    for (;;) {
        if (n != 0 && ctx->cycles - start >= n) break;
        if (ctx->ime && pending_interrupts(ctx)) gb_handle_interrupts(ctx);
        ctx->stopped = 0;
        if (ctx->halted && pending_interrupts(ctx)) wake_from_halt(ctx);
        if (ctx->stop_mode_active && stop_mode_holds(ctx)) {
            uint32_t span = 0;
            if (idle_jump_allowed(ctx)) {
                gb_sync(ctx);
                span = idle_jump_cycles(ctx, stop_budget_limit(ctx, n, start));
            }
            gb_tick(ctx, span ? span : 4);
            gb_sync(ctx);
        } else if (ctx->halted) {
            gb_sync(ctx);  // the span is measured from the controller's current dot
            uint32_t span = idle_jump_allowed(ctx) ? idle_jump_cycles(ctx, halt_budget_limit(ctx)) : 0;
            gb_tick(ctx, span ? span : gbrt_halt_idle_span(ctx));
        } else {
            count_step_for_limit();
            if (ctx->halt_bug) {
                gb_interpret(ctx, ctx->pc);
            } else {
                gb_dispatch(ctx, ctx->pc);
            }
        }
        if (ctx->frame_done) break;
    }
    if (installs) {
        ctx->run_budget = old_budget;
        ctx->run_budget_start = old_budget_start;
    }
    // The samples of the run go out now, not at the next sound register access.
    gbrt_audio_sync(ctx);
    return ctx->cycles - start;
}

uint32_t gb_run_frame(GBContext* ctx) {
    gb_reset_frame(ctx);
    return gb_run_cycles(ctx, 0);
}

uint32_t gb_step(GBContext* ctx) {
    count_step_for_limit();
    if (ctx->halt_bug) {
        gb_interpret(ctx, ctx->pc);
        return 0;
    }
    uint32_t start = ctx->cycles;
    gb_dispatch(ctx, ctx->pc);
    return ctx->cycles - start;
}

uint32_t gb_debug_step(GBContext* ctx, int mode) {
    const uint32_t start = ctx->cycles;
    if (ctx->ime && pending_interrupts(ctx)) gb_handle_interrupts(ctx);
    ctx->stopped = 0;
    if (ctx->halted && pending_interrupts(ctx)) wake_from_halt(ctx);
    if ((ctx->stop_mode_active && stop_mode_holds(ctx)) || ctx->halted) {
        gb_tick(ctx, 4);
        return ctx->cycles - start;
    }
    const uint8_t old_single_step = ctx->single_step;
    ctx->single_step = 1;
    ctx->quiet_fast = ctx->fast_span = 0;
    ctx->fallback_this_step = 0;
    if (mode == 1 || ctx->halt_bug) {
        gb_interpret(ctx, ctx->pc);
    } else {
        gb_dispatch(ctx, ctx->pc);
    }
    ctx->single_step = old_single_step;
    return ctx->cycles - start;
}

void gb_reset_frame(GBContext* ctx) {
    if (ctx->frame_done || ctx->frame_cycles != 0) ctx->completed_frames += 1;
    ctx->frame_done = 0;
    ctx->frame_cycles = 0;
    ctx->frame_fallbacks = 0;
    ctx->frame_first_fallback_bank = 0;
    ctx->frame_first_fallback_pc = 0;
    ctx->frame_last_fallback_bank = 0;
    ctx->frame_last_fallback_pc = 0;
    ctx->frame_lcd_off_cycles = 0;
    ctx->frame_lcd_transitions = 0;
    ctx->frame_lcd_spans_ended = 0;
    ctx->frame_interpreter_instructions = 0;
    ctx->frame_interpreter_cycles = 0;
    if (ctx->ppu) ppu_clear_frame_ready(ctx->ppu);
}
