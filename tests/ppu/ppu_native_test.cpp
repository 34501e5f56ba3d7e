// The native line renderer against the dot renderer on small scenes, its tile
// cache, the HD picture with replacement tiles, the table and the margins.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "ppu/ppu_native_internal.h"
#include "ppu_machine.h"
#include "runtime/gbrt_hash.h"
#include "runtime/gbrt_internal.h"

namespace {

constexpr uint32_t kMap0 = 0x1800;  // 0x9800

// Every test leaves the program-wide settings as the core starts with them.
class Native : public ::testing::Test {
 protected:
    void TearDown() override {
        ppu_native_set_mode(0);
        ppu_native_set_hd_scale(1);
        ppu_native_hd_clear_tiles();
        ppu_native_hd_set_tiles_enabled(true);
        ppu_native_set_hd_check(false);
    }
};

// One whole frame from its first line, handed over at its VBlank.
void frame(PpuMachine& m) {
    m.to_frame_start();
    ppu_clear_frame_ready(&m.ppu);  // as the run loop does at each frame
    m.tick(70224);
}

uint32_t shown(const PpuMachine& m, int x, int y) { return m.ppu.frame_argb[y * 160 + x]; }
uint32_t dmg(int shade) { return ppu_rgb555_to_argb(dmg_palette_rgb555[shade]); }

void identity_palettes(PpuMachine& m) {
    m.write(0xFF47, 0xE4);
    m.write(0xFF48, 0xE4);
    m.write(0xFF49, 0xE4);
}

// Colour palette `palette` of the background (obj false) or objects, outside a transfer.
void colour_palette(PpuMachine& m, bool obj, int palette, const uint16_t words[4]) {
    m.write(obj ? 0xFF6A : 0xFF68, static_cast<uint8_t>(0x80 | palette * 8));
    for (int c = 0; c < 4; ++c) {
        m.write(obj ? 0xFF6B : 0xFF69, static_cast<uint8_t>(words[c]));
        m.write(obj ? 0xFF6B : 0xFF69, static_cast<uint8_t>(words[c] >> 8));
    }
}

// Background and object palette 0: white, red, green, blue.
constexpr uint16_t kWhiteRedGreenBlue[4] = {0x7FFF, 0x001F, 0x03E0, 0x7C00};
void white_red_green_blue(PpuMachine& m) {
    colour_palette(m, false, 0, kWhiteRedGreenBlue);
    colour_palette(m, true, 0, kWhiteRedGreenBlue);
}

// A tile whose pixels have colour `left` in columns 0-3 and `right` in 4-7.
void half_tile(PpuMachine& m, uint32_t offset, uint8_t left, uint8_t right) {
    uint8_t rows[8][8];
    for (auto& row : rows)
        for (int c = 0; c < 8; ++c) row[c] = c < 4 ? left : right;
    m.put_tile(offset, rows);
}

uint64_t tile_hash(const PpuMachine& m, uint32_t offset) { return gbrt_fnv1a64(m.vram + offset, 16); }

const PPUNativeCompareStats& compared(const PpuMachine& m) { return *ppu_native_compare_stats_of(&m.ctx); }

} // namespace

TEST_F(Native, ModesOutsideZeroToTwoMeanZero) {
    const struct {
        int given, kept;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {1000, 0}, {-1, 0}, {INT_MIN, 0}};
    for (const auto& c : cases) {
        ppu_native_set_mode(2);
        ppu_native_set_mode(c.given);
        EXPECT_EQ(ppu_native_get_mode(), c.kept) << c.given;
    }
    EXPECT_STREQ(ppu_native_mode_name(0), "Emulado (referencia)");
    EXPECT_STREQ(ppu_native_mode_name(1), "Nativo");
    EXPECT_STREQ(ppu_native_mode_name(2), "Comparar (nativo x emulado)");
    EXPECT_STREQ(ppu_native_mode_name(3), "?");
    EXPECT_STREQ(ppu_native_mode_name(-1), "?");
}

// Compare mode judges the native picture through the same colour table, so
// the table itself is checked against the conversion, word by word.
TEST_F(Native, ColourTableIsTheConversionOfEveryWord) {
    auto m = make_machine(1);
    ppu_native_set_mode(1);
    frame(*m);
    const PPUNativeContext* s = m->ctx.ppu_native;
    ASSERT_NE(s, nullptr);
    int wrong = 0;
    for (uint32_t c = 0; c < 32768; ++c) wrong += s->lut[c] != ppu_rgb555_to_argb(c);
    EXPECT_EQ(wrong, 0);
}

TEST_F(Native, VramWritesMarkTheirTileOrAdvanceTheMapGeneration) {
    const struct {
        int bank;
        uint16_t offset;
        int tile;  // -1: a map write
    } cases[] = {{0, 0x0000, 0}, {0, 0x17FF, 383}, {1, 0x0000, 384}, {1, 0x0010, 385},
                 {1, 0x17F0, 767}, {0, 0x1800, -1}, {1, 0x1BFF, -1}, {0, 0x1FFF, -1}};
    auto m = make_machine(1);
    ppu_native_set_mode(1);
    frame(*m);
    PPUNativeContext* s = m->ctx.ppu_native;
    ASSERT_NE(s, nullptr);
    for (const auto& c : cases) {
        for (int t = 0; t < kNativeTiles; ++t) ppu_native_tile(s, &m->ctx, t);
        const uint32_t generation = ppu_native_vram_map_generation_of(&m->ctx);
        ppu_native_on_vram_write(&m->ctx, c.bank, c.offset);
        std::vector<int> dirty;
        for (int t = 0; t < kNativeTiles; ++t)
            if (s->tile_dirty[t]) dirty.push_back(t);
        EXPECT_EQ(dirty, c.tile < 0 ? std::vector<int>{} : std::vector<int>{c.tile}) << c.offset;
        EXPECT_EQ(ppu_native_vram_map_generation_of(&m->ctx), generation + (c.tile < 0 ? 1u : 0u)) << c.offset;
    }
}

TEST_F(Native, TileChangedWithoutNoticeIsFoundWhenTheFrameOpens) {
    auto m = make_machine();
    identity_palettes(*m);
    ppu_native_set_mode(1);
    frame(*m);
    EXPECT_EQ(shown(*m, 0, 0), dmg(0));
    m->vram[0] = m->vram[1] = 0xFF;  // tile 0, row 0: colour 3, behind every cache's back
    // Every tile is looked at once in kRecheckTurns frame openings.
    for (int i = 0; i < kRecheckTurns; ++i) frame(*m);
    EXPECT_EQ(compared(*m).unnotified_tile_changes, 1u);
    EXPECT_EQ(shown(*m, 0, 0), dmg(3));
    EXPECT_EQ(shown(*m, 0, 1), dmg(0));
}

TEST_F(Native, ModeChangeRedecodesEveryTile) {
    auto m = make_machine();
    identity_palettes(*m);
    ppu_native_set_mode(1);
    frame(*m);
    m->vram[0] = m->vram[1] = 0xFF;
    ppu_native_set_mode(0);
    ppu_native_set_mode(1);
    frame(*m);
    // Decoded afresh, so not found by the check for changes behind its back.
    EXPECT_EQ(compared(*m).unnotified_tile_changes, 0u);
    EXPECT_EQ(shown(*m, 0, 0), dmg(3));
}

TEST_F(Native, FrameOpenedMidFrameShowsButIsNotFull) {
    auto m = make_machine();
    identity_palettes(*m);
    m->fill_tile(0, 1);
    frame(*m);  // the dot renderer's picture: shade 1
    m->fill_tile(0, 2);
    ppu_native_set_hd_scale(2);
    m->to_line(50);
    ppu_clear_frame_ready(&m->ppu);
    ppu_native_set_mode(1);
    m->tick(100 * 456);
    int scale = -1;
    EXPECT_EQ(ppu_native_hd_frame_of(&m->ctx, &scale), nullptr);
    EXPECT_EQ(scale, 0);
    EXPECT_EQ(shown(*m, 10, 10), dmg(1));   // above the line the frame opened on
    EXPECT_EQ(shown(*m, 10, 100), dmg(2));  // drawn by the native renderer
    frame(*m);
    EXPECT_NE(ppu_native_hd_frame_of(&m->ctx, &scale), nullptr);
    EXPECT_EQ(scale, 2);
    EXPECT_EQ(shown(*m, 10, 10), dmg(2));
}

// Sprite scenes drawn by both renderers; the native picture is checked
// against colours worked out by hand and against the dot renderer's.
TEST_F(Native, FortySpritesOnOneLineAreAllDrawn) {
    auto m = make_machine(1);
    uint16_t colours[8][4];
    for (int p = 0; p < 8; ++p) {
        for (int c = 0; c < 4; ++c) colours[p][c] = static_cast<uint16_t>((p + 1) * 0x0421 + c * 3);
        colour_palette(*m, true, p, colours[p]);
    }
    half_tile(*m, 0x10, 1, 0);  // tile 1: columns 0-3 opaque
    m->write(0xFF40, 0x93);
    for (int i = 0; i < 40; ++i) m->sprite(i, 16 + 10, static_cast<uint8_t>(8 + 4 * i), 1, static_cast<uint8_t>(i % 8));
    ppu_native_set_mode(2);
    frame(*m);
    EXPECT_EQ(compared(*m).frames_with_differences, 0u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(shown(*m, 4 * i + 1, 10), ppu_rgb555_to_argb(colours[i % 8][1])) << i;
}

TEST_F(Native, SpritesAtTheEdgesAndInPriorityOrder) {
    struct Sprite {
        int index;
        uint8_t x, attr;
    };
    const uint16_t colour_obj[3][4] = {{0, 0x001F, 0, 0}, {0, 0x03E0, 0, 0}, {0, 0x7C00, 0, 0}};
    struct Case {
        const char* what;
        int model;
        uint8_t opri;
        std::vector<Sprite> sprites;
        int column;
        uint32_t expected;
    };
    // Mono: OBP0 shows colour 1 as shade 1, OBP1 as shade 2; the background is shade 0.
    const Case cases[] = {
        {"X 0 is off screen", 0, 1, {{0, 0, 0}}, 0, dmg(0)},
        {"X 168 is off screen", 0, 1, {{0, 168, 0}}, 159, dmg(0)},
        {"X 1 shows its last column at 0", 0, 1, {{0, 1, 0x10}}, 0, dmg(2)},
        {"X 167 shows its first column at 159", 0, 1, {{0, 167, 0x10}}, 159, dmg(2)},
        {"mono: the smaller X wins", 0, 1, {{0, 20, 0x00}, {1, 16, 0x10}}, 13, dmg(2)},
        {"mono: equal X, the lower index wins", 0, 1, {{3, 20, 0x00}, {1, 20, 0x10}}, 13, dmg(2)},
        {"colour, OAM order: the lower index wins", 1, 0, {{0, 20, 0x01}, {1, 16, 0x02}}, 13,
         ppu_rgb555_to_argb(0x03E0)},
        {"colour, coordinates: the smaller X wins", 1, 1, {{0, 20, 0x01}, {1, 16, 0x02}}, 13,
         ppu_rgb555_to_argb(0x7C00)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = make_machine(c.model);
        m->write(0xFF47, 0xE4);
        m->write(0xFF48, 0xE4);
        m->write(0xFF49, 0xD8);  // colour 1 as shade 2
        for (int p = 0; p < 3; ++p) colour_palette(*m, true, p, colour_obj[p]);
        m->fill_tile(0x10, 1);
        m->write(0xFF40, 0x93);
        for (const Sprite& sp : c.sprites) m->sprite(sp.index, 16 + 20, sp.x, 1, sp.attr);
        m->ppu.opri = c.opri;
        ppu_native_set_mode(2);
        frame(*m);
        EXPECT_EQ(compared(*m).frames_with_differences, 0u);
        EXPECT_EQ(shown(*m, c.column, 20), c.expected);
    }
}

TEST_F(Native, SpriteBehindTheBackgroundHidesTheOnesUnderIt) {
    auto m = make_machine();
    identity_palettes(*m);
    m->fill_tile(0x10, 1);  // background tile 1: colour 1
    m->fill_tile(0x20, 3);  // sprite tile 2: colour 3
    for (int i = 0; i < 10; ++i) m->vram[kMap0 + 32 * 2 + i] = 1;  // columns 0-79 of row 2
    m->write(0xFF40, 0x93);
    m->sprite(0, 16 + 16, 8 + 76, 2, 0x80);  // behind the background, columns 76-83
    m->sprite(1, 16 + 16, 8 + 76, 2, 0x10);  // under it, in front
    ppu_native_set_mode(2);
    frame(*m);
    EXPECT_EQ(compared(*m).frames_with_differences, 0u);
    EXPECT_EQ(shown(*m, 77, 16), dmg(1));  // colour 1 keeps it: sprite 1 is not shown instead
    EXPECT_EQ(shown(*m, 81, 16), dmg(3));  // over colour 0 the first sprite shows
}

TEST_F(Native, LinesKeptOnlyWhileNothingTheyReadChanges) {
    auto m = make_machine(1);
    white_red_green_blue(*m);
    m->fill_tile(0x10, 1);
    for (int i = 0; i < 32; ++i) m->vram[kMap0 + 32 * 4 + i] = 1;  // map row 4: lines 32-39
    m->sprite(0, 16 + 60, 8 + 40, 1, 0);
    m->write(0xFF40, 0x93);
    ppu_native_set_mode(2);
    frame(*m);
    frame(*m);
    PPUNativeContext* s = m->ctx.ppu_native;
    ASSERT_NE(s, nullptr);
    uint64_t drawn = s->lines_drawn;
    frame(*m);
    EXPECT_EQ(s->lines_drawn, drawn) << "an unchanged frame draws no line";

    const struct {
        const char* what;
        void (*change)(PpuMachine&);
        int x, y;
        uint32_t expected;
        uint64_t most;  // lines drawn again at most
    } cases[] = {
        {"tile data", [](PpuMachine& p) { for (int i = 0; i < 16; ++i) gbrt_store_vram(&p.ctx, 0x10 + i, 0xFF), ppu_native_on_vram_write(&p.ctx, 0, static_cast<uint16_t>(0x10 + i)); },
         3, 33, ppu_rgb555_to_argb(0x7C00), 16},
        {"map", [](PpuMachine& p) { gbrt_store_vram(&p.ctx, kMap0 + 32 * 4, 0), ppu_native_on_vram_write(&p.ctx, 0, kMap0 + 32 * 4); },
         3, 33, ppu_rgb555_to_argb(0x7FFF), 8},
        {"palette", [](PpuMachine& p) { const uint16_t w[4] = {0x1234, 0, 0, 0}; colour_palette(p, false, 0, w); },
         100, 100, ppu_rgb555_to_argb(0x1234), 144},
        {"OAM", [](PpuMachine& p) { p.oam[1] = 8 + 90; }, 93, 60, ppu_rgb555_to_argb(0x7C00), 8},
        {"register", [](PpuMachine& p) { p.write(0xFF43, 4); }, 4, 33, ppu_rgb555_to_argb(0x0000), 144},
        // Lines drawn under other registers in between no longer stand as before.
        {"register back", [](PpuMachine& p) { p.write(0xFF43, 0); }, 4, 33, ppu_rgb555_to_argb(0x1234), 144},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m->to_frame_start();
        c.change(*m);
        drawn = s->lines_drawn;
        frame(*m);
        EXPECT_GT(s->lines_drawn, drawn);
        EXPECT_LE(s->lines_drawn - drawn, c.most) << "only lines that read what changed";
        EXPECT_EQ(compared(*m).frames_with_differences, 0u);
        EXPECT_EQ(shown(*m, c.x, c.y), c.expected);
    }
}

// A line reads one map row of each layer it shows: a write to another row,
// or to tile data or palettes nobody reads, is no reason to draw it again.
TEST_F(Native, LinesKeptThroughWritesToMapRowsTheyDoNotShow) {
    constexpr uint32_t kMap1 = 0x1C00;  // 0x9C00: the window's
    auto m = make_machine(1);
    white_red_green_blue(*m);
    m->fill_tile(0x10, 1);
    for (int i = 0; i < 32; ++i) m->vram[kMap1 + 32 * 4 + i] = 1;  // window row 4: lines 32-39, red
    m->write(0xFF4A, 0);
    m->write(0xFF4B, 7 + 80);  // window from column 80
    m->write(0xFF40, 0xF1);    // window on from 9C00, background from 9800, no sprites
    ppu_native_set_mode(2);
    frame(*m);
    frame(*m);
    PPUNativeContext* s = m->ctx.ppu_native;
    ASSERT_NE(s, nullptr);

    const struct {
        const char* what;
        uint32_t offset;  // VRAM byte written (bank 0)
        uint8_t value;
        int x, y;
        uint32_t expected;
        uint64_t least, most;  // lines drawn again
    } cases[] = {
        {"background row nobody shows", kMap0 + 32 * 20, 1, 3, 100, ppu_rgb555_to_argb(0x7FFF), 0, 0},
        {"window row nobody shows", kMap1 + 32 * 30, 0, 90, 33, ppu_rgb555_to_argb(0x001F), 0, 0},
        {"window row shown", kMap1 + 32 * 4, 0, 80, 33, ppu_rgb555_to_argb(0x7FFF), 1, 8},
        {"background row shown", kMap0 + 32 * 4, 1, 3, 33, ppu_rgb555_to_argb(0x001F), 1, 8},
        {"tile data nobody shows", 0x40, 0xFF, 3, 33, ppu_rgb555_to_argb(0x001F), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m->to_frame_start();
        gbrt_store_vram(&m->ctx, c.offset, c.value);
        ppu_native_on_vram_write(&m->ctx, 0, static_cast<uint16_t>(c.offset));
        const uint64_t drawn = s->lines_drawn;
        frame(*m);
        EXPECT_GE(s->lines_drawn - drawn, c.least);
        EXPECT_LE(s->lines_drawn - drawn, c.most);
        EXPECT_EQ(compared(*m).frames_with_differences, 0u);
        EXPECT_EQ(shown(*m, c.x, c.y), c.expected);
    }
}

// The background scrolled so that its rows wrap: lines 0-55 show map rows
// 25-31, lines 56-143 rows 0-10. A write to any row shown reaches every
// line that shows it, the kept runs of alike lines included (the frame runs
// in one call from its start, so that the controller hands them over as
// runs); rows 11-24 show nowhere.
TEST_F(Native, RunsOfLinesSeeWritesToEveryMapRowTheyShow) {
    auto m = make_machine(1);
    white_red_green_blue(*m);
    m->fill_tile(0x10, 1);   // tile 1: red
    m->write(0xFF42, 200);   // SCY
    m->write(0xFF40, 0x91);  // background from 9800, no window, no sprites
    ppu_native_set_mode(2);
    frame(*m);
    frame(*m);  // ends where the next frame starts
    const PPUNativeContext* s = m->ctx.ppu_native;
    ASSERT_NE(s, nullptr);
    auto run_frame = [&] {
        ppu_clear_frame_ready(&m->ppu);
        m->tick(70224);
    };
    auto store = [&](uint32_t offset, uint8_t value) {
        gbrt_store_vram(&m->ctx, offset, value);
        ppu_native_on_vram_write(&m->ctx, 0, static_cast<uint16_t>(offset));
    };
    const struct {
        int row;
        int first_line;  // the row's first line shown, -1 none
    } cases[] = {{25, 0}, {28, 24}, {31, 48}, {0, 56}, {5, 96}, {10, 136}, {11, -1}, {24, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const uint32_t cell = kMap0 + 32 * c.row + 3;  // columns 24-31
        store(cell, 1);
        const uint64_t drawn = s->lines_drawn;
        run_frame();
        EXPECT_EQ(compared(*m).frames_with_differences, 0u);
        EXPECT_LE(s->lines_drawn - drawn, c.first_line < 0 ? 0u : 8u);
        if (c.first_line >= 0) {
            for (int line = c.first_line; line < c.first_line + 8; ++line) {
                EXPECT_EQ(shown(*m, 24, line), ppu_rgb555_to_argb(0x001F)) << line;
                EXPECT_EQ(shown(*m, 23, line), ppu_rgb555_to_argb(0x7FFF)) << line;
            }
        }
        store(cell, 0);
        run_frame();
        run_frame();  // the lines drawn again stand as a run once more
    }
}

TEST_F(Native, LinesDrawnAgainMidFrameAreNotKeptFromBefore) {
    auto m = make_machine(1);
    const uint16_t bg[4] = {0x7FFF, 0x001F, 0, 0};
    colour_palette(*m, false, 0, bg);
    m->fill_tile(0x10, 1);
    for (int i = 0; i < 32 * 32; i += 2) m->vram[kMap0 + i + 1] = 1;  // odd cells: colour 1
    ppu_invalidate_line_cache(&m->ctx);
    ppu_native_set_mode(2);
    frame(*m);
    frame(*m);
    // From line 30 on drawn with SCX 4, then the whole frame with SCX 0 again.
    auto frame_changed_at = [&](int line, uint8_t scx) {
        m->to_frame_start();
        ppu_clear_frame_ready(&m->ppu);
        m->tick(static_cast<uint32_t>(line) * 456);
        m->write(0xFF43, scx);
        m->tick(static_cast<uint32_t>(154 - line) * 456);
    };
    frame_changed_at(30, 4);
    EXPECT_EQ(shown(*m, 5, 40), ppu_rgb555_to_argb(0x001F));
    frame_changed_at(0, 0);
    EXPECT_EQ(shown(*m, 5, 40), ppu_rgb555_to_argb(0x7FFF));
    EXPECT_EQ(shown(*m, 5, 10), ppu_rgb555_to_argb(0x7FFF));
    EXPECT_EQ(compared(*m).frames_with_differences, 0u);
}

TEST_F(Native, SpriteMovingThroughTheLinesSplitsRunsAnewEachFrame) {
    auto m = make_machine();
    identity_palettes(*m);
    m->fill_tile(0x10, 3);
    m->write(0xFF40, 0x93);
    ppu_native_set_mode(2);
    for (int y = 0; y < 40; ++y) {
        m->sprite(0, static_cast<uint8_t>(16 + 30 + y), 8 + 50, 1, 0);
        m->sprite(1, static_cast<uint8_t>(16 + 100 - y), 8 + 90, 1, 0);
        frame(*m);
        EXPECT_EQ(shown(*m, 52, 30 + y), dmg(3)) << y;
        EXPECT_EQ(shown(*m, 52, 29 + y), dmg(0)) << y;
    }
    // A sprite that comes, stays a few frames and goes: runs are kept with
    // other splits in between.
    std::memset(m->oam, 0, sizeof m->oam);
    for (int i = 0; i < 3; ++i) frame(*m);
    m->sprite(0, 16 + 30, 8 + 50, 1, 0);
    for (int i = 0; i < 3; ++i) frame(*m);
    EXPECT_EQ(shown(*m, 52, 33), dmg(3));
    m->sprite(0, 0, 0, 0, 0);
    for (int i = 0; i < 2; ++i) frame(*m);
    EXPECT_EQ(shown(*m, 52, 33), dmg(0));
    EXPECT_EQ(compared(*m).frames_with_differences, 0u);
}

// Programs that fade or stream colours rewrite palettes every frame, some
// between lines, some only in the top bit that is no colour: each line
// shows every palette and colour number in its current colours, at scrolls
// that split the line where the layer wraps.
TEST_F(Native, PalettesRewrittenEveryFrameAndBetweenLinesShowTheirCurrentColours) {
    auto m = make_machine(1);
    uint8_t rows[8][8];
    for (auto& row : rows)
        for (int c = 0; c < 8; ++c) row[c] = static_cast<uint8_t>(c & 3);
    m->put_tile(0x10, rows);  // tile 1: colours 0 1 2 3 0 1 2 3
    for (int row = 0; row < 32; ++row) {
        for (int cell = 0; cell < 32; ++cell) {
            m->vram[kMap0 + row * 32 + cell] = 1;
            m->vram[0x2000 + kMap0 + row * 32 + cell] = static_cast<uint8_t>((cell + row) & 7);
        }
    }
    m->sprite(0, 16 + 100, 8 + 20, 1, 5);  // lines 100-107, columns 20-27, object palette 5
    m->write(0xFF40, 0x93);
    ppu_native_set_mode(2);
    auto bg_word = [](int f, int pal, int c) { return static_cast<uint16_t>((f * 131 + pal * 17 + c * 5 + 1) & 0x7FFF); };
    auto obj_word = [&](int f, int pal, int c) { return bg_word(f + 11, pal, c); };
    // Written at the start of a line, before its transfer.
    auto write_colour = [&](bool obj, int pal, int c, uint16_t w) {
        m->write(obj ? 0xFF6A : 0xFF68, static_cast<uint8_t>(0x80 | (pal * 8 + c * 2)));
        m->write(obj ? 0xFF6B : 0xFF69, static_cast<uint8_t>(w));
        m->write(obj ? 0xFF6B : 0xFF69, static_cast<uint8_t>(w >> 8));
    };
    constexpr uint16_t kLateBg = 0x7E1F, kLateObj = 0x03FF;
    const uint8_t scrolls[] = {0, 200, 3, 129, 250, 77, 77, 77};
    for (int f = 0; f < 8; ++f) {
        SCOPED_TRACE(f);
        // Frame 6 sets frame 5's colours with the top bit flipped, frame 7
        // new object colours only.
        const int set = std::min(f, 5), obj_set = std::min(f, 5) + (f == 7);
        const uint16_t top = (f & 1) ? 0x8000 : 0;
        m->to_frame_start();
        ppu_clear_frame_ready(&m->ppu);
        for (int pal = 0; pal < 8; ++pal) {
            uint16_t bg[4], obj[4];
            for (int c = 0; c < 4; ++c) {
                bg[c] = static_cast<uint16_t>(bg_word(set, pal, c) | top);
                obj[c] = static_cast<uint16_t>(obj_word(obj_set, pal, c) | top);
            }
            colour_palette(*m, false, pal, bg);
            colour_palette(*m, true, pal, obj);
        }
        m->write(0xFF43, scrolls[f]);
        m->tick(72 * 456 + 8);
        write_colour(false, 3, 2, kLateBg);  // from line 72
        m->tick(32 * 456);
        write_colour(true, 5, 1, kLateObj);  // from line 104
        m->tick(70224 - 104 * 456 - 8);
        for (int y : {0, 71, 72, 100, 103, 104, 107, 143}) {
            for (int x = 0; x < 160; ++x) {
                const int column = (x + scrolls[f]) & 0xFF;
                const int pal = ((column >> 3) + y / 8) & 7, c = column & 3;
                uint16_t expected = pal == 3 && c == 2 && y >= 72 ? kLateBg : bg_word(set, pal, c);
                const int sprite_c = (x - 20) & 3;
                if (y >= 100 && y < 108 && x >= 20 && x < 28 && sprite_c != 0)
                    expected = sprite_c == 1 && y >= 104 ? kLateObj : obj_word(obj_set, 5, sprite_c);
                ASSERT_EQ(shown(*m, x, y), ppu_rgb555_to_argb(expected)) << "x " << x << " y " << y;
            }
        }
    }
    EXPECT_EQ(compared(*m).frames_with_differences, 0u);
}

// ---- HD picture ----------------------------------------------------------------

namespace {
// A replacement whose word at (row, column) names them: 0xFF00RRCC.
std::vector<uint32_t> numbered(int size) {
    std::vector<uint32_t> px(size * size);
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) px[r * size + c] = 0xFF000000u | r << 8 | c;
    return px;
}

uint32_t hd_at(const PpuMachine& m, int x, int y) {
    int scale = 0;
    const uint32_t* hd = ppu_native_hd_frame_of(&m.ctx, &scale);
    return hd ? hd[y * 160 * scale + x] : 0;
}
}  // namespace

TEST_F(Native, ReplacementSampling) {
    struct Case {
        int size, scale;
        int x, y;           // HD sub-pixel
        int row, column;    // replacement word expected there
    };
    // Map cell (0,0) is plain, (1,0) flipped in X, (0,1) flipped in Y.
    const Case cases[] = {
        {16, 4, 0, 0, 0, 0},    {16, 4, 1, 1, 0, 0},   {16, 4, 2, 0, 0, 1},  {16, 4, 3, 5, 2, 1},
        {16, 4, 31, 31, 15, 15}, {64, 2, 1, 0, 0, 4},  {64, 2, 5, 2, 8, 20}, {64, 2, 15, 15, 60, 60},
        {16, 2, 5, 9, 9, 5},    {24, 3, 23, 0, 0, 23}, {32, 4, 17, 30, 30, 17},
        {16, 2, 16 + 0, 3, 3, 15}, {16, 2, 2, 16 + 1, 14, 2},
    };
    auto m = make_machine(1);
    m->vram[0x2000 + kMap0 + 1] = 0x20;   // attribute: X flip
    m->vram[0x2000 + kMap0 + 32] = 0x40;  // Y flip
    ppu_invalidate_line_cache(&m->ctx);
    ppu_native_set_mode(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " at scale " << c.scale << " (" << c.x << "," << c.y << ")");
        ppu_native_hd_clear_tiles();
        const std::vector<uint32_t> px = numbered(c.size);
        ASSERT_EQ(ppu_native_hd_add_tile('b', tile_hash(*m, 0), c.size, px.data(), nullptr), 1);
        ppu_native_set_hd_scale(c.scale);
        frame(*m);
        EXPECT_EQ(hd_at(*m, c.x, c.y), 0xFF000000u | c.row << 8 | c.column);
    }
}

TEST_F(Native, ReplacementAlpha) {
    auto m = make_machine(1);
    const uint16_t bg[4] = {0x0010, 0x0200, 0, 0};
    colour_palette(*m, false, 0, bg);
    m->fill_tile(0x10, 1);  // sprite tile 1, opaque
    m->write(0xFF40, 0x93);
    m->sprite(0, 16 + 8, 8 + 8, 1, 0);  // over map cell (1,1): HD 16-31 at scale 2
    // Background: left half alpha 0, right half alpha 1; sprite: top half
    // alpha 127, bottom half 128.
    std::vector<uint32_t> back(16 * 16), front(16 * 16);
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c) {
            back[r * 16 + c] = c < 8 ? 0x00123456u : 0x01ABCDEFu;
            front[r * 16 + c] = r < 8 ? 0x7F00FF00u : 0x80FF0000u;
        }
    }
    ASSERT_EQ(ppu_native_hd_add_tile('b', tile_hash(*m, 0), 16, back.data(), nullptr), 1);
    ASSERT_EQ(ppu_native_hd_add_tile('o', tile_hash(*m, 0x10), 16, front.data(), nullptr), 1);
    ppu_native_set_hd_scale(2);
    ppu_native_set_mode(1);
    frame(*m);
    const uint32_t native_bg = ppu_rgb555_to_argb(0x0010);
    EXPECT_EQ(hd_at(*m, 3, 3), native_bg);         // alpha 0: the native background
    EXPECT_EQ(hd_at(*m, 12, 3), 0xFFABCDEFu);      // alpha 1: opaque
    EXPECT_EQ(hd_at(*m, 16 + 3, 16 + 3), native_bg);     // sprite alpha 127: what lies under it
    EXPECT_EQ(hd_at(*m, 16 + 12, 16 + 3), 0xFFABCDEFu);
    EXPECT_EQ(hd_at(*m, 16 + 3, 16 + 12), 0xFFFF0000u);  // sprite alpha 128: shown
}

TEST_F(Native, ObjectReplacementOverTransparentSpritePixels) {
    auto m = make_machine(1);
    const uint16_t bg[4] = {0x0010, 0x0200, 0, 0};
    colour_palette(*m, false, 0, bg);
    m->fill_tile(0x30, 1);  // background tile 3: colour 1
    m->fill_tile(0x20, 0);  // sprite tile 2: transparent
    for (int i = 0; i < 32 * 32; ++i) m->vram[kMap0 + i] = 3;
    m->vram[kMap0 + 32 + 1] = 0;  // cell (1,1): colour 0
    ppu_invalidate_line_cache(&m->ctx);
    m->write(0xFF40, 0x93);
    m->sprite(0, 16 + 8, 8 + 8, 2, 0x00);   // over colour 0
    m->sprite(1, 16 + 8, 8 + 24, 2, 0x80);  // behind colour 1
    m->sprite(2, 16 + 8, 8 + 40, 2, 0x00);  // in front of colour 1
    const std::vector<uint32_t> blue(16 * 16, 0xFF0000FFu);
    ASSERT_EQ(ppu_native_hd_add_tile('o', tile_hash(*m, 0x20), 16, blue.data(), nullptr), 1);
    ppu_native_set_hd_scale(2);
    ppu_native_set_mode(1);
    frame(*m);
    EXPECT_EQ(hd_at(*m, 16 + 5, 16 + 5), 0xFF0000FFu);
    EXPECT_EQ(hd_at(*m, 48 + 5, 16 + 5), ppu_rgb555_to_argb(0x0200));
    EXPECT_EQ(hd_at(*m, 80 + 5, 16 + 5), 0xFF0000FFu);
    EXPECT_EQ(shown(*m, 8 + 2, 10), ppu_rgb555_to_argb(0x0010));  // the plain picture has no sprite pixel
}

TEST_F(Native, SelfCheckFindsNoDifferenceWithoutReplacements) {
    auto m = make_machine(1);
    white_red_green_blue(*m);
    m->fill_tile(0x10, 2);
    m->sprite(0, 16 + 20, 8 + 20, 1, 0x00);
    m->sprite(1, 16 + 24, 8 + 24, 1, 0x80);
    m->write(0xFF40, 0x93);
    ppu_native_set_mode(1);
    ppu_native_set_hd_scale(3);
    ppu_native_set_hd_check(true);
    frame(*m);
    frame(*m);
    const PPUNativeHdStats* hd = ppu_native_hd_stats_of(&m->ctx);
    EXPECT_EQ(hd->frames_checked, 2u);
    EXPECT_EQ(hd->frames_with_differences, 0u);
    EXPECT_EQ(hd->first_difference_position, -1);
    EXPECT_EQ(hd_at(*m, 3 * 21, 3 * 21), ppu_rgb555_to_argb(0x03E0));
}

TEST_F(Native, RecolourFollowsTheCurrentPalette) {
    PPUNativeHdTile tile{};
    tile.has_reference_colors = 1;
    // A word equal to its reference colour comes out as the current colour.
    for (uint32_t ref = 1; ref <= 255; ++ref) {
        for (uint32_t cur = 0; cur <= 255; ++cur) {
            tile.reference_colors[1] = 0xFF000000u | ref << 16 | ref << 8 | ref;
            const uint32_t got = ppu_native_hd_recolour(tile, tile.reference_colors[1], 0xFF000000u | cur << 16 | cur << 8 | cur, 1);
            ASSERT_EQ(got, 0xFF000000u | cur << 16 | cur << 8 | cur) << "ref " << ref << " cur " << cur;
        }
    }
    const struct {
        uint32_t ref, cur, src, expected;
    } cases[] = {
        {0xFF000000u, 0xFFC8C8C8u, 0x00373737u, 0xFFFFFFFFu},  // ref 0: 200 + 55 saturates
        {0xFF000000u, 0xFFC8C8C8u, 0x001E1E1Eu, 0xFFE6E6E6u},  // 200 + 30
        {0xFF010101u, 0xFFFFFFFFu, 0x00FFFFFFu, 0xFFFFFFFFu},  // k at cur 255, ref 1: no overflow
        {0xFF808080u, 0xFF404040u, 0x40804020u, 0xFF402010u},  // half as bright
        {0xFF123456u, 0xFF123456u, 0x00ABCDEFu, 0xFFABCDEFu},  // same colours: only alpha forced
    };
    for (const auto& c : cases) {
        tile.reference_colors[2] = c.ref;
        EXPECT_EQ(ppu_native_hd_recolour(tile, c.src, c.cur, 2), c.expected) << std::hex << c.ref << " " << c.cur;
    }
    tile.has_reference_colors = 0;
    EXPECT_EQ(ppu_native_hd_recolour(tile, 0x10203040u, 0xFF000000u, 0), 0xFF203040u);
}

// ---- Replacement table ------------------------------------------------------------

TEST_F(Native, AddTileRejectsBadArguments) {
    const std::vector<uint32_t> px(512 * 512, 0xFF000000u);
    const struct {
        const char* what;
        int kind, size;
        const uint32_t* pixels;
    } cases[] = {{"kind", 'x', 8, px.data()},  {"size 0", 'b', 0, px.data()},   {"size 7", 'b', 7, px.data()},
                 {"size 12", 'o', 12, px.data()}, {"size 513", 'b', 513, px.data()}, {"size 520", 'b', 520, px.data()},
                 {"no pixels", 'b', 8, nullptr}};
    for (const auto& c : cases) {
        EXPECT_EQ(ppu_native_hd_add_tile(c.kind, 5, c.size, c.pixels, nullptr), 0) << c.what;
        EXPECT_EQ(ppu_native_hd_tile_count(), 0) << c.what;
    }
    EXPECT_EQ(ppu_native_hd_add_tile('b', 5, 512, px.data(), nullptr), 1);
    EXPECT_EQ(ppu_native_hd_add_tile('o', 5, 8, px.data(), nullptr), 1);  // another key
    EXPECT_EQ(ppu_native_hd_add_tile('b', 5, 16, px.data(), nullptr), 1); // replaces
    EXPECT_EQ(ppu_native_hd_tile_count(), 2);
    ppu_native_hd_clear_tiles();
    EXPECT_EQ(ppu_native_hd_tile_count(), 0);
}

TEST_F(Native, FullTableTakesNoMoreTilesNotEvenAReplacement) {
    const std::vector<uint32_t> px(8 * 8, 0xFF000000u);
    for (int i = 0; i < PPU_NATIVE_HD_MAX_TILES; ++i)
        ASSERT_EQ(ppu_native_hd_add_tile('b', 0x1000 + i, 8, px.data(), nullptr), 1) << i;
    EXPECT_EQ(ppu_native_hd_add_tile('b', 0x9999999, 8, px.data(), nullptr), 0);
    EXPECT_EQ(ppu_native_hd_add_tile('b', 0x1000, 8, px.data(), nullptr), 0);
    EXPECT_EQ(ppu_native_hd_tile_count(), PPU_NATIVE_HD_MAX_TILES);
}

TEST_F(Native, TablePixelMemoryIsCapped) {
    // 256 tiles of 512x512 fill the 256 MiB exactly.
    const std::vector<uint32_t> px(512 * 512, 0xFF00FF00u);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(ppu_native_hd_add_tile('o', 100 + i, 512, px.data(), nullptr), 1) << i;
    EXPECT_EQ(ppu_native_hd_add_tile('o', 7, 8, px.data(), nullptr), 0);
    EXPECT_EQ(ppu_native_hd_tile_count(), 256);
    EXPECT_EQ(ppu_native_hd_add_tile('o', 100, 512, px.data(), nullptr), 1);  // same size in place
    EXPECT_EQ(ppu_native_hd_add_tile('o', 101, 8, px.data(), nullptr), 1);    // smaller in place
    EXPECT_EQ(ppu_native_hd_add_tile('o', 7, 504, px.data(), nullptr), 1);    // in the room that left
    EXPECT_EQ(ppu_native_hd_add_tile('o', 8, 96, px.data(), nullptr), 0);  // 36 KiB: 31.5 KiB are left
    EXPECT_EQ(ppu_native_hd_tile_count(), 257);
}

// ---- HD margins --------------------------------------------------------------------

namespace {
// One frame of a machine whose line starts are followed by `records` for
// each of the first `lines` lines.
void frame_with_margins(PpuMachine& m, const PPUMarginRecord* records, int lines) {
    m.to_frame_start();
    ppu_clear_frame_ready(&m.ppu);
    m.tick(200);
    for (int line = 0; line < 144; ++line) {
        if (line < lines) ppu_native_margin_line(&m.ppu, &m.ctx, records);
        m.tick(456);
    }
}
}  // namespace

TEST_F(Native, MarginsAreWantedWithHdTilesOrTheSelfCheck) {
    auto m = make_machine();
    const std::vector<uint32_t> px(8 * 8, 0xFF000000u);
    bool wanted[4];
    auto mid_frame = [&] {
        m->to_line(10);
        return ppu_native_margins_wanted_of(&m->ctx);
    };
    ppu_native_set_hd_scale(2);
    wanted[0] = mid_frame();  // mode 0
    ppu_native_set_mode(1);
    wanted[1] = mid_frame();  // nothing to draw them for
    ppu_native_hd_add_tile('b', 1, 8, px.data(), nullptr);
    wanted[2] = mid_frame();
    ppu_native_hd_clear_tiles();
    ppu_native_set_hd_check(true);
    wanted[3] = mid_frame();
    EXPECT_FALSE(wanted[0]);
    EXPECT_FALSE(wanted[1]);
    EXPECT_TRUE(wanted[2]);
    EXPECT_TRUE(wanted[3]);
    ppu_native_set_hd_scale(1);
    m->to_line(10);
    EXPECT_FALSE(ppu_native_margins_wanted_of(&m->ctx));
}

TEST_F(Native, MarginsAreValidOnlyAfterAllLinesAndFadeTheBaseOnce) {
    auto m = make_machine();
    // Tile 0 (the background everywhere) is replaced: left half transparent.
    std::vector<uint32_t> px(16 * 16);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) px[r * 16 + c] = c < 8 ? 0x00000000u : 0xFF804020u;
    ASSERT_EQ(ppu_native_hd_add_tile('b', tile_hash(*m, 0), 16, px.data(), nullptr), 1);
    ppu_native_set_hd_scale(2);
    ppu_native_set_mode(1);
    PPUMarginRecord records[96] = {};
    for (PPUMarginRecord& r : records) {
        r.final_argb = 0xFF404040u;  // already faded
        r.base_argb = 0xFF808080u;
        r.fade = 0.5;
        r.fade_flag = 1;
    }
    records[0].bg_tile = 1;  // tile 0 at column 0 of the tile
    records[50].bg_tile = 1;
    records[50].obj_color = 1;
    records[50].object_argb = 0xFF00FF00u;
    int scale = -1;
    frame_with_margins(*m, records, 143);
    EXPECT_EQ(ppu_native_hd_margin_frame_of(&m->ctx, &scale), nullptr);
    EXPECT_EQ(scale, 0);
    records[1].bg_tile = 1;
    records[1].bg_position = 4;  // column 4: the opaque half
    frame_with_margins(*m, records, 144);
    const uint32_t* margins = ppu_native_hd_margin_frame_of(&m->ctx, &scale);
    ASSERT_NE(margins, nullptr);
    EXPECT_EQ(scale, 2);
    const int stride = 96 * 2;
    EXPECT_EQ(margins[0], 0xFF404040u);           // transparent: the base, faded once
    EXPECT_EQ(margins[2], 0xFF402010u);           // the replacement, faded
    EXPECT_EQ(margins[stride + 20], 0xFF404040u); // no tile: the final colour as it is
    EXPECT_EQ(margins[100], 0xFF00FF00u);         // an object pixel is not faded
}
