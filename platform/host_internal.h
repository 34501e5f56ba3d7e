// Host state and operations shared by the host's source files (and its tests).
// Everything runs on the main thread except the audio callback.
#pragma once
#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/platform_sdl.h"
#include "runtime/gbrt_file.h"

// Ties the host's source files together through shared globals and the functions that work on
// them, from SDL events to a paced picture. Input bindings pair an action and slot with a key,
// button or axis, and parallel tables hold what is pressed. Saves go through a transaction whose
// file operations sit in a replaceable table. Presentation composes guest frames of 160 or 256
// columns, and pacing turns a frame's cycles into a deadline on the performance counter. The
// globals carry no locks, so they rely on staying on the main thread.
struct GBContext;

// ---- Start-up, window and events ----------------------------------------
extern SDL_Window* g_window;
extern SDL_Renderer* g_renderer;
extern SDL_Texture* g_texture;
extern bool g_benchmark_mode;
extern bool g_app_suspended;
extern bool g_renderer_reset_pending;
extern bool g_fullscreen;
extern bool g_show_menu;
extern bool g_show_overlay;
extern int g_scale;
extern int g_windowed_width;
extern int g_windowed_height;
extern SDL_Rect g_game_viewport;
extern int g_exit_action;
extern bool g_launcher_return_enabled;
extern bool g_smooth_lcd_transitions;
// The menu's V-Sync switch: presenting may then wait for the display.
extern bool g_vsync;
// A plain pointer, so the context must outlive its use here. The driver registers it after
// gb_platform_init and calls gb_platform_shutdown before gb_context_destroy, which keeps that
// order.
extern GBContext* g_registered_ctx;
extern GBPlatformTimingInfo g_last_timing;
extern uint32_t g_frame_count;
extern uint64_t g_present_count;
extern GBPortFrame g_port_frame;
extern bool g_port_frame_valid;
extern bool g_widescreen_fade_enabled;
extern int g_widescreen_fade_percent;

bool handle_runtime_event(const SDL_Event& event, GBContext* ctx);
void set_fullscreen_enabled(bool on);
// The one way to change g_vsync: asks the renderer, and leaves the flag off
// when the renderer refuses to turn it on.
void set_vsync_enabled(bool on);
bool benchmark_env_value_enabled(const char* value);
void app_icon_apply(SDL_Window* window);
extern const uint8_t APP_ICON_RGBA[64 * 64 * 4];

// ---- Input actions and bindings ------------------------------------------
enum GBInputAction : int {
  GB_INPUT_RIGHT = 0,
  GB_INPUT_LEFT,
  GB_INPUT_UP,
  GB_INPUT_DOWN,
  GB_INPUT_A,
  GB_INPUT_B,
  GB_INPUT_SELECT,
  GB_INPUT_START,
  GB_INPUT_FAST_FORWARD,
  GB_INPUT_TOGGLE_MAX_SPEED,
  GB_INPUT_SAVE_STATE,
  GB_INPUT_LOAD_STATE,
  GB_INPUT_PREVIOUS_STATE_SLOT,
  GB_INPUT_NEXT_STATE_SLOT,
  GB_INPUT_TOGGLE_OVERLAY,
  GB_INPUT_TOGGLE_MUTE,
  GB_INPUT_TOGGLE_MENU,
  GB_INPUT_TOGGLE_PORT_UI,
  // Stays last: with the values counting up from 0 it equals 18 and sizes every action table
  // below. An action inserted in the middle renumbers those after it, and g_input_action_names
  // must keep the same order.
  GB_INPUT_ACTION_COUNT
};

// The direction of an axis is part of the type, so the two halves of one stick axis can be bound
// to different actions with the same code.
enum GBInputBindingType : int32_t {
  GB_BINDING_NONE = 0,
  GB_BINDING_KEY = 1,
  GB_BINDING_BUTTON = 2,
  GB_BINDING_AXIS_POSITIVE = 3,
  GB_BINDING_AXIS_NEGATIVE = 4,
};

// The members take six bytes but alignment makes the struct eight. Compare bindings member by
// member, because memcmp would also read the two padding bytes.
struct GBInputBinding {
  int32_t type;
  int16_t code;
};

enum GBBindingCaptureDevice : int {
  GB_CAPTURE_NONE = 0,
  GB_CAPTURE_KEYBOARD = 1,
  GB_CAPTURE_CONTROLLER = 2,
};

// SDL reports a stick axis from -32768 to 32767, so 16000 is a little under half of the full
// deflection.
constexpr int kAxisThreshold = 16000;

extern const char* const g_input_action_names[GB_INPUT_ACTION_COUNT];
extern GBInputBinding g_keyboard_bindings[GB_INPUT_ACTION_COUNT][2];
extern GBInputBinding g_controller_bindings[GB_INPUT_ACTION_COUNT][2];
// Uses the same action and slot indices as the binding tables. One flag for each slot lets an
// action bound twice stay held when only one of its two keys is released.
extern bool g_keyboard_binding_pressed[GB_INPUT_ACTION_COUNT][2];
extern bool g_controller_button_binding_pressed[GB_INPUT_ACTION_COUNT][2];
extern bool g_controller_axis_binding_pressed[GB_INPUT_ACTION_COUNT][2];
extern int16_t g_controller_axis_values[6];
extern uint8_t g_manual_joypad_dpad;
extern uint8_t g_manual_joypad_buttons;
extern uint8_t g_script_joypad_dpad;
extern uint8_t g_script_joypad_buttons;
extern bool g_binding_capture_active;
extern GBBindingCaptureDevice g_binding_capture_device;
extern int g_binding_capture_action;
extern int g_binding_capture_slot;
extern SDL_GameController* g_controller;
extern std::string g_controller_name;
extern int g_controller_type;
extern int g_controller_label_profile;

void set_default_input_bindings();
const char* input_action_config_name(GBInputAction action);
void update_effective_joypad_state();
void apply_key_binding(int scancode, bool down);
void apply_controller_button_binding(int button, bool down);
void apply_controller_axis(int axis, int16_t value);
void reevaluate_controller_axis_bindings();
// A new press shows only as a difference from the earlier state, so the caller must copy both
// joypad bytes before it updates them.
void request_joypad_interrupt_on_new_press(GBContext* ctx, uint8_t old_dpad, uint8_t old_buttons);
int dispatch_captured_port_input(GBContext* ctx, uint8_t previous_dpad, uint8_t previous_buttons);
bool handle_binding_capture_event(const SDL_Event& event);
void commit_binding_capture(const GBInputBinding& binding);
void cancel_binding_capture();
void clear_controller_input_state();
void close_controller();
bool controller_name_is_keyboard_like(const char* name);
void open_first_available_controller();
void refresh_controller_profile();
int controller_profile_for(int type, const char* name);
const char* controller_type_name(int type);
bool string_contains_case_insensitive(const char* text, const char* word);
std::string binding_display_label(const GBInputBinding& binding);
void binding_to_config_value(const GBInputBinding& binding, char* out, size_t out_size);
void render_binding_editor(const char* title, GBBindingCaptureDevice device,
                           GBInputBinding table[][2], int first_action, int end_action);

// ---- Preferences file -------------------------------------------------------
// `runtime_prefs.ini` in SDL's preference folder ("hexweave", "runtime"), else
// in the working directory.
std::string runtime_preferences_path();
// Resets the stored settings, reads the file (a damaged one as far as it can,
// with one line naming what was ignored) and recomputes the joypad.
void load_runtime_preferences();
// Rewrites the whole file through a staged write; a failure keeps the old file.
void save_runtime_preferences();

// ---- Automation: input scripts and input recording -----------------------------
struct GBInputScriptEntry {
  uint32_t kind;  // 0 frame window, 1 cycle window (periodic pulses when period is set)
  uint64_t start;
  uint64_t end;       // periodic: last cycle a pulse may start; else start
  uint64_t period;    // periodic: cycles between pulse starts; else 0
  uint64_t duration;  // frames or cycles; periodic: each pulse
  uint8_t dpad_mask;    // active low, as g_joypad_dpad
  uint8_t button_mask;  // active low, as g_joypad_buttons
};
constexpr int kInputScriptCapacity = 2048;
extern GBInputScriptEntry g_input_script[kInputScriptCapacity];
extern int g_script_count;

// Skips leading and cuts trailing white space in place; null stays null.
char* trim_ascii(char* text);
// True for a non-empty text of digits 0-9 that fits 64 bits.
bool parse_script_u64(const char* text, uint64_t* out);
// Applied on every poll: the active entries become the scripted joypad; new
// scripted presses of a selected group request the joypad interrupt.
void apply_input_script(GBContext* ctx);
// Extends the recording with the live joypad of this poll.
void extend_input_recording(GBContext* ctx);
void flush_input_record_segment();
// Writes the open segment and a line feed and closes the file.
void close_input_record_file();

// ---- Saves folder, persistence paths, transactional writes ----------------
extern std::string g_persistence_dir;
extern GBPersistenceTestTarget g_persistence_test_target;
extern int g_persistence_test_fault;

// An array parameter of this size is still a plain pointer in C++, and the compiler does not check
// its length. Callers of the path functions must pass a full 512-byte buffer.
constexpr size_t kPersistentPathSize = 512;

std::string resolve_writable_path(const char* path);
// Fills out (512 bytes). Returns false when the full path does not fit: the
// cut path could name another file, so callers must not use it.
bool sdl_get_persistent_path(char out[kPersistentPathSize], const char* save_name,
                             const char* extension);
bool sdl_get_savestate_path(char out[kPersistentPathSize], const GBContext* ctx, int slot);
bool sdl_load_battery_ram(GBContext* ctx, const char* name, uint8_t* dst, size_t size);
bool sdl_save_battery_ram(GBContext* ctx, const char* name, const uint8_t* data, size_t size);
bool sdl_load_rtc_data(GBContext* ctx, const char* name, uint8_t* dst, size_t size);
bool sdl_save_rtc_data(GBContext* ctx, const char* name, const uint8_t* data, size_t size);
bool write_persistence_transaction(const char* path, const void* data, uint64_t size,
                                   GBPersistenceTestTarget target);

// The file operations a transaction uses (the runtime's staged writer's
// table); tests replace single entries to make one stage fail.
using GBPersistenceFileOps = GBFileOps;
extern GBPersistenceFileOps g_persistence_file_ops;
// The const counterpart of the table above: a test that swapped an entry can restore everything by
// assigning this one to g_persistence_file_ops.
extern const GBPersistenceFileOps kDefaultPersistenceFileOps;

namespace android_bridge {
enum class PickKind { Rom, Patch };
std::string path_to_utf8(const std::filesystem::path& path);
// The saves-folder preparation for a given executable folder.
void prepare_storage_at(const std::string& base);
bool request_file_pick(PickKind kind);
// The kind comes back as a plain int, while PickKind is a scoped enum that does not convert by
// itself. Comparing them needs a cast, with Rom as 0 and Patch as 1.
bool poll_picked_file(int& kind, std::string& path);
}  // namespace android_bridge

// ---- Presentation ---------------------------------------------------------
constexpr int kGuestWidth = 160;
constexpr int kWideWidth = 256;
constexpr int kGuestHeight = 144;
// Follows from the widths: 48 + 160 + 48 = 256. The guest picture centred in the wide one covers
// columns 48 to 207, so these three constants must change together.
constexpr int kSideColumns = 48;
constexpr uint32_t kLcdOffColour = 0xFFE0F8D0u;

extern int g_texture_scale;
extern bool g_widescreen_mode;
extern int g_internal_res_scale;
extern int g_render_filter_mode;
extern int g_post_filter_mode;
extern bool g_use_hd_frame;
extern int g_ws_fill_mode;
extern int g_ws_fill_dim_percent;
extern uint32_t g_last_guest_framebuffer[kGuestWidth * kGuestHeight];
extern bool g_last_guest_framebuffer_valid;
extern uint32_t g_last_guest_widescreen_framebuffer[kWideWidth * kGuestHeight];
extern bool g_last_guest_widescreen_framebuffer_valid;
// Indexed by row, column and colour channel. At 144 x 256 x 3 floats it takes 432 KiB, too much to
// copy onto the stack lightly.
extern float g_ws_amb[kGuestHeight][kWideWidth][3];
extern bool g_ws_amb_valid;
extern int32_t g_ws_amb_last_frame;
extern double g_timing_render_total;

struct GBTimingWindow {
  double sum;
  double max;
  uint32_t count;
  double average;
  double peak;
};
extern GBTimingWindow g_emu_window;
extern GBTimingWindow g_render_window;

void render_frame_internal(const uint32_t* frame, bool new_frame, bool widescreen, bool refresh);
bool recreate_streaming_texture();
void update_game_viewport();
SDL_Rect compute_game_viewport(int window_width, int window_height, bool widescreen);
int required_texture_scale();
void ws_ambient_update(const uint32_t* frame, bool frame_is_wide, bool new_frame, int frame_number);
bool host_paints_sides(const GBContext* ctx);
// Writes the composed picture (W*s x 144*s) into target with the given pitch
// in bytes. True when the host painted the side columns itself.
bool compose_frame(uint32_t* target, int pitch_bytes, const uint32_t* frame, bool new_frame,
                   bool widescreen, bool refresh, int frame_number);
void reset_presentation_state();
void timing_window_add(GBTimingWindow& window, double value);

// ---- Pacing -----------------------------------------------------------------
extern int g_speed_percent;
extern bool g_fast_forward_active;
extern bool g_max_speed_mode;
extern uint32_t g_timing_frame_count;
extern double g_timing_vsync_total;
extern double g_last_vsync_end_ms;

int effective_speed_percent();
// Period of one frame in counter ticks with the remainder carried in and out.
uint64_t frame_period_ticks(uint64_t& remainder, uint32_t cycles, uint64_t frequency,
                            int speed_percent);
void reset_pacing_state();

// One frame's deadline on the performance counter, from the chain state and
// what the audio output reports.
struct GBPacingState {
  // Carries the part of a tick that the division leaves over. With a 10 MHz counter at 100 %
  // speed, 70224 cycles last 70224 x 10000000 / 4194304 = 167427.06 ticks; dropping the fraction
  // each time would let the deadlines drift from the guest clock.
  uint64_t remainder;
  uint64_t next_frame_time;  // 0: the chain has not started
};
struct GBPacingInputs {
  uint64_t now;
  uint64_t frequency;
  uint32_t cycles;
  int speed_percent;
  bool rate_control;
  bool output_runs;
  bool audio_started;
  // Parts per million: 1000 ppm of a 167427-tick period is about 167 ticks.
  int pace_ppm;
  uint32_t ring_fill;
  uint32_t low_watermark;
  uint32_t start_threshold;
};
struct GBPacingPlan {
  uint64_t period;
  uint64_t deadline;
  bool may_sleep;  // false while the audio ring is below its low watermark
};
GBPacingPlan pacing_plan(GBPacingState& state, const GBPacingInputs& inputs);
// The inputs as the speed settings and the audio output stand now.
GBPacingInputs pacing_inputs_now(uint64_t now, uint64_t frequency, uint32_t cycles);
void pacing_resync_after(GBPacingState& state, uint64_t now, const GBPacingPlan& plan);

// The real frame that follows a middle picture: when to present it.
struct GBDelayedPresentInputs {
  uint64_t t0;            // counter at the start of pacing
  uint64_t deadline;      // of this frame
  uint64_t period;
  uint64_t frequency;
  uint64_t last_present;  // counter when the middle picture was presented
  double present_ms;      // how long that present took
  double present_avg_ms;  // smoothed, before this frame
  bool ring_below_low;
};
struct GBDelayedPresentPlan {
  double gap_ms;          // time left before the deadline
  double present_avg_ms;  // smoothed, with this frame
  bool wait;              // wait for target first; else present at once
  uint64_t target;
};
GBDelayedPresentPlan delayed_present_plan(const GBDelayedPresentInputs& inputs);
// After the delayed present ended at `now`: more than two ending half a
// period past their deadline in a row stop middle pictures for 120 frames.
void delayed_present_lateness(uint64_t now, uint64_t deadline, uint64_t period, int& late_streak, int& cooldown);

// ---- Per-frame game hooks -----------------------------------------------------
extern uint32_t g_music_monitor_frames;
extern bool g_state_log;
extern uint16_t g_audio_lab_base;
extern uint16_t g_audio_lab_base_seen;
extern uint32_t g_audio_lab_frames;
// This array and the two after it run in parallel, one index for one watched value. The signed
// 32-bit type leaves room for -1, which cart_ram_byte returns when there is no byte to read.
extern int32_t g_audio_lab_value[64];
extern uint32_t g_audio_lab_changed_at[64];
extern uint32_t g_audio_lab_change_count[64];
extern int32_t g_music_request_seen;
extern int32_t g_music_current;
extern int32_t g_music_mods_generation;
struct GBMusicHistoryEntry {
  uint32_t frame;
  uint8_t song;
  uint8_t mode;
};
extern GBMusicHistoryEntry g_music_history[16];
// Can grow past the 16 entries of g_music_history, so it must be reduced to that range before it
// serves as an index.
extern uint32_t g_music_history_total;
extern bool g_music_log;
extern bool g_audio_lab_gate;
extern bool g_scene_for_recorder;
extern bool g_rec_rect_enabled;
extern int32_t g_rec_rect[4];
extern uint32_t g_lcd_off_framebuffer[kGuestWidth * kGuestHeight];
// Static storage starts as zeros, which is not kLcdOffColour, so the buffer has to be filled
// before its first use.
extern bool g_lcd_off_framebuffer_initialized;

// Byte at offset of the registered context's cartridge RAM, or -1 when the
// context, its RAM or the offset is missing.
int cart_ram_byte(const GBContext* ctx, size_t offset);
void reset_game_hook_state();
