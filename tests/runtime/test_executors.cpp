// Executors for code in RAM, high RAM and the I/O page.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "runtime/interpreter.h"
#include "tests/runtime/cpu_machine.h"

namespace {

// Puts small pieces of machine code into RAM, high RAM or the I/O page and calls the executors on
// them directly, checking registers, flags, cycles and whether the code was accepted. An executor
// returns false for code it does not take, and the tests then look for an unchanged machine or
// simply the refusal. For work RAM, the interpreter is the reference: both start from the same
// prepared state and their snapshots must agree.
TEST(DmaWaitRoutine, RunsAsOneTimedStep) {
    struct Case {
        const char* name;
        uint16_t at;     // where the routine is placed
        uint16_t entry;  // where execution enters it
        uint8_t a;
        bool handled;
        // Cycles from the entry to the end of the RET. LDH takes 12, LD A 8 and RET 16; each DEC A
        // with a taken JR NZ takes 16, and the last pass 12. With A = 0x28 the loop is 39 * 16 +
        // 12 = 636, so the full routine is 12 + 8 + 636 + 16 = 672.
        uint32_t cycles;
    } cases[] = {
        {"full routine", 0xFF80, 0xFF80, 0xC1, true, 672},
        {"from the delay", 0xFF80, 0xFF82, 0x00, true, 8 + 636 + 16},
        {"loop entered with A = 1", 0xFF80, 0xFF84, 0x01, true, 12 + 16},
        {"loop entered with A = 3", 0xFF80, 0xFF84, 0x03, true, 16 * 2 + 12 + 16},
        {"does not fit below FFFF", 0xFFF8, 0xFFF8, 0xC1, false, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        CpuMachine m;
        const uint8_t routine[8] = {0xE0, 0x46, 0x3E, 0x28, 0x3D, 0x20, 0xFD, 0xC9};
        // The bound keeps the routine off FFFF, which is the interrupt enable register and not
        // high RAM. Placed at FFF8, only seven bytes are written and the RET has no room.
        for (int i = 0; i < 8 && t.at + i <= 0xFFFE; ++i) gb_write8(m.ctx, static_cast<uint16_t>(t.at + i), routine[i]);
        m.ctx->sp = 0xDFF0;
        // The return address lies low byte first, so the RET goes to 1234 and leaves SP at DFF2.
        m.poke(0xDFF0, {0x34, 0x12});
        m.ctx->a = t.a;
        const uint32_t before = m.ctx->cycles;
        EXPECT_EQ(gbrt_try_execute_hram_stub(m.ctx, t.entry), t.handled);
        if (!t.handled) {
            EXPECT_EQ(m.ctx->cycles, before);
            continue;
        }
        EXPECT_EQ(m.ctx->cycles - before, t.cycles);
        EXPECT_EQ(m.ctx->pc, 0x1234);
        // A and the flags are what the last DEC A left, 1 to 0; neither JR nor RET changes them.
        EXPECT_EQ(m.ctx->a, 0);
        EXPECT_EQ(m.ctx->flag_z, 1);
        EXPECT_EQ(m.ctx->flag_n, 1);
        EXPECT_EQ(m.ctx->sp, 0xDFF2);
    }
}

TEST(DmaWaitRoutine, StartsTheTransferAndCopiesOam) {
    CpuMachine m;
    const uint8_t routine[8] = {0xE0, 0x46, 0x3E, 0x28, 0x3D, 0x20, 0xFD, 0xC9};
    for (int i = 0; i < 8; ++i) gb_write8(m.ctx, static_cast<uint16_t>(0xFF80 + i), routine[i]);
    // Source page C1 matches the A given below. The pattern differs at each of the 160 offsets, so
    // a shifted or repeated byte shows up.
    for (int i = 0; i < 160; ++i) gb_write8(m.ctx, static_cast<uint16_t>(0xC100 + i), static_cast<uint8_t>(i ^ 0x5A));
    m.ctx->sp = 0xDFF0;
    m.ctx->a = 0xC1;
    gbrt_try_execute_hram_stub(m.ctx, 0xFF80);
    // The copy needs 160 * 4 = 640 cycles and the routine spends 660 after starting it, so it is
    // over on return.
    EXPECT_EQ(m.ctx->dma.active, 0);
    for (int i = 0; i < 160; ++i) ASSERT_EQ(m.ctx->oam[i], i ^ 0x5A) << i;
}

TEST(DmaWaitRoutine, StopInsideTheLoopLeavesTheReturnForLater) {
    CpuMachine m;
    const uint8_t routine[8] = {0xE0, 0x46, 0x3E, 0x28, 0x3D, 0x20, 0xFD, 0xC9};
    for (int i = 0; i < 8; ++i) gb_write8(m.ctx, static_cast<uint16_t>(0xFF80 + i), routine[i]);
    m.ctx->sp = 0xDFF0;
    m.ctx->a = 0xC1;
    // The budget of 100 runs out inside the wait loop. The loop is still finished as one step, 656
    // cycles with the two instructions before it, and the routine then stops at the RET in FF87
    // without popping the stack.
    m.ctx->run_budget = 100;
    m.ctx->run_budget_start = m.ctx->cycles;
    const uint32_t before = m.ctx->cycles;
    EXPECT_TRUE(gbrt_try_execute_hram_stub(m.ctx, 0xFF80));
    EXPECT_EQ(m.ctx->pc, 0xFF87);
    EXPECT_EQ(m.ctx->cycles - before, 12u + 8 + 636);
    EXPECT_EQ(m.ctx->sp, 0xDFF0);
}

TEST(HighMemoryExecutor, RefusesOperandsPastTheEnd) {
    CpuMachine m;
    // The CALL's third byte would be at FFFF; the JP below has only its opcode in range.
    m.poke(0xFFFD, {0xCD, 0x00});
    EXPECT_FALSE(gbrt_try_execute_ram_stub(m.ctx, 0xFFFD));
    m.poke(0xFFFE, {0xC3});
    EXPECT_FALSE(gbrt_try_execute_ram_stub(m.ctx, 0xFFFE));
    EXPECT_EQ(m.ctx->pc, 0x0150);
}

// Code in the I/O page, in a register that reads back as written (TMA): EI
// there is delayed like anywhere else, so the instruction after it runs
// before a pending interrupt; DI also drops an EI still waiting.
TEST(HighMemoryExecutor, IoPageEiWaitsForTheNextInstruction) {
    CpuMachine m;
    gb_write8(m.ctx, 0xFF06, 0xFB);
    ASSERT_EQ(gb_read8(m.ctx, 0xFF06), 0xFB);
    // Requests and enables the same interrupt, so it is pending and only IME holds it back.
    m.io(0xFF0F) = 0x01;
    m.io(0xFFFF) = 0x01;
    const uint32_t before = m.ctx->cycles;
    EXPECT_TRUE(gbrt_try_execute_highmem_stub(m.ctx, 0xFF06));
    EXPECT_EQ(m.ctx->ime, 0);
    EXPECT_EQ(m.ctx->pc, 0xFF07);
    EXPECT_EQ(m.ctx->cycles - before, 4u);
    EXPECT_EQ(m.ctx->stopped, 0);
    gb_tick(m.ctx, 4);  // the next instruction's commit
    EXPECT_EQ(m.ctx->ime, 1);
    EXPECT_EQ(m.ctx->stopped, 1);  // the interrupt is taken after that instruction

    m.ctx->ime = 0;
    m.ctx->stopped = 0;
    EXPECT_TRUE(gbrt_try_execute_highmem_stub(m.ctx, 0xFF06));
    // The DI overwrites the EI at the same address while that EI is still waiting. Clearing
    // ime_pending is what keeps the next tick from setting IME.
    gb_write8(m.ctx, 0xFF06, 0xF3);
    EXPECT_TRUE(gbrt_try_execute_highmem_stub(m.ctx, 0xFF06));
    EXPECT_EQ(m.ctx->ime_pending, 0);
    gb_tick(m.ctx, 4);
    EXPECT_EQ(m.ctx->ime, 0);
}

TEST(HighMemoryExecutor, IoPageRefusesOtherInstructions) {
    CpuMachine m;
    gb_write8(m.ctx, 0xFF06, 0x3C);  // INC A
    EXPECT_FALSE(gbrt_try_execute_highmem_stub(m.ctx, 0xFF06));
    EXPECT_FALSE(gbrt_try_execute_highmem_stub(m.ctx, 0xC000));
    // Two-byte operands are registers there: the interpreter reads them at their cycles.
    gb_write8(m.ctx, 0xFF06, 0xC3);
    EXPECT_FALSE(gbrt_try_execute_highmem_stub(m.ctx, 0xFF06));
}

// Everything the work-RAM executor may change, compared as a whole.
struct Snapshot {
    uint8_t a, b, c, d, e, h, l;
    uint16_t sp, pc;
    uint8_t z, n, hf, cf, ime, ime_pending, stopped;
    uint32_t cycles;
    uint16_t div;
    // The strings are plain byte containers, built with an explicit length so that zero bytes do
    // not end them.
    std::string wram;
    std::string hram;
};

// Fills the fields by position, so the order here must follow the struct. A new field also needs a
// line in differences(), or a mismatch in it goes unreported.
Snapshot snapshot(const GBContext* ctx) {
    return {ctx->a, ctx->b, ctx->c, ctx->d, ctx->e, ctx->h, ctx->l, ctx->sp, ctx->pc, ctx->flag_z,
            ctx->flag_n, ctx->flag_h, ctx->flag_c, ctx->ime, ctx->ime_pending, ctx->stopped,
            ctx->cycles, ctx->div_counter,
            std::string(reinterpret_cast<const char*>(ctx->wram), 0x2000),
            std::string(reinterpret_cast<const char*>(ctx->hram), 127)};
}

// Returns an empty string for equal snapshots. Otherwise each differing value is listed as
// first/second, for example "A 60/61 "; the memories are only named.
std::string differences(const Snapshot& x, const Snapshot& y) {
    std::string out;
    auto cmp = [&](const char* name, unsigned a, unsigned b) {
        if (a != b) out += std::string(name) + " " + std::to_string(a) + "/" + std::to_string(b) + " ";
    };
    cmp("A", x.a, y.a); cmp("B", x.b, y.b); cmp("C", x.c, y.c); cmp("D", x.d, y.d);
    cmp("E", x.e, y.e); cmp("H", x.h, y.h); cmp("L", x.l, y.l); cmp("SP", x.sp, y.sp);
    cmp("PC", x.pc, y.pc); cmp("Z", x.z, y.z); cmp("N", x.n, y.n); cmp("Hf", x.hf, y.hf);
    cmp("Cf", x.cf, y.cf); cmp("IME", x.ime, y.ime); cmp("EI", x.ime_pending, y.ime_pending);
    cmp("stopped", x.stopped, y.stopped); cmp("cycles", x.cycles, y.cycles); cmp("DIV", x.div, y.div);
    if (x.wram != y.wram) out += "WRAM ";
    if (x.hram != y.hram) out += "HRAM ";
    return out;
}

void prepare(CpuMachine& m, uint8_t opcode, int variant) {
    GBContext* ctx = m.ctx;
    ctx->a = 0x3C;
    // Values at the edges of INC and DEC: B = 01 decrements to zero, D = FF wraps to zero, and E =
    // 10 borrows from the upper half.
    ctx->b = 0x01;
    ctx->c = 0x80;  // LD (C),A / LD A,(C) reach FF80 (high RAM)
    ctx->d = 0xFF;
    ctx->e = 0x10;
    ctx->hl = 0xC800;
    ctx->sp = 0xDFF0;
    // Bit 0 of the variant is Z and bit 1 is carry, so variants 0 to 3 make each condition both
    // true and false. Variant 2, for example, has Z clear and carry set.
    ctx->flag_z = variant & 1;
    ctx->flag_c = (variant >> 1) & 1;
    ctx->flag_n = 0;
    ctx->flag_h = 1;
    m.poke(0xC800, {0x77});
    m.poke(0xDFF0, {0x00, 0xC4});  // return address C400
    m.poke(0xFF80, {0x99});
    // Operands: e = 0x10 (JR forward), nn = C810, n = 0x80 (LDH to FF80).
    m.poke(0xC100, {opcode, 0x80, 0xC8});
    // The mask picks 20, 28, 30 and 38. Taken, the jump goes to C102 + 10 = C112; the default
    // operand 80 would jump backwards.
    if (opcode == 0x18 || (opcode & 0xE7) == 0x20) m.poke(0xC101, {0x10});
    // F0 is -16 as a signed offset, so SP + e gives DFE0 and the negative case is covered.
    if (opcode == 0xE8 || opcode == 0xF8) m.poke(0xC101, {0xF0});
    // The masks also match E2 and F2, which have no operand and so ignore these bytes.
    if ((opcode & 0xC7) == 0xC2 || (opcode & 0xC7) == 0xC4 || opcode == 0xC3 || opcode == 0xCD ||
        opcode == 0xEA || opcode == 0xFA)
        m.poke(0xC101, {0x10, 0xC8});
    ctx->pc = 0xC100;
}

TEST(RamExecutor, CoversItsOpcodesExactlyAsTheInterpreter) {
    const std::set<int> expected = {
        0x00, 0x04, 0x0C, 0x14, 0x1C, 0x24, 0x2C, 0x3C, 0x05, 0x0D, 0x15, 0x1D, 0x25, 0x2D, 0x3D,
        0x06, 0x0E, 0x16, 0x1E, 0x26, 0x2E, 0x3E, 0x18, 0x20, 0x28, 0x30, 0x38, 0x22, 0x32, 0x2A,
        0x3A, 0x40, 0x77, 0x7E, 0xAF, 0xC0, 0xC8, 0xD0, 0xD8, 0xC2, 0xCA, 0xD2, 0xDA, 0xC3, 0xC4,
        0xCC, 0xD4, 0xDC, 0xC9, 0xCD, 0xD9, 0xE0, 0xE2, 0xE6, 0xE8, 0xE9, 0xEA, 0xEE, 0xF0, 0xF2,
        0xF6, 0xF8, 0xFA, 0xFE};
    std::set<int> handled;
    for (int op = 0; op < 256; ++op) {
        for (int variant = 0; variant < 4; ++variant) {
            CpuMachine by_executor;
            prepare(by_executor, static_cast<uint8_t>(op), variant);
            if (!gbrt_try_execute_ram_stub(by_executor.ctx, 0xC100)) {
                // A refusal has no effect beyond the opcode read.
                CpuMachine fresh;
                prepare(fresh, static_cast<uint8_t>(op), variant);
                ASSERT_EQ(differences(snapshot(by_executor.ctx), snapshot(fresh.ctx)), "")
                    << "opcode " << op;
                continue;
            }
            // One accepted variant is enough to count the opcode as handled; variants that are
            // refused have already been compared with an untouched machine.
            handled.insert(op);
            CpuMachine by_interpreter;
            prepare(by_interpreter, static_cast<uint8_t>(op), variant);
            gbrt_interpret_instruction(by_interpreter.ctx);
            EXPECT_EQ(differences(snapshot(by_executor.ctx), snapshot(by_interpreter.ctx)), "")
                << "opcode 0x" << std::hex << op << " flags variant " << variant;
        }
    }
    // The set must match exactly, so an opcode added to or dropped from the executor has to be
    // changed in the list too.
    EXPECT_EQ(handled, expected);
}

TEST(RamExecutor, OnlyHighRamWhileOamDmaRuns) {
    CpuMachine m;
    m.poke(0xC000, {0x00});
    m.poke(0xFF90, {0x00});
    // Sets the flag directly, with no transfer behind it; the same NOP is then refused in work RAM
    // and accepted in high RAM.
    m.ctx->dma.active = 1;
    EXPECT_FALSE(gbrt_try_execute_ram_stub(m.ctx, 0xC000));
    EXPECT_TRUE(gbrt_try_execute_ram_stub(m.ctx, 0xFF90));
    EXPECT_FALSE(gbrt_try_execute_ram_stub(m.ctx, 0x4000));
    EXPECT_FALSE(gbrt_try_execute_ram_stub(m.ctx, 0xFE00));
}

TEST(RamExecutor, BreakpointStopsOnlyWhenSwitchedOn) {
    for (bool on : {false, true}) {
        CpuMachine m;
        m.poke(0xC000, {0x40});
        gbrt_test_breakpoint_enabled = on;
        EXPECT_TRUE(gbrt_try_execute_ram_stub(m.ctx, 0xC000));
        // The switch is global, so it goes off before the checks; left on, it would stop later
        // tests that run opcode 40.
        gbrt_test_breakpoint_enabled = false;
        EXPECT_EQ(m.ctx->stopped, on ? 1 : 0);
        EXPECT_EQ(m.ctx->pc, 0xC001);
    }
}

} // namespace
