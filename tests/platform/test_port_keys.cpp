// Hand-off of input to a port module that holds it, and the fixed keys that
// reach the port interface and the scene capture.
#include <gtest/gtest.h>

#include <vector>

#include "extensions/gbrt_port.h"
#include "mods/hd_pack_io.h"
#include "platform/host_internal.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt.h"
#include "support/port_recorder.h"

namespace {
// Builds an event as SDL would deliver it, with the fields not set here left at zero.
SDL_Event key(int scancode, bool down = true, bool repeat = false) {
  SDL_Event e = {};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.keysym.scancode = static_cast<SDL_Scancode>(scancode);
  e.key.repeat = repeat;
  return e;
}

// A machine with a recording port module attached, which takes no input
// until a test says so.
class PortKeysTest : public ::testing::Test {
 protected:
  GBContext* ctx = nullptr;
  PortRecorder port;
  void SetUp() override {
    ctx = gb_context_create(nullptr);
    ASSERT_NE(ctx, nullptr);
    const std::vector<uint8_t> image(0x8000, 0);
    ASSERT_EQ(gb_context_load_rom(ctx, image.data(), image.size()), 1);
    ASSERT_EQ(port.attach(ctx), GB_PORT_OK);
    set_default_input_bindings();
    update_effective_joypad_state();
    if (hd_pack_io_sprite_rec_active()) hd_pack_io_sprite_rec_stop();
  }
  void TearDown() override { gb_context_destroy(ctx); }
};
}  // namespace

TEST_F(PortKeysTest, FunctionKeysReachThePort) {
  handle_runtime_event(key(SDL_SCANCODE_F2), ctx);
  handle_runtime_event(key(SDL_SCANCODE_F2, true, true), ctx);  // repeat: nothing
  handle_runtime_event(key(SDL_SCANCODE_F2, false), ctx);
  handle_runtime_event(key(SDL_SCANCODE_F3), ctx);
  handle_runtime_event(key(SDL_SCANCODE_F2), nullptr);  // no context: nothing
  EXPECT_EQ(port.events, (std::vector<uint32_t>{0, 10}));
}

TEST_F(PortKeysTest, SceneCaptureKeyWaitsForTheSpriteRecorder) {
  ASSERT_FALSE(ppu_native_scene_capture_pending());
  hd_pack_io_sprite_rec_start();
  handle_runtime_event(key(SDL_SCANCODE_F9), ctx);
  EXPECT_FALSE(ppu_native_scene_capture_pending());
  hd_pack_io_sprite_rec_stop();  // no poses: writes nothing
  handle_runtime_event(key(SDL_SCANCODE_F9), ctx);
  EXPECT_TRUE(ppu_native_scene_capture_pending());
}

TEST_F(PortKeysTest, CapturedInputGoesToThePortNotTheGame) {
  port.capture(true);
  ctx->io[0] = 0x00;  // both groups selected
  struct Case {
    int scancode;
    std::vector<uint32_t> events;
  };
  const Case cases[] = {
      {SDL_SCANCODE_RIGHT, {5}}, {SDL_SCANCODE_LEFT, {4}}, {SDL_SCANCODE_UP, {2}},
      {SDL_SCANCODE_DOWN, {3}},  {SDL_SCANCODE_Z, {6}},    {SDL_SCANCODE_X, {7}},
      {SDL_SCANCODE_RETURN, {}}, {SDL_SCANCODE_BACKSPACE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scancode);
    port.events.clear();
    ctx->io[0x0F] = 0;
    handle_runtime_event(key(c.scancode), ctx);
    EXPECT_EQ(port.events, c.events);
    EXPECT_EQ(g_joypad_dpad, 0xFF);
    EXPECT_EQ(g_joypad_buttons, 0xFF);
    EXPECT_EQ(ctx->io[0x0F], 0) << "no joypad interrupt while a port holds input";
    handle_runtime_event(key(c.scancode, false), ctx);
  }
  // Once released by the port, the next recomputation publishes held buttons.
  handle_runtime_event(key(SDL_SCANCODE_Z), ctx);
  port.capture(false);
  EXPECT_EQ(gb_platform_poll_events(ctx), 1);
  EXPECT_EQ(g_joypad_buttons, 0xFE);
}
