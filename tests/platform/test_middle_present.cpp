// Middle frames and post filters as the window shows them: frames presented
// through the host on SDL's dummy video driver (which reports no refresh
// rate, so with V-Sync off middle pictures are allowed) and read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/host_internal.h"
#include "platform/middle_frames.h"
#include "platform/platform_audio.h"
#include "runtime/gbrt.h"

namespace {
constexpr uint32_t kRed = 0xFFFF0000u;

uint32_t background(int x, int y) {
  return 0xFF000000u | uint32_t(x * 5 & 0xFF) << 16 | uint32_t(y * 3 & 0xFF) << 8 | uint32_t((x + 2 * y) & 0x7F);
}

// The game's picture: the background scrolled by `scx`, and an 8x8 red
// sprite at (sprite_x, 50) unless sprite_x is negative.
std::vector<uint32_t> game_frame(int sprite_x, int scx = 0) {
  std::vector<uint32_t> f(kGuestWidth * kGuestHeight);
  for (int y = 0; y < kGuestHeight; ++y) {
    for (int x = 0; x < kGuestWidth; ++x) f[y * kGuestWidth + x] = background(x + scx, y);
  }
  if (sprite_x >= 0) {
    for (int y = 50; y < 58; ++y) {
      for (int x = sprite_x; x < sprite_x + 8; ++x) f[y * kGuestWidth + x] = kRed;
    }
  }
  return f;
}

PPUNativeLineState s_lines[kMidLines];
const PPUNativeLineState* test_lines() { return s_lines; }
const PPUNativeLineState* no_lines() { return nullptr; }

class MiddlePresentTest : public ::testing::Test {
 protected:
  GBContext* ctx = nullptr;
  const PPUNativeLineState* (*renderer_lines)() = g_ip_line_source;
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("HEXWEAVE_BENCHMARK");
    reset_presentation_state();
    reset_pacing_state();
    g_widescreen_mode = false;
    ASSERT_EQ(gb_platform_init(1), 1);
    g_fps_mode = 1;
    g_post_filter_mode = 0;
    g_ip_cooldown = 0;
    ctx = gb_context_create(nullptr);
    ASSERT_NE(ctx, nullptr);
    for (int i = 16; i < 32; ++i) ctx->vram[i] = 0xFF;  // tile 1: solid
    ctx->io[0x40] = 0x83;
    g_registered_ctx = ctx;
    g_ip_line_source = no_lines;
    for (auto& line : s_lines) line = {0x83, 0, 0, 0, 0, 0xE4, 0, 0, 0, 0, 0};
  }
  void TearDown() override {
    g_fps_mode = 0;
    g_post_filter_mode = 0;
    g_ip_line_source = renderer_lines;
    g_registered_ctx = nullptr;
    if (ctx) gb_context_destroy(ctx);
    gb_platform_shutdown();
    ip_reset_captures();
    g_ip_pending_main = false;
  }
  void place_sprite(int x) {
    ctx->oam[0] = 50 + 16;
    ctx->oam[1] = static_cast<uint8_t>(x + 8);
    ctx->oam[2] = 1;
    ctx->oam[3] = 0;
  }
  static std::vector<uint32_t> window() {
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(g_renderer, &w, &h);
    std::vector<uint32_t> shown(static_cast<size_t>(w) * h);
    EXPECT_EQ(SDL_RenderReadPixels(g_renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, shown.data(), w * 4), 0);
    for (uint32_t& p : shown) p |= 0xFF000000u;
    return shown;
  }
  // The window must be the 160x144 picture, one window pixel per game pixel.
  static void expect_window_is(const std::vector<uint32_t>& picture) {
    const auto shown = window();
    ASSERT_EQ(shown.size(), picture.size());
    int mismatches = 0;
    for (size_t i = 0; i < shown.size() && mismatches < 5; ++i) {
      if (shown[i] != picture[i]) {
        ++mismatches;
        ADD_FAILURE() << "pixel " << i % kGuestWidth << "," << i / kGuestWidth << " shows " << std::hex
                      << shown[i] << " instead of " << picture[i];
      }
    }
  }
};
}  // namespace

TEST_F(MiddlePresentTest, MovedSpriteShowsHalfWayBackThenInPlace) {
  ASSERT_EQ(g_game_viewport.w, kGuestWidth);
  place_sprite(60);
  const auto first = game_frame(60);
  render_frame_internal(first.data(), true, false, false);
  EXPECT_FALSE(g_ip_pending_main) << "the first frame has no previous one";
  expect_window_is(first);
  gb_platform_vsync(70224);

  place_sprite(64);
  const auto second = game_frame(64);
  render_frame_internal(second.data(), true, false, false);
  ASSERT_TRUE(g_ip_pending_main);
  const auto mid = window();
  auto at = [&](int x, int y) { return mid[y * kGuestWidth + x]; };
  for (int y = 50; y < 58; ++y) {
    EXPECT_EQ(at(61, y), background(61, y)) << y;
    for (int x = 62; x < 70; ++x) EXPECT_EQ(at(x, y), kRed) << x << "," << y;
    // Where the sprite stands now, the background takes the colour beside it.
    EXPECT_EQ(at(70, y), background(72, y)) << y;
    EXPECT_EQ(at(71, y), background(72, y)) << y;
  }
  EXPECT_EQ(at(62, 49), background(62, 49));
  EXPECT_EQ(at(62, 58), background(62, 58));

  // Half a period later the pacer presents the real frame.
  const uint32_t before = g_frame_count;
  gb_platform_vsync(70224);
  EXPECT_FALSE(g_ip_pending_main);
  EXPECT_EQ(g_frame_count, before) << "the real frame is no new frame";
  expect_window_is(second);
}

TEST_F(MiddlePresentTest, ScrolledLinesShowHalfTheirStep) {
  g_ip_line_source = test_lines;
  const auto still = game_frame(-1);
  render_frame_internal(still.data(), true, false, false);
  gb_platform_vsync(70224);
  render_frame_internal(still.data(), true, false, false);
  gb_platform_vsync(70224);

  // SCX +2 on every line: the picture moved 2 px left; the middle picture 1 px.
  for (auto& line : s_lines) line.scx = 2;
  const auto scrolled = game_frame(-1, 2);
  render_frame_internal(scrolled.data(), true, false, false);
  ASSERT_TRUE(g_ip_pending_main);
  const auto mid = window();
  for (int y : {0, 70, 143}) {
    for (int x : {1, 2, 80, 159}) {
      EXPECT_EQ(mid[y * kGuestWidth + x], scrolled[y * kGuestWidth + x - 1]) << x << "," << y;
    }
  }
  gb_platform_vsync(70224);
  expect_window_is(scrolled);
}

TEST_F(MiddlePresentTest, ReshownFramesAndSkippedFrames) {
  g_ip_skip_window_start = SDL_GetTicks() - 1000;  // the counters roll at the next count
  place_sprite(60);
  const auto first = game_frame(60);
  render_frame_internal(first.data(), true, false, false);
  // A re-present ends the chain: the next frame has no previous capture.
  gb_platform_present_framebuffer(first.data());
  place_sprite(64);
  const auto second = game_frame(64);
  g_ip_skip_window_start = SDL_GetTicks() - 1000;  // the counters roll at the next count
  render_frame_internal(second.data(), true, false, false);
  EXPECT_FALSE(g_ip_pending_main);
  expect_window_is(second);

  // At 99 % speed no middle picture; the frame is shown at once.
  g_speed_percent = 99;
  place_sprite(68);
  const auto third = game_frame(68);
  render_frame_internal(third.data(), true, false, false);
  g_speed_percent = 100;
  EXPECT_FALSE(g_ip_pending_main);
  expect_window_is(third);
  EXPECT_EQ(g_ip_skip_count[GB_MID_SKIP_NO_PREVIOUS], 1u);
  EXPECT_EQ(g_ip_skip_count[GB_MID_SKIP_OFF], 1u);

  // The status line shows the last whole second, and fits any buffer it is given.
  g_ip_last_gap_ms = 7.25;
  g_ip_present_avg_ms = 1.75;
  g_ip_missed_shown = 3;
  g_ip_missed_window = SDL_GetTicks();
  char text[256];
  ip_skip_text(text, sizeof text);
  EXPECT_STREQ(text,
               "Pulados/s: sem quadro 0, sem anterior 1, desligado 0, audio 0, sem tempo 0 (folga 7.2 ms) | present "
               "1.8 ms (espera o monitor) | refresh perdidos 3/s");
  char small[12];
  ip_skip_text(small, sizeof small);
  EXPECT_STREQ(small, "Pulados/s: ");
  g_ip_skip_window_start = SDL_GetTicks() - 2001;
  ip_skip_text(text, sizeof text);
  EXPECT_STREQ(text, "Pulados/s: nenhum");
}

TEST_F(MiddlePresentTest, ScanlinesDarkenOddRows) {
  g_fps_mode = 0;
  g_post_filter_mode = 2;
  std::vector<uint32_t> grey(kGuestWidth * kGuestHeight, 0xFF808080u);
  render_frame_internal(grey.data(), true, false, false);
  const auto shown = window();
  for (int y = 0; y < 6; ++y) {
    // 128 x 0.6 = 76.8: 0x4C.
    EXPECT_EQ(shown[y * kGuestWidth + 40], y % 2 ? 0xFF4C4C4Cu : 0xFF808080u) << y;
  }
}
