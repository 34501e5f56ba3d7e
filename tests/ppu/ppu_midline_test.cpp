// Register writes during the pixel transfer: the background and window
// fetcher reads each tile a tile ahead of its pixels (map 8 dots before the
// tile's first pixel leaves, low plane 2 and high plane 4 dots after that;
// the line's first tile from dot 7 of the transfer, the second from dot 13),
// so a write reaches the tiles whose reads come after it. Palettes and LCDC
// bits 0 and 1 act at each pixel; scroll X's fine bits only at the line's
// start.
#include <gtest/gtest.h>

#include <string>

#include "ppu_machine.h"

namespace {

constexpr uint32_t kMap0 = 0x1800;  // 0x9800
constexpr uint32_t kMap1 = 0x1C00;  // 0x9C00
constexpr int kLine = 10;

// Runs to `dots` dots into line kLine's transfer.
void to_transfer_dot(PpuMachine& m, uint32_t dots) {
    m.to_line(kLine);
    m.tick(80 + dots);
    ASSERT_EQ(m.ppu.mode, 3u);
    ASSERT_EQ(m.ppu.dot, dots);
}

// The first column of line kLine, from `from` on, whose shade is `shade`; 160 when none.
int first_with_shade(const PpuMachine& m, int shade, int from = 0) {
    for (int x = from; x < 160; ++x)
        if (m.shade(x, kLine) == shade) return x;
    return 160;
}

}  // namespace

// Scroll X's tile column is taken at each tile's map read: the tiles already
// read, the one showing and the next once its map read came, keep the old.
TEST(PpuMidLine, ScrollXReachesTheTilesReadAfterTheWrite) {
    struct Case {
        uint32_t dot;     // transfer dots before the write
        uint8_t scx;      // before; the write adds 0x80 (16 tiles on)
        int first_new;    // first column showing the new tiles
    } cases[] = {
        {6, 0, 0},    // before the first tile's map read at dot 7
        {7, 0, 8},
        {12, 0, 8},   // the second tile's map read comes at dot 13
        {13, 0, 16},
        {28, 0, 24},  // pixel 16 (first of its tile) still to leave
        {29, 0, 32},  // pixel 16 left: the map read of the tile after it came
        {36, 0, 32},
        {15, 3, 13},  // fine scroll 3: pixel 0 is the first tile's fourth
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("dot " + std::to_string(c.dot) + " scx " + std::to_string(c.scx));
        auto m = make_machine();
        m->write(0xFF47, 0xE4);
        m->fill_tile(0x00, 0);
        m->fill_tile(0x10, 3);
        for (int i = 16; i < 32; ++i) m->poke_vram(kMap0 + kLine / 8 * 32 + i, 1);
        m->write(0xFF43, c.scx);
        to_transfer_dot(*m, c.dot);
        m->write(0xFF43, static_cast<uint8_t>(c.scx + 0x80));
        m->tick(456);
        EXPECT_EQ(first_with_shade(*m, 3), c.first_new);
        EXPECT_EQ(m->shade(120, kLine), 3);  // map column 31, the last of the new tiles
    }
}

// The fine scroll (SCX bits 0-2) is taken once, at the transfer's start.
TEST(PpuMidLine, FineScrollStaysAsTheLineBegan) {
    auto m = make_machine();
    m->write(0xFF47, 0xE4);
    uint8_t rows[8][8] = {};
    for (auto& row : rows) row[0] = 3;  // a dark first column in every tile
    m->put_tile(0x00, rows);
    to_transfer_dot(*m, 40);
    m->write(0xFF43, 0x05);
    m->tick(456);
    for (int x = 0; x < 160; ++x) EXPECT_EQ(m->shade(x, kLine), x % 8 == 0 ? 3 : 0) << "column " << x;
    // The next line starts with the new fine scroll.
    EXPECT_EQ(m->shade(3, kLine + 1), 3);
}

// Scroll Y is taken at the map read, and on the monochrome model again at
// each plane read: a write between them mixes the planes of two rows.
TEST(PpuMidLine, ScrollYAtTheMapReadAndOnTheMonochromeModelAtEachPlane) {
    struct Case {
        uint32_t dot;  // pixel 16 leaves at dot 29: the next tile's map read
        int tile2[2];  // shade of columns 24-31 (the tile after pixel 16's): monochrome, colour
    } cases[] = {
        {28, {3, 3}},  // before the map read: the new row
        {30, {3, 0}},  // after it, before the planes: the colour model keeps the old row
        {32, {2, 0}},  // after the low plane: the low plane's old row, the high plane's new
        {34, {0, 0}},  // after both planes
    };
    for (const Case& c : cases) {
        for (int model : {0, 1}) {
            SCOPED_TRACE("dot " + std::to_string(c.dot) + " model " + std::to_string(model));
            auto m = make_machine(model);
            m->write(0xFF47, 0xE4);
            m->ppu.bg_palette_ram[0] = 0;  // colour-mode attributes stay 0: palette 0
            // Tile 0: rows 0-3 colour 0, rows 4-7 colour 3.
            uint8_t rows[8][8] = {};
            for (int r = 4; r < 8; ++r)
                for (int x = 0; x < 8; ++x) rows[r][x] = 3;
            m->put_tile(0x00, rows);
            to_transfer_dot(*m, c.dot);
            m->write(0xFF42, 4);  // line 10: row 2 becomes row 6
            m->tick(456);
            EXPECT_EQ(m->ppu.color_plane[kLine * 160 + 20], 0);
            EXPECT_EQ(m->ppu.color_plane[kLine * 160 + 24], c.tile2[model]);
            EXPECT_EQ(m->ppu.color_plane[kLine * 160 + 40], 3);
        }
    }
}

// The map select (LCDC bit 3) is taken at the map read, the tile data select
// (bit 4) at each plane read.
TEST(PpuMidLine, MapAndTileDataSelectsAtTheirReads) {
    struct Case {
        const char* name;
        uint8_t lcdc_after;
        uint32_t dot;
        int shade24, shade32;
    } cases[] = {
        {"map, before the map read", 0x99, 28, 3, 3},
        {"map, after it", 0x99, 30, 0, 3},
        {"tile data, between the planes", 0x81, 32, 2, 2},  // tile 0 at 0x9000: high plane from there only
        {"tile data, after both", 0x81, 34, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = make_machine();
        m->write(0xFF47, 0xE4);
        m->fill_tile(0x00, 0);       // 0x8000: tile 0 of the unsigned area
        m->fill_tile(0x10, 3);       // tile 1
        m->fill_tile(0x1000, 2);     // 0x9000: tile 0 of the signed area
        for (int i = 0; i < 32; ++i) m->poke_vram(kMap1 + kLine / 8 * 32 + i, 1);
        to_transfer_dot(*m, c.dot);
        m->write(0xFF40, c.lcdc_after);
        m->tick(456);
        EXPECT_EQ(m->shade(20, kLine), 0);
        EXPECT_EQ(m->shade(24, kLine), c.shade24);
        EXPECT_EQ(m->shade(32, kLine), c.shade32);
    }
}

// An object's size is taken at its fetch (the scan found it with the size
// then): switched to 8x16 after the scan, a Y-flipped object's first row is
// the last of its tile pair.
TEST(PpuMidLine, ObjectSizeAtTheFetch) {
    for (int model : {0, 1}) {
        SCOPED_TRACE(model);
        auto m = make_machine(model);
        m->write(0xFF47, 0xE4);
        m->write(0xFF48, 0xE4);
        m->ppu.obj_palette_ram[2] = 0xFF;  // colour mode: colours 1-3 of palette 0 tell apart
        m->fill_tile(4 * 16, 1);
        m->fill_tile(5 * 16, 2);
        m->sprite(0, 16 + kLine, 8 + 100, 4, 0x40);
        m->write(0xFF40, 0x93);  // 8x8 at the scan
        to_transfer_dot(*m, 20);
        m->write(0xFF40, 0x97);  // 8x16 before the object's column
        m->tick(456);
        EXPECT_EQ(m->ppu.color_plane[kLine * 160 + 100], 2);
        EXPECT_EQ(m->ppu.color_plane[kLine * 160 + 107], 2);
    }
}

// The colour model forgets that WY matched when the window is switched off;
// the monochrome model shows the window again when it is switched back on.
TEST(PpuMidLine, ColourModelForgetsTheWindowMatchWhenTheWindowGoesOff) {
    for (int model : {0, 1}) {
        SCOPED_TRACE(model);
        auto m = make_machine(model);
        m->write(0xFF47, 0xE4);
        m->ppu.bg_palette_ram[0] = 0;
        m->fill_tile(0x00, 0);
        m->fill_tile(0x10, 3);
        for (int i = 0; i < 32 * 32; ++i) m->poke_vram(kMap1 + i, 1);
        m->write(0xFF4A, 0);
        m->write(0xFF4B, 7);
        m->write(0xFF40, 0xF1);  // window on, map 0x9C00
        m->to_line(20);
        m->write(0xFF40, 0xD1);  // off in HBlank of line 19, on again
        m->write(0xFF40, 0xF1);
        m->tick(456);
        EXPECT_EQ(m->ppu.color_plane[20 * 160 + 50], model == 1 ? 0 : 3);
        EXPECT_EQ(m->ppu.color_plane[5 * 160 + 50], 3);
    }
}
