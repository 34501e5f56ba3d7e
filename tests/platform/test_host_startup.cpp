// Start-up, events and shutdown under SDL's dummy video and audio drivers,
// with virtual game controllers for hot-plug.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mods/hd_pack_io.h"
#include "platform/host_internal.h"
#include "extensions/gbrt_port.h"
#include "platform/imgui_compat.h"
#include "runtime/gbrt.h"

namespace {
// SDL notices virtual pads being plugged in, unplugged or moved during the joystick update, so
// this must run before the poll or the new events would not be queued yet. The ASSERT leaves only
// this helper when it fails; the calling test goes on.
void pump(GBContext* ctx = nullptr) {
  SDL_JoystickUpdate();
  ASSERT_EQ(gb_platform_poll_events(ctx), 1);
}

// The host keeps its state in globals and the environment, both shared by the whole test process.
// SetUp therefore rewrites what an earlier test may have changed, and TearDown shuts the platform
// down even after an ASSERT ended the test early. Some tests have already shut down by then, so
// gb_platform_shutdown has to accept a second call.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SDL reads the driver names when its subsystems start, so they must be in place before
    // gb_platform_init. The last argument overwrites a value left behind by another test, such as
    // the "disk" audio driver.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("HEXWEAVE_BENCHMARK");
    g_benchmark_mode = false;
    // The dummy window never has focus; SDL drops controller input without it.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  }
  void TearDown() override {
    gb_platform_shutdown();
    g_benchmark_mode = false;
    // ResizeUpdatesWindowedSizeAndViewport turns this off, and the start-up test expects to find
    // it on.
    g_widescreen_mode = true;
  }
};

// A virtual game controller; `name` null gives SDL's default name.
int attach_virtual_pad(const char* name) {
  SDL_VirtualJoystickDesc desc = {};
  // SDL refuses a description whose version it does not know. The other fields stay zero, which
  // leaves the optional callbacks unset.
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.name = name;
  return SDL_JoystickAttachVirtualEx(&desc);
}

// The joystick still belongs to the controller: callers must not close it, and the pointer is good
// only while that controller stays open.
SDL_Joystick* open_joystick_of(SDL_GameController* pad) { return SDL_GameControllerGetJoystick(pad); }
}  // namespace

TEST_F(HostTest, StartsAtScaleFiveWithItsLogLinesAndSoftwareFallback) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(gb_platform_init(5), 1);
  const std::string log = testing::internal::GetCapturedStderr();
  // Each expected text spans several lines, so the search also proves their order and that nothing
  // is logged between them.
  EXPECT_NE(log.find("[SDL] Initializing SDL...\n[SDL] SDL initialized.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[SDL] Creating window...\n[SDL] Window created.\n[SDL] Creating renderer...\n"),
            std::string::npos)
      << log;
  // The dummy video driver has no accelerated renderer.
  EXPECT_NE(log.find("[SDL] Hardware renderer failed, trying software fallback...\n"), std::string::npos);
  ASSERT_NE(g_window, nullptr);
  ASSERT_NE(g_renderer, nullptr);
  ASSERT_NE(g_texture, nullptr);
  SDL_RendererInfo info;
  ASSERT_EQ(SDL_GetRendererInfo(g_renderer, &info), 0);
  EXPECT_TRUE(info.flags & SDL_RENDERER_SOFTWARE);
  int w = 0, h = 0;
  SDL_GetWindowSize(g_window, &w, &h);
  // The window is sized from the 160x144 screen, 160 * 5 by 144 * 5, even though the wide picture
  // is on at this point.
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 720);
  EXPECT_STREQ(SDL_GetWindowTitle(g_window), "Tolvane - Hexweave");
  EXPECT_TRUE(SDL_GetWindowFlags(g_window) & SDL_WINDOW_RESIZABLE);
  // The picture starts 256 wide: the texture, and the viewport it is fitted
  // into, f = min(800 / 256, 720 / 144) = 3.125.
  EXPECT_TRUE(g_widescreen_mode);
  int tw = 0, th = 0;
  ASSERT_EQ(SDL_QueryTexture(g_texture, nullptr, nullptr, &tw, &th), 0);
  EXPECT_EQ(tw, 256);
  EXPECT_EQ(th, 144);
  // 256 * 3.125 = 800 fills the width. The height is 144 * 3.125 = 450, which leaves 270 rows, so
  // the picture is centred at y = 270 / 2 = 135.
  EXPECT_EQ(g_game_viewport.x, 0);
  EXPECT_EQ(g_game_viewport.y, 135);
  EXPECT_EQ(g_game_viewport.w, 800);
  EXPECT_EQ(g_game_viewport.h, 450);
  EXPECT_NE(ImGui::GetCurrentContext(), nullptr);
}

TEST_F(HostTest, LoadsTheModsBesideTheProgram) {
  char* base = SDL_GetBasePath();
  ASSERT_NE(base, nullptr);
  // SDL's base path ends with a separator, so the folder name can be appended directly. The string
  // is the caller's to release with SDL_free, once it has been copied.
  const std::string mods = std::string(base) + "mods";
  SDL_free(base);
  // The expected messages hold only when the folder is absent, so a real one skips the test
  // instead of failing it.
  if (std::filesystem::exists(mods)) GTEST_SKIP() << mods << " exists beside the test program";
  testing::internal::CaptureStderr();
  ASSERT_EQ(gb_platform_init(5), 1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(hd_pack_io_pack_status(), "nenhum mod em " + mods);
  EXPECT_EQ(hd_pack_io_mods_dir(), mods);
  EXPECT_NE(log.find("[HD] nenhum mod em " + mods + "\n"), std::string::npos) << log;
  EXPECT_EQ(hd_pack_io_mod_count(), 0);
}

TEST_F(HostTest, ScaleIsClampedToOneToTwenty) {
  struct Case {
    int scale, width, height;
  };
  // Both 0 and -4 are raised to 1, giving 160x144. 25 is lowered to 20, giving 160 * 20 = 3200 by
  // 144 * 20 = 2880. 3 lies in range and passes unchanged.
  const Case cases[] = {{0, 160, 144}, {-4, 160, 144}, {3, 480, 432}, {25, 3200, 2880}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    ASSERT_EQ(gb_platform_init(c.scale), 1);
    EXPECT_EQ(g_windowed_width, c.width);
    EXPECT_EQ(g_windowed_height, c.height);
    int w = 0, h = 0;
    SDL_GetWindowSize(g_window, &w, &h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    // Shutting down inside the loop gives each case a window of its own and shows that the
    // platform can be started again in the same process. The pointers must be null afterwards, not
    // left dangling.
    gb_platform_shutdown();
    EXPECT_EQ(g_window, nullptr);
    EXPECT_EQ(g_renderer, nullptr);
    EXPECT_EQ(g_texture, nullptr);
  }
}

TEST(HostBenchmark, EnvironmentWords) {
  struct Case {
    const char* value;
    bool on;
  };
  // The match is on exact spellings, not on any mix of case: "true" and "TRUE" switch it on while
  // "True" does not. Null stands for a variable that is not set.
  const Case cases[] = {{"1", true},   {"true", true}, {"TRUE", true}, {"yes", true},
                        {"YES", true}, {"on", true},   {"ON", true},   {"0", false},
                        {"True", false}, {"On", false}, {"", false},   {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(null)");
    EXPECT_EQ(benchmark_env_value_enabled(c.value), c.on);
  }
}

TEST_F(HostTest, BenchmarkModeSetsDummyDriversAndOpensNothing) {
  // With the video driver unset, a later "dummy" can only have come from gb_platform_init. The
  // audio driver holds another name to show the opposite case, where a value is already there.
  unsetenv("SDL_VIDEODRIVER");
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("HEXWEAVE_BENCHMARK", "ON", 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(gb_platform_init(5), 1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(g_benchmark_mode);
  EXPECT_STREQ(SDL_getenv("SDL_VIDEODRIVER"), "dummy");
  EXPECT_STREQ(SDL_getenv("SDL_AUDIODRIVER"), "disk") << "an existing driver name is kept";
  EXPECT_EQ(g_window, nullptr);
  EXPECT_EQ(g_renderer, nullptr);
  EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
  // The mask is zero when the subsystem is not running, so video was not merely left without a
  // window but not started.
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
  EXPECT_EQ(log.find("[SDL] Initializing"), std::string::npos);
  // No events are read in benchmark mode, so a quit never arrives.
  SDL_Event quit = {};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  EXPECT_EQ(gb_platform_poll_events(nullptr), 1);
}

TEST_F(HostTest, BenchmarkWordZeroLeavesTheWindowOn) {
  // The variable being set is not enough; its value has to be one of the accepted words.
  setenv("HEXWEAVE_BENCHMARK", "0", 1);
  ASSERT_EQ(gb_platform_init(1), 1);
  EXPECT_FALSE(g_benchmark_mode);
  EXPECT_NE(g_window, nullptr);
}

TEST_F(HostTest, CloseOfAnotherWindowIsIgnored) {
  ASSERT_EQ(gb_platform_init(2), 1);
  SDL_Event close_other = {};
  close_other.type = SDL_WINDOWEVENT;
  close_other.window.event = SDL_WINDOWEVENT_CLOSE;
  // The offset gives an ID that differs from the game window's. Poll returns 1 to keep running and
  // 0 to quit, so a close for a foreign window must leave it at 1.
  close_other.window.windowID = SDL_GetWindowID(g_window) + 100;
  SDL_PushEvent(&close_other);
  EXPECT_EQ(gb_platform_poll_events(nullptr), 1);
}

TEST_F(HostTest, CloseOfTheGameWindowQuits) {
  ASSERT_EQ(gb_platform_init(2), 1);
  SDL_Event close_game = {};
  close_game.type = SDL_WINDOWEVENT;
  close_game.window.event = SDL_WINDOWEVENT_CLOSE;
  close_game.window.windowID = SDL_GetWindowID(g_window);
  // A pushed event goes straight into the queue, without the SDL_QUIT that SDL may add when a real
  // last window closes. The 0 below must therefore come from the handling of the close event
  // itself.
  SDL_PushEvent(&close_game);
  EXPECT_EQ(gb_platform_poll_events(nullptr), 0);
}

TEST_F(HostTest, QuitEventQuits) {
  ASSERT_EQ(gb_platform_init(2), 1);
  SDL_Event quit = {};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  EXPECT_EQ(gb_platform_poll_events(nullptr), 0);
}

TEST_F(HostTest, ResizeUpdatesWindowedSizeAndViewport) {
  // This has to be set before init so that the viewport is fitted to the 160-wide picture and not
  // the 256-wide one.
  g_widescreen_mode = false;
  ASSERT_EQ(gb_platform_init(5), 1);
  SDL_SetWindowSize(g_window, 1000, 720);
  SDL_Event resized = {};
  resized.type = SDL_WINDOWEVENT;
  resized.window.event = SDL_WINDOWEVENT_RESIZED;
  resized.window.windowID = SDL_GetWindowID(g_window);
  // For a resize, data1 and data2 carry the new width and height. The window is really resized as
  // well, so the event and the window agree.
  resized.window.data1 = 1000;
  resized.window.data2 = 720;
  SDL_PushEvent(&resized);
  pump();
  EXPECT_EQ(g_windowed_width, 1000);
  EXPECT_EQ(g_windowed_height, 720);
  EXPECT_TRUE(g_renderer_reset_pending);
  // 160-wide layout: f = min(1000/160, 720/144) = 5.
  EXPECT_EQ(g_game_viewport.x, 100);
  EXPECT_EQ(g_game_viewport.w, 800);
}

TEST_F(HostTest, BackgroundSuspendsUntilForeground) {
  ASSERT_EQ(gb_platform_init(1), 1);
  SDL_Event background = {};
  background.type = SDL_APP_WILLENTERBACKGROUND;
  SDL_Event foreground = {};
  foreground.type = SDL_APP_DIDENTERFOREGROUND;
  // Both events are queued before the one poll, so a single call has to take the suspend and the
  // resume. The request to reset the renderer outlives that call.
  SDL_PushEvent(&background);
  SDL_PushEvent(&foreground);
  EXPECT_EQ(gb_platform_poll_events(nullptr), 1);
  EXPECT_FALSE(g_app_suspended);
  EXPECT_TRUE(g_renderer_reset_pending);

  SDL_PushEvent(&background);
  SDL_Event quit = {};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  EXPECT_EQ(gb_platform_poll_events(nullptr), 0) << "a quit while in the background still quits";
}

TEST_F(HostTest, VirtualControllerHotPlugAndButtons) {
  ASSERT_EQ(gb_platform_init(1), 1);
  // The values checked below rest on the default bindings: START clears bit 3 of the buttons and
  // left stick up clears bit 2 of the d-pad.
  set_default_input_bindings();
  update_effective_joypad_state();
  const int first = attach_virtual_pad("Virtual Pad One");
  ASSERT_GE(first, 0) << SDL_GetError();
  pump();
  ASSERT_NE(g_controller, nullptr);
  EXPECT_EQ(g_controller_name, "Virtual Pad One");
  SDL_Joystick* first_joystick = open_joystick_of(g_controller);
  // The instance ID identifies one plugged-in pad, while a device index can shift when another pad
  // goes, so the ID is what shows that the first pad is still the open one.
  const SDL_JoystickID first_id = SDL_JoystickInstanceID(first_joystick);

  // A second controller while one is open is ignored.
  const int second = attach_virtual_pad("Virtual Pad Two");
  ASSERT_GE(second, 0);
  pump();
  EXPECT_EQ(SDL_JoystickInstanceID(open_joystick_of(g_controller)), first_id);

  // Buttons and axes of the open controller reach the joypad through the bindings.
  SDL_JoystickSetVirtualButton(first_joystick, SDL_CONTROLLER_BUTTON_START, 1);
  pump();
  // A pressed button is a cleared bit: 0xFF without 0x08 is 0xF7.
  EXPECT_EQ(g_joypad_buttons, 0xF7);
  SDL_JoystickSetVirtualButton(first_joystick, SDL_CONTROLLER_BUTTON_START, 0);
  // Up is negative on SDL's vertical axes, and -20000 is well past the press threshold of 16000.
  SDL_JoystickSetVirtualAxis(first_joystick, SDL_CONTROLLER_AXIS_LEFTY, -20000);
  pump();
  EXPECT_EQ(g_joypad_buttons, 0xFF);
  EXPECT_EQ(g_joypad_dpad, 0xFB);

  // Unplugging the open controller releases its input and opens the next one.
  ASSERT_EQ(SDL_JoystickDetachVirtual(0), 0);
  pump();
  ASSERT_NE(g_controller, nullptr);
  EXPECT_EQ(g_controller_name, "Virtual Pad Two");
  EXPECT_EQ(g_joypad_dpad, 0xFF);
  EXPECT_EQ(g_controller_axis_values[SDL_CONTROLLER_AXIS_LEFTY], 0);

  ASSERT_EQ(SDL_JoystickDetachVirtual(0), 0);
  pump();
  EXPECT_EQ(g_controller, nullptr);
  EXPECT_TRUE(g_controller_name.empty());
}

TEST_F(HostTest, KeyboardNamedControllerIsRefused) {
  ASSERT_EQ(gb_platform_init(1), 1);
  // The upper-case word shows that the name check ignores case. The refused pad stays attached but
  // does not take the controller slot, so the next pad can still be opened.
  ASSERT_GE(attach_virtual_pad("Wireless KEYBOARD Receiver"), 0);
  pump();
  EXPECT_EQ(g_controller, nullptr);
  ASSERT_GE(attach_virtual_pad("Travel Pad"), 0);
  pump();
  ASSERT_NE(g_controller, nullptr);
  EXPECT_EQ(g_controller_name, "Travel Pad");
}

TEST_F(HostTest, ControllerPresentAtStartIsOpened) {
  // A virtual pad needs the subsystem running before the platform starts it. SDL counts these
  // starts, so the matching quit below gives back only the test's own, and the pad must stay open
  // on the platform's.
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0);
  ASSERT_GE(attach_virtual_pad("Early Pad"), 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(gb_platform_init(1), 1);
  const std::string log = testing::internal::GetCapturedStderr();
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  ASSERT_NE(g_controller, nullptr);
  EXPECT_NE(log.find("[SDL] Controller: Early Pad [Virtual]\n"), std::string::npos) << log;
}

TEST_F(HostTest, FullscreenToggleKeepsWindowedSize) {
  ASSERT_EQ(gb_platform_init(2), 1);
  SDL_Event f11 = {};
  f11.type = SDL_KEYDOWN;
  f11.key.keysym.scancode = SDL_SCANCODE_F11;
  SDL_PushEvent(&f11);
  pump();
  // The dummy driver may not be able to go fullscreen, so the result is recorded, and the restored
  // size is checked only if the switch took place. At scale 2 that size is 320x288.
  const bool entered = g_fullscreen;
  SDL_PushEvent(&f11);
  pump();
  EXPECT_FALSE(g_fullscreen);
  if (entered) {
    int w = 0, h = 0;
    SDL_GetWindowSize(g_window, &w, &h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 288);
  }
}

TEST_F(HostTest, ShutdownReleasesEverything) {
  ASSERT_EQ(gb_platform_init(1), 1);
  ASSERT_GE(attach_virtual_pad("Pad"), 0);
  pump();
  // An accepted frame is submitted first so that shutdown has a valid flag to clear; otherwise
  // that check would pass without testing anything.
  GBPortFrame frame = {};
  frame.kind = 3;
  frame.width = 160;
  frame.height = 144;
  frame.item_count = 1;
  EXPECT_EQ(gb_platform_submit_port_frame(nullptr, &frame), 1);
  gb_platform_shutdown();
  EXPECT_EQ(g_window, nullptr);
  EXPECT_EQ(g_renderer, nullptr);
  EXPECT_EQ(g_texture, nullptr);
  EXPECT_EQ(g_controller, nullptr);
  EXPECT_FALSE(g_port_frame_valid);
  EXPECT_EQ(g_registered_ctx, nullptr);
  EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
  // A zero argument asks SDL for the mask of all running subsystems, so this fails if even one is
  // left.
  EXPECT_EQ(SDL_WasInit(0), 0u);
}

TEST(HostPortFrame, InvalidFramesClearTheDisplay) {
  GBPortFrame frame = {};
  frame.kind = 3;
  // 128 items is the largest count accepted and 129 the first refused. The refusal also drops the
  // good frame submitted before it, so old content does not stay valid.
  frame.item_count = 128;
  EXPECT_EQ(gb_platform_submit_port_frame(nullptr, &frame), 1);
  EXPECT_TRUE(g_port_frame_valid);
  frame.item_count = 129;
  EXPECT_EQ(gb_platform_submit_port_frame(nullptr, &frame), 0);
  EXPECT_FALSE(g_port_frame_valid);
  // The count is valid again here, so the kind alone is the reason for this refusal.
  frame.item_count = 1;
  frame.kind = 2;
  EXPECT_EQ(gb_platform_submit_port_frame(nullptr, &frame), 0);
  EXPECT_EQ(gb_platform_submit_port_frame(nullptr, nullptr), 0);
}
