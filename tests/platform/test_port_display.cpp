// A port module's display list over the game, as a player sees it: the test
// module (a shared object built apart) attached with the host's frame
// callback, a presented frame under SDL's dummy video driver and software
// renderer, and the pixels read back from the renderer.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "extensions/gbrt_port.h"
#include "platform/host_internal.h"
#include "port_module_layout.h"
#include "runtime/gbrt.h"
#include "runtime/gbrt_hash.h"
#include "support/shared_files.h"

namespace {

struct Rgb {
  int r, g, b;
};

class PortDisplay : public ::testing::Test {
 protected:
  void* library = nullptr;
  GBContext* ctx = nullptr;
  char hash[65] = {};
  GBPortBinding binding{};
  GBPortHostDescriptor host{};

  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("HEXWEAVE_BENCHMARK");
    g_benchmark_mode = false;
    ASSERT_EQ(gb_platform_init(5), 1);
  }
  void TearDown() override {
    gb_platform_shutdown();
    gb_context_destroy(ctx);  // the module's deactivate runs before it is unloaded
    if (library) dlclose(library);
  }

  void attach_module(const std::vector<uint8_t>& image) {
    ctx = gb_context_create(nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(gb_context_load_rom(ctx, image.data(), image.size()), 1);
    gb_context_reset(ctx, true);
#ifdef GB_PORT_MODULE
    library = dlopen(GB_PORT_MODULE, RTLD_NOW | RTLD_LOCAL);
#endif
    ASSERT_NE(library, nullptr) << dlerror();
    auto entry = reinterpret_cast<GBPortModuleDescriptorFn>(dlsym(library, kGBPortModuleEntry));
    ASSERT_NE(entry, nullptr);
    gbrt_sha256_hex(image.data(), image.size(), hash);
    binding = GBPortBinding{GB_PORT_ABI, ctx, this, hash, image.size()};
    host = GBPortHostDescriptor{GB_PORT_ABI, false, nullptr, [](void*, uint32_t, const char*, const char*) {},
                                gb_platform_submit_port_frame};
    ASSERT_EQ(gbrt_port_attach(ctx, entry(), &binding, &host), GB_PORT_OK);
  }

  std::vector<Rgb> read_window(int* width, int* height) {
    SDL_GetRendererOutputSize(g_renderer, width, height);
    std::vector<uint32_t> raw(static_cast<size_t>(*width) * *height);
    EXPECT_EQ(SDL_RenderReadPixels(g_renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, raw.data(), *width * 4), 0)
        << SDL_GetError();
    std::vector<Rgb> out(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      out[i] = {int(raw[i] >> 16 & 0xFF), int(raw[i] >> 8 & 0xFF), int(raw[i] & 0xFF)};
    }
    return out;
  }
};

}  // namespace

TEST_F(PortDisplay, PanelAndTextAppearScaledOverTheGame) {
#ifndef GB_PORT_MODULE
  GTEST_SKIP() << "the test port module is built only with SDCC's fixture ROMs";
#else
  const std::vector<uint8_t> image = gb_read_file(GB_FIXTURE_ROM_DIR "/fx_raster.gb");
  ASSERT_FALSE(image.empty());
  attach_module(image);
  ASSERT_EQ(gbrt_port_render(ctx, 160, 144), GB_PORT_OK);
  ASSERT_TRUE(g_port_frame_valid);
  ASSERT_EQ(g_port_frame.item_count, 2u);

  const std::vector<uint32_t> black(160 * 144, 0xFF000000u);
  render_frame_internal(black.data(), true, false, false);
  int width = 0, height = 0;
  const std::vector<Rgb> pixels = read_window(&width, &height);
  ASSERT_EQ(width, 800);
  ASSERT_EQ(height, 720);
  const int sx = width / 160, sy = height / 144;
  const auto at = [&](int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; };

  // The panel's inside, away from its rounded corners and the text.
  const Rgb panel = {int(kPortModulePanelColor >> 24), int(kPortModulePanelColor >> 16 & 0xFF),
                     int(kPortModulePanelColor >> 8 & 0xFF)};
  const int px0 = kPortModulePanelX * sx, py0 = kPortModulePanelY * sy;
  const int px1 = (kPortModulePanelX + kPortModulePanelW) * sx, py1 = (kPortModulePanelY + kPortModulePanelH) * sy;
  for (auto [x, y] : {std::pair{px0 + 12, py1 - 12}, {px1 - 12, py0 + 12}, {px1 - 12, py1 - 12}, {px0 + 12, py0 + 12}}) {
    const Rgb c = at(x, y);
    EXPECT_TRUE(c.r == panel.r && c.g == panel.g && c.b == panel.b)
        << x << "," << y << ": " << c.r << " " << c.g << " " << c.b;
  }
  // Outside it, the game's black.
  for (auto [x, y] : {std::pair{px0 - 4, py0 + 20}, {px1 + 4, py0 + 20}, {px0 + 20, py0 - 4}, {px0 + 20, py1 + 4}}) {
    const Rgb c = at(x, y);
    EXPECT_TRUE(c.r == 0 && c.g == 0 && c.b == 0) << x << "," << y;
  }
  // Yellow text pixels inside the text's box (one line of the default font,
  // "no events"), none of them above or left of where it starts.
  const int tx = kPortModuleTextX * sx, ty = kPortModuleTextY * sy;
  int inside = 0, before = 0;
  for (int y = py0; y < py1; ++y) {
    for (int x = px0; x < px1; ++x) {
      const Rgb c = at(x, y);
      if (c.r < 200 || c.g < 200 || c.b > 100) continue;
      if (x >= tx && x < tx + 9 * 8 && y >= ty && y < ty + 16) {
        ++inside;
      } else {
        ++before;
      }
    }
  }
  EXPECT_GT(inside, 20);
  EXPECT_EQ(before, 0);

#endif
}
