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

}  // namespace
