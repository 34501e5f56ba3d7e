// Pictures of small hand-made scenes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ppu/ppu_internal.h"
#include "ppu_machine.h"

namespace {

// Each test builds its own machine, writes tiles, maps, sprites, palettes and registers straight
// into it, runs the PPU to a chosen point and compares pixels or state with values worked out by
// hand. Most scenes need just one drawn frame; a few stop inside a line or call a PPU function
// directly. Later tests use a second source of truth instead of fixed values: a reference scan, a
// per-pixel formula, a machine stepped dot by dot, or the line the dot renderer has just drawn.
// Machines are not shared, but the dot-stepping switch in gbrt_exact is global and has to be
// cleared again after use.
constexpr uint32_t kMap0 = 0x1800;  // 0x9800
constexpr uint32_t kMap1 = 0x1C00;  // 0x9C00

// Identity palettes: the shade equals the colour number.
void identity_palettes(PpuMachine& m) {
    // 0xE4 is 11 10 01 00 in binary. Colour n takes bits 2n and 2n+1, so colour 3 reads 11 and
    // colour 0 reads 00.
    m.write(0xFF47, 0xE4);
    m.write(0xFF48, 0xE4);
    m.write(0xFF49, 0xE4);
}

// A tile whose only coloured pixel is (0, 0), colour 3.
void corner_tile(PpuMachine& m, uint32_t offset) {
    // Every other pixel stays colour 0, so a flip shows up as the single pixel moving to another
    // corner.
    uint8_t rows[8][8] = {};
    rows[0][0] = 3;
    m.put_tile(offset, rows);
}

} // namespace

// LCDC bit 4 chooses how a tile number becomes an address. When it is clear the number is signed
// and counts from 0x1000: 0x80 is -128, giving 0x1000 - 128 * 16 = 0x0800, and 0xFF is -1, giving
// 0x0FF0.
TEST(PpuRender, BackgroundTileAddressing) {
    struct Case {
        const char* name;
        uint8_t lcdc;
        uint8_t tile;
        uint32_t data;  // VRAM offset of the tile's bytes
    } cases[] = {
        {"unsigned tile 1", 0x91, 0x01, 0x0010},
        {"unsigned tile 0x80", 0x91, 0x80, 0x0800},
        {"signed tile 0 is at 0x9000", 0x81, 0x00, 0x1000},
        {"signed tile 0x80 is at 0x8800", 0x81, 0x80, 0x0800},
        {"signed tile 0xFF is at 0x8FF0", 0x81, 0xFF, 0x0FF0},
    };
    for (const Case& c : cases) {
        auto m = make_machine();
        identity_palettes(*m);
        m->write(0xFF40, c.lcdc);
        // Tile 0x7F lies at 0x07F0 or 0x17F0 depending on the mode, and no case puts data at
        // either place. The default map entry 0 would not do, because the signed tile 0 case fills
        // that very tile.
        for (int i = 0; i < 32 * 32; ++i) m->vram[kMap0 + i] = 0x7F;  // an empty tile in both modes
        m->vram[kMap0 + 1] = c.tile;  // second tile of the first row
        m->fill_tile(c.data, 2);
        m->draw_frame();
        // The four probes sit on the edges of the tile: the pixel just left of it, its first and
        // last pixels, and the pixel just below it.
        EXPECT_EQ(m->shade(7, 0), 0) << c.name;
        EXPECT_EQ(m->shade(8, 0), 2) << c.name;
        EXPECT_EQ(m->shade(15, 7), 2) << c.name;
        EXPECT_EQ(m->shade(8, 8), 0) << c.name;
    }
}

TEST(PpuRender, MapSelectAndScroll) {
    auto m = make_machine();
    identity_palettes(*m);
    m->write(0xFF40, 0x99);  // BG map 0x9C00
    m->vram[kMap1 + 32 + 1] = 1;  // row 1, column 1
    // A decoy: if the wrong map were read, the same square would show colour 3 instead of 1.
    m->vram[kMap0 + 32 + 1] = 2;
    m->fill_tile(0x10, 1);
    m->fill_tile(0x20, 3);
    // The scroll values are subtracted from the map position: column 8 - 3 = 5 and row 8 - 2 = 6
    // for the tile's first pixel.
    m->write(0xFF43, 3);
    m->write(0xFF42, 2);
    m->draw_frame();
    // Tile (1,1) covers BG pixels 8-15 x 8-15, shown at 5-12 x 6-13.
    EXPECT_EQ(m->shade(4, 6), 0);
    EXPECT_EQ(m->shade(5, 6), 1);
    EXPECT_EQ(m->shade(12, 13), 1);
    EXPECT_EQ(m->shade(13, 13), 0);
    EXPECT_EQ(m->shade(5, 5), 0);
}

TEST(PpuRender, ColourAttributesFlipBankAndPalette) {
    struct Case {
        const char* name;
        uint8_t attr;
        int x, y;  // where the corner pixel lands
    } cases[] = {
        {"plain", 0x00, 0, 0},
        {"x flip", 0x20, 7, 0},
        {"y flip", 0x40, 0, 7},
        {"both flips", 0x60, 7, 7},
        {"bank 1", 0x08, 0, 0},
        {"palette 5", 0x05, 0, 0},
    };
    for (const Case& c : cases) {
        // LCDC is not written in this test, so it relies on the state make_machine leaves: LCD on,
        // map at 0x9800 and unsigned tile numbers.
        auto m = make_machine(1);
        m->vram[kMap0] = 1;
        // Attributes occupy the same map position in the second VRAM bank, which starts at offset
        // 0x2000 in this array.
        m->vram[0x2000 + kMap0] = c.attr;
        // The tile goes into the selected bank alone, so fetching from the other bank gives a
        // blank tile and the corner check fails.
        corner_tile(*m, (c.attr & 0x08) ? 0x2010 : 0x0010);
        int palette = c.attr & 7;
        // A palette is four colours of two bytes, low byte first. Palette 5 colour 3 is therefore
        // bytes 46 and 47, which together read 0x1234.
        m->ppu.bg_palette_ram[palette * 8 + 6] = 0x34;  // colour 3 of that palette
        m->ppu.bg_palette_ram[palette * 8 + 7] = 0x12;
        m->draw_frame();
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                bool corner = x == c.x && y == c.y;
                ASSERT_EQ(m->shade(x, y), corner ? 3 : 0) << c.name << " at " << x << "," << y;
            }
        }
        EXPECT_EQ(m->rgb(c.x, c.y), 0x1234) << c.name;
    }
}

TEST(PpuRender, WindowCoversTheRestOfTheLineFromWx) {
    auto m = make_machine();
    identity_palettes(*m);
    m->write(0xFF40, 0xF1);  // window on, window map 0x9C00
    m->write(0xFF4A, 8);
    // WX holds the screen column plus 7, so this puts the window's left edge at column 16.
    m->write(0xFF4B, 7 + 16);
    // The whole window map gets tile 2 before entry 0 is replaced. Column 24 then shows the second
    // window tile, and the bottom right pixel proves that the window runs to the end of the
    // screen.
    for (int i = 0; i < 32 * 32; ++i) m->vram[kMap1 + i] = 2;
    m->vram[kMap1] = 3;  // window tile (0,0)
    m->fill_tile(0x20, 1);
    corner_tile(*m, 0x30);
    m->draw_frame();
    EXPECT_EQ(m->shade(16, 7), 0) << "above WY";
    EXPECT_EQ(m->shade(15, 8), 0) << "left of WX";
    EXPECT_EQ(m->shade(16, 8), 3) << "window row 0, column 0";
    EXPECT_EQ(m->shade(17, 8), 0);
    EXPECT_EQ(m->shade(24, 8), 1);
    EXPECT_EQ(m->shade(159, 143), 1);
}

TEST(PpuRender, WindowStartingLeftOfTheScreen) {
    auto m = make_machine();
    identity_palettes(*m);
    m->write(0xFF40, 0xF1);
    m->write(0xFF4A, 0);
    // WX 3 places the left edge at 3 - 7 = -4, so window column 4 lands on screen column 0. The
    // coloured pixel sits in that column and would appear elsewhere if the hidden columns were not
    // skipped.
    m->write(0xFF4B, 3);  // the first four window columns are off screen
    uint8_t rows[8][8] = {};
    rows[0][4] = 3;
    m->put_tile(0x10, rows);
    m->vram[kMap1] = 1;
    m->draw_frame();
    EXPECT_EQ(m->shade(0, 0), 3);
    EXPECT_EQ(m->shade(1, 0), 0);
}

namespace {
// The winner depends on both the model and the object priority value: in the colour cases, opri 1
// compares X and opri 0 compares OAM position.
struct PriorityCase {
    const char* name;
    int model;
    uint8_t opri;
    int winner_color;  // colour of the sprite that shows at column 14
};
} // namespace

TEST(PpuRender, SpritePriorityPerModel) {
    // Sprite 0 at X 20 (columns 12-19) colour 1; sprite 1 at X 18 (columns 10-17) colour 2.
    PriorityCase cases[] = {
        {"monochrome: smaller X wins", 0, 1, 2},
        {"colour, coordinate priority", 1, 1, 2},
        {"colour, OAM order", 1, 0, 1},
    };
    for (const PriorityCase& c : cases) {
        auto m = make_machine(c.model);
        identity_palettes(*m);
        m->ppu.opri = c.opri;
        m->write(0xFF40, 0x93);
        m->fill_tile(0x10, 1);
        m->fill_tile(0x20, 2);
        m->sprite(0, 16, 20, 1, 0);
        m->sprite(1, 16, 18, 2, 0);
        m->draw_frame();
        // Columns 11 and 18 are each covered by one sprite only, so they prove that both sprites
        // are drawn; column 14 lies in the overlap, 12 to 17, and shows which one wins.
        EXPECT_EQ(m->shade(11, 0), 2) << c.name;
        EXPECT_EQ(m->shade(14, 0), c.winner_color) << c.name;
        EXPECT_EQ(m->shade(18, 0), 1) << c.name;
    }
}

TEST(PpuRender, SameXLowerOamIndexWins) {
    auto m = make_machine();
    identity_palettes(*m);
    m->write(0xFF40, 0x93);
    m->fill_tile(0x10, 1);
    m->fill_tile(0x20, 2);
    // Both sprites cover columns 22 to 29. With X equal the tie falls to the OAM index, so entry 0
    // and its colour 2 must show.
    m->sprite(0, 16, 30, 2, 0);
    m->sprite(1, 16, 30, 1, 0);
    m->draw_frame();
    EXPECT_EQ(m->shade(22, 0), 2);
}

TEST(PpuRender, SpritePaletteAndTransparency) {
    auto m = make_machine();
    m->write(0xFF47, 0xE4);
    m->write(0xFF48, 0xE4);
    // 0x1B is 00 01 10 11 in binary, so colour 1 becomes shade 2. That tells a sprite using OBP1
    // from one using OBP0, where colour 1 stays shade 1.
    m->write(0xFF49, 0x1B);  // reversed
    m->write(0xFF40, 0x93);
    uint8_t rows[8][8] = {};
    rows[0][0] = 1;  // the rest is transparent
    m->put_tile(0x10, rows);
    m->sprite(0, 16, 8, 1, 0x00);
    m->sprite(1, 16, 16, 1, 0x10);  // OBP1
    m->sprite(2, 16, 24, 1, 0x20);  // x flip
    m->draw_frame();
    EXPECT_EQ(m->shade(0, 0), 1);
    // Sprite colour 0 is never drawn, so the empty background shows through.
    EXPECT_EQ(m->shade(1, 0), 0);
    EXPECT_EQ(m->shade(8, 0), 2);
    // The flip moves the pixel from the sprite's first column, 16, to its last, 23.
    EXPECT_EQ(m->shade(16, 0), 0);
    EXPECT_EQ(m->shade(23, 0), 1);
}

TEST(PpuRender, TallSpritesUseAnEvenTilePair) {
    struct Case {
        const char* name;
        uint8_t attr;
        int top, bottom;
    } cases[] = {{"upright", 0x00, 1, 2}, {"y flip", 0x40, 2, 1}};
    for (const Case& c : cases) {
        auto m = make_machine();
        identity_palettes(*m);
        m->write(0xFF40, 0x97);  // 8x16 sprites
        m->fill_tile(4 * 16, 1);
        m->fill_tile(5 * 16, 2);
        // Tile 5 with bit 0 cleared is 4, so the pair is 4 on top and 5 below. OAM positions are
        // offset by 16 and 8, which puts the sprite on rows 10 to 25 and columns 40 to 47.
        m->sprite(0, 16 + 10, 8 + 40, 5, c.attr);  // odd tile number: bit 0 ignored
        m->draw_frame();
        EXPECT_EQ(m->shade(40, 9), 0) << c.name;
        EXPECT_EQ(m->shade(40, 10), c.top) << c.name;
        EXPECT_EQ(m->shade(47, 17), c.top) << c.name;
        // Row 18 is the first row of the lower half. A y flip turns over all 16 rows, so the two
        // tiles also change places.
        EXPECT_EQ(m->shade(40, 18), c.bottom) << c.name;
        EXPECT_EQ(m->shade(40, 25), c.bottom) << c.name;
        EXPECT_EQ(m->shade(40, 26), 0) << c.name;
    }
}

TEST(PpuRender, SpritesOutsideTheScanAreNotListed) {
    auto m = make_machine();
    m->write(0xFF40, 0x93);
    m->sprite(0, 0, 50, 0, 0);    // Y 0: never on screen
    m->sprite(1, 160, 50, 0, 0);  // Y 160: below the last line for 8x8
    m->sprite(2, 16, 0, 0, 0);    // X 0: listed, draws nothing
    m->to_frame_start();
    // The first 80 dots of a line are the OAM scan; one more dot enters the transfer, where the
    // list has been built.
    m->tick(81);
    EXPECT_EQ(m->ppu.sprite_count, 1);
    EXPECT_EQ(m->ppu.sprite_oam_index[0], 2);
}

// The scan at the transfer start lists, in OAM order, exactly the entries
// with Y - 16 <= LY < Y - 16 + height, over all Y bytes, lines and heights.
TEST(PpuRender, LineScanListsEveryEntryCoveringTheLine) {
    // A fixed seed makes a failing round repeatable.
    std::mt19937 rng(5);
    for (int round = 0; round < 400; ++round) {
        auto m = make_machine();
        for (int i = 0; i < 40; ++i)
            m->sprite(i, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 0, 0);
        // Y bytes near the line make hits likely.
        int ly = static_cast<int>(rng() % 144);
        // With r as the random term, the sprite's top is ly + 2 - r. An 8-row sprite covers the
        // line for r from 2 to 9 and a 16-row one for 2 to 17, so values just outside both edges
        // are tried too. A negative result wraps to a high Y byte, which is off the line.
        for (int i = 0; i < 40; i += 3) m->oam[i * 4] = static_cast<uint8_t>(ly + 16 - static_cast<int>(rng() % 20) + 2);
        bool tall = round & 1;
        // LCDC and LY are set as plain fields and the transfer start is called directly, so no
        // dots have to run to reach the line.
        m->ppu.lcdc = tall ? 0x97 : 0x93;
        m->ppu.ly = static_cast<uint8_t>(ly);
        ppu_begin_dot_transfer(&m->ppu, &m->ctx);
        int height = tall ? 16 : 8;
        // The reference list has no ten-sprite limit, so the count may go up to all 40 entries.
        std::vector<int> expected;
        for (int i = 0; i < 40; ++i) {
            // Y is widened to int so that Y - 16 can be negative, as for a sprite partly above the
            // screen.
            int y = m->oam[i * 4];
            if (y - 16 <= ly && ly < y - 16 + height) expected.push_back(i);
        }
        ASSERT_EQ(m->ppu.sprite_count, expected.size()) << "round " << round;
        for (size_t n = 0; n < expected.size(); ++n) {
            int i = expected[n];
            ASSERT_EQ(m->ppu.sprite_oam_index[n], i) << "round " << round;
            ASSERT_EQ(m->ppu.sprite_x[n], m->oam[i * 4 + 1]) << "round " << round;
            ASSERT_EQ(m->ppu.sprite_y[n], m->oam[i * 4]) << "round " << round;
        }
    }
}

TEST(PpuRender, PriorityBitsMonochrome) {
    auto m = make_machine();
    identity_palettes(*m);
    m->write(0xFF40, 0x93);
    m->vram[kMap0 + 1] = 1;  // BG columns 8-15 colour 2, columns 0-7 colour 0
    m->fill_tile(0x10, 2);
    m->fill_tile(0x20, 3);
    m->fill_tile(0x30, 1);
    // The winning sprite is chosen first, and only then is its priority bit weighed against the
    // background. Entry 0 wins on OAM order at equal X, so where it is hidden at columns 8 to 11
    // the background shows, not entry 1.
    m->sprite(0, 16, 12, 2, 0x80);  // behind the background, columns 4-11
    m->sprite(1, 16, 12, 3, 0x00);  // same X, later entry: loses the choice
    m->draw_frame();
    EXPECT_EQ(m->shade(4, 0), 3) << "behind, over colour 0: visible";
    EXPECT_EQ(m->shade(8, 0), 2) << "behind, over colour 2: hidden";
    EXPECT_EQ(m->shade(11, 0), 2) << "the other sprite does not show instead";
}

TEST(PpuRender, PriorityBitsColour) {
    struct Case {
        const char* name;
        uint8_t lcdc, bg_attr, obj_attr;
        int shade;  // at a pixel where the background has colour 2
    } cases[] = {
        {"sprite in front", 0x93, 0x00, 0x00, 3},
        {"sprite behind", 0x93, 0x00, 0x80, 2},
        {"background priority", 0x93, 0x80, 0x00, 2},
        {"LCDC bit 0 clear: sprite always in front", 0x92, 0x80, 0x80, 3},
    };
    for (const Case& c : cases) {
        auto m = make_machine(1);
        m->write(0xFF40, c.lcdc);
        for (int i = 0; i < 32; ++i) m->vram[0x2000 + kMap0 + i] = c.bg_attr;
        m->fill_tile(0x00, 2);
        m->fill_tile(0x10, 3);
        m->sprite(0, 16, 8, 1, c.obj_attr);
        m->draw_frame();
        EXPECT_EQ(m->shade(0, 0), c.shade) << c.name;
        // Column 8 lies beyond the sprite. On the colour model, clearing LCDC bit 0 drops the
        // background's priority but does not blank it, unlike the monochrome case.
        EXPECT_EQ(m->shade(8, 0), 2) << c.name << ": background still drawn";
    }
}

TEST(PpuRender, MonochromeBackgroundOffShowsColourZero) {
    auto m = make_machine();
    // The tile holds colour 2, which this palette maps to shade 2. Shade 3 therefore shows that
    // the disabled background yields colour 0 and still passes through BGP.
    m->write(0xFF47, 0xE7);  // colour 0 -> shade 3
    m->fill_tile(0x00, 2);
    m->write(0xFF40, 0x90);
    m->draw_frame();
    EXPECT_EQ(m->shade(0, 0), 3);
    EXPECT_EQ(m->rgb(0, 0), 0x0841);
}

TEST(PpuRender, MidLinePaletteWriteChangesTheNextPixel) {
    auto m = make_machine();
    m->write(0xFF47, 0xE4);
    m->fill_tile(0x00, 3);
    m->to_line(10);
    m->tick(81);
    while (m->ppu.pixel_x < 80) m->tick(1);
    m->write(0xFF47, 0x24);  // colour 3 -> shade 0
    m->tick(456);
    EXPECT_EQ(m->shade(79, 10), 3);
    EXPECT_EQ(m->shade(80, 10), 0);
    EXPECT_EQ(m->shade(159, 10), 0);
    EXPECT_EQ(m->rgb(80, 10), 0x67DC);
}

TEST(PpuRender, FrameConversionToArgb) {
    auto m = make_machine();
    m->write(0xFF47, 0xE4);
    m->fill_tile(0x00, 0);
    m->vram[kMap0] = 1;
    m->fill_tile(0x10, 3);
    m->draw_frame();
    // Red is in the low five bits. Each channel n becomes n * 255 / 31 rounded down: 0x67DC holds
    // 28, 30 and 25, giving 0xE6, 0xF6 and 0xCD.
    EXPECT_EQ(m->ppu.frame_argb[0], 0xFF081010u);  // 0x0841
    EXPECT_EQ(m->ppu.frame_argb[8], 0xFFE6F6CDu);  // 0x67DC
    EXPECT_EQ(ppu_get_framebuffer(&m->ppu), m->ppu.frame_argb);
    // Shade 4 is past the last shade and gives the same colour as shade 0.
    EXPECT_EQ(ppu_get_dmg_shade_rgb(4), 0xFFE6F6CDu);
}

// The frame conversion works eight pixels at a time; every word, bit 15 set
// or not, and a count that leaves a tail must give the per-pixel formula.
TEST(PpuRender, FrameConversionMatchesThePixelFormulaForEveryWord) {
    // Five extra words leave a remainder of five after the groups of eight.
    std::vector<uint16_t> words(65536 + 5);
    // 40503 is odd, so the first 65536 products taken modulo 65536 hit every word exactly once,
    // while words next to each other in a group differ widely.
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i * 40503u);
    std::vector<uint32_t> argb(words.size());
    ppu_convert_frame(words.data(), argb.data(), static_cast<int>(words.size()));
    // The formula gets the word with bit 15 removed, so the conversion has to ignore that bit.
    for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(argb[i], ppu_rgb555_to_argb(words[i] & 0x7FFF)) << i;
}

namespace {
// Builds a zero-filled image with just the header fields the palette choice uses. An image that
// ends before 0x14C gets neither licensee field, and title bytes past the end are dropped.
std::vector<uint8_t> cartridge(const std::string& title, uint8_t licensee, const char new_licensee[2],
                               size_t size = 0x8000) {
    std::vector<uint8_t> rom(size, 0);
    for (size_t i = 0; i < title.size() && 0x134 + i < size; ++i) rom[0x134 + i] = static_cast<uint8_t>(title[i]);
    if (size > 0x14B) {
        rom[0x144] = static_cast<uint8_t>(new_licensee[0]);
        rom[0x145] = static_cast<uint8_t>(new_licensee[1]);
        rom[0x14B] = licensee;
    }
    return rom;
}
// Reads a colour stored low byte first. The index is palette * 4 + colour, so 5 means palette 1,
// colour 1.
uint16_t word(const uint8_t* ram, int index) { return static_cast<uint16_t>(ram[index * 2] | ram[index * 2 + 1] << 8); }
} // namespace

// Licensee 0x33 hands the decision to the two-character code, hence the two TETRIS rows that
// differ only there. The bytes of TETRIS ATTACK add up to 947 and those of MOGXOANYA to 691; both
// leave 0xB3 modulo 256, so the fourth letter has to separate them.
TEST(PpuCompatPalettes, ChosenFromTheCartridgeTitle) {
    struct Case {
        const char* title;
        uint8_t licensee;
        const char* new_licensee;
        uint16_t bg1, obj0_1, obj1_1;  // colour 1 of BG 0, OBJ 0, OBJ 1
    } cases[] = {
        {"TETRIS", 0x01, "\0\0", 0x03FF, 0x03FF, 0x03FF},
        {"TETRIS", 0x33, "01", 0x03FF, 0x03FF, 0x03FF},
        {"TETRIS", 0x33, "08", 0x1BEF, 0x421F, 0x421F},  // not the console maker: default
        {"ZELDA", 0x01, "\0\0", 0x421F, 0x03E0, 0x7E8C},
        {"SUPER MARIOLAND", 0x01, "\0\0", 0x4BFF, 0x7FFF, 0x7FFF},
        {"TETRIS ATTACK", 0x01, "\0\0", 0x03EA, 0x03EA, 0x7EEB},  // shared checksum, 4th letter R
        {"MOGXOANYA", 0x01, "\0\0", 0x1BEF, 0x421F, 0x421F},      // shared checksum, no letter matches
    };
    for (const Case& c : cases) {
        auto m = make_machine(1, true, cartridge(c.title, c.licensee, c.new_licensee));
        EXPECT_EQ(word(m->ppu.bg_palette_ram, 1), c.bg1) << c.title;
        EXPECT_EQ(word(m->ppu.obj_palette_ram, 1), c.obj0_1) << c.title;
        EXPECT_EQ(word(m->ppu.obj_palette_ram, 5), c.obj1_1) << c.title;
        EXPECT_EQ(word(m->ppu.bg_palette_ram, 4), 0) << c.title << ": other palettes stay 0";
    }
}

TEST(PpuCompatPalettes, ShortImageGetsTheDefault) {
    // Too short to hold the licensee byte: read nothing past the end.
    auto m = make_machine(1, true, cartridge("TETRIS", 0x01, "\0\0", 0x148));
    // The title alone would give 0x03FF, as in the table above, so this value shows that the
    // lookup was not made.
    EXPECT_EQ(word(m->ppu.bg_palette_ram, 1), 0x1BEF);
    EXPECT_EQ(word(m->ppu.bg_palette_ram, 2), 0x6180);
}

// In compatibility mode a pixel goes through two steps: BGP, OBP0 or OBP1 turns its colour number
// into a shade, and the shade then indexes a palette in colour memory. The expected words are
// those of the ZELDA row.
TEST(PpuCompatPalettes, ShadesAreLookedUpInPaletteMemory) {
    auto m = make_machine(1, true, cartridge("ZELDA", 0x01, "\0\0"));
    m->write(0xFF47, 0xE4);
    m->write(0xFF48, 0xE4);
    m->write(0xFF49, 0xE4);
    m->write(0xFF40, 0x93);
    m->fill_tile(0x00, 1);
    m->fill_tile(0x10, 1);
    m->sprite(0, 16, 8, 1, 0x00);
    m->sprite(1, 16, 16, 1, 0x10);
    m->draw_frame();
    EXPECT_EQ(m->shade(20, 0), 1);
    EXPECT_EQ(m->rgb(20, 0), 0x421F);  // BG palette 0
    EXPECT_EQ(m->rgb(0, 0), 0x03E0);   // OBJ palette 0
    EXPECT_EQ(m->rgb(8, 0), 0x7E8C);   // OBJ palette 1
}

// Limits are tried from both sides where the end value is legal: column 160 means a finished line
// and passes, 161 does not. Each damage function changes a fresh machine, so one case cannot
// affect the next.
TEST(PpuValidate, RejectsFieldsOutOfRange) {
    struct Case {
        const char* name;
        void (*damage)(PPUState&);
        bool ok;
    } cases[] = {
        {"post-boot state", [](PPUState&) {}, true},
        {"mode 4", [](PPUState& p) { p.mode = 4; }, false},
        {"line 154", [](PPUState& p) { p.line = 154; }, false},
        {"ly 200", [](PPUState& p) { p.ly = 200; }, false},
        {"pixel column 161", [](PPUState& p) { p.pixel_x = 161; }, false},
        {"pixel column 160", [](PPUState& p) { p.pixel_x = 160; }, true},
        {"41 sprites", [](PPUState& p) { p.sprite_count = 41; }, false},
        {"sprite height 12", [](PPUState& p) { p.sprite_height = 12; }, false},
        {"sprite height 16", [](PPUState& p) { p.sprite_height = 16; }, true},
        {"transfer on line 150", [](PPUState& p) { p.mode = 3; p.line = p.ly = 150; }, false},
        {"OAM index 40", [](PPUState& p) { p.sprite_count = 1; p.sprite_oam_index[0] = 40; }, false},
    };
    for (const Case& c : cases) {
        auto m = make_machine();
        c.damage(m->ppu);
        const char* reason = nullptr;
        EXPECT_EQ(ppu_validate_state(&m->ppu, &reason), c.ok) << c.name;
        // The reason has to stay null on success and be set on failure.
        EXPECT_EQ(reason == nullptr, c.ok) << c.name;
    }
    // A null state is rejected, and the caller may pass null for the reason.
    EXPECT_FALSE(ppu_validate_state(nullptr, nullptr));
}

// Random scenes with writes at random dots (registers, VRAM, OAM, palette
// memory, object priority, LCD off and on), run in random chunks against the exact path
// that steps and draws every dot on its own.
TEST(PpuFastPath, EqualsSingleDotSteppingOnRandomScenes) {
    for (uint32_t seed = 1; seed <= 48; ++seed) {
        std::mt19937 rng(seed);
        auto byte = [&] { return static_cast<uint8_t>(rng() & 0xFF); };
        // The seed modulo 3 picks the machine: 0 is monochrome, 1 is colour in compatibility mode
        // and 2 is plain colour. Sprites appear on even seeds only, and multiples of four force
        // tall sprites.
        int model = static_cast<int>(seed % 3 == 0 ? 0 : 1);
        bool compat = seed % 3 == 1;
        auto a = make_machine(model, compat);
        auto b = make_machine(model, compat);
        int sprites = seed % 2 ? 0 : static_cast<int>(rng() % 41);
        bool tall = seed % 4 == 0;
        for (PpuMachine* m : {a.get(), b.get()}) {
            // The scene generator is seeded afresh for each machine so that both get identical
            // contents. The outer generator keeps its own sequence for writes and chunk sizes.
            std::mt19937 scene(seed * 7919);
            for (auto& v : m->vram) v = static_cast<uint8_t>(scene());
            for (int i = 0; i < 40; ++i) {
                // Entries past the chosen count get Y 0, which keeps them off the screen.
                uint8_t y = static_cast<uint8_t>(i < sprites ? scene() % 170 : 0);
                m->sprite(i, y, static_cast<uint8_t>(scene() % 176), static_cast<uint8_t>(scene()),
                          static_cast<uint8_t>(scene()));
            }
            for (auto& v : m->ppu.bg_palette_ram) v = static_cast<uint8_t>(scene());
            for (auto& v : m->ppu.obj_palette_ram) v = static_cast<uint8_t>(scene());
            m->ppu.opri = static_cast<uint8_t>(scene() & 1);
        }
        uint16_t regs[] = {0xFF40, 0xFF42, 0xFF43, 0xFF47, 0xFF48, 0xFF49, 0xFF4A, 0xFF4B};
        // Every random value is drawn once and applied to both machines; drawing separately for
        // each would make them differ for no fault of the renderer.
        auto random_write = [&](PpuMachine* x, PpuMachine* y) {
            uint32_t what = rng() % 12;
            uint8_t v = byte();
            if (what < 8) {
                uint16_t r = regs[what];
                if (r == 0xFF40) v = static_cast<uint8_t>(v | 0x80 | (tall ? 0x04 : 0));  // keep the LCD on
                // WY may reach 149 and WX 171, slightly past the last visible values of 143 and
                // 166, so windows that never show are covered too.
                if (r == 0xFF4A) v %= 150;
                if (r == 0xFF4B) v %= 172;
                x->write(r, v);
                y->write(r, v);
            } else if (what == 8) {
                uint32_t at = rng() % 0x4000;
                x->poke_vram(at, v);
                y->poke_vram(at, v);
            } else if (what == 9) {
                uint32_t at = rng() % 160;
                x->oam[at] = y->oam[at] = v;
            } else if (what == 10) {
                uint32_t at = rng() % 64;
                x->ppu.bg_palette_ram[at] = y->ppu.bg_palette_ram[at] = v;
                x->ppu.obj_palette_ram[63 - at] = y->ppu.obj_palette_ram[63 - at] = v;
                // The palette arrays are changed directly here, so the line cache has to be
                // dropped by hand; otherwise a kept line could still carry the old colours.
                ppu_invalidate_line_cache(&x->ctx);
                ppu_invalidate_line_cache(&y->ctx);
            } else if (v & 0x80) {
                x->ppu.opri = y->ppu.opri = v & 1;
            } else {
                // LCD off and on again: the start-up line follows.
                uint8_t lcdc = static_cast<uint8_t>(x->ppu.lcdc & 0x7F);
                x->write(0xFF40, lcdc);
                y->write(0xFF40, lcdc);
                x->write(0xFF40, lcdc | 0x80);
                y->write(0xFF40, lcdc | 0x80);
            }
        };
        for (int i = 0; i < 6; ++i) random_write(a.get(), b.get());
        uint32_t total = 0;
        // Three frames of 154 lines with 456 dots each.
        while (total < 3 * 70224) {
            // Two chunks in three are at most 40 dots and stop inside a line; the others may reach
            // 1500 dots and span more than three lines.
            uint32_t chunk = rng() % 3 ? 1 + rng() % 40 : 1 + rng() % 1500;
            a->tick(chunk);
            // The switch is global, so it is on only while b steps. Left on, it would send a down
            // the exact path too and the comparison would prove nothing.
            gbrt_exact.dot_ppu = true;
            for (uint32_t k = 0; k < chunk; ++k) b->tick(1);
            gbrt_exact.dot_ppu = false;
            total += chunk;
            if (rng() % 3 == 0) random_write(a.get(), b.get());
        }
        // The whole structure is compared byte by byte, including padding and pointers, so both
        // machines must start from equal bytes. Any new field that legitimately differs between
        // the two paths would fail here.
        ASSERT_EQ(std::memcmp(&a->ppu, &b->ppu, sizeof(PPUState)), 0) << "seed " << seed;
        ASSERT_EQ(std::memcmp(a->io, b->io, sizeof(a->io)), 0) << "seed " << seed;
    }
}

TEST(PpuRender, WholeLineVariantMatchesTheDotRenderer) {
    for (int model : {0, 1}) {
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            auto m = make_machine(model);
            std::mt19937 rng(seed);
            for (auto& v : m->vram) v = static_cast<uint8_t>(rng());
            for (int i = 0; i < 40; ++i)
                m->sprite(i, static_cast<uint8_t>(16 + 140 + rng() % 8), static_cast<uint8_t>(rng() % 176),
                          static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()));
            for (auto& v : m->ppu.bg_palette_ram) v = static_cast<uint8_t>(rng());
            for (auto& v : m->ppu.obj_palette_ram) v = static_cast<uint8_t>(rng());
            // 0xA3 keeps the LCD, window, sprites and background on; 0x5C leaves the maps, tile
            // addressing and sprite height to chance.
            m->write(0xFF40, static_cast<uint8_t>(0xA3 | (rng() & 0x5C)));
            m->write(0xFF42, static_cast<uint8_t>(rng()));
            m->write(0xFF43, static_cast<uint8_t>(rng()));
            m->write(0xFF4A, static_cast<uint8_t>(rng() % 144));
            m->write(0xFF4B, static_cast<uint8_t>(rng() % 167));
            m->write(0xFF47, static_cast<uint8_t>(rng()));
            m->write(0xFF48, static_cast<uint8_t>(rng()));
            m->write(0xFF49, static_cast<uint8_t>(rng()));
            m->to_line(144);  // line 143 drawn, its snapshot kept
            std::vector<uint8_t> plane(m->ppu.color_plane + 143 * 160, m->ppu.color_plane + 144 * 160);
            std::vector<uint16_t> rgb(m->ppu.frame_rgb555 + 143 * 160, m->ppu.frame_rgb555 + 144 * 160);
            // Overwriting the colour numbers ensures that the second drawing has to produce them
            // again, since leftovers from the first would match by themselves.
            std::memset(m->ppu.color_plane + 143 * 160, 0xEE, 160);
            // Drawing a line with the window advances the window's own row counter, so it has to
            // step back one for the redraw to use the same window row.
            if (m->ppu.window_used) m->ppu.window_line--;
            m->ppu.ly = 143;
            ppu_render_scanline(&m->ppu, &m->ctx);
            for (int x = 0; x < 160; ++x) {
                ASSERT_EQ(m->ppu.color_plane[143 * 160 + x], plane[x]) << "model " << model << " seed " << seed << " x " << x;
                ASSERT_EQ(m->ppu.frame_rgb555[143 * 160 + x], rgb[x]) << "model " << model << " seed " << seed << " x " << x;
            }
        }
    }
}

TEST(PpuRender, WidescreenRowsCarryThePictureInTheirCentre) {
    auto m = make_machine();
    m->write(0xFF47, 0xE4);
    m->vram[kMap0] = 1;
    m->fill_tile(0x10, 3);
    ppu_set_widescreen_enabled(&m->ppu, true);
    ASSERT_NE(m->ppu.ws_buffer, nullptr);
    m->draw_frame();
    const uint32_t* row = ppu_get_widescreen_framebuffer(&m->ppu);
    // A wide row has 256 pixels and the picture 160, which leaves (256 - 160) / 2 = 48 on each
    // side.
    EXPECT_EQ(row[48], m->ppu.frame_argb[0]);
    EXPECT_EQ(row[48 + 8], m->ppu.frame_argb[8]);
    EXPECT_EQ(row[143 * 256 + 48 + 159], m->ppu.frame_argb[143 * 160 + 159]);
    // Enabling the wide picture allocated this buffer, and the test releases it itself. Clearing
    // the pointer keeps the freed memory from being used again.
    std::free(m->ppu.ws_buffer);
    m->ppu.ws_buffer = nullptr;
}
