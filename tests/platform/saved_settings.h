// The settings the preferences file holds, back to the program's start-up
// values, for tests that change them.
#pragma once
#include "mods/music_replace.h"
#include "platform/host_calls_out.h"
#include "platform/host_internal.h"
#include "platform/middle_frames.h"
#include "platform/platform_audio.h"
#include "platform/platform_shortcuts.h"
#include "platform/touch_controls.h"
#include "ppu/ppu_native.h"

// Plain globals are assigned directly, so g_fullscreen changes here without a call to
// set_fullscreen_enabled; MenuTest makes that call first. Speed, scale and window size are not
// covered and the caller resets them.
inline void reset_saved_settings() {
  g_audio_output_enabled = true;
  g_audio_muted = false;
  // At 44,100 Hz this is 3,528 frames, but a 2,048-frame device buffer raises the start threshold
  // to three buffers, 6,144.
  g_audio_latency_ms = 80;
  g_audio_volume_percent = 100;
  g_audio_gb_volume_percent = 100;
  g_audio_target_device_name.clear();
  g_savestate_slot = 0;
  g_fullscreen = false;
  g_ws_fill_mode = 1;
  g_ws_fill_dim_percent = 45;
  g_internal_res_scale = 1;
  g_render_filter_mode = 0;
  g_music_log = false;
  g_widescreen_mode = true;
  g_widescreen_fade_enabled = true;
  g_widescreen_fade_percent = 65;
  g_post_filter_mode = 0;
  g_fps_mode = 0;
  ppu_native_set_mode(1);
  ppu_native_hd_set_tiles_enabled(true);
  music_replace_set_enabled(true);
  music_replace_set_volume(1.0f);
  touch_controls::set_enabled(false);
  set_default_input_bindings();
}
