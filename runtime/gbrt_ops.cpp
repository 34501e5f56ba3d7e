// CPU operations shared by generated code, the executors and the interpreter:
// the ALU with its flag rules and the timed control-flow and stack operations
// that put every bus access at the cycle the processor makes it.
#include "runtime/gbrt.h"
#include "runtime/gbrt_alu.h"
#include "runtime/gbrt_commit.h"
#include "runtime/gbrt_internal.h"

namespace {

inline uint16_t reg_hl(const GBContext* ctx) { return ctx->hl; }
inline void set_hl(GBContext* ctx, uint16_t v) { ctx->hl = v; }
// True for the whole page FE00-FEFF, including the addresses above the sprite table's end at FE9F.
inline bool oam_page(uint16_t address) { return (address & 0xFF00) == 0xFE00; }

// Whether an OAM corruption check for an address from `first` to `last` (a
// span of at most three, possibly wrapping) can do anything: DMG only.
inline bool oam_bug_reachable(const GBContext* ctx, uint16_t first, uint16_t last) {
    // Testing the two ends is enough: so short a span cannot have its middle in the page with both
    // ends outside it.
    return ctx->config.model == 0 && (oam_page(first) || oam_page(last));
}

} // namespace

// ---- 8-bit ALU on A, rotates, shifts, bits (bodies in gbrt_alu.h) ---------

void gb_add8(GBContext* ctx, uint8_t v) { gbrt_alu_add8(ctx, v); }
void gb_adc8(GBContext* ctx, uint8_t v) { gbrt_alu_adc8(ctx, v); }
void gb_sub8(GBContext* ctx, uint8_t v) { gbrt_alu_sub8(ctx, v); }
void gb_sbc8(GBContext* ctx, uint8_t v) { gbrt_alu_sbc8(ctx, v); }
void gb_and8(GBContext* ctx, uint8_t v) { gbrt_alu_and8(ctx, v); }
void gb_or8(GBContext* ctx, uint8_t v) { gbrt_alu_or8(ctx, v); }
void gb_xor8(GBContext* ctx, uint8_t v) { gbrt_alu_xor8(ctx, v); }
void gb_cp8(GBContext* ctx, uint8_t v) { gbrt_alu_cp8(ctx, v); }
uint8_t gb_inc8(GBContext* ctx, uint8_t v) { return gbrt_alu_inc8(ctx, v); }
uint8_t gb_dec8(GBContext* ctx, uint8_t v) { return gbrt_alu_dec8(ctx, v); }
void gb_add16(GBContext* ctx, uint16_t v) { gbrt_alu_add16(ctx, v); }
void gb_daa(GBContext* ctx) { gbrt_alu_daa(ctx); }

// SP takes the sum and the caller gets the old SP, whereas gb_ld_hl_sp_n puts the sum in HL and
// returns SP.
uint16_t gb_add_sp(GBContext* ctx, int8_t e) {
    uint16_t old = ctx->sp;
    ctx->sp = gbrt_alu_sp_plus(ctx, e);
    return old;
}

uint16_t gb_ld_hl_sp_n(GBContext* ctx, int8_t e) {
    set_hl(ctx, gbrt_alu_sp_plus(ctx, e));
    return ctx->sp;
}

uint8_t gb_rlc(GBContext* ctx, uint8_t v) { return gbrt_alu_rlc(ctx, v); }
uint8_t gb_rrc(GBContext* ctx, uint8_t v) { return gbrt_alu_rrc(ctx, v); }
uint8_t gb_rl(GBContext* ctx, uint8_t v) { return gbrt_alu_rl(ctx, v); }
uint8_t gb_rr(GBContext* ctx, uint8_t v) { return gbrt_alu_rr(ctx, v); }
uint8_t gb_sla(GBContext* ctx, uint8_t v) { return gbrt_alu_sla(ctx, v); }
uint8_t gb_sra(GBContext* ctx, uint8_t v) { return gbrt_alu_sra(ctx, v); }
uint8_t gb_srl(GBContext* ctx, uint8_t v) { return gbrt_alu_srl(ctx, v); }
uint8_t gb_swap(GBContext* ctx, uint8_t v) { return gbrt_alu_swap(ctx, v); }
void gb_bit(GBContext* ctx, int b, uint8_t v) { gbrt_alu_bit(ctx, b, v); }
void gb_rlca(GBContext* ctx) { gbrt_alu_rlca(ctx); }
void gb_rrca(GBContext* ctx) { gbrt_alu_rrca(ctx); }
void gb_rla(GBContext* ctx) { gbrt_alu_rla(ctx); }
void gb_rra(GBContext* ctx) { gbrt_alu_rra(ctx); }

// ---- Timed operations -------------------------------------------------------

// Each operation below merges its commits where nothing between them could
// tell (gbrt_commit_mergeable and the access tests in gbrt_internal.h);
// gbrt_exact.split_ticks keeps the listed splits.

void gbrt_timed_jump(GBContext* ctx, uint16_t target, uint32_t n) {
    // Zero must be caught here, since `n - 1` below would wrap to a huge cycle count.
    if (n == 0 || gbrt_commit_mergeable(ctx)) {
        ctx->pc = target;
        if (n) gbrt_commit(ctx, n);
        return;
    }
    // The target becomes visible one cycle before the end: for n = 4, three cycles pass with the
    // old PC and one with the new.
    gbrt_commit(ctx, n - 1);
    ctx->pc = target;
    gbrt_commit(ctx, 1);
}

void gbrt_timed_inc16(GBContext* ctx, uint16_t* reg) {
    // A register that points into the OAM page is kept off the merged path, because the corruption
    // check has to fall between the two halves of the 8 cycles.
    if (!oam_page(*reg) && gbrt_commit_mergeable(ctx)) {
        *reg = static_cast<uint16_t>(*reg + 1);
        gbrt_commit(ctx, 8);
        return;
    }
    gbrt_commit(ctx, 4);
    // The check gets the value before the step: FE10 is reported as FE10 and only then becomes
    // FE11.
    if (oam_page(*reg)) gbrt_trigger_oam_bug_write(ctx, *reg);
    *reg = static_cast<uint16_t>(*reg + 1);
    gbrt_commit(ctx, 4);
}

void gbrt_timed_dec16(GBContext* ctx, uint16_t* reg) {
    // Only the old value counts, as in the increment: FF00 steps down to FEFF without a corruption
    // check.
    if (!oam_page(*reg) && gbrt_commit_mergeable(ctx)) {
        *reg = static_cast<uint16_t>(*reg - 1);
        gbrt_commit(ctx, 8);
        return;
    }
    gbrt_commit(ctx, 4);
    if (oam_page(*reg)) gbrt_trigger_oam_bug_write(ctx, *reg);
    *reg = static_cast<uint16_t>(*reg - 1);
    gbrt_commit(ctx, 4);
}

namespace {
// The stack read with `post` more cycles after it (the returns' last machine
// cycle), so that a merged commit can take them too.
uint16_t stack_read16(GBContext* ctx, uint32_t pre, bool set_pc, uint32_t post) {
    // Three paths with the same total of pre + 8 + post cycles: one merged commit, separate
    // commits without corruption checks, and the full sequence with them. Both split paths read
    // the low byte at cycle pre + 3 and the high byte at pre + 7, so for a plain return (pre 4,
    // post 4) the reads fall at 7 and 11 of 16.
    const uint16_t sp = ctx->sp;
    // Both addresses have to qualify. If either byte depends on when it is read, the two reads
    // need their own cycles.
    if (gbrt_read_untimed(ctx, sp) && gbrt_read_untimed(ctx, static_cast<uint16_t>(sp + 1))) {
        uint8_t lo = static_cast<uint8_t>(gbrt_read8_impl(ctx, sp, false));
        uint8_t hi = static_cast<uint8_t>(gbrt_read8_impl(ctx, static_cast<uint16_t>(sp + 1), false));
        // SP wraps at 16 bits: a pop at FFFE leaves it at 0000.
        ctx->sp = static_cast<uint16_t>(sp + 2);
        uint16_t value = static_cast<uint16_t>(hi << 8 | lo);
        if (set_pc) ctx->pc = value;
        gbrt_commit(ctx, pre + 8 + post);
        return value;
    }
    if (!oam_bug_reachable(ctx, ctx->sp, static_cast<uint16_t>(ctx->sp + 1))) {
        // No corruption check can act: the same cycles in fewer commits.
        gbrt_commit(ctx, pre + 3);
        uint8_t lo = static_cast<uint8_t>(gbrt_read8_impl(ctx, ctx->sp, false));
        ctx->sp = static_cast<uint16_t>(ctx->sp + 1);
        gbrt_commit(ctx, 4);
        uint8_t hi = static_cast<uint8_t>(gbrt_read8_impl(ctx, ctx->sp, false));
        ctx->sp = static_cast<uint16_t>(ctx->sp + 1);
        uint16_t value = static_cast<uint16_t>(hi << 8 | lo);
        // PC changes after the second read and before the last cycles, so those commits already
        // run with the return address in place.
        if (set_pc) ctx->pc = value;
        gbrt_commit(ctx, 1);
        if (post) gbrt_commit(ctx, post);
        return value;
    }
    gbrt_commit(ctx, pre);
    // Each byte's check comes at the start of its machine cycle, three cycles before the read, and
    // uses the SP of that moment.
    gbrt_trigger_oam_bug_read(ctx, ctx->sp);
    gbrt_commit(ctx, 3);
    uint8_t lo = static_cast<uint8_t>(gbrt_read8_impl(ctx, ctx->sp, false));
    ctx->sp = static_cast<uint16_t>(ctx->sp + 1);
    gbrt_commit(ctx, 1);
    gbrt_trigger_oam_bug_read(ctx, ctx->sp);
    gbrt_commit(ctx, 3);
    uint8_t hi = static_cast<uint8_t>(gbrt_read8_impl(ctx, ctx->sp, false));
    ctx->sp = static_cast<uint16_t>(ctx->sp + 1);
    uint16_t value = static_cast<uint16_t>(hi << 8 | lo);
    if (set_pc) ctx->pc = value;
    gbrt_commit(ctx, 1);
    if (post) gbrt_commit(ctx, post);
    return value;
}
} // namespace

uint16_t gbrt_timed_stack_read16(GBContext* ctx, uint32_t pre, bool set_pc) {
    return stack_read16(ctx, pre, set_pc, 0);
}

// 12 cycles: 4 before the stack reads and 8 for them.
uint16_t gbrt_timed_pop16(GBContext* ctx) { return gbrt_timed_stack_read16(ctx, 4, false); }

// 16 cycles, the last 4 of them after both bytes are read and PC is set.
void gbrt_timed_ret(GBContext* ctx) { stack_read16(ctx, 4, true, 4); }

// The taken form, 20 cycles: 4 more than a plain return before the first stack read. The condition
// is left to the caller.
void gbrt_timed_ret_cc(GBContext* ctx) { stack_read16(ctx, 8, true, 4); }

void gbrt_set_ime_after_reti(GBContext* ctx) {
    ctx->ime = 1;
    // Interrupts are on at once, so a delayed enable still waiting is dropped.
    ctx->ime_pending = 0;
    ctx->fast_span = 0;
    // An interrupt both requested and enabled must be noticed now, so the run is stopped. The mask
    // keeps the five interrupt sources: IF = E1 with IE = 01 stops it, IF = E0 with IE = FF does
    // not.
    if (ctx->io[0x0F] & ctx->io[GB_IO_IE] & 0x1F) gbrt_stop_run(ctx);
}

void gbrt_timed_reti(GBContext* ctx) {
    // The return commits all its cycles before IME is set, so they pass with the old interrupt
    // state.
    gbrt_timed_ret(ctx);
    gbrt_set_ime_after_reti(ctx);
}

// Pushes the high byte first, then the low: with SP = D000, the value 1234 puts 12 at CFFF and 34
// at CFFE. Every path takes pre + 8 cycles. `pre` must be at least 4, since the checked path
// commits `pre - 4` unsigned; the callers here pass 4, 8 or 16.
void gbrt_timed_stack_write16(GBContext* ctx, uint16_t value, uint32_t pre, bool set_pc, uint16_t new_pc) {
    const uint16_t hi_at = static_cast<uint16_t>(ctx->sp - 1), lo_at = static_cast<uint16_t>(ctx->sp - 2);
    // The corruption checks look at SP itself too, before the first decrement.
    if (!oam_page(ctx->sp) && gbrt_write_untimed(ctx, hi_at) && gbrt_write_untimed(ctx, lo_at)) {
        gbrt_write8_impl(ctx, hi_at, static_cast<uint8_t>(value >> 8), false);
        gbrt_write8_impl(ctx, lo_at, static_cast<uint8_t>(value), false);
        ctx->sp = lo_at;
        if (set_pc) ctx->pc = new_pc;
        gbrt_commit(ctx, pre + 8);
        return;
    }
    // The span runs from the final SP up to the present one, because all three values are checked
    // below.
    if (!oam_bug_reachable(ctx, static_cast<uint16_t>(ctx->sp - 2), ctx->sp)) {
        // No corruption check can act: the same cycles in fewer commits.
        gbrt_commit(ctx, pre + 3);
        // SP drops one byte at a time between the commits, so each commit sees the SP of its own
        // moment, unlike the merged path, which moves it once.
        ctx->sp = static_cast<uint16_t>(ctx->sp - 1);
        gbrt_write8_impl(ctx, ctx->sp, static_cast<uint8_t>(value >> 8), false);
        gbrt_commit(ctx, 4);
        ctx->sp = static_cast<uint16_t>(ctx->sp - 1);
        gbrt_write8_impl(ctx, ctx->sp, static_cast<uint8_t>(value), false);
        if (set_pc) ctx->pc = new_pc;
        gbrt_commit(ctx, 1);
        return;
    }
    // The first check belongs to the machine cycle before the writes, with SP not yet lowered. For
    // a push (pre 8) the checks come at cycles 4, 8 and 12 and the writes at 11 and 15 of 16.
    gbrt_commit(ctx, pre - 4);
    gbrt_trigger_oam_bug_write(ctx, ctx->sp);
    gbrt_commit(ctx, 4);
    ctx->sp = static_cast<uint16_t>(ctx->sp - 1);
    gbrt_trigger_oam_bug_write(ctx, ctx->sp);
    gbrt_commit(ctx, 3);
    gbrt_write8_impl(ctx, ctx->sp, static_cast<uint8_t>(value >> 8), false);
    gbrt_commit(ctx, 1);
    ctx->sp = static_cast<uint16_t>(ctx->sp - 1);
    gbrt_trigger_oam_bug_write(ctx, ctx->sp);
    gbrt_commit(ctx, 3);
    gbrt_write8_impl(ctx, ctx->sp, static_cast<uint8_t>(value), false);
    // Set only after the low byte is stored, so a call's last cycle is the first to run with the
    // new PC.
    if (set_pc) ctx->pc = new_pc;
    gbrt_commit(ctx, 1);
}

void gbrt_timed_push16(GBContext* ctx, uint16_t value) { gbrt_timed_stack_write16(ctx, value, 8, false, 0); }

void gbrt_timed_call(GBContext* ctx, uint16_t target, uint16_t return_address) {
    // 24 cycles in all, 16 of them before the two stack writes.
    gbrt_timed_stack_write16(ctx, return_address, 16, true, target);
}

void gbrt_timed_call_after_imm16(GBContext* ctx, uint16_t target, uint16_t return_address) {
    // 12 cycles fewer than gbrt_timed_call, for a caller that has already committed those of the
    // opcode and its two operand bytes.
    gbrt_timed_stack_write16(ctx, return_address, 4, true, target);
}

void gbrt_timed_rst(GBContext* ctx, uint16_t vector, uint16_t return_address) {
    // 16 cycles, timed like a push, with PC moved to the vector before the last one.
    gbrt_timed_stack_write16(ctx, return_address, 8, true, vector);
}

uint8_t gbrt_timed_hl_read_auto(GBContext* ctx, int delta) {
    uint16_t old = reg_hl(ctx);
    if (gbrt_read_untimed(ctx, old)) {
        // `delta` is added modulo 65536, so FFFF plus 1 gives 0000. The access itself uses the
        // saved old address.
        set_hl(ctx, static_cast<uint16_t>(old + delta));
        uint8_t v = static_cast<uint8_t>(gbrt_read8_impl(ctx, old, false));
        gbrt_commit(ctx, 8);
        return v;
    }
    gbrt_commit(ctx, 4);
    // HL moves before the bus access, which falls at cycle 7 of 8, so commits from here on see the
    // new HL while the check and the read keep the old address.
    set_hl(ctx, static_cast<uint16_t>(old + delta));
    gbrt_trigger_oam_bug_read(ctx, old);
    gbrt_commit(ctx, 3);
    uint8_t v = static_cast<uint8_t>(gbrt_read8_impl(ctx, old, false));
    gbrt_commit(ctx, 1);
    return v;
}

void gbrt_timed_hl_write_auto(GBContext* ctx, uint8_t value, int delta) {
    uint16_t old = reg_hl(ctx);
    // Same shape as the read, but the test is for writes, since an address may be free of timing
    // for one and not the other.
    if (gbrt_write_untimed(ctx, old)) {
        set_hl(ctx, static_cast<uint16_t>(old + delta));
        gbrt_write8_impl(ctx, old, value, false);
        gbrt_commit(ctx, 8);
        return;
    }
    gbrt_commit(ctx, 4);
    set_hl(ctx, static_cast<uint16_t>(old + delta));
    gbrt_trigger_oam_bug_write(ctx, old);
    gbrt_commit(ctx, 3);
    // The store lands at cycle 7 of 8, and the last cycle is committed after it.
    gbrt_write8_impl(ctx, old, value, false);
    gbrt_commit(ctx, 1);
}

namespace {
// The operand byte of an SP-relative addition, read at cycle 7 of `total`.
int8_t timed_sp_operand(GBContext* ctx, uint16_t operand_address, uint32_t total) {
    if (gbrt_read_untimed(ctx, operand_address)) {
        // The byte is signed: FE means -2, so the addition can lower the address.
        int8_t e = static_cast<int8_t>(gb_read8(ctx, operand_address));
        gbrt_commit(ctx, total);
        return e;
    }
    gbrt_commit(ctx, 7);
    int8_t e = static_cast<int8_t>(gb_read8(ctx, operand_address));
    // The rest of the instruction: 9 cycles for a total of 16, 5 for a total of 12.
    gbrt_commit(ctx, total - 7);
    return e;
}
} // namespace

uint16_t gbrt_timed_add_sp(GBContext* ctx, uint16_t operand_address) {
    // The operand read commits all 16 cycles first, so SP changes only after them.
    return gb_add_sp(ctx, timed_sp_operand(ctx, operand_address, 16));
}

uint16_t gbrt_timed_ld_hl_sp_n(GBContext* ctx, uint16_t operand_address) {
    // 12 cycles, also committed before HL is written.
    return gb_ld_hl_sp_n(ctx, timed_sp_operand(ctx, operand_address, 12));
}

// ---- Untimed forms ----------------------------------------------------------

uint16_t gb_pop16(GBContext* ctx) {
    // Commits no cycles of its own and runs no corruption check; the low byte is at the lower
    // address.
    uint8_t lo = gb_read8(ctx, ctx->sp);
    uint8_t hi = gb_read8(ctx, static_cast<uint16_t>(ctx->sp + 1));
    ctx->sp = static_cast<uint16_t>(ctx->sp + 2);
    return static_cast<uint16_t>(hi << 8 | lo);
}

void gb_ret(GBContext* ctx) { ctx->pc = gb_pop16(ctx); }

void gb_push16(GBContext* ctx, uint16_t value) {
    // SP drops by 2 at once and the low byte is stored first, the reverse of the timed push.
    // Memory ends up the same for plain RAM: the low byte at the new SP, the high byte above it.
    ctx->sp = static_cast<uint16_t>(ctx->sp - 2);
    gb_write8(ctx, ctx->sp, static_cast<uint8_t>(value));
    gb_write8(ctx, static_cast<uint16_t>(ctx->sp + 1), static_cast<uint8_t>(value >> 8));
}

void gb_rst(GBContext* ctx, uint16_t vector) {
    // Pushes PC as it stands, so the caller must already have moved it to the return address.
    gb_push16(ctx, ctx->pc);
    ctx->pc = vector;
}

void gbrt_jump_hl(GBContext* ctx) { ctx->pc = reg_hl(ctx); }
