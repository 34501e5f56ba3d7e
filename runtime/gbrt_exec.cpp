// Executors for code that only exists at run time: the high-RAM OAM DMA wait
// routine as one timed step, a subset of instructions in work RAM, echo RAM
// and high RAM, and the control-flow instructions found in the I/O page.
#include <cstring>

#include "runtime/gbrt.h"
#include "runtime/gbrt_commit.h"
#include "runtime/gbrt_internal.h"
#include "runtime/interpreter.h"

namespace {

// The executor also accepts entry part-way in: offset 2 skips the DMA register write, and offset 4
// skips the load of A as well and starts on the DEC A.
constexpr uint8_t kDmaRoutine[8] = {0xE0, 0x46, 0x3E, 0x28, 0x3D, 0x20, 0xFD, 0xC9};

// High RAM only (pc + n - 1 <= FFFE): the bus reads it directly even while
// OAM DMA holds the rest.
bool hram_matches(const GBContext* ctx, uint16_t pc, const uint8_t* pattern, int n) {
    return std::memcmp(ctx->hram + (pc - 0xFF80), pattern, static_cast<size_t>(n)) == 0;
}

// Condition codes by opcode bits 3-4: NZ, Z, NC, C.
inline bool condition(const GBContext* ctx, uint8_t opcode) {
    // For example 0x28 >> 3 is 5, whose low two bits give 1, the Z case; 0xDA >> 3 is 27, giving
    // 3, the C case. Jumps, calls and returns share this layout.
    switch ((opcode >> 3) & 3) {
    case 0: return !ctx->flag_z;
    case 1: return ctx->flag_z;
    case 2: return !ctx->flag_c;
    default: return ctx->flag_c;
    }
}

// Low byte first. The addresses wrap at 16 bits, so with pc at FFFE the high byte would come from
// 0000; the RAM executor refuses that case before calling.
inline uint16_t read_imm16(GBContext* ctx, uint16_t pc) {
    uint8_t lo = gbrt_fetch_code_byte(ctx, static_cast<uint16_t>(pc + 1));
    uint8_t hi = gbrt_fetch_code_byte(ctx, static_cast<uint16_t>(pc + 2));
    return static_cast<uint16_t>(hi << 8 | lo);
}

// The last cycles of an instruction whose final machine cycle only moves pc:
// one commit where nothing can tell the difference.
inline void tick_then_pc(GBContext* ctx, uint32_t n, uint16_t pc) {
    // When commits cannot be merged, n = 16 runs 15 cycles with the old pc and the last one with
    // the new pc. n must be at least 1, as n - 1 is unsigned.
    if (gbrt_commit_mergeable(ctx)) {
        ctx->pc = pc;
        gb_tick(ctx, n);
        return;
    }
    gb_tick(ctx, n - 1);
    ctx->pc = pc;
    gb_tick(ctx, 1);
}

// Control flow shared by the RAM and I/O-page executors. `checked` adds the
// end-of-memory checks (operands that would run past FFFF); without it (the
// I/O page) instructions with operands are refused: those are registers,
// which the interpreter reads at their own cycles. Returns 1 when executed, 0 when
// refused, -1 when the opcode is not control flow.
__attribute__((always_inline)) inline int execute_control_flow(GBContext* ctx, uint16_t pc, uint8_t opcode,
                                                               bool checked) {
    switch (opcode) {
    case 0x00:
        ctx->pc = static_cast<uint16_t>(pc + 1);
        gb_tick(ctx, 4);
        return 1;
    case 0x18: {
        if (!checked) return 0;
        int8_t e = static_cast<int8_t>(gbrt_fetch_code_byte(ctx, static_cast<uint16_t>(pc + 1)));
        ctx->pc = static_cast<uint16_t>(pc + 2 + e);
        gb_tick(ctx, 12);
        return 1;
    }
    case 0x20: case 0x28: case 0x30: case 0x38: {
        if (!checked) return 0;
        int8_t e = static_cast<int8_t>(gbrt_fetch_code_byte(ctx, static_cast<uint16_t>(pc + 1)));
        if (condition(ctx, opcode)) {
            ctx->pc = static_cast<uint16_t>(pc + 2 + e);
            gb_tick(ctx, 12);
        } else {
            ctx->pc = static_cast<uint16_t>(pc + 2);
            gb_tick(ctx, 8);
        }
        return 1;
    }
    case 0xC0: case 0xC8: case 0xD0: case 0xD8:
        if (condition(ctx, opcode)) {
            gbrt_timed_ret_cc(ctx);
        } else {
            tick_then_pc(ctx, 8, static_cast<uint16_t>(pc + 1));
        }
        return 1;
    case 0xC2: case 0xCA: case 0xD2: case 0xDA: {
        if (!checked || pc == 0xFFFE) return 0;
        uint16_t target = read_imm16(ctx, pc);
        if (condition(ctx, opcode)) {
            tick_then_pc(ctx, 16, target);
        } else {
            tick_then_pc(ctx, 12, static_cast<uint16_t>(pc + 3));
        }
        return 1;
    }
    case 0xC3: {
        if (!checked || pc == 0xFFFE) return 0;
        tick_then_pc(ctx, 16, read_imm16(ctx, pc));
        return 1;
    }
    case 0xC4: case 0xCC: case 0xD4: case 0xDC: case 0xCD: {
        if (!checked || pc > 0xFFFC) return 0;
        uint16_t target = read_imm16(ctx, pc);
        if (opcode == 0xCD || condition(ctx, opcode)) {
            gbrt_timed_stack_write16(ctx, static_cast<uint16_t>(pc + 3), 16, true, target);
        } else {
            tick_then_pc(ctx, 12, static_cast<uint16_t>(pc + 3));
        }
        return 1;
    }
    case 0xC9:
        gbrt_timed_ret(ctx);
        return 1;
    case 0xD9:
        gbrt_timed_reti(ctx);
        return 1;
    case 0xE9:
        gbrt_timed_jump(ctx, ctx->hl, 4);
        return 1;
    default: return -1;
    }
}

} // namespace

bool gbrt_execute_oam_dma_wait_loop(GBContext* ctx, uint16_t pc, bool with_ldh, bool with_load) {
    ctx->pc = pc;
    uint32_t d = 0;
    if (with_ldh) {
        // The write is in the LDH's last machine cycle, at its exact cycle:
        // the transfer's start counts from it.
        gb_tick(ctx, 11);
        // The routine runs on to its end here, so the stop the write asks
        // for (for the next instruction's operand reads) is not needed.
        const uint8_t stopped = ctx->stopped;
        gb_write8(ctx, 0xFF46, ctx->a);
        ctx->stopped = stopped;
        ctx->pc = static_cast<uint16_t>(ctx->pc + 2);
        d = 1;
    }
    uint32_t e;
    if (with_load) {
        ctx->pc = static_cast<uint16_t>(ctx->pc + 2);
        e = d + 8 + 624;
    } else {
        uint8_t v = ctx->a;
        e = v == 1 ? d : d + ((v - 2) & 0xFFu) * 16 + 16;
    }
    ctx->a = 0;
    ctx->flag_z = 1;
    ctx->flag_n = 1;
    ctx->flag_h = 0;
    // pc is on the DEC A; the RET follows the two-byte JR.
    ctx->pc = static_cast<uint16_t>(ctx->pc + 3);
    gb_tick(ctx, e + 12);
    if (!ctx->stopped) {
        gbrt_timed_stack_read16(ctx, 4, true);
        gb_tick(ctx, 4);
    }
    return true;
}

bool gbrt_try_execute_hram_stub(GBContext* ctx, uint16_t pc) {
    if (pc < 0xFF80 || pc > 0xFFFE) return false;
    // The whole pattern must end by FFFE: FFF7 + 7 = FFFE. The shorter tails may start later, and
    // each limit also keeps memcmp within the 127-byte buffer.
    if (pc <= 0xFFF7 && hram_matches(ctx, pc, kDmaRoutine, 8))
        return gbrt_execute_oam_dma_wait_loop(ctx, pc, true, true);
    if (pc <= 0xFFF9 && hram_matches(ctx, pc, kDmaRoutine + 2, 6))
        return gbrt_execute_oam_dma_wait_loop(ctx, pc, false, true);
    if (pc <= 0xFFFB && hram_matches(ctx, pc, kDmaRoutine + 4, 4))
        return gbrt_execute_oam_dma_wait_loop(ctx, pc, false, false);
    return false;
}

// The coverage test comes before the opcode is fetched, and the table filters opcodes before the
// executor sees them. False means the instruction was not executed here and pc has not moved.
bool gbrt_try_execute_ram_stub(GBContext* ctx, uint16_t pc) {
    if (!gbrt_ram_stub_covers(ctx, pc)) return false;
    const uint8_t opcode = gbrt_fetch_code_byte(ctx, pc);
    return kGbrtRamStubOpcodes.v[opcode] && gbrt_execute_ram_stub_opcode(ctx, pc, opcode);
}

bool gbrt_execute_ram_stub_opcode(GBContext* ctx, uint16_t pc, uint8_t opcode) {
    // Operands in OAM or the I/O page are read at their own cycles by the
    // interpreter; this executor reads them at the start.
    if (pc - 0xFDFEu < 2u && pc + gbrt_ram_stub_length(opcode) > 0xFE00u) return false;
    switch (opcode) {
    case 0x04: case 0x0C: case 0x14: case 0x1C: case 0x24: case 0x2C: case 0x3C: {
        uint8_t* r = gbrt_reg8(ctx, opcode >> 3);
        *r = gb_inc8(ctx, *r);
        ctx->pc = static_cast<uint16_t>(pc + 1);
        gb_tick(ctx, 4);
        return true;
    }
    case 0x05: case 0x0D: case 0x15: case 0x1D: case 0x25: case 0x2D: case 0x3D: {
        uint8_t* r = gbrt_reg8(ctx, opcode >> 3);
        *r = gb_dec8(ctx, *r);
        ctx->pc = static_cast<uint16_t>(pc + 1);
        gb_tick(ctx, 4);
        return true;
    }
    case 0x06: case 0x0E: case 0x16: case 0x1E: case 0x26: case 0x2E: case 0x3E:
        *gbrt_reg8(ctx, opcode >> 3) = gbrt_fetch_code_byte(ctx, static_cast<uint16_t>(pc + 1));
        ctx->pc = static_cast<uint16_t>(pc + 2);
        gb_tick(ctx, 8);
        return true;
    case 0x22: case 0x32:
        gbrt_timed_hl_write_auto(ctx, ctx->a, opcode == 0x22 ? 1 : -1);
        ctx->pc = static_cast<uint16_t>(pc + 1);
        return true;
    case 0x2A: case 0x3A:
        ctx->a = gbrt_timed_hl_read_auto(ctx, opcode == 0x2A ? 1 : -1);
        ctx->pc = static_cast<uint16_t>(pc + 1);
        return true;
    case 0x40:
        ctx->pc = static_cast<uint16_t>(pc + 1);
        gb_tick(ctx, 4);
        if (gbrt_test_breakpoint_enabled) gbrt_stop_run(ctx);
        return true;
    case 0x77:
        gbrt_write_at_end(ctx, ctx->hl, ctx->a, 8);
        ctx->pc = static_cast<uint16_t>(pc + 1);
        return true;
    case 0x7E:
        ctx->a = gbrt_read_at_end(ctx, ctx->hl, 8);
        ctx->pc = static_cast<uint16_t>(pc + 1);
        return true;
    case 0xAF:
        gb_xor8(ctx, ctx->a);
        ctx->pc = static_cast<uint16_t>(pc + 1);
        gb_tick(ctx, 4);
        return true;
    case 0xE0: {
        uint8_t n = gbrt_fetch_code_byte(ctx, static_cast<uint16_t>(pc + 1));
        gbrt_write_at_end(ctx, static_cast<uint16_t>(0xFF00 + n), ctx->a, 12);
        ctx->pc = static_cast<uint16_t>(pc + 2);
        return true;
    }
    case 0xE2:
        gbrt_write_at_end(ctx, static_cast<uint16_t>(0xFF00 + ctx->c), ctx->a, 8);
        ctx->pc = static_cast<uint16_t>(pc + 1);
        return true;
    case 0xE6: case 0xEE: case 0xF6: case 0xFE: {
        uint8_t n = gbrt_fetch_code_byte(ctx, static_cast<uint16_t>(pc + 1));
        switch (opcode) {
        case 0xE6: gb_and8(ctx, n); break;
        case 0xEE: gb_xor8(ctx, n); break;
        case 0xF6: gb_or8(ctx, n); break;
        default: gb_cp8(ctx, n); break;
        }
        ctx->pc = static_cast<uint16_t>(pc + 2);
        gb_tick(ctx, 8);
        return true;
    }
    case 0xE8:
        ctx->pc = static_cast<uint16_t>(pc + 2);
        gbrt_timed_add_sp(ctx, static_cast<uint16_t>(pc + 1));
        return true;
    case 0xF8:
        ctx->pc = static_cast<uint16_t>(pc + 2);
        gbrt_timed_ld_hl_sp_n(ctx, static_cast<uint16_t>(pc + 1));
        return true;
    case 0xEA: case 0xFA: {
        if (pc == 0xFFFE) return false;
        uint16_t address = read_imm16(ctx, pc);
        if (opcode == 0xEA) {
            gbrt_write_at_end(ctx, address, ctx->a, 16);
        } else {
            ctx->a = gbrt_read_at_end(ctx, address, 16);
        }
        ctx->pc = static_cast<uint16_t>(pc + 3);
        return true;
    }
    case 0xF0: {
        uint8_t n = gbrt_fetch_code_byte(ctx, static_cast<uint16_t>(pc + 1));
        ctx->a = gbrt_read_at_end(ctx, static_cast<uint16_t>(0xFF00 + n), 12);
        ctx->pc = static_cast<uint16_t>(pc + 2);
        return true;
    }
    case 0xF2:
        ctx->a = gbrt_read_at_end(ctx, static_cast<uint16_t>(0xFF00 + ctx->c), 8);
        ctx->pc = static_cast<uint16_t>(pc + 1);
        return true;
    default: return execute_control_flow(ctx, pc, opcode, true) == 1;
    }
}

bool gbrt_try_execute_highmem_stub(GBContext* ctx, uint16_t pc) {
    if (pc < 0xFF00 || pc > 0xFF7F || ctx->dma.active) return false;
    const uint8_t opcode = gb_read8(ctx, pc);
    int handled = execute_control_flow(ctx, pc, opcode, false);
    if (handled >= 0) return handled == 1;
    switch (opcode) {
    case 0xC7: case 0xCF: case 0xD7: case 0xDF: case 0xE7: case 0xEF: case 0xF7: case 0xFF:
        gbrt_timed_rst(ctx, opcode & 0x38, static_cast<uint16_t>(pc + 1));
        return true;
    case 0xF3:
        ctx->ime = 0;
        ctx->ime_pending = 0;
        ctx->pc = static_cast<uint16_t>(pc + 1);
        gb_tick(ctx, 4);
        return true;
    case 0xFB:
        ctx->pc = static_cast<uint16_t>(pc + 1);
        gb_tick(ctx, 4);
        gbrt_enable_interrupts_delayed(ctx);
        return true;
    default: return false;
    }
}
