// The preferences file: what each line does to the settings, damaged and
// foreign files, the file a save writes and how it loads back, and saves
// that fail at every stage of the staged write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "mods/hd_pack_io.h"
#include "mods/music_replace.h"
#include "platform/host_calls_out.h"
#include "platform/host_internal.h"
#include "platform/middle_frames.h"
#include "platform/platform_audio.h"
#include "platform/platform_shortcuts.h"
#include "platform/touch_controls.h"
#include "ppu/ppu_native.h"
#include "saved_settings.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary, so carriage returns and NUL bytes come back unchanged. A file that cannot be
// opened gives an empty string, not an error, so a test that needs the file to exist must check
// for that itself.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The length is passed explicitly, so text with NUL bytes in it is
// written whole. The parent folder must already exist, as an output stream does not create it.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Splits at line feeds only: a carriage return stays at the end of its line, and a blank line
// gives an empty entry. "a\n\nb" becomes "a", "", "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t nl; (nl = text.find('\n', begin)) != std::string::npos; begin = nl + 1) {
    lines.push_back(text.substr(begin, nl - begin));
  }
  // A rest without a line feed counts as a line, but an empty rest does not. "a\n" is therefore
  // one line and not two, which the exact line counts in the tests below rely on.
  if (begin < text.size()) lines.push_back(text.substr(begin));
  return lines;
}

// Lines of the text that begin with "key=".
std::vector<std::string> lines_of_key(const std::string& text, const std::string& key) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(text)) {
    // Searching backwards from position 0 can match only at the start of the line. The "=" belongs
    // to the search text so that a longer key with the same beginning is not taken for this one.
    if (line.rfind(key + "=", 0) == 0) found.push_back(line);
  }
  return found;
}

// The code counts even when the type is GB_BINDING_NONE, so an unbound slot matches
// {GB_BINDING_NONE, 0} only if its code was cleared too.
bool same_binding(const GBInputBinding& a, const GBInputBinding& b) { return a.type == b.type && a.code == b.code; }

// Each test gets its own preference folder through XDG_DATA_HOME, which SDL
// reads on every call.
class PrefsTest : public ::testing::Test {
 protected:
  // The test's own temporary folder, made in SetUp and deleted with its contents in TearDown.
  fs::path home;
  std::string saved_home;
  // Tells a variable that was unset from one that was set to an empty string; saved_home is empty
  // in both cases.
  bool had_home = false;

  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array; afterwards it holds
    // the name of the folder created.
    char pattern[] = "/tmp/gbhost_prefs_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    if (const char* old = std::getenv("XDG_DATA_HOME")) {
      had_home = true;
      // Copied into a string before setenv runs, because the pointer from getenv may no longer be
      // valid once the variable changes.
      saved_home = old;
    }
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    g_persistence_file_ops = kDefaultPersistenceFileOps;
    reset_settings();
  }
  void TearDown() override {
    // The file operations and the settings are globals that outlive the fixture. Without this, a
    // test that stops at a failed ASSERT could leave its failing operation or its values to the
    // next test.
    g_persistence_file_ops = kDefaultPersistenceFileOps;
    reset_settings();
    if (had_home) {
      setenv("XDG_DATA_HOME", saved_home.c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    // With an error code, remove_all reports a failure here instead of throwing out of TearDown.
    // The result is ignored: a leftover folder does not fail the test.
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // The program's start-up values of the settings the file holds.
  static void reset_settings() { reset_saved_settings(); }

  // Spelled out here instead of asking the program, so that the first test below can compare the
  // two. If the program's folder or file name changes, this line must change with it.
  fs::path prefs() const { return home / "hexweave" / "runtime" / "runtime_prefs.ini"; }

  // Writes the file, loads it and returns what loading printed on standard error.
  std::string load(const std::string& content) {
    // The folder may not exist yet in a fresh home, and write_text would then write nothing.
    fs::create_directories(prefs().parent_path());
    write_text(prefs(), content);
    // Capture starts after the file is written and ends right after loading, so the returned text
    // holds only what loading printed.
    testing::internal::CaptureStderr();
    load_runtime_preferences();
    return testing::internal::GetCapturedStderr();
  }

  // Saves and returns the file's text.
  std::string save() {
    // Standard error is not captured here; tests that check the message of a failed save call
    // save_runtime_preferences themselves. If no file results, the returned text is empty.
    save_runtime_preferences();
    return read_text(prefs());
  }
};

}  // namespace

// The path is asked for before the folder is checked, and the test itself creates neither: by the
// time the path is returned, its folder has to exist.
TEST_F(PrefsTest, PathIsInSdlsPreferenceFolder) {
  EXPECT_EQ(runtime_preferences_path(), prefs().string());
  EXPECT_TRUE(fs::is_directory(prefs().parent_path()));
}

TEST_F(PrefsTest, EachLineAppliesItsSetting) {
  struct Case {
    const char* line;
    // Evaluated after the file is loaded, so it sees the settings as the line left them.
    std::function<bool()> holds;
  };
  // These read the global arrays when called, not when the table is built. The table's lambdas
  // hold them by reference, so they must stay in scope as long as the table is used.
  const auto key_a = [] { return g_keyboard_bindings[GB_INPUT_A][0]; };
  const auto pad_a = [] { return g_controller_bindings[GB_INPUT_A][0]; };
  // A refused binding line must leave slot 0 with this start-up value. It is written as a constant
  // because the array itself is what the test changes.
  const GBInputBinding default_key_a = {GB_BINDING_KEY, 29};
  const GBInputBinding default_pad_a = {GB_BINDING_BUTTON, 1};
  // Out-of-range numbers follow two rules. Some are clamped: volume 500 becomes 200, fade -3
  // becomes 0. Others are refused and the start-up value stays: slot 10 leaves 0, fill dim -1
  // leaves 45. Volume does both, as -1 leaves 100. Bindings are refused outside key 1 to 511 and
  // above button 20 or axis 5, but an axis line lacking its number or sign unbinds the slot. Any
  // sign other than "+" counts as negative.
  const Case cases[] = {
      {"audio.enabled=0", [] { return !g_audio_output_enabled; }},
      {"audio.muted=1", [] { return g_audio_muted.load(); }},
      {"  audio.muted  =  1  ", [] { return g_audio_muted.load(); }},
      {"audio.latency_ms=120", [] { return g_audio_latency_ms == 120; }},
      {"audio.latency_ms=0", [] { return g_audio_latency_ms == 80; }},
      {"audio.latency_ms=-5", [] { return g_audio_latency_ms == 80; }},
      {"audio.latency_ms=4294967295", [] { return g_audio_latency_ms == 4294967295u; }},
      {"audio.latency_ms=4294967296", [] { return g_audio_latency_ms == 80; }},  // past its u32
      {"audio.volume_percent=50", [] { return g_audio_volume_percent == 50; }},
      {"audio.volume_percent=500", [] { return g_audio_volume_percent == 200; }},
      // Narrowed to 32 bits first this would be 0: silence.
      {"audio.volume_percent=4294967296", [] { return g_audio_volume_percent == 200; }},
      {"audio.volume_percent=-1", [] { return g_audio_volume_percent == 100; }},
      {"audio.gb_volume_percent=0", [] { return g_audio_gb_volume_percent == 0; }},
      {"audio.gb_volume_percent=500", [] { return g_audio_gb_volume_percent == 100; }},
      {"audio.device_name=USB Audio \xC3\xA9 #2", [] { return g_audio_target_device_name == "USB Audio \xC3\xA9 #2"; }},
      {"savestate.slot=9", [] { return g_savestate_slot == 9; }},
      {"savestate.slot=10", [] { return g_savestate_slot == 0; }},
      // Narrowed to 32 bits first this would be slot 3.
      {"savestate.slot=4294967299", [] { return g_savestate_slot == 0; }},
      {"display.fullscreen=1", [] { return g_fullscreen; }},
      {"display.fullscreen=", [] { return g_fullscreen; }},  // only "0" is false
      {"display.fullscreen=0", [] { return !g_fullscreen; }},
      {"display.widescreen_v2=0", [] { return !g_widescreen_mode; }},
      {"display.widescreen_fade_enabled=0", [] { return !g_widescreen_fade_enabled; }},
      {"display.widescreen_fade_percent=30", [] { return g_widescreen_fade_percent == 30; }},
      {"display.widescreen_fill_mode=2", [] { return g_ws_fill_mode == 2; }},
      {"display.widescreen_fill_mode=3", [] { return g_ws_fill_mode == 1; }},
      {"display.widescreen_fill_dim=90", [] { return g_ws_fill_dim_percent == 90; }},
      {"display.widescreen_fill_dim=-1", [] { return g_ws_fill_dim_percent == 45; }},
      {"display.internal_scale=4", [] { return g_internal_res_scale == 4; }},
      {"display.internal_scale=0", [] { return g_internal_res_scale == 1; }},
      // Narrowed to 32 bits first this would be 1.
      {"display.internal_scale=4294967297", [] { return g_internal_res_scale == 1; }},
      {"display.internal_scale=99999999999999999999", [] { return g_internal_res_scale == 1; }},
      {"display.internal_scale=3 frames", [] { return g_internal_res_scale == 3; }},
      {"display.scale_filter=1", [] { return g_render_filter_mode == 1; }},
      {"  display.scale_filter  =  1  ", [] { return g_render_filter_mode == 1; }},
      {"display.scale_filter=no", [] { return g_render_filter_mode == 0; }},  // no digits: 0
      {"display.post_filter=7", [] { return g_post_filter_mode == 7; }},
      {"display.post_filter=8", [] { return g_post_filter_mode == 0; }},
      {"display.post_filter=-1", [] { return g_post_filter_mode == 0; }},
      {"display.fps_mode=1", [] { return g_fps_mode == 1; }},
      {"display.fps_mode=2", [] { return g_fps_mode == 0; }},
      {"input.touch_controls=1", [] { return touch_controls::enabled(); }},
      {"input.touch_controls=0", [] { return !touch_controls::enabled(); }},
      {"music.log=1", [] { return g_music_log; }},
      {"display.widescreen_v2=yes", [] { return g_widescreen_mode; }},
      {"display.widescreen_fade_enabled=1", [] { return g_widescreen_fade_enabled; }},
      {"display.widescreen_fade_percent=65", [] { return g_widescreen_fade_percent == 65; }},
      {"display.widescreen_fade_percent=-3", [] { return g_widescreen_fade_percent == 0; }},
      // Narrowed to 32 bits first this would be 99.
      {"display.widescreen_fade_percent=4294967395", [] { return g_widescreen_fade_percent == 100; }},
      {"display.hd_tiles=0", [] { return !ppu_native_hd_get_tiles_enabled(); }},
      {"display.renderer=2", [] { return ppu_native_get_mode() == 2; }},
      {"display.renderer=0", [] { return ppu_native_get_mode() == 0; }},
      {"display.renderer=3", [] { return ppu_native_get_mode() == 1; }},
      {"music.enabled=0", [] { return music_replace_get_enabled() == 0; }},
      {"music.enabled=no", [] { return music_replace_get_enabled() == 1; }},  // only "0" is off
      {"music.volume_percent=150", [] { return music_replace_get_volume() == 1.5f; }},
      {"music.volume_percent=50", [] { return music_replace_get_volume() == 0.5f; }},
      // An integer division would give 0: silence.
      {"music.volume_percent=33", [] { return music_replace_get_volume() == 0.33f; }},
      {"music.volume_percent=201", [] { return music_replace_get_volume() == 1.0f; }},
      {"keyboard.a.0=key:100", [&] { return same_binding(key_a(), {GB_BINDING_KEY, 100}); }},
      {"keyboard.a.0=key:511", [&] { return same_binding(key_a(), {GB_BINDING_KEY, 511}); }},
      {"keyboard.a.0=key:512", [&] { return same_binding(key_a(), default_key_a); }},
      {"keyboard.a.0=key:0", [&] { return same_binding(key_a(), default_key_a); }},
      // Narrowed to 16 bits first this would be scancode 5.
      {"keyboard.a.0=key:4294967301", [&] { return same_binding(key_a(), default_key_a); }},
      {"keyboard.a.0=button:3", [&] { return same_binding(key_a(), default_key_a); }},
      {"keyboard.a.0=none", [&] { return same_binding(key_a(), {GB_BINDING_NONE, 0}); }},
      {"keyboard.a.2=key:5", [&] { return same_binding(key_a(), default_key_a); }},
      // Narrowed first this slot would be 0.
      {"keyboard.a.4294967296=key:5", [&] { return same_binding(key_a(), default_key_a); }},
      {"keyboard.jump.0=key:5", [&] { return same_binding(key_a(), default_key_a); }},
      {"keyboard.toggle_port_ui.1=key:60",
       [] { return same_binding(g_keyboard_bindings[GB_INPUT_TOGGLE_PORT_UI][1], {GB_BINDING_KEY, 60}); }},
      {"controller.a.0=button:20", [&] { return same_binding(pad_a(), {GB_BINDING_BUTTON, 20}); }},
      {"controller.a.0=button:21", [&] { return same_binding(pad_a(), default_pad_a); }},
      {"controller.a.0=key:5", [&] { return same_binding(pad_a(), default_pad_a); }},
      {"controller.a.0=axis:3:+", [&] { return same_binding(pad_a(), {GB_BINDING_AXIS_POSITIVE, 3}); }},
      {"controller.a.0=axis:3:x", [&] { return same_binding(pad_a(), {GB_BINDING_AXIS_NEGATIVE, 3}); }},
      {"controller.a.0=axis:3", [&] { return same_binding(pad_a(), {GB_BINDING_NONE, 0}); }},
      {"controller.a.0=axis::+", [&] { return same_binding(pad_a(), {GB_BINDING_NONE, 0}); }},
      {"controller.a.0=axis:6:+", [&] { return same_binding(pad_a(), default_pad_a); }},
      {"controller.a.0=axis:4294967299:+", [&] { return same_binding(pad_a(), default_pad_a); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Loading does not reset every setting; the internal scale, for one, keeps its value. Without
    // this call a row could pass or fail on what an earlier row left behind.
    reset_settings();
    // The returned message is dropped: rows with refused lines are judged here by the settings
    // alone.
    load(std::string(c.line) + "\n");
    EXPECT_TRUE(c.holds());
  }
}

TEST_F(PrefsTest, LaterLinesWinAndBadOnesLeaveEarlierValues) {
  // The third line is out of range. It must leave the 3 from the line before it, neither clamping
  // to a limit nor falling back to the start-up value 1.
  load("display.internal_scale=2\ndisplay.internal_scale=3\ndisplay.internal_scale=9\n");
  EXPECT_EQ(g_internal_res_scale, 3);
}

TEST_F(PrefsTest, LoadingResetsWhatTheFileHolds) {
  // Each value set from here on differs from the one expected after loading, apart from the
  // internal scale, which is expected to stay at 2.
  g_keyboard_bindings[GB_INPUT_B][0] = {GB_BINDING_NONE, 0};
  touch_controls::set_enabled(true);
  g_audio_output_enabled = false;
  g_audio_muted = true;
  g_audio_latency_ms = 5;
  g_audio_volume_percent = 7;
  g_audio_gb_volume_percent = 8;
  g_audio_target_device_name = "old";
  g_savestate_slot = 4;
  // The status text and the max speed mode below have no line in the saved file, yet loading
  // clears them as well.
  g_savestate_status = "Save slot 5 succeeded";
  g_max_speed_mode = true;
  g_internal_res_scale = 2;
  // An empty file has no line to apply, so the changes checked below come from the loading itself.
  load("");
  EXPECT_TRUE(same_binding(g_keyboard_bindings[GB_INPUT_B][0], {GB_BINDING_KEY, 27}));
  EXPECT_FALSE(touch_controls::enabled());
  EXPECT_TRUE(g_audio_output_enabled);
  EXPECT_FALSE(g_audio_muted);
  EXPECT_EQ(g_audio_latency_ms, 80u);
  EXPECT_EQ(g_audio_volume_percent, 100);
  EXPECT_EQ(g_audio_gb_volume_percent, 100);
  EXPECT_EQ(g_audio_target_device_name, "");
  EXPECT_EQ(g_savestate_slot, 0);
  EXPECT_EQ(g_savestate_status, "");
  EXPECT_FALSE(g_max_speed_mode);
  EXPECT_EQ(g_internal_res_scale, 2) << "settings of other parts keep their start-up value";
  // A missing file loads the same, silently.
  fs::remove(prefs());
  // Unbound once more, so that the check after the second load cannot pass on what the first load
  // restored.
  g_keyboard_bindings[GB_INPUT_B][0] = {GB_BINDING_NONE, 0};
  testing::internal::CaptureStderr();
  load_runtime_preferences();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(same_binding(g_keyboard_bindings[GB_INPUT_B][0], {GB_BINDING_KEY, 27}));
}

TEST_F(PrefsTest, RightStickClickMovesFromTheMenuToTheGamePanel) {
  struct Case {
    const char* file;
    // True when the slot stays bound at all: in the last row it holds button 9, which is not
    // moved.
    bool menu_keeps_button_8;
  };
  // Button 8 is taken from the menu only if no line for toggle_port_ui was applied. "none" and
  // "button:8" are valid and count as a choice, so the menu keeps its button. "button:99" lies
  // above the limit of 20 and is refused, so that file is treated as if the line were absent.
  const Case cases[] = {
      {"controller.toggle_menu.1=button:8\n", false},
      {"controller.toggle_menu.1=button:8\ncontroller.toggle_port_ui.0=none\n", true},
      {"controller.toggle_menu.1=button:8\ncontroller.toggle_port_ui.1=button:8\n", true},
      // A line for the game panel that changed nothing counts only when it applied.
      {"controller.toggle_menu.1=button:8\ncontroller.toggle_port_ui.0=button:99\n", false},
      {"controller.toggle_menu.1=button:9\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // No reset is needed between rows, because loading puts the bindings back to their start-up
    // values first. By those, toggle_port_ui already has button 8 in slot 0.
    load(c.file);
    const GBInputBinding slot = g_controller_bindings[GB_INPUT_TOGGLE_MENU][1];
    if (c.menu_keeps_button_8) {
      // Only the type is compared, since the code may be 8 or 9 depending on the row.
      EXPECT_NE(slot.type, GB_BINDING_NONE);
    } else {
      EXPECT_TRUE(same_binding(slot, {GB_BINDING_NONE, 0}));
    }
  }
}

TEST_F(PrefsTest, SwitchedOffModsAreTheModsOwnList) {
  load("mods.disabled=Pack A\nmods.disabled=hd/\nmods.disabled=Pack A\n");
  // The file has three lines, but the repeated "Pack A" is kept once, at its first position. This
  // is an ASSERT because the next lines read entries 0 and 1.
  ASSERT_EQ(hd_pack_io_disabled_count(), 2);
  EXPECT_STREQ(hd_pack_io_disabled_name(0), "Pack A");
  EXPECT_STREQ(hd_pack_io_disabled_name(1), "hd/");
  // Added straight to the mods' list, not through the preferences. That it turns up in the save
  // shows the list is read at that moment and not remembered from loading.
  hd_pack_io_add_disabled_name("extra.o2r");
  EXPECT_EQ(lines_of_key(save(), "mods.disabled"),
            (std::vector<std::string>{"mods.disabled=Pack A", "mods.disabled=hd/", "mods.disabled=extra.o2r"}));
  // A file without the key leaves no source switched off.
  load("display.renderer=1\n");
  // Loading replaces the list instead of adding to it; otherwise the three names from above would
  // still be here.
  EXPECT_EQ(hd_pack_io_disabled_count(), 0);
  EXPECT_EQ(lines_of_key(save(), "mods.disabled"), std::vector<std::string>{});
}

TEST_F(PrefsTest, DamagedOrForeignFilesLoadWhatTheyCan) {
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 random(1234);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xFF);
  const std::string long_line(1 << 20, 'x');
  struct Case {
    // Used only in the trace, to tell which row failed.
    const char* name;
    std::string file;
    int scale;  // display.internal_scale afterwards
    int filter; // display.scale_filter afterwards
    std::string message;  // "" for none; else what the line must contain
  };
  // A line is taken or refused whole: the NUL after "scale_filter=1" leaves the filter at 0, not
  // 1. In the foreign file "[General]", "volume = 7" and "=3" make up the 3 ignored lines, while
  // the comment and the blank line are not counted. The "@" in a message stands for the path of
  // the preferences file, which is known only at run time.
  const Case cases[] = {
      {"random bytes, then good lines", noise + "\ndisplay.internal_scale=3\ndisplay.scale_filter=1\n", 3, 1,
       "line(s) of runtime prefs"},
      {"a NUL byte in a line", "display.internal_scale=3\ndisplay.scale_filter=1" + std::string(1, '\0') + "\n", 3,
       0, "Ignored 1 line(s) of runtime prefs @; the first is line 2: display.scale_filter=1\\x00"},
      {"no final line feed", "display.internal_scale=3\ndisplay.scale_filter=1", 3, 1, ""},
      {"CRLF line ends", "display.internal_scale=3\r\ndisplay.scale_filter=1\r\n", 3, 1, ""},
      {"a 1 MiB line between good ones", "display.internal_scale=3\n" + long_line + "\ndisplay.scale_filter=1\n", 3,
       1, "@; the first is line 2: xxxxxxxx"},
      {"a foreign file", "[General]\nvolume = 7\n# comment\n\ndisplay.scale_filter=1\n=3\n", 1, 1,
       "Ignored 3 line(s) of runtime prefs @; the first is line 1: [General]"},
      {"UTF-8 shown as it is, a stray byte escaped", "caf\xC3\xA9\xFF=1\n", 1, 0,
       "@; the first is line 1: caf\xC3\xA9\\xFF=1\n"},
      {"only comments and blank lines", "# settings\n\n   \n\t# more\n", 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected scale of 1 in several rows is the start-up value, and loading alone would keep
    // the 3 of an earlier row.
    reset_settings();
    const std::string err = load(c.file);
    EXPECT_EQ(g_internal_res_scale, c.scale);
    EXPECT_EQ(g_render_filter_mode, c.filter);
    if (c.message.empty()) {
      EXPECT_EQ(err, "");
    } else {
      std::string expected = c.message;
      // Only the first "@" is replaced, so a message can hold one path. Rows without an "@" are
      // searched for as they are.
      const size_t at = expected.find('@');
      if (at != std::string::npos) expected.replace(at, 1, prefs().string());
      // Searched for, not compared whole, because the rows give only a part of the message; for
      // the random bytes the number of ignored lines is not spelled out.
      EXPECT_NE(err.find(expected), std::string::npos) << err;
      // However many lines were ignored, they are reported together in one line; the foreign file
      // has three.
      EXPECT_EQ(lines_of(err).size(), 1u) << err;
      EXPECT_LT(err.size(), 400u) << "the message shows only the start of a long line";
    }
  }
}

TEST_F(PrefsTest, LongLinesAreReadWhole) {
  // Read in short pieces, the tail of this name would be a line of its own.
  const std::string name = "Speakers " + std::string(300, 'y') + "display.internal_scale=4";
  // The same 333-character name goes through two keys, one that sets a string and one that adds to
  // a list.
  const std::string err = load("audio.device_name=" + name + "\nmods.disabled=" + name + "\n");
  EXPECT_EQ(err, "");
  // A 4 here would mean that the end of the name had been applied as a setting.
  EXPECT_EQ(g_internal_res_scale, 1);
  EXPECT_EQ(g_audio_target_device_name, name);
  EXPECT_EQ(lines_of_key(save(), "mods.disabled"), std::vector<std::string>{"mods.disabled=" + name});
}

TEST_F(PrefsTest, AFolderInPlaceOfTheFile) {
  // Creates a folder at the path of the file itself, so that it exists but can be neither read as
  // a file nor replaced by one.
  fs::create_directories(prefs());
  testing::internal::CaptureStderr();
  load_runtime_preferences();
  const std::string loaded = testing::internal::GetCapturedStderr();
  EXPECT_NE(loaded.find("[SDL] Could not read runtime prefs " + prefs().string()), std::string::npos) << loaded;
  // As with a missing file, the start-up bindings hold, but here the failure is reported while a
  // missing file stays silent.
  EXPECT_TRUE(same_binding(g_keyboard_bindings[GB_INPUT_A][0], {GB_BINDING_KEY, 29}));

  testing::internal::CaptureStderr();
  save_runtime_preferences();
  const std::string saved = testing::internal::GetCapturedStderr();
  EXPECT_NE(saved.find("[SDL] Failed to save runtime prefs to " + prefs().string() + "\n"), std::string::npos)
      << saved;
  EXPECT_TRUE(fs::is_directory(prefs()));
  // The staged file next to the target must be gone after the failed replacement, or it would be
  // left in the player's folder.
  EXPECT_FALSE(fs::exists(prefs().string() + ".tmp-v1"));
}

TEST_F(PrefsTest, SavedFileListsEveryKeyInOrder) {
  // Nothing was changed since SetUp, so the list below also fixes the start-up values. No
  // mods.disabled line appears because the list is empty.
  const std::string text = save();
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Every setting in the file's order, then 36 keyboard and 36 controller
  // lines.
  const std::vector<std::string> head = {
      "audio.enabled=1",           "audio.muted=0",
      "audio.latency_ms=80",       "audio.volume_percent=100",
      "audio.gb_volume_percent=100", "audio.device_name=",
      "savestate.slot=0",          "display.fullscreen=0",
      "display.widescreen_v2=1",   "display.widescreen_fade_enabled=1",
      "display.widescreen_fill_mode=1", "display.widescreen_fill_dim=45",
      "display.widescreen_fade_percent=65",
      "display.internal_scale=1",  "display.scale_filter=0",
      "display.post_filter=0",     "display.renderer=1",
      "display.fps_mode=0",
      "display.hd_tiles=1",        "input.touch_controls=0",
      "music.enabled=1",           "music.volume_percent=100",
      "music.log=0",
  };
  // An ASSERT, since the indices below reach up to the last line. 72 is 18 actions with 2 slots
  // each, once for the keyboard and once for the controller. A setting added to the file has to be
  // added to the list above too.
  ASSERT_EQ(lines.size(), head.size() + 72);
  const size_t bindings = head.size();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(bindings)), head);
  EXPECT_EQ(lines[bindings], "keyboard.right.0=key:79");
  EXPECT_EQ(lines[bindings + 1], "keyboard.right.1=key:7");
  // Within a device the index is action x 2 + slot: 15 is slot 1 of action 7. Controller lines
  // start 36 later, so slot 0 of the last action, number 17, is at 36 + 34 = 70.
  EXPECT_EQ(lines[bindings + 15], "keyboard.start.1=none");
  EXPECT_EQ(lines[bindings + 35], "keyboard.toggle_port_ui.1=none");
  EXPECT_EQ(lines[bindings + 36], "controller.right.0=button:14");
  EXPECT_EQ(lines[bindings + 37], "controller.right.1=axis:0:+");
  EXPECT_EQ(lines[bindings + 39], "controller.left.1=axis:0:-");
  EXPECT_EQ(lines[bindings + 70], "controller.toggle_port_ui.0=button:8");
  EXPECT_EQ(lines[bindings + 71], "controller.toggle_port_ui.1=none");
}

TEST_F(PrefsTest, ASavedFileLoadsBackToTheSameSettings) {
  // The values set here differ from the start-up ones, so a setting that is not written or not
  // read back shows up as its default. Several sit at the end of their range: latency at the
  // largest 32-bit number, slot 9, key 511, axis 5.
  g_audio_output_enabled = false;
  g_audio_muted = true;
  g_audio_latency_ms = 4294967295u;
  g_audio_volume_percent = 0;
  g_audio_gb_volume_percent = 200;
  g_audio_target_device_name = "Speakers (" + std::string(300, 'y') + ")";
  g_savestate_slot = 9;
  g_fullscreen = true;
  g_ws_fill_mode = 0;
  g_ws_fill_dim_percent = 90;
  g_internal_res_scale = 3;
  g_render_filter_mode = 1;
  g_music_log = true;
  g_widescreen_mode = false;
  g_widescreen_fade_enabled = false;
  g_widescreen_fade_percent = 30;
  g_post_filter_mode = 5;
  g_fps_mode = 1;
  ppu_native_hd_set_tiles_enabled(false);
  music_replace_set_enabled(false);
  // The file holds whole percents, so 0.37 has to survive as 37 and come back divided by 100. The
  // check below allows for float rounding.
  music_replace_set_volume(0.37f);
  touch_controls::set_enabled(true);
  g_keyboard_bindings[GB_INPUT_A][1] = {GB_BINDING_KEY, 511};
  g_keyboard_bindings[GB_INPUT_START][0] = {GB_BINDING_NONE, 0};
  g_controller_bindings[GB_INPUT_B][1] = {GB_BINDING_AXIS_NEGATIVE, 5};
  g_controller_bindings[GB_INPUT_SAVE_STATE][1] = {GB_BINDING_AXIS_POSITIVE, 2};
  GBInputBinding keyboard[GB_INPUT_ACTION_COUNT][2];
  GBInputBinding controller[GB_INPUT_ACTION_COUNT][2];
  // Copied because reset_settings overwrites the global arrays before the comparison.
  std::memcpy(keyboard, g_keyboard_bindings, sizeof keyboard);
  std::memcpy(controller, g_controller_bindings, sizeof controller);
  const std::string first = save();

  // Without the reset, the checks would pass even if loading did nothing.
  reset_settings();
  testing::internal::CaptureStderr();
  load_runtime_preferences();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(g_audio_output_enabled);
  EXPECT_TRUE(g_audio_muted);
  EXPECT_EQ(g_audio_latency_ms, 4294967295u);
  EXPECT_EQ(g_audio_volume_percent, 0);
  EXPECT_EQ(g_audio_gb_volume_percent, 200);
  EXPECT_EQ(g_audio_target_device_name, "Speakers (" + std::string(300, 'y') + ")");
  EXPECT_EQ(g_savestate_slot, 9);
  EXPECT_TRUE(g_fullscreen);
  EXPECT_EQ(g_ws_fill_mode, 0);
  EXPECT_EQ(g_ws_fill_dim_percent, 90);
  EXPECT_EQ(g_internal_res_scale, 3);
  EXPECT_EQ(g_render_filter_mode, 1);
  EXPECT_TRUE(g_music_log);
  EXPECT_FALSE(g_widescreen_mode);
  EXPECT_FALSE(g_widescreen_fade_enabled);
  EXPECT_EQ(g_widescreen_fade_percent, 30);
  EXPECT_EQ(g_post_filter_mode, 5);
  EXPECT_EQ(g_fps_mode, 1);
  EXPECT_FALSE(ppu_native_hd_get_tiles_enabled());
  EXPECT_EQ(music_replace_get_enabled(), 0);
  EXPECT_FLOAT_EQ(music_replace_get_volume(), 0.37f);
  EXPECT_TRUE(touch_controls::enabled());
  // Goes through both slots of each action, so a line that landed in the wrong slot is noticed as
  // well as one that was lost.
  for (int a = 0; a < GB_INPUT_ACTION_COUNT; ++a) {
    for (int s = 0; s < 2; ++s) {
      EXPECT_TRUE(same_binding(g_keyboard_bindings[a][s], keyboard[a][s])) << a << "." << s;
      EXPECT_TRUE(same_binding(g_controller_bindings[a][s], controller[a][s])) << a << "." << s;
    }
  }
  // Covers what is not compared one by one above, such as the renderer, and shows that repeated
  // loading and saving does not make values drift.
  EXPECT_EQ(save(), first) << "a loaded file saves unchanged";
}

TEST_F(PrefsTest, AFailedSaveKeepsTheOldFileByteForByte) {
  struct Case {
    const char* stage;
    // A plain function pointer, so the replacements cannot capture anything. Each replaces one
    // operation and leaves the others working, which makes the save fail at exactly that stage.
    void (*arrange)();
  };
  // The write row fails by returning half the size, a short count without an error code. The close
  // row really closes the file before it reports failure, so the handle is not leaked.
  const Case cases[] = {
      {"open", [] { g_persistence_file_ops.open = [](const char*, const char*) -> FILE* { errno = EACCES; return nullptr; }; }},
      {"write", [] { g_persistence_file_ops.write = [](const void*, size_t size, FILE*) -> size_t { return size / 2; }; }},
      {"flush", [] { g_persistence_file_ops.flush = [](FILE*) { errno = ENOSPC; return EOF; }; }},
      {"commit", [] { g_persistence_file_ops.sync = [](FILE*) { errno = EIO; return -1; }; }},
      {"close", [] { g_persistence_file_ops.close = [](FILE* f) { std::fclose(f); errno = EIO; return EOF; }; }},
      {"replace", [] { g_persistence_file_ops.replace = [](const char*, const char*) { errno = EXDEV; return -1; }; }},
  };
  // The note is a line that a save does not write, so even a rewrite with the same settings would
  // show in the comparison of the contents.
  const std::string old = "display.internal_scale=2\n# the player's own note\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    load(old);
    g_internal_res_scale = 4;
    // Done after load, so that only the save meets the failing operation.
    c.arrange();
    testing::internal::CaptureStderr();
    save_runtime_preferences();
    const std::string err = testing::internal::GetCapturedStderr();
    // Restored before the checks, because the last one saves again and must succeed, and because
    // the next row replaces only its own operation.
    g_persistence_file_ops = kDefaultPersistenceFileOps;
    EXPECT_NE(err.find("[SDL] Failed to save runtime prefs to " + prefs().string() + "\n"), std::string::npos)
        << err;
    // A second message, printed besides the one above, comes from the staged write itself.
    EXPECT_NE(err.find("[GBRT] runtime prefs transaction v1 "), std::string::npos) << err;
    EXPECT_EQ(read_text(prefs()), old);
    EXPECT_FALSE(fs::exists(prefs().string() + ".tmp-v1"));
    EXPECT_EQ(g_internal_res_scale, 4) << "the setting stays as the player chose";
    // The next change tries again.
    EXPECT_EQ(lines_of_key(save(), "display.internal_scale"), std::vector<std::string>{"display.internal_scale=4"});
  }
}
