// The instruction interpreter: everything without generated code runs here.
// gb_interpret and the fallback entry points are declared in runtime/gbrt.h.
#pragma once
#include <cstdint>

#include "runtime/gbrt.h"
#include "runtime/gbrt_commit.h"
#include "runtime/gbrt_internal.h"

// Instruction timings in T-cycles; conditional transfers at their not-taken
// values, the CB prefix as 4 and the unused opcodes as 4.
extern const uint8_t OPCODE_CYCLES[256];
// 8 for register operands, 16 for (HL), 12 for BIT b,(HL).
extern const uint8_t CB_OPCODE_CYCLES[256];

// Fetches and executes one instruction at pc on the interpreter alone (no
// executors, no session bookkeeping). Returns true when the instruction ends
// a session (a taken transfer or HALT). Used by the interpreter loop and by
// tools that compare execution paths instruction by instruction.
bool gbrt_interpret_instruction(GBContext* ctx);

// An instruction byte: work RAM and high RAM straight from memory (reading
// them has no side effect), everything else, and everything while OAM DMA may
// hold the bus, through gb_read8.
__attribute__((always_inline)) inline uint8_t gbrt_fetch_code_byte(GBContext* ctx, uint16_t address) {
    if (!ctx->dma.active && !ctx->dma.start_pending) {
        switch (address >> 12) {
        case 0xC: return ctx->wram[address - 0xC000u];
        case 0xD: return ctx->wram[ctx->wram_bank * 0x1000u + (address - 0xD000u)];
        case 0xF:
            if (address >= 0xFF80 && address != 0xFFFF) return ctx->hram[address - 0xFF80u];
            break;
        default: break;
        }
    }
    return gb_read8(ctx, address);
}

// A memory access in an instruction's last machine cycle: n - 1 cycles, the
// access, one cycle; one commit of n after the access where nothing inside
// the commit can tell the difference.
inline uint8_t gbrt_read_at_end(GBContext* ctx, uint16_t address, uint32_t n) {
    if (gbrt_read_untimed(ctx, address)) {
        uint8_t v = gb_read8(ctx, address);
        gb_tick(ctx, n);
        return v;
    }
    gb_tick(ctx, n - 1);
    uint8_t v = gb_read8(ctx, address);
    gb_tick(ctx, 1);
    return v;
}

inline void gbrt_write_at_end(GBContext* ctx, uint16_t address, uint8_t v, uint32_t n) {
    if (gbrt_write_untimed(ctx, address)) {
        gb_write8(ctx, address, v);
        gb_tick(ctx, n);
        return;
    }
    gb_tick(ctx, n - 1);
    gb_write8(ctx, address, v);
    gb_tick(ctx, 1);
}

// Where the work-RAM and high-RAM executor runs: C000-FDFF unless OAM DMA is
// active or about to start (its untimed operand reads could then miss the
// transfer), FF80-FFFE always.
inline bool gbrt_ram_stub_covers(const GBContext* ctx, uint16_t pc) {
    if (pc >= 0xFF80) return pc != 0xFFFF;
    return pc >= 0xC000 && pc <= 0xFDFF && !gbrt_dma_running_or_starting(ctx);
}

// Bytes of an instruction the work-RAM executor handles (1 to 3).
constexpr unsigned gbrt_ram_stub_length(unsigned op) {
    switch (op) {
    case 0xC2: case 0xCA: case 0xD2: case 0xDA: case 0xC3: case 0xC4: case 0xCC: case 0xD4: case 0xDC:
    case 0xCD: case 0xEA: case 0xFA:
        return 3;
    case 0x18: case 0x20: case 0x28: case 0x30: case 0x38: case 0xE0: case 0xE6: case 0xE8: case 0xEE:
    case 0xF0: case 0xF6: case 0xF8: case 0xFE:
        return 2;
    default: return op < 0x40 && (op & 7) == 6 ? 2 : 1;
    }
}

// The opcodes the work-RAM and high-RAM executor handles (some of them are
// still refused at the end of memory), so the rest go to the interpreter
// after a single fetch.
constexpr bool gbrt_ram_stub_opcode(unsigned op) {
    switch (op) {
    case 0x00: case 0x18: case 0x20: case 0x28: case 0x30: case 0x38:
    case 0x22: case 0x32: case 0x2A: case 0x3A: case 0x40: case 0x77: case 0x7E: case 0xAF:
    case 0xC0: case 0xC8: case 0xD0: case 0xD8: case 0xC2: case 0xCA: case 0xD2: case 0xDA:
    case 0xC3: case 0xC4: case 0xCC: case 0xD4: case 0xDC: case 0xCD: case 0xC9: case 0xD9:
    case 0xE0: case 0xE2: case 0xE6: case 0xE8: case 0xE9: case 0xEA: case 0xEE:
    case 0xF0: case 0xF2: case 0xF6: case 0xF8: case 0xFA: case 0xFE:
        return true;
    default:
        // INC r, DEC r and LD r,n; not their (HL) forms.
        return op < 0x40 && (op & 7) >= 4 && (op & 7) <= 6 && (op >> 3) != 6;
    }
}

struct GBRamStubOpcodes {
    bool v[256];
    constexpr GBRamStubOpcodes() : v() {
        for (unsigned op = 0; op < 256; ++op) v[op] = gbrt_ram_stub_opcode(op);
    }
};
inline constexpr GBRamStubOpcodes kGbrtRamStubOpcodes;

// The work-RAM and high-RAM executor for an opcode already fetched at pc
// (inside gbrt_ram_stub_covers); false when it refuses.
bool gbrt_execute_ram_stub_opcode(GBContext* ctx, uint16_t pc, uint8_t opcode);
