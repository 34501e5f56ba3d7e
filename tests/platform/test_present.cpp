// Presentation: composition, ambient side fill, viewport arithmetic, and
// presented frames read back from the renderer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/host_internal.h"
#include "runtime/gbrt.h"

namespace {
// A picture whose every pixel is distinct, so misplaced pixels show.
std::vector<uint32_t> test_picture(int width) {
  // Red holds the row, green the low byte of the column and blue the rest of it: column 5 of row
  // 72 is 0xFF480500.
  std::vector<uint32_t> p(static_cast<size_t>(width) * kGuestHeight);
  for (int y = 0; y < kGuestHeight; ++y) {
    for (int x = 0; x < width; ++x) p[y * width + x] = 0xFF000000u | (uint32_t(y) << 16) | (uint32_t(x & 0xFF) << 8) | (x >> 8);
  }
  return p;
}

// Supplies only the cartridge RAM that the scene checks read. ctx.eram points into ram, so a cart
// must stay in place and alive while it is registered.
struct FakeCart {
  GBContext ctx = {};
  std::vector<uint8_t> ram;
  explicit FakeCart(size_t size) : ram(size, 0) {
    // Size 0 stands for a cartridge without RAM and gives a null pointer.
    ctx.eram = ram.empty() ? nullptr : ram.data();
    ctx.eram_size = ram.size();
  }
};

// Composition reads its settings from globals, so each test starts from the same values and
// changes just those it is about.
class ComposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_presentation_state();
    g_texture_scale = 1;
    g_widescreen_mode = false;
    g_ws_fill_mode = 1;
    g_ws_fill_dim_percent = 45;
    g_registered_ctx = nullptr;
  }
  void TearDown() override {
    // Tests register a cart that lives on their own stack, so the pointer is dropped before
    // anything else can follow it.
    g_registered_ctx = nullptr;
    g_widescreen_mode = false;
    g_texture_scale = 1;
  }
  std::vector<uint32_t> compose(const uint32_t* frame, bool new_frame, bool widescreen) {
    const int W = g_widescreen_mode ? kWideWidth : kGuestWidth;
    const int s = g_texture_scale;
    // Filled with a value that no test expects, so a pixel compose_frame leaves unwritten shows
    // up. The pitch passed below is in bytes, hence the factor 4.
    std::vector<uint32_t> out(static_cast<size_t>(W) * s * kGuestHeight * s, 0x12345678u);
    compose_frame(out.data(), W * s * 4, frame, new_frame, widescreen, false, 1);
    return out;
  }
};
}  // namespace

TEST_F(ComposeTest, NarrowLayoutIsTheFrameScaled) {
  const auto frame = test_picture(kGuestWidth);
  for (int s : {1, 2, 3}) {
    SCOPED_TRACE(s);
    g_texture_scale = s;
    const auto out = compose(frame.data(), true, false);
    // Steps of 7 and 5 save time but share no factor with scales 2 and 3, so each position inside
    // a scaled pixel is still sampled. At scale 3, output column 5 must show source column 1.
    for (int Y = 0; Y < kGuestHeight * s; Y += 7) {
      for (int X = 0; X < kGuestWidth * s; X += 5) {
        ASSERT_EQ(out[Y * kGuestWidth * s + X], frame[(Y / s) * kGuestWidth + X / s]) << X << "," << Y;
      }
    }
  }
}

TEST_F(ComposeTest, WideLayoutStretchesEdgesOfANarrowSource) {
  g_widescreen_mode = true;
  const auto frame = test_picture(kGuestWidth);
  const auto out = compose(frame.data(), true, false);
  for (int y = 0; y < kGuestHeight; ++y) {
    const uint32_t* row = &out[y * kWideWidth];
    const uint32_t* src = &frame[y * kGuestWidth];
    // 48 + 160 + 48 makes the 256 columns. No cart is registered, so the sides repeat the
    // outermost game pixel of their row.
    for (int x = 0; x < 48; ++x) ASSERT_EQ(row[x], src[0]);
    for (int x = 0; x < 160; ++x) ASSERT_EQ(row[48 + x], src[x]);
    for (int x = 208; x < 256; ++x) ASSERT_EQ(row[x], src[159]);
  }
}

TEST_F(ComposeTest, WideSourceIsUsedWholeInNormalStagePlay) {
  g_widescreen_mode = true;
  FakeCart cart(0x1000);
  // Mode 2 with a non-zero byte after it is stage play, where the source's own side columns are
  // shown instead of a fill.
  cart.ram[0x8C3] = 2;  // stage play
  cart.ram[0x8C4] = 1;
  g_registered_ctx = &cart.ctx;
  const auto frame = test_picture(kWideWidth);
  const auto out = compose(frame.data(), false, true);
  EXPECT_EQ(out, frame);
}

TEST_F(ComposeTest, SidePolicyByScene) {
  struct Case {
    size_t ram;
    uint8_t mode, sub, map;
    bool painted;
  };
  // The scene is read from three RAM bytes. Mode 2 paints the sides only while sub is 0; mode 1
  // paints them when sub is 1 or map is 3, but not for map 2. With 0x8C3 bytes the last index is
  // 0x8C2, one short of the mode byte.
  const Case cases[] = {
      {0, 0, 0, 0, false},        // no RAM: sides from the source
      {0x8C3, 0, 0, 0, false},    // too little RAM to read the mode
      {0x1000, 0, 0, 0, true},    // title and other modes
      {0x1000, 2, 1, 0, false},   // stage
      {0x1000, 2, 0, 0, true},    // loading
      {0x1000, 1, 1, 0, true},    // course screen
      {0x1000, 1, 0, 3, true},    // map being prepared
      {0x1000, 1, 0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ram " << c.ram << " mode " << int(c.mode));
    FakeCart cart(c.ram);
    // Each byte is set only if the RAM reaches that far, so the small carts are not written past
    // their end.
    if (c.ram > 0x8C3) cart.ram[0x8C3] = c.mode;
    if (c.ram > 0x8C4) cart.ram[0x8C4] = c.sub;
    if (c.ram > 0x79C) cart.ram[0x79C] = c.map;
    EXPECT_EQ(host_paints_sides(c.ram ? &cart.ctx : nullptr), c.painted);
  }
}

TEST_F(ComposeTest, PaintedSidesAreBlackInFillModeZero) {
  g_widescreen_mode = true;
  g_ws_fill_mode = 0;
  FakeCart cart(0x1000);  // mode 0: title screen
  g_registered_ctx = &cart.ctx;
  const auto frame = test_picture(kWideWidth);
  for (int s : {1, 2}) {
    g_texture_scale = s;
    const auto out = compose(frame.data(), false, true);
    const int W = kWideWidth * s;
    for (int Y = 0; Y < kGuestHeight * s; ++Y) {
      for (int X = 0; X < W; ++X) {
        // At scale 2 the sides are columns 0..95 and 416..511. The source is a full wide picture,
        // so black there means its own side pixels were covered.
        const bool side = X < 48 * s || X >= 208 * s;
        const uint32_t want = side ? 0xFF000000u : frame[(Y / s) * kWideWidth + X / s];
        ASSERT_EQ(out[Y * W + X], want) << X << "," << Y << " scale " << s;
      }
    }
  }
}

TEST_F(ComposeTest, AmbientFillOfAUniformPictureFollowsTheGain) {
  g_widescreen_mode = true;
  g_ws_fill_mode = 1;
  g_ws_fill_dim_percent = 45;
  FakeCart cart(0x1000);
  g_registered_ctx = &cart.ctx;
  // One colour throughout, so blurring cannot change it and only the gain is measured.
  const std::vector<uint32_t> frame(kGuestWidth * kGuestHeight, 0xFF64C8FFu);  // 100, 200, 255
  const auto out = compose(frame.data(), true, false);
  // Allows a difference of 1 for each channel, as the expected value is fractional: 100 * 0.3575
  // is 35.75.
  auto expect_gain = [&](int x, double gain) {
    const uint32_t p = out[70 * kWideWidth + x];
    EXPECT_EQ((p >> 24) & 0xFF, 0xFFu);
    EXPECT_NEAR(double((p >> 16) & 0xFF), 100 * gain, 1.0) << x;
    EXPECT_NEAR(double((p >> 8) & 0xFF), 200 * gain, 1.0) << x;
    EXPECT_NEAR(double(p & 0xFF), 255 * gain, 1.0) << x;
  };
  // A dim of 45 percent leaves 0.55. On top of that the light falls by 0.35 across the 48 columns,
  // counted from the game edge: column 47 is 1 step away, column 0 is 48 steps and keeps 0.65.
  expect_gain(0, 0.55 * 0.65);          // outermost column
  expect_gain(47, 0.55 * (1 - 1.0 / 48 * 0.35));
  expect_gain(208, 0.55 * (1 - 1.0 / 48 * 0.35));
  expect_gain(255, 0.55 * 0.65);
  EXPECT_EQ(out[70 * kWideWidth + 100], 0xFF64C8FFu) << "the centre is the game";
}

TEST_F(ComposeTest, AmbientEdgeModeStretchesOuterColumns) {
  g_widescreen_mode = true;
  g_ws_fill_mode = 1;
  // Without dimming only the falloff is left.
  g_ws_fill_dim_percent = 0;
  FakeCart cart(0x1000);
  g_registered_ctx = &cart.ctx;
  // Left half red, right half blue: each side takes its own game edge.
  std::vector<uint32_t> frame(kGuestWidth * kGuestHeight);
  for (int y = 0; y < kGuestHeight; ++y) {
    for (int x = 0; x < kGuestWidth; ++x) frame[y * kGuestWidth + x] = x < 80 ? 0xFFFF0000u : 0xFF0000FFu;
  }
  const auto out = compose(frame.data(), true, false);
  // Columns 10 and 245 both lie 38 steps from the game, where about 0.72 of the light remains. A
  // full 255 gives about 184, well above the limit of 150, and the zero checks show that no colour
  // crosses from the other half.
  const uint32_t left = out[72 * kWideWidth + 10];
  const uint32_t right = out[72 * kWideWidth + 245];
  EXPECT_GT((left >> 16) & 0xFF, 150u);
  EXPECT_EQ(left & 0xFF, 0u);
  EXPECT_GT(right & 0xFF, 150u);
  EXPECT_EQ((right >> 16) & 0xFF, 0u);
}

TEST_F(ComposeTest, AmbientSmoothingRestartsAfterAGap) {
  g_ws_fill_mode = 1;
  g_ws_fill_dim_percent = 0;
  const std::vector<uint32_t> dark(kGuestWidth * kGuestHeight, 0xFF000000u);
  const std::vector<uint32_t> bright(kGuestWidth * kGuestHeight, 0xFFC8C8C8u);
  struct Case {
    int gap;
    double expected_red;  // column 47 after the second update
  };
  const double g47 = 1 - 1.0 / 48 * 0.35;
  // Within a gap of 2 the new light is blended in by a quarter: from black, 200 * 0.9927 * 0.25 is
  // about 49.6. A gap of 3 drops the old fill and takes the new light whole, about 198.5.
  const Case cases[] = {{2, 200 * g47 * 0.25}, {3, 200 * g47}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    // Marks the fill as invalid, so the dark picture is taken over directly and the blend starts
    // from black in both cases.
    g_ws_amb_valid = false;
    ws_ambient_update(dark.data(), false, true, 10);
    ws_ambient_update(bright.data(), false, true, 10 + c.gap);
    EXPECT_NEAR(g_ws_amb[72][47][0], c.expected_red, 0.01);
  }
  // Re-presents keep the fill.
  ws_ambient_update(dark.data(), false, false, 99);
  // This is the value the gap-3 case left, so that case has to stay last in the table. The call
  // above passes false for a new frame, and neither the dark picture nor the number 99 changes the
  // fill.
  EXPECT_NEAR(g_ws_amb[72][47][0], 200 * g47, 0.01);
}

TEST(Viewport, AspectFit) {
  struct Case {
    int w, h;
    bool wide;
    SDL_Rect expected;
  };
  // The smaller of the two ratios sets the size and the rest is split into bars. 500x1000 gives
  // 3.125 by width, so the height is 450 and y is 275. For 100x50 wide the width 88.9 rounds to 89
  // and 11 / 2 truncates to 5. A window of size zero falls back to the guest size.
  const Case cases[] = {
      {1280, 720, true, {0, 0, 1280, 720}},
      // 144 x 3.90625 = 562.5 rounds to 563; (720 - 563) / 2 truncates to 78.
      {1000, 720, true, {0, 78, 1000, 563}},
      {800, 720, false, {0, 0, 800, 720}},    {1000, 720, false, {100, 0, 800, 720}},
      {160, 144, false, {0, 0, 160, 144}},    {500, 1000, false, {0, 275, 500, 450}},
      {0, 0, false, {0, 0, 160, 144}},        {100, 50, true, {5, 0, 89, 50}},
      {3200, 2880, false, {0, 0, 3200, 2880}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.wide ? " wide" : ""));
    const SDL_Rect r = compute_game_viewport(c.w, c.h, c.wide);
    EXPECT_EQ(r.x, c.expected.x);
    EXPECT_EQ(r.y, c.expected.y);
    EXPECT_EQ(r.w, c.expected.w);
    EXPECT_EQ(r.h, c.expected.h);
  }
}

TEST(TextureScale, FollowsFiltersAndHdTiles) {
  struct Case {
    int internal, post, filter, scale;
  };
  // The internal scale counts only when one of the two filter modes is set, and never drops below
  // 1: 3 without a filter gives 1, and 0 with one also gives 1.
  const Case cases[] = {{3, 0, 0, 1}, {3, 2, 0, 3}, {3, 0, 1, 3}, {0, 1, 0, 1}, {4, 7, 1, 4}};
  for (const Case& c : cases) {
    g_internal_res_scale = c.internal;
    g_post_filter_mode = c.post;
    g_render_filter_mode = c.filter;
    EXPECT_EQ(required_texture_scale(), c.scale);
  }
  // There is no fixture here to undo the changes, so the globals are put back by hand for the
  // tests that follow.
  g_internal_res_scale = 1;
  g_post_filter_mode = 0;
  g_render_filter_mode = 0;
}

namespace {
// Runs the real window and renderer on SDL's dummy drivers, so no display or sound device is
// needed.
class ReadbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SDL reads these when it starts, so they must be set before a test calls gb_platform_init.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("HEXWEAVE_BENCHMARK");
    reset_presentation_state();
    g_registered_ctx = nullptr;
    g_widescreen_mode = false;
  }
  void TearDown() override {
    gb_platform_shutdown();
    g_widescreen_mode = false;
  }

  // Reads the whole window back and checks the viewport holds the composed
  // picture (nearest, integer factor) and everything around it is black.
  void expect_presented(const std::vector<uint32_t>& composed, int base_width) {
    int w = 0, h = 0;
    ASSERT_EQ(SDL_GetRendererOutputSize(g_renderer, &w, &h), 0);
    std::vector<uint32_t> shown(static_cast<size_t>(w) * h);
    ASSERT_EQ(SDL_RenderReadPixels(g_renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, shown.data(), w * 4), 0)
        << SDL_GetError();
    const SDL_Rect v = g_game_viewport;
    // The comparison below divides by a whole factor, so it holds only for windows in which the
    // picture fits an exact number of times.
    ASSERT_EQ(v.w % base_width, 0);
    const int f = v.w / base_width;
    ASSERT_EQ(v.h, kGuestHeight * f);
    int mismatches = 0;
    // Stops after five wrong pixels, so a shifted picture does not flood the log.
    for (int y = 0; y < h && mismatches < 5; ++y) {
      for (int x = 0; x < w && mismatches < 5; ++x) {
        const bool inside = x >= v.x && x < v.x + v.w && y >= v.y && y < v.y + v.h;
        const uint32_t want =
            inside ? composed[((y - v.y) / f) * base_width + (x - v.x) / f] : 0xFF000000u;
        // Alpha is forced on before comparing, since only the colour matters in the window.
        if ((shown[y * w + x] | 0xFF000000u) != want) {
          ++mismatches;
          ADD_FAILURE() << "pixel " << x << "," << y << " shows " << std::hex << shown[y * w + x]
                        << " instead of " << want;
        }
      }
    }
  }
};
}  // namespace

TEST_F(ReadbackTest, PresentedFrameEqualsTheComposedFrame) {
  struct Case {
    bool wide;
    int window_w, window_h;
  };
  // Sizes chosen for whole factors, with and without bars: 480x600 shows the picture 3 times as
  // large with 84 rows above it, and 768x500 wide does so with 34 rows above.
  const Case cases[] = {
      {false, 160, 144}, {false, 800, 720}, {false, 1000, 720}, {false, 480, 600},
      {true, 256, 144},  {true, 1280, 720}, {true, 768, 500},   {true, 512, 500},
  };
  ASSERT_EQ(gb_platform_init(1), 1);
  const auto narrow = test_picture(kGuestWidth);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.window_w << "x" << c.window_h << (c.wide ? " wide" : ""));
    g_widescreen_mode = c.wide;
    g_renderer_reset_pending = true;
    SDL_SetWindowSize(g_window, c.window_w, c.window_h);
    // Lets SDL process the resize before the viewport is worked out from the window.
    SDL_PumpEvents();
    update_game_viewport();
    render_frame_internal(narrow.data(), true, false, false);
    const int W = c.wide ? kWideWidth : kGuestWidth;
    std::vector<uint32_t> composed(static_cast<size_t>(W) * kGuestHeight);
    // The expected picture comes from compose_frame at scale 1, so this test covers the way from
    // the composed picture to the window; the composition has its own tests above.
    compose_frame(composed.data(), W * 4, narrow.data(), true, false, false, 1);
    expect_presented(composed, W);
  }
}

TEST_F(ReadbackTest, LcdOffBeforeAnyFrameShowsTheBlankColour) {
  ASSERT_EQ(gb_platform_init(1), 1);
  gb_platform_render_lcd_off_frame();
  uint32_t pixel = 0;
  // At this window size the picture is shown 1:1, so window pixel 80,72 is the same pixel of the
  // frame.
  const SDL_Rect centre = {80, 72, 1, 1};
  ASSERT_EQ(SDL_RenderReadPixels(g_renderer, &centre, SDL_PIXELFORMAT_ARGB8888, &pixel, 4), 0);
  EXPECT_EQ(pixel | 0xFF000000u, kLcdOffColour);
  EXPECT_EQ(g_frame_count, 0u) << "a re-present counts no frame";
  EXPECT_EQ(g_present_count, 1u);

  // After a frame, the LCD-off picture is the kept frame.
  const auto frame = test_picture(kGuestWidth);
  gb_platform_render_frame(frame.data());
  gb_platform_render_lcd_off_frame();
  ASSERT_EQ(SDL_RenderReadPixels(g_renderer, &centre, SDL_PIXELFORMAT_ARGB8888, &pixel, 4), 0);
  EXPECT_EQ(pixel | 0xFF000000u, frame[72 * kGuestWidth + 80]);
  EXPECT_EQ(g_frame_count, 1u);
  // Two LCD-off pictures and one frame were presented, but only the frame counts as a frame.
  EXPECT_EQ(g_present_count, 3u);
}

TEST_F(ReadbackTest, WindowTitleCountsFrames) {
  ASSERT_EQ(gb_platform_init(1), 1);
  const auto frame = test_picture(kGuestWidth);
  // Each call passes true for a new frame, so 60 calls bring the count in the title to 60.
  for (int i = 0; i < 60; ++i) render_frame_internal(frame.data(), true, false, false);
  EXPECT_STREQ(SDL_GetWindowTitle(g_window), "Tolvane - Hexweave - Frame 60");
}
