// Presentation sources, captures of the machine's picture state, scene
// checks, the widescreen composition of a scene, and replacement sets.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extensions/gbrt_presentation.h"
#include "ppu/ppu.h"
#include "runtime/gbrt_hash.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The 32 KiB image is zero except for the byte at 0200, so make_image(0) and make_image(1) have
// the same size and differ in that one byte. A size comparison can't tell them apart, and the
// tests that load or name "another image" depend on the digest check.
Bytes make_image(uint8_t fill) {
  Bytes image(0x8000, 0x00);  // NOPs: the machine runs frames with the LCD on
  image[0x200] = fill;
  return image;
}

// Holds a machine with a loaded image and a source, scene and frame that capture accepts as they
// stand. Tests spoil one of them and look at the status that comes back. Scene, frame and capture
// are large plain structures, so they live on the heap.
struct PresentationTest : ::testing::Test {
  GBContext* ctx = nullptr;
  Bytes image = make_image(0);
  // Room for 64 hex digits and the terminating zero. Several cases overwrite byte 64 to check that
  // the terminator is required.
  char hash[65] = {};
  GBPresentationSource source{};
  std::unique_ptr<GBPresentationScene> scene = std::make_unique<GBPresentationScene>();
  std::unique_ptr<GBPortFrame> frame = std::make_unique<GBPortFrame>();
  std::unique_ptr<GBPresentationCapture> capture = std::make_unique<GBPresentationCapture>();

  void SetUp() override {
    GBConfig config{};
    config.model = 1;
    ctx = gb_context_create(&config);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(gb_context_load_rom(ctx, image.data(), image.size()), 1);
    gb_context_reset(ctx, true);
    gbrt_sha256_hex(image.data(), image.size(), hash);
    // 0x5E is only a recognisable value: the capture test expects it back in source_flag.
    const GBPresentationSourceDescriptor descriptor{1, hash, image.size(), 0x5E};
    // The image has to be loaded by now, because init compares the descriptor's size and digest
    // with what the machine holds. A context without an image gives status 1.
    ASSERT_EQ(gbrt_presentation_source_init(&source, ctx, &descriptor), 0);
    *scene = GBPresentationScene{};
    // Kind 1 for the scene, kind 3 and a size above zero for the frame are what capture asks of
    // otherwise empty records. With another kind it returns 2.
    scene->kind = 1;
    *frame = GBPortFrame{};
    frame->kind = 3;
    frame->width = 160;
    frame->height = 144;
  }
  void TearDown() override { gb_context_destroy(ctx); }

  // One frame is 154 lines of 456 cycles, 154 x 456 = 70224. A capture needs a finished frame, so
  // tests call this before they expect status 0.
  void run_frame() {
    gb_reset_frame(ctx);
    gb_run_cycles(ctx, 70224);
  }
  // Captures from the fixture's current members, so a test edits source, scene or frame in place
  // and calls this again. Returns 0 on success.
  int take() { return gbrt_presentation_capture(&source, scene.get(), frame.get(), capture.get()); }
};

// Status 1 stands for missing arguments or a missing image, 2 for a wrong kind and 3 for an image
// that isn't the one described.
TEST_F(PresentationTest, SourceInit) {
  GBContext* no_image = gb_context_create(nullptr);
  char upper[65];
  // The loop runs to index 64, so the terminating zero is copied too. The cast is needed because
  // toupper takes only values of unsigned char or EOF.
  for (int i = 0; i < 65; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(hash[i])));
  char other[65];
  const Bytes other_image = make_image(1);
  gbrt_sha256_hex(other_image.data(), other_image.size(), other);
  // The first 64 digits are right, so a comparison that stopped after 64 would accept this text.
  // The expected status is 3.
  const std::string long_hash = std::string(hash) + "0";
  struct Case {
    const char* name;
    GBContext* context;
    GBPresentationSourceDescriptor descriptor;
    int expected;
  };
  const Case cases[] = {
      {"no hash text", ctx, {1, nullptr, image.size(), 0}, 1},
      {"context without an image", no_image, {1, hash, image.size(), 0}, 1},
      {"kind 2", ctx, {2, hash, image.size(), 0}, 2},
      {"65 digits", ctx, {1, long_hash.c_str(), image.size(), 0}, 3},
      {"another size", ctx, {1, hash, image.size() + 1, 0}, 3},
      {"another image's digest", ctx, {1, other, image.size(), 0}, 3},
      {"upper case", ctx, {1, upper, image.size(), 7}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GBPresentationSource out;
    // With every byte at CD beforehand, a zero found afterwards must have been written by init.
    std::memset(&out, 0xCD, sizeof out);
    EXPECT_EQ(gbrt_presentation_source_init(&out, c.context, &c.descriptor), c.expected);
    // For status 1 the test makes no demand on the contents of the output record.
    if (c.expected == 1) continue;
    // Statuses 2 and 3 must leave a record that can't be used: not ready, no context and flag 0.
    // Only the last row succeeds, and its flag 7 has to arrive.
    EXPECT_EQ(out.ready, c.expected == 0);
    EXPECT_EQ(out.context, c.expected == 0 ? ctx : nullptr);
    EXPECT_EQ(out.flag, c.expected == 0 ? 7 : 0);
  }
  const GBPresentationSourceDescriptor good{1, hash, image.size(), 0};
  EXPECT_EQ(gbrt_presentation_source_init(nullptr, ctx, &good), 1);
  EXPECT_EQ(gbrt_presentation_source_init(&source, nullptr, &good), 1);
  EXPECT_EQ(gbrt_presentation_source_init(&source, ctx, nullptr), 1);
  // TearDown frees only ctx, so this second context is released here.
  gb_context_destroy(no_image);
}

TEST_F(PresentationTest, CaptureChecksInOrderAndLeavesTheOutputAlone) {
  gb_reset_frame(ctx);
  // 1000 of 70224 cycles leave the machine well inside its first frame.
  gb_run_cycles(ctx, 1000);
  std::memset(capture.get(), 0xCD, sizeof *capture);
  // Compares raw bytes, padding included, so a capture that wrote even one field before refusing
  // would be noticed.
  const auto untouched = [&] {
    const auto* p = reinterpret_cast<const uint8_t*>(capture.get());
    for (size_t i = 0; i < sizeof *capture; ++i) {
      if (p[i] != 0xCD) return false;
    }
    return true;
  };
  // Source, scene and frame are all good at this point, so the unfinished frame alone accounts for
  // the 4.
  EXPECT_EQ(take(), 4) << "in the middle of a frame";
  EXPECT_TRUE(untouched());
  run_frame();
  struct Case {
    const char* name;
    std::function<void(PresentationTest&)> change;
    int expected;
  };
  // Rows change one record, apart from the last, which spoils both scene and frame. Statuses group
  // by cause: 1 for an unusable source, 2 for a kind, 3 for the image's identity, 5 for scene
  // contents and 6 for frame contents. The digest row replaces the terminator at index 64 and
  // leaves the 64 digits correct.
  const Case cases[] = {
      {"source not ready", [](PresentationTest& t) { t.source.ready = 0; }, 1},
      {"source without context", [](PresentationTest& t) { t.source.context = nullptr; }, 1},
      {"source kind 2", [](PresentationTest& t) { t.source.kind = 2; }, 2},
      {"source size", [](PresentationTest& t) { t.source.rom_size += 1; }, 3},
      {"source digest unterminated", [](PresentationTest& t) { t.source.rom_sha256_hex[64] = 'a'; }, 3},
      {"scene kind 2", [](PresentationTest& t) { t.scene->kind = 2; }, 2},
      {"scene mode 4", [](PresentationTest& t) { t.scene->mode = 4; }, 5},
      {"frame kind 2", [](PresentationTest& t) { t.frame->kind = 2; }, 2},
      {"frame width 0", [](PresentationTest& t) { t.frame->width = 0; }, 6},
      {"frame height 0", [](PresentationTest& t) { t.frame->height = 0; }, 6},
      {"129 items", [](PresentationTest& t) { t.frame->item_count = 129; }, 6},
      {"scene kind 2 and a bad frame", [](PresentationTest& t) { t.scene->kind = 2; t.frame->kind = 0; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies are put back after each row. Otherwise the source made unready by the first row would
    // answer 1 for all the rows that follow.
    const GBPresentationSource saved_source = source;
    const GBPresentationScene saved_scene = *scene;
    const GBPortFrame saved_frame = *frame;
    c.change(*this);
    EXPECT_EQ(take(), c.expected);
    EXPECT_TRUE(untouched());
    source = saved_source;
    *scene = saved_scene;
    *frame = saved_frame;
  }
  // A null pointer doesn't always give 1: a missing scene counts as a bad scene (5) and a missing
  // frame as a bad frame (6).
  EXPECT_EQ(gbrt_presentation_capture(nullptr, scene.get(), frame.get(), capture.get()), 1);
  EXPECT_EQ(gbrt_presentation_capture(&source, scene.get(), frame.get(), nullptr), 1);
  EXPECT_EQ(gbrt_presentation_capture(&source, nullptr, frame.get(), capture.get()), 5);
  EXPECT_EQ(gbrt_presentation_capture(&source, scene.get(), nullptr, capture.get()), 6);
  EXPECT_TRUE(untouched());
  // Another image in the machine.
  const Bytes other = make_image(1);
  // The new image has the old one's size, so the digest has to reveal the change. This comes last
  // because from here on the source no longer matches the machine.
  gb_context_load_rom(ctx, other.data(), other.size());
  EXPECT_EQ(take(), 3);
}

// Runs one frame, then plants known values straight into the machine's memories and registers. No
// cycles run between planting and capturing, so the capture can be compared with the live context
// directly.
TEST_F(PresentationTest, CaptureHoldsThePictureState) {
  run_frame();
  ASSERT_TRUE(ctx->frame_done);
  // i * 7 alone repeats every 256 bytes; adding the page number makes pages differ. Offset 1C05
  // holds 0x23 + 0x1C = 0x3F and offset 3C05 holds 0x23 + 0x3C = 0x5F, so taking a map from the
  // wrong bank shows.
  for (int i = 0; i < 0x4000; ++i) ctx->vram[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  for (int i = 0; i < 160; ++i) ctx->oam[i] = static_cast<uint8_t>(i * 3);
  const uint8_t sprite0[4] = {0x20, 0x10, 0x05, 0xE9};  // behind, y and x flip, bank 1, palette 1
  std::memcpy(ctx->oam, sprite0, 4);
  // Zero coordinates place the sprite above and left of the screen, so its position must come out
  // negative.
  const uint8_t sprite1[4] = {0x00, 0x00, 0x07, 0x06};  // palette 6, nothing else
  std::memcpy(ctx->oam + 4, sprite1, 4);
  for (int i = 0; i < 64; ++i) {
    // Background bytes run from 00 to 3F and object bytes from 80 to BF, so swapped palettes can't
    // pass.
    ctx->ppu->bg_palette_ram[i] = static_cast<uint8_t>(i);
    ctx->ppu->obj_palette_ram[i] = static_cast<uint8_t>(0x80 + i);
  }
  // LCDC bit 2 selects sprites of 8 x 16 pixels, which is why a height of 16 is expected below.
  // Setting it with OR keeps the LCD enable bit, which lcd_on reports.
  ctx->ppu->lcdc |= 0x04;  // tall sprites
  ctx->ppu->scx = 0x12;
  ctx->ppu->wx = 0x34;
  std::strcpy(scene->name, "view");
  gbrt_port_frame_text(frame.get(), 1, 2, 3, "over the game");
  ASSERT_EQ(take(), 0);
  const GBPresentationCapture& c = *capture;
  // Named fields would move along with a changed struct and still compare equal. Reading at fixed
  // byte offsets pins the layout itself.
  const auto* raw = reinterpret_cast<const uint8_t*>(capture.get());
  EXPECT_EQ(c.kind, 1u);
  EXPECT_STREQ(c.rom_sha256_hex, hash);
  EXPECT_EQ(c.rom_size, image.size());
  EXPECT_EQ(c.source_flag, 0x5E);
  EXPECT_EQ(std::memcmp(&c.scene, scene.get(), sizeof *scene), 0);
  EXPECT_EQ(std::memcmp(&c.port_frame, frame.get(), sizeof *frame), 0);
  EXPECT_EQ(c.completed_frames, ctx->completed_frames);
  EXPECT_EQ(c.total_cycles, ctx->total_cycles);
  EXPECT_EQ(c.one, 1u);
  EXPECT_EQ(c.lcd_on, 1);
  EXPECT_EQ(raw[28750], ctx->ppu->lcdc);
  EXPECT_EQ(raw[28750 + 3], 0x12) << "SCX";
  // The registers aren't stored in hardware address order, in which WX (FF4B) would be 11 bytes
  // after LCDC (FF40) instead of 7.
  EXPECT_EQ(raw[28750 + 7], 0x34) << "WX";
  EXPECT_EQ(c.mode, c.mode_again);
  EXPECT_EQ(c.dot, c.dot_again);
  EXPECT_EQ(c.line, ctx->ppu->line);
  // Bank 1's tile data starts at VRAM 2000, its 9C00 map at 3C00.
  EXPECT_EQ(raw[34914], ctx->vram[0x2000]);
  // The blocks follow one another without gaps. Bank 1's tiles start at 34914 and take 6144 bytes,
  // then come four maps of 1024 bytes: 34914 + 6144 + 3 x 1024 = 44130 for the last one. The 9C00
  // map of bank 0 is the second, at 42082.
  EXPECT_EQ(raw[44130 + 5], ctx->vram[0x3C05]);
  EXPECT_EQ(raw[42082], ctx->vram[0x1C00]);
  EXPECT_EQ(std::memcmp(c.tile_data[0], ctx->vram, 6144), 0);
  const GBPresentationSprite& s0 = c.sprites[0];
  EXPECT_EQ(s0.raw_y, 0x20);
  // OAM stores y plus 16 and x plus 8, so 0x20 becomes 16 and 0x10 becomes 8. raw_y keeps the
  // stored byte.
  EXPECT_EQ(s0.y, 16);
  EXPECT_EQ(s0.x, 8);
  EXPECT_EQ(s0.tile, 5);
  EXPECT_EQ(s0.height, 16);
  EXPECT_EQ(s0.vram_bank, 1);
  EXPECT_EQ(s0.palette, 1);
  EXPECT_EQ(s0.x_flip, 1);
  EXPECT_EQ(s0.y_flip, 1);
  EXPECT_EQ(s0.behind_background, 1);
  const GBPresentationSprite& s1 = c.sprites[1];
  EXPECT_EQ(s1.oam_index, 1);
  EXPECT_EQ(s1.y, -16);
  EXPECT_EQ(s1.x, -8);
  EXPECT_EQ(s1.palette, 6);
  EXPECT_EQ(s1.vram_bank + s1.x_flip + s1.y_flip + s1.behind_background, 0);
  // Sprite 1's y, little-endian, where the layout puts it.
  EXPECT_EQ(raw[45154 + 16 + 6], 0xF0);
  // -16 is FFF0 in 16 bits, so F0 comes first and FF second. A sprite record takes 16 bytes and
  // its y lies 6 bytes in.
  EXPECT_EQ(raw[45154 + 16 + 7], 0xFF);
  EXPECT_EQ(c.sprites[39].oam_index, 39);
  EXPECT_EQ(std::memcmp(c.bg_palette_ram, ctx->ppu->bg_palette_ram, 64), 0);
  // Object palette RAM follows 40 sprites of 16 bytes and 64 bytes of background palettes: 45154 +
  // 640 + 64 = 45858. Its byte 1 was planted as 80 + 1.
  EXPECT_EQ(raw[45858 + 1], 0x81);
  EXPECT_EQ(std::memcmp(c.frame_rgb555, ctx->ppu->frame_rgb555, sizeof c.frame_rgb555), 0);
}

// Capture validates the scene before it copies anything, so take() is enough to test the scene
// rules. A refusal for the scene's contents is status 5.
TEST_F(PresentationTest, SceneChecks) {
  run_frame();
  struct Case {
    const char* name;
    std::function<void(GBPresentationScene&)> change;
    int expected;
  };
  // Appends a block map without adjusting pool_count or checking the fit, so a row can describe a
  // map that doesn't agree with its pool.
  const auto map = [](GBPresentationScene& s, int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t offset,
                      uint32_t count) {
    s.block_maps[s.block_map_count++] = GBPresentationBlockMap{x, y, w, h, offset, count, {}};
  };
  // A 3 x 2 map needs a count of 6; from offset 0 it fills a pool of 6, from offset 1 it would end
  // at 7. Two rows aim at overflow. 0xFFFFFFF0 + 16 is 0 in 32 bits and would look in range. 65535
  // x 65535 = 4294836225 still fits 32 bits and matches its count, so the pool size has to refuse
  // it.
  const Case cases[] = {
      {"empty scene of mode 0", [](GBPresentationScene&) {}, 0},
      {"mode 3", [](GBPresentationScene& s) { s.mode = 3; }, 0},
      {"mode 1 without byte 72", [](GBPresentationScene& s) { s.mode = 1; }, 5},
      {"mode 1 with byte 72", [](GBPresentationScene& s) { s.mode = 1; s.required_mode1 = 1; }, 0},
      {"mode 2 without byte 9128", [](GBPresentationScene& s) { s.mode = 2; s.required_mode1 = 1; }, 5},
      {"mode 2 with byte 9128", [](GBPresentationScene& s) { s.mode = 2; s.required_mode2 = 1; }, 0},
      {"name without a zero", [](GBPresentationScene& s) { std::memset(s.name, 'n', 64); }, 5},
      {"ten block maps", [](GBPresentationScene& s) { s.block_map_count = 10; }, 5},
      {"4,097 pool entries", [](GBPresentationScene& s) { s.pool_count = 4097; }, 5},
      {"33 rectangles", [](GBPresentationScene& s) { s.rect_count = 33; }, 5},
      {"rectangle of width 0", [](GBPresentationScene& s) { s.rect_count = 1; s.rects[0].h = 1; }, 5},
      {"rectangle on layer 3",
       [](GBPresentationScene& s) { s.rect_count = 1; s.rects[0] = GBPresentationRect{0, 0, 0, 1, 1, 0, 3, 0, 0, {}}; },
       5},
      {"map fits the pool", [&](GBPresentationScene& s) { s.pool_count = 6; map(s, 0, 0, 3, 2, 0, 6); }, 0},
      {"map past the pool", [&](GBPresentationScene& s) { s.pool_count = 6; map(s, 0, 0, 3, 2, 1, 6); }, 5},
      {"count not w x h", [&](GBPresentationScene& s) { s.pool_count = 6; map(s, 0, 0, 3, 2, 0, 5); }, 5},
      {"map of height 0", [&](GBPresentationScene& s) { s.pool_count = 6; map(s, 0, 0, 3, 0, 0, 0); }, 5},
      {"offset 0xFFFFFFF0 wraps with 16 cells",
       [&](GBPresentationScene& s) { s.pool_count = 16; map(s, 0, 0, 4, 4, 0xFFFFFFF0u, 16); }, 5},
      {"65535 x 65535 cells",
       [&](GBPresentationScene& s) { s.pool_count = 4096; map(s, 0, 0, 65535, 65535, 0, 4294836225u); }, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *scene = GBPresentationScene{};
    scene->kind = 1;
    // The scene is rebuilt for each row because the map helper appends; leftovers would decide
    // later rows.
    c.change(*scene);
    EXPECT_EQ(take(), c.expected);
  }
}

// Composition of a scene of 32-pixel cells over an output of at least
// 161 x 144 pixels.
struct ComposeTest : PresentationTest {
  // Marker, the four cell colours and kUntouched are all different, so a single pixel tells what
  // was drawn there.
  GBPresentationPalette palette{1, 0xFF000001u, {0xFF0000A0u, 0xFF0000A1u, 0xFF0000A2u, 0xFF0000A3u}, 0xFFFFFFFFu};
  static constexpr uint32_t kUntouched = 0x12345678u;
  std::vector<uint32_t> pixels;
  GBPresentationOutput output{};

  void SetUp() override {
    PresentationTest::SetUp();
    // Composition works from a capture, and a capture needs a finished frame.
    run_frame();
    composable_scene();
    set_output(161, 144, 161);
  }
  // An empty scene that composition takes.
  void composable_scene() {
    *scene = GBPresentationScene{};
    scene->kind = 1;
    scene->mode = 1;
    scene->required_mode1 = 1;
    scene->composable = 1;
  }
  void set_output(uint32_t width, uint32_t height, uint64_t stride) {
    // One pixel more than the image needs is allocated, as a guard against writes past the last
    // row. The output points into this vector, so it's set again after every assign.
    pixels.assign(stride * height + 1, kUntouched);
    output = GBPresentationOutput{pixels.data(), width, height, stride};
  }
  // One map over columns x..x+w-1 and rows y..y+h-1 whose cells take the
  // codes in order.
  void cover(int16_t x, int16_t y, uint16_t w, uint16_t h, const std::vector<uint16_t>& codes) {
    // The new map's cells go behind those already in the pool, so several maps can share it.
    const uint32_t offset = static_cast<uint32_t>(scene->pool_count);
    // Codes repeat when there are fewer than cells. With 6 codes on a map 6 wide, cell 6 takes
    // code 6 % 6 = 0, so every row starts with the first code.
    for (uint32_t i = 0; i < uint32_t(w) * h; ++i) scene->pool[offset + i] = codes[i % codes.size()];
    scene->pool_count += uint64_t(w) * h;
    scene->block_maps[scene->block_map_count++] = GBPresentationBlockMap{x, y, w, h, offset, uint32_t(w) * h, {}};
  }
  void rect(int16_t x, int16_t y, uint8_t w, uint8_t h, uint32_t color, uint32_t layer, uint8_t enabled = 1,
            uint8_t second = 0) {
    scene->rects[scene->rect_count++] = GBPresentationRect{0, x, y, w, h, color, layer, enabled, second, {}};
  }
  // A refused capture comes back as 100 plus its status, so it can't be mistaken for a status of
  // the composition.
  int compose() {
    if (int status = take(); status != 0) return 100 + status;
    return gbrt_presentation_compose_widescreen(capture.get(), &palette, &output);
  }
  // Rows are stride apart, not width apart; with a stride of 170, pixel (0, 1) is at index 170.
  uint32_t at(int x, int y) const { return pixels[y * output.stride + x]; }
};

TEST_F(ComposeTest, RefusalsDrawNothing) {
  struct Case {
    const char* name;
    std::function<void(ComposeTest&)> change;
    int expected;
  };
  // 161 pixels need 6 columns of 32 and 144 rows need 5, so a map of 6 x 5 just suffices. Cutting
  // it to 5 x 5 = 25 cells stays valid for capture but leaves column 5 bare. Origin -33 lies in
  // cell -2 when rounded down; rounding toward zero would give -1 and wrongly accept a map from
  // column -1.
  const Case cases[] = {
      {"160 wide", [](ComposeTest& t) { t.set_output(160, 144, 160); }, 1},
      {"143 high", [](ComposeTest& t) { t.set_output(161, 143, 161); }, 1},
      {"stride below the width", [](ComposeTest& t) { t.set_output(161, 144, 160); }, 1},
      {"palette kind 0", [](ComposeTest& t) { t.palette.kind = 0; }, 1},
      {"scene of mode 0", [](ComposeTest& t) { t.scene->mode = 0; }, 1},
      {"byte 75 clear", [](ComposeTest& t) { t.scene->composable = 0; }, 1},
      {"byte 73", [](ComposeTest& t) { t.scene->refuse_2 = 1; }, 2},
      {"byte 74", [](ComposeTest& t) { t.scene->refuse_3 = 1; }, 3},
      {"rectangle with both flags", [](ComposeTest& t) { t.rect(0, 0, 1, 1, 0, 0, 1, 1); }, 6},
      {"no block maps", [](ComposeTest& t) { t.scene->block_map_count = 0; t.scene->pool_count = 0; }, 5},
      {"a visible cell outside the maps", [](ComposeTest& t) { t.scene->block_maps[0].w = 5; t.scene->block_maps[0].count = 25; }, 5},
      {"origin -1 with a map from column 0", [](ComposeTest& t) { t.scene->origin_x = -1; }, 5},
      {"origin -33 with a map from column -1",
       [](ComposeTest& t) {
         t.scene->block_map_count = 0;
         t.scene->pool_count = 0;
         t.scene->origin_x = -33;
         t.cover(-1, 0, 7, 5, {0});
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    composable_scene();
    palette.kind = 1;
    set_output(161, 144, 161);
    // The good map is laid before the row's change, since some changes edit block_maps[0].
    cover(0, 0, 6, 5, {1});
    c.change(*this);
    EXPECT_EQ(compose(), c.expected);
    // The guard pixel is checked too. ASSERT stops at the first wrong pixel instead of reporting
    // thousands.
    for (uint32_t p : pixels) ASSERT_EQ(p, kUntouched);
  }
  // The captured LCD was off.
  composable_scene();
  cover(0, 0, 6, 5, {1});
  ASSERT_EQ(take(), 0);
  // The flag is cleared in the capture, not in the machine, because composition takes its picture
  // state from the capture.
  capture->lcd_on = 0;
  EXPECT_EQ(gbrt_presentation_compose_widescreen(capture.get(), &palette, &output), 4);
  EXPECT_EQ(gbrt_presentation_compose_widescreen(capture.get(), &palette, nullptr), 1);
  EXPECT_EQ(gbrt_presentation_compose_widescreen(nullptr, &palette, &output), 1);
  for (uint32_t p : pixels) ASSERT_EQ(p, kUntouched);
}

// In a cell code the low two bits choose the colour and the next four bits mark quadrants: 0x04 is
// the top left, 0x20 the bottom right, and 0x3C sets all four with colour 0.
TEST_F(ComposeTest, CellsMarkersAndRectangles) {
  // 161 pixels span cells 0-5, 144 rows span rows 0-4.
  cover(0, 0, 6, 5, {0x3C, 1, 2, 3, 0x04, 0x20});
  rect(40, 40, 10, 10, 0xFF00CC02u, 2);             // first in the list, drawn last
  // Covers 45-54 and the one before covers 40-49, so they share 45-49. Pixel 47 shows which lies
  // on top, and pixel 52 belongs to this one alone.
  rect(45, 45, 10, 10, 0xFF00CC00u, 0);
  rect(100, 10, 5, 5, 0xFF00DD00u, 1, 0, 1);        // disabled: not drawn whatever its second flag
  // Would reach column 174 and row 159. Its last visible pixel is (160, 143).
  rect(155, 140, 20, 20, 0xFF00EE00u, 1);           // clipped by the output
  // Nine unused pixels at the end of each row reveal writes past the width.
  set_output(161, 144, 170);
  ASSERT_EQ(compose(), 0);
  const uint32_t marker = palette.marker, c0 = palette.cells[0];
  // Cell (0,0), code 0x3C: colour 0 and four markers 4-11 pixels inside each quadrant.
  EXPECT_EQ(at(3, 3), c0);
  EXPECT_EQ(at(4, 4), marker);
  EXPECT_EQ(at(11, 11), marker);
  EXPECT_EQ(at(12, 11), c0);
  // The right quadrants start at 16, so their markers span 16 + 4 = 20 to 16 + 11 = 27.
  EXPECT_EQ(at(20, 4), marker);
  EXPECT_EQ(at(27, 27), marker);
  EXPECT_EQ(at(16, 16), c0);
  EXPECT_EQ(at(31, 31), c0);
  // The next cells take the next codes; 0x04 marks the top-left quadrant only.
  EXPECT_EQ(at(32, 0), palette.cells[1]);
  EXPECT_EQ(at(64 + 31, 0), palette.cells[2]);
  EXPECT_EQ(at(96, 31), palette.cells[3]);
  EXPECT_EQ(at(128 + 4, 4), marker);
  EXPECT_EQ(at(128 + 20, 4), c0);
  EXPECT_EQ(at(160, 0), c0) << "cell 5 shows one column";
  EXPECT_EQ(at(160, 4), c0) << "code 0x20 marks only the bottom-right quadrant";
  EXPECT_EQ(at(160, 20), c0) << "bottom-right starts at column 176";
  EXPECT_EQ(at(4, 32 + 4), marker) << "row 1 starts with code 0x3C again";
  // Layer 2 lies over layer 0 though it comes first.
  EXPECT_EQ(at(47, 47), 0xFF00CC02u);
  EXPECT_EQ(at(52, 52), 0xFF00CC00u);
  EXPECT_NE(at(102, 12), 0xFF00DD00u);
  EXPECT_EQ(at(160, 143), 0xFF00EE00u);
  // Past the width, inside the stride, nothing is written.
  for (int y = 0; y < 144; ++y) ASSERT_EQ(at(165, y), kUntouched);
  EXPECT_EQ(pixels.back(), kUntouched);
}

// Scene positions left of the origin fall in negative cells, rounded down.
TEST_F(ComposeTest, NegativeOrigins) {
  // Output column x shows scene column origin + x. With origin -33, column 0 shows -33 in cell -2,
  // column 1 shows -32 in cell -1, and column 160 shows 127 in cell 3. That's the sixth cell from
  // -2, whose code is 1.
  struct Case {
    int16_t origin;
    int16_t first_column;
    std::vector<std::pair<int, uint32_t>> pixels;  // output column, cell colour index
  };
  const Case cases[] = {
      {-1, -1, {{0, 0}, {1, 1}, {32, 1}, {33, 2}}},
      {-33, -2, {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {160, 1}}},
      {-64, -2, {{0, 0}, {31, 0}, {32, 1}, {64, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    composable_scene();
    scene->origin_x = c.origin;
    // Output row 0 falls in cell row -1 and row 1 in cell row 0, so the vertical origin is
    // negative as well.
    scene->origin_y = -1;
    // Nine codes on a map nine wide make all rows alike, so the result depends on the column only.
    // Six rows from -1 reach row 4, which output row 143 needs.
    cover(c.first_column, -1, 9, 6, {0, 1, 2, 3, 0, 1, 2, 3, 0});
    ASSERT_EQ(compose(), 0);
    for (auto [x, colour] : c.pixels) EXPECT_EQ(at(x, 1), palette.cells[colour]) << "column " << x;
  }
}

TEST_F(PresentationTest, ReplacementSets) {
  const std::string data_a = "tile pixels", data_b = "more pixels";
  char hash_a[65], hash_b[65];
  gbrt_sha256_hex(data_a.data(), data_a.size(), hash_a);
  gbrt_sha256_hex(data_b.data(), data_b.size(), hash_b);
  auto set = std::make_unique<GBPresentationReplacementSet>();
  // Rebuilds a set that validates, so that a row's single change explains its status.
  const auto reset = [&] {
    *set = GBPresentationReplacementSet{};
    set->kind = 1;
    std::memcpy(set->rom_sha256_hex, hash, 65);
    set->tag_a = set->tag_b = 1;
    set->entry_count = 2;
    for (int i = 0; i < 2; ++i) {
      GBPresentationReplacement& e = set->entries[i];
      std::strcpy(e.name, i ? "b" : "a");
      std::memcpy(e.sha256_hex, i ? hash_b : hash_a, 65);
      std::strcpy(e.type, "tile");
      // The entries point at the two strings, which therefore have to outlive the validation.
      e.data = i ? data_b.data() : data_a.data();
      e.size = i ? data_b.size() : data_a.size();
    }
  };
  struct Case {
    const char* name;
    std::function<void(GBPresentationReplacementSet&)> change;
    int expected;
  };
  // A digest that doesn't match the machine's image is status 3, while a bad entry is status 7,
  // even when the fault is the entry's own digest. Shortening an entry by one byte leaves its
  // digest well formed but wrong for the data.
  const Case cases[] = {
      {"two good entries", [](GBPresentationReplacementSet&) {}, 0},
      {"upper-case entry digest",
       [](GBPresentationReplacementSet& s) {
         for (char& ch : s.entries[0].sha256_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       0},
      {"kind 2", [](GBPresentationReplacementSet& s) { s.kind = 2; }, 2},
      {"set digest unterminated", [](GBPresentationReplacementSet& s) { s.rom_sha256_hex[64] = 'a'; }, 3},
      {"set digest of another image", [](GBPresentationReplacementSet& s) { s.rom_sha256_hex[0] ^= 1; }, 3},
      {"requirement 2", [](GBPresentationReplacementSet& s) { s.requirement = 2; }, 7},
      {"first value 0", [](GBPresentationReplacementSet& s) { s.tag_a = 0; }, 7},
      {"second value 0", [](GBPresentationReplacementSet& s) { s.tag_b = 0; }, 7},
      {"17 entries", [](GBPresentationReplacementSet& s) { s.entry_count = 17; }, 7},
      {"no entries, none required", [](GBPresentationReplacementSet& s) { s.entry_count = 0; }, 0},
      {"no entries, one required",
       [](GBPresentationReplacementSet& s) { s.entry_count = 0; s.requirement = 1; }, 7},
      {"no data", [](GBPresentationReplacementSet& s) { s.entries[1].data = nullptr; }, 7},
      {"size 0", [](GBPresentationReplacementSet& s) { s.entries[1].size = 0; }, 7},
      {"empty name", [](GBPresentationReplacementSet& s) { s.entries[1].name[0] = 0; }, 7},
      {"name unterminated", [](GBPresentationReplacementSet& s) { std::memset(s.entries[1].name, 'n', 64); }, 7},
      {"empty type", [](GBPresentationReplacementSet& s) { s.entries[1].type[0] = 0; }, 7},
      {"type unterminated", [](GBPresentationReplacementSet& s) { std::memset(s.entries[1].type, 't', 32); }, 7},
      {"digest unterminated", [](GBPresentationReplacementSet& s) { s.entries[1].sha256_hex[64] = 'a'; }, 7},
      {"digest of other data", [](GBPresentationReplacementSet& s) { s.entries[1].size -= 1; }, 7},
      {"two entries named alike, both digests right",
       [](GBPresentationReplacementSet& s) { std::strcpy(s.entries[1].name, "a"); }, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.change(*set);
    EXPECT_EQ(gbrt_presentation_validate_replacements(set.get(), hash), c.expected);
  }
  reset();
  // A correct beginning of 63 digits must not pass as the full digest.
  const std::string short_hash(hash, 63);
  EXPECT_EQ(gbrt_presentation_validate_replacements(set.get(), short_hash.c_str()), 3);
  EXPECT_EQ(gbrt_presentation_validate_replacements(set.get(), nullptr), 1);
  EXPECT_EQ(gbrt_presentation_validate_replacements(nullptr, hash), 1);
}

}  // namespace
