// The widescreen renderer's palette-page vote, the switches of its picture,
// and the catch-up horizon it needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ppu/ppu_widescreen_internal.h"
#include "ppu_machine.h"

namespace {

// ---- Page vote ----------------------------------------------------------------
// Tile i is shown with palette i & 7. A page with `valid` entries and
// `matches` matches has the palette for the first `matches` tiles and
// another one for the rest of its valid tiles.
struct Page {
    int page, valid, matches;
};

struct VoteCase {
    const char* name;
    int tiles;
    std::vector<Page> pages;
    // Phase p names page 0x41 + p as its own, so 3 gives page 0x44 and 4 gives 0x45. In the
    // page_before and page_after fields below, -1 means no page is in use.
    int phase;  // 0xFF: none
    int page_before, misses_before;
    int page_after, misses_after;
    const char* log;
};

// The cases pin each limit from both sides. 8 matches of 10 lose and 9 win; a phase page three
// matches behind the best is kept (9 against 12), one four behind is not (9 against 13); the 30th
// failure keeps the page, the 31st drops it and zeroes the count. A log is expected just where the
// vote settles on a page that was not already in use.
const VoteCase kVotes[] = {
    {"FiveTilesCastNoVote", 5, {{0x44, 5, 5}}, 0xFF, -1, 0, -1, 0, ""},
    {"EightOfTenFail", 10, {{0x44, 10, 8}}, 0xFF, 0x60, 3, 0x60, 4, ""},
    {"EightOfTenFailWithoutAPageCountNothing", 10, {{0x44, 10, 8}}, 0xFF, -1, 0, -1, 0, ""},
    {"NineOfTenWin", 10, {{0x44, 10, 9}}, 0xFF, -1, 0, 0x44, 0,
     "[VQ] tabela de paletas das laterais: pagina 44 (fase FF, 9/10 tiles, 1 paginas empatadas)\n"},
    {"PhasePageWinsATieWithALowerPage", 10, {{0x42, 10, 10}, {0x45, 10, 10}}, 4, -1, 0, 0x45, 0,
     "[VQ] tabela de paletas das laterais: pagina 45 (fase 04, 10/10 tiles, 2 paginas empatadas, e a da fase)\n"
     "[VQ]   pagina da fase 45: 10/10 tiles\n"},
    {"PageInUseWinsATie", 10, {{0x42, 10, 10}, {0x50, 10, 10}}, 0xFF, 0x50, 7, 0x50, 0, ""},
    {"LowerPageWinsATieOtherwise", 10, {{0x50, 10, 10}, {0x42, 10, 10}}, 0xFF, -1, 0, 0x42, 0,
     "[VQ] tabela de paletas das laterais: pagina 42 (fase FF, 10/10 tiles, 2 paginas empatadas)\n"},
    {"PhasePageKeptWhenItLostByThree", 12, {{0x42, 12, 12}, {0x44, 12, 9}}, 3, -1, 0, 0x44, 0,
     "[VQ] tabela de paletas das laterais: pagina 44 (fase 03, 9/12 tiles, 1 paginas empatadas, e a da fase)\n"
     "[VQ]   pagina da fase 44: 9/12 tiles (mantida: perdeu por pouco)\n"},
    {"PhasePageLosingByFourIsNot", 13, {{0x42, 13, 13}, {0x44, 12, 9}}, 3, -1, 0, 0x42, 0,
     "[VQ] tabela de paletas das laterais: pagina 42 (fase 03, 13/13 tiles, 1 paginas empatadas)\n"
     "[VQ]   pagina da fase 44: 9/12 tiles\n"},
    {"FewerThanSixValidTilesFail", 10, {{0x44, 5, 5}}, 0xFF, -1, 0, -1, 0, ""},
    {"ThirtiethFailureKeepsThePage", 10, {{0x44, 10, 2}}, 0xFF, 0x44, 29, 0x44, 30, ""},
    {"ThirtyFirstFailureClearsIt", 10, {{0x44, 10, 2}}, 0xFF, 0x44, 30, -1, 0, ""},
    {"AWonVoteResetsTheFailures", 10, {{0x44, 10, 10}}, 0xFF, 0x44, 12, 0x44, 0, ""},
};

class PageVote : public testing::TestWithParam<VoteCase> {};

TEST_P(PageVote, ChoosesAndReports) {
    const VoteCase& c = GetParam();
    // 0xFF marks an entry as not valid, so whatever a page leaves unwritten in its 256 bytes does
    // not count towards its valid tiles.
    std::vector<uint8_t> table(64 * 256, 0xFF);
    for (const Page& p : c.pages) {
        // Rows start at page 0x40, so page 0x44 fills offset 4 * 256. From tile `matches` on, the
        // stored palette is one too high: with 9 matches of 10, tile 8 gets its own palette 0, but
        // tile 9 gets 10 & 7 = 2 where it is shown with 1.
        for (int i = 0; i < p.valid; ++i) table[(p.page - 0x40) * 256 + i] = static_cast<uint8_t>((i + (i >= p.matches)) & 7);
    }
    std::vector<PPUWsVoteTile> tiles;
    for (int i = 0; i < c.tiles; ++i) tiles.push_back(PPUWsVoteTile{static_cast<uint8_t>(i), static_cast<uint8_t>(i & 7)});
    int page = c.page_before, misses = c.misses_before;
    const int phase_page = c.phase == 0xFF ? -1 : 0x41 + c.phase;
    // The capture has to start before the vote, which reports on stderr. The text is compared
    // whole, so an empty expected log also demands silence.
    testing::internal::CaptureStderr();
    ppu_widescreen_vote(&page, &misses, table.data(), tiles.data(), c.tiles, phase_page, c.phase);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
    EXPECT_EQ(page, c.page_after);
    EXPECT_EQ(misses, c.misses_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, PageVote, testing::ValuesIn(kVotes),
                         [](const testing::TestParamInfo<VoteCase>& info) { return std::string(info.param.name); });

// ---- Fade --------------------------------------------------------------------

TEST(WidescreenFade, GrowsFromTheScreenEdgeToTheOuterColumns) {
    // The amount is widened from float just as the function's argument is. The double literal 0.65
    // differs from it by about 1e-8, more than EXPECT_DOUBLE_EQ lets through.
    const double a = static_cast<double>(0.65f);
    // The factor is 1 - amount * distance / 48, with the distance counted from the screen edge.
    // Columns -1 and 160 are at distance 1, columns -48 and 207 at 48, so both sides darken alike.
    EXPECT_DOUBLE_EQ(ppu_ws_fade_factor(-48, 0.65f), 1.0 - a);
    EXPECT_DOUBLE_EQ(ppu_ws_fade_factor(207, 0.65f), 1.0 - a);
    EXPECT_DOUBLE_EQ(ppu_ws_fade_factor(160, 0.65f), 1.0 - a / 48.0);
    EXPECT_DOUBLE_EQ(ppu_ws_fade_factor(-1, 0.65f), 1.0 - a / 48.0);
    // Column -24 is halfway out: an amount held to 1 gives 1 - 24/48 = 0.5, where an unlimited 2
    // would give 0.
    EXPECT_DOUBLE_EQ(ppu_ws_fade_factor(-24, 2.0f), 0.5);  // the amount stops at 1
    EXPECT_DOUBLE_EQ(ppu_ws_fade_factor(-24, -1.0f), 1.0);
    // The outermost column keeps trunc(0.35 x) of every channel.
    for (uint32_t c = 0; c < 256; ++c) EXPECT_EQ(ppu_ws_fade_channel(c, ppu_ws_fade_factor(-48, 0.65f)), c * 35 / 100);
}

// ---- Switches ----------------------------------------------------------------

TEST(WidescreenSwitches, BufferMadeOnFirstUseAndKept) {
    PpuMachine m(1);
    EXPECT_FALSE(ppu_get_widescreen_enabled(&m.ppu));
    // Callers must expect null here until the widescreen has been switched on once.
    EXPECT_EQ(ppu_get_widescreen_framebuffer(&m.ppu), nullptr);
    ppu_set_widescreen_enabled(&m.ppu, true);
    uint32_t* buffer = ppu_get_widescreen_framebuffer(&m.ppu);
    ASSERT_NE(buffer, nullptr);
    EXPECT_TRUE(ppu_get_widescreen_enabled(&m.ppu));
    ppu_set_widescreen_enabled(&m.ppu, false);
    EXPECT_FALSE(ppu_get_widescreen_enabled(&m.ppu));
    // Switching off leaves the buffer in place, so a pointer taken while it was on still matches.
    EXPECT_EQ(ppu_get_widescreen_framebuffer(&m.ppu), buffer);
    // The fade starts on at 0.65 and its amount stays within 0..1.
    EXPECT_TRUE(ppu_get_widescreen_fade_enabled(&m.ppu));
    EXPECT_FLOAT_EQ(ppu_get_widescreen_fade_amount(&m.ppu), 0.65f);
    ppu_set_widescreen_fade_amount(&m.ppu, 1.5f);
    EXPECT_FLOAT_EQ(ppu_get_widescreen_fade_amount(&m.ppu), 1.0f);
    ppu_set_widescreen_fade_amount(&m.ppu, -0.5f);
    EXPECT_FLOAT_EQ(ppu_get_widescreen_fade_amount(&m.ppu), 0.0f);
    // A null block answers off.
    ppu_set_widescreen_enabled(nullptr, true);
    EXPECT_FALSE(ppu_get_widescreen_enabled(nullptr));
    EXPECT_FALSE(ppu_get_widescreen_fade_enabled(nullptr));
    EXPECT_EQ(ppu_get_widescreen_fade_amount(nullptr), 0.0f);
    EXPECT_EQ(ppu_get_widescreen_framebuffer(nullptr), nullptr);
}

// ---- Catch-up horizon ----------------------------------------------------------

// While the widescreen is on, the controller may lag to no later than the
// next transfer end, wherever it stands; off, it may lag past it (to the
// VBlank entry).
TEST(WidescreenHorizon, EndsNoLaterThanTheNextTransferEnd) {
    PpuMachine m(1);
    m.to_line(10);
    uint64_t now = 0, on_claim = 0, off_claim = 0, ends = 0, off_past = 0;
    for (int dot = 0; dot < 456 * 200; ++dot) {
        // Both horizons are asked of the same state. The switch is on just for the second question
        // and off again before the tick, so the run itself goes on with the widescreen off.
        const uint32_t off = ppu_dots_until_visible_change(&m.ppu, &m.ctx);
        ppu_set_widescreen_enabled(&m.ppu, true);
        const uint32_t on = ppu_dots_until_visible_change(&m.ppu, &m.ctx);
        ppu_set_widescreen_enabled(&m.ppu, false);
        ASSERT_GE(on, 1u);
        ASSERT_LE(on, off);
        // Claims are kept as absolute dots, and the furthest since the last transfer end is the
        // one that counts. A horizon of 50 asked at dot 100 claims dot 150, and fails if the
        // transfer ends at 140.
        on_claim = std::max<uint64_t>(on_claim, now + on);
        off_claim = std::max<uint64_t>(off_claim, now + off);
        // The mode is sampled before the tick, so leaving mode 3 during that one dot is seen as
        // the transfer's end.
        const bool transfer = m.ppu.mode == 3;
        m.tick(1);
        ++now;
        if (transfer && m.ppu.mode != 3) {
            ++ends;
            ASSERT_LE(on_claim, now) << "transfer end on line " << int(m.ppu.ly);
            if (off_claim > now) ++off_past;
            // Claims made up to this end are settled; the ones that follow are measured against
            // the next end.
            on_claim = off_claim = 0;
        }
    }
    EXPECT_GE(ends, 180u);
    // Some claims with the switch off must reach past an end. Otherwise the bound above would hold
    // without the switch having any effect.
    EXPECT_GT(off_past, 0u);
}

}  // namespace
