// Bindings to joypad nibbles, axis thresholds, the joypad interrupt on new
// presses, the effective joypad from every source, and binding capture.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "input_events.h"
#include "platform/host_internal.h"
#include "platform/touch_controls.h"
#include "runtime/gbrt.h"

namespace {
// The direction is carried by the event type alone, and the pad ID stays zero. The tests pass
// these events straight to handle_runtime_event, so no controller has to be open.
SDL_Event button_event(int button, bool down) {
  SDL_Event e = {};
  e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
  e.cbutton.button = static_cast<Uint8>(button);
  return e;
}

// Bindings, pressed states and joypad bytes are globals that outlive a test, so each test begins
// from the defaults with nothing held. In the joypad bytes a set bit means released, so 0xFF is
// idle.
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_default_input_bindings();
    // EffectiveJoypadIsTheUnionOfAllSources ends with the script still holding 0xF7. Without this
    // line START would stay held in whichever test runs next.
    g_script_joypad_dpad = g_script_joypad_buttons = 0xFF;
    g_show_menu = false;
    cancel_binding_capture();
    // This comes last because it computes the joypad bytes from the sources reset above.
    update_effective_joypad_state();
  }
};
}  // namespace

TEST_F(InputTest, DefaultKeysReachTheirJoypadBit) {
  struct Case {
    int scancode;
    uint8_t dpad;
    uint8_t buttons;
  };
  // Bits 0 to 3 are right, left, up and down in the d-pad byte, and A, B, Select and Start in the
  // button byte. Up is bit 2, so 0xFF without 0x04 gives 0xFB. Tab and Q must leave both bytes
  // idle.
  const Case cases[] = {
      {SDL_SCANCODE_RIGHT, 0xFE, 0xFF}, {SDL_SCANCODE_D, 0xFE, 0xFF},
      {SDL_SCANCODE_LEFT, 0xFD, 0xFF},  {SDL_SCANCODE_A, 0xFD, 0xFF},
      {SDL_SCANCODE_UP, 0xFB, 0xFF},    {SDL_SCANCODE_W, 0xFB, 0xFF},
      {SDL_SCANCODE_DOWN, 0xF7, 0xFF},  {SDL_SCANCODE_S, 0xF7, 0xFF},
      {SDL_SCANCODE_Z, 0xFF, 0xFE},     {SDL_SCANCODE_J, 0xFF, 0xFE},
      {SDL_SCANCODE_X, 0xFF, 0xFD},     {SDL_SCANCODE_K, 0xFF, 0xFD},
      {SDL_SCANCODE_BACKSPACE, 0xFF, 0xFB}, {SDL_SCANCODE_RSHIFT, 0xFF, 0xFB},
      {SDL_SCANCODE_RETURN, 0xFF, 0xF7}, {SDL_SCANCODE_TAB, 0xFF, 0xFF},
      {SDL_SCANCODE_Q, 0xFF, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scancode);
    // The result is true for the unbound Q as well, so it does not tell whether a binding matched.
    ASSERT_TRUE(handle_runtime_event(key_event(c.scancode, true), nullptr));
    EXPECT_EQ(g_joypad_dpad, c.dpad);
    EXPECT_EQ(g_joypad_buttons, c.buttons);
    handle_runtime_event(key_event(c.scancode, false), nullptr);
    EXPECT_EQ(g_joypad_dpad, 0xFF);
    EXPECT_EQ(g_joypad_buttons, 0xFF);
  }
}

TEST_F(InputTest, DefaultControllerButtonsReachTheirJoypadBit) {
  struct Case {
    int button;
    uint8_t dpad;
    uint8_t buttons;
  };
  // The face buttons are matched by position, not by letter: SDL's B is the right-hand button and
  // presses the game's A (0xFE), while SDL's A at the bottom presses B (0xFD).
  const Case cases[] = {
      {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0xFE, 0xFF}, {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0xFD, 0xFF},
      {SDL_CONTROLLER_BUTTON_DPAD_UP, 0xFB, 0xFF},    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0xF7, 0xFF},
      {SDL_CONTROLLER_BUTTON_B, 0xFF, 0xFE},          {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0xFF, 0xFE},
      {SDL_CONTROLLER_BUTTON_A, 0xFF, 0xFD},          {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0xFF, 0xFD},
      {SDL_CONTROLLER_BUTTON_BACK, 0xFF, 0xFB},       {SDL_CONTROLLER_BUTTON_START, 0xFF, 0xF7},
      {SDL_CONTROLLER_BUTTON_X, 0xFF, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    handle_runtime_event(button_event(c.button, true), nullptr);
    EXPECT_EQ(g_joypad_dpad, c.dpad);
    EXPECT_EQ(g_joypad_buttons, c.buttons);
    handle_runtime_event(button_event(c.button, false), nullptr);
    // The AND is 0xFF only if both bytes are, so one check covers the d-pad and the buttons.
    EXPECT_EQ(g_joypad_dpad & g_joypad_buttons, 0xFF);
  }
}

TEST_F(InputTest, GuideTogglesTheMenuAndNeverReachesBindings) {
  // Binding Guide to A makes a leak visible: if the press reached the bindings, the button byte
  // would be 0xFE.
  g_controller_bindings[GB_INPUT_A][0] = {GB_BINDING_BUTTON, SDL_CONTROLLER_BUTTON_GUIDE};
  handle_runtime_event(button_event(SDL_CONTROLLER_BUTTON_GUIDE, true), nullptr);
  EXPECT_TRUE(g_show_menu);
  EXPECT_EQ(g_joypad_buttons, 0xFF);
  // Only the press toggles; if the release did too, the menu would close again at once.
  handle_runtime_event(button_event(SDL_CONTROLLER_BUTTON_GUIDE, false), nullptr);
  EXPECT_TRUE(g_show_menu);
}

TEST_F(InputTest, AxisThresholds) {
  struct Case {
    int axis;
    int value;
    uint8_t dpad;
  };
  // The threshold includes 16000 in both directions, and 15999 is still idle. The extremes 32767
  // and -32768 are covered because the negative one has no positive counterpart in 16 bits. Axis 2
  // has no default binding, so even full travel presses nothing.
  const Case cases[] = {
      {0, 16000, 0xFE},  {0, 15999, 0xFF}, {0, -16000, 0xFD}, {0, -15999, 0xFF},
      {1, -16000, 0xFB}, {1, -15999, 0xFF}, {1, 16000, 0xF7}, {1, 32767, 0xF7},
      {1, -32768, 0xFB}, {2, 32767, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "axis " << c.axis << " value " << c.value);
    handle_runtime_event(axis_event(c.axis, c.value), nullptr);
    EXPECT_EQ(g_joypad_dpad, c.dpad);
    // Centring the axis releases the direction, so the next case does not start with it held.
    handle_runtime_event(axis_event(c.axis, 0), nullptr);
    EXPECT_EQ(g_joypad_dpad, 0xFF);
  }
}

TEST_F(InputTest, StickReleaseIsSeenEvenAfterAnotherAxisMoved) {
  handle_runtime_event(axis_event(0, 20000), nullptr);
  EXPECT_EQ(g_joypad_dpad, 0xFE);
  // Motion on another axis must not disturb the held direction, nor make the handler lose track of
  // it. The later fall to 15000 on axis 0 is then still seen as a release, although the stick has
  // not returned to the centre.
  handle_runtime_event(axis_event(3, 12345), nullptr);
  EXPECT_EQ(g_joypad_dpad, 0xFE);
  handle_runtime_event(axis_event(0, 15000), nullptr);
  EXPECT_EQ(g_joypad_dpad, 0xFF);
}

TEST_F(InputTest, EffectiveJoypadIsTheUnionOfAllSources) {
  // The key and the pad both hold right. A direction is released only when the last source lets
  // go, so dropping the key changes nothing yet.
  handle_runtime_event(key_event(SDL_SCANCODE_RIGHT, true), nullptr);
  handle_runtime_event(button_event(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true), nullptr);
  handle_runtime_event(key_event(SDL_SCANCODE_RIGHT, false), nullptr);
  EXPECT_EQ(g_joypad_dpad, 0xFE) << "the controller still holds right";
  handle_runtime_event(button_event(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, false), nullptr);
  EXPECT_EQ(g_joypad_dpad, 0xFF);

  // Two keys bound to one action: releasing one keeps it held.
  handle_runtime_event(key_event(SDL_SCANCODE_Z, true), nullptr);
  handle_runtime_event(key_event(SDL_SCANCODE_J, true), nullptr);
  handle_runtime_event(key_event(SDL_SCANCODE_Z, false), nullptr);
  EXPECT_EQ(g_joypad_buttons, 0xFE);
  handle_runtime_event(key_event(SDL_SCANCODE_J, false), nullptr);
  EXPECT_EQ(g_joypad_buttons, 0xFF);

  // Scripted input is ANDed in: nothing can release what a script holds.
  g_script_joypad_buttons = 0xF7;
  handle_runtime_event(key_event(SDL_SCANCODE_Z, true), nullptr);
  // The script holds Start (0xF7) and the key holds A (0xFE): 0xF7 & 0xFE = 0xF6. The manual byte
  // keeps the player's own input apart, so it shows A alone.
  EXPECT_EQ(g_joypad_buttons, 0xF6);
  EXPECT_EQ(g_manual_joypad_buttons, 0xFE);
  handle_runtime_event(key_event(SDL_SCANCODE_Z, false), nullptr);
  EXPECT_EQ(g_joypad_buttons, 0xF7);
  EXPECT_EQ(gb_platform_get_joypad(), 0xF7);
}

TEST_F(InputTest, OneKeyBoundToSeveralActionsPressesAll) {
  // Z is already A's default key, so it now serves two actions. Both bits clear: 0xFF without 0x01
  // and 0x02 is 0xFC.
  g_keyboard_bindings[GB_INPUT_B][1] = {GB_BINDING_KEY, SDL_SCANCODE_Z};
  handle_runtime_event(key_event(SDL_SCANCODE_Z, true), nullptr);
  EXPECT_EQ(g_joypad_buttons, 0xFC);
  // Auto-repeat counts as held.
  handle_runtime_event(key_event(SDL_SCANCODE_Z, true, true), nullptr);
  EXPECT_EQ(g_joypad_buttons, 0xFC);
}

TEST_F(InputTest, JoypadInterruptOnlyForNewPressesOfASelectedGroup) {
  struct Case {
    uint8_t p1;
    int scancode;
    bool repeat;
    bool interrupt;
  };
  // P1 selects a group with a cleared bit: bit 4 for the d-pad and bit 5 for the buttons. So 0x20
  // selects the d-pad, 0x10 the buttons, 0x00 both and 0x30 neither. A press in a group that is
  // not selected must raise nothing.
  const Case cases[] = {
      {0x20, SDL_SCANCODE_UP, false, true},   // d-pad selected
      {0x10, SDL_SCANCODE_UP, false, false},  // only buttons selected
      {0x10, SDL_SCANCODE_Z, false, true},
      {0x20, SDL_SCANCODE_Z, false, false},
      {0x00, SDL_SCANCODE_RETURN, false, true},
      {0x30, SDL_SCANCODE_RETURN, false, false},
      {0x00, SDL_SCANCODE_Z, true, false},  // a repeat is no new press
      {0x00, SDL_SCANCODE_Q, false, false}, // unbound key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "P1 " << int(c.p1) << " key " << c.scancode);
    // No case releases its key, so the bindings are set again and the joypad recomputed before the
    // next press is judged.
    set_default_input_bindings();
    update_effective_joypad_state();
    FakeMachine m;
    m.ctx.io[0] = c.p1;
    // 0xE0 sets only the unused upper bits of the interrupt flags. The joypad request, 0x10,
    // starts clear, so finding it set afterwards means the key press raised it.
    m.ctx.io[0x0F] = 0xE0;
    m.ctx.halted = 1;
    handle_runtime_event(key_event(c.scancode, true, c.repeat), &m.ctx);
    EXPECT_EQ((m.ctx.io[0x0F] & 0x10) != 0, c.interrupt);
    // The halted CPU wakes exactly when the interrupt is requested; an ignored press must leave it
    // asleep.
    EXPECT_EQ(m.ctx.halted == 0, c.interrupt);
  }
}

TEST_F(InputTest, ReleasesAndHeldButtonsRequestNoInterrupt) {
  FakeMachine m;
  // Both groups are selected, so a missing request below cannot be put down to the selection.
  m.ctx.io[0] = 0x00;
  handle_runtime_event(key_event(SDL_SCANCODE_Z, true), &m.ctx);
  // The press has just raised the request, so it is cleared by hand to show whether the release
  // raises another.
  m.ctx.io[0x0F] = 0;
  handle_runtime_event(key_event(SDL_SCANCODE_Z, false), &m.ctx);
  EXPECT_EQ(m.ctx.io[0x0F], 0);
  // A second source pressing an already pressed button is no new press.
  handle_runtime_event(key_event(SDL_SCANCODE_Z, true), &m.ctx);
  m.ctx.io[0x0F] = 0;
  // J is the second key for A, whose bit Z has already cleared. The joypad byte does not change,
  // so there is no falling edge to report.
  handle_runtime_event(key_event(SDL_SCANCODE_J, true), &m.ctx);
  EXPECT_EQ(m.ctx.io[0x0F], 0);
  // Axis motion checks on every event.
  handle_runtime_event(axis_event(0, 30000), &m.ctx);
  EXPECT_EQ(m.ctx.io[0x0F], 0x10);
}

TEST_F(InputTest, FixedKeysNeverBecomePressed) {
  // Escape is given a binding on purpose: its fixed use must win, leaving both the joypad byte and
  // the pressed flag of that slot untouched.
  g_keyboard_bindings[GB_INPUT_START][1] = {GB_BINDING_KEY, SDL_SCANCODE_ESCAPE};
  handle_runtime_event(key_event(SDL_SCANCODE_ESCAPE, true), nullptr);
  EXPECT_TRUE(g_show_menu);
  EXPECT_EQ(g_joypad_buttons, 0xFF);
  EXPECT_FALSE(g_keyboard_binding_pressed[GB_INPUT_START][1]);
  handle_runtime_event(key_event(SDL_SCANCODE_ESCAPE, true, true), nullptr);
  EXPECT_TRUE(g_show_menu) << "a held Escape toggles once";
  handle_runtime_event(key_event(SDL_SCANCODE_ESCAPE, false), nullptr);
  // AC_BACK, the Android back key, toggles the same menu, so here it closes what Escape opened.
  handle_runtime_event(key_event(SDL_SCANCODE_AC_BACK, true), nullptr);
  EXPECT_FALSE(g_show_menu);
}

TEST_F(InputTest, MenuKeepsKeyboardButHidesTouch) {
  TouchWindow window(1280, 720);
  touch_controls::set_enabled(true);
  // A finger on Start (its pill is centred at 719.56, 675 on 1280x720).
  handle_runtime_event(window.down(1, 719.56f, 675.0f), nullptr);
  EXPECT_EQ(g_joypad_buttons, 0xF7);
  // Setting the flag directly recomputes nothing, so the update is called by hand. The finger is
  // still down, yet Start reads as released while the menu is open; the key press after it still
  // gets through.
  g_show_menu = true;
  update_effective_joypad_state();
  EXPECT_EQ(g_joypad_buttons, 0xFF);
  handle_runtime_event(key_event(SDL_SCANCODE_Z, true), nullptr);
  EXPECT_EQ(g_joypad_buttons, 0xFE);
  // SetUp does not reset the touch setting, so it is turned off here to keep it out of later
  // tests.
  touch_controls::set_enabled(false);
  g_show_menu = false;
}

TEST_F(InputTest, KeyboardCapture) {
  // The capture is started by writing its state directly. Slot 1 is the second binding of the
  // action, so the default key in slot 0 is kept.
  g_binding_capture_active = true;
  g_binding_capture_device = GB_CAPTURE_KEYBOARD;
  g_binding_capture_action = GB_INPUT_A;
  g_binding_capture_slot = 1;
  handle_runtime_event(button_event(SDL_CONTROLLER_BUTTON_X, true), nullptr);  // ignored
  EXPECT_TRUE(g_binding_capture_active);
  handle_runtime_event(key_event(SDL_SCANCODE_P, true), nullptr);
  EXPECT_FALSE(g_binding_capture_active);
  EXPECT_EQ(g_keyboard_bindings[GB_INPUT_A][1].type, GB_BINDING_KEY);
  EXPECT_EQ(g_keyboard_bindings[GB_INPUT_A][1].code, SDL_SCANCODE_P);
  // P is bound to A from this moment, so passing the same press on to the bindings would have
  // given 0xFE.
  EXPECT_EQ(g_joypad_buttons, 0xFF) << "the capturing key press does not reach the game";

  // Action and slot are not set again. If Escape were stored instead of cancelling, it would
  // replace P, which the last check rules out.
  g_binding_capture_active = true;
  g_binding_capture_device = GB_CAPTURE_KEYBOARD;
  handle_runtime_event(key_event(SDL_SCANCODE_ESCAPE, true), nullptr);
  EXPECT_FALSE(g_binding_capture_active);
  EXPECT_FALSE(g_show_menu) << "Escape cancels the capture instead of toggling the menu";
  EXPECT_EQ(g_keyboard_bindings[GB_INPUT_A][1].code, SDL_SCANCODE_P);
}

TEST_F(InputTest, ControllerCapture) {
  g_binding_capture_active = true;
  g_binding_capture_device = GB_CAPTURE_CONTROLLER;
  g_binding_capture_action = GB_INPUT_SELECT;
  g_binding_capture_slot = 1;
  handle_runtime_event(key_event(SDL_SCANCODE_ESCAPE, true), nullptr);
  EXPECT_TRUE(g_binding_capture_active) << "Escape does nothing during a controller capture";
  EXPECT_FALSE(g_show_menu);
  // Capture uses the same threshold as play, so a slightly moved stick at 15999 does not end it.
  // At -16000 it commits, and the sign picks the negative binding type while the code holds just
  // the axis number.
  handle_runtime_event(axis_event(3, 15999), nullptr);
  EXPECT_TRUE(g_binding_capture_active);
  handle_runtime_event(axis_event(3, -16000), nullptr);
  EXPECT_FALSE(g_binding_capture_active);
  EXPECT_EQ(g_controller_bindings[GB_INPUT_SELECT][1].type, GB_BINDING_AXIS_NEGATIVE);
  EXPECT_EQ(g_controller_bindings[GB_INPUT_SELECT][1].code, 3);
  // A stored value would make the stick count as pushed once the capture is over, although no
  // motion was meant for the game.
  EXPECT_EQ(g_controller_axis_values[3], 0) << "capture motion is not stored";

  g_binding_capture_active = true;
  g_binding_capture_device = GB_CAPTURE_CONTROLLER;
  // Guide cancels a controller capture as Escape cancels a keyboard one, and the menu stays
  // closed.
  handle_runtime_event(button_event(SDL_CONTROLLER_BUTTON_GUIDE, true), nullptr);
  EXPECT_FALSE(g_binding_capture_active);
  EXPECT_FALSE(g_show_menu);
}

TEST(InputNames, ControllerProfilesAndLabels) {
  struct Case {
    int type;
    const char* name;
    int profile;
  };
  // In the first three rows the name says nothing useful, so the type alone settles the profile.
  // In the rows with type 0 the name has to decide, in any letter case, and a name without a known
  // word gives profile 0.
  const Case cases[] = {
      {5, "whatever", 3},           {1, nullptr, 1},  {7, "", 2},
      {0, "Generic USB Pad", 0},    {0, "8BitDo DualShock clone", 2},
      {6, "My XBOX pad", 1},        {14, "Nintendo thing", 3},
      {0, "joycon grip", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(controller_profile_for(c.type, c.name), c.profile);
  }
  // The same button code is labelled by profile: code 0 reads "B (Bottom)" under 3 and "South /
  // Bottom" under 0. Only the text changes, not the stored binding.
  g_controller_label_profile = 3;
  EXPECT_EQ(binding_display_label({GB_BINDING_BUTTON, 0}), "B (Bottom)");
  EXPECT_EQ(binding_display_label({GB_BINDING_BUTTON, 6}), "+");
  g_controller_label_profile = 0;
  EXPECT_EQ(binding_display_label({GB_BINDING_BUTTON, 0}), "South / Bottom");
  EXPECT_EQ(binding_display_label({GB_BINDING_BUTTON, 13}), "D-Pad Left");
  // Codes without a label of their own fall back to a generic text: button 20, axis 9, where just
  // the sign is kept, and scancode 1000, which is shown as its number.
  EXPECT_EQ(binding_display_label({GB_BINDING_BUTTON, 20}), "Controller Button");
  EXPECT_EQ(binding_display_label({GB_BINDING_AXIS_NEGATIVE, 1}), "Left Stick Up");
  EXPECT_EQ(binding_display_label({GB_BINDING_AXIS_POSITIVE, 9}), "Axis +");
  EXPECT_EQ(binding_display_label({GB_BINDING_KEY, 1000}), "Scancode 1000");
  EXPECT_EQ(binding_display_label({GB_BINDING_NONE, 0}), "Unbound");

  char value[64];
  // The saved form holds kind, number and sign, so axis 4 in the negative direction becomes
  // "axis:4:-". A type that has no saved form, 7 here, is written as "none".
  binding_to_config_value({GB_BINDING_AXIS_NEGATIVE, 4}, value, sizeof value);
  EXPECT_STREQ(value, "axis:4:-");
  binding_to_config_value({7, 1}, value, sizeof value);
  EXPECT_STREQ(value, "none");
  EXPECT_STREQ(input_action_config_name(static_cast<GBInputAction>(18)), "right");
  EXPECT_STREQ(input_action_config_name(GB_INPUT_TOGGLE_PORT_UI), "toggle_port_ui");
}

TEST(InputNames, KeyboardLikeDevices) {
  // The word may stand anywhere in the name and in any letter case. A null name counts as not
  // keyboard-like, which matters because SDL may have no name for a device.
  EXPECT_TRUE(controller_name_is_keyboard_like("USB KeyBoard Receiver"));
  EXPECT_TRUE(controller_name_is_keyboard_like("QWERTY dock"));
  EXPECT_TRUE(controller_name_is_keyboard_like("numeric KEYPAD"));
  EXPECT_FALSE(controller_name_is_keyboard_like("Virtual Pad"));
  EXPECT_FALSE(controller_name_is_keyboard_like(nullptr));
}

TEST_F(InputTest, KeyHeldWhenACaptureBeginsIsReleased) {
  // Both inputs go down before the capture starts. A capture takes over presses, but releases must
  // still reach the bindings, or right and B would stay held in the game after the player let go.
  // This applies to the pad as well, even though the capture is waiting for a key.
  handle_runtime_event(key_event(SDL_SCANCODE_RIGHT, true), nullptr);
  handle_runtime_event(button_event(SDL_CONTROLLER_BUTTON_A, true), nullptr);
  EXPECT_EQ(g_joypad_dpad, 0xFE);
  EXPECT_EQ(g_joypad_buttons, 0xFD);
  g_binding_capture_active = true;
  g_binding_capture_device = GB_CAPTURE_KEYBOARD;
  g_binding_capture_action = GB_INPUT_START;
  g_binding_capture_slot = 1;
  handle_runtime_event(key_event(SDL_SCANCODE_RIGHT, false), nullptr);
  handle_runtime_event(button_event(SDL_CONTROLLER_BUTTON_A, false), nullptr);
  EXPECT_TRUE(g_binding_capture_active) << "a release commits nothing";
  EXPECT_EQ(g_joypad_dpad, 0xFF);
  EXPECT_EQ(g_joypad_buttons, 0xFF);
  // The capture is still active because the releases did not end it, so it is cancelled here.
  cancel_binding_capture();
}
