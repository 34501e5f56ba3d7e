// Shortcut actions through the event handler: presses run once per press,
// speed changes restart the audio ring, and the save-state slots save, load,
// wrap and report, leaving the machine as it was when a load fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "counting_machine.h"
#include "file_bytes.h"
#include "input_events.h"
#include "platform/host_internal.h"
#include "platform/platform_audio.h"
#include "platform/platform_shortcuts.h"
#include "runtime/gbrt.h"

namespace fs = std::filesystem;

namespace {
// Feeds key and controller-axis events to handle_runtime_event and checks what they change: host
// globals, slot files and the fill of the audio ring. The globals outlive a test, so the fixture
// calls restore() both before and after each one, and gives each test a new temporary folder as
// persistence directory. Machine states are compared as the bytes of a save state, written under a
// name that no slot uses. Tests that need no machine pass a null context.
class ShortcutTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/gbhost_slots_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    ASSERT_TRUE(gb_platform_set_persistence_dir(dir.c_str()));
    restore();
  }
  void TearDown() override {
    restore();
    gb_platform_set_persistence_dir(nullptr);
    // With an error_code, a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Does not touch g_last_guest_framebuffer_valid or g_present_count; tests that check those set
  // them first.
  static void restore() {
    set_default_input_bindings();
    g_speed_percent = 100;
    g_max_speed_mode = false;
    g_show_menu = g_show_overlay = false;
    g_audio_muted = false;
    g_savestate_slot = 0;
    g_savestate_status.clear();
    reset_audio_output_buffer(false);
  }
  // Takes the number shown to the user, one more than g_savestate_slot: index 9 is slot 10 and
  // "slot_test.state10".
  fs::path slot_file(int shown_slot) const { return dir / ("slot_test.state" + std::to_string(shown_slot)); }
  static void press(GBContext* ctx, SDL_Scancode key) {
    handle_runtime_event(key_event(key, true), ctx);
    handle_runtime_event(key_event(key, false), ctx);
  }
  // 64 frames in the ring, to see whether the next event empties it.
  static void fill_ring() {
    // Starting from an empty ring this leaves exactly 64 frames, the count some tests expect to
    // find untouched.
    for (int i = 0; i < 64; ++i) audio_ring_push(1, 1);
  }
  // The machine as a save state writes it.
  std::vector<uint8_t> snapshot(GBContext* ctx) const {
    const fs::path p = dir / "snapshot";
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(gb_context_save_state_file(ctx, p.c_str()));
    return read_all(p);
  }
};
}  // namespace

TEST_F(ShortcutTest, SaveRunsOncePerPressNotWhileHeld) {
  CountingMachine m;
  // Sent singly instead of through press(), since the key has to stay down for the repeats below.
  handle_runtime_event(key_event(SDL_SCANCODE_F5, true), m.ctx);
  ASSERT_TRUE(fs::exists(slot_file(1)));
  EXPECT_EQ(g_savestate_status, "Save slot 1 succeeded: " + slot_file(1).string());
  // With the file gone, any further save shows up as a new one.
  fs::remove(slot_file(1));
  for (int i = 0; i < 3; ++i) handle_runtime_event(key_event(SDL_SCANCODE_F5, true, true), m.ctx);
  EXPECT_FALSE(fs::exists(slot_file(1))) << "a held key saves once";
  handle_runtime_event(key_event(SDL_SCANCODE_F5, false), m.ctx);
  handle_runtime_event(key_event(SDL_SCANCODE_F5, true), m.ctx);
  EXPECT_TRUE(fs::exists(slot_file(1))) << "pressed again, saved again";
}

TEST_F(ShortcutTest, SlotsWrapBothWays) {
  struct Case {
    int slot;
    SDL_Scancode key;
    int expected;
    const char* status;
  };
  // Slots are counted from 0 inside and from 1 in the status, so F6 at index 0 wraps to index 9
  // and reports slot 10.
  const Case cases[] = {
      {0, SDL_SCANCODE_F6, 9, "Selected slot 10"},
      {9, SDL_SCANCODE_F7, 0, "Selected slot 1"},
      {4, SDL_SCANCODE_F7, 5, "Selected slot 6"},
      {4, SDL_SCANCODE_F6, 3, "Selected slot 4"},
  };
  for (const Case& c : cases) {
    g_savestate_slot = c.slot;
    press(nullptr, c.key);
    EXPECT_EQ(g_savestate_slot, c.expected) << c.status;
    EXPECT_EQ(g_savestate_status, c.status);
  }
  // Slot 10 is its own file.
  CountingMachine m;
  g_savestate_slot = 9;
  press(m.ctx, SDL_SCANCODE_F5);
  EXPECT_TRUE(fs::exists(slot_file(10)));
  EXPECT_EQ(g_savestate_status, "Save slot 10 succeeded: " + slot_file(10).string());
}

TEST_F(ShortcutTest, SpeedChangesRestartTheAudioRingOnce) {
  struct Step {
    SDL_Scancode key;
    bool down, repeat;
    int speed;
    bool ring_reset;
  };
  struct Case {
    const char* what;
    int setting;
    std::vector<Step> steps;
  };
  // The ring restarts only when the effective speed changes. In the last case Tab gives 250 and
  // the max-speed toggle 500; letting go of either key changes nothing, and the second toggle
  // drops straight to 100 because Tab is already up.
  const Case cases[] = {
      {"fast forward held at 100 %",
       100,
       {{SDL_SCANCODE_TAB, true, false, 250, true},
        {SDL_SCANCODE_TAB, true, true, 250, false},
        {SDL_SCANCODE_TAB, false, false, 100, true}}},
      {"a setting above 250 % is kept", 300,
       {{SDL_SCANCODE_TAB, true, false, 300, false}, {SDL_SCANCODE_TAB, false, false, 300, false}}},
      {"max speed toggled during fast forward",
       100,
       {{SDL_SCANCODE_TAB, true, false, 250, true},
        {SDL_SCANCODE_GRAVE, true, false, 500, true},
        {SDL_SCANCODE_GRAVE, false, false, 500, false},
        {SDL_SCANCODE_TAB, false, false, 500, false},
        {SDL_SCANCODE_GRAVE, true, false, 100, true},
        {SDL_SCANCODE_GRAVE, false, false, 100, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to come before the setting is applied, as it puts g_speed_percent back to 100.
    restore();
    g_speed_percent = c.setting;
    for (const Step& s : c.steps) {
      // Refilled for each step, because an earlier step may have emptied the ring and an empty one
      // could not show a reset.
      fill_ring();
      const uint32_t before = audio_ring_fill();
      ASSERT_GT(before, 0u);
      handle_runtime_event(key_event(s.key, s.down, s.repeat), nullptr);
      EXPECT_EQ(effective_speed_percent(), s.speed);
      EXPECT_EQ(audio_ring_fill() == 0, s.ring_reset) << "step to " << s.speed;
    }
  }
}

TEST_F(ShortcutTest, AxisShortcutFiresOnceEachTimeItCrossesTheThreshold) {
  // Left trigger (axis 4): max speed by default.
  // A toggle: on at the first crossing, off again only at the next one.
  const int values[] = {15999, 16000, 30000, 16000, 15999, 0, 16000};
  // 16000 already counts as crossed and 15999 does not. Steps 1 to 3 stay at or above it and fire
  // once; step 4 falls below and re-arms, so step 6 fires again and switches the mode off.
  const bool max_speed[] = {false, true, true, true, true, true, false};
  for (size_t i = 0; i < std::size(values); ++i) {
    handle_runtime_event(axis_event(4, values[i]), nullptr);
    EXPECT_EQ(g_max_speed_mode, max_speed[i]) << "step " << i << ": " << values[i];
  }
}

TEST_F(ShortcutTest, TogglesAndCommandsInActionOrder) {
  press(nullptr, SDL_SCANCODE_F1);
  EXPECT_TRUE(g_show_overlay);
  press(nullptr, SDL_SCANCODE_F10);
  EXPECT_TRUE(g_show_menu);
  press(nullptr, SDL_SCANCODE_M);
  EXPECT_TRUE(g_audio_muted.load());
  press(nullptr, SDL_SCANCODE_M);
  EXPECT_FALSE(g_audio_muted.load());
  // One key for save and next slot: the save comes first, into slot 1.
  CountingMachine m;
  // F5 keeps its save binding and gains a second action; the default bindings return with
  // restore().
  g_keyboard_bindings[GB_INPUT_NEXT_STATE_SLOT][1] = {GB_BINDING_KEY, SDL_SCANCODE_F5};
  press(m.ctx, SDL_SCANCODE_F5);
  EXPECT_TRUE(fs::exists(slot_file(1)));
  EXPECT_FALSE(fs::exists(slot_file(2)));
  EXPECT_EQ(g_savestate_slot, 1);
  // The slot change runs second, so its message replaces the one from the save.
  EXPECT_EQ(g_savestate_status, "Selected slot 2");
}

TEST_F(ShortcutTest, LoadRestoresTheMachineAndRestartsOutput) {
  CountingMachine m;
  m.run_frames(3);
  const std::vector<uint8_t> saved = snapshot(m.ctx);
  // No frame runs between the snapshot and this save, so both describe the same state.
  press(m.ctx, SDL_SCANCODE_F5);
  m.run_frames(5);
  // Had the machine not moved on, the comparison after loading would prove nothing.
  ASSERT_NE(snapshot(m.ctx), saved);
  fill_ring();
  // Both values are set to something a successful load must change.
  g_last_guest_framebuffer_valid = true;
  g_present_count = 999;
  press(m.ctx, SDL_SCANCODE_F8);
  EXPECT_EQ(g_savestate_status, "Load slot 1 succeeded: " + slot_file(1).string());
  EXPECT_EQ(snapshot(m.ctx), saved);
  EXPECT_EQ(audio_ring_fill(), 0u);
  EXPECT_FALSE(g_last_guest_framebuffer_valid);
  EXPECT_EQ(g_present_count, m.ctx->completed_frames);
}

TEST_F(ShortcutTest, FailedLoadLeavesTheMachineByteForByte) {
  struct Case {
    const char* what;
    // Puts the case's file into the slot; `good` is a valid state of the same machine from two
    // frames earlier.
    void (*arrange)(const fs::path& slot, const std::vector<uint8_t>& good);
  };
  const Case cases[] = {
      {"missing", [](const fs::path&, const std::vector<uint8_t>&) {}},
      {"truncated",
       [](const fs::path& slot, const std::vector<uint8_t>& good) {
         write_all(slot, std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)));
       }},
      {"another image's",
       [](const fs::path& slot, const std::vector<uint8_t>&) {
         CountingMachine other('B');
         other.run_frames(1);
         ASSERT_TRUE(gb_context_save_state_file(other.ctx, slot.c_str()));
       }},
      {"damaged",
       [](const fs::path& slot, const std::vector<uint8_t>& good) {
         std::vector<uint8_t> bad = good;
         // Only one byte differs and the length stays right, so a size check alone would not catch
         // it.
         bad[1] ^= 0xFF;
         write_all(slot, bad);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingMachine m;
    m.run_frames(2);
    const std::vector<uint8_t> good = snapshot(m.ctx);
    // Moves the machine past `good`, so that bytes taken over from the slot file could show in the
    // comparison.
    m.run_frames(2);
    fs::remove(slot_file(1));
    c.arrange(slot_file(1), good);
    const std::vector<uint8_t> before = snapshot(m.ctx);
    fill_ring();
    g_last_guest_framebuffer_valid = true;
    g_present_count = 7;
    testing::internal::CaptureStderr();
    press(m.ctx, SDL_SCANCODE_F8);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_savestate_status, "Load slot 1 failed: " + slot_file(1).string());
    EXPECT_NE(log.find(slot_file(1).string()), std::string::npos) << "the loader says why: " << log;
    EXPECT_EQ(snapshot(m.ctx), before);
    EXPECT_EQ(audio_ring_fill(), 64u) << "no audio reset";
    EXPECT_TRUE(g_last_guest_framebuffer_valid);
    EXPECT_EQ(g_present_count, 7u);
    // The 64 frames are still there; without this the next case would count 128.
    reset_audio_output_buffer(false);
  }
}

TEST_F(ShortcutTest, FailedSaveKeepsTheOldFile) {
  CountingMachine m;
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  write_all(slot_file(1), old);
  // The stage cannot be made: a folder holds its name.
  fs::create_directory(slot_file(1).string() + ".tmp");
  // Captured only to keep the expected error out of the test output.
  testing::internal::CaptureStderr();
  press(m.ctx, SDL_SCANCODE_F5);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_savestate_status, "Save slot 1 failed: " + slot_file(1).string());
  EXPECT_EQ(read_all(slot_file(1)), old);
}

TEST_F(ShortcutTest, WithoutAMachineOrAFittingPathNothingIsWritten) {
  press(nullptr, SDL_SCANCODE_F5);
  EXPECT_EQ(g_savestate_status, "Save slot 1 failed: No active game context");
  press(nullptr, SDL_SCANCODE_F8);
  EXPECT_EQ(g_savestate_status, "Load slot 1 failed: No active game context");

  // A saves folder whose slot paths cannot fit: refused, never cut short.
  CountingMachine m;
  const std::string saved_dir = g_persistence_dir;
  // Set directly, past gb_platform_set_persistence_dir. The folder path is 24 + 1 + 490 = 515
  // characters, and "/slot_test.state1" makes it 532.
  g_persistence_dir = (dir / std::string(490, 'd')).string();
  fill_ring();
  testing::internal::CaptureStderr();
  press(m.ctx, SDL_SCANCODE_F5);
  press(m.ctx, SDL_SCANCODE_F8);
  const std::string log = testing::internal::GetCapturedStderr();
  g_persistence_dir = saved_dir;
  // The load ran last, so the status is its own; the log holds the output of both presses.
  EXPECT_EQ(g_savestate_status, "Load slot 1 failed: Path too long");
  EXPECT_NE(log.find("[Saves] The path of save-state slot 1 is too long."), std::string::npos) << log;
  EXPECT_EQ(audio_ring_fill(), 64u);
  EXPECT_TRUE(fs::is_empty(dir));
}
