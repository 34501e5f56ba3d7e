// The widescreen picture of fx_wide (tests/fixtures/fx_wide.s), a level laid
// out in memory as the renderer reads the game's. Every side pixel expected
// here is worked out from the fixture's layout (world position, metatile,
// corner tile, palette, colour, fade), never through the renderer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixture_modules.h"
#include "ppu/ppu.h"
#include "ppu/ppu_native.h"

namespace {

constexpr int kSide = 48, kWide = 256, kHeight = 144;
constexpr uint32_t kBlack = 0xFF000000u;

// ---- The fixture's layout --------------------------------------------------------

int metatile(int mx, int my) { return mx < 64 && my < 16 ? ((mx ^ (mx >> 3)) ^ (my * 3)) & 7 : 0; }
int corner_tile(int mt, int corner) { return 0x20 + (((mt * 4 + corner) * 7) & 15); }
constexpr int kTrap = 0x30;  // solid colour 3, palette 0

uint32_t argb(uint16_t c) {
    return 0xFF000000u | (c & 31) * 255 / 31 << 16 | ((c >> 5) & 31) * 255 / 31 << 8 | ((c >> 10) & 31) * 255 / 31;
}
uint32_t bg_colour(int palette, int number) {
    const int r = palette * 4 + number, g = 31 - r, b = (number * 8 + palette) & 31;
    return argb(static_cast<uint16_t>(r | g << 5 | b << 10));
}
uint32_t tile_colour(int t, int col, int row) {
    return t == kTrap ? bg_colour(0, 3) : bg_colour(t & 7, (col + row + t) & 3);
}

// The level at world (x, y).
uint32_t level_colour(int x, int y) {
    const int t = corner_tile(metatile(x >> 4, y >> 4), ((x >> 3) & 1) | ((y >> 3) & 1) << 1);
    return tile_colour(t, x & 7, y & 7);
}

// The 9800 map as the fixture draws it: the columns of world x 312-487 for
// camera X 400 hold the level, the others tile 0x30.
uint32_t map_colour(int px, int py) {
    const int j = ((px >> 3) + 29) & 31;
    if (j < 4 || j > 25) return tile_colour(kTrap, 0, 0);
    const int k = 35 + j, r = py >> 3;
    return tile_colour(corner_tile(metatile(k >> 1, r >> 1), (k & 1) | (r & 1) << 1), px & 7, py & 7);
}

// Objects, all with palette 1 (0x0000 0x001F 0x03E0 0x7C00).
struct Object {
    int y, x, tile;
    bool flip;
};
const Object kObjects[] = {{32, 250, 1, false}, {32, 200, 1, false}, {48, 204, 2, false}, {64, 230, 2, true}};
const uint16_t kObjPalette1[4] = {0x0000, 0x001F, 0x03E0, 0x7C00};

// The opaque object colour at side column m of line y, or 0.
uint32_t object_colour(int m, int y) {
    for (const Object& o : kObjects) {
        const int sx = o.x > 216 ? o.x - 264 : o.x - 8;
        if (y < o.y - 16 || y >= o.y - 8 || m < sx || m > sx + 7) continue;
        int c = m - sx;
        if (o.flip) c = 7 - c;
        const int number = o.tile == 1 ? 1 + c % 3 : (c >= 4 ? 3 : 0);
        if (number) return argb(kObjPalette1[number]);
    }
    return 0;
}

// What a side column keeps of its background: 1 - min(d, 1) * 0.65.
uint32_t faded(uint32_t c, int m, bool fade) {
    if (!fade) return c;
    const double d = m < 0 ? -m / 48.0 : (m - 159) / 48.0;
    const double keep = 1.0 - (d < 1.0 ? d : 1.0) * static_cast<double>(0.65f);
    uint32_t out = kBlack;
    for (int shift = 0; shift <= 16; shift += 8) out |= static_cast<uint32_t>(((c >> shift) & 0xFF) * keep) << shift;
    return out;
}

// A side pixel in a level (game state 2) with the camera at (cx, cy) and
// SCX, SCY following it: section 1 has a wall at 272, section 2 one at 768.
uint32_t level_side(int m, int y, int cx, int cy, bool fade = true) {
    if (const uint32_t o = object_colour(m, y)) return o;
    const int x = cx - 80 + m;
    if (x < 0) return kBlack;
    if (cx / 256 == 1 && x < 272) return kBlack;
    if (cx / 256 == 2 && x >= 768) return kBlack;
    return faded(level_colour(x, cy - 72 + y), m, fade);
}

// ---- Running it --------------------------------------------------------------------

// One machine running the fixture through the interpreter, widescreen on;
// several may run side by side.
class WideRun {
public:
    explicit WideRun(int renderer) {
        ppu_native_set_mode(renderer);
        const std::vector<uint8_t> rom = fixture_rom("fx_wide");
        if (rom.empty()) return;
        fixture_select(nullptr);
        ctx_ = fixture_context(rom, 1);
        if (!ctx_) {
            ADD_FAILURE() << "no machine";
            return;
        }
        ppu_set_widescreen_enabled(ctx_->ppu, true);
        // Set up with the LCD off and shown again; the motion is switched
        // off before it starts.
        for (int f = 0; f < 60 && ctx_->span_index == 0; ++f) frames(1);
        ctx_->eram[0x1000] = 0;
    }
    ~WideRun() {
        gb_context_destroy(ctx_);
        ppu_native_set_mode(0);
    }
    WideRun(const WideRun&) = delete;
    WideRun& operator=(const WideRun&) = delete;
    bool ok() const { return ctx_ != nullptr; }
    GBContext* ctx() { return ctx_; }
    void frames(int n) {
        for (int f = 0; f < n; ++f) {
            gb_reset_frame(ctx_);
            gb_run_cycles(ctx_, 70224);
        }
    }
    void camera(int x, int y) {
        uint8_t* e = ctx_->eram;
        e[0x900] = static_cast<uint8_t>(y >> 8);
        e[0x901] = static_cast<uint8_t>(y);
        e[0x902] = static_cast<uint8_t>(x >> 8);
        e[0x903] = static_cast<uint8_t>(x);
    }
    void motion(bool on) { ctx_->eram[0x1000] = on ? 1 : 0; }
    // The pixel of native column m (-48 to 207) on line y.
    uint32_t at(int m, int y) { return ctx_->ppu->ws_buffer[y * kWide + m + kSide]; }
    std::vector<uint32_t> picture() {
        const uint32_t* b = ctx_->ppu->ws_buffer;
        return std::vector<uint32_t>(b, b + kWide * kHeight);
    }

private:
    GBContext* ctx_ = nullptr;
};

#define OPEN_OR_SKIP(run)                                \
    do {                                                 \
        if (!(run).ok()) GTEST_SKIP() << "fx_wide.gb was not assembled"; \
    } while (0)

// Compares the side columns of lines [y0, y1) with `expected(m, y)`.
template <typename F>
void expect_sides(WideRun& run, int y0, int y1, F expected) {
    int wrong = 0;
    for (int y = y0; y < y1; ++y) {
        for (int m = -kSide; m < 160 + kSide; ++m) {
            if (m == 0) m = 160;
            const uint32_t want = expected(m, y), got = run.at(m, y);
            if (want == got) continue;
            if (++wrong <= 6)
                ADD_FAILURE() << "column " << m << " line " << y << ": " << std::hex << got << ", expected " << want;
        }
    }
    EXPECT_EQ(wrong, 0) << "side pixels that differ";
}

class WidescreenFixture : public testing::TestWithParam<int> {};

TEST_P(WidescreenFixture, SidesContinueTheLevelFromMemory) {
    WideRun run(GetParam());
    OPEN_OR_SKIP(run);
    run.frames(3);
    expect_sides(run, 0, kHeight, [](int m, int y) { return level_side(m, y, 400, 128); });
}

TEST_P(WidescreenFixture, BlackBeyondTheLevelStartAndTheSectionWalls) {
    WideRun run(GetParam());
    OPEN_OR_SKIP(run);
    struct Case {
        int camera_x;
        int first_level, last_level;  // of each side's columns: -48..-1, 160..207
    };
    // Camera X 80 puts the screen's left edge at world 0; 376 (section 1) has
    // its wall at 272, column -24; 650 (section 2) at 768, column 198.
    for (const Case& c : {Case{80, 0, 207}, Case{376, -24, 207}, Case{650, -48, 197}}) {
        SCOPED_TRACE(c.camera_x);
        run.camera(c.camera_x, 128);
        run.frames(2);
        expect_sides(run, 0, kHeight, [&](int m, int y) { return level_side(m, y, c.camera_x, 128); });
        // The model's walls, checked where they fall.
        for (int y : {0, 100, 143}) {
            for (int m = -kSide; m < 208; ++m) {
                if (m == 0) m = 160;
                const bool level = m >= c.first_level && m <= c.last_level;
                if (object_colour(m, y)) continue;
                EXPECT_EQ(run.at(m, y) == kBlack, !level) << "column " << m << " line " << y;
            }
        }
    }
}

TEST_P(WidescreenFixture, SpritesOffScreenShowInTheSidesUnfaded) {
    WideRun run(GetParam());
    OPEN_OR_SKIP(run);
    run.frames(3);
    const uint32_t red = argb(0x001F), green = argb(0x03E0), blue = argb(0x7C00);
    // X 250 lands at column -14, X 200 at 192: colours 1 2 3 1 2 3 1 2.
    const uint32_t row[8] = {red, green, blue, red, green, blue, red, green};
    for (int y = 16; y < 24; ++y) {
        for (int c = 0; c < 8; ++c) {
            EXPECT_EQ(run.at(-14 + c, y), row[c]);
            EXPECT_EQ(run.at(192 + c, y), row[c]);
        }
        EXPECT_EQ(run.at(-15, y), level_side(-15, y, 400, 128));
        EXPECT_EQ(run.at(191, y), level_side(191, y, 400, 128));
    }
    // Transparent pixels show the faded level; X flip mirrors the tile.
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(run.at(196 + c, 32), level_side(196 + c, 32, 400, 128));
        EXPECT_EQ(run.at(200 + c, 32), blue);
        EXPECT_EQ(run.at(-34 + c, 48), blue);
        EXPECT_EQ(run.at(-30 + c, 48), level_side(-30 + c, 48, 400, 128));
    }
}

TEST_P(WidescreenFixture, OuterColumnsKeepAThirdAndAHalf) {
    WideRun run(GetParam());
    OPEN_OR_SKIP(run);
    run.frames(3);
    for (int y : {0, 70, 143}) {
        for (int m : {-48, 207}) {
            const uint32_t base = level_colour(400 - 80 + m, 128 - 72 + y), got = run.at(m, y);
            for (int shift = 0; shift <= 16; shift += 8)
                EXPECT_EQ((got >> shift) & 0xFF, ((base >> shift) & 0xFF) * 35 / 100) << m << " " << y;
        }
        EXPECT_EQ(run.at(160, y), faded(level_colour(400 - 80 + 160, 128 - 72 + y), 160, true));
    }
    // Without the fade the sides are the level's own colours.
    ppu_set_widescreen_fade_enabled(run.ctx()->ppu, false);
    run.frames(1);
    expect_sides(run, 0, kHeight, [](int m, int y) { return level_side(m, y, 400, 128, false); });
}

TEST_P(WidescreenFixture, OutsideLevelsTheMapWrapsAndTheLowerLinesTakeTheEdges) {
    WideRun run(GetParam());
    OPEN_OR_SKIP(run);
    run.frames(2);
    // SCX 64, SCY 56: the side columns show the map around the screen.
    auto wrapped = [](int m, int y) {
        if (const uint32_t o = object_colour(m, y)) return o;
        return faded(map_colour((m + 64) & 0xFF, (y + 56) & 0xFF), m, true);
    };
    run.ctx()->eram[0x8C3] = 0;
    run.frames(2);
    expect_sides(run, 0, kHeight, wrapped);
    // Game state 1: the map down to line 135, then each side in its edge
    // column's colour, flat (no objects, no fade).
    run.ctx()->eram[0x8C3] = 1;
    run.frames(2);
    expect_sides(run, 0, 136, wrapped);
    expect_sides(run, 136, kHeight, [](int m, int y) {
        return m < 0 ? map_colour(64, (y + 56) & 0xFF) : map_colour((159 + 64) & 0xFF, (y + 56) & 0xFF);
    });
    // ... unless the phase is 2.
    run.ctx()->eram[0x800] = 2;
    run.frames(2);
    expect_sides(run, 0, kHeight, wrapped);
}

// Draws every row of the widescreen picture again from memory as it stands.
void draw_rows(WideRun& run) {
    PPUState* ppu = run.ctx()->ppu;
    const uint8_t ly = ppu->ly;
    for (int line = 0; line < kHeight; ++line) {
        ppu->ly = static_cast<uint8_t>(line);
        ppu_render_widescreen_scanline_fast(ppu, run.ctx(), ppu->ws_buffer + line * kWide, false);
    }
    ppu->ly = ly;
}

// Damaged or missing memories read nothing outside themselves (under the
// address sanitizer every buffer below is exactly as long as it says).
TEST(WidescreenFixtureMemory, DamagedOrShortMemoriesReadNothingOutside) {
    WideRun run(0);
    OPEN_OR_SKIP(run);
    run.frames(3);
    GBContext* ctx = run.ctx();
    uint8_t* const eram = ctx->eram;
    const uint64_t eram_size = ctx->eram_size;
    uint8_t* const rom = ctx->rom;
    const uint64_t rom_size = ctx->rom_size;
    uint8_t* const wram = ctx->wram;
    uint8_t* const vram = ctx->vram;

    for (uint64_t size : {0x0ull, 0x1ull, 0x800ull, 0x801ull, 0x8C3ull, 0x8C4ull, 0x903ull, 0x904ull, 0xCE0ull,
                          0xD00ull, 0xD01ull, 0xE00ull, 0xE01ull, 0xEFFull, 0xF00ull}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> shorter(eram, eram + size);
        ctx->eram = size ? shorter.data() : nullptr;
        ctx->eram_size = size;
        draw_rows(run);
        draw_rows(run);
        ctx->eram = eram;
        ctx->eram_size = eram_size;
    }
    // Without the game state the sides show the wrapped map.
    {
        std::vector<uint8_t> shorter(eram, eram + 0x8C3);
        ctx->eram = shorter.data();
        ctx->eram_size = shorter.size();
        draw_rows(run);
        expect_sides(run, 0, kHeight, [](int m, int y) {
            if (const uint32_t o = object_colour(m, y)) return o;
            return faded(map_colour((m + 64) & 0xFF, (y + 56) & 0xFF), m, true);
        });
        ctx->eram = eram;
        ctx->eram_size = eram_size;
    }
    for (uint64_t size : {0x100ull, 0x143ull, 0x144ull, 0x8BFFFull, 0xFFFFFull, 0x100000ull}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> shorter(rom, rom + size);
        ctx->rom = shorter.data();
        ctx->rom_size = size;
        draw_rows(run);
        draw_rows(run);
        ctx->rom = rom;
        ctx->rom_size = rom_size;
    }
    // Cameras far outside the level, every metatile 0xFF (corner entries
    // past the table), no WRAM, no VRAM.
    for (int camera : {0x0000, 0xFFFF, 0x00FF, 0xFF00}) {
        run.camera(camera, camera);
        draw_rows(run);
        run.camera(camera, 0xFFFF - camera);
        draw_rows(run);
    }
    run.camera(400, 128);
    std::vector<uint8_t> saved(wram, wram + 0x2000);
    std::memset(wram, 0xFF, 0x2000);
    draw_rows(run);
    draw_rows(run);
    std::memcpy(wram, saved.data(), saved.size());
    ctx->wram = nullptr;
    draw_rows(run);
    ctx->wram = wram;
    ctx->vram = nullptr;
    draw_rows(run);
    ctx->vram = vram;
    draw_rows(run);
    expect_sides(run, 0, kHeight, [](int m, int y) { return level_side(m, y, 400, 128); });
}

// Level data rewritten inside frames, where nothing catches the LCD
// controller up, and the camera moved: each row is drawn from the level as
// it stands at its line's end.
TEST_P(WidescreenFixture, LazyCatchUpDrawsTheRowsAsCatchingUpOnEveryCommit) {
    auto record = [&](bool eager) {
        gbrt_exact.eager_ppu = eager;
        std::vector<std::vector<uint32_t>> frames;
        WideRun run(GetParam());
        if (run.ok()) {
            run.motion(true);
            for (int f = 0; f < 150; ++f) {
                run.frames(1);
                frames.push_back(run.picture());
            }
        }
        gbrt_exact.eager_ppu = false;
        return frames;
    };
    const auto lazy = record(false);
    if (lazy.empty()) GTEST_SKIP() << "fx_wide.gb was not assembled";
    const auto eager = record(true);
    ASSERT_EQ(lazy.size(), eager.size());
    for (size_t f = 0; f < lazy.size(); ++f) ASSERT_EQ(lazy[f], eager[f]) << "frame " << f;
}

// B: a map of tile 0x30 only (nothing to vote with, nothing to learn) and a
// phase whose page is empty, entered from another game state so that what
// its first frames learned is forgotten: its sides owe nothing to what any
// screen showed.
void make_b(WideRun& run) {
    GBContext* ctx = run.ctx();
    for (int i = 0; i < 0x400; ++i) {
        ctx->vram[0x1800 + i] = kTrap;
        ctx->vram[0x3800 + i] = 0;
    }
    ctx->eram[0x800] = 0x10;
    ppu_invalidate_line_cache(ctx);
    ctx->eram[0x8C3] = 0;
    run.frames(1);
    ctx->eram[0x8C3] = 2;
}

TEST_P(WidescreenFixture, StateOfOneMachineNeverAnswersForAnother) {
    constexpr int kFrames = 8;
    using Pictures = std::vector<std::vector<uint32_t>>;
    auto alone = [&](bool b) {
        Pictures pictures;
        WideRun run(GetParam());
        if (!run.ok()) return pictures;
        if (b) make_b(run);
        else run.frames(1);  // as long as B's making
        for (int f = 0; f < kFrames; ++f) {
            run.frames(1);
            pictures.push_back(run.picture());
        }
        return pictures;
    };
    const Pictures a = alone(false);
    if (a.empty()) GTEST_SKIP() << "fx_wide.gb was not assembled";
    const Pictures b = alone(true), a_after_b = alone(false);
    EXPECT_EQ(a, a_after_b);
    EXPECT_NE(a.back(), b.back());
    // Side by side, frame for frame at equal frame numbers.
    WideRun ra(GetParam()), rb(GetParam());
    ASSERT_TRUE(ra.ok() && rb.ok());
    ra.frames(1);
    make_b(rb);
    for (int f = 0; f < kFrames; ++f) {
        ra.frames(1);
        rb.frames(1);
        ASSERT_EQ(ra.ctx()->completed_frames, rb.ctx()->completed_frames);
        EXPECT_EQ(ra.picture(), a[f]) << "A, frame " << f;
        EXPECT_EQ(rb.picture(), b[f]) << "B, frame " << f;
    }
}

TEST_P(WidescreenFixture, LoadedStateShowsWhatTheRunThatSavedItShowed) {
    const std::string path = testing::TempDir() + "fx_wide_" + std::to_string(GetParam()) + ".state";
    std::vector<std::vector<uint32_t>> reference;
    uint64_t saved_at = 0;
    {
        WideRun run(GetParam());
        OPEN_OR_SKIP(run);
        run.motion(true);
        run.frames(40);
        ASSERT_TRUE(gb_context_save_state_file(run.ctx(), path.c_str()));
        saved_at = run.ctx()->completed_frames;
        for (int f = 0; f < 20; ++f) {
            run.frames(1);
            reference.push_back(run.picture());
        }
    }
    // Another machine with another map and camera, whose last frame had the
    // number the first frame after the load has.
    WideRun other(GetParam());
    ASSERT_TRUE(other.ok());
    other.camera(600, 110);
    for (int i = 0; i < 0x400; ++i) other.ctx()->vram[0x1800 + i] = static_cast<uint8_t>(0x20 + (i & 15));
    ppu_invalidate_line_cache(other.ctx());
    while (other.ctx()->completed_frames < saved_at + 1) other.frames(1);
    ASSERT_TRUE(gb_context_load_state_file(other.ctx(), path.c_str()));
    for (size_t f = 0; f < reference.size(); ++f) {
        other.frames(1);
        ASSERT_EQ(other.picture(), reference[f]) << "frame " << f << " after the load";
    }
    std::remove(path.c_str());
}

// The HD margins at scale 2, drawn from the renderer's records with the
// same fade, check as equal to the widescreen picture's sides.
TEST(WidescreenFixtureNative, HdMarginsCheckEqualToTheSides) {
    WideRun run(1);
    OPEN_OR_SKIP(run);
    ppu_native_set_hd_scale(2);
    ppu_native_set_hd_check(true);
    run.motion(true);
    run.frames(120);
    const PPUNativeHdStats* stats = ppu_native_hd_stats_of(run.ctx());
    int scale = 0;
    const bool margins = ppu_native_hd_margin_frame_of(run.ctx(), &scale) != nullptr;
    ppu_native_set_hd_check(false);
    ppu_native_set_hd_scale(1);
    EXPECT_GT(stats->frames_checked, 100u);
    EXPECT_EQ(stats->differing_subpixels, 0u);
    EXPECT_TRUE(margins);
    EXPECT_EQ(scale, 2);
}

INSTANTIATE_TEST_SUITE_P(Renderers, WidescreenFixture, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param ? "Native" : "Dot");
                         });

}  // namespace
