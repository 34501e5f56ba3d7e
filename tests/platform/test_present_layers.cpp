// The HD frame and HD side margins laid over the composed picture, frame
// dumps, and the widescreen settings pushed into the picture unit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/host_internal.h"
#include "ppu/ppu.h"
#include "runtime/gbrt.h"

// The native renderer's HD output is a later piece; tests provide it here.
static int s_native_mode = 0;
static std::vector<uint32_t> s_hd_frame;
static int s_hd_scale = 0;
static std::vector<uint32_t> s_margins;
static int s_margin_scale = 0;
extern "C" {
int ppu_native_get_mode() { return s_native_mode; }
const uint32_t* ppu_native_hd_frame(int* scale) {
  *scale = s_hd_scale;
  return s_hd_frame.empty() ? nullptr : s_hd_frame.data();
}
const uint32_t* ppu_native_hd_margin_frame(int* scale) {
  *scale = s_margin_scale;
  return s_margins.empty() ? nullptr : s_margins.data();
}
}  // extern "C"

namespace {
class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_presentation_state();
    g_registered_ctx = nullptr;
    g_widescreen_mode = true;
    g_texture_scale = 2;
    s_native_mode = 1;
    s_hd_scale = 2;
    s_margin_scale = 2;
    s_hd_frame.assign(160 * 2 * 144 * 2, 0xFFAA0000u);
    s_margins.assign(96 * 2 * 144 * 2, 0xFF00BB00u);
    for (size_t y = 0; y < 288; ++y) {
      for (size_t x = 96; x < 192; ++x) s_margins[y * 192 + x] = 0xFF0000CCu;  // right half
    }
  }
  void TearDown() override {
    s_native_mode = 0;
    s_hd_frame.clear();
    s_margins.clear();
    g_widescreen_mode = false;
    g_texture_scale = 1;
  }
  std::vector<uint32_t> wide = std::vector<uint32_t>(256 * 144, 0xFF777777u);
  std::vector<uint32_t> compose(bool new_frame, bool refresh) {
    std::vector<uint32_t> out(512 * 288, 0);
    compose_frame(out.data(), 512 * 4, wide.data(), new_frame, true, refresh, 1);
    return out;
  }
};
}  // namespace

TEST_F(LayerTest, HdFrameAndMarginsReplaceCentreAndSides) {
  const auto out = compose(false, true);
  EXPECT_EQ(out[10 * 512 + 0], 0xFF00BB00u);
  EXPECT_EQ(out[10 * 512 + 95], 0xFF00BB00u);
  EXPECT_EQ(out[10 * 512 + 96], 0xFFAA0000u);
  EXPECT_EQ(out[287 * 512 + 415], 0xFFAA0000u);
  EXPECT_EQ(out[287 * 512 + 416], 0xFF0000CCu);
  EXPECT_EQ(out[0 * 512 + 511], 0xFF0000CCu);
}

TEST_F(LayerTest, LayersNeedAMatchingScaleAndAFreshFrame) {
  struct Case {
    const char* what;
    int mode, hd_scale, margin_scale;
    bool new_frame, refresh;
    uint32_t centre, side;
  };
  const Case cases[] = {
      {"re-present without refresh", 1, 2, 2, false, false, 0xFF777777u, 0xFF777777u},
      // A new frame without the picture unit's wide buffer counts as 160 wide: no margins.
      {"new frame", 1, 2, 2, true, false, 0xFFAA0000u, 0xFF777777u},
      {"refresh", 1, 2, 2, false, true, 0xFFAA0000u, 0xFF00BB00u},
      {"dot renderer only", 0, 2, 2, true, false, 0xFF777777u, 0xFF777777u},
      {"HD frame of another scale", 1, 3, 2, true, false, 0xFF777777u, 0xFF777777u},
      {"margins of another scale", 1, 2, 1, false, true, 0xFFAA0000u, 0xFF777777u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s_native_mode = c.mode;
    s_hd_scale = c.hd_scale;
    s_margin_scale = c.margin_scale;
    const auto out = compose(c.new_frame, c.refresh);
    EXPECT_EQ(out[100 * 512 + 200], c.centre);
    EXPECT_EQ(out[100 * 512 + 20], c.side);
  }
}

TEST_F(LayerTest, PaintedSidesWinOverMargins) {
  std::vector<uint8_t> ram(0x1000, 0);  // game mode 0: sides painted
  GBContext ctx = {};
  ctx.eram = ram.data();
  ctx.eram_size = ram.size();
  g_registered_ctx = &ctx;
  g_ws_fill_mode = 0;
  const auto out = compose(false, true);
  EXPECT_EQ(out[100 * 512 + 20], 0xFF000000u);
  EXPECT_EQ(out[100 * 512 + 200], 0xFFAA0000u);
  g_registered_ctx = nullptr;
  g_ws_fill_mode = 1;
}

TEST(FrameDumps, NumberedFrameIsWrittenAsPpmWithItsHash) {
  char pattern[] = "/tmp/gbhost_dump_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string prefix = std::string(pattern) + "/shot";
  reset_presentation_state();
  g_widescreen_mode = false;
  g_benchmark_mode = true;  // dumps are written although nothing is drawn
  gb_platform_set_screenshot_prefix(prefix.c_str());
  ASSERT_EQ(gb_platform_set_dump_frames("2,5"), 1);
  std::vector<uint32_t> frame(160 * 144, 0xFF102030u);
  frame[0] = 0xFFFFFFFFu;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) render_frame_internal(frame.data(), true, false, false);
  const std::string out = testing::internal::GetCapturedStdout();
  g_benchmark_mode = false;
  uint32_t h = 0;
  for (uint32_t p : frame) h = h * 33 ^ p;
  char hash_line[64];
  std::snprintf(hash_line, sizeof hash_line, "[AUTO] Frame 2 hash: %08X\n", h);
  EXPECT_NE(out.find(hash_line), std::string::npos) << out;
  EXPECT_NE(out.find("[AUTO] Saved screenshot: " + prefix + "_00002.ppm\n"), std::string::npos) << out;
  std::ifstream in(prefix + "_00002.ppm", std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string header = "P6\n160 144\n255\n";
  ASSERT_EQ(data.size(), header.size() + 160 * 144 * 3);
  EXPECT_EQ(data.substr(0, header.size()), header);
  EXPECT_EQ(data.substr(header.size(), 6), std::string("\xFF\xFF\xFF\x10\x20\x30", 6));
  reset_presentation_state();
  gb_platform_set_screenshot_prefix("screenshot");
  std::filesystem::remove_all(pattern);
}

TEST(Registration, PushesTheWidescreenSettings) {
  GBContext* ctx = gb_context_create(nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(ctx->ppu, nullptr);
  for (bool wide : {true, false}) {
    g_widescreen_mode = wide;
    g_widescreen_fade_enabled = wide;
    g_widescreen_fade_percent = wide ? 65 : 20;
    gb_platform_register_context(ctx);
    EXPECT_EQ(ppu_get_widescreen_enabled(ctx->ppu), wide);
    EXPECT_EQ(ppu_get_widescreen_fade_enabled(ctx->ppu), wide);
    EXPECT_FLOAT_EQ(ppu_get_widescreen_fade_amount(ctx->ppu), wide ? 0.65f : 0.20f);
  }
  gb_context_destroy(ctx);
  g_registered_ctx = nullptr;
}
