// The instruction interpreter: everything without generated code runs here.
// gb_interpret and the fallback entry points are declared in runtime/gbrt.h.
#pragma once
#include <cstdint>

#include "runtime/gbrt.h"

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
inline uint8_t gbrt_fetch_code_byte(GBContext* ctx, uint16_t address) {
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
