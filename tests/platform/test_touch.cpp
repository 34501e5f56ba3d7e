// The on-screen gamepad: its layout on a 1280x720 window, finger events
// pushed through SDL and the host's event poll, and the pad as it is drawn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "input_events.h"
#include "platform/host_internal.h"
#include "platform/imgui_compat.h"
#include "platform/touch_controls.h"
#include "runtime/gbrt.h"

namespace {

// Checks the on-screen gamepad in three stages: the layout and hit tests as plain calculations,
// finger events turned into the joypad bytes, and the pad as drawn. TouchTest starts the host for
// each test and shuts it down again; TouchDrawTest adds reading back pixels. In g_joypad_dpad and
// g_joypad_buttons a pressed control clears its bit, so 0xFF means nothing is held. The positions
// in all stages come from the constants below and hold only for this window size.
constexpr int kW = 1280;
constexpr int kH = 720;

// The Part's figures for 1280x720: s = 720, m = 36.
constexpr float kDpadX = 180, kDpadY = 540, kR = 144;
constexpr float kAX = 1182.8f, kAY = 503.28f, kButtonR = 61.2f;
constexpr float kBX = 1035.92f, kBY = 564.48f;
constexpr float kSelectX = 560.44f, kStartX = 719.56f, kPillY = 675;
constexpr float kMenuX = 1222.4f, kMenuY = 57.6f;

// A spot that touches nothing: far from the d-pad, the buttons and the menu.
float empty_y(int i) { return 100.0f + 25.0f * static_cast<float>(i); }
// With empty_y(0) to empty_y(9), 100 to 325, this gives ten separate spots for ten fingers.
constexpr float kEmptyX = 640;

TEST(TouchLayout, On1280x720) {
  const touch_controls::Layout l = touch_controls::layout_for(kW, kH);
  const struct {
    const char* name;
    float got, want;
  } fields[] = {
      {"scale", l.scale, 720},           {"dpad x", l.dpad_x, kDpadX},
      {"dpad y", l.dpad_y, kDpadY},      {"dpad radius", l.dpad_radius, kR},
      {"A x", l.a_x, kAX},               {"A y", l.a_y, kAY},
      {"B x", l.b_x, kBX},               {"B y", l.b_y, kBY},
      {"button radius", l.button_radius, kButtonR},
      {"Select x", l.select_x, kSelectX}, {"Select y", l.select_y, kPillY},
      {"Start x", l.start_x, kStartX},   {"Start y", l.start_y, kPillY},
      {"pill width", l.pill_width, 122.4f}, {"pill height", l.pill_height, 46.8f},
      {"menu x", l.menu_x, kMenuX},      {"menu y", l.menu_y, kMenuY},
      {"menu radius", l.menu_radius, 36},
  };
  // The figures are float products, so they are compared with a small tolerance.
  for (const auto& f : fields) EXPECT_NEAR(f.got, f.want, 0.01f) << f.name;
}

TEST(TouchLayout, HitTests) {
  const touch_controls::Layout l = touch_controls::layout_for(kW, kH);
  struct Case {
    const char* name;
    float x, y;
    bool a, b, select, start;
  };
  // Touches count beyond the drawn circle; the two rim cases lie 0.1 on either side of this reach.
  const float reach = 1.35f * kButtonR;  // 82.62
  // The centres of A and B are 159.12 apart, so the midpoint is 79.56 from each and within 82.62.
  // Select and Start are equally far apart, and x = 640 is 79.56 from both, inside the pills'
  // sideways reach of between 85.6 and 85.8.
  const Case cases[] = {
      {"A centre", kAX, kAY, true, false, false, false},
      {"A rim", kAX + reach - 0.1f, kAY, true, false, false, false},
      {"past the A rim", kAX + reach + 0.1f, kAY, false, false, false, false},
      {"B centre", kBX, kBY, false, true, false, false},
      // The two circles overlap halfway between their centres.
      {"between A and B", (kAX + kBX) / 2, (kAY + kBY) / 2, true, true, false, false},
      {"Select edge", kSelectX - 85.6f, kPillY + 32.7f, false, false, true, false},
      {"past the Select edge", kSelectX - 85.8f, kPillY, false, false, false, false},
      // The enlarged pills meet in the middle of the screen.
      {"between Select and Start", 640, kPillY, false, false, true, true},
      {"Start centre", kStartX, kPillY, false, false, false, true},
      {"open screen", kEmptyX, empty_y(0), false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(touch_controls::hits_a(l, c.x, c.y), c.a);
    EXPECT_EQ(touch_controls::hits_b(l, c.x, c.y), c.b);
    EXPECT_EQ(touch_controls::hits_select(l, c.x, c.y), c.select);
    EXPECT_EQ(touch_controls::hits_start(l, c.x, c.y), c.start);
  }
}

// The host started under the dummy video driver with its window at 1280x720.
class TouchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The drivers must be chosen before gb_platform_init, as SDL reads these variables when it
    // starts video and audio.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("HEXWEAVE_BENCHMARK");
    ASSERT_EQ(gb_platform_init(5), 1);
    SDL_SetWindowSize(g_window, kW, kH);
    // Handles what start-up and the resize left in the queue, so that it does not mix with a
    // test's own events.
    gb_platform_poll_events(nullptr);
    touch_controls::set_enabled(true);
    g_show_menu = false;
    update_effective_joypad_state();
  }
  void TearDown() override {
    // Switching the pad off also drops held touches, so none carry over into the next test.
    touch_controls::set_enabled(false);
    g_show_menu = false;
    gb_platform_shutdown();
  }
  static void push(Uint32 type, SDL_FingerID id, float x, float y) {
    // SDL gives finger positions as fractions of the window, hence the window size beside the
    // pixel position.
    SDL_Event e = finger_event(type, id, x, y, kW, kH);
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    // Polled after each event, so the joypad bytes are current when the call returns.
    ASSERT_EQ(gb_platform_poll_events(nullptr), 1);
  }
  static void down(SDL_FingerID id, float x, float y) { push(SDL_FINGERDOWN, id, x, y); }
  static void move(SDL_FingerID id, float x, float y) { push(SDL_FINGERMOTION, id, x, y); }
  // A lift is matched by finger id; the position does not matter.
  static void up(SDL_FingerID id) { push(SDL_FINGERUP, id, 0, 0); }
  // Whether the pad took the event (the host's poll does not say).
  static bool taken(Uint32 type, SDL_FingerID id, float x, float y) {
    // Goes straight to the pad, past SDL's queue, with the menu flag as it stands.
    return touch_controls::handle_event(finger_event(type, id, x, y, kW, kH), g_window, g_show_menu);
  }
};

TEST_F(TouchTest, DpadByAngleAroundItsCentre) {
  struct Case {
    const char* name;
    float dx, dy;
    uint8_t dpad;
  };
  // Right, left, up and down clear bits 0 to 3. (40, 30) lies about 37 degrees below the
  // horizontal and gives two directions, 0xF6; (100, 30) is at about 17 degrees and gives right
  // alone, 0xFE.
  const Case cases[] = {
      {"inside the dead zone", 20, 0, 0xFF},
      {"right and down", 40, 30, 0xF6},
      {"up", 0, -100, 0xFB},
      {"down", 0, 100, 0xF7},
      {"left", -100, 0, 0xFD},
      {"right, below the diagonal sector", 100, 30, 0xFE},
      {"up and left on the diagonal", -70, -70, 0xF9},
      {"far outside the ring, still the d-pad", 200, 0, 0xFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    down(1, kDpadX + c.dx, kDpadY + c.dy);
    EXPECT_EQ(g_joypad_dpad, c.dpad);
    EXPECT_EQ(g_joypad_buttons, 0xFF);
    up(1);
    EXPECT_EQ(g_joypad_dpad, 0xFF);
  }
}

TEST_F(TouchTest, FingersKeepTheirRole) {
  // A d-pad finger steers by its angle wherever it slides, even over A.
  down(1, kDpadX + 60, kDpadY);
  // Seen from the d-pad's centre, A is about 2 degrees above the horizontal, so the finger steers
  // right.
  move(1, kAX, kAY);
  EXPECT_EQ(g_joypad_dpad, 0xFE);
  EXPECT_EQ(g_joypad_buttons, 0xFF);
  up(1);

  // A finger placed on nothing becomes a button finger on reaching one.
  down(2, kEmptyX, empty_y(0));
  EXPECT_EQ(g_joypad_buttons, 0xFF);
  move(2, kAX, kAY);
  EXPECT_EQ(g_joypad_buttons, 0xFE);
  // One finger holds what it is over now: reaching B lets go of A.
  move(2, kBX, kBY);
  EXPECT_EQ(g_joypad_buttons, 0xFD);
  move(2, kEmptyX, empty_y(0));
  EXPECT_EQ(g_joypad_buttons, 0xFF);
  EXPECT_EQ(g_joypad_dpad, 0xFF);

  // Fingers add up: d-pad up, Start and Select at once.
  down(3, kDpadX, kDpadY - 100);
  // This spot is inside both enlarged pills, so one finger clears bits 2 and 3: 0xFF becomes 0xF3.
  down(4, 640, kPillY);
  EXPECT_EQ(g_joypad_dpad, 0xFB);
  EXPECT_EQ(g_joypad_buttons, 0xF3);
  up(3);
  EXPECT_EQ(g_joypad_dpad, 0xFF);
  EXPECT_EQ(g_joypad_buttons, 0xF3);
}

TEST_F(TouchTest, AnEleventhFingerIsIgnored) {
  // Fingers resting on nothing use up slots too, because they may still slide onto a button.
  for (int i = 0; i < 10; ++i) down(10 + i, kEmptyX, empty_y(i));
  EXPECT_FALSE(taken(SDL_FINGERDOWN, 99, kAX, kAY));
  EXPECT_EQ(g_joypad_buttons, 0xFF);
  // Lifting one finger frees its slot, and finger 99 is accepted at its next touch.
  up(10);
  down(99, kAX, kAY);
  EXPECT_EQ(g_joypad_buttons, 0xFE);
}

TEST_F(TouchTest, MenuButtonTakesNoFingerSlot) {
  down(7, kMenuX, kMenuY);
  EXPECT_TRUE(g_show_menu);
  g_show_menu = false;
  // Its finger was never tracked: lifting it is not taken.
  EXPECT_FALSE(taken(SDL_FINGERUP, 7, kMenuX, kMenuY));
  // Within 1.5 radii of the centre still counts as the button.
  down(8, kMenuX - 53, kMenuY);
  EXPECT_TRUE(g_show_menu);
  g_show_menu = false;
  // All ten slots are still free.
  for (int i = 0; i < 10; ++i) down(10 + i, kEmptyX, empty_y(i));
  EXPECT_FALSE(taken(SDL_FINGERDOWN, 99, kEmptyX, empty_y(0)));
}

TEST_F(TouchTest, OpeningTheMenuReleasesTouches) {
  g_show_menu = true;
  EXPECT_FALSE(taken(SDL_FINGERDOWN, 1, kAX, kAY)) << "nothing active, nothing taken";
  g_show_menu = false;

  down(1, kAX, kAY);
  EXPECT_EQ(g_joypad_buttons, 0xFE);
  g_show_menu = true;
  // The flag was set directly and no event followed, so the joypad bytes have to be recomputed by
  // hand.
  update_effective_joypad_state();
  EXPECT_EQ(g_joypad_buttons, 0xFF) << "the menu hides touch input";
  EXPECT_TRUE(taken(SDL_FINGERMOTION, 1, kAX, kAY));
  g_show_menu = false;
  // If the touch were still held, this would bring back 0xFE.
  update_effective_joypad_state();
  EXPECT_EQ(g_joypad_buttons, 0xFF) << "the touch was released, not only hidden";
}

TEST_F(TouchTest, SwitchedOffItTakesNothingAndReleasesAll) {
  down(1, kAX, kAY);
  touch_controls::set_enabled(false);
  update_effective_joypad_state();
  EXPECT_EQ(g_joypad_buttons, 0xFF);
  EXPECT_FALSE(taken(SDL_FINGERDOWN, 2, kBX, kBY));
  EXPECT_FALSE(touch_controls::pressed(5));
}

TEST_F(TouchTest, NewPressesRequestTheJoypadInterrupt) {
  FakeMachine m;
  // A belongs to the button group, so that group has to be the selected one for its press to raise
  // the interrupt.
  m.io[0] = 0x10;  // buttons selected
  m.ctx.halted = 1;
  // Calls the handler itself, because push() polls with a null context and there would be no
  // machine to interrupt.
  handle_runtime_event(finger_event(SDL_FINGERDOWN, 1, kAX, kAY, kW, kH), &m.ctx);
  // Bit 4 of the interrupt flag register at 0x0F is the joypad's; the request also wakes the
  // halted CPU.
  EXPECT_EQ(m.io[0x0F] & 0x10, 0x10);
  EXPECT_EQ(m.ctx.halted, 0);
  // Sliding on the same button is no new press.
  m.io[0x0F] = 0;
  handle_runtime_event(finger_event(SDL_FINGERMOTION, 1, kAX + 5, kAY, kW, kH), &m.ctx);
  EXPECT_EQ(m.io[0x0F], 0);
}

// The pad read back from the renderer over a black picture: white at alpha
// 0x37 idle, 0x8C pressed.
class TouchDrawTest : public TouchTest {
 protected:
  // White at alpha a over black comes out as grey of about a, so the value returned can be
  // compared with the alpha directly. Unequal channels mean that something other than the white
  // pad was hit.
  int grey_at(float x, float y) {
    const std::vector<uint32_t> black(160 * 144, 0xFF000000u);
    render_frame_internal(black.data(), true, false, false);
    uint32_t pixel = 0;
    const SDL_Rect at = {static_cast<int>(x), static_cast<int>(y), 1, 1};
    // The pitch is 4 bytes, one row of a single ARGB pixel.
    EXPECT_EQ(SDL_RenderReadPixels(g_renderer, &at, SDL_PIXELFORMAT_ARGB8888, &pixel, 4), 0) << SDL_GetError();
    const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
    EXPECT_TRUE(r == g && g == b) << std::hex << pixel;
    return r;
  }
};

TEST_F(TouchDrawTest, IdleAndPressedControls) {
  constexpr int kIdle = 0x37, kPressed = 0x8C;
  // About 46 pixels below the centre: inside the circle but clear of the letter.
  const float below_label = 0.75f * kButtonR;
  struct Spot {
    const char* name;
    float x, y;
  };
  const Spot spots[] = {
      {"A", kAX, kAY + below_label},
      {"B", kBX, kBY + below_label},
      {"d-pad right arm", kDpadX + 0.7f * kR, kDpadY},
      {"d-pad centre", kDpadX, kDpadY},
      {"menu button", kMenuX - 0.8f * 36, kMenuY},
  };
  // Blending may round, so a difference of 2 is allowed.
  for (const Spot& s : spots) EXPECT_NEAR(grey_at(s.x, s.y), kIdle, 2) << s.name;
  EXPECT_EQ(grey_at(kEmptyX, empty_y(0)), 0) << "open screen";

  down(1, kAX, kAY);
  down(2, kDpadX + 100, kDpadY);
  EXPECT_NEAR(grey_at(kAX, kAY + below_label), kPressed, 2);
  EXPECT_NEAR(grey_at(kDpadX + 0.7f * kR, kDpadY), kPressed, 2);
  EXPECT_NEAR(grey_at(kBX, kBY + below_label), kIdle, 2);
  EXPECT_NEAR(grey_at(kDpadX, kDpadY), kIdle, 2) << "the centre square is never shown pressed";

  g_show_menu = true;
  // The menu may paint this spot itself, so only the idle grey is ruled out.
  EXPECT_NE(grey_at(kDpadX, kDpadY), kIdle) << "not drawn under the menu";
  g_show_menu = false;
  touch_controls::set_enabled(false);
  EXPECT_EQ(grey_at(kDpadX, kDpadY), 0) << "switched off";
}

// With a controller connected the pad shows only for 8 s after a touch.
TEST_F(TouchDrawTest, OnlyRecentTouchesShowItBesideAController) {
  // Runs an ImGui frame by hand and counts the vertices the pad adds. The time is a parameter, so
  // the 8 s limit is tested without waiting, and EndFrame closes the frame without rendering it.
  const auto vertices_drawn = [](bool only_recent, uint32_t now) {
    ImGui_ImplSDLRenderer2_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    ImDrawList* list = ImGui::GetForegroundDrawList();
    const int before = list->VtxBuffer.Size;
    touch_controls::draw_at(list, kW, kH, only_recent, now);
    const int added = list->VtxBuffer.Size - before;
    ImGui::EndFrame();
    return added;
  };
  EXPECT_EQ(vertices_drawn(true, SDL_GetTicks() + 100000), 0) << "no recent touch";
  EXPECT_GT(vertices_drawn(false, SDL_GetTicks()), 0);
  // The touch is stamped somewhere between `before` and `after`. So before + 8000 is at most 8000
  // ms after it and must still show the pad, while after + 8001 is at least 8001 ms after it and
  // must not.
  const uint32_t before = SDL_GetTicks();
  // A touch on open screen is enough to bring the pad back.
  down(1, kEmptyX, empty_y(0));
  const uint32_t after = SDL_GetTicks();
  EXPECT_GT(vertices_drawn(true, before + 8000), 0);
  EXPECT_EQ(vertices_drawn(true, after + 8001), 0);
}

}  // namespace
