// Picture fixtures (tests/fixtures/fx_*.s) run as gbrun runs them, each
// compared pixel for pixel with the picture worked out here from the
// hardware's rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture_modules.h"
#include "ppu/ppu.h"
#include "tools/gbrun/gbrun_session.h"

namespace {

constexpr int kWidth = 160, kHeight = 144;
const uint16_t kDmgShades[4] = {0x67DC, 0x32EE, 0x2A66, 0x0841};

// The RGB555 picture after `frames` frames of the fixture on `model`
// (0 monochrome, 1 colour), or an empty one when the ROM is missing.
std::vector<uint16_t> run_picture(const std::string& name, int model, int frames) {
    std::vector<uint8_t> rom = fixture_rom(name);
    if (rom.empty()) return {};
    fixture_select(nullptr);
    GbrunSession session;
    std::string error;
    if (!gbrun_open(&session, rom, model, &error)) {
        ADD_FAILURE() << error;
        return {};
    }
    for (int f = 0; f < frames; ++f) gbrun_run_frame(&session);
    const uint16_t* rgb = session.ctx->ppu->frame_rgb555;
    std::vector<uint16_t> picture(rgb, rgb + kWidth * kHeight);
    gbrun_close(&session);
    return picture;
}

// Compares a picture with `expected(x, y)`; reports the first few pixels
// that differ and how many do.
void expect_picture(const std::vector<uint16_t>& got, const std::function<uint16_t(int, int)>& expected) {
    ASSERT_EQ(got.size(), static_cast<size_t>(kWidth * kHeight)) << "fixture ROM not built";
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const uint16_t want = expected(x, y), have = got[y * kWidth + x];
            if (want == have) continue;
            if (++wrong <= 8)
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): 0x" << std::hex << have << ", expected 0x" << want;
        }
    }
    EXPECT_EQ(wrong, 0) << "pixels that differ";
}

// ---- Compatibility colours -------------------------------------------------
// fx_compat: stripes of colour numbers 0-3 (two columns each), BGP 0xE4;
// object 0 over (16-23, 16-23) through OBP0 0xE4, object 1 over
// (16-23, 32-39) through OBP1 0x1B; colour number 0 of an object is clear.
// Its title sums to 0x17 with the console maker as licensee: palette entry
// 34, background P3, object palette 0 P4, object palette 1 P28.
struct CompatColours {
    uint16_t bg[4], obj0[4], obj1[4];
};

uint16_t compat_pixel(const CompatColours& c, int x, int y) {
    const int number = (x & 7) / 2;
    if (x >= 16 && x < 24 && number != 0) {
        if (y >= 16 && y < 24) return c.obj0[(0xE4 >> (2 * number)) & 3];
        if (y >= 32 && y < 40) return c.obj1[(0x1B >> (2 * number)) & 3];
    }
    return c.bg[(0xE4 >> (2 * number)) & 3];
}

TEST(PictureFixtures, MonochromeCartridgeOnTheColourModelShowsItsCompatibilityColours) {
    const CompatColours compat = {{0x7FFF, 0x1BEF, 0x0200, 0x0000},
                                  {0x7FFF, 0x421F, 0x1CF2, 0x0000},
                                  {0x7FFF, 0x7E8C, 0x7C00, 0x0000}};
    expect_picture(run_picture("fx_compat", 1, 10), [&](int x, int y) { return compat_pixel(compat, x, y); });
    // The monochrome model shows the same picture in its four shades.
    const CompatColours mono = {{kDmgShades[0], kDmgShades[1], kDmgShades[2], kDmgShades[3]},
                                {kDmgShades[0], kDmgShades[1], kDmgShades[2], kDmgShades[3]},
                                {kDmgShades[0], kDmgShades[1], kDmgShades[2], kDmgShades[3]}};
    expect_picture(run_picture("fx_compat", 0, 10), [&](int x, int y) { return compat_pixel(mono, x, y); });
}

// The colours of shades 0-3 in fixtures on the colour model's default
// compatibility palettes (their licensee is not the console maker):
// background P29, both object palettes P4.
const CompatColours kCompatDefault = {{0x7FFF, 0x1BEF, 0x6180, 0x0000},
                                      {0x7FFF, 0x421F, 0x1CF2, 0x0000},
                                      {0x7FFF, 0x421F, 0x1CF2, 0x0000}};
const CompatColours kMono = {{kDmgShades[0], kDmgShades[1], kDmgShades[2], kDmgShades[3]},
                             {kDmgShades[0], kDmgShades[1], kDmgShades[2], kDmgShades[3]},
                             {kDmgShades[0], kDmgShades[1], kDmgShades[2], kDmgShades[3]}};

const CompatColours& shade_colours(int model) { return model == 1 ? kCompatDefault : kMono; }

// ---- LY=LYC ----------------------------------------------------------------
// fx_lyc: background colour number 1; from line 40 (the coincidence
// interrupt, a few dots into the line, before its transfer) BGP 0x1B and 8x16
// objects. Objects at screen x 40 (upright) and 64 (Y flip) from line 40,
// tile number 3: tiles 2 (colour 2, row 0 colour 3) and 3 (colour 1, row 7
// colour 3); OBP0 0xE4.
uint16_t lyc_pixel(const CompatColours& c, int x, int y) {
    if (y >= 40 && y < 56) {
        int row = -1;
        if (x >= 40 && x < 48) row = y - 40;
        if (x >= 64 && x < 72) row = 15 - (y - 40);
        if (row >= 0) {
            const int number = row < 8 ? (row == 0 ? 3 : 2) : (row == 15 ? 3 : 1);
            return c.obj0[number];
        }
    }
    const uint8_t bgp = y >= 40 ? 0x1B : 0xE4;
    return c.bg[(bgp >> 2) & 3];
}

TEST(PictureFixtures, CoincidenceInterruptWritesLandBeforeTheLinesTransfer) {
    for (int model : {0, 1}) {
        SCOPED_TRACE(model);
        const CompatColours& c = shade_colours(model);
        expect_picture(run_picture("fx_lyc", model, 12), [&](int x, int y) { return lyc_pixel(c, x, y); });
    }
}

// ---- Objects ---------------------------------------------------------------
// fx_objects (a colour cartridge), as its source describes: which object wins
// a pixel and whether the background hides it.
struct SceneObject {
    int x, y, number;
    bool behind;
};
const SceneObject kObjects[] = {{12, 16, 2, false}, {8, 16, 3, false}, {8, 32, 2, false},  {8, 32, 3, false},
                                {76, 48, 3, true},  {76, 48, 2, false}, {76, 64, 3, false}, {76, 96, 3, true}};

uint16_t objects_pixel(int model, int x, int y) {
    static const uint16_t bg_colour[4] = {0x7FFF, 0x03E0, 0x7C00, 0x0000};
    static const uint16_t obj_colour[4] = {0x7FFF, 0x001F, 0x03FF, 0x7C1F};
    const bool colour = model == 1;
    const bool bg_enabled = y < 96;  // LCDC bit 0 from the coincidence at line 96 on
    // Monochrome: LCDC bit 0 clear shows colour number 0.
    const int bg = (x >= 80 && (bg_enabled || colour)) ? 1 : 0;
    const bool attr_priority = colour && x >= 80 && ((y >= 64 && y < 72) || (y >= 96 && y < 104));
    // The winner among the objects covering the pixel (all opaque): the
    // monochrome model takes the smallest X, then the lowest OAM index; the
    // colour model the lowest OAM index.
    int winner = -1;
    for (int i = 0; i < 8; ++i) {
        const SceneObject& o = kObjects[i];
        if (x < o.x || x >= o.x + 8 || y < o.y || y >= o.y + 8) continue;
        if (winner < 0 || (!colour && o.x < kObjects[winner].x)) winner = i;
    }
    bool object_shows = winner >= 0;
    if (object_shows && bg != 0) {
        if (!colour) object_shows = !kObjects[winner].behind;
        else object_shows = !bg_enabled || !(attr_priority || kObjects[winner].behind);
    }
    if (object_shows) return colour ? obj_colour[kObjects[winner].number] : kDmgShades[kObjects[winner].number];
    return colour ? bg_colour[bg] : kDmgShades[bg];
}

TEST(PictureFixtures, ObjectPriorityAndBackgroundPriorityPerModel) {
    for (int model : {0, 1}) {
        SCOPED_TRACE(model);
        expect_picture(run_picture("fx_objects", model, 12), [&](int x, int y) { return objects_pixel(model, x, y); });
    }
}

// ---- Writes during the transfer ----------------------------------------------
// fx_midline: every line from 8 on writes one register at the same moment
// after its coincidence interrupt (extra NOPs delay it by 4 dots each),
// restoring it in the HBlank. Line 8's BGP write shows where that moment
// falls: P0, the first pixel drawn after it. The fetcher reads each tile a
// tile ahead: the map when the tile before it starts to show, its low plane
// two dots later, its high plane two more.
struct Band {
    int first;
    enum Kind { bgp, scx, scy, tile_data, map } kind;
    int nops;
    int object_wait;  // dots of object and window fetches before P0
};
const Band kBands[] = {
    {8, Band::bgp, 0, 0},         {16, Band::bgp, 1, 0},
    {24, Band::bgp, 0, 11},       // X 8: a whole tile's fetch
    {32, Band::bgp, 0, 8},        // X 11: 11 - min(5, 11 mod 8)
    {40, Band::bgp, 0, 6},        // X 14: 6 only
    {48, Band::bgp, 0, 11 + 6},   // X 8 and 9: the second in the same tile pays 6
    {56, Band::bgp, 0, 11},       // X 0: always 11
    {64, Band::bgp, 0, 0},        // X 168: never reached
    {72, Band::bgp, 0, 0},        // X 88: after P0
    {80, Band::bgp, 0, 6},        // the window's start
    {88, Band::scx, 0, 0},        {96, Band::scx, 1, 0},
    {104, Band::scy, 0, 0},       {112, Band::scy, 1, 0},
    {120, Band::tile_data, 0, 0}, {128, Band::tile_data, 1, 0},
    {136, Band::map, 0, 0},
};

// Colour numbers: background colour number 1; map rows 13 and 14 (lines
// 104-119) tile 3: rows 0-3 colour 1, rows 4-7 colour 2.
int plain_number(int y) { return (y >= 104 && y < 120 && (y & 7) >= 4) ? 2 : 1; }

// A band line's colour number at x, with P the first pixel drawn after the
// write. Tile k = P / 8 (and all before) was read before it; tile k + 1
// was read in part: map after its first pixel left, low plane after three,
// high plane after five; every later tile after the write.
int band_number(const Band& b, int p, int x) {
    const int k = p >> 3, e = p & 7, tile = x >> 3;
    const bool map_read = e >= 1, low_read = e >= 3, high_read = e >= 5;
    // old and new: the tile's colour number before and after the write.
    auto mixed = [&](int old_number, int new_number, bool planes) {
        if (tile <= k) return old_number;
        if (tile > k + 1 || !map_read) return new_number;
        if (!planes) return old_number;
        const int lo = (low_read ? old_number : new_number) & 1, hi = (high_read ? old_number : new_number) & 2;
        return lo | hi;
    };
    switch (b.kind) {
    case Band::scx: return mixed(1, x < 96 ? 2 : 1, false);  // map columns 20-31 show tile 2
    case Band::scy: return mixed(1, 2, true);                 // monochrome: SCY again at each plane
    case Band::tile_data: return mixed(1, 2, true);          // tile 1 at 0x9010: colour 2
    case Band::map: return mixed(1, 2, false);               // map 0x9C00: tile 2
    default: return 1;
    }
}

TEST(PictureFixtures, WritesDuringTheTransferReachThePixelsTheHardwareShows) {
    for (int model : {0, 1}) {
        SCOPED_TRACE(model);
        const CompatColours& c = shade_colours(model);
        const std::vector<uint16_t> picture = run_picture("fx_midline", model, 12);
        ASSERT_EQ(picture.size(), static_cast<size_t>(kWidth * kHeight)) << "fixture ROM not built";
        int p0 = 0;
        while (p0 < kWidth && picture[8 * kWidth + p0] == c.bg[1]) ++p0;
        // The fixture is timed for the write to land well inside the line,
        // ahead of the objects at pixel 80, with a tile partly read.
        ASSERT_GE(p0, 24);
        ASSERT_LT(p0, 72);
        expect_picture(picture, [&](int x, int y) {
            for (const Band& b : kBands) {
                if (y < b.first || y >= b.first + 4) continue;
                const int p = p0 + 4 * b.nops - b.object_wait;
                if (b.kind == Band::bgp) return c.bg[x < p ? 1 : 2];  // 0xE4, then 0x1B: colour 1 shade 2
                int number = band_number(b, p, x);
                if (b.kind == Band::scy && model == 1) {
                    // The colour model takes SCY only at the map read.
                    const int k = p >> 3, tile = x >> 3;
                    number = tile <= k || (tile == k + 1 && (p & 7) >= 1) ? 1 : 2;
                }
                return c.bg[number];
            }
            return c.bg[plain_number(y)];
        });
    }
}

}  // namespace
