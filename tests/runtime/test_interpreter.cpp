// Interpreter sessions, instruction timing details, fallback statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/interpreter.h"
#include "tests/runtime/cpu_machine.h"

namespace {

struct SessionRun {
    uint64_t instructions;
    uint64_t cycles;
};

// Runs one session from pc and returns what it added to the context's counters. Taking differences
// keeps the result right on a machine whose counters are not zero.
SessionRun run_session(CpuMachine& m, uint16_t pc) {
    const uint64_t n = m.ctx->interpreter_instructions, c = m.ctx->interpreter_cycles;
    gb_interpret(m.ctx, pc);
    return {m.ctx->interpreter_instructions - n, m.ctx->interpreter_cycles - c};
}

TEST(Interpreter, ConditionalReturnCostsAndSessionEnd) {
    struct Case {
        const char* name;
        uint8_t z;
        uint64_t instructions, cycles;
        uint16_t pc_after;
    } cases[] = {
        // RET NZ not taken (8) then the JR (12) ends the session.
        {"not taken", 1, 2, 20, 0x0151},
        {"taken", 0, 1, 20, 0x1234},
    };
    // Both paths cost 20 cycles, 8 + 12 or a taken return's 20, so only the instruction count and
    // the final pc tell them apart. The return address is stored low byte first, so 34 12 pops as
    // 0x1234.
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        CpuMachine m({0xC0, 0x18, 0xFE});
        m.ctx->flag_z = t.z;
        m.ctx->sp = 0xFFF0;
        m.poke(0xFFF0, {0x34, 0x12});
        SessionRun r = run_session(m, 0x0150);
        EXPECT_EQ(r.instructions, t.instructions);
        EXPECT_EQ(r.cycles, t.cycles);
        EXPECT_EQ(m.ctx->pc, t.pc_after);
    }
}

TEST(Interpreter, ExecutorTransfersDoNotEndTheSession) {
    // LD A,5; JR -2 run by the work-RAM executor: the session goes on until
    // the budget raises the stop flag. In ROM the JR ends it.
    CpuMachine ram;
    ram.poke(0xC000, {0x3E, 0x05, 0x18, 0xFE});
    ram.ctx->run_budget = 200;
    // The budget is measured from the current cycle count, so start and length are set together
    // before the session.
    ram.ctx->run_budget_start = ram.ctx->cycles;
    SessionRun r = run_session(ram, 0xC000);
    EXPECT_EQ(ram.ctx->a, 5);
    EXPECT_EQ(ram.ctx->pc, 0xC002);
    // Only a lower bound is checked. LD takes 8 cycles and each JR 12, so the loop first reaches
    // 200 after 16 jumps.
    EXPECT_GE(r.cycles, 200u);
    EXPECT_EQ(ram.ctx->interpreter_sessions, 1u);

    CpuMachine rom({0x3E, 0x05, 0x18, 0xFE});
    r = run_session(rom, 0x0150);
    EXPECT_EQ(r.instructions, 2u);
    // 8 cycles for the LD and 12 for the JR; the jump goes from 0x0154 back by 2 to 0x0152, its
    // own address.
    EXPECT_EQ(r.cycles, 20u);
    EXPECT_EQ(rom.ctx->pc, 0x0152);
}

// With halt_bug set, the first fetch does not advance pc. INC A at 0x0150 therefore runs twice and
// leaves 2 in A, the flag is cleared, and the JR at 0x0151 ends the session.
TEST(Interpreter, HaltBugFetchesTheNextOpcodeTwice) {
    CpuMachine m({0x3C, 0x18, 0xFE});
    m.ctx->a = 0;
    m.ctx->halt_bug = 1;
    gb_interpret(m.ctx, 0x0150);
    EXPECT_EQ(m.ctx->a, 2);
    EXPECT_EQ(m.ctx->halt_bug, 0);
    EXPECT_EQ(m.ctx->pc, 0x0151);
}

TEST(Interpreter, UnusedOpcodesAreReportedAndSkipped) {
    for (uint8_t op : {0xD3, 0xDB, 0xDD, 0xE3, 0xE4, 0xEB, 0xEC, 0xED, 0xF4, 0xFC, 0xFD}) {
        CpuMachine m({op, 0x18, 0xFE});
        testing::internal::CaptureStderr();
        SessionRun r = run_session(m, 0x0150);
        std::string err = testing::internal::GetCapturedStderr();
        char expected[80];
        std::snprintf(expected, sizeof expected,
                      "[GB] Interpreter (0x0150): Executed unused opcode 0x%02X\n", op);
        // The whole of standard error is compared, so a second report or any other output fails
        // the test as well.
        EXPECT_EQ(err, expected);
        // The unused opcode costs 4 cycles and is one byte long; the JR behind it adds 12 and ends
        // the session at 0x0151.
        EXPECT_EQ(r.cycles, 4u + 12u);
        EXPECT_EQ(m.ctx->pc, 0x0151);
    }
}

// Memory accesses land on the machine cycle the processor makes them: the
// write of a read-modify-write one cycle after its read, LD (nn),SP's two
// writes in its last two machine cycles. A write to DIV restarts the divider,
// so the divider after the instruction counts the cycles since the write.
TEST(Interpreter, WritesLandInTheirMachineCycle) {
    // Each instruction is set up so that one of its writes hits DIV at FF04. For LD (nn),SP the
    // operand is FF03, which puts the high byte on FF04; the pushes reach it with their low byte.
    struct Case {
        const char* name;
        std::initializer_list<uint8_t> code;
        uint32_t cycles;
    } cases[] = {
        {"LD (HL),A", {0x77}, 8},
        {"INC (HL)", {0x34}, 12},
        {"DEC (HL)", {0x35}, 12},
        {"LD (HL),n", {0x36, 0x00}, 12},
        {"RLC (HL)", {0xCB, 0x06}, 16},
        {"SET 0,(HL)", {0xCB, 0xC6}, 16},
        {"LDH (n),A", {0xE0, 0x04}, 12},
        {"LD (nn),A", {0xEA, 0x04, 0xFF}, 16},
        {"LD (nn),SP high byte", {0x08, 0x03, 0xFF}, 20},
        {"PUSH BC low byte", {0xC5}, 16},
        {"CALL nn low byte", {0xCD, 0x00, 0x02}, 24},
        {"RST 38 low byte", {0xFF}, 16},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        CpuMachine m(t.code);
        m.ctx->hl = 0xFF04;
        m.ctx->sp = 0xFF06;  // pushes write FF05, then FF04
        // A start value other than zero shows that the write really happened: without the restart
        // the counter would go on from 0x1234.
        m.ctx->div_counter = 0x1234;
        const uint32_t before = m.ctx->cycles;
        gbrt_interpret_instruction(m.ctx);
        EXPECT_EQ(m.ctx->cycles - before, t.cycles);
        // The same remainder is expected whatever the length of the instruction. A write made a
        // machine cycle too early would leave a larger count.
        EXPECT_EQ(m.ctx->div_counter, 1);
    }
    // Checks the data as well as the timing: SP is stored low byte first, so 0xBEEF puts EF at
    // C100 and BE at C101.
    CpuMachine m({0x08, 0x00, 0xC1});
    m.ctx->sp = 0xBEEF;
    gbrt_interpret_instruction(m.ctx);
    EXPECT_EQ(gb_read8(m.ctx, 0xC100), 0xEF);
    EXPECT_EQ(gb_read8(m.ctx, 0xC101), 0xBE);
}

// Each row uses one byte as index into both tables. Conditional opcodes hold the cost of the path
// not taken: RET NZ (C0) is 8 here, though it takes 20 when it returns. In the CB table register
// operations cost 8, BIT on (HL) 12 and the other (HL) operations 16.
TEST(Interpreter, OpcodeTables) {
    struct Case {
        uint8_t op, cycles, cb_cycles;
    } cases[] = {
        {0x00, 4, 8},  {0x08, 20, 8},  {0x20, 8, 8},   {0x34, 12, 8},  {0x46, 8, 12},
        {0x76, 4, 12}, {0xC0, 8, 8},   {0xC4, 12, 8},  {0xCB, 4, 8},   {0xCD, 24, 8},
        {0xC6, 8, 16}, {0xD3, 4, 8},   {0xE8, 16, 8},  {0xF8, 12, 8},  {0xFE, 8, 16},
        {0x86, 8, 16}, {0x7E, 8, 12},  {0x36, 12, 16},
    };
    for (const Case& t : cases) {
        // The unary plus turns the byte into an int, so a failure prints a number and not a
        // character.
        EXPECT_EQ(OPCODE_CYCLES[t.op], t.cycles) << std::hex << +t.op;
        EXPECT_EQ(CB_OPCODE_CYCLES[t.op], t.cb_cycles) << std::hex << +t.op;
    }
}

// The arguments after the context are bank, pc, instructions and cycles. Two sessions with the
// same bank and pc merge into one record of 2 sessions and 100 cycles. That ties with the first
// record on cycles, and the higher session count puts it on top although it came later.
TEST(SessionStatistics, RecordsSortByCyclesThenSessions) {
    CpuMachine m;
    gbrt_note_interpreter_session(m.ctx, 1, 0x4000, 5, 100);
    gbrt_note_interpreter_session(m.ctx, 0, 0x0150, 1, 50);
    gbrt_note_interpreter_session(m.ctx, 0, 0x0150, 1, 50);
    const GBInterpreterSessionRecord* top = m.ctx->session_top;
    EXPECT_EQ(top[0].pc, 0x0150);
    EXPECT_EQ(top[0].sessions, 2u);
    EXPECT_EQ(top[0].cycles, 100u);
    EXPECT_EQ(top[1].bank, 1);
    EXPECT_EQ(top[1].pc, 0x4000);
    // Two keys fill two slots; the next one stays marked as unused.
    EXPECT_EQ(top[2].used, 0);
    EXPECT_EQ(m.ctx->interpreter_sessions, 3u);
    EXPECT_EQ(m.ctx->interpreter_cycles, 200u);
    // Instructions add up over all three calls: 5 + 1 + 1.
    EXPECT_EQ(m.ctx->frame_interpreter_instructions, 7u);
}

// The list holds 16 records, highest cycles first, so the loop leaves 0x10F with 115 cycles on top
// and 0x100 with 100 at the end.
TEST(SessionStatistics, TieBreaksAndReplacementOfTheLowest) {
    CpuMachine m;
    // Sixteen records with cycles 100..115 at pc 0x100 + i.
    for (int i = 0; i < 16; ++i) gbrt_note_interpreter_session(m.ctx, 0, 0x100 + i, 1, 100 + i);
    const GBInterpreterSessionRecord* top = m.ctx->session_top;
    EXPECT_EQ(top[0].pc, 0x10F);
    EXPECT_EQ(top[15].pc, 0x100);
    // A seventeenth key replaces the lowest-ranked record and sorts by its own count.
    gbrt_note_interpreter_session(m.ctx, 2, 0x4444, 1, 107);
    bool found_old_lowest = false;
    for (int i = 0; i < 16; ++i) found_old_lowest |= top[i].pc == 0x100;
    EXPECT_FALSE(found_old_lowest);
    // The new record enters with its own 107 cycles and moves up, which leaves 0x101 with 101
    // cycles as the lowest.
    EXPECT_EQ(top[15].pc, 0x101);
    // Equal cycles and sessions: bank ascending puts (0, 0x107) before (2, 0x4444).
    int pos_a = -1, pos_b = -1;
    for (int i = 0; i < 16; ++i) {
        if (top[i].pc == 0x107) pos_a = i;
        if (top[i].pc == 0x4444) pos_b = i;
    }
    // Cycles 115 to 108 take places 0 to 7, so 0x107 stands at 8 and the new record right behind
    // it at 9.
    EXPECT_EQ(pos_b, pos_a + 1);
}

TEST(FallbackStatistics, TableCountsCallsAndOverflows) {
    CpuMachine m({0x18, 0xFE});
    // Tracking is a global switch, not part of the context, so it is turned off again at the end;
    // the next test relies on that.
    gbrt_dispatch_fallback_tracking_enabled = true;
    m.ctx->completed_frames = 4;
    // 256 different banks with the same address and reason fill the table exactly, in call order,
    // so the record for bank 7 sits at index 7.
    for (int bank = 0; bank < 256; ++bank) {
        gbrt_execute_dispatch_fallback(m.ctx, static_cast<uint16_t>(bank), 0x0150,
                                       GB_FALLBACK_ADDRESS_NOT_COMPILED, 3);
    }
    EXPECT_EQ(m.ctx->fallback_table_count, 256);
    EXPECT_EQ(m.ctx->fallback_table_overflow, 0u);
    // The 257th distinct key only counts as overflow.
    gbrt_execute_dispatch_fallback(m.ctx, 300, 0x0150, GB_FALLBACK_ADDRESS_NOT_COMPILED, 3);
    EXPECT_EQ(m.ctx->fallback_table_count, 256);
    EXPECT_EQ(m.ctx->fallback_table_overflow, 1u);
    // A known key with another reason is a new key too.
    gbrt_execute_dispatch_fallback(m.ctx, 7, 0x0150, GB_FALLBACK_BANK_NOT_COMPILED, 0);
    EXPECT_EQ(m.ctx->fallback_table_overflow, 2u);
    // A known key adds to its record.
    m.ctx->completed_frames = 9;
    gbrt_execute_dispatch_fallback(m.ctx, 7, 0x0150, GB_FALLBACK_ADDRESS_NOT_COMPILED, 3);
    const GBDispatchFallbackRecord& r = m.ctx->fallback_table[7];
    EXPECT_EQ(r.used, 1);
    EXPECT_EQ(r.bank, 7);
    EXPECT_EQ(r.candidates, 3);
    EXPECT_EQ(r.calls, 2u);
    EXPECT_EQ(r.instructions, 2u);
    // Each call interprets one JR of 12 cycles, so the two calls that reached this record give 2
    // instructions and 24 cycles.
    EXPECT_EQ(r.cycles, 24u);
    // Frames are recorded as the one in progress, counted from 1: completed_frames 4 gives frame
    // 5, and 9 gives frame 10.
    EXPECT_EQ(r.first_frame, 5u);
    EXPECT_EQ(r.last_frame, 10u);
    // Calls that found no room in the table still count in the totals: 256 + 1 + 1 + 1 = 259.
    EXPECT_EQ(m.ctx->dispatch_fallbacks, 259u);
    EXPECT_EQ(m.ctx->frame_fallbacks, 259u);
    EXPECT_EQ(m.ctx->frame_first_fallback_bank, 0);
    EXPECT_EQ(m.ctx->last_fallback_bank, 7);
    EXPECT_EQ(m.ctx->fallback_this_step, 1);
    gbrt_dispatch_fallback_tracking_enabled = false;
}

TEST(FallbackStatistics, NothingIsRecordedWithTrackingOff) {
    CpuMachine m({0x18, 0xFE});
    gbrt_execute_dispatch_fallback(m.ctx, 1, 0x0150, GB_FALLBACK_PAGE_NOT_COMPILED, 0);
    EXPECT_EQ(m.ctx->fallback_table_count, 0);
    EXPECT_EQ(m.ctx->dispatch_fallbacks, 0u);
    // The fallback still runs the code through the interpreter, so the session is counted even
    // though no fallback is.
    EXPECT_EQ(m.ctx->interpreter_sessions, 1u);
}

// Plain numbers are passed on purpose, which ties each name to its numeric value; 0 and 5 lie just
// outside the known range.
TEST(FallbackStatistics, ReasonNames) {
    EXPECT_STREQ(gbrt_dispatch_fallback_reason_name(1), "address_not_compiled");
    EXPECT_STREQ(gbrt_dispatch_fallback_reason_name(2), "bank_not_compiled");
    EXPECT_STREQ(gbrt_dispatch_fallback_reason_name(3), "page_not_compiled");
    EXPECT_STREQ(gbrt_dispatch_fallback_reason_name(4), "writable_hram");
    EXPECT_STREQ(gbrt_dispatch_fallback_reason_name(0), "unknown");
    EXPECT_STREQ(gbrt_dispatch_fallback_reason_name(5), "unknown");
}

} // namespace

namespace {

TEST(Interpreter, CodeAfterABankSwitchComesFromTheNewBank) {
    // MBC1, 4 banks. Bank 1 at 4000 selects bank 2 and goes on at 4005,
    // where bank 1 loads B with 11 and bank 2 with 22.
    std::vector<uint8_t> rom(0x10000, 0x00);
    // Header bytes: 0x147 selects MBC1, and size code 1 at 0x148 means 64 KiB, which matches the
    // 0x10000 bytes of the image.
    rom[0x147] = 0x01;
    rom[0x148] = 0x01;
    const uint8_t bank1[] = {0x3E, 0x02, 0xEA, 0x00, 0x20, 0x06, 0x11, 0x18, 0xFE};
    const uint8_t bank2[] = {0x06, 0x22, 0x18, 0xFE};
    std::copy(std::begin(bank1), std::end(bank1), rom.begin() + 0x4000);
    // Bank 2 starts at file offset 0x8000, so its byte for address 4005 lies at 0x8005. The switch
    // in bank 1 takes five bytes: LD A,2 and LD (2000),A.
    std::copy(std::begin(bank2), std::end(bank2), rom.begin() + 0x8005);
    GBConfig config{};
    GBContext* ctx = gb_context_create(&config);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(gb_context_load_rom(ctx, rom.data(), rom.size()), 1);
    gb_context_reset(ctx, true);
    gb_interpret(ctx, 0x4000);
    // B is what tells the banks apart, since both have their closing JR at 4007. Bytes fetched
    // from the old bank would give 0x11.
    EXPECT_EQ(ctx->b, 0x22);
    EXPECT_EQ(ctx->pc, 0x4007);
    gb_context_destroy(ctx);
}

}  // namespace
