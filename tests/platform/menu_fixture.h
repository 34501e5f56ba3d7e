// The host started on SDL's dummy drivers with its preferences in a scratch
// folder, a machine to register, and a harness driving the menu; the
// preference file's commits are counted.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "counting_machine.h"
#include "menu_harness.h"
#include "saved_settings.h"
#include "mods/music_replace.h"
#include "platform/host_calls_out.h"
#include "platform/host_internal.h"
#include "platform/middle_frames.h"
#include "platform/platform_audio.h"
#include "platform/platform_shortcuts.h"
#include "platform/touch_controls.h"
#include "ppu/ppu_native.h"

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Preference-file commits: the staged file renamed onto runtime_prefs.ini.
inline int g_prefs_commits = 0;
inline int counting_replace(const char* from, const char* to) {
  if (fs::path(to).filename() == "runtime_prefs.ini") ++g_prefs_commits;
  return kDefaultPersistenceFileOps.replace(from, to);
}

inline bool quit_queued() {
  SDL_PumpEvents();
  SDL_Event e;
  return SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_QUIT, SDL_QUIT) == 1;
}

// One control of a table: the state it starts from, what the user does,
// what must then hold (one frame later), and the lines the preferences file
// then holds (none: the file is not written).
struct MenuRow {
  const char* control;
  std::function<void()> before;
  std::function<void(MenuHarness&)> act;
  std::function<void(MenuHarness&)> check;
  std::vector<std::string> saved;
};

class MenuTest : public ::testing::Test {
 protected:
  fs::path home;
  std::unique_ptr<MenuHarness> h;
  std::unique_ptr<CountingMachine> machine;

  void SetUp() override {
    char pattern[] = "/tmp/gbhost_menu_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(gb_platform_init(5), 1);
    fs::create_directories(home / "saves");
    ASSERT_TRUE(gb_platform_set_persistence_dir((home / "saves").c_str()));
    machine = std::make_unique<CountingMachine>('A', "menu_test");
    g_persistence_file_ops = kDefaultPersistenceFileOps;
    g_persistence_file_ops.replace = counting_replace;
    // Tall enough that the whole menu lies on screen, the panels open.
    h = std::make_unique<MenuHarness>(1280.0f, 14000.0f);
    reset_settings();
    g_show_menu = true;
    h->frame();
  }
  void TearDown() override {
    h.reset();
    g_persistence_file_ops = kDefaultPersistenceFileOps;
    g_registered_ctx = nullptr;
    g_show_menu = false;
    reset_settings();
    gb_platform_shutdown();
    machine.reset();
    gb_platform_set_persistence_dir(nullptr);
    quit_queued();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // Settings as at start-up; the file and the commit count cleared.
  void reset_settings() {
    g_registered_ctx = nullptr;
    set_fullscreen_enabled(false);
    reset_saved_settings();
    g_render_scaling_mode = 0;
    g_speed_percent = 100;
    g_max_speed_mode = false;
    g_show_overlay = false;
    g_smooth_lcd_transitions = true;
    g_scale = 5;
    g_windowed_width = 800;
    g_windowed_height = 720;
    g_launcher_return_enabled = false;
    g_exit_action = 0;
    g_savestate_status.clear();
    cancel_binding_capture();
    set_vsync_enabled(false);
    fs::remove(prefs());
    fs::remove(slot_file(1));
    g_prefs_commits = 0;
  }
  // Each row from the start-up settings (and what `reset_more` resets), with
  // the menu open; a saving row writes the file exactly once.
  void run_rows(const std::vector<MenuRow>& rows, const std::function<void()>& reset_more = {}) {
    for (const MenuRow& row : rows) {
      SCOPED_TRACE(row.control);
      reset_settings();
      if (reset_more) reset_more();
      g_show_menu = true;
      row.before();
      h->frame();
      row.act(*h);
      h->frame();
      row.check(*h);
      if (row.saved.empty()) {
        EXPECT_FALSE(fs::exists(prefs())) << "an unsaved setting wrote the file";
      } else {
        EXPECT_EQ(g_prefs_commits, 1) << "written once";
        const std::string text = read_text(prefs());
        for (const std::string& line : row.saved) EXPECT_TRUE(has_line(text, line)) << line << " in\n" << text;
      }
      quit_queued();
    }
  }
  fs::path prefs() const { return home / "hexweave" / "runtime" / "runtime_prefs.ini"; }
  fs::path slot_file(int shown) const { return home / "saves" / ("menu_test.state" + std::to_string(shown)); }
};
