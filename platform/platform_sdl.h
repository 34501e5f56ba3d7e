// Public API of the SDL host: start-up, events, presentation, pacing and the
// per-frame game hooks. One module-level instance; nothing is passed around.
#pragma once
#include <cstdint>
#include <string>

struct GBContext;
struct GBPortFrame;

// Timing of the last presented frame (milliseconds) and its cycle count.
struct GBPlatformTimingInfo {
  double upload_ms;
  double compose_ms;
  double present_ms;
  double render_total_ms;
  double vsync_wait_ms;
  uint32_t cycles;
};

int gb_platform_init(int scale);
void gb_platform_register_context(GBContext* ctx);
int gb_platform_poll_events(GBContext* ctx);
void gb_platform_shutdown();
void gb_platform_set_title(const char* title);

void gb_platform_render_frame(const uint32_t* frame);
void gb_platform_present_framebuffer(const uint32_t* frame);
void gb_platform_render_lcd_off_frame();
void gb_platform_vsync(uint32_t cycles);

// Accessors for tools.
void gb_platform_set_benchmark_mode(int on);
void gb_platform_set_launcher_return_enabled(int on);
int gb_platform_get_exit_action();
void gb_platform_get_timing_info(GBPlatformTimingInfo* out);
int gb_platform_get_joypad();
int gb_platform_get_smooth_lcd_transitions();
void gb_platform_set_smooth_lcd_transitions(int on);
int gb_platform_submit_port_frame(void* user, const GBPortFrame* frame);

// Frames presented since start-up: the numbers dump lists and frame windows use.
uint32_t gb_platform_get_frame_count();

// Automation. Frame dumps: lists of frame numbers separated by ','; 0 (with a
// message) when a token is not a number of the 32-bit frame counter, and the
// list is then empty.
int gb_platform_set_dump_frames(const char* list);
int gb_platform_set_dump_present_frames(const char* list);
void gb_platform_set_screenshot_prefix(const char* prefix);
// Input script of timed presses ("F120:A:2,C1000:R:70224,P0-1000/100:B:10");
// 0 (with a message) for a rejected script, which leaves scripting off. Null
// turns scripting off.
int gb_platform_set_input_script(const char* script);
// Records the live joypad into `path` in the script syntax; null or "" stops
// recording. 0 (with a message) when the file cannot be opened.
int gb_platform_set_input_record_file(const char* path);

// Saves folder and persistence paths.
enum GBPersistenceTestTarget : int {
  GB_PERSISTENCE_TARGET_BATTERY_RAM = 0,
  GB_PERSISTENCE_TARGET_RTC_DATA = 1,
  GB_PERSISTENCE_TARGET_RUNTIME_PREFS = 2,
};
int gb_platform_set_persistence_dir(const char* dir);
void gb_platform_test_inject_persistence_fault(GBPersistenceTestTarget target, int fault);

// The on-screen touch gamepad's switch (preference "input.touch_controls").
namespace touch_controls {
bool enabled_by_default();
bool enabled();
// Switching off also releases every finger and button.
void set_enabled(bool on);
}  // namespace touch_controls

namespace android_bridge {
void prepare_storage();
std::string user_dir();
}  // namespace android_bridge

// Scene class of the game from its cartridge-RAM variables (0, 13, 14, 21, 22, 23).
int gb_kc_game_mode_2(const GBContext* ctx);
