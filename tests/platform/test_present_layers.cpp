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
#include "ppu/ppu_machine.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt_hash.h"
#include "runtime/gbrt.h"

namespace {
// A real HD frame and real HD margins from the native renderer: a machine
// whose every tile is tile 0, replaced by a solid red image, and margin
// records of a green left side and a blue right side.
constexpr uint32_t kHdRed = 0xFFAA0000u, kLeftGreen = 0xFF00BB00u, kRightBlue = 0xFF0000CCu;

class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_presentation_state();
    g_registered_ctx = nullptr;
    g_widescreen_mode = true;
    g_texture_scale = 2;
    const uint8_t zero_tile[16] = {};
    const std::vector<uint32_t> red(16 * 16, kHdRed);
    ASSERT_EQ(ppu_native_hd_add_tile('b', gbrt_fnv1a64(zero_tile, 16), 16, red.data(), nullptr), 1);
    ppu_native_set_mode(1);
    draw(2, true);
  }
  void TearDown() override {
    ppu_native_set_mode(0);
    ppu_native_set_hd_scale(1);
    ppu_native_hd_clear_tiles();
    g_widescreen_mode = false;
    g_texture_scale = 1;
  }
  // One whole frame at HD scale `scale`, with margin records on every line or none.
  void draw(int scale, bool margins) {
    ppu_native_set_hd_scale(scale);
    machine.to_frame_start();
    ppu_clear_frame_ready(&machine.ppu);  // as the run loop does at each frame
    machine.tick(200);  // into line 0's transfer: the frame is open
    PPUMarginRecord records[96] = {};
    for (int i = 0; i < 96; ++i) records[i].final_argb = i < 48 ? kLeftGreen : kRightBlue;
    for (int line = 0; line < 144; ++line) {
      if (margins) ppu_native_margin_line(&machine.ppu, &machine.ctx, records);
      machine.tick(456);
    }
  }
  PpuMachine machine;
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
  EXPECT_EQ(out[10 * 512 + 0], kLeftGreen);
  EXPECT_EQ(out[10 * 512 + 95], kLeftGreen);
  EXPECT_EQ(out[10 * 512 + 96], kHdRed);
  EXPECT_EQ(out[287 * 512 + 415], kHdRed);
  EXPECT_EQ(out[287 * 512 + 416], kRightBlue);
  EXPECT_EQ(out[0 * 512 + 511], kRightBlue);
}

TEST_F(LayerTest, LayersNeedAMatchingScaleAndAFreshFrame) {
  struct Case {
    const char* what;
    int mode, hd_scale;
    bool margins, new_frame, refresh;
    uint32_t centre, side;
  };
  const Case cases[] = {
      {"re-present without refresh", 1, 2, true, false, false, 0xFF777777u, 0xFF777777u},
      // A new frame without the picture unit's wide buffer counts as 160 wide: no margins.
      {"new frame", 1, 2, true, true, false, kHdRed, 0xFF777777u},
      {"refresh", 1, 2, true, false, true, kHdRed, kLeftGreen},
      {"dot renderer only", 0, 2, true, true, false, 0xFF777777u, 0xFF777777u},
      {"HD frame of another scale", 1, 3, true, true, false, 0xFF777777u, 0xFF777777u},
      {"no margins this frame", 1, 2, false, false, true, kHdRed, 0xFF777777u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ppu_native_set_mode(1);
    draw(c.hd_scale, c.margins);
    ppu_native_set_mode(c.mode);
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
  // Opaque black is the painted side; green here would mean that the margin was laid over it.
  EXPECT_EQ(out[100 * 512 + 20], 0xFF000000u);
  EXPECT_EQ(out[100 * 512 + 200], 0xFFAA0000u);
  // The context and its RAM are locals of this test, so the global pointer must not outlive them.
  g_registered_ctx = nullptr;
  // The fixture does not restore the fill mode, so it is done here.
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
  // The same context is registered twice with opposite settings, so values left from the first
  // round would fail the second.
  for (bool wide : {true, false}) {
    g_widescreen_mode = wide;
    g_widescreen_fade_enabled = wide;
    g_widescreen_fade_percent = wide ? 65 : 20;
    gb_platform_register_context(ctx);
    EXPECT_EQ(ppu_get_widescreen_enabled(ctx->ppu), wide);
    EXPECT_EQ(ppu_get_widescreen_fade_enabled(ctx->ppu), wide);
    // The percentage arrives as a fraction: 65 becomes 0.65.
    EXPECT_FLOAT_EQ(ppu_get_widescreen_fade_amount(ctx->ppu), wide ? 0.65f : 0.20f);
  }
  gb_context_destroy(ctx);
  g_registered_ctx = nullptr;
}
