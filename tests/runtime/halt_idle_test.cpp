// A halted or stopped processor jumps ahead to the next moment anything could
// wake it. Every wake source, model and speed must give what 4-cycle idle
// steps give: the same wake-up cycle, interrupt service and machine state
// after every run, whatever the run budgets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ppu/ppu.h"
#include "runtime/gbrt.h"
#include "runtime/gbrt_hash.h"

namespace {

// Loops placed after the set-up code.
const std::vector<uint8_t> kHaltWithInterrupts = {0xFB, 0x76, 0x00, 0x04, 0x18, 0xFA};  // EI; HALT; NOP; INC B; JR
// Without EI a wake-up runs no handler, so nothing but the program clears IF. The jump of -8 goes
// back to the XOR A, which empties IF before each HALT; if it landed on the HALT, the bit that
// ended the last one would end the next at once.
const std::vector<uint8_t> kHaltInterruptsOff = {0xAF, 0xE0, 0x0F, 0x76, 0x00,
                                                 0x04, 0x18, 0xF8};  // XOR A; LDH (0F),A; HALT; NOP; INC B; JR
// The zero after 0x10 is the second byte of STOP, not a NOP of its own.
const std::vector<uint8_t> kStopWithInterrupts = {0xFB, 0x10, 0x00, 0x04, 0x18, 0xFA};  // EI; STOP; INC B; JR
// LD A,sc; LDH (02),A; EI; HALT; NOP; INC B; JR: a new transfer after every wake-up.
std::vector<uint8_t> serial_loop(uint8_t sc) { return {0x3E, sc, 0xE0, 0x02, 0xFB, 0x76, 0x00, 0x04, 0x18, 0xF6}; }
// With bit 0 of FF4D set, STOP switches the speed of a colour machine instead of stopping it. This
// part has no jump: it runs once and falls into the loop.
const std::vector<uint8_t> kDoubleSpeed = {0x3E, 0x01, 0xE0, 0x4D, 0x10, 0x00};        // LD A,1; LDH (4D),A; STOP

// One program and machine set-up, played twice by the test. The writes are applied in list order,
// so a register may appear twice, as LCDC does in the case that turns the screen off and on again.
struct Case {
    const char* name;
    uint32_t model;
    bool double_speed;
    std::vector<std::pair<uint16_t, uint8_t>> writes;  // registers set before the run
    std::vector<uint8_t> loop;
};

// Each interrupt handler counts its calls in high RAM (FF80 + bit).
std::vector<uint8_t> make_rom(const Case& c) {
    std::vector<uint8_t> rom(0x8000, 0x00);
    for (int bit = 0; bit < 5; ++bit) {
        const uint8_t counter = static_cast<uint8_t>(0x80 + bit);
        // PUSH AF; LDH A,(counter); INC A; LDH (counter),A; POP AF; RETI. These 8 bytes fill the
        // gap between two vectors, so a longer handler would be overwritten by the next one. The
        // timer's, bit 2, sits at 0x50 and counts in FF82.
        const uint8_t handler[8] = {0xF5, 0xF0, counter, 0x3C, 0xE0, counter, 0xF1, 0xD9};
        std::memcpy(&rom[0x40 + 8 * bit], handler, 8);
    }
    const uint8_t entry[4] = {0x00, 0xC3, 0x50, 0x01};
    std::memcpy(&rom[0x100], entry, 4);
    rom[0x143] = c.model == 1 ? 0x80 : 0x00;
    // With the 6 bytes of the speed switch in front, the loop starts at 0x156 instead of 0x150.
    // Its jump is relative, so it works at either address.
    size_t at = 0x150;
    if (c.double_speed) {
        for (uint8_t b : kDoubleSpeed) rom[at++] = b;
    }
    for (uint8_t b : c.loop) rom[at++] = b;
    return rom;
}

// The state after one budget. A field not filled in run() stays zero in both lists and compares
// equal, so a new one has to be set there too.
struct Record {
    uint32_t cycles, ran;
    uint16_t pc, sp, div;
    uint8_t b, if_reg, tima, tima_reload, halted, stop_mode, ime, stopped, frame_done, double_speed;
    uint8_t mode, line, ly, stat, sb, sc;
    uint32_t dot;
    uint64_t hram;

    bool operator==(const Record&) const = default;
};

// Plays the case on a fresh context and returns one record per budget. short_halt picks the
// 4-cycle idle steps; the rest is the same for both settings, so a difference points to how idle
// time is passed.
std::vector<Record> run(const Case& c, bool short_halt) {
    std::vector<Record> out;
    gbrt_exact.short_halt = short_halt;
    std::vector<uint8_t> rom = make_rom(c);
    GBConfig config{};
    config.model = c.model;
    config.serial_enabled = 1;
    GBContext* ctx = gb_context_create(&config);
    EXPECT_NE(ctx, nullptr);
    if (!ctx) return out;
    gb_context_load_rom(ctx, rom.data(), rom.size());
    gb_context_reset(ctx, true);
    ctx->pc = 0x0150;
    for (auto [address, value] : c.writes) gb_write8(ctx, address, value);
    // Whole frames mixed with budgets that end between 4-cycle steps, then
    // runs short enough that a wake-up a few cycles late shows at their end.
    std::vector<uint32_t> budgets = {70224, 1001, 70224, 333, 3, 70224, 9999, 4, 70224, 50000, 70224, 7, 70224};
    const uint32_t short_runs[] = {24, 28, 21, 40};
    // The index is the list's own length modulo 4. Thirteen budgets stand above, so the first
    // short run is 28 cycles, then 21, 40 and 24. Those four make 113, so covering three frames
    // takes roughly 7,460 runs.
    for (uint32_t total = 0; total < 3 * 70224; total += short_runs[budgets.size() % 4]) {
        budgets.push_back(short_runs[budgets.size() % 4]);
    }
    for (uint32_t budget : budgets) {
        // A budget can end in the middle of a frame, and the next run then carries on with it; the
        // reset is for a finished one.
        if (ctx->frame_done) gb_reset_frame(ctx);
        // Cleared each time, so the flag recorded below tells about this run alone.
        ctx->stopped = 0;
        Record r{};
        r.ran = gb_run_cycles(ctx, budget);
        gb_sync(ctx);
        r.cycles = ctx->cycles;
        r.pc = ctx->pc;
        r.sp = ctx->sp;
        r.div = ctx->div_counter;
        r.b = ctx->b;
        r.if_reg = ctx->io[0x0F];
        r.tima = ctx->io[0x05];
        r.tima_reload = ctx->tima_reload;
        r.halted = ctx->halted;
        r.stop_mode = ctx->stop_mode_active;
        r.ime = ctx->ime;
        r.stopped = ctx->stopped;
        r.frame_done = ctx->frame_done;
        r.double_speed = ctx->cgb_double_speed;
        r.mode = static_cast<uint8_t>(ctx->ppu->mode);
        r.line = ctx->ppu->line;
        r.ly = ctx->ppu->ly;
        r.stat = ctx->ppu->stat;
        r.dot = ctx->ppu->dot;
        r.sb = ctx->io[0x01];
        r.sc = ctx->io[0x02];
        // Covers FF80 to FFFE, which takes in the handlers' counters: an interrupt served once too
        // often, or by the wrong handler, changes the hash.
        r.hram = gbrt_fnv1a64(ctx->hram, 0x7F);
        out.push_back(r);
    }
    gb_context_destroy(ctx);
    gbrt_exact.short_halt = false;
    return out;
}

TEST(HaltIdle, JumpsMatchFourCycleSteps) {
    const uint16_t IE = 0xFFFF, TAC = 0xFF07, TMA = 0xFF06, STAT = 0xFF41, LYC = 0xFF45, LCDC = 0xFF40;
    // IE bits 0 to 3 enable VBlank, STAT, timer and serial; STAT bits 3 to 6 pick HBlank, VBlank,
    // OAM and LY=LYC. TMA 0xF0 with TAC 0x05 overflows every 16 ticks of 16 cycles, 256 in all,
    // while 0x80 with 0x04 needs 128 ticks of 1024, longer than a frame.
    const Case cases[] = {
        {"VBlank, DMG", 0, false, {{IE, 0x01}}, kHaltWithInterrupts},
        {"VBlank, CGB", 1, false, {{IE, 0x01}}, kHaltWithInterrupts},
        {"VBlank, CGB double speed", 1, true, {{IE, 0x01}}, kHaltWithInterrupts},
        {"no interrupt enabled: only frame ends", 1, false, {{IE, 0x00}}, kHaltWithInterrupts},
        {"VBlank and a slow timer, CGB", 1, false, {{IE, 0x05}, {TMA, 0x80}, {TAC, 0x04}}, kHaltWithInterrupts},
        {"fast timer, DMG", 0, false, {{IE, 0x04}, {TMA, 0xF0}, {TAC, 0x05}}, kHaltWithInterrupts},
        {"timer, double speed", 1, true, {{IE, 0x04}, {TMA, 0xC0}, {TAC, 0x06}}, kHaltWithInterrupts},
        {"timer running but not enabled in IE", 1, false, {{IE, 0x01}, {TMA, 0xFE}, {TAC, 0x05}},
         kHaltWithInterrupts},
        {"LY=LYC 0", 1, false, {{IE, 0x03}, {STAT, 0x40}, {LYC, 0}}, kHaltWithInterrupts},
        {"LY=LYC 1", 0, false, {{IE, 0x03}, {STAT, 0x40}, {LYC, 1}}, kHaltWithInterrupts},
        {"LY=LYC 77, double speed", 1, true, {{IE, 0x02}, {STAT, 0x40}, {LYC, 77}}, kHaltWithInterrupts},
        {"LY=LYC 143", 1, false, {{IE, 0x03}, {STAT, 0x40}, {LYC, 143}}, kHaltWithInterrupts},
        {"LY=LYC 144", 0, false, {{IE, 0x02}, {STAT, 0x40}, {LYC, 144}}, kHaltWithInterrupts},
        {"LY=LYC 153", 1, false, {{IE, 0x02}, {STAT, 0x40}, {LYC, 153}}, kHaltWithInterrupts},
        {"LYC beyond the frame", 1, false, {{IE, 0x03}, {STAT, 0x40}, {LYC, 200}}, kHaltWithInterrupts},
        {"LY=LYC and OAM sources", 1, false, {{IE, 0x03}, {STAT, 0x60}, {LYC, 95}}, kHaltWithInterrupts},
        {"HBlank source", 0, false, {{IE, 0x02}, {STAT, 0x08}}, kHaltWithInterrupts},
        {"VBlank source", 0, false, {{IE, 0x02}, {STAT, 0x10}}, kHaltWithInterrupts},
        {"VBlank and LY=LYC sources", 1, false, {{IE, 0x02}, {STAT, 0x50}, {LYC, 100}}, kHaltWithInterrupts},
        {"VBlank and LY=LYC 150 sources", 0, false, {{IE, 0x02}, {STAT, 0x50}, {LYC, 150}}, kHaltWithInterrupts},
        {"VBlank source, double speed", 1, true, {{IE, 0x02}, {STAT, 0x10}}, kHaltWithInterrupts},
        {"OAM source", 1, false, {{IE, 0x02}, {STAT, 0x20}}, kHaltWithInterrupts},
        {"serial, CGB fast clock", 1, false, {{IE, 0x09}}, serial_loop(0x83)},
        {"serial, DMG", 0, false, {{IE, 0x08}}, serial_loop(0x81)},
        {"serial, double speed", 1, true, {{IE, 0x08}}, serial_loop(0x83)},
        {"interrupts off: wake without service", 0, false, {{IE, 0x01}}, kHaltInterruptsOff},
        {"interrupts off, double speed", 1, true, {{IE, 0x03}, {STAT, 0x40}, {LYC, 50}}, kHaltInterruptsOff},
        {"LCD off, timer", 1, false, {{LCDC, 0x11}, {IE, 0x04}, {TMA, 0x00}, {TAC, 0x04}}, kHaltWithInterrupts},
        {"LCD off, nothing to wake", 0, false, {{LCDC, 0x11}, {IE, 0x00}}, kHaltWithInterrupts},
        {"first line after the LCD is switched on", 1, false, {{LCDC, 0x11}, {LCDC, 0x91}, {IE, 0x03}, {STAT, 0x40}},
         kHaltWithInterrupts},
        {"STOP mode, VBlank", 0, false, {{IE, 0x01}}, kStopWithInterrupts},
        {"STOP mode, nothing to wake", 1, false, {{IE, 0x00}}, kStopWithInterrupts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Record> jumped = run(c, false);
        std::vector<Record> stepped = run(c, true);
        ASSERT_EQ(jumped.size(), stepped.size());
        for (size_t i = 0; i < jumped.size(); ++i) {
            // Stops at the first difference, since later records inherit it. ASSERT leaves the
            // whole test, so the cases after this one do not run. The unary plus prints b as a
            // number, not a character.
            ASSERT_TRUE(jumped[i] == stepped[i])
                << "run " << i << ": cycles " << jumped[i].cycles << " vs " << stepped[i].cycles << ", pc "
                << jumped[i].pc << " vs " << stepped[i].pc << ", b " << +jumped[i].b << " vs " << +stepped[i].b;
        }
        // The program must have idled and woken, or the comparison says little.
        EXPECT_NE(stepped.front().cycles, stepped.back().cycles);
    }
}

}  // namespace
