// Host start-up, the window and renderer, event handling and shutdown.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "assets/embedded_assets.h"
#include "platform/host_calls_out.h"
#include "platform/host_internal.h"
#include "extensions/gbrt_port.h"
#include "platform/platform_audio.h"
#include "platform/platform_shortcuts.h"
#include "platform/imgui_compat.h"
#include "platform/middle_frames.h"
#include "platform/settings_menu.h"
#include "platform/touch_controls.h"
#include "ppu/ppu.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt.h"

// Brings the host up, feeds it events and takes it down again. gb_platform_init creates window,
// renderer, ImGui and texture; gb_platform_poll_events then passes SDL events through
// handle_runtime_event, and a 0 from it ends the loop before gb_platform_shutdown. Benchmark mode
// starts SDL's timer alone, opens no window and ends through s_quit_signal. Window changes mostly
// set g_renderer_reset_pending and leave the new texture to the next draw. Input changes the
// binding state first; after_binding_update then publishes the joypad and compares it with the
// values saved before the event.
SDL_Window* g_window = nullptr;
SDL_Renderer* g_renderer = nullptr;
SDL_Texture* g_texture = nullptr;
bool g_benchmark_mode = false;
bool g_app_suspended = false;
bool g_renderer_reset_pending = false;
bool g_fullscreen = false;
bool g_show_menu = false;
bool g_show_overlay = false;
int g_scale = 5;
// Last size outside fullscreen, kept so that leaving fullscreen can restore it.
int g_windowed_width = 800;
int g_windowed_height = 720;
SDL_Rect g_game_viewport = {0, 0, 800, 720};
int g_exit_action = 0;
bool g_launcher_return_enabled = false;
bool g_smooth_lcd_transitions = true;
// Holds what SDL accepted, not what was asked for.
bool g_vsync = false;
// Borrowed from the caller of gb_platform_register_context; shutdown drops the pointer without
// freeing the context.
GBContext* g_registered_ctx = nullptr;
GBPlatformTimingInfo g_last_timing = {};
uint32_t g_frame_count = 0;
uint64_t g_present_count = 0;

GBPortFrame g_port_frame;
bool g_port_frame_valid = false;

// The widescreen settings pushed into the picture unit at registration.
bool g_widescreen_fade_enabled = true;
// Handed over as a fraction: 65 becomes 0.65.
int g_widescreen_fade_percent = 65;

// Stops the build when a changed field alters the size of this struct, which callers receive by
// copy.
static_assert(sizeof(GBPlatformTimingInfo) == 48);

// In benchmark mode nothing reads events, so SDL's own SIGINT/SIGTERM
// handling never turns into a quit: the host catches them itself and ends the
// loop at the next poll, through the normal shutdown.
static volatile std::sig_atomic_t s_quit_signal = 0;
static bool s_quit_handlers_installed = false;
static struct sigaction s_previous_sigint;
static struct sigaction s_previous_sigterm;

// Sets a flag and nothing more, since few functions may be called inside a signal handler; the
// next poll reads it.
static void note_quit_signal(int) { s_quit_signal = 1; }

static void install_quit_signal_handlers() {
  // A second install would save this host's own handler as the previous one, and the real one
  // could not be restored.
  if (s_quit_handlers_installed) return;
  struct sigaction action = {};
  action.sa_handler = note_quit_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &s_previous_sigint);
  sigaction(SIGTERM, &action, &s_previous_sigterm);
  // A signal left over from an earlier run must not end the new one.
  s_quit_signal = 0;
  s_quit_handlers_installed = true;
}

static void restore_quit_signal_handlers() {
  // Without an install the saved structs hold no real handlers, and restoring them would overwrite
  // those of the process.
  if (!s_quit_handlers_installed) return;
  sigaction(SIGINT, &s_previous_sigint, nullptr);
  sigaction(SIGTERM, &s_previous_sigterm, nullptr);
  s_quit_handlers_installed = false;
}

// Compares whole words with exact case, so "True" or "2" count as off.
bool benchmark_env_value_enabled(const char* value) {
  if (!value || !*value) return false;
  static const char* const kOn[] = {"1", "true", "TRUE", "yes", "YES", "on", "ON"};
  for (const char* word : kOn) {
    if (std::strcmp(value, word) == 0) return true;
  }
  return false;
}

void app_icon_apply(SDL_Window* window) {
  if (!window) return;
  // The surface borrows the icon bytes: 64 pixels of 4 bytes make the pitch of 256. Freeing it
  // leaves the array alone, and SDL keeps its own copy of the icon.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
      const_cast<uint8_t*>(APP_ICON_RGBA), 64, 64, 32, 256, SDL_PIXELFORMAT_RGBA32);
  if (!surface) return;
  SDL_SetWindowIcon(window, surface);
  SDL_FreeSurface(surface);
}

// Needs g_window and g_renderer, and the ImGui context must exist before the two backends attach
// to it.
static void start_imgui() {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
  ImGui::StyleColorsDark();
  ImGui_ImplSDL2_InitForSDLRenderer(g_window);
  ImGui_ImplSDLRenderer2_Init(g_renderer);
}

// Returns 1 when the host is ready and 0 on failure. Defaults are set before
// load_runtime_preferences runs, so that saved settings win over them, and the window comes later
// still because it uses those settings.
int gb_platform_init(int scale) {
  // The environment can switch benchmark mode on but not off when it was already set.
  if (!g_benchmark_mode) g_benchmark_mode = benchmark_env_value_enabled(SDL_getenv("HEXWEAVE_BENCHMARK"));

  // Held to 1 to 20; a scale of 5 gives a window of 800 by 720.
  if (scale < 1) scale = 1;
  if (scale > 20) scale = 20;
  g_scale = scale;
  g_windowed_width = scale * kGuestWidth;
  g_windowed_height = scale * kGuestHeight;
  g_game_viewport = {0, 0, g_windowed_width, g_windowed_height};

  g_exit_action = 0;
  g_frame_count = 0;
  // Joypad bits are low while pressed, as on the Game Boy, so 0xFF means nothing is held.
  g_manual_joypad_dpad = g_manual_joypad_buttons = 0xFF;
  g_script_joypad_dpad = g_script_joypad_buttons = 0xFF;
  g_fullscreen = false;
  g_app_suspended = false;
  g_renderer_reset_pending = false;
  g_show_overlay = false;
  g_max_speed_mode = false;
  cancel_binding_capture();
  update_effective_joypad_state();
  g_last_guest_framebuffer_valid = false;
  g_present_count = 0;
  g_last_timing = {};

  if (g_benchmark_mode) {
    // The dummy drivers are a default; a driver already named in the environment stays in force.
    if (!SDL_getenv("SDL_VIDEODRIVER")) SDL_setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (!SDL_getenv("SDL_AUDIODRIVER")) SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
    if (SDL_Init(SDL_INIT_TIMER) != 0) {
      std::fprintf(stderr, "[SDL] SDL_Init failed in benchmark mode: %s\n", SDL_GetError());
      return 0;
    }
    load_runtime_preferences();
    install_quit_signal_handlers();
    return 1;
  }

  std::fprintf(stderr, "[SDL] Initializing SDL...\n");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_GAMECONTROLLER) != 0) {
    std::fprintf(stderr, "[SDL] SDL_Init failed: %s\n", SDL_GetError());
    return 0;
  }
  load_runtime_preferences();
  std::fprintf(stderr, "[SDL] SDL initialized.\n");

  char* base = SDL_GetBasePath();
  // SDL_GetBasePath may return null, hence the fallback. The string belongs to the caller and is
  // freed once the folder has been handed on.
  hd_pack_io_set_base_dir(base ? base : "");
  SDL_free(base);
  hd_pack_io_load_pack();

  close_controller();
  update_effective_joypad_state();
  open_first_available_controller();

  refresh_audio_output_devices();
  reopen_audio_output_device(false);

  std::fprintf(stderr, "[SDL] Creating window...\n");
  const Uint32 window_flags = g_fullscreen ? (SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_SHOWN)
                                           : (SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
  g_window = SDL_CreateWindow("Tolvane - Hexweave", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                              g_windowed_width, g_windowed_height, window_flags);
  if (!g_window) {
    std::fprintf(stderr, "[SDL] SDL_CreateWindow failed: %s\n", SDL_GetError());
    SDL_Quit();
    return 0;
  }
  std::fprintf(stderr, "[SDL] Window created.\n");
  app_icon_apply(g_window);
  // Keeps the window from shrinking below the guest picture at scale 1.
  SDL_SetWindowMinimumSize(g_window, kGuestWidth, kGuestHeight);

  std::fprintf(stderr, "[SDL] Creating renderer...\n");
  g_renderer = SDL_CreateRenderer(g_window, -1, SDL_RENDERER_ACCELERATED);
  if (!g_renderer) {
    std::fprintf(stderr, "[SDL] Hardware renderer failed, trying software fallback...\n");
    g_renderer = SDL_CreateRenderer(g_window, -1, SDL_RENDERER_SOFTWARE);
    if (!g_renderer) {
      std::fprintf(stderr, "[SDL] SDL_CreateRenderer failed: %s\n", SDL_GetError());
      // Undone in reverse order, window before SDL_Quit, and the pointer is cleared because other
      // functions test it for null.
      SDL_DestroyWindow(g_window);
      g_window = nullptr;
      SDL_Quit();
      return 0;
    }
  }

  start_imgui();

  if (!recreate_streaming_texture()) {
    SDL_DestroyRenderer(g_renderer);
    g_renderer = nullptr;
    SDL_DestroyWindow(g_window);
    g_window = nullptr;
    SDL_Quit();
    return 0;
  }
  // Comes last because it needs the real window size, which may differ from the one requested.
  update_game_viewport();
  return 1;
}

// Call it after gb_platform_init, so that the widescreen settings pushed here are the loaded ones.
// They go to the picture unit once; a later change of the globals does not reach it through this
// function.
void gb_platform_register_context(GBContext* ctx) {
  g_registered_ctx = ctx;
  if (ctx && ctx->ppu) {
    ppu_set_widescreen_enabled(ctx->ppu, g_widescreen_mode);
    ppu_set_widescreen_fade_enabled(ctx->ppu, g_widescreen_fade_enabled);
    ppu_set_widescreen_fade_amount(ctx->ppu, g_widescreen_fade_percent / 100.0f);
  }
  // Zero-filled, so callbacks not assigned below stay null.
  GBPlatformCallbacks callbacks = {};
  callbacks.audio_sample = on_audio_sample;
  callbacks.load_battery_ram = sdl_load_battery_ram;
  callbacks.save_battery_ram = sdl_save_battery_ram;
  callbacks.load_rtc = sdl_load_rtc_data;
  callbacks.save_rtc = sdl_save_rtc_data;
  gb_set_platform_callbacks(ctx, &callbacks);
}

// The flag follows SDL's answer: a refused switch leaves g_fullscreen as it was. Asking for the
// current state does nothing and saves nothing.
void set_fullscreen_enabled(bool on) {
  if (!g_window || on == g_fullscreen) return;
  if (on) {
    // Read before the switch, since afterwards the window reports the desktop's size.
    SDL_GetWindowSize(g_window, &g_windowed_width, &g_windowed_height);
    if (SDL_SetWindowFullscreen(g_window, SDL_WINDOW_FULLSCREEN_DESKTOP) == 0) g_fullscreen = true;
  } else if (SDL_SetWindowFullscreen(g_window, 0) == 0) {
    g_fullscreen = false;
    SDL_SetWindowSize(g_window, g_windowed_width, g_windowed_height);
    SDL_SetWindowPosition(g_window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
  }
  g_renderer_reset_pending = true;
  update_game_viewport();
  save_runtime_preferences();
}

void set_vsync_enabled(bool on) {
  if (!g_renderer) {
    g_vsync = false;
    return;
  }
  const bool done = SDL_RenderSetVSync(g_renderer, on ? 1 : 0) == 0;
  // When SDL refuses v-sync this stays false, so pacing code does not count on a wait that will
  // not come.
  g_vsync = on && done;
}

void gb_platform_set_title(const char* title) {
  if (g_window && !g_benchmark_mode) SDL_SetWindowTitle(g_window, title ? title : "");
}

static void send_port_input(GBContext* ctx, uint32_t type) {
  GBPortInputEvent event{};
  event.type = type;
  event.pressed = true;
  gbrt_port_input(ctx, &event);
}

// These keys go to the host before the bindings are looked at, so binding one of them to a game
// button has no effect.
static bool is_fixed_key(int scancode) {
  return scancode == SDL_SCANCODE_ESCAPE || scancode == SDL_SCANCODE_AC_BACK ||
         scancode == SDL_SCANCODE_F2 || scancode == SDL_SCANCODE_F3 ||
         scancode == SDL_SCANCODE_F9 || scancode == SDL_SCANCODE_F11;
}

// After a binding change: publish the joypad, run the shortcuts, hand input to
// a port that holds it, and raise the joypad interrupt where asked.
static void after_binding_update(GBContext* ctx, uint8_t previous_dpad, uint8_t previous_buttons,
                                 bool check_interrupt, bool run_shortcuts) {
  update_effective_joypad_state();
  if (run_shortcuts) update_runtime_action_state(ctx);
  // Runs after the joypad is published, because the previous values passed in make sense only
  // against the new ones.
  const bool captured = dispatch_captured_port_input(ctx, previous_dpad, previous_buttons) != 0;
  // Input held by a port must not also reach the game as a joypad interrupt.
  if (check_interrupt && ctx && !captured) {
    request_joypad_interrupt_on_new_press(ctx, previous_dpad, previous_buttons);
  }
}

static void handle_controller_added(int device_index) {
  // One controller is used at a time; a second one is ignored while the first stays open.
  if (g_controller) return;
  if (device_index < 0 || device_index >= SDL_NumJoysticks()) return;
  if (!SDL_IsGameController(device_index)) return;
  SDL_GameController* pad = SDL_GameControllerOpen(device_index);
  if (!pad) return;
  // Some keyboards announce themselves as controllers; taking one would block the slot for a real
  // pad.
  if (controller_name_is_keyboard_like(SDL_GameControllerName(pad))) {
    SDL_GameControllerClose(pad);
    return;
  }
  // Cleared before the new pad is adopted, so no button from an earlier one stays held.
  clear_controller_input_state();
  update_effective_joypad_state();
  g_controller = pad;
  refresh_controller_profile();
}

static bool event_is_open_controller(SDL_JoystickID id) {
  return g_controller &&
         SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(g_controller)) == id;
}

// Returns false to end the loop, on quit or when the main window closes, and true for everything
// else, events it ignores included.
bool handle_runtime_event(const SDL_Event& event, GBContext* ctx) {
  // Saved before a binding can change them; without these copies a new press could not be told
  // from a held button.
  const uint8_t previous_dpad = g_joypad_dpad;
  const uint8_t previous_buttons = g_joypad_buttons;

  if (event.type == SDL_QUIT) return false;
  if (event.type == SDL_WINDOWEVENT) {
    switch (event.window.event) {
      case SDL_WINDOWEVENT_CLOSE:
        // Closing some other window does not end the program; with no main window, a close request
        // does.
        if (!g_window || event.window.windowID == SDL_GetWindowID(g_window)) return false;
        return true;
      case SDL_WINDOWEVENT_RESIZED:
      case SDL_WINDOWEVENT_SIZE_CHANGED:
        // The fullscreen size must not replace the size to return to.
        if (!g_fullscreen) {
          g_windowed_width = event.window.data1;
          g_windowed_height = event.window.data2;
        }
        g_renderer_reset_pending = true;
        update_game_viewport();
        return true;
      case SDL_WINDOWEVENT_EXPOSED:
        g_renderer_reset_pending = true;
        update_game_viewport();
        return true;
      default:
        return true;
    }
  }
  // Comes before the bindings, so a key pressed to be assigned does not also act in the game. Quit
  // and window events are handled earlier and still work during a capture.
  if (handle_binding_capture_event(event)) return true;

  switch (event.type) {
    case SDL_APP_WILLENTERBACKGROUND:
      // A finger may lift while the app is in the background, so touches are dropped here and
      // cannot stay held.
      touch_controls::reset();
      update_effective_joypad_state();
      if (!g_app_suspended) {
        g_app_suspended = true;
        refresh_audio_device_pause_state();
      }
      return true;
    case SDL_APP_DIDENTERFOREGROUND:
      if (g_app_suspended) {
        g_app_suspended = false;
        refresh_audio_device_pause_state();
        if (g_window) update_game_viewport();
        g_renderer_reset_pending = true;
      }
      return true;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const int sc = event.key.keysym.scancode;
      const bool down = event.type == SDL_KEYDOWN;
      // Automatic key repeat is not a new press: it neither toggles the menu again nor asks for
      // another interrupt.
      const bool fresh = down && !event.key.repeat;
      if (is_fixed_key(sc)) {
        if (!fresh) return true;
        switch (sc) {
          case SDL_SCANCODE_ESCAPE:
          case SDL_SCANCODE_AC_BACK:
            g_show_menu = !g_show_menu;
            break;
          case SDL_SCANCODE_F2:
            if (ctx) send_port_input(ctx, 0);
            break;
          case SDL_SCANCODE_F3:
            if (ctx) send_port_input(ctx, 10);
            break;
          case SDL_SCANCODE_F9:
            // A scene capture is not requested while sprite recording is active.
            if (!hd_pack_io_sprite_rec_active()) ppu_native_request_scene_capture();
            break;
          case SDL_SCANCODE_F11:
            set_fullscreen_enabled(!g_fullscreen);
            break;
          default:
            break;
        }
        return true;
      }
      apply_key_binding(sc, down);
      after_binding_update(ctx, previous_dpad, previous_buttons, fresh, true);
      return true;
    }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
      const bool down = event.type == SDL_CONTROLLERBUTTONDOWN;
      if (event.cbutton.button == SDL_CONTROLLER_BUTTON_GUIDE) {
        if (down) g_show_menu = !g_show_menu;
        return true;
      }
      apply_controller_button_binding(event.cbutton.button, down);
      after_binding_update(ctx, previous_dpad, previous_buttons, down, true);
      return true;
    }
    case SDL_CONTROLLERAXISMOTION:
      apply_controller_axis(event.caxis.axis, event.caxis.value);
      // An axis event has no up or down flag, so the interrupt check is asked for each time and
      // left to the comparison with the previous state.
      after_binding_update(ctx, previous_dpad, previous_buttons, true, true);
      return true;
    case SDL_CONTROLLERDEVICEADDED:
      // For this event the number is a device index; the removed and remapped events carry an
      // instance id, hence the different check there.
      handle_controller_added(event.cdevice.which);
      return true;
    case SDL_CONTROLLERDEVICEREMOVED:
      if (event_is_open_controller(event.cdevice.which)) {
        close_controller();
        // Publishes the released state before another pad is opened, so buttons held at unplugging
        // do not stay down.
        update_effective_joypad_state();
        open_first_available_controller();
      }
      return true;
    case SDL_CONTROLLERDEVICEREMAPPED:
      if (event_is_open_controller(event.cdevice.which)) refresh_controller_profile();
      return true;
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION:
      if (touch_controls::handle_event(event, g_window, g_show_menu)) {
        if (touch_controls::take_menu_request()) {
          g_show_menu = !g_show_menu;
          // The finger that opened the menu must not go on pressing a control behind it.
          touch_controls::reset();
        }
        // Touches update the joypad but do not run the shortcut actions.
        after_binding_update(ctx, previous_dpad, previous_buttons, true, false);
      }
      return true;
    case SDL_AUDIODEVICEADDED:
      // Recording devices such as microphones do not belong in the output list.
      if (!event.adevice.iscapture) refresh_audio_output_devices();
      return true;
    case SDL_AUDIODEVICEREMOVED:
      if (!event.adevice.iscapture) {
        refresh_audio_output_devices();
        // Reopens sound when the device in use has gone; an id of 0 means none is open.
        if (g_audio_device != 0 && event.adevice.which == g_audio_device) {
          reopen_audio_output_device(true);
        }
      }
      return true;
    case SDL_RENDER_TARGETS_RESET:
    case SDL_RENDER_DEVICE_RESET:
      g_renderer_reset_pending = true;
      // A device reset can lose texture contents, so the texture is rebuilt at once. If that fails
      // the flag stays set and the next draw tries again.
      recreate_streaming_texture();
      return true;
    default:
      return true;
  }
}

static bool dispatch_event(const SDL_Event& event, GBContext* ctx) {
  // ImGui sees the event first, but its answer is not used, so the same event goes on to the host.
  if (ImGui::GetCurrentContext()) ImGui_ImplSDL2_ProcessEvent(&event);
  return handle_runtime_event(event, ctx);
}

int gb_platform_poll_events(GBContext* ctx) {
  if (!g_benchmark_mode) {
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
      if (!dispatch_event(event, ctx)) return 0;
    }
    // While suspended the loop sleeps in SDL_WaitEvent and draws nothing. The foreground event
    // clears the flag and lets it go on; a failed wait leaves the loop too.
    while (g_app_suspended) {
      if (!SDL_WaitEvent(&event)) break;
      if (!dispatch_event(event, ctx)) return 0;
    }
  } else if (s_quit_signal) {
    return 0;
  }
  // Scripted input is applied before the joypad is published, and recording comes last, once this
  // poll's state is final.
  apply_input_script(ctx);
  update_effective_joypad_state();
  extend_input_recording(ctx);
  return 1;
}

// Takes things down from the outside in: files and sound, controller, ImGui, textures, renderer,
// window, then SDL itself. Handles are tested and cleared, so it also suits benchmark mode, where
// most were never created.
void gb_platform_shutdown() {
  // A slider still unsaved (the window closed while it was held) is kept.
  menu_save_unsaved_change();
  close_input_record_file();
  close_audio_output_device();
  std::memset(&g_port_frame, 0, sizeof g_port_frame);
  g_port_frame_valid = false;
  close_controller();
  update_effective_joypad_state();
  cancel_binding_capture();
  if (ImGui::GetCurrentContext()) {
    // The backends detach while the context and the renderer they use still exist.
    ImGui_ImplSDLRenderer2_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
  }
  ip_release_layers();
  ip_reset_captures();
  g_ip_pending_main = false;
  // Destroying a renderer frees its textures too, so the texture must go first or it would be
  // destroyed twice.
  if (g_texture) SDL_DestroyTexture(g_texture);
  g_texture = nullptr;
  // The next renderer is made without v-sync.
  set_vsync_enabled(false);
  if (g_renderer) SDL_DestroyRenderer(g_renderer);
  g_renderer = nullptr;
  if (g_window) SDL_DestroyWindow(g_window);
  g_window = nullptr;
  g_registered_ctx = nullptr;
  g_app_suspended = false;
  g_renderer_reset_pending = false;
  // Does nothing outside benchmark mode, where no handlers were installed.
  restore_quit_signal_handlers();
  SDL_Quit();
}

void gb_platform_set_benchmark_mode(int on) { g_benchmark_mode = on != 0; }
void gb_platform_set_launcher_return_enabled(int on) { g_launcher_return_enabled = on != 0; }
int gb_platform_get_exit_action() { return g_exit_action; }
void gb_platform_get_timing_info(GBPlatformTimingInfo* out) {
  // Copies the figures of the last draw; they read zero when that draw was skipped.
  if (out) *out = g_last_timing;
}
// Merges both halves: a bit is low if either half has it pressed, so 0xFE and 0xF7 give 0xF6.
int gb_platform_get_joypad() { return (g_joypad_dpad & g_joypad_buttons) & 0xFF; }
int gb_platform_get_smooth_lcd_transitions() { return g_smooth_lcd_transitions ? 1 : 0; }
void gb_platform_set_smooth_lcd_transitions(int on) { g_smooth_lcd_transitions = on != 0; }

// Copies the whole frame, so the caller may reuse its own at once. Null, another kind or more than
// 128 items returns 0 and also removes the frame shown so far.
int gb_platform_submit_port_frame(void*, const GBPortFrame* frame) {
  if (frame && frame->kind == 3 && frame->item_count <= 128) {
    std::memcpy(&g_port_frame, frame, sizeof g_port_frame);
    g_port_frame_valid = true;
    return 1;
  }
  std::memset(&g_port_frame, 0, sizeof g_port_frame);
  g_port_frame_valid = false;
  return 0;
}
