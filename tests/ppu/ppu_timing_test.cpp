// Dot-level timing of the LCD controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ppu_machine.h"

namespace {

// What the program sees at each dot of one line (sample d is taken after d
// dots of the line have passed).
struct LineTrace {
    // Both vectors are indexed by dot and grow together, so entry d of each belongs to the same
    // moment.
    std::vector<uint8_t> stat_mode, ly;
};

// Each sample is taken before its tick, so entry 0 is the state on entry and the machine ends up
// `dots` further on. With the default 456, an ordinary line leaves it at the start of the next
// one.
LineTrace trace_line(PpuMachine& m, int dots = 456) {
    LineTrace t;
    for (int d = 0; d < dots; ++d) {
        t.stat_mode.push_back(m.stat_mode_shown());
        t.ly.push_back(m.io[0x44]);
        m.tick(1);
    }
    return t;
}

struct Span {
    int from, to;  // inclusive dots
    uint8_t value;
};

// Dots outside the spans are not checked, and spans must stay inside `seen` because operator[] has
// no bounds check. A failed ASSERT leaves this helper only, so the calling test carries on with
// its next statement.
void expect_spans(const std::vector<uint8_t>& seen, const std::vector<Span>& spans, const std::string& what) {
    for (const Span& s : spans)
        for (int d = s.from; d <= s.to; ++d)
            ASSERT_EQ(seen[d], s.value) << what << " at dot " << d;
}

} // namespace

TEST(PpuTiming, TransferAndHBlankLengthFollowScx) {
    struct Case {
        uint8_t scx;
        // The transfer grows by SCX modulo 8 and HBlank gives up the same dots, since both share
        // the 376 dots left after the first 80. SCX 5 gives 172 + 5 = 177 and 376 - 177 = 199; SCX
        // 8 is a whole tile and costs nothing.
        int transfer, hblank;
    } cases[] = {{0, 172, 204}, {5, 177, 199}, {7, 179, 197}, {8, 172, 204}};
    for (const Case& c : cases) {
        auto m = make_machine();
        m->write(0xFF43, c.scx);
        m->to_line(10);
        m->tick(456);
        EXPECT_EQ(m->ppu.transfer_length, c.transfer) << "SCX " << int(c.scx);
        EXPECT_EQ(m->ppu.hblank_length, c.hblank) << "SCX " << int(c.scx);
        EXPECT_EQ(m->ppu.line, 11);
        EXPECT_EQ(m->ppu.dot, 0u);
    }
}

TEST(PpuTiming, StatModeAndLyPerDotOnKeyLines) {
    struct Case {
        int line;
        std::vector<Span> modes, lys;
    } cases[] = {
        // Line 0 shows mode 2 from dot 0; lines 1-143 show 0 for dots 0-3.
        {0, {{0, 82, 2}, {83, 252, 3}, {253, 455, 0}}, {{0, 454, 0}, {455, 455, 1}}},
        {1, {{0, 3, 0}, {4, 82, 2}, {83, 252, 3}, {253, 455, 0}}, {{0, 454, 1}, {455, 455, 2}}},
        {143, {{0, 3, 0}, {4, 82, 2}, {83, 252, 3}, {253, 455, 0}}, {{0, 455, 143}}},
        {144, {{0, 455, 1}}, {{0, 455, 144}}},
        {153, {{0, 455, 1}}, {{0, 3, 153}, {4, 455, 0}}},
    };
    for (const Case& c : cases) {
        auto m = make_machine();
        m->to_line(c.line);
        LineTrace t = trace_line(*m);
        expect_spans(t.stat_mode, c.modes, "line " + std::to_string(c.line) + " STAT mode");
        expect_spans(t.ly, c.lys, "line " + std::to_string(c.line) + " LY");
    }
}

TEST(PpuTiming, SpritesMakeTheTransferLonger) {
    struct Case {
        const char* name;
        std::vector<uint8_t> xs;  // OAM X of sprites on line 20
        uint8_t scx;
        // Each sprite costs 6 dots, and the first one in a tile column adds 5 minus its offset in
        // the tile, (X + SCX) % 8, but not less than 0. X 11 has offset 3, so 6 + 2 = 8; X 4 under
        // SCX 3 has offset 7, so just 6. X 0 pays the full 11 at either scroll. The SCX 3 rows
        // start from 172 + 3 = 175.
        int transfer;
    } cases[] = {
        {"none", {}, 0, 172},
        {"at column 0", {8}, 0, 172 + 11},
        {"three pixels into a tile", {11}, 0, 172 + 8},
        {"six pixels into a tile: no extra wait", {14}, 0, 172 + 6},
        {"two in one tile column pay the extra once", {8, 9}, 0, 172 + 11 + 6},
        {"at X 0, off screen", {0}, 0, 172 + 11},
        {"at X 0 the whole fetch whatever the scroll", {0}, 3, 175 + 11},
        {"at X 4 under scroll 3", {4}, 3, 175 + 6},
        {"scroll shifts the tile column", {8}, 3, 175 + 8},
        {"X 168 never starts", {168}, 0, 172},
        {"ten in separate tiles", {8, 24, 40, 56, 72, 88, 104, 120, 136, 152}, 0, 172 + 110},
    };
    for (const Case& c : cases) {
        auto m = make_machine();
        for (size_t i = 0; i < c.xs.size(); ++i) m->sprite(static_cast<int>(i), 16 + 20, c.xs[i], 0, 0);
        m->write(0xFF40, 0x93);  // sprites on
        m->write(0xFF43, c.scx);
        m->to_line(20);
        m->tick(456);
        EXPECT_EQ(m->ppu.transfer_length, c.transfer) << c.name;
        EXPECT_EQ(m->ppu.hblank_length, 376 - c.transfer) << c.name;
    }
}

// All forty sprites are counted, with no cut at ten. They are 4 pixels apart, so they fall in
// pairs into 20 tile columns; at 11 + 6 dots a pair they add 340 to the 172, which overruns the
// 376 dots that transfer and HBlank normally share.
TEST(PpuTiming, FortySpritesOnOneLineLeaveNoHBlank) {
    auto m = make_machine();
    for (int i = 0; i < 40; ++i) m->sprite(i, 16 + 30, static_cast<uint8_t>(8 + i * 4), 0, 0);
    m->write(0xFF40, 0x93);
    m->to_line(30);
    m->tick(80);
    EXPECT_EQ(m->ppu.sprite_count, 40);
    uint32_t dots = 80;
    // This line does not last 456 dots, so its end is found by single steps; `dots` starts at 80
    // to count those already run.
    while (m->ppu.line == 30) {
        m->tick(1);
        ++dots;
    }
    EXPECT_GE(m->ppu.transfer_length, 376);
    EXPECT_EQ(m->ppu.hblank_length, 0);
    EXPECT_EQ(dots, 80u + m->ppu.transfer_length) << "line ends right after the transfer";
}

TEST(PpuTiming, SpritesCostNothingWithObjectsOffOnMonochrome) {
    for (int model : {0, 1}) {
        for (bool compat : {false, true}) {
            // Compatibility mode is tried with the colour model alone.
            if (model == 0 && compat) continue;
            auto m = make_machine(model, compat);
            m->sprite(0, 16 + 20, 8, 0, 0);
            m->write(0xFF40, 0x91);  // objects off
            m->to_line(20);
            m->tick(456);
            // The colour model fetches them whatever LCDC bit 1 says, in compatibility mode too.
            EXPECT_EQ(m->ppu.transfer_length, model == 1 ? 183 : 172) << "model " << model << " compat " << compat;
        }
    }
}

TEST(PpuTiming, WindowStartCostsSixDots) {
    struct Case {
        uint8_t wx, scx;
        // A window that starts adds 6 dots, wherever WX lies from 0 to 166; at 167 it does not
        // start. WX 0 with a fine scroll is the exception: SCX 3 gives 175 + 5, one dot less than
        // the usual cost.
        int transfer;
    } cases[] = {
        {7, 0, 178}, {50, 0, 178}, {166, 0, 178}, {167, 0, 172}, {3, 0, 178}, {0, 0, 178}, {0, 3, 175 + 5},
    };
    for (const Case& c : cases) {
        auto m = make_machine();
        m->write(0xFF40, 0xB1);  // window on
        m->write(0xFF4A, 0);
        m->write(0xFF4B, c.wx);
        m->write(0xFF43, c.scx);
        m->to_line(5);
        m->tick(456);
        EXPECT_EQ(m->ppu.transfer_length, c.transfer) << "WX " << int(c.wx) << " SCX " << int(c.scx);
    }
}

TEST(PpuTiming, WindowNeedsWyMatchOnThisFrame) {
    auto m = make_machine();
    m->write(0xFF40, 0xB1);
    m->write(0xFF4A, 40);
    m->write(0xFF4B, 7);
    m->to_line(39);
    m->tick(456);
    EXPECT_EQ(m->ppu.transfer_length, 172);
    m->tick(456);
    EXPECT_EQ(m->ppu.transfer_length, 178);
    EXPECT_EQ(m->ppu.window_line, 1);
}

TEST(PpuTiming, FrameIs70224DotsWithTheLcdOn) {
    auto m = make_machine();
    m->to_frame_start();
    uint32_t dots = 0;
    int vblanks = 0;
    uint32_t first = 0;
    // The dot limit makes a missing VBlank fail the count after the loop instead of hanging. Three
    // VBlanks need at most about 3 * 70224 = 210672 dots, well below it.
    while (vblanks < 3 && dots < 300000) {
        // Clearing the request register before each tick means that a set bit 0 was raised by
        // exactly this dot.
        m->if_reg() = 0;
        m->tick(1);
        ++dots;
        if (m->if_reg() & 1) {
            if (vblanks == 1) {
                EXPECT_EQ(dots - first, 70224u);
            }
            if (vblanks == 2) {
                EXPECT_EQ(dots - first, 2 * 70224u);
            }
            // The first VBlank is the reference point, so the time from the frame start to it does
            // not enter the measurement. A frame is 154 lines of 456 dots.
            if (vblanks == 0) first = dots;
            ++vblanks;
            EXPECT_TRUE(m->ctx.frame_done);
            // Both frame flags are reset by hand, so the check at the next VBlank sees a newly set
            // flag and not the old one.
            m->ctx.frame_done = 0;
            ppu_clear_frame_ready(&m->ppu);
        }
    }
    EXPECT_EQ(vblanks, 3);
}

TEST(PpuTiming, StartupLineAfterLcdOnIs452Dots) {
    auto m = make_machine();
    m->to_line(50);
    m->restart_lcd();
    EXPECT_EQ(m->ppu.startup_phase, 1);
    EXPECT_EQ(m->io[0x44], 0);
    LineTrace t = trace_line(*m, 452);
    // The start-up line shows mode 0 where an ordinary line shows mode 2, and mode 3 begins at dot
    // 79 instead of 83 and ends one dot earlier, at 251.
    expect_spans(t.stat_mode, {{0, 78, 0}, {79, 251, 3}, {252, 451, 0}}, "start-up line STAT mode");
    expect_spans(t.ly, {{0, 451, 0}}, "start-up line LY");
    EXPECT_EQ(m->ppu.line, 1);
    EXPECT_EQ(m->ppu.mode, 2u);
    EXPECT_EQ(m->ppu.startup_phase, 0);
    // The following line is ordinary, and VBlank comes after line 143 as usual.
    m->tick(456 * 143);
    EXPECT_EQ(m->ppu.line, 144);
    EXPECT_EQ(m->ppu.mode, 1u);
}

TEST(PpuTiming, LcdOffStopsTimeAndClearsTheLine) {
    auto m = make_machine();
    m->to_line(70);
    m->tick(100);
    // 0x11 is the usual 0x91 with bit 7, the LCD enable, cleared.
    m->write(0xFF40, 0x11);
    EXPECT_EQ(m->io[0x44], 0);
    EXPECT_EQ(m->stat_mode_shown(), 0);
    EXPECT_EQ(m->ctx.lcd_off, 1);
    PPUState before = m->ppu;
    m->tick(5000);
    // The whole block is compared byte for byte, so a counter that moved anywhere in it during the
    // 5000 dots would show up.
    EXPECT_EQ(std::memcmp(&before, &m->ppu, sizeof(PPUState)), 0);
    // With the display off no event is pending, which the horizon reports as the largest 32-bit
    // value.
    EXPECT_EQ(ppu_cycles_until_next_event(&m->ppu, &m->ctx), 0xFFFFFFFFu);
}

// Counts STAT interrupt requests over whole lines.
struct StatIrqCase {
    const char* name;
    uint8_t enables;  // STAT bits 3-6
    // 0xFF matches no line, as LY stops at 153, so cases that test other sources use it to keep
    // the coincidence out.
    uint8_t lyc;
    int model;
    int first_line, lines;
    std::vector<std::pair<int, int>> expected;  // (line, dot) of each request
};

class PpuStatInterrupt : public ::testing::TestWithParam<StatIrqCase> {};

TEST_P(PpuStatInterrupt, RequestsOnRisingEdgesOnly) {
    const StatIrqCase& c = GetParam();
    auto m = make_machine(c.model);
    m->write(0xFF45, c.lyc);
    m->write(0xFF41, c.enables);
    m->to_line(c.first_line);
    std::vector<std::pair<int, int>> seen;
    for (int l = 0; l < c.lines; ++l) {
        // The line is noted before its dots run, so a request on the 456th tick is booked to the
        // line that just ended.
        int line = m->ppu.line;
        for (int d = 0; d < 456; ++d) {
            m->if_reg() = 0;
            m->tick(1);
            if (m->if_reg() & 2) seen.emplace_back(line, d + 1);
        }
    }
    // Comparing the full list catches extra requests as well as missing or shifted ones.
    EXPECT_EQ(seen, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PpuStatInterrupt,
    ::testing::Values(
        StatIrqCase{"hblank", 0x08, 0xFF, 0, 10, 2, {{10, 252}, {11, 252}}},
        // The OAM source rises on the last HBlank dot of the line before.
        StatIrqCase{"oam", 0x20, 0xFF, 0, 10, 2, {{10, 455}, {11, 455}}},
        // HBlank still active when the OAM source comes: one request per line.
        StatIrqCase{"hblank and oam", 0x28, 0xFF, 0, 10, 2, {{10, 252}, {11, 252}}},
        StatIrqCase{"vblank", 0x10, 0xFF, 0, 143, 2, {{143, 456}}},
        // Monochrome VBlank entry counts as an OAM source once.
        StatIrqCase{"oam at vblank entry, monochrome", 0x20, 0xFF, 0, 143, 2, {{143, 456}}},
        StatIrqCase{"oam at vblank entry, colour", 0x20, 0xFF, 1, 143, 2, {{143, 452}}},
        // LYC 0 matches from dot 4 of line 153 and stays matched into line 0.
        StatIrqCase{"lyc 0", 0x40, 0, 0, 153, 2, {{153, 4}}},
        StatIrqCase{"lyc on a vblank line", 0x40, 150, 0, 149, 2, {{149, 456}}},
        // The comparator settles on a line's LY a few dots into the line.
        StatIrqCase{"lyc on a visible line", 0x40, 20, 0, 20, 1, {{20, 4}}},
        StatIrqCase{"lyc on a visible line, colour", 0x40, 20, 1, 20, 1, {{20, 4}}},
        // The OAM source keeps the line high when the coincidence comes.
        StatIrqCase{"oam and lyc", 0x60, 20, 0, 19, 2, {{19, 455}}}),
    [](const ::testing::TestParamInfo<StatIrqCase>& info) {
        std::string n = info.param.name;
        // GoogleTest accepts only letters, digits and underscores in parameter names, so "lyc 0"
        // becomes "lyc_0". Names must also stay different after this replacement.
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(PpuTiming, LcdOnWithHBlankEnabledRequestsAtOnce) {
    auto m = make_machine();
    m->write(0xFF40, 0x11);
    m->write(0xFF41, 0x08);
    m->if_reg() = 0;
    // No tick follows: switching the LCD on must itself evaluate the STAT sources, and the
    // start-up line begins by showing mode 0.
    m->write(0xFF40, 0x91);
    EXPECT_EQ(m->if_reg() & 2, 2);
}

TEST(PpuTiming, StatWriteKeepsModeAndCoincidence) {
    auto m = make_machine();
    m->write(0xFF45, 30);
    m->to_line(30);
    m->tick(100);  // transfer, LY = LYC
    m->write(0xFF41, 0xFF);
    EXPECT_EQ(m->read(0xFF41), 0x80 | 0x78 | 0x04 | 3);
    // The coincidence bit follows a new LYC at once, with no dot in between.
    m->write(0xFF45, 31);
    EXPECT_EQ(m->read(0xFF41) & 0x04, 0);
}

TEST(PpuTiming, HorizonNeverSkipsAnEvent) {
    // Ticking by the horizon gives the same state as single dots.
    auto a = make_machine(1);
    auto b = make_machine(1);
    // All four STAT sources are enabled, so their interrupt handling is part of the comparison.
    a->write(0xFF41, 0x78);
    b->write(0xFF41, 0x78);
    for (int i = 0; i < 80000; ++i) {
        uint32_t h = ppu_cycles_until_next_event(&a->ppu, &a->ctx);
        // A horizon of 0 would also stop progress, since the loop advances by exactly that many
        // dots.
        ASSERT_NE(h, 0u) << "an event was left due at step " << i;
        if (h > 1000) h = 1000;
        a->tick(h);
        for (uint32_t k = 0; k < h; ++k) b->tick(1);
        // The comparison at each step ends before color_plane; that field and everything after it
        // are compared once, after the loop.
        ASSERT_EQ(std::memcmp(&a->ppu, &b->ppu, offsetof(PPUState, color_plane)), 0) << "step " << i;
        ASSERT_EQ(std::memcmp(a->io, b->io, sizeof(a->io)), 0) << "step " << i;
    }
    EXPECT_EQ(std::memcmp(&a->ppu, &b->ppu, sizeof(PPUState)), 0);
}

TEST(PpuRegisters, PaletteWritesAreDroppedInTransferButTheIndexAdvances) {
    auto m = make_machine(1);
    m->to_line(5);
    m->write(0xFF68, 0x80 | 0x04);
    m->write(0xFF69, 0x12);  // mode 2: stored
    EXPECT_EQ(m->ppu.bg_palette_ram[4], 0x12);
    // Bit 6 reads as 1, so auto-increment 0x80, 0x40 and the index moved from 4 to 5 give 0xC5.
    EXPECT_EQ(m->read(0xFF68), 0xC5);
    m->tick(90);  // into the transfer
    ASSERT_EQ(m->ppu.mode, 3u);
    EXPECT_EQ(m->read(0xFF69), 0xFF);
    m->write(0xFF69, 0x34);
    EXPECT_EQ(m->ppu.bg_palette_ram[5], 0x7F) << "colour-mode reset value kept";
    EXPECT_EQ(m->read(0xFF68), 0xC6);
    EXPECT_EQ(m->io[0x68], 0xC6);
    // Without auto-increment the index stays.
    m->write(0xFF6A, 0x3F);
    // Still in the transfer, so this write is dropped too; the same write is repeated in HBlank
    // below, where it is stored.
    m->write(0xFF6B, 0x56);
    EXPECT_EQ(m->read(0xFF6A), 0x7F);
    m->tick(200);  // HBlank
    m->write(0xFF6B, 0x56);
    EXPECT_EQ(m->ppu.obj_palette_ram[0x3F], 0x56);
    EXPECT_EQ(m->read(0xFF6B), 0x56);
    // Auto-increment wraps at 0x3F.
    m->write(0xFF6A, 0xBF);
    m->write(0xFF6B, 0x01);
    // Index 0x3F plus one wraps to 0 without disturbing bit 7, which leaves 0x80 | 0x40.
    EXPECT_EQ(m->read(0xFF6A), 0xC0);
}

TEST(PpuRegisters, ReadsAndWrites) {
    auto m = make_machine();
    struct Case {
        uint16_t addr;
        uint8_t write;
        // Expected values differ from the written ones where a write has no effect: LY keeps its 0
        // after reset, and 0xFF4C and 0xFF60 read 0xFF.
        int read;
    } cases[] = {
        {0xFF42, 0x12, 0x12}, {0xFF43, 0x34, 0x34}, {0xFF44, 0x99, 0}, {0xFF47, 0xE4, 0xE4},
        {0xFF48, 0x1B, 0x1B}, {0xFF49, 0x2C, 0x2C}, {0xFF4A, 0x40, 0x40}, {0xFF4B, 0x50, 0x50},
        {0xFF68, 0xFF, 0xFF}, {0xFF4C, 0x12, 0xFF}, {0xFF60, 0x12, 0xFF},
    };
    for (const Case& c : cases) {
        m->write(c.addr, c.write);
        EXPECT_EQ(m->read(c.addr), c.read) << std::hex << c.addr;
        if (c.addr <= 0xFF4B) {
            EXPECT_EQ(m->io[c.addr - 0xFF00], c.read) << std::hex << c.addr;
        }
    }
    EXPECT_EQ(m->ppu.bcps, 0xBF) << "stored with bit 6 clear";
}

TEST(PpuReset, PostBootStatePerModel) {
    struct Case {
        int model;
        bool compat;
        uint8_t dma, opri;
        uint16_t bg0;
        uint32_t argb;
        // STAT 0x85 is bit 7, the coincidence flag and mode 1; 0x81 is the same without the
        // coincidence.
        uint8_t line, ly, stat;  // the original model hands over in line 153, LY already 0
    } cases[] = {
        {0, false, 0xFF, 1, 0x0000, 0xFFE0F8D0, 153, 0, 0x85},
        {1, false, 0x00, 0, 0x7FFF, 0xFFFFFFFF, 145, 145, 0x81},
        {1, true, 0x00, 1, 0x7FFF, 0xFFE0F8D0, 145, 145, 0x81},
    };
    for (const Case& c : cases) {
        auto m = make_machine(c.model, c.compat);
        EXPECT_EQ(m->ppu.dma, c.dma);
        EXPECT_EQ(m->ppu.opri, c.opri);
        // Palette entries are stored low byte first, so byte 0 is the low half of colour 0.
        EXPECT_EQ(m->ppu.bg_palette_ram[0] | m->ppu.bg_palette_ram[1] << 8, c.bg0);
        EXPECT_EQ(m->ppu.frame_argb[100], c.argb);
        EXPECT_EQ(m->io[0x40], 0x91);
        EXPECT_EQ(m->ppu.line, c.line);
        EXPECT_EQ(m->io[0x44], c.ly);
        EXPECT_EQ(m->io[0x41], c.stat);
        // Only bit 0 of 0xFF6C carries the priority setting; the rest read as 1, giving 0xFE or
        // 0xFF.
        EXPECT_EQ(m->io[0x6C], c.opri | 0xFE);
        EXPECT_EQ(m->ppu.mode, 1u);
        EXPECT_EQ(m->ppu.dot, 4u);
    }
}

TEST(PpuInit, ZeroesBlockAndSetsDefaults) {
    auto ppu = std::make_unique<PPUState>();
    // The block is filled with a non-zero pattern first, so a zero found afterwards proves that
    // ppu_init wrote it.
    std::memset(ppu.get(), 0xAB, sizeof(PPUState));
    ppu_init(ppu.get());
    EXPECT_EQ(ppu->native_flag, 1);
    EXPECT_EQ(ppu->ws_fade_enabled, 1);
    uint32_t bits;
    // Copying the four bytes out compares the exact bit pattern, with no rounding or tolerance
    // involved.
    std::memcpy(&bits, &ppu->ws_fade_amount, 4);
    EXPECT_EQ(bits, 0x3F266666u);
    EXPECT_EQ(ppu->ws_buffer, nullptr);
    for (uint8_t b : ppu->reserved_a) ASSERT_EQ(b, 0);
    EXPECT_EQ(ppu->dma, 0xFF) << "no context: monochrome";
}
