// Hand-off of input to a port module that holds it, and the fixed keys that
// reach the port interface and the scene capture.
#include <gtest/gtest.h>

#include <vector>

#include "platform/host_internal.h"
#include "platform/host_port.h"
#include "runtime/gbrt.h"

// The port interface and the scene capture are later pieces; tests watch
// what the host sends them.
static std::vector<uint32_t> s_port_events;
// What the snapshot stub reports to the host; a test sets it to play a port that holds input.
static bool s_port_captured = false;
static int s_scene_requests = 0;
static bool s_sprite_recording = false;
// Keeps only the type, in order of arrival. The check on pressed makes any release sent to the
// port fail the test.
int gbrt_port_input(GBContext*, const GBPortInputEvent* event) {
  s_port_events.push_back(event->type);
  EXPECT_TRUE(event->pressed);
  return 0;
}
GBPortSnapshot* gbrt_port_snapshot(GBPortSnapshot* out, GBContext*) {
  *out = GBPortSnapshot{};
  out->input_captured = s_port_captured;
  return out;
}
extern "C" void ppu_native_request_scene_capture() { ++s_scene_requests; }
bool hd_pack_io_sprite_rec_active() { return s_sprite_recording; }

namespace {
// Builds an event as SDL would deliver it, with the fields not set here left at zero.
SDL_Event key(int scancode, bool down = true, bool repeat = false) {
  SDL_Event e = {};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.keysym.scancode = static_cast<SDL_Scancode>(scancode);
  e.key.repeat = repeat;
  return e;
}

class PortKeysTest : public ::testing::Test {
 protected:
  GBContext ctx = {};
  // ctx.io points into this vector, so it must not be resized during a test.
  std::vector<uint8_t> io = std::vector<uint8_t>(129, 0);
  void SetUp() override {
    ctx.io = io.data();
    set_default_input_bindings();
    update_effective_joypad_state();
    s_port_events.clear();
    s_port_captured = false;
    s_scene_requests = 0;
    s_sprite_recording = false;
  }
};
}  // namespace

// Five events go in and two come out: a first press of F2 sends type 0 and F3 sends type 10.
TEST_F(PortKeysTest, FunctionKeysReachThePort) {
  handle_runtime_event(key(SDL_SCANCODE_F2), &ctx);
  handle_runtime_event(key(SDL_SCANCODE_F2, true, true), &ctx);  // repeat: nothing
  handle_runtime_event(key(SDL_SCANCODE_F2, false), &ctx);
  handle_runtime_event(key(SDL_SCANCODE_F3), &ctx);
  handle_runtime_event(key(SDL_SCANCODE_F2), nullptr);  // no context: nothing
  EXPECT_EQ(s_port_events, (std::vector<uint32_t>{0, 10}));
}

TEST_F(PortKeysTest, SceneCaptureKeyWaitsForTheSpriteRecorder) {
  handle_runtime_event(key(SDL_SCANCODE_F9), &ctx);
  EXPECT_EQ(s_scene_requests, 1);
  s_sprite_recording = true;
  handle_runtime_event(key(SDL_SCANCODE_F9), &ctx);
  EXPECT_EQ(s_scene_requests, 1);
}

TEST_F(PortKeysTest, CapturedInputGoesToThePortNotTheGame) {
  s_port_captured = true;
  io[0] = 0x00;  // both groups selected
  struct Case {
    int scancode;
    std::vector<uint32_t> events;
  };
  // Return and Backspace have no port event, yet they are withheld from the game like the rest.
  const Case cases[] = {
      {SDL_SCANCODE_RIGHT, {5}}, {SDL_SCANCODE_LEFT, {4}}, {SDL_SCANCODE_UP, {2}},
      {SDL_SCANCODE_DOWN, {3}},  {SDL_SCANCODE_Z, {6}},    {SDL_SCANCODE_X, {7}},
      {SDL_SCANCODE_RETURN, {}}, {SDL_SCANCODE_BACKSPACE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scancode);
    s_port_events.clear();
    // Cleared for each case, so a joypad interrupt request would show up as a set bit.
    io[0x0F] = 0;
    handle_runtime_event(key(c.scancode), &ctx);
    EXPECT_EQ(s_port_events, c.events);
    EXPECT_EQ(g_joypad_dpad, 0xFF);
    EXPECT_EQ(g_joypad_buttons, 0xFF);
    EXPECT_EQ(io[0x0F], 0) << "no joypad interrupt while a port holds input";
    // Releases the key so that it is not still held in the next case.
    handle_runtime_event(key(c.scancode, false), &ctx);
  }
  // Once released by the port, the next recomputation publishes held buttons.
  handle_runtime_event(key(SDL_SCANCODE_Z), &ctx);
  s_port_captured = false;
  EXPECT_EQ(gb_platform_poll_events(&ctx), 1);
  // Z was pressed during the capture and is still down. Buttons are active low, so its bit 0 reads
  // 0 and 0xFF becomes 0xFE.
  EXPECT_EQ(g_joypad_buttons, 0xFE);
}
