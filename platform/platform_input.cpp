// Input actions, their keyboard and controller bindings, and the joypad the
// game reads (two active-low nibbles, recomputed from every source).
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/host_calls_out.h"
#include "platform/host_internal.h"
#include "extensions/gbrt_port.h"
#include "platform/imgui_compat.h"
#include "platform/platform_shortcuts.h"
#include "platform/touch_controls.h"
#include "runtime/gbrt.h"

// Turns key, button, stick and touch input into pressed flags per action and slot, and folds the
// first eight actions into the two joypad bytes. The apply functions set flags from the binding
// tables; update_effective_joypad_state then builds the bytes, so it has to run after a flag
// changes. A caller that wants interrupts or port events keeps the bytes from before that update
// and passes them on, as both are found by comparing old with new. While a capture is armed,
// handle_binding_capture_event takes presses first and writes the new binding into the same tables
// the editor draws.
const char* const g_input_action_names[GB_INPUT_ACTION_COUNT] = {
    "Right",          "Left",          "Up",
    "Down",           "Game Boy A",    "Game Boy B",
    "Select",         "Start",         "Fast Forward (Hold)",
    "Toggle Max Speed", "Save State",  "Load State",
    "Previous State Slot", "Next State Slot", "Toggle Overlay",
    "Toggle Mute",    "Toggle Menu",   "Toggle Game Panel",
};

// Shares its index order with g_input_action_names and the default tables, so an action added in
// one place must be added at the same position in the others.
static const char* const kActionConfigNames[GB_INPUT_ACTION_COUNT] = {
    "right",     "left",       "up",
    "down",      "a",          "b",
    "select",    "start",      "fast_forward",
    "toggle_max_speed", "save_state", "load_state",
    "previous_state_slot", "next_state_slot", "toggle_overlay",
    "toggle_mute", "toggle_menu", "toggle_port_ui",
};

namespace {
// Unbound slot: no apply function matches this type, so such a slot is not pressed by an event.
constexpr GBInputBinding kNone = {GB_BINDING_NONE, 0};
constexpr GBInputBinding key(int code) { return {GB_BINDING_KEY, static_cast<int16_t>(code)}; }
constexpr GBInputBinding button(int code) {
  return {GB_BINDING_BUTTON, static_cast<int16_t>(code)};
}
constexpr GBInputBinding axis_pos(int code) {
  return {GB_BINDING_AXIS_POSITIVE, static_cast<int16_t>(code)};
}
constexpr GBInputBinding axis_neg(int code) {
  return {GB_BINDING_AXIS_NEGATIVE, static_cast<int16_t>(code)};
}

// Key codes are SDL scancodes, that is key positions rather than letters, so they do not move with
// the keyboard layout. The rows follow the action order, with two slots for each action.
const GBInputBinding kDefaultKeyboard[GB_INPUT_ACTION_COUNT][2] = {
    {key(79), key(7)},   {key(80), key(4)},  {key(82), key(26)}, {key(81), key(22)},
    {key(29), key(13)},  {key(27), key(14)}, {key(42), key(229)}, {key(40), kNone},
    {key(43), kNone},    {key(53), kNone},   {key(62), kNone},   {key(65), kNone},
    {key(63), kNone},    {key(64), kNone},   {key(58), kNone},   {key(16), kNone},
    {key(67), kNone},    {key(59), kNone},
};

// Uses the button and axis numbers that binding_display_label names: the first row is button 14,
// "D-Pad Right", and axis 0 positive, "Left Stick Right". Rows with two empty slots have no
// controller input until the player binds one.
const GBInputBinding kDefaultController[GB_INPUT_ACTION_COUNT][2] = {
    {button(14), axis_pos(0)}, {button(13), axis_neg(0)}, {button(11), axis_neg(1)},
    {button(12), axis_pos(1)}, {button(1), button(10)},   {button(0), button(9)},
    {button(4), kNone},        {button(6), kNone},        {axis_pos(5), kNone},
    {axis_pos(4), kNone},      {button(2), kNone},        {button(3), kNone},
    {kNone, kNone},            {kNone, kNone},            {kNone, kNone},
    {kNone, kNone},            {button(7), kNone},        {button(8), kNone},
};

// Derives a slot's state from the last stored axis value. The threshold itself counts as pressed
// in both directions, and values between the two limits press neither.
bool axis_slot_pressed(const GBInputBinding& b) {
  if (b.type != GB_BINDING_AXIS_POSITIVE && b.type != GB_BINDING_AXIS_NEGATIVE) return false;
  // An axis number outside 0 to 5 reads as a centred stick instead of indexing past the array.
  const int value = (b.code >= 0 && b.code < 6) ? g_controller_axis_values[b.code] : 0;
  return b.type == GB_BINDING_AXIS_POSITIVE ? value >= kAxisThreshold : value <= -kAxisThreshold;
}
}  // namespace

GBInputBinding g_keyboard_bindings[GB_INPUT_ACTION_COUNT][2];
GBInputBinding g_controller_bindings[GB_INPUT_ACTION_COUNT][2];
// Pressed flags belong to a slot, not to a physical key. Releases are matched against the current
// binding, so code that changes a binding must also clear its flag, or it would stay set after the
// old key is let go.
bool g_keyboard_binding_pressed[GB_INPUT_ACTION_COUNT][2];
bool g_controller_button_binding_pressed[GB_INPUT_ACTION_COUNT][2];
bool g_controller_axis_binding_pressed[GB_INPUT_ACTION_COUNT][2];
// Last known position of each axis, kept so that bindings can be evaluated again without a new
// motion event.
int16_t g_controller_axis_values[6];
// Active-low like the joypad itself: 0xFF means nothing is held. The manual pair is what the
// player holds, the script pair is a separate source that update_effective_joypad_state merges in.
uint8_t g_manual_joypad_dpad = 0xFF;
uint8_t g_manual_joypad_buttons = 0xFF;
uint8_t g_script_joypad_dpad = 0xFF;
uint8_t g_script_joypad_buttons = 0xFF;
// While this is false the device, action and slot below have no meaning; cancel_binding_capture
// leaves the old action number in place.
bool g_binding_capture_active = false;
GBBindingCaptureDevice g_binding_capture_device = GB_CAPTURE_NONE;
int g_binding_capture_action = 0;
int g_binding_capture_slot = 0;
SDL_GameController* g_controller = nullptr;
std::string g_controller_name;
int g_controller_type = 0;
// Column for button labels: 0 generic, 1 Xbox, 2 PlayStation, 3 Nintendo.
int g_controller_label_profile = 0;

// Bindings hold their defaults from program start, before any preferences load.
static const bool s_bindings_initialised = [] {
  std::memcpy(g_keyboard_bindings, kDefaultKeyboard, sizeof g_keyboard_bindings);
  std::memcpy(g_controller_bindings, kDefaultController, sizeof g_controller_bindings);
  return true;
}();

// Restores both tables and forgets what is held, since the flags described the bindings that have
// just been replaced.
void set_default_input_bindings() {
  std::memcpy(g_keyboard_bindings, kDefaultKeyboard, sizeof g_keyboard_bindings);
  std::memcpy(g_controller_bindings, kDefaultController, sizeof g_controller_bindings);
  std::memset(g_keyboard_binding_pressed, 0, sizeof g_keyboard_binding_pressed);
  std::memset(g_controller_button_binding_pressed, 0, sizeof g_controller_button_binding_pressed);
  std::memset(g_controller_axis_binding_pressed, 0, sizeof g_controller_axis_binding_pressed);
  // A stick that is still pushed counts as centred until its next motion event.
  std::memset(g_controller_axis_values, 0, sizeof g_controller_axis_values);
  reset_runtime_action_state();
  g_fast_forward_active = false;
}

const char* input_action_config_name(GBInputAction action) {
  // An out-of-range action yields the first name, "right", so the result is never null.
  if (action < 0 || action >= GB_INPUT_ACTION_COUNT) return kActionConfigNames[0];
  return kActionConfigNames[action];
}

// Rebuilds the bytes from nothing held instead of editing them, so two slots on one action work:
// letting go of one leaves the action pressed while the other is down. Actions 0 to 3 become
// direction bits 0 to 3, actions 4 to 7 become button bits 0 to 3.
void update_effective_joypad_state() {
  uint8_t dpad = 0xFF;
  uint8_t buttons = 0xFF;
  for (int i = 0; i < 8; ++i) {
    // Touch input is dropped while the menu is open; keyboard and controller flags are not
    // filtered here.
    bool active = touch_controls::pressed(i) && !g_show_menu;
    for (int slot = 0; slot < 2; ++slot) {
      active = active || g_keyboard_binding_pressed[i][slot] ||
               g_controller_button_binding_pressed[i][slot] ||
               g_controller_axis_binding_pressed[i][slot];
    }
    if (!active) continue;
    if (i < 4) {
      // Pressing clears a bit: Left is action 1, so 0xFF becomes 0xFD. For A, action 4, the other
      // branch clears bit 0 and gives 0xFE.
      dpad = static_cast<uint8_t>(dpad & ~(1u << i));
    } else {
      buttons = static_cast<uint8_t>(buttons & ~(1u << (i - 4)));
    }
  }
  g_manual_joypad_dpad = dpad;
  g_manual_joypad_buttons = buttons;
  // With active-low bytes, AND means that either source can press: a manual 0xFD and a script 0xFB
  // give 0xF9, with Left and Up both held.
  g_joypad_dpad = static_cast<uint8_t>(dpad & g_script_joypad_dpad);
  g_joypad_buttons = static_cast<uint8_t>(buttons & g_script_joypad_buttons);
}

// Updates every slot bound to the key, as one key may serve several actions. It sets flags only;
// the joypad bytes change at the next update_effective_joypad_state.
void apply_key_binding(int scancode, bool down) {
  for (int a = 0; a < GB_INPUT_ACTION_COUNT; ++a) {
    for (int slot = 0; slot < 2; ++slot) {
      const GBInputBinding& b = g_keyboard_bindings[a][slot];
      if (b.type == GB_BINDING_KEY && b.code == scancode) g_keyboard_binding_pressed[a][slot] = down;
    }
  }
}

// Works like apply_key_binding but has its own flag table, so a button release cannot undo an axis
// press.
void apply_controller_button_binding(int button_code, bool down) {
  for (int a = 0; a < GB_INPUT_ACTION_COUNT; ++a) {
    for (int slot = 0; slot < 2; ++slot) {
      const GBInputBinding& b = g_controller_bindings[a][slot];
      if (b.type == GB_BINDING_BUTTON && b.code == button_code) {
        g_controller_button_binding_pressed[a][slot] = down;
      }
    }
  }
}

// Recomputes all axis flags from the stored values, which also releases them: a stick that jumps
// from left to right drops the one direction and sets the other in a single pass.
void reevaluate_controller_axis_bindings() {
  for (int a = 0; a < GB_INPUT_ACTION_COUNT; ++a) {
    for (int slot = 0; slot < 2; ++slot) {
      g_controller_axis_binding_pressed[a][slot] = axis_slot_pressed(g_controller_bindings[a][slot]);
    }
  }
}

void apply_controller_axis(int axis, int16_t value) {
  if (axis >= 0 && axis < 6) g_controller_axis_values[axis] = value;
  reevaluate_controller_axis_bindings();
}

// Must run after the joypad bytes are updated, with the bytes from before the update as arguments;
// otherwise there is no difference to find.
void request_joypad_interrupt_on_new_press(GBContext* ctx, uint8_t old_dpad, uint8_t old_buttons) {
  if (!ctx || !ctx->io) return;
  // Keeps bits that were 1 (released) and are now 0 (pressed). An old 0xFF and a new 0xFE give
  // 0x01; a button that was already held gives 0.
  const uint8_t new_dpad = static_cast<uint8_t>(old_dpad & ~g_joypad_dpad & 0x0F);
  const uint8_t new_buttons = static_cast<uint8_t>(old_buttons & ~g_joypad_buttons & 0x0F);
  const uint8_t p1 = ctx->io[0];
  // P1 selects a button group by a low bit, bit 4 for directions and bit 5 for buttons. A press in
  // a group the game has not selected raises no interrupt.
  const bool dpad_selected = (p1 & 0x10) == 0;
  const bool buttons_selected = (p1 & 0x20) == 0;
  if ((dpad_selected && new_dpad) || (buttons_selected && new_buttons)) {
    // Bit 4 of the interrupt flag register is the joypad interrupt. Clearing halted as well lets a
    // CPU that waits in HALT run on.
    ctx->io[0x0F] = static_cast<uint8_t>(ctx->io[0x0F] | 0x10);
    ctx->halted = 0;
  }
}

// Hands new presses to the port while it captures input, then hides the joypad from the game.
// Returns 1 if the input was captured and 0 if the joypad bytes were left alone.
int dispatch_captured_port_input(GBContext* ctx, uint8_t previous_dpad, uint8_t previous_buttons) {
  if (!ctx) return 0;
  GBPortSnapshot snapshot{};
  gbrt_port_snapshot(&snapshot, ctx);
  if (!snapshot.input_captured) return 0;
  struct Forward {
    bool dpad;
    int bit;
    uint32_t type;
  };
  // Right, left, up, down, A, B; Select and Start stay with the game.
  static const Forward kForward[] = {{true, 0, 5}, {true, 1, 4}, {true, 2, 2},
                                     {true, 3, 3}, {false, 0, 6}, {false, 1, 7}};
  for (const Forward& f : kForward) {
    const uint8_t previous = f.dpad ? previous_dpad : previous_buttons;
    const uint8_t now = f.dpad ? g_joypad_dpad : g_joypad_buttons;
    const uint8_t mask = static_cast<uint8_t>(1u << f.bit);
    // Sends the press edge only, so a held button does not repeat. For Up the mask is 0x04: a
    // previous 0xFF and a current 0xFB send one event of type 2.
    if ((previous & mask) && !(now & mask)) {
      GBPortInputEvent event{};
      event.type = f.type;
      event.pressed = true;
      gbrt_port_input(ctx, &event);
    }
  }
  // Has to follow the loop, which still reads these bytes. The manual bytes stay as they are, so
  // the next update_effective_joypad_state brings back whatever is still held.
  g_joypad_dpad = 0xFF;
  g_joypad_buttons = 0xFF;
  return 1;
}

void cancel_binding_capture() {
  g_binding_capture_active = false;
  g_binding_capture_device = GB_CAPTURE_NONE;
  g_binding_capture_slot = 0;
}

// Stores the captured input in the armed slot, applies it and saves the preferences. The capture
// ends in any case, even when the action or slot is out of range and nothing is stored.
void commit_binding_capture(const GBInputBinding& binding) {
  const int action = g_binding_capture_action;
  const int slot = g_binding_capture_slot;
  if (g_binding_capture_active && (slot == 0 || slot == 1) && action >= 0 &&
      action < GB_INPUT_ACTION_COUNT) {
    if (g_binding_capture_device == GB_CAPTURE_KEYBOARD) {
      g_keyboard_bindings[action][slot] = binding;
      // The flag may still be set by the key bound before, whose release no longer matches this
      // slot.
      g_keyboard_binding_pressed[action][slot] = false;
    } else if (g_binding_capture_device == GB_CAPTURE_CONTROLLER) {
      g_controller_bindings[action][slot] = binding;
      g_controller_button_binding_pressed[action][slot] = false;
      g_controller_axis_binding_pressed[action][slot] = false;
      // Runs after the new binding is stored, so the flag follows the stored axis position under
      // that binding.
      reevaluate_controller_axis_bindings();
    }
    update_effective_joypad_state();
    save_runtime_preferences();
  }
  cancel_binding_capture();
}

// Returns true when the capture has used up the event and false when normal input handling should
// see it. Presses from the device that is not being captured are swallowed too, so they do not
// trigger actions meanwhile.
bool handle_binding_capture_event(const SDL_Event& event) {
  if (!g_binding_capture_active) return false;
  const bool keyboard = g_binding_capture_device == GB_CAPTURE_KEYBOARD;
  const bool controller = g_binding_capture_device == GB_CAPTURE_CONTROLLER;
  switch (event.type) {
    case SDL_KEYDOWN: {
      // Auto-repeat is ignored, so a key held down since before the capture does not bind itself.
      if (event.key.repeat || !keyboard) return true;
      const int sc = event.key.keysym.scancode;
      // These keys end the capture and therefore cannot be bound through it; the Guide button
      // plays the same part for controllers.
      if (sc == SDL_SCANCODE_ESCAPE || sc == SDL_SCANCODE_AC_BACK) {
        cancel_binding_capture();
      } else {
        commit_binding_capture({GB_BINDING_KEY, static_cast<int16_t>(sc)});
      }
      return true;
    }
    case SDL_KEYUP:
    case SDL_CONTROLLERBUTTONUP:
      // Releases still reach the bindings: a key held when the capture began
      // would otherwise stay pressed after it is let go.
      return false;
    case SDL_CONTROLLERBUTTONDOWN:
      if (!controller) return true;
      if (event.cbutton.button == SDL_CONTROLLER_BUTTON_GUIDE) {
        cancel_binding_capture();
      } else {
        commit_binding_capture({GB_BINDING_BUTTON, static_cast<int16_t>(event.cbutton.button)});
      }
      return true;
    case SDL_CONTROLLERAXISMOTION:
      if (!controller) return true;
      // Smaller movements are swallowed without ending the capture, so a drifting stick does not
      // get bound. The sign of the value decides which direction is stored.
      if (event.caxis.value >= kAxisThreshold) {
        commit_binding_capture({GB_BINDING_AXIS_POSITIVE, static_cast<int16_t>(event.caxis.axis)});
      } else if (event.caxis.value <= -kAxisThreshold) {
        commit_binding_capture({GB_BINDING_AXIS_NEGATIVE, static_cast<int16_t>(event.caxis.axis)});
      }
      return true;
    default:
      return false;
  }
}

// Zeroes the axis values along with the flags; otherwise the next
// reevaluate_controller_axis_bindings would set the flags again from the old positions.
void clear_controller_input_state() {
  std::memset(g_controller_button_binding_pressed, 0, sizeof g_controller_button_binding_pressed);
  std::memset(g_controller_axis_binding_pressed, 0, sizeof g_controller_axis_binding_pressed);
  std::memset(g_controller_axis_values, 0, sizeof g_controller_axis_values);
}

// Also valid with no controller open, when it just resets the state. Input is cleared because a
// closed pad sends no more releases, but the joypad bytes need a separate update.
void close_controller() {
  if (g_controller) SDL_GameControllerClose(g_controller);
  g_controller = nullptr;
  clear_controller_input_state();
  g_controller_name.clear();
  g_controller_type = 0;
  g_controller_label_profile = 0;
}

bool string_contains_case_insensitive(const char* text, const char* word) {
  // Null or empty text never matches, so callers can pass a controller name without checking it.
  if (!text || !word || !*text || !*word) return false;
  std::string t(text), w(word);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // non-ASCII bytes.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t.find(w) != std::string::npos;
}

bool controller_name_is_keyboard_like(const char* name) {
  return string_contains_case_insensitive(name, "qwerty") ||
         string_contains_case_insensitive(name, "keyboard") ||
         string_contains_case_insensitive(name, "keypad");
}

// Keeps a pad that is already open; to switch pads, close_controller has to run first.
void open_first_available_controller() {
  if (g_controller) return;
  const int count = SDL_NumJoysticks();
  for (int i = 0; i < count; ++i) {
    if (!SDL_IsGameController(i)) continue;
    SDL_GameController* pad = SDL_GameControllerOpen(i);
    if (!pad) continue;
    // Some keyboards register as game controllers. They are closed again and the search goes on
    // with the next device.
    if (controller_name_is_keyboard_like(SDL_GameControllerName(pad))) {
      SDL_GameControllerClose(pad);
      continue;
    }
    // Must come before the assignment below, because close_controller sets g_controller to null.
    // The update after it releases anything the former pad still held.
    close_controller();
    update_effective_joypad_state();
    g_controller = pad;
    refresh_controller_profile();
    return;
  }
}

// Picks the label column, by type where the type settles it and by name otherwise. Type 4 gives 2
// at once; type 0 with the name "PS4 Controller" matches "ps4" and also gives 2.
int controller_profile_for(int type, const char* name) {
  switch (type) {
    case 1: case 2: case 8: case 9: case 10: return 1;
    case 3: case 4: case 7: return 2;
    case 5: case 11: case 12: case 13: return 3;
    default: break;
  }
  static const char* const kXbox[] = {"xbox", "xinput", "stadia", "luna",
                                      "shield", "kishi", "odin", "retroid"};
  static const char* const kPlay[] = {"playstation", "dualshock", "dualsense", "ps3", "ps4", "ps5"};
  static const char* const kNintendo[] = {"switch", "joy-con", "joycon", "nintendo"};
  // The lists are tried in order, so a name with words from two of them takes the first. A null
  // name matches none and ends at 0, the generic labels.
  for (const char* w : kXbox) if (string_contains_case_insensitive(name, w)) return 1;
  for (const char* w : kPlay) if (string_contains_case_insensitive(name, w)) return 2;
  for (const char* w : kNintendo) if (string_contains_case_insensitive(name, w)) return 3;
  return 0;
}

const char* controller_type_name(int type) {
  static const char* const kNames[] = {
      "Unknown", "Xbox 360", "Xbox One", "PlayStation 3", "PlayStation 4",
      "Nintendo Switch Pro", "Virtual", "PlayStation 5", "Luna", "Stadia",
      "NVIDIA Shield", "Joy-Con Left", "Joy-Con Right", "Joy-Con Pair"};
  // The limit is the last index of kNames and has to grow with the list.
  if (type < 0 || type > 13) return "Unknown";
  return kNames[type];
}

void refresh_controller_profile() {
  if (!g_controller) {
    g_controller_name.clear();
    g_controller_type = 0;
    g_controller_label_profile = 0;
    return;
  }
  g_controller_type = static_cast<int>(SDL_GameControllerGetType(g_controller));
  const char* name = SDL_GameControllerName(g_controller);
  g_controller_label_profile = controller_profile_for(g_controller_type, name);
  // The fallback is for display only; the profile above is chosen from the name as SDL gives it.
  g_controller_name = (name && *name) ? name : "Controller";
  std::fprintf(stderr, "[SDL] Controller: %s [%s]\n", g_controller_name.c_str(),
               controller_type_name(g_controller_type));
}

std::string binding_display_label(const GBInputBinding& b) {
  switch (b.type) {
    case GB_BINDING_KEY: {
      const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(b.code));
      if (name && *name) return name;
      return "Scancode " + std::to_string(b.code);
    }
    case GB_BINDING_BUTTON: {
      // Columns: generic, Xbox, PlayStation, Nintendo.
      static const char* const kFaceLabels[7][4] = {
          {"South / Bottom", "A (Bottom)", "Cross (Bottom)", "B (Bottom)"},
          {"East / Right", "B (Right)", "Circle (Right)", "A (Right)"},
          {"West Face", "West Face", "West Face", "West Face"},
          {"North Face", "North Face", "North Face", "North Face"},
          {"Back / Select", "View / Back", "Create / Share", "-"},
          {"Guide / Home", "Xbox / Guide", "PS", "Home"},
          {"Start", "Menu / Start", "Options", "+"},
      };
      static const char* const kShoulders[2][4] = {{"Left Shoulder", "LB", "L1", "L"},
                                                   {"Right Shoulder", "RB", "R1", "R"}};
      // Indexed by code minus 7: button 12 is entry 5, "D-Pad Down". The two null entries are
      // codes 9 and 10, which the shoulder table answers first.
      static const char* const kOthers[] = {"Left Stick Click", "Right Stick Click", nullptr,
                                            nullptr, "D-Pad Up", "D-Pad Down", "D-Pad Left",
                                            "D-Pad Right"};
      int profile = g_controller_label_profile;
      // An unknown profile falls back to the generic column, so it cannot index past a row.
      if (profile < 0 || profile > 3) profile = 0;
      if (b.code >= 0 && b.code <= 6) return kFaceLabels[b.code][profile];
      if (b.code == 9 || b.code == 10) return kShoulders[b.code - 9][profile];
      if (b.code >= 7 && b.code <= 14 && kOthers[b.code - 7]) return kOthers[b.code - 7];
      return "Controller Button";
    }
    case GB_BINDING_AXIS_POSITIVE: {
      static const char* const kPos[] = {"Left Stick Right", "Left Stick Down", "Right Stick Right",
                                         "Right Stick Down", "Left Trigger", "Right Trigger"};
      return (b.code >= 0 && b.code < 6) ? kPos[b.code] : "Axis +";
    }
    case GB_BINDING_AXIS_NEGATIVE: {
      static const char* const kNeg[] = {"Left Stick Left", "Left Stick Up", "Right Stick Left",
                                         "Right Stick Up", "Left Trigger", "Right Trigger"};
      return (b.code >= 0 && b.code < 6) ? kNeg[b.code] : "Axis -";
    }
    default:
      return "Unbound";
  }
}

// Writes the text form of a binding, such as "axis:1:-" for the left stick pushed up. Output that
// does not fit is cut short but still terminated.
void binding_to_config_value(const GBInputBinding& b, char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  switch (b.type) {
    case GB_BINDING_KEY: std::snprintf(out, out_size, "key:%d", b.code); break;
    case GB_BINDING_BUTTON: std::snprintf(out, out_size, "button:%d", b.code); break;
    case GB_BINDING_AXIS_POSITIVE: std::snprintf(out, out_size, "axis:%d:+", b.code); break;
    case GB_BINDING_AXIS_NEGATIVE: std::snprintf(out, out_size, "axis:%d:-", b.code); break;
    default: std::snprintf(out, out_size, "none"); break;
  }
}

// The table must be the global one that belongs to the device, because captures and pressed flags
// go to the globals. first_action must not be negative; the upper end is limited by the loop.
void render_binding_editor(const char* title, GBBindingCaptureDevice device,
                           GBInputBinding table[][2], int first_action, int end_action) {
  ImGui::TextDisabled("%s", title);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float clear_width = ImGui::CalcTextSize("Clear").x + style.FramePadding.x * 2.0f + 12.0f;
  const float spacing = style.ItemSpacing.x;
  // ImGui derives widget identity from labels. The pushed title, action and slot keep the many
  // "Clear" buttons and equal binding labels apart.
  ImGui::PushID(title);
  for (int action = first_action; action < end_action && action < GB_INPUT_ACTION_COUNT; ++action) {
    ImGui::PushID(action);
    const float avail = ImGui::GetContentRegionAvail().x;
    const bool wide = avail >= 720.0f;
    float slot_width;
    if (wide) {
      // In the wide layout names take 26 % of the row and both slots share the rest. With 1000
      // available, a clear width of 60 and spacing of 8, a slot gets (740 - 120 - 32) / 2 = 294.
      slot_width = (avail * 0.74f - 2.0f * clear_width - 4.0f * spacing) / 2.0f;
    } else {
      slot_width = avail - clear_width - spacing;
    }
    if (slot_width < 120.0f) slot_width = 120.0f;
    ImGui::TextUnformatted(g_input_action_names[action]);
    for (int slot = 0; slot < 2; ++slot) {
      ImGui::PushID(slot);
      if (wide) {
        ImGui::SameLine(slot == 0 ? avail * 0.26f : 0.0f);
      }
      const bool capturing = g_binding_capture_active && g_binding_capture_device == device &&
                             g_binding_capture_action == action && g_binding_capture_slot == slot;
      const std::string label = capturing ? "Press Input..." : binding_display_label(table[action][slot]);
      // Only arms the capture; the binding changes when handle_binding_capture_event receives the
      // next input. Clicking another slot meanwhile moves the capture there.
      if (ImGui::Button(label.c_str(), ImVec2(slot_width, 0.0f))) {
        g_binding_capture_active = true;
        g_binding_capture_device = device;
        g_binding_capture_action = action;
        g_binding_capture_slot = slot;
      }
      ImGui::SameLine();
      if (ImGui::Button("Clear", ImVec2(clear_width, 0.0f))) {
        table[action][slot] = {GB_BINDING_NONE, 0};
        if (device == GB_CAPTURE_KEYBOARD) {
          // An empty slot matches no release event, so a flag left set here would hold the action
          // down.
          g_keyboard_binding_pressed[action][slot] = false;
        } else {
          g_controller_button_binding_pressed[action][slot] = false;
          g_controller_axis_binding_pressed[action][slot] = false;
          reevaluate_controller_axis_bindings();
        }
        update_effective_joypad_state();
        save_runtime_preferences();
      }
      ImGui::PopID();
    }
    ImGui::PopID();
  }
  ImGui::PopID();
}
