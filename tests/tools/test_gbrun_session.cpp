// The runner's verdicts and a test ROM that reports only on screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/shared_files.h"
#include "tools/gbrun/gbrun_session.h"

namespace {

// Declares cartridge RAM in the header so that the context has some for the verdict test to fill.
// The rest stays zero, as that test executes no program.
std::vector<uint8_t> image_with_ram() {
    std::vector<uint8_t> rom(0x8000, 0);
    rom[0x147] = 0x03;  // MBC1 + RAM + battery
    rom[0x149] = 0x02;  // 8 KiB
    return rom;
}

// Owns one context for the length of a scope. Each case builds its own, so RAM bytes written for
// one case cannot reach the next.
struct Machine {
    GBContext* ctx;
    Machine() {
        std::vector<uint8_t> rom = image_with_ram();
        ctx = gb_context_create(nullptr);
        gb_context_load_rom(ctx, rom.data(), rom.size());
        gb_context_reset(ctx, true);
    }
    ~Machine() { gb_context_destroy(ctx); }
};

TEST(GbrunVerdict, BlarggSerialAndCartridgeRam) {
    // In RAM, A000 holds the status, A001 to A003 the signature DE B0 61, and the zero-terminated
    // text starts at A004. Status 80 means still running, 00 a pass, and another value is the
    // failure code. The last case has a passing status but a wrong third signature byte, so it
    // must stay pending.
    struct Case {
        const char* name;
        std::string serial;
        std::vector<uint8_t> ram;  // from A000
        GbrunVerdict verdict;
        const char* reason_part;
    } cases[] = {
        {"serial pass", "cpu_instrs\n\n01:ok\n\nPassed all tests\n", {}, GbrunVerdict::pass, "Passed all tests"},
        {"serial fail", "03-op sp,hl\n\nFailed #2\n", {}, GbrunVerdict::fail, "Failed #2"},
        {"serial still running", "01:ok ", {}, GbrunVerdict::pending, ""},
        {"RAM pass", "", {0x00, 0xDE, 0xB0, 0x61, 'o', 'k', 0}, GbrunVerdict::pass, "result 00: ok"},
        {"RAM failure code", "", {0x03, 0xDE, 0xB0, 0x61, 'b', 'a', 'd', 0}, GbrunVerdict::fail, "result 03: bad"},
        {"RAM still running", "", {0x80, 0xDE, 0xB0, 0x61}, GbrunVerdict::pending, ""},
        {"RAM without signature", "", {0x00, 0xDE, 0xB0, 0x00}, GbrunVerdict::pending, ""},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Machine m;
        // The longest RAM case writes eight bytes, so this keeps the loop below within the buffer.
        ASSERT_GE(m.ctx->eram_size, 8u);
        for (size_t i = 0; i < t.ram.size(); ++i) m.ctx->eram[i] = t.ram[i];
        std::string reason;
        EXPECT_EQ(gbrun_blargg_verdict(m.ctx, t.serial, &reason), t.verdict);
        // An empty reason_part is found in any string, so the pending cases place no demand on the
        // reason.
        EXPECT_NE(reason.find(t.reason_part), std::string::npos) << reason;
    }
}

// Byte 0143 is the colour flag: 80 marks a game that also runs on the older model, C0 one for
// colour only. Both select model 1, and 0 selects model 0.
TEST(GbrunVerdict, DefaultModelFromHeader) {
    std::vector<uint8_t> rom(0x8000, 0);
    EXPECT_EQ(gbrun_default_model(rom), 0);
    rom[0x143] = 0x80;
    EXPECT_EQ(gbrun_default_model(rom), 1);
    rom[0x143] = 0xC0;
    EXPECT_EQ(gbrun_default_model(rom), 1);
}

// A valid 32 KiB image whose program at 0150 is `code` (entry 0100 jumps there).
std::vector<uint8_t> program(std::initializer_list<uint8_t> code) {
    std::vector<uint8_t> rom(0x8000, 0);
    // NOP, then JP 0150 with the address low byte first.
    const uint8_t entry[4] = {0x00, 0xC3, 0x50, 0x01};
    std::copy(entry, entry + 4, rom.begin() + 0x100);
    std::copy(code.begin(), code.end(), rom.begin() + 0x150);
    uint8_t x = 0;
    // The header checksum covers 0134 to 014C. Those 25 bytes are all zero here, so each step
    // subtracts 1 and the result is E7 for every program, since the code starts after that range.
    for (int i = 0x134; i <= 0x14C; ++i) x = static_cast<uint8_t>(x - rom[i] - 1);
    rom[0x14D] = x;
    return rom;
}

TEST(GbrunRun, BreakpointVerdicts) {
    struct Case {
        const char* name;
        GbrunExpect expect;
        std::vector<uint8_t> regs;  // B C D E H L before the LD B,B
        GbrunVerdict verdict;
        const char* reason_part;
    } cases[] = {
        {"mooneye pass", GbrunExpect::mooneye, {3, 5, 8, 13, 21, 34}, GbrunVerdict::pass, "B=03 C=05 D=08 E=0D H=15 L=22"},
        {"mooneye failure", GbrunExpect::mooneye, {0x42, 0x42, 0x42, 0x42, 0x42, 0x42}, GbrunVerdict::fail, "failure registers"},
        {"mooneye other values", GbrunExpect::mooneye, {3, 5, 8, 13, 21, 0}, GbrunVerdict::fail, "unexpected"},
        {"plain breakpoint", GbrunExpect::breakpoint, {0, 0, 0, 0, 0, 0}, GbrunVerdict::pass, "breakpoint reached"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // LD B..L with the values, a taken JR to the next byte, LD B,B, JR -2.
        std::vector<uint8_t> image = program({0x06, t.regs[0], 0x0E, t.regs[1], 0x16, t.regs[2], 0x1E, t.regs[3],
                                              0x26, t.regs[4], 0x2E, t.regs[5], 0x18, 0x00, 0x40, 0x18, 0xFE});
        GbrunSession session;
        session.expect = t.expect;
        std::string error;
        ASSERT_TRUE(gbrun_open(&session, image, 0, &error)) << error;
        gbrun_run(&session, 5);
        EXPECT_EQ(session.verdict, t.verdict);
        EXPECT_NE(session.reason.find(t.reason_part), std::string::npos) << session.reason;
        // The six loads fill 0150 to 015B and the JR takes 015C and 015D, so LD B,B sits at 015E.
        // Execution must stop there and not in the loop behind it.
        EXPECT_EQ(session.ctx->pc, 0x015E);
        // The limit is five frames, but the breakpoint ends the run within the first, which still
        // counts as one.
        EXPECT_EQ(session.frames_run, 1u);
        gbrun_close(&session);
    }
}

TEST(GbrunRun, SerialBytesAreCollectedAndEchoed) {
    // SB = 'A', SC = 81 (internal clock), then wait.
    std::vector<uint8_t> image = program({0x3E, 0x41, 0xE0, 0x01, 0x3E, 0x81, 0xE0, 0x02, 0x18, 0xFE});
    GbrunSession session;
    session.echo_serial = true;
    std::string error;
    ASSERT_TRUE(gbrun_open(&session, image, 0, &error)) << error;
    // Capturing has to begin before the run, since the echo is written while the program executes.
    testing::internal::CaptureStdout();
    gbrun_run(&session, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "A");
    EXPECT_EQ(session.serial_text, "A");
    EXPECT_EQ(session.verdict, GbrunVerdict::pending);  // no expectation, no verdict
    EXPECT_EQ(session.frames_run, 2u);
    gbrun_close(&session);
}

TEST(GbrunRun, FrameLimitWithoutVerdictFails) {
    GbrunSession session;
    session.expect = GbrunExpect::blargg;
    std::string error;
    // JR -2 jumps to itself, so the program never reports. With an expectation set, reaching the
    // limit turns pending into a failure; in the serial test above, which sets none, the verdict
    // stays pending.
    ASSERT_TRUE(gbrun_open(&session, program({0x18, 0xFE}), 1, &error)) << error;
    gbrun_run(&session, 3);
    EXPECT_EQ(session.verdict, GbrunVerdict::fail);
    EXPECT_EQ(session.reason, "frame limit reached (3 frames) without a verdict");
    gbrun_close(&session);
}

// Text of the background map as the test ROMs' font writes it (tile = ASCII).
std::string screen_text(const GBContext* ctx) {
    std::string text;
    for (int row = 0; row < 18; ++row) {
        for (int col = 0; col < 20; ++col) {
            // Offset 1800 in VRAM is the map at 9800, which is 32 tiles wide with 20 by 18 read
            // here. Row 1, column 2 is at 1822. Scrolling is not taken into account.
            uint8_t t = ctx->vram[0x1800 + row * 32 + col];
            // Tile numbers outside printable ASCII become spaces, so graphics cannot garble the
            // text. The newline after each row means that a word split across two rows is not
            // found.
            text.push_back(t >= 0x20 && t < 0x7F ? static_cast<char>(t) : ' ');
        }
        text.push_back('\n');
    }
    return text;
}

// Test ROMs that report on screen only. interrupt_time measures interrupt
// latency in both speeds against the sound unit's clock, so it needs the
// sound unit and the colour model.
TEST(GbrunRoms, ScreenReportsPass) {
    struct Case {
        const char* file;
        int model;
        bool audio;
    } cases[] = {
        {"testroms/blargg/halt_bug.gb", 0, false},
        {"testroms/blargg/halt_bug.gb", 1, false},
        {"testroms/blargg/interrupt_time/interrupt_time.gb", 1, true},
    };
    for (const Case& c : cases) {
        // An absent file skips and leaves the whole test, not just this case, so the cases after
        // it do not run either.
        GB_REQUIRE_SHARED(path, c.file);
        SCOPED_TRACE(std::string(c.file) + (c.model ? " cgb" : " dmg"));
        std::vector<uint8_t> image;
        std::string error;
        ASSERT_TRUE(gbrun_load_image(path, &image, &error)) << error;
        GbrunSession session;
        // Set before gbrun_open, like the other options in these tests, so that the session is
        // opened with it.
        session.audio = c.audio;
        ASSERT_TRUE(gbrun_open(&session, image, c.model, &error)) << error;
        std::string text;
        // Stops at the first frame that shows either word. A ROM that shows neither runs out after
        // 300 frames and fails the check below, which prints the last screen.
        for (int frame = 0; frame < 300; ++frame) {
            gbrun_run_frame(&session);
            text = screen_text(session.ctx);
            if (text.find("Passed") != std::string::npos || text.find("Failed") != std::string::npos) break;
        }
        // The text is a copy of the screen, so the session can be closed before the check.
        gbrun_close(&session);
        EXPECT_NE(text.find("Passed"), std::string::npos) << text;
    }
}

} // namespace
