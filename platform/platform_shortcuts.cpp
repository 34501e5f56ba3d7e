// Shortcut actions and the save-state slots.
#include "platform/platform_shortcuts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host_calls_out.h"
#include "extensions/gbrt_port.h"
#include "platform/platform_audio.h"
#include "runtime/gbrt.h"

// Turns the pressed state of the input bindings into one-shot host commands and looks after the
// selected save-state slot and its status line. Bindings enter through
// update_runtime_action_state, which compares them with g_runtime_action_pressed and hands newly
// pressed actions to run_command. The slot functions can also be called directly, as the settings
// menu does; they settle the slot and its path first and end by writing the status line. Slots
// count from 0 in the code and from 1 in the text.
bool g_runtime_action_pressed[GB_INPUT_ACTION_COUNT] = {};
int g_savestate_slot = 0;
std::string g_savestate_status;

namespace {
constexpr int kSlotCount = 10;

bool action_active(int action) {
  for (int slot = 0; slot < 2; ++slot) {
    if (g_keyboard_binding_pressed[action][slot] || g_controller_button_binding_pressed[action][slot] ||
        g_controller_axis_binding_pressed[action][slot]) {
      return true;
    }
  }
  return false;
}

int current_slot() {
  // An out-of-range slot is reset to 0 in the global itself, so the path, the status line and the
  // next slot step agree on it.
  if (g_savestate_slot < 0 || g_savestate_slot >= kSlotCount) g_savestate_slot = 0;
  return g_savestate_slot;
}

// The slot's file, or false (with a status line) when there is no machine
// or the full path does not fit: a cut path could name another file.
bool slot_path(const char* action, GBContext* ctx, int slot, char path[kPersistentPathSize]) {
  if (!ctx) {
    set_savestate_status(action, slot, false, "No active game context");
    return false;
  }
  if (!sdl_get_savestate_path(path, ctx, slot)) {
    std::fprintf(stderr, "[Saves] The path of save-state slot %d is too long.\n", slot + 1);
    set_savestate_status(action, slot, false, "Path too long");
    return false;
  }
  return true;
}

void select_slot(int slot) {
  g_savestate_slot = slot;
  g_savestate_status = "Selected slot " + std::to_string(slot + 1);
  save_runtime_preferences();
}

void run_command(GBContext* ctx, int action) {
  switch (action) {
    case GB_INPUT_FAST_FORWARD:
      break;  // held, not pressed: see update_runtime_action_state
    case GB_INPUT_TOGGLE_MAX_SPEED:
      g_max_speed_mode = !g_max_speed_mode;
      break;
    case GB_INPUT_SAVE_STATE:
      save_state_to_slot(ctx);
      break;
    case GB_INPUT_LOAD_STATE:
      load_state_from_slot(ctx);
      break;
    case GB_INPUT_PREVIOUS_STATE_SLOT:
      // Adding kSlotCount - 1 keeps the left side of % from going negative: slot 0 gives (0 + 9) %
      // 10 = 9, whereas -1 % 10 is -1 in C++.
      select_slot((current_slot() + kSlotCount - 1) % kSlotCount);
      break;
    case GB_INPUT_NEXT_STATE_SLOT:
      select_slot((current_slot() + 1) % kSlotCount);
      break;
    case GB_INPUT_TOGGLE_OVERLAY:
      g_show_overlay = !g_show_overlay;
      break;
    case GB_INPUT_TOGGLE_MUTE:
      g_audio_muted.store(!g_audio_muted.load(std::memory_order_relaxed), std::memory_order_relaxed);
      save_runtime_preferences();
      break;
    case GB_INPUT_TOGGLE_MENU:
      g_show_menu = !g_show_menu;
      break;
    case GB_INPUT_TOGGLE_PORT_UI:
      if (ctx) {
        GBPortInputEvent event{};
        event.type = 0;
        event.pressed = true;
        gbrt_port_input(ctx, &event);
      }
      break;
    default:
      break;
  }
}
}  // namespace

void save_state_to_slot(GBContext* ctx) {
  const int slot = current_slot();
  char path[kPersistentPathSize];
  if (!slot_path("Save", ctx, slot, path)) return;
  const bool ok = gb_context_save_state_file(ctx, path);
  set_savestate_status("Save", slot, ok, path);
}

void load_state_from_slot(GBContext* ctx) {
  const int slot = current_slot();
  char path[kPersistentPathSize];
  if (!slot_path("Load", ctx, slot, path)) return;
  const bool ok = gb_context_load_state_file(ctx, path);
  // After a failed load the ring, the kept frame and the present count stay as they were; only the
  // status line changes.
  if (ok) {
    // The loaded machine plays from an empty ring and shows its own frame.
    reset_audio_output_buffer(true);
    g_last_guest_framebuffer_valid = false;
    g_present_count = ctx->completed_frames;
  }
  set_savestate_status("Load", slot, ok, path);
}

void delete_state_slot(GBContext* ctx) {
  const int slot = current_slot();
  char path[kPersistentPathSize];
  if (!slot_path("Delete", ctx, slot, path)) return;
  // errno is tested straight after the failed remove, before another call can overwrite it.
  if (std::remove(path) == 0) {
    set_savestate_status("Delete", slot, true, path);
  } else if (errno == ENOENT) {
    set_savestate_status("Delete", slot, false, "Slot file does not exist");
  } else {
    set_savestate_status("Delete", slot, false, path);
  }
}

void set_savestate_status(const char* action, int slot, bool ok, const char* detail) {
  // A null action gives an empty prefix, because a std::string must not be built from a null
  // pointer; a null or empty detail drops the colon too.
  std::string line = action ? action : "";
  line += " slot " + std::to_string(slot + 1) + (ok ? " succeeded" : " failed");
  if (detail && *detail) {
    line += ": ";
    line += detail;
  }
  g_savestate_status = line;
}

void update_runtime_action_state(GBContext* ctx) {
  // Taken before the commands run and compared after g_fast_forward_active is updated, so one test
  // covers both the speed toggle and the held shortcut.
  const int speed_before = effective_speed_percent();
  for (int action = GB_INPUT_FAST_FORWARD; action < GB_INPUT_ACTION_COUNT; ++action) {
    // An action counts as held while any of its bindings is down. Pressing a second binding, or
    // releasing one of two, therefore does not run the command again.
    if (!action_active(action)) {
      g_runtime_action_pressed[action] = false;
    } else if (!g_runtime_action_pressed[action]) {
      run_command(ctx, action);
      g_runtime_action_pressed[action] = true;
    }
  }
  g_fast_forward_active = g_runtime_action_pressed[GB_INPUT_FAST_FORWARD];
  // Output restarts cleanly at the new speed (or stops: only 100 % plays).
  if (effective_speed_percent() != speed_before) reset_audio_output_buffer(true);
}

// A shortcut still held at the next update then counts as newly pressed and runs once more.
void reset_runtime_action_state() { std::memset(g_runtime_action_pressed, 0, sizeof g_runtime_action_pressed); }
