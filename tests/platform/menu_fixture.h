// The host started on SDL's dummy drivers with its preferences in a scratch
// folder, a machine to register, and a harness driving the menu; the
// preference file's commits are counted.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "counting_machine.h"
#include "menu_harness.h"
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
    g_widescreen_mode = false;
    g_widescreen_fade_enabled = false;
    g_widescreen_fade_percent = 0;
    g_ws_fill_mode = 1;
    g_ws_fill_dim_percent = 45;
    g_internal_res_scale = 1;
    g_render_filter_mode = 0;
    g_post_filter_mode = 0;
    g_render_scaling_mode = 0;
    g_fps_mode = 0;
    g_speed_percent = 100;
    g_max_speed_mode = false;
    g_show_overlay = false;
    g_smooth_lcd_transitions = true;
    g_scale = 5;
    g_windowed_width = 800;
    g_windowed_height = 720;
    g_launcher_return_enabled = false;
    g_exit_action = 0;
    g_audio_output_enabled = true;
    g_audio_muted = false;
    g_audio_latency_ms = 80;
    g_audio_volume_percent = 100;
    g_audio_gb_volume_percent = 100;
    g_audio_target_device_name.clear();
    g_savestate_slot = 0;
    g_savestate_status.clear();
    ppu_native_hd_set_tiles_enabled(true);
    music_replace_set_enabled(true);
    music_replace_set_volume(1.0f);
    touch_controls::set_enabled(false);
    set_default_input_bindings();
    cancel_binding_capture();
    set_fullscreen_enabled(false);
    set_vsync_enabled(false);
    fs::remove(prefs());
    fs::remove(slot_file(1));
    g_prefs_commits = 0;
  }
  fs::path prefs() const { return home / "hexweave" / "runtime" / "runtime_prefs.ini"; }
  fs::path slot_file(int shown) const { return home / "saves" / ("menu_test.state" + std::to_string(shown)); }
};
