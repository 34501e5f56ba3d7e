// The native renderer's tile-dump queue and scene capture on small scenes.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ppu/ppu_native_internal.h"
#include "ppu_machine.h"
#include "runtime/gbrt_hash.h"

namespace {

class Collect : public ::testing::Test {
 protected:
    void SetUp() override {
        ppu_native_set_mode(1);
        ppu_native_set_tile_dump(false);
        ppu_native_reset_tile_dump();
        // No capture left over from another test.
        while (ppu_native_take_scene()) {
        }
    }
    void TearDown() override {
        ppu_native_set_tile_dump(false);
        ppu_native_reset_tile_dump();
        ppu_native_set_mode(0);
    }
};

void frame(PpuMachine& m) {
    m.to_frame_start();
    ppu_clear_frame_ready(&m.ppu);
    m.tick(70224);
}

std::vector<PPUNativeTileDump> take_all() {
    std::vector<PPUNativeTileDump> all;
    PPUNativeTileDump batch[64];
    for (int n; (n = ppu_native_take_tile_dumps(batch, 64)) > 0;) all.insert(all.end(), batch, batch + n);
    return all;
}

std::vector<PPUNativeTileDump> with_hash(const std::vector<PPUNativeTileDump>& records, uint64_t hash) {
    std::vector<PPUNativeTileDump> found;
    for (const PPUNativeTileDump& r : records)
        if (r.tile_hash == hash) found.push_back(r);
    return found;
}

void colour_palette(PpuMachine& m, bool obj, int palette, const uint16_t words[4]) {
    m.write(obj ? 0xFF6A : 0xFF68, static_cast<uint8_t>(0x80 | palette * 8));
    for (int c = 0; c < 4; ++c) {
        m.write(obj ? 0xFF6B : 0xFF69, static_cast<uint8_t>(words[c]));
        m.write(obj ? 0xFF6B : 0xFF69, static_cast<uint8_t>(words[c] >> 8));
    }
}

uint32_t argb(uint16_t c) {
    return 0xFF000000u | (c & 31) * 255 / 31 << 16 | ((c >> 5) & 31) * 255 / 31 << 8 | ((c >> 10) & 31) * 255 / 31;
}

// 32-bit FNV-1a over the four words, low byte first.
uint32_t palette_hash(const uint16_t words[4]) {
    uint32_t h = 0x811C9DC5u;
    for (int c = 0; c < 4; ++c) {
        for (int b = 0; b < 2; ++b) {
            h ^= (words[c] >> (8 * b)) & 0xFF;
            h *= 0x01000193u;
        }
    }
    return h;
}

// A tile whose pixel (c, r) has colour number (c + r) & 3.
struct Diagonal {
    uint8_t rows[8][8];
    Diagonal() {
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) rows[r][c] = static_cast<uint8_t>((c + r) & 3);
    }
};
const Diagonal kDiagonal;

const uint16_t kPal2[4] = {0x7FFF, 0x001F, 0x03E0, 0x7C00};
const uint16_t kPal5[4] = {0x0000, 0x7C1F, 0x03FF, 0x4210};

}  // namespace

TEST_F(Collect, TileShownWithTwoPalettesIsDumpedOnceWithTheFirstAndAgainAfterReset) {
    PpuMachine m(1);
    colour_palette(m, false, 2, kPal2);
    colour_palette(m, false, 5, kPal5);
    m.put_tile(0x0010, kDiagonal.rows);  // tile 1
    // Row 0 of the map: tile 1 in palette 2 at cells 0-9, palette 5 at 10-19.
    for (int c = 0; c < 20; ++c) {
        m.vram[0x1800 + c] = 1;
        m.vram[0x3800 + c] = static_cast<uint8_t>(c < 10 ? 2 : 5);
    }
    ppu_invalidate_line_cache(&m.ctx);
    const uint64_t hash = gbrt_fnv1a64(m.vram + 0x10, 16);
    ppu_native_set_tile_dump(true);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "after the reset" : "first");
        frame(m);
        frame(m);  // shown again: nothing more
        const std::vector<PPUNativeTileDump> ones = with_hash(take_all(), hash);
        ASSERT_EQ(ones.size(), 1u);
        const PPUNativeTileDump& r = ones[0];
        EXPECT_EQ(r.kind, 'b');
        EXPECT_EQ(r.palette_hash, palette_hash(kPal2));
        for (int c = 0; c < 4; ++c) EXPECT_EQ(r.argb[c], argb(kPal2[c]));
        for (int i = 0; i < 64; ++i) EXPECT_EQ(r.colors[i], (i % 8 + i / 8) & 3);
        EXPECT_EQ(ppu_native_tile_dump_seen(), 2u);  // tile 0 and tile 1
        ppu_native_reset_tile_dump();
        EXPECT_EQ(ppu_native_tile_dump_seen(), 0u);
    }
    PPUNativeTileDump none[1];
    EXPECT_EQ(ppu_native_take_tile_dumps(none, 0), 0);
    EXPECT_EQ(ppu_native_take_tile_dumps(none, -3), 0);
}

// Tiles met while the queue is full are not marked: each is queued when it
// shows again after the queue was taken.
TEST_F(Collect, TileMetWithTheQueueFullComesBack) {
    PpuMachine m(1);
    // 768 tiles, each its own bytes.
    for (int t = 0; t < 768; ++t) {
        uint8_t* data = m.vram + (t >= 384 ? 0x2000 : 0) + (t % 384) * 16;
        data[0] = static_cast<uint8_t>(t);
        data[1] = static_cast<uint8_t>(t >> 8);
        data[2] = 0x5A;
    }
    // The first `count` of the 360 cells on screen show numbers `first` +
    // cell, past 255 in bank 1; the others number `first`.
    auto show = [&](int first, int count, uint8_t lcdc) {
        for (int cell = 0; cell < 360; ++cell) {
            const int n = first + (cell < count ? cell : 0);
            const int at = (cell / 20) * 32 + cell % 20;
            m.vram[0x1800 + at] = static_cast<uint8_t>(n);
            m.vram[0x3800 + at] = static_cast<uint8_t>(n >= 256 ? 0x08 : 0);
        }
        ppu_invalidate_line_cache(&m.ctx);
        m.write(0xFF40, lcdc);
    };
    ppu_native_set_tile_dump(true);
    show(0, 360, 0x91);  // tiles 0-255 and 384-487
    frame(m);
    show(152, 360, 0x91);  // 488-639 too: the queue is full
    frame(m);
    show(0, 256, 0x81);  // tile data from 8800: tiles 256-383 as well, deferred
    frame(m);
    EXPECT_EQ(ppu_native_tile_dump_seen(), 512u);
    EXPECT_EQ(take_all().size(), 512u);
    frame(m);
    std::vector<uint64_t> back, expected;
    for (const PPUNativeTileDump& r : take_all()) back.push_back(r.tile_hash);
    for (int t = 256; t < 384; ++t) expected.push_back(gbrt_fnv1a64(m.vram + t * 16, 16));
    std::sort(back.begin(), back.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(back, expected);
    EXPECT_EQ(ppu_native_tile_dump_seen(), 640u);
}

// A background tile hashing to 0 and an object tile hashing to the object
// key's XOR both have key 1: the first one met stands for both.
TEST_F(Collect, ObjectKeyXorCanMeetTheBackgroundKey) {
    PpuMachine m(1);
    m.fill_tile(0x0010, 1);  // background tile 1 everywhere
    for (int i = 0; i < 0x400; ++i) m.vram[0x1800 + i] = 1;
    m.fill_tile(0x0020, 2);  // object tile 2 at (16, 16)
    m.sprite(0, 32, 24, 2, 0);
    m.write(0xFF40, 0x93);
    ppu_invalidate_line_cache(&m.ctx);
    frame(m);  // tiles decoded
    PPUNativeContext* s = m.ctx.ppu_native;
    ASSERT_NE(s, nullptr);
    s->tile_hash[1] = 0;
    s->tile_hash[2] = PPU_NATIVE_OBJECT_KEY_XOR;
    ppu_native_set_tile_dump(true);
    ppu_native_request_scene_capture();
    frame(m);
    const std::vector<PPUNativeTileDump> dumped = take_all();
    ASSERT_EQ(dumped.size(), 1u);
    EXPECT_EQ(dumped[0].kind, 'b');
    EXPECT_EQ(dumped[0].tile_hash, 0u);
    const PPUNativeScene* scene = ppu_native_take_scene();
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(scene->tile_count, 1u);
    EXPECT_EQ(scene->bg_tiles[16 * 160 + 16], 0);
    EXPECT_EQ(scene->obj_tiles[16 * 160 + 16], 0);
}

TEST_F(Collect, SpriteBehindTheBackgroundIsNotDumpedButIsInTheObjectPlanes) {
    PpuMachine m(1);
    const uint16_t obj[4] = {0x0000, 0x001F, 0x03E0, 0x7C00};
    colour_palette(m, true, 3, obj);
    m.fill_tile(0x0010, 1);  // background colour 1 everywhere
    for (int i = 0; i < 0x400; ++i) m.vram[0x1800 + i] = 1;
    m.put_tile(0x0020, kDiagonal.rows);
    m.sprite(0, 40, 48, 2, 0x83);  // behind the background, palette 3, at (40, 24)
    m.write(0xFF40, 0x93);
    ppu_invalidate_line_cache(&m.ctx);
    const uint64_t sprite_hash = gbrt_fnv1a64(m.vram + 0x20, 16);
    ppu_native_set_tile_dump(true);
    ppu_native_request_scene_capture();
    frame(m);
    EXPECT_TRUE(with_hash(take_all(), sprite_hash).empty());
    const PPUNativeScene* scene = ppu_native_take_scene();
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(scene->width, 160);
    EXPECT_EQ(scene->height, 144);
    // Row 0 of the tile at (40..47, 24): colours 0 1 2 3 0 1 2 3.
    for (int c = 0; c < 8; ++c) {
        const int at = 24 * 160 + 40 + c;
        EXPECT_EQ(scene->obj_positions[at], c) << c;
        ASSERT_NE(scene->obj_tiles[at], PPU_NATIVE_SCENE_NO_TILE) << c;
        EXPECT_EQ(scene->tiles[scene->obj_tiles[at]].tile_hash, sprite_hash);
        EXPECT_EQ(scene->tiles[scene->obj_tiles[at]].kind, 'o');
        // A transparent pixel keeps its reference but no colour.
        EXPECT_EQ(scene->obj_colors[at], c % 4 ? argb(obj[c % 4]) : 0u) << c;
        EXPECT_EQ(scene->bg_colors[at], argb(0x7FFF)) << "the background's own colour";
    }
    const PPUNativeTileDump& t = scene->tiles[scene->obj_tiles[24 * 160 + 41]];
    EXPECT_EQ(t.argb[0], argb(obj[0]) & 0x00FFFFFFu);  // colour 0 of an object is clear
    EXPECT_EQ(t.argb[1], argb(obj[1]));
    EXPECT_EQ(scene->obj_tiles[23 * 160 + 40], PPU_NATIVE_SCENE_NO_TILE);
}

TEST_F(Collect, CaptureRequestedMidFrameIsTheNextWholeFrame) {
    PpuMachine m(1);
    // Runs `lines` lines on; a frame crossed on the way is handed over.
    auto lines = [&](int n) {
        ppu_clear_frame_ready(&m.ppu);  // as the run loop does at each frame
        m.tick(static_cast<uint32_t>(n) * 456);
    };
    m.to_line(50);
    ppu_native_request_scene_capture();
    EXPECT_TRUE(ppu_native_scene_capture_pending());
    lines(95);  // past this frame's VBlank entry
    EXPECT_EQ(ppu_native_take_scene(), nullptr);
    lines(89);  // line 80 of the next frame, captured from line 0
    ppu_native_request_scene_capture();  // while capturing: nothing changes
    EXPECT_TRUE(ppu_native_scene_capture_pending());
    lines(65);  // past its VBlank entry
    EXPECT_FALSE(ppu_native_scene_capture_pending());
    // Ready, and requested again: that scene is dropped.
    ppu_native_request_scene_capture();
    EXPECT_EQ(ppu_native_take_scene(), nullptr);
    // A frame that opens again after its first line (the renderer switched
    // at line 60) is not captured whole; the next frame is.
    lines(69);
    ppu_native_set_mode(2);
    lines(85);
    EXPECT_TRUE(ppu_native_scene_capture_pending());
    EXPECT_EQ(ppu_native_take_scene(), nullptr);
    lines(154);
    EXPECT_NE(ppu_native_take_scene(), nullptr);
    EXPECT_EQ(ppu_native_take_scene(), nullptr);
}

// With the widescreen on the scene is 256 wide; its sides come from the
// widescreen renderer's records: the unfaded background with its tiles.
TEST_F(Collect, WideSceneSidesComeFromTheMarginRecords) {
    PpuMachine m(1);
    const uint16_t bg[4] = {0x1084, 0x001F, 0x03E0, 0x7C00};
    colour_palette(m, false, 0, bg);
    const uint16_t obj[4] = {0x0000, 0x7FFF, 0x7FFF, 0x7FFF};
    colour_palette(m, true, 1, obj);
    m.put_tile(0x0010, kDiagonal.rows);
    m.fill_tile(0x0020, 3);
    // Map column 26 (pixel 208, the left side's first column with SCX 0)
    // holds tile 1; the rest tile 2.
    for (int i = 0; i < 0x400; ++i) m.vram[0x1800 + i] = (i % 32) == 26 ? 1 : 2;
    m.sprite(0, 16, 250, 2, 0x01);  // screen x -14, lines 0-7
    m.write(0xFF40, 0x93);
    ppu_invalidate_line_cache(&m.ctx);
    ppu_set_widescreen_enabled(&m.ppu, true);
    ppu_native_request_scene_capture();
    frame(m);
    const PPUNativeScene* scene = ppu_native_take_scene();
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ(scene->width, 256);
    const uint64_t hash1 = gbrt_fnv1a64(m.vram + 0x10, 16);
    for (int y : {0, 9, 143}) {
        for (int c = 0; c < 8; ++c) {
            const int at = y * 256 + c;
            EXPECT_EQ(scene->bg_colors[at], argb(bg[(c + y) & 3])) << "column " << c << " line " << y;
            EXPECT_NE(m.ppu.ws_buffer[y * 256 + c], scene->bg_colors[at]) << "the picture is faded there";
            ASSERT_NE(scene->bg_tiles[at], PPU_NATIVE_SCENE_NO_TILE);
            EXPECT_EQ(scene->tiles[scene->bg_tiles[at]].tile_hash, hash1);
            EXPECT_EQ(scene->bg_positions[at], c | (y & 7) << 3);
        }
    }
    // The object at screen x -14 is at scene column 34 on lines 0-7.
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(scene->obj_colors[3 * 256 + 34 + c], argb(0x7FFF));
        ASSERT_NE(scene->obj_tiles[3 * 256 + 34 + c], PPU_NATIVE_SCENE_NO_TILE);
        EXPECT_EQ(scene->tiles[scene->obj_tiles[3 * 256 + 34 + c]].kind, 'o');
    }
    EXPECT_EQ(scene->obj_tiles[8 * 256 + 34], PPU_NATIVE_SCENE_NO_TILE);
    // The middle is the native picture's.
    EXPECT_EQ(scene->bg_colors[5 * 256 + 48], m.ppu.frame_argb[5 * 160]);
    // Off, the scene is 160 wide.
    ppu_set_widescreen_enabled(&m.ppu, false);
    ppu_native_request_scene_capture();
    frame(m);
    scene = ppu_native_take_scene();
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(scene->width, 160);
}
