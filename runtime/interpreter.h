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
