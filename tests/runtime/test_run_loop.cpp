// Interrupt service, EI delay, HALT, STOP and the run loop's frame and
// budget bookkeeping.
#include <gtest/gtest.h>

#include <string>

#include "ppu/ppu.h"
#include "runtime/gbrt.h"
#include "tests/runtime/cpu_machine.h"

namespace {

// Sets up interrupt, halt, stop and stack situations on a freshly built CpuMachine, calls the
// runtime, and checks registers, memory and the cycle counter. Some tests set context fields by
// hand and call one runtime function; others give the machine a short program and let
// gb_run_cycles execute it. Costs are measured as a difference of ctx->cycles, so the starting
// count does not matter. Many expectations rest on the machine starting at pc 0150 with sp FFFE.
// The word at the top of the stack, low byte first, shows which return address a service pushed.
uint16_t stacked_word(CpuMachine& m) {
    return static_cast<uint16_t>(gb_read8(m.ctx, m.ctx->sp) | gb_read8(m.ctx, m.ctx->sp + 1) << 8);
}

TEST(Interrupts, ServiceTakesTwentyCyclesAndPushesPc) {
    CpuMachine m;
    GBContext* ctx = m.ctx;
    ctx->ime = 1;
    // Bits 0 and 2 are both pending and enabled. One call serves bit 0 alone: the vector is 0040
    // and IF goes from 05 to 04, leaving bit 2 for a later call.
    m.io(0xFF0F) = 0x05;
    m.io(0xFFFF) = 0x05;
    ctx->pc = 0x0234;
    ctx->sp = 0xFFFE;
    const uint32_t before = ctx->cycles;
    gb_handle_interrupts(ctx);
    EXPECT_EQ(ctx->cycles - before, 20u);
    EXPECT_EQ(ctx->pc, 0x0040);
    EXPECT_EQ(m.io(0xFF0F) & 0x1F, 0x04);
    EXPECT_EQ(ctx->ime, 0);
    // The service raises the same flag that gb_stop and a RETI with a due interrupt raise, so
    // stopped does not by itself mean the STOP instruction.
    EXPECT_EQ(ctx->stopped, 1);
    EXPECT_EQ(ctx->sp, 0xFFFC);
    EXPECT_EQ(stacked_word(m), 0x0234);
}

TEST(Interrupts, LowestPendingEnabledBitWins) {
    // The first five rows remove one IF bit at a time, so the vector climbs by 8 from 0040 to
    // 0060. In the last two a lower bit is pending but not enabled: IF 15 & IE 10 leaves 10, so
    // 0060 is taken and IF keeps 05.
    struct Case {
        uint8_t if_bits, ie_bits;
        uint16_t vector;
        uint8_t if_after;
    } cases[] = {
        {0x1F, 0x1F, 0x0040, 0x1E}, {0x1E, 0x1F, 0x0048, 0x1C}, {0x1C, 0x1F, 0x0050, 0x18},
        {0x18, 0x1F, 0x0058, 0x10}, {0x10, 0x1F, 0x0060, 0x00}, {0x03, 0x02, 0x0048, 0x01},
        {0x15, 0x10, 0x0060, 0x05},
    };
    for (const Case& t : cases) {
        // The unary plus promotes the bytes to int; a uint8_t would be streamed as a character.
        SCOPED_TRACE(testing::Message() << "IF " << +t.if_bits << " IE " << +t.ie_bits);
        CpuMachine m;
        m.ctx->ime = 1;
        m.io(0xFF0F) = t.if_bits;
        m.io(0xFFFF) = t.ie_bits;
        gb_handle_interrupts(m.ctx);
        EXPECT_EQ(m.ctx->pc, t.vector);
        EXPECT_EQ(m.io(0xFF0F) & 0x1F, t.if_after);
    }
}

TEST(Interrupts, NothingHappensWithoutImeOrPending) {
    CpuMachine m;
    m.io(0xFF0F) = 0x01;
    m.io(0xFFFF) = 0x01;
    const uint32_t before = m.ctx->cycles;
    gb_handle_interrupts(m.ctx);  // ime clear
    m.ctx->ime = 1;
    // IF 01 & IE 02 is 0, so ime alone must not start a service. One snapshot of the counter
    // covers both calls.
    m.io(0xFFFF) = 0x02;
    gb_handle_interrupts(m.ctx);  // nothing enabled is pending
    EXPECT_EQ(m.ctx->cycles, before);
    EXPECT_EQ(m.ctx->pc, 0x0150);
}

TEST(Interrupts, PushOntoIeCanCancelTheService) {
    struct Case {
        uint16_t pc;
        uint16_t expected_pc;
        uint8_t if_after;
    } cases[] = {
        // High byte 02 lands in IE and disables VBlank: serviced at 0000, IF kept.
        {0x0250, 0x0000, 0x01},
        // High byte 01 keeps VBlank enabled.
        {0x0150, 0x0040, 0x00},
    };
    for (const Case& t : cases) {
        CpuMachine m;
        m.ctx->ime = 1;
        // With sp at 0000 the first decrement wraps to FFFF, so the high byte of pc overwrites IE
        // before the vector is chosen. The low byte then goes to FFFE.
        m.ctx->sp = 0x0000;
        m.ctx->pc = t.pc;
        m.io(0xFF0F) = 0x01;
        m.io(0xFFFF) = 0x01;
        gb_handle_interrupts(m.ctx);
        EXPECT_EQ(m.ctx->pc, t.expected_pc) << "pc " << t.pc;
        EXPECT_EQ(m.io(0xFF0F) & 0x1F, t.if_after);
        EXPECT_EQ(m.io(0xFFFF), t.pc >> 8);
    }
}

TEST(Interrupts, EiTakesEffectAfterTheNextInstruction) {
    struct Case {
        const char* name;
        // The list only refers to an array that lives as long as cases does, so a Case must not
        // outlive this function.
        std::initializer_list<uint8_t> code;
        bool taken;
        uint16_t return_address;
    } cases[] = {
        {"EI then NOP", {0xFB, 0x00, 0x00, 0x18, 0xFE}, true, 0x0152},
        {"EI then DI", {0xFB, 0xF3, 0x00, 0x18, 0xFE}, false, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        CpuMachine m(t.code);
        m.ctx->ime = 0;
        m.io(0xFF0F) = 0x01;
        m.io(0xFFFF) = 0x01;
        // EI, NOP and the service need 4 + 4 + 20 = 28 cycles, with 0152 as the address after the
        // NOP. With DI, three instructions take 12 cycles and the rest goes into the JR at 0153,
        // which jumps to itself, so pc stays there wherever the budget ends.
        gb_run_cycles(m.ctx, 60);
        if (t.taken) {
            EXPECT_EQ(m.ctx->sp, 0xFFFC);
            EXPECT_EQ(stacked_word(m), t.return_address);
        } else {
            EXPECT_EQ(m.ctx->sp, 0xFFFE);
            EXPECT_EQ(m.ctx->pc, 0x0153);
        }
    }
}

TEST(Interrupts, RetiStopsWhenAnInterruptIsAlreadyDue) {
    CpuMachine m;
    m.ctx->sp = 0xFFFC;
    m.poke(0xFFFC, {0x34, 0x12});
    m.io(0xFF0F) = 0x04;
    m.io(0xFFFF) = 0x04;
    const uint32_t before = m.ctx->cycles;
    gbrt_timed_reti(m.ctx);
    // The cost is RETI's 16 cycles without the 20 of a service, and pc is the popped 1234, not
    // 0050. RETI sets ime at once but leaves the service to its caller, which the stopped flag
    // tells to look.
    EXPECT_EQ(m.ctx->cycles - before, 16u);
    EXPECT_EQ(m.ctx->pc, 0x1234);
    EXPECT_EQ(m.ctx->ime, 1);
    EXPECT_EQ(m.ctx->stopped, 1);
}

TEST(StackTransfers, PushWrapsIntoMapperAndIe) {
    CpuMachine m;
    m.ctx->mbc_type = 0x01;  // MBC1: 0000 is the RAM enable register
    m.ctx->sp = 0x0001;
    const uint32_t before = m.ctx->cycles;
    gbrt_timed_push16(m.ctx, 0x0A55);
    EXPECT_EQ(m.ctx->cycles - before, 16u);
    EXPECT_EQ(m.ctx->ram_enabled, 1);  // high byte 0A written to 0000
    EXPECT_EQ(m.io(0xFFFF), 0x55);     // low byte to FFFF
    EXPECT_EQ(m.ctx->sp, 0xFFFF);
    // The high byte comes back from 0000, where the write went to the mapper and was not stored,
    // so only the low byte can be compared.
    EXPECT_EQ(gbrt_timed_pop16(m.ctx) & 0xFF, 0x55);
    EXPECT_EQ(m.ctx->sp, 0x0001);
}

// A push or pop with SP in FE00-FEFF during the OAM scan damages OAM on a
// DMG only.
TEST(StackTransfers, OamCorruptionOnlyOnDmgWithStackInOam) {
    struct Case {
        const char* name;
        uint32_t model;
        uint16_t sp;
        bool push;
        bool damaged;
    } cases[] = {
        {"DMG push", 0, 0xFE40, true, true},
        {"DMG pop", 0, 0xFE40, false, true},
        {"CGB push", 1, 0xFE40, true, false},
        {"DMG push outside OAM", 0, 0xC040, true, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        CpuMachine m({}, t.model);
        PPUState* ppu = m.ctx->ppu;
        ASSERT_NE(ppu, nullptr);
        // The factor 37 is odd, so the 160 bytes are all different and a row copied over another
        // shows up.
        for (int i = 0; i < 160; ++i) m.ctx->oam[i] = static_cast<uint8_t>(i * 37 + 11);
        const std::string before(reinterpret_cast<const char*>(m.ctx->oam), 160);
        ppu->lcdc |= 0x80;
        ppu->mode = 2;
        ppu->stat_mode = 2;
        ppu->dot = 8;
        ppu->ly = ppu->line = 10;
        m.ctx->sp = t.sp;
        if (t.push) {
            gbrt_timed_push16(m.ctx, 0x1234);
        } else {
            gbrt_timed_pop16(m.ctx);
        }
        const std::string after(reinterpret_cast<const char*>(m.ctx->oam), 160);
        EXPECT_EQ(after != before, t.damaged);
    }
}

TEST(Halt, EntryDependsOnImeAndPendingInterrupts) {
    struct Case {
        const char* name;
        uint8_t ime, if_bits, ie_bits;
        // The bug needs ime off and IF & IE nonzero: 04 & 04 skips the halt and sets halt_bug,
        // while 01 & 02 is 0 and halts normally.
        uint8_t halted, halt_bug;
    } cases[] = {
        {"ime on", 1, 0x01, 0x01, 1, 0},
        {"ime off, nothing pending", 0, 0x01, 0x02, 1, 0},
        {"ime off, enabled pending: halt bug", 0, 0x04, 0x04, 0, 1},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        CpuMachine m;
        m.ctx->ime = t.ime;
        m.io(0xFF0F) = t.if_bits;
        m.io(0xFFFF) = t.ie_bits;
        const uint32_t before = m.ctx->cycles;
        gbrt_execute_halt(m.ctx, 0x0151, 4);
        EXPECT_EQ(m.ctx->pc, 0x0151);
        EXPECT_EQ(m.ctx->halted, t.halted);
        EXPECT_EQ(m.ctx->halt_bug, t.halt_bug);
        EXPECT_EQ(m.ctx->cycles - before, 4u);
    }
}

TEST(Halt, RunLoopWakesServicesAndRepeatsAfterTheBug) {
    // HALT; INC A; INC A; JR -2 (loops on itself)
    const std::initializer_list<uint8_t> code = {0x76, 0x3C, 0x3C, 0x18, 0xFE};
    struct Case {
        const char* name;
        uint8_t ime;
        bool pending_before;  // an enabled interrupt is pending at the HALT
        // After the bug the byte following HALT is fetched twice, so the INC A at 0151 counts
        // double and A ends at 3 instead of 2. The field is not read for the serviced row.
        uint8_t a_after;
        bool serviced;
    } cases[] = {
        {"ime on, woken by the timer interrupt", 1, false, 2, true},
        {"ime off, woken without service", 0, false, 2, false},
        {"ime off, halt bug runs INC A twice", 0, true, 3, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        CpuMachine m(code);
        m.ctx->a = 0;
        m.ctx->ime = t.ime;
        m.io(0xFFFF) = 0x04;
        m.io(0xFF0F) = t.pending_before ? 0x04 : 0x00;
        // With IF at zero nothing can end the halt, so these 40 cycles must pass with pc resting
        // on 0151. In the bug row the program already runs here.
        gb_run_cycles(m.ctx, 40);
        if (!t.pending_before) {
            EXPECT_EQ(m.ctx->halted, 1);
            EXPECT_EQ(m.ctx->pc, 0x0151);
            EXPECT_EQ(m.ctx->a, 0);
            m.io(0xFF0F) = 0x04;
        }
        gb_run_cycles(m.ctx, 60);
        EXPECT_EQ(m.ctx->halted, 0);
        if (t.serviced) {
            EXPECT_EQ(m.ctx->sp, 0xFFFC);
            EXPECT_EQ(stacked_word(m), 0x0151);
        } else {
            EXPECT_EQ(m.ctx->sp, 0xFFFE);
            EXPECT_EQ(m.ctx->a, t.a_after);
            EXPECT_EQ(m.ctx->pc, 0x0153);
        }
    }
}

TEST(Halt, IdleSpanFollowsLcdModesOnDmgOnly) {
    struct Case {
        const char* name;
        uint32_t model;
        uint32_t mode, dot;
        uint8_t line;
        uint8_t tac;
        uint32_t budget_left;  // 0: no budget
        // The span is what is left of the mode, cut to a multiple of 4 but at least 4: 204 - 10 =
        // 194 gives 192, 456 - 100 gives 356, and 80 - 79 = 1 is raised to 4. Only a budget
        // remainder below 4 gives less.
        uint32_t span;
    } cases[] = {
        {"HBlank to its end", 0, 0, 10, 10, 0, 0, 192},
        {"HBlank at its end", 0, 0, 204, 10, 0, 0, 4},
        {"VBlank line to its end", 0, 1, 100, 146, 0, 0, 356},
        {"line 153 start", 0, 1, 2, 153, 0, 0, 4},
        {"OAM scan to dot 80", 0, 2, 8, 10, 0, 0, 72},
        {"OAM scan one dot before the end", 0, 2, 79, 10, 0, 0, 4},
        {"pixel transfer", 0, 3, 10, 10, 0, 0, 4},
        {"timer running", 0, 0, 10, 10, 0x05, 0, 4},
        {"colour model", 1, 0, 10, 10, 0, 0, 4},
        {"budget cut to a multiple of 4", 0, 0, 10, 10, 0, 10, 8},
        {"budget remainder below 4", 0, 0, 10, 10, 0, 3, 3},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        CpuMachine m({}, t.model);
        PPUState* ppu = m.ctx->ppu;
        ASSERT_NE(ppu, nullptr);
        ppu->lcdc |= 0x80;
        ppu->mode = t.mode;
        ppu->dot = t.dot;
        ppu->line = t.line;
        ppu->hblank_length = 204;
        m.io(0xFF07) = t.tac;
        if (t.budget_left) {
            m.ctx->run_budget = 1000;
            // The start is moved back so that budget_left cycles remain: for 10 left, 990 count as
            // used. Unsigned wrap below zero does no harm, since the difference still comes out
            // right.
            m.ctx->run_budget_start = m.ctx->cycles - (1000 - t.budget_left);
        }
        EXPECT_EQ(gbrt_halt_idle_span(m.ctx), t.span);
    }
}

TEST(Stop, DoubleSpeedSwitchOrStopMode) {
    struct Case {
        const char* name;
        uint32_t model;
        uint8_t key1;
        uint8_t double_speed, stop_mode, key1_after;
    } cases[] = {
        {"CGB with the switch armed", 1, 0x01, 1, 0, 0x00},
        {"CGB without the switch", 1, 0x00, 0, 1, 0x00},
        {"DMG", 0, 0x01, 0, 1, 0x01},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        CpuMachine m({}, t.model);
        m.io(0xFF4D) = t.key1;
        gb_stop(m.ctx);
        EXPECT_EQ(m.ctx->stopped, 1);
        EXPECT_EQ(m.ctx->cgb_double_speed, t.double_speed);
        EXPECT_EQ(m.ctx->stop_mode_active, t.stop_mode);
        // The armed bit is used up by the speed switch on the colour model; a DMG leaves the
        // register as it was.
        EXPECT_EQ(m.io(0xFF4D) & 0x01, t.key1_after);
    }
}

TEST(Stop, ModeHoldsUntilAKeyOrAnInterrupt) {
    struct Case {
        const char* name;
        bool key;  // A pressed with the button group selected
        bool interrupt;
    } cases[] = {{"joypad line low", true, false}, {"enabled interrupt", false, true}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // STOP; (skipped byte); INC A; JR -2
        CpuMachine m({0x10, 0x00, 0x3C, 0x18, 0xFE});
        m.ctx->a = 0;
        gb_write8(m.ctx, 0xFF00, 0x10);  // select the buttons
        gb_run_cycles(m.ctx, 200);
        EXPECT_EQ(m.ctx->stop_mode_active, 1);
        // STOP takes two bytes, so pc already points at the INC A at 0152; A staying 0 shows that
        // it has not run.
        EXPECT_EQ(m.ctx->pc, 0x0152);
        EXPECT_EQ(m.ctx->a, 0);
        if (t.key) g_joypad_buttons = 0xFE;
        if (t.interrupt) {
            m.io(0xFF0F) = 0x10;
            m.io(0xFFFF) = 0x10;
        }
        gb_run_cycles(m.ctx, 40);
        // The button state is a global shared by the tests, so it is put back before the checks. A
        // cleared bit means pressed.
        g_joypad_buttons = 0xFF;
        EXPECT_EQ(m.ctx->stop_mode_active, 0);
        EXPECT_GE(m.ctx->a, 1);
    }
}

TEST(RunLoop, FinishedFrameReturnsAtOnceAndKeepsBudget) {
    CpuMachine m({0x18, 0xFE});
    m.ctx->frame_done = 1;
    // The values 123 and 7 are markers: a call that set up its own budget before testing
    // frame_done would overwrite them.
    m.ctx->run_budget = 123;
    m.ctx->run_budget_start = 7;
    const uint32_t before = m.ctx->cycles;
    EXPECT_EQ(gb_run_cycles(m.ctx, 70224), 0u);
    EXPECT_EQ(m.ctx->cycles, before);
    EXPECT_EQ(m.ctx->run_budget, 123u);
    EXPECT_EQ(m.ctx->run_budget_start, 7u);
}

TEST(RunLoop, BudgetEndsTheRunAndIsRestored) {
    CpuMachine m({0x00, 0x18, 0xFD});  // NOP; JR -3
    const uint32_t ran = gb_run_cycles(m.ctx, 1000);
    EXPECT_GE(ran, 1000u);
    // The budget is checked between instructions, so a run may overshoot, but by less than one
    // turn of the loop, which is NOP 4 + JR 12 = 16 cycles.
    EXPECT_LT(ran, 1000u + 16);
    EXPECT_EQ(m.ctx->run_budget, 0u);
}

TEST(RunLoop, ResetFrameCountsOnlyFramesThatRan) {
    CpuMachine m({0x18, 0xFE});
    m.ctx->frame_cycles = 0;
    // No cycles have run since the last reset, so this one must not count as a frame; the one
    // after 100 cycles must.
    gb_reset_frame(m.ctx);
    EXPECT_EQ(m.ctx->completed_frames, 0u);
    gb_run_cycles(m.ctx, 100);
    gb_reset_frame(m.ctx);
    EXPECT_EQ(m.ctx->completed_frames, 1u);
    EXPECT_EQ(m.ctx->frame_cycles, 0u);
    EXPECT_EQ(m.ctx->frame_done, 0);
}

TEST(RunLoop, DebugStepRunsOneInstructionOrOneIdleTick) {
    CpuMachine m({0x3C, 0x3C, 0x76, 0x00});
    m.ctx->a = 0;
    EXPECT_EQ(gb_debug_step(m.ctx, 1), 4u);
    EXPECT_EQ(m.ctx->a, 1);
    EXPECT_EQ(m.ctx->pc, 0x0151);
    EXPECT_EQ(m.ctx->single_step, 0);
    gb_debug_step(m.ctx, 0);
    gb_debug_step(m.ctx, 0);  // HALT
    EXPECT_EQ(m.ctx->halted, 1);
    // The halted machine advances by a tick of 4 cycles and pc stays behind the HALT at 0153.
    EXPECT_EQ(gb_debug_step(m.ctx, 0), 4u);
    EXPECT_EQ(m.ctx->pc, 0x0153);
}

} // namespace
