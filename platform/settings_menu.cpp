// The settings menu: a full-window Dear ImGui window over the running game.
// Each control changes the host's setting at once; saved settings are
// written to the preferences file on the change, sliders when let go.
//
// Values the audio callback reads (volumes, mute, rate control, the ring
// targets) are edited as copies and stored atomically or under the audio
// device lock; names that come from outside (mods, devices) are shown as
// they are and never become Dear ImGui IDs.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "mods/music_replace.h"
#include "platform/host_calls_out.h"
#include "platform/host_internal.h"
#include "platform/middle_frames.h"
#include "platform/platform_audio.h"
#include "platform/platform_shortcuts.h"
#include "platform/post_processing.h"
#include "platform/settings_menu.h"
#include "ppu/ppu.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt.h"

// Draws the settings page each time it is called and applies changes to the host's globals as the
// user makes them. render_settings_menu lays out a header, a scrolling child with the sections and
// a footer that stays in view. A typical control edits a local copy of a global; when it reports a
// change, the value is stored and the function that makes it take effect is called, such as a
// viewport update, a renderer reset or an audio restart. Saved settings then go to
// save_runtime_preferences, or to save_at_release for sliders. Scaling mode, window size and speed
// change here without a save call.
int g_render_scaling_mode = 0;
const char* const g_render_scaling_mode_names[4] = {"Pixel Perfect", "Aspect Fit", "Aspect Fill", "Stretch"};

// Shares its indexes with kScaleNames, so an entry added or moved here must be added or moved
// there, and the count 11 changed wherever it is used.
const int kWindowSizeScales[11] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20};

// Maps a scale to its list index: 12 gives 8. A scale that is not listed, such as 9, gives -1,
// which the window size combo treats as a custom size.
int window_size_entry(int scale) {
  for (int i = 0; i < 11; ++i) {
    if (kWindowSizeScales[i] == scale) return i;
  }
  return -1;
}

namespace {
using menu_ui::SliderResult;

const char* const kInternalResNames[4] = {"1x (Nativo GB - 160x144)", "2x Internal (320x288)",
                                          "3x Internal (480x432)", "4x Internal (640x576 - Retina/4K)"};
const char* const kRenderFilterNames[2] = {"Nearest", "Linear"};
const char* const kScaleNames[11] = {"1x (160x144)",    "2x (320x288)",    "3x (480x432)",    "4x (640x576)",
                                     "5x (800x720)",    "6x (960x864)",    "7x (1120x1008)",  "8x (1280x1152)",
                                     "12x (1920x1728)", "16x (2560x2304)", "20x (3200x2880)"};
const char* const kFpsModeNames[2] = {"60 fps (original)", "120 fps (quadros intermediarios)"};
const char* const kFillNames[3] = {"Preto", "Borda desfocada", "Centro desfocado"};
const ImVec4 kWarningColour(1.0f, 0.7f, 0.3f, 1.0f);

// Null while no machine is registered, so callers test the result before use.
PPUState* registered_ppu() { return g_registered_ctx ? g_registered_ctx->ppu : nullptr; }

bool speed_is_normal() {
  // A speed of 0 or less counts as 100 here, so an unset value does not read as a changed speed.
  const int speed = g_speed_percent <= 0 ? 100 : g_speed_percent;
  return speed == 100 && !g_max_speed_mode && !g_fast_forward_active;
}

uint32_t middle_pictures_per_second() {
  // The count is reported as 0 once its window began more than 2000 ms ago, so an old number does
  // not linger after middle pictures stop. The unsigned subtraction stays right when the tick
  // counter wraps.
  return SDL_GetTicks() - g_ip_mid_window_start > 2000 ? 0 : g_ip_mid_per_s;
}

void recentre_window() {
  // In fullscreen the window is left alone; the new size stays in g_windowed_width and
  // g_windowed_height.
  if (g_fullscreen || !g_window) return;
  // The size goes first because centring depends on the size the window has at that moment.
  SDL_SetWindowSize(g_window, g_windowed_width, g_windowed_height);
  SDL_SetWindowPosition(g_window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
}

void set_texture_filter() {
  // Before the texture exists there is nothing to set; the choice still stands in
  // g_render_filter_mode.
  if (g_renderer && g_texture) {
    SDL_SetTextureScaleMode(g_texture, g_render_filter_mode == 1 ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
  }
}

// New ring targets for a latency: the callback reads them, so they change
// under the device lock.
void apply_latency(uint32_t latency_ms) {
  g_audio_latency_ms = latency_ms;
  // The id is copied so that lock and unlock name the same device. It is 0 when no device is open;
  // the thresholds are then still computed, just without a lock.
  const SDL_AudioDeviceID device = g_audio_device;
  if (device) SDL_LockAudioDevice(device);
  const GBAudioThresholds t = audio_thresholds(g_audio_device_sample_rate, g_audio_device_buffer_samples, latency_ms);
  g_audio_start_threshold = t.start;
  g_audio_target_fill = t.start;
  g_audio_low_watermark = t.low_watermark;
  if (device) SDL_UnlockAudioDevice(device);
  reset_audio_output_buffer(true);
}

void mods_section() {
  if (!menu_ui::header("Mods", ImGuiTreeNodeFlags_DefaultOpen)) return;
  bool hd = ppu_native_hd_get_tiles_enabled();
  if (menu_ui::checkbox("Tiles HD", &hd)) {
    ppu_native_hd_set_tiles_enabled(hd);
    // Only a flag is raised here; the reset is carried out by the code that reads it, not in the
    // middle of drawing the menu.
    g_renderer_reset_pending = true;
    save_runtime_preferences();
  }
  ImGui::SameLine();
  if (menu_ui::button("Recarregar")) {
    hd_pack_io_load_pack();
    g_renderer_reset_pending = true;
  }
  ImGui::TextDisabled("%s", hd_pack_io_pack_status());

  bool music = music_replace_get_enabled() != 0;
  if (menu_ui::checkbox("Trilhas .ogg", &music)) {
    music_replace_set_enabled(music);
    save_runtime_preferences();
  }
  ImGui::SameLine();
  ImGui::SetNextItemWidth(140.0f);
  // The music volume is a factor and the slider shows percent: 1.5 appears as 150 and is divided
  // by 100 again when stored.
  float volume = music_replace_get_volume() * 100.0f;
  const SliderResult music_volume = menu_ui::slider_float("Volume##trilhas", &volume, 0.0f, 200.0f, "%.0f%%");
  if (music_volume.changed) music_replace_set_volume(volume / 100.0f);
  // A drag reports many changes. Each is applied at once so it can be heard, but the preferences
  // file is left until the slider is let go.
  menu_ui::save_at_release(music_volume);

  const int tracks = music_replace_track_count();
  if (tracks > 0) {
    ImGui::SetNextItemWidth(140.0f);
    // This is the same value as "Game Boy Volume" in the audio section. Both sliders read it
    // afresh on each draw, so moving one moves the other.
    int gb = g_audio_gb_volume_percent.load(std::memory_order_relaxed);
    const SliderResult r = menu_ui::slider_int("Volume do GB##mods", &gb, 0, 200, "%d%%");
    if (r.changed) g_audio_gb_volume_percent.store(gb, std::memory_order_relaxed);
    menu_ui::save_at_release(r);
    ImGui::TextDisabled("%d trilha(s): %s", tracks, music_replace_track_list());
  } else {
    ImGui::TextDisabled("Nenhuma trilha (mods/music/XX.ogg ou music/ dentro de um .o2r)");
  }
  // The hint needs HD tiles switched on, at least one tile loaded and an internal resolution of
  // 1x. It uses the local hd, which already holds a change made by the checkbox above.
  if (hd && ppu_native_hd_tile_count() > 0 && g_internal_res_scale <= 1) {
    ImGui::TextDisabled("Escolha Internal Resolution 2x ou mais para ver os tiles HD.");
  }

  const int count = hd_pack_io_mod_count();
  if (count > 0) {
    ImGui::TextDisabled("Quando o mesmo tile esta em mais de um mod, vale o de baixo.");
    for (int i = 0; i < count; ++i) {
      // The list index serves as the ID, so two mods with the same name still get separate
      // checkboxes. Each PushID needs the PopID at the end of the loop body.
      ImGui::PushID(i);
      std::string text = hd_pack_io_mod_name(i);
      if (hd_pack_io_mod_is_folder(i)) text += " (pasta)";
      bool on = hd_pack_io_mod_enabled(i) != 0;
      if (menu_ui::checkbox_text(text.c_str(), &on)) {
        hd_pack_io_set_mod_enabled(i, on ? 1 : 0);
        g_renderer_reset_pending = true;
        save_runtime_preferences();
      }
      ImGui::SameLine();
      ImGui::TextDisabled("%s", hd_pack_io_mod_info(i));
      ImGui::PopID();
    }
    ImGui::TextWrapped("Pasta: %s", hd_pack_io_mods_dir());
  } else {
    ImGui::TextWrapped("Coloque arquivos .o2r em %s e clique em Recarregar.", hd_pack_io_mods_dir());
  }
}

void widescreen_options() {
  PPUState* ppu = registered_ppu();
  ImGui::TextDisabled("Extends the background at the sides; may reveal unused tiles.");
  int fill = g_ws_fill_mode;
  if (menu_ui::combo("Laterais sem cenario", &fill, kFillNames, 3)) {
    g_ws_amb_valid = false;
    g_ws_fill_mode = fill;
    save_runtime_preferences();
  }
  if (g_ws_fill_mode != 0) {
    int dim = g_ws_fill_dim_percent;
    const SliderResult r = menu_ui::slider_int("Escurecer laterais (%)", &dim, 0, 90);
    if (r.changed) g_ws_fill_dim_percent = dim;
    menu_ui::save_at_release(r);
  }
  ImGui::TextDisabled("Titulo, COURSE, chefe, transicoes. Paredes das salas ficam pretas.");
  bool fade = g_widescreen_fade_enabled;
  if (menu_ui::checkbox("Widescreen Edge Fade", &fade)) {
    g_widescreen_fade_enabled = fade;
    // The setting is kept even without a machine; the picture unit is told only when there is one.
    if (ppu) ppu_set_widescreen_fade_enabled(ppu, fade);
    save_runtime_preferences();
  }
  if (g_widescreen_fade_enabled) {
    int amount = g_widescreen_fade_percent;
    const SliderResult r = menu_ui::slider_int("Edge Fade Amount (%)", &amount, 0, 100);
    if (r.changed) {
      g_widescreen_fade_percent = amount;
      // The picture unit takes a fraction, so a slider value of 40 is passed as 0.4.
      if (ppu) ppu_set_widescreen_fade_amount(ppu, amount / 100.0f);
    }
    menu_ui::save_at_release(r);
  }
}

void graphics_section() {
  ImGui::Text("Performance: %.1f FPS", ImGui::GetIO().Framerate);
  ImGui::Separator();
  ImGui::TextDisabled("Graphics & Supersampling");
  int ww = 0, wh = 0;
  if (g_window) SDL_GetWindowSize(g_window, &ww, &wh);
  ImGui::Text("Window: %d x %d", ww, wh);
  ImGui::Text("Viewport: %d x %d (%.2fx)", g_game_viewport.w, g_game_viewport.h, g_game_viewport.w / 160.0);

  // The combo works on indexes from 0 while the scale starts at 1: index 2 stands for 3x. The 1 is
  // added back when the choice is stored.
  int res = g_internal_res_scale - 1;
  if (menu_ui::combo("Internal Resolution (Supersampling)", &res, kInternalResNames, 4)) {
    g_internal_res_scale = res + 1;
    g_renderer_reset_pending = true;
    save_runtime_preferences();
  }
  if (g_internal_res_scale > 1 && required_texture_scale() == 1) {
    ImGui::TextDisabled("Sem efeito com filtro Nearest e sem pos-processamento: a GPU ja amplia.");
  }

  bool fullscreen = g_fullscreen;
  // There is no save call beside this one: set_fullscreen_enabled does more than flip the flag,
  // and leaving fullscreen through it already writes the preferences.
  if (menu_ui::checkbox("Fullscreen", &fullscreen)) set_fullscreen_enabled(fullscreen);

  int scaling = g_render_scaling_mode;
  if (menu_ui::combo("Scaling Mode", &scaling, g_render_scaling_mode_names, 4)) {
    g_render_scaling_mode = scaling;
    update_game_viewport();
  }

  bool wide = g_widescreen_mode;
  if (menu_ui::checkbox("Widescreen (16:9)", &wide)) {
    PPUState* ppu = registered_ppu();
    if (ppu) {
      ppu_set_widescreen_enabled(ppu, wide);
      // The picture unit may refuse (no memory for the wide buffer).
      g_widescreen_mode = ppu_get_widescreen_enabled(ppu);
    } else {
      // Without a machine nothing can confirm the mode, so it stays off and the box shows unticked
      // again on the next draw.
      g_widescreen_mode = false;
    }
    g_renderer_reset_pending = true;
    update_game_viewport();
    save_runtime_preferences();
  }
  if (g_widescreen_mode) widescreen_options();

  int filter = g_render_filter_mode;
  if (menu_ui::combo("Scale Filter", &filter, kRenderFilterNames, 2)) {
    g_render_filter_mode = filter;
    set_texture_filter();
    save_runtime_preferences();
  }
  int post = g_post_filter_mode;
  // The chosen index is used directly as the filter number, so the count 8 has to match
  // kPostFilterCount and the order of the name table.
  if (menu_ui::combo("Post-Processing Filter", &post, post_processing_get_names(), 8)) {
    g_post_filter_mode = post;
    save_runtime_preferences();
  }

  if (!g_fullscreen) {
    // A scale outside the list gives entry -1, and the combo then gets a text made from the real
    // numbers: scale 9 reads "9x (1440x1296)". For a listed scale no such text is passed.
    int entry = window_size_entry(g_scale);
    char other[48];
    std::snprintf(other, sizeof other, "%dx (%dx%d)", g_scale, g_scale * kGuestWidth, g_scale * kGuestHeight);
    if (menu_ui::combo("Window Size", &entry, kScaleNames, 11, entry < 0 ? other : nullptr)) {
      g_scale = kWindowSizeScales[entry];
      // The windowed size must be stored before recentre_window, which reads it to resize the
      // window. The viewport follows last, once the window has its new size.
      g_windowed_width = g_scale * kGuestWidth;
      g_windowed_height = g_scale * kGuestHeight;
      recentre_window();
      update_game_viewport();
    }
  } else {
    ImGui::TextDisabled("Window Size is disabled while fullscreen is active.");
  }
}

void middle_frame_notes() {
  ImGui::TextDisabled("O jogo continua a 60: fisica e musica na mesma velocidade.");
  ImGui::TextDisabled("Quadro do meio = meio do caminho entre o anterior e o atual (atraso ~8 ms).");
  const int hz = ip_refresh_rate(SDL_GetTicks());
  // The order decides which note appears. A rate of 1 to 99 Hz, or a rate of 0 with V-Sync on,
  // comes first; a speed other than normal comes next; the picture count is shown only after both
  // are ruled out. A rate of 0 means the refresh rate is unknown.
  if ((hz >= 1 && hz <= 99) || (hz == 0 && g_vsync)) {
    ImGui::TextColored(kWarningColour, "Monitor a %d Hz: precisa de 100 Hz ou mais. Quadro do meio desligado.", hz);
  } else if (!speed_is_normal()) {
    // The text goes through printf-style formatting, so a literal percent sign has to be doubled.
    ImGui::TextColored(kWarningColour, "Desligado enquanto a velocidade nao for 100%%.");
  } else if (hz > 0) {
    ImGui::TextDisabled("Monitor: %d Hz. Quadros do meio: %u por segundo.", hz, middle_pictures_per_second());
    char line[256];
    ip_skip_text(line, sizeof line);
    ImGui::TextDisabled("%s", line);
  } else {
    ImGui::TextDisabled("Monitor: frequencia desconhecida. Quadros do meio: %u por segundo.",
                        middle_pictures_per_second());
  }
}

void runtime_section() {
  ImGui::Separator();
  ImGui::TextDisabled("Runtime");
  // Any stored mode other than 1 is shown as 60 fps, which keeps the combo index at 0 or 1.
  int fps = g_fps_mode == 1 ? 1 : 0;
  if (menu_ui::combo("Quadros por segundo", &fps, kFpsModeNames, 2)) {
    g_fps_mode = fps;
    // The flags are cleared together with the mode, so the new mode does not start from pictures
    // kept under the old one.
    g_ip_valid = false;
    g_ip_prev_valid = false;
    g_ip_have_prev = false;
    save_runtime_preferences();
  }
  if (g_fps_mode == 1) middle_frame_notes();

  bool vsync = g_vsync;
  if (menu_ui::checkbox("V-Sync", &vsync)) set_vsync_enabled(vsync);
  // These two checkboxes edit their globals directly and have no save call here.
  menu_ui::checkbox("Show Overlay", &g_show_overlay);
  menu_ui::checkbox("Smooth Slow Frames", &g_smooth_lcd_transitions);
  int speed = g_speed_percent;
  if (menu_ui::slider_int("Speed %", &speed, 10, 500).changed) {
    g_speed_percent = speed;
    // Restarts the ring on each step of a drag, so samples queued at the old speed are not played
    // at the new one.
    reset_audio_output_buffer(true);
  }
  if (menu_ui::button("Reset Speed")) {
    // Max speed is cleared along with the percentage, as either would keep the speed off 100. Fast
    // forward is not touched: it follows a held shortcut, so the effective speed below can still
    // differ until that is released.
    g_max_speed_mode = false;
    g_speed_percent = 100;
    reset_audio_output_buffer(true);
  }
  ImGui::Text("Effective Speed: %d%%", effective_speed_percent());
  if (g_fast_forward_active) ImGui::TextDisabled("Fast forward shortcut is active.");
  if (g_max_speed_mode) ImGui::TextDisabled("Max speed shortcut is active.");
}

void device_combo() {
  const std::string& target = g_audio_target_device_name;
  // Device names are shown as they are (see menu_ui::combo).
  std::vector<const char*> names;
  names.push_back("System Default");
  // Index 0 is the system default and device i sits at i + 1. A requested device that is not in
  // the list leaves -1, and the combo is given its name as the text to show instead.
  int chosen = target.empty() ? 0 : -1;
  for (size_t i = 0; i < g_audio_output_devices.size(); ++i) {
    names.push_back(g_audio_output_devices[i].c_str());
    // With equal names the first device is taken, because chosen is no longer negative after a
    // match.
    if (chosen < 0 && g_audio_output_devices[i] == target) chosen = static_cast<int>(i) + 1;
  }
  int index = chosen;
  if (menu_ui::combo("Output Device", &index, names.data(), static_cast<int>(names.size()),
                     target.empty() ? "System Default" : target.c_str())) {
    // The entry is shifted back by one to reach the device list. The name is set before the reopen
    // so that the reopen works with the new choice.
    g_audio_target_device_name = index == 0 ? std::string() : g_audio_output_devices[index - 1];
    save_runtime_preferences();
    reopen_audio_output_device(true);
  }
}

void audio_section() {
  ImGui::Separator();
  ImGui::TextDisabled("Audio");
  bool enabled = g_audio_output_enabled;
  if (menu_ui::checkbox("Enable Audio Output", &enabled)) {
    g_audio_output_enabled = enabled;
    reset_audio_output_buffer(true);
    save_runtime_preferences();
  }
  bool muted = g_audio_muted.load(std::memory_order_relaxed);
  if (menu_ui::checkbox("Mute", &muted)) {
    g_audio_muted.store(muted, std::memory_order_relaxed);
    save_runtime_preferences();
  }
  int master = g_audio_volume_percent.load(std::memory_order_relaxed);
  const SliderResult master_result = menu_ui::slider_int("Master Volume (%)", &master, 0, 200);
  if (master_result.changed) g_audio_volume_percent.store(master, std::memory_order_relaxed);
  menu_ui::save_at_release(master_result);

  int gb = g_audio_gb_volume_percent.load(std::memory_order_relaxed);
  const SliderResult gb_result = menu_ui::slider_int("Game Boy Volume (%)", &gb, 0, 200);
  // IsItemHovered asks about the item submitted last, so this block has to stay directly behind
  // the slider it explains.
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("So o som do Game Boy (efeitos e musica do GB).\nAs trilhas .ogg tem o volume delas no menu Mods.");
  }
  if (gb_result.changed) g_audio_gb_volume_percent.store(gb, std::memory_order_relaxed);
  menu_ui::save_at_release(gb_result);

  device_combo();

  // The limit is applied while the value is still unsigned, so a huge number cannot turn negative
  // in the cast. A stored 400 is shown as 250 but stays 400 until the slider is moved.
  int latency = static_cast<int>(std::min<uint32_t>(g_audio_latency_ms, 250));
  const SliderResult latency_result = menu_ui::slider_int("Target Audio Latency (ms)", &latency, 20, 250);
  if (latency_result.changed) apply_latency(static_cast<uint32_t>(latency));
  menu_ui::save_at_release(latency_result);

  if (menu_ui::button("Refresh Devices")) refresh_audio_output_devices();
  ImGui::SameLine();
  if (menu_ui::button("Reconnect Audio")) reopen_audio_output_device(true);
  ImGui::SameLine();
  if (menu_ui::button("Clear Audio Buffer")) reset_audio_output_buffer(true);

  const std::string& target = g_audio_target_device_name;
  ImGui::Text("Requested Output: %s", target.empty() ? "System Default" : target.c_str());
  ImGui::Text("Active Output: %s",
              g_audio_active_device_name.empty() ? "Unavailable" : g_audio_active_device_name.c_str());
  // A missing device keeps its name in the setting; only this note is added, so the choice holds
  // if the device returns and the list is refreshed.
  if (!target.empty() &&
      std::find(g_audio_output_devices.begin(), g_audio_output_devices.end(), target) == g_audio_output_devices.end()) {
    ImGui::TextDisabled("Requested device is unavailable. Using the default output when possible.");
  }
  ImGui::Text("Ring Buffer: %u / %u samples", audio_ring_fill(), kAudioRingFrames);
  ImGui::Text("Device: %u Hz, device buffer %u, start %u, low-water %u",
              static_cast<unsigned>(g_audio_device_sample_rate), g_audio_device_buffer_samples,
              g_audio_start_threshold, g_audio_low_watermark);
  if (!speed_is_normal()) ImGui::TextDisabled("Audio output pauses while Speed %% is not 100.");
  if (menu_ui::button("Reset Audio")) {
    // All values are put back before the device is reopened, and the preferences are written last.
    // The volume of the .ogg tracks is set in the mods section and is not reset here.
    g_audio_output_enabled = true;
    g_audio_muted.store(false, std::memory_order_relaxed);
    g_audio_latency_ms = 80;
    g_audio_volume_percent.store(100, std::memory_order_relaxed);
    g_audio_gb_volume_percent.store(100, std::memory_order_relaxed);
    g_audio_target_device_name.clear();
    refresh_audio_output_devices();
    reopen_audio_output_device(true);
    save_runtime_preferences();
  }
}

void savestate_section() {
  ImGui::Separator();
  ImGui::TextDisabled("Savestates");
  // The slider shows 1 to 10 while the global holds 0 to 9: position 3 selects slot 2.
  int slot = g_savestate_slot + 1;
  const SliderResult r = menu_ui::slider_int("Active Slot", &slot, 1, 10);
  if (r.changed) g_savestate_slot = slot - 1;
  menu_ui::save_at_release(r);

  GBContext* ctx = g_registered_ctx;
  // The buttons work without a machine too: a null ctx makes the slot functions write a failure
  // into the status line and return.
  if (menu_ui::button("Save State (F5)")) save_state_to_slot(ctx);
  ImGui::SameLine();
  if (menu_ui::button("Load State (F8)")) load_state_from_slot(ctx);
  ImGui::SameLine();
  if (menu_ui::button("Delete Slot")) delete_state_slot(ctx);

  char path[kPersistentPathSize];
  // path is filled only when this succeeds, so each later use is guarded by have_path.
  const bool have_path = ctx && sdl_get_savestate_path(path, ctx, g_savestate_slot);
  struct stat st;
  // The file is looked up on each draw, after the buttons, so a save or delete made just above
  // already shows. A directory of that name does not count as a slot.
  const bool present = have_path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
  ImGui::Text("Slot File: %s", have_path ? path : "(unavailable)");
  ImGui::Text("Slot Status: %s", present ? "Present" : "Empty");
  if (!g_savestate_status.empty()) ImGui::TextWrapped("%s", g_savestate_status.c_str());
}

void controls_section() {
  ImGui::Separator();
  ImGui::TextDisabled("Controls");
  if (g_controller) {
    ImGui::Text("Detected Controller: %s", g_controller_name.c_str());
    ImGui::TextDisabled("Profile: %s", controller_type_name(g_controller_type));
  } else {
    ImGui::TextDisabled("No controller detected.");
  }
  // Actions 0 to 7 are the gameplay buttons and those from 8 up are the shortcuts, so a change to
  // the action order must respect this border in all four calls.
  render_binding_editor("Keyboard Gameplay", GB_CAPTURE_KEYBOARD, g_keyboard_bindings, 0, 8);
  ImGui::Spacing();
  render_binding_editor("Controller Gameplay", GB_CAPTURE_CONTROLLER, g_controller_bindings, 0, 8);
  ImGui::Spacing();
  render_binding_editor("Keyboard Shortcuts", GB_CAPTURE_KEYBOARD, g_keyboard_bindings, 8, GB_INPUT_ACTION_COUNT);
  ImGui::Spacing();
  render_binding_editor("Controller Shortcuts", GB_CAPTURE_CONTROLLER, g_controller_bindings, 8,
                        GB_INPUT_ACTION_COUNT);
  if (g_binding_capture_active) {
    ImGui::Separator();
    // Keeps the index inside g_input_action_names whatever the capture state holds.
    const int action = std::clamp(g_binding_capture_action, 0, GB_INPUT_ACTION_COUNT - 1);
    ImGui::TextDisabled("Waiting for %s input for %s slot %d",
                        g_binding_capture_device == GB_CAPTURE_KEYBOARD ? "keyboard" : "controller",
                        g_input_action_names[action], g_binding_capture_slot + 1);
    if (menu_ui::button("Cancel Capture")) cancel_binding_capture();
  }
  bool touch = touch_controls::enabled();
  if (menu_ui::checkbox("Touch Controls (on-screen gamepad)", &touch)) {
    touch_controls::set_enabled(touch);
    // Switching touch off releases its buttons; the joypad state is then recomputed so that none
    // of them stays pressed in the game.
    update_effective_joypad_state();
    save_runtime_preferences();
  }
  if (menu_ui::button("Reset Controls")) {
    set_default_input_bindings();
    update_effective_joypad_state();
    save_runtime_preferences();
  }
  ImGui::TextDisabled("Shortcut bindings can also control fast forward, max speed, savestates, overlay, mute, and the menu.");
  ImGui::BulletText("Guide / Home: Settings Menu");
  ImGui::BulletText("Escape: Settings Menu");
}

void interpreter_report() {
  const GBContext* ctx = g_registered_ctx;
  // The section stays hidden until code has fallen back to the interpreter or a coverage gap was
  // seen, so a game without either shows nothing.
  if (!ctx || (ctx->dispatch_fallbacks == 0 && ctx->interpreter_sessions == 0 && !ctx->coverage_gap.seen)) return;
  ImGui::Separator();
  ImGui::TextDisabled("Interpreter Fallback");
  // The casts to unsigned long long below match %llu, whose argument type must be exact on each
  // platform.
  ImGui::Text("Frame Fallbacks: %u", ctx->frame_fallbacks);
  ImGui::Text("Interp Entries: %llu", static_cast<unsigned long long>(ctx->interpreter_sessions));
  ImGui::Text("Total Fallbacks: %llu", static_cast<unsigned long long>(ctx->dispatch_fallbacks));
  ImGui::Text("Interp Instr: frame %llu total %llu", static_cast<unsigned long long>(ctx->frame_interpreter_instructions),
              static_cast<unsigned long long>(ctx->interpreter_instructions));
  ImGui::Text("Interp Cycles: frame %llu total %llu", static_cast<unsigned long long>(ctx->frame_interpreter_cycles),
              static_cast<unsigned long long>(ctx->interpreter_cycles));
  // Only the first record of the table is shown, and only once it is in use with at least one
  // session.
  const GBInterpreterSessionRecord& top = ctx->session_top[0];
  if (top.used && top.sessions > 0) {
    ImGui::Text("Top Hotspot: %03X:%04X", top.bank, top.pc);
    ImGui::Text("Hits %llu Instr %llu Cycles %llu", static_cast<unsigned long long>(top.sessions),
                static_cast<unsigned long long>(top.instructions), static_cast<unsigned long long>(top.cycles));
  }
  if (ctx->coverage_gap.seen) {
    ImGui::Text("Coverage Gap: %02X at %03X:%04X", ctx->coverage_gap.opcode, ctx->coverage_gap.bank,
                ctx->coverage_gap.pc);
  }
}

void push_quit(int exit_action) {
  // The exit action is set before the event is queued, so whoever handles SDL_QUIT finds it in
  // place: 1 returns to the launcher, 0 quits. The menu itself does not end the program.
  g_exit_action = exit_action;
  SDL_Event quit = {};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
}

void reset_display() {
  // Leaving fullscreen saves the preferences; it goes first so that what it
  // writes holds none of the resets below, which are not saved.
  set_fullscreen_enabled(false);
  g_smooth_lcd_transitions = true;
  g_scale = 5;
  g_speed_percent = 100;
  set_vsync_enabled(false);
  g_show_overlay = false;
  g_max_speed_mode = false;
  g_render_scaling_mode = 0;
  g_render_filter_mode = 0;
  // The filter mode was just put back to 0, and this carries it over to a texture that already
  // exists.
  set_texture_filter();
  // The size matches the scale set above: 5 * 160 = 800 and 5 * 144 = 720. Both must be stored
  // before the window is recentred.
  g_windowed_width = 800;
  g_windowed_height = 720;
  recentre_window();
  update_game_viewport();
  reset_audio_output_buffer(true);
}

void footer() {
  ImGui::Separator();
  const int n = g_launcher_return_enabled ? 3 : 2;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Shares the row equally after taking off the gaps between buttons. With 620 pixels, a spacing
  // of 10 and three buttons, each gets (620 - 20) / 3 = 200.
  const float width = (ImGui::GetContentRegionAvail().x - spacing * (n - 1)) / n;
  const ImVec2 size(width, 0.0f);
  if (menu_ui::button("Reset Display", size)) reset_display();
  if (g_launcher_return_enabled) {
    ImGui::SameLine();
    if (menu_ui::button("Return to Launcher", size)) push_quit(1);
  }
  ImGui::SameLine();
  if (menu_ui::button("Quit", size)) push_quit(0);
}
}  // namespace

void render_settings_menu() {
  // Paddings, spacing and scrollbar are multiplied by the font scale so that they grow with the
  // text: at 2.0 the frame padding of 14 by 10 becomes 28 by 20.
  const float fs = ImGui::GetIO().FontGlobalScale;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(display);
  ImGui::SetNextWindowBgAlpha(0.96f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18.0f * fs, 16.0f * fs));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14.0f * fs, 10.0f * fs));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10.0f * fs, 10.0f * fs));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 18.0f * fs);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::Begin("Hexweave", &g_show_menu, flags)) {
    ImGui::TextUnformatted("Tolvane - Hexweave");
    ImGui::TextDisabled("Settings");
    ImGui::SameLine();
    // Closing takes effect through the flag; the rest of this page is still drawn once, so Begin
    // and End stay paired.
    if (menu_ui::button("Resume")) g_show_menu = false;
    ImGui::Separator();
    ImGui::TextWrapped("Toggle menu: %s", "Guide / Home: Settings Menu");
    ImGui::TextWrapped("Escape also opens or closes the menu.");
    ImGui::Separator();

    // Height kept free below the scrolling area for the footer, which takes more when the launcher
    // button is present. It is measured after the style pushes, so it includes the scaled padding.
    const float reserve = ImGui::GetFrameHeightWithSpacing() * (g_launcher_return_enabled ? 3.8f : 3.0f);
    ImGui::BeginChild("SettingsScroll", ImVec2(0.0f, ImGui::GetContentRegionAvail().y - reserve), false);
    // The header starts closed, and the developer panels are built only while it is open.
    if (menu_ui::header("Desenvolvedor")) render_developer_panels();
    mods_section();
    graphics_section();
    runtime_section();
    audio_section();
    savestate_section();
    controls_section();
    interpreter_report();
    // EndChild comes before the footer, so the footer buttons sit outside the scrolling area and
    // stay reachable at any scroll position.
    ImGui::EndChild();
    footer();
  }
  // Dear ImGui requires End even when Begin returned false, so it stands outside the if.
  ImGui::End();
  // The number must equal the PushStyleVar calls above; a push added there without raising it
  // would leak its style into later windows.
  ImGui::PopStyleVar(6);
}
