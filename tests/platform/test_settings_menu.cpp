// The settings menu in the running host (SDL's dummy drivers), driven through
// a Dear ImGui context of the test's own: each control clicked, chosen or
// dragged like a user, what it changed, and what the preferences file then
// holds; sliders write the file once, when let go or when the menu closes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "input_events.h"
#include "menu_fixture.h"
#include "ppu/ppu.h"


// The table's rows each hold a name, a setup, a user action, a check and the preferences lines
// expected afterwards. Many setups first move a value away from the expected result, so that the
// check can pass only through the control.
TEST_F(MenuTest, EachSettingActsAtOnceAndSavedOnesAreInTheFile) {
  GBContext* ctx = machine->ctx;
  // The helpers capture the label pointers by value; the labels are string literals, so the
  // pointers stay valid when the action is called later.
  const auto click = [](const char* label) { return [label](MenuHarness& m) { m.click(label); }; };
  const auto choose = [](const char* combo, const char* item) {
    return [combo, item](MenuHarness& m) { m.choose(combo, item); };
  };
  const auto drag = [](const char* label, bool to_max) {
    return [label, to_max](MenuHarness& m) { m.drag_to_end(label, to_max); };
  };
  const auto none = [] {};
  run_rows({
      // Mods.
      {"Tiles HD", none, click("Tiles HD"),
       [](MenuHarness&) {
         // A click flips the checkbox, so expecting false relies on the row starting with HD tiles
         // on.
         EXPECT_FALSE(ppu_native_hd_get_tiles_enabled());
         EXPECT_TRUE(g_renderer_reset_pending);
       },
       {"display.hd_tiles=0"}},
      {"Recarregar", [] { g_renderer_reset_pending = false; }, click("Recarregar"),
       [](MenuHarness&) { EXPECT_TRUE(g_renderer_reset_pending); }, {}},
      {"Trilhas .ogg", none, click("Trilhas .ogg"),
       [](MenuHarness&) { EXPECT_EQ(music_replace_get_enabled(), 0); }, {"music.enabled=0"}},
      {"Volume##trilhas", none, drag("Volume##trilhas", true),
       [](MenuHarness&) { EXPECT_EQ(music_replace_get_volume(), 2.0f); }, {"music.volume_percent=200"}},
      {"no track", none, [](MenuHarness&) {},
       [](MenuHarness& m) {
         // Tells the user that there is no track; without one the Game Boy volume slider of this
         // section is not drawn either.
         EXPECT_TRUE(m.shows("Nenhuma trilha (mods/music/XX.ogg ou music/ dentro de um .o2r)"));
         EXPECT_FALSE(m.has("Volume do GB##mods"));
       },
       {}},
      // Picture.
      {"Internal Resolution", none, choose("Internal Resolution (Supersampling)", "2x Internal (320x288)"),
       [](MenuHarness& m) {
         // The choice is stored and saved as 2, yet with the nearest filter and no post-processing
         // the texture is still needed at scale 1 only, which the hint tells the user.
         EXPECT_EQ(g_internal_res_scale, 2);
         EXPECT_TRUE(m.shows("Sem efeito com filtro Nearest e sem pos-processamento: a GPU ja amplia."));
         EXPECT_EQ(required_texture_scale(), 1);
       },
       {"display.internal_scale=2"}},
      {"Fullscreen", none, click("Fullscreen"), [](MenuHarness& m) {
         EXPECT_TRUE(g_fullscreen);
         EXPECT_TRUE(m.shows("Window Size is disabled while fullscreen is active."));
         EXPECT_FALSE(m.has("Window Size"));
       },
       {"display.fullscreen=1"}},
      {"Scaling Mode", none, choose("Scaling Mode", "Stretch"),
       [](MenuHarness&) { EXPECT_EQ(g_render_scaling_mode, 3); }, {}},
      {"Widescreen on with a game", [ctx] { g_registered_ctx = ctx; g_widescreen_mode = false; },
       click("Widescreen (16:9)"),
       [ctx](MenuHarness& m) {
         EXPECT_TRUE(g_widescreen_mode);
         EXPECT_TRUE(ppu_get_widescreen_enabled(ctx->ppu));
         // The ratio is compared by cross-multiplying, which needs no division or rounding: w / h
         // must equal kWideWidth / kGuestHeight.
         EXPECT_EQ(g_game_viewport.w * kGuestHeight, g_game_viewport.h * kWideWidth);
         EXPECT_TRUE(m.has("Laterais sem cenario"));
       },
       {"display.widescreen_v2=1"}},
      {"Widescreen off with a game", [ctx] { g_registered_ctx = ctx; ppu_set_widescreen_enabled(ctx->ppu, true); },
       click("Widescreen (16:9)"),
       [ctx](MenuHarness& m) {
         EXPECT_FALSE(g_widescreen_mode);
         // The setup turned the picture unit's flag on by hand, so false here shows that the click
         // reached the context as well as the host's own flag.
         EXPECT_FALSE(ppu_get_widescreen_enabled(ctx->ppu));
         // Back to the handheld's own shape: 800 by 720 would pass, as 800 * 144 and 720 * 160 are
         // both 115,200.
         EXPECT_EQ(g_game_viewport.w * kGuestHeight, g_game_viewport.h * kGuestWidth);
         EXPECT_FALSE(m.has("Laterais sem cenario"));
       },
       {"display.widescreen_v2=0"}},
      {"Widescreen before a game", [] { g_widescreen_mode = false; }, click("Widescreen (16:9)"),
       [](MenuHarness& m) {
         // With no game registered the click does not take: the mode stays off, its dependent
         // control stays hidden and the file holds 0.
         EXPECT_FALSE(g_widescreen_mode);
         EXPECT_FALSE(m.has("Laterais sem cenario"));
       },
       {"display.widescreen_v2=0"}},
      {"Laterais sem cenario", [ctx] { g_registered_ctx = ctx; g_widescreen_mode = true; g_ws_amb_valid = true; },
       choose("Laterais sem cenario", "Preto"),
       [](MenuHarness& m) {
         EXPECT_EQ(g_ws_fill_mode, 0);
         // The flag was set before the choice, so false here means that a change of fill mode
         // invalidates it.
         EXPECT_FALSE(g_ws_amb_valid);
         EXPECT_FALSE(m.has("Escurecer laterais (%)"));
         EXPECT_TRUE(m.shows("Titulo, COURSE, chefe, transicoes. Paredes das salas ficam pretas."));
       },
       {"display.widescreen_fill_mode=0"}},
      {"Escurecer laterais (%)", [] { g_widescreen_mode = true; }, drag("Escurecer laterais (%)", true),
       [](MenuHarness&) { EXPECT_EQ(g_ws_fill_dim_percent, 90); }, {"display.widescreen_fill_dim=90"}},
      {"Widescreen Edge Fade",
       [ctx] {
         g_registered_ctx = ctx;
         g_widescreen_mode = true;
         g_widescreen_fade_enabled = false;
       },
       click("Widescreen Edge Fade"),
       [ctx](MenuHarness& m) {
         EXPECT_TRUE(g_widescreen_fade_enabled);
         EXPECT_TRUE(ppu_get_widescreen_fade_enabled(ctx->ppu));
         EXPECT_TRUE(m.has("Edge Fade Amount (%)"));
       },
       {"display.widescreen_fade_enabled=1"}},
      {"Edge Fade Amount (%)",
       [ctx] {
         g_registered_ctx = ctx;
         g_widescreen_mode = true;
         g_widescreen_fade_enabled = true;
         g_widescreen_fade_percent = 65;
       },
       drag("Edge Fade Amount (%)", false),
       [ctx](MenuHarness&) {
         EXPECT_EQ(g_widescreen_fade_percent, 0);
         // The percentage reaches the picture unit as a fraction: 65 would be 0.65, and 0 is
         // exactly 0.0, so an exact comparison of floats works here.
         EXPECT_EQ(ppu_get_widescreen_fade_amount(ctx->ppu), 0.0f);
       },
       {"display.widescreen_fade_percent=0"}},
      {"Scale Filter", none, choose("Scale Filter", "Linear"),
       [](MenuHarness&) {
         EXPECT_EQ(g_render_filter_mode, 1);
         // Starts at the opposite value, and the answer is read from the live texture: the filter
         // must reach SDL, not just the setting.
         SDL_ScaleMode mode = SDL_ScaleModeNearest;
         ASSERT_EQ(SDL_GetTextureScaleMode(g_texture, &mode), 0);
         EXPECT_EQ(mode, SDL_ScaleModeLinear);
       },
       {"display.scale_filter=1"}},
      {"Post-Processing Filter", none, choose("Post-Processing Filter", "Scanlines (CRT)"),
       [](MenuHarness&) { EXPECT_EQ(g_post_filter_mode, 2); }, {"display.post_filter=2"}},
      {"Window Size 12x", none, choose("Window Size", "12x (1920x1728)"),
       [](MenuHarness&) {
         // A scale multiplies the 160 by 144 picture: 12 * 160 = 1920 and 12 * 144 = 1728, and the
         // SDL window itself must have that size.
         EXPECT_EQ(g_scale, 12);
         int w = 0, hh = 0;
         SDL_GetWindowSize(g_window, &w, &hh);
         EXPECT_EQ(w, 1920);
         EXPECT_EQ(hh, 1728);
       },
       {}},
      {"Window Size 20x", none, choose("Window Size", "20x (3200x2880)"),
       [](MenuHarness&) {
         EXPECT_EQ(g_scale, 20);
         EXPECT_EQ(g_windowed_width, 3200);
         EXPECT_EQ(g_windowed_height, 2880);
       },
       {}},
      // Runtime.
      {"Quadros por segundo",
       [] { g_ip_valid = g_ip_prev_valid = g_ip_have_prev = true; },
       choose("Quadros por segundo", "120 fps (quadros intermediarios)"),
       [](MenuHarness& m) {
         EXPECT_EQ(g_fps_mode, 1);
         // All three were true before the choice, so this passes only if the change of mode clears
         // each of them.
         EXPECT_FALSE(g_ip_valid || g_ip_prev_valid || g_ip_have_prev);
         EXPECT_TRUE(m.shows("O jogo continua a 60: fisica e musica na mesma velocidade."));
       },
       {"display.fps_mode=1"}},
      {"V-Sync", none, click("V-Sync"),
       [](MenuHarness&) {
         // On exactly when the renderer took it.
         SDL_RendererInfo info;
         ASSERT_EQ(SDL_GetRendererInfo(g_renderer, &info), 0);
         // A renderer may refuse V-Sync, so no fixed value is expected: with the flag set g_vsync
         // must be true, without it false.
         EXPECT_EQ(g_vsync, (info.flags & SDL_RENDERER_PRESENTVSYNC) != 0);
       },
       {}},
      {"Show Overlay", none, click("Show Overlay"), [](MenuHarness&) { EXPECT_TRUE(g_show_overlay); }, {}},
      {"Smooth Slow Frames", none, click("Smooth Slow Frames"),
       [](MenuHarness&) { EXPECT_FALSE(g_smooth_lcd_transitions); }, {}},
      {"Speed %", [] { audio_ring_push(1, 1); publish_audio_write_batch(); }, drag("Speed %", true),
       [](MenuHarness& m) {
         EXPECT_EQ(g_speed_percent, 500);
         // The setup queued and published one sample, so an empty ring shows that a speed change
         // discards audio already waiting.
         EXPECT_EQ(audio_ring_fill(), 0u);
         EXPECT_TRUE(m.shows("Effective Speed: 500%"));
         EXPECT_TRUE(m.shows("Audio output pauses while Speed % is not 100."));
       },
       {}},
      {"Reset Speed", [] { g_speed_percent = 250; g_max_speed_mode = true; }, click("Reset Speed"),
       [](MenuHarness& m) {
         EXPECT_EQ(g_speed_percent, 100);
         EXPECT_FALSE(g_max_speed_mode);
         EXPECT_TRUE(m.shows("Effective Speed: 100%"));
       },
       {}},
      // Audio.
      {"Enable Audio Output", none, click("Enable Audio Output"),
       [](MenuHarness&) { EXPECT_FALSE(g_audio_output_enabled); }, {"audio.enabled=0"}},
      {"Mute", none, click("Mute"), [](MenuHarness&) { EXPECT_TRUE(g_audio_muted.load()); }, {"audio.muted=1"}},
      {"Master Volume (%)", none, drag("Master Volume (%)", false),
       [](MenuHarness&) { EXPECT_EQ(g_audio_volume_percent.load(), 0); }, {"audio.volume_percent=0"}},
      {"Game Boy Volume (%)", none, drag("Game Boy Volume (%)", true),
       [](MenuHarness&) { EXPECT_EQ(g_audio_gb_volume_percent.load(), 200); }, {"audio.gb_volume_percent=200"}},
      {"Output Device", [] { g_audio_target_device_name = "Vanished USB"; },
       choose("Output Device", "System Default"),
       [](MenuHarness& m) {
         EXPECT_EQ(g_audio_target_device_name, "");
         // SDL's device id 0 means no open device, so the output must be open after the switch.
         EXPECT_NE(g_audio_device, 0u);
         EXPECT_TRUE(m.shows("Requested Output: System Default"));
       },
       {"audio.device_name="}},
      {"Target Audio Latency (ms)", none, drag("Target Audio Latency (ms)", true),
       [](MenuHarness&) {
         // 250 ms at 44,100 Hz asks 11,025 frames: both limits give 8,192, half of it low.
         EXPECT_EQ(g_audio_latency_ms, 250u);
         ASSERT_NE(g_audio_device, 0u);
         // The thresholds below are expected for a device buffer no larger than this, so a larger
         // one stops the check here.
         ASSERT_LE(g_audio_device_buffer_samples, 2730u);
         EXPECT_EQ(g_audio_start_threshold, 8192u);
         EXPECT_EQ(g_audio_target_fill, 8192u);
         EXPECT_EQ(g_audio_low_watermark, 4096u);
       },
       {"audio.latency_ms=250"}},
      {"Refresh Devices", [] { g_audio_output_devices = {"stale"}; }, click("Refresh Devices"),
       [](MenuHarness&) {
         // The planted name must be gone after the new scan. The loop also passes on an empty
         // list, which a machine without devices may give.
         for (const std::string& name : g_audio_output_devices) EXPECT_NE(name, "stale");
       },
       {}},
      {"Reconnect Audio", [] { close_audio_output_device(); }, click("Reconnect Audio"),
       [](MenuHarness&) { EXPECT_NE(g_audio_device, 0u); }, {}},
      {"Clear Audio Buffer", [] { audio_ring_push(1, 1); publish_audio_write_batch(); },
       click("Clear Audio Buffer"), [](MenuHarness&) { EXPECT_EQ(audio_ring_fill(), 0u); }, {}},
      {"Reset Audio",
       [] {
         // Every value is moved off what the button restores, so each check and each preferences
         // line below proves a real change.
         g_audio_output_enabled = false;
         g_audio_muted = true;
         g_audio_latency_ms = 200;
         g_audio_volume_percent = 10;
         g_audio_gb_volume_percent = 20;
         g_audio_target_device_name = "Other";
       },
       click("Reset Audio"),
       [](MenuHarness&) {
         // The two volumes are not read here; the preferences lines below cover them with 100
         // each.
         EXPECT_TRUE(g_audio_output_enabled);
         EXPECT_FALSE(g_audio_muted.load());
         EXPECT_EQ(g_audio_latency_ms, 80u);
         EXPECT_EQ(g_audio_target_device_name, "");
       },
       {"audio.enabled=1", "audio.muted=0", "audio.latency_ms=80", "audio.volume_percent=100",
        "audio.gb_volume_percent=100", "audio.device_name="}},
      // Save states.
      {"Active Slot", none, drag("Active Slot", true), [](MenuHarness&) { EXPECT_EQ(g_savestate_slot, 9); },
       {"savestate.slot=9"}},
      {"Save State (F5)", [ctx] { g_registered_ctx = ctx; }, click("Save State (F5)"),
       [this](MenuHarness& m) {
         EXPECT_TRUE(fs::exists(slot_file(1)));
         EXPECT_EQ(g_savestate_status, "Save slot 1 succeeded: " + slot_file(1).string());
         EXPECT_TRUE(m.shows("Slot Status: Present"));
       },
       {}},
      {"Save State (F5) without a game", none, click("Save State (F5)"),
       [](MenuHarness& m) {
         // With no context registered the save fails with a message in the status, and there is no
         // slot path to show.
         EXPECT_EQ(g_savestate_status, "Save slot 1 failed: No active game context");
         EXPECT_TRUE(m.shows("Slot File: (unavailable)"));
       },
       {}},
      {"Load State (F8)",
       [ctx, this] {
         g_registered_ctx = ctx;
         // The state file is written directly, not through the menu, so this row tests loading
         // alone.
         ASSERT_TRUE(gb_context_save_state_file(ctx, slot_file(1).c_str()));
       },
       click("Load State (F8)"),
       [this](MenuHarness&) { EXPECT_EQ(g_savestate_status, "Load slot 1 succeeded: " + slot_file(1).string()); },
       {}},
      {"Delete Slot", [ctx] { g_registered_ctx = ctx; }, click("Delete Slot"),
       [](MenuHarness& m) {
         EXPECT_EQ(g_savestate_status, "Delete slot 1 failed: Slot file does not exist");
         EXPECT_TRUE(m.shows("Slot Status: Empty"));
       },
       {}},
      {"Delete Slot of a saved slot",
       [ctx, this] {
         g_registered_ctx = ctx;
         ASSERT_TRUE(gb_context_save_state_file(ctx, slot_file(1).c_str()));
       },
       click("Delete Slot"),
       [this](MenuHarness&) {
         EXPECT_FALSE(fs::exists(slot_file(1)));
         EXPECT_EQ(g_savestate_status, "Delete slot 1 succeeded: " + slot_file(1).string());
       },
       {}},
      // Controls.
      {"Cancel Capture",
       [] {
         g_binding_capture_active = true;
         g_binding_capture_device = GB_CAPTURE_CONTROLLER;
         g_binding_capture_action = GB_INPUT_B;
         // Slots count from 0 inside and from 1 on screen: 1 here reads as slot 2 in the text.
         g_binding_capture_slot = 1;
       },
       [](MenuHarness& m) {
         // The setup wrote the globals directly, so a frame must be drawn before the capture text
         // can show.
         m.frame();
         EXPECT_TRUE(m.shows("Waiting for controller input for Game Boy B slot 2"));
         m.click("Cancel Capture");
       },
       [](MenuHarness&) { EXPECT_FALSE(g_binding_capture_active); }, {}},
      {"Touch Controls", none, click("Touch Controls (on-screen gamepad)"),
       [](MenuHarness&) { EXPECT_TRUE(touch_controls::enabled()); }, {"input.touch_controls=1"}},
      {"Reset Controls", [] { g_keyboard_bindings[GB_INPUT_A][0] = {GB_BINDING_KEY, 100}; },
       click("Reset Controls"),
       [](MenuHarness&) {
         EXPECT_EQ(g_keyboard_bindings[GB_INPUT_A][0].code, 29);
       },
       {"keyboard.a.0=key:29"}},
      // Header and footer.
      {"Resume", none, click("Resume"), [](MenuHarness&) { EXPECT_FALSE(g_show_menu); }, {}},
      {"Reset Display",
       [] {
         // Values that Reset Display must undo, window size included; V-Sync is checked too
         // although this setup leaves it alone.
         g_smooth_lcd_transitions = false;
         g_scale = 12;
         g_speed_percent = 300;
         g_show_overlay = true;
         g_max_speed_mode = true;
         g_render_scaling_mode = 2;
         g_render_filter_mode = 1;
         g_windowed_width = 1920;
         g_windowed_height = 1728;
       },
       click("Reset Display"),
       [](MenuHarness&) {
         EXPECT_TRUE(g_smooth_lcd_transitions);
         EXPECT_EQ(g_scale, 5);
         EXPECT_EQ(g_speed_percent, 100);
         EXPECT_FALSE(g_show_overlay);
         EXPECT_FALSE(g_max_speed_mode);
         EXPECT_FALSE(g_vsync);
         EXPECT_EQ(g_render_scaling_mode, 0);
         EXPECT_EQ(g_render_filter_mode, 0);
         int w = 0, hh = 0;
         // Scale 5 gives 5 * 160 = 800 by 5 * 144 = 720, and the real window must have that size,
         // not only g_scale the right value.
         SDL_GetWindowSize(g_window, &w, &hh);
         EXPECT_EQ(w, 800);
         EXPECT_EQ(hh, 720);
       },
       {}},
      {"Quit", none, click("Quit"),
       [](MenuHarness&) {
         // Quit and Return to Launcher both queue a quit event; g_exit_action tells them apart, 0
         // for quit and 1 for the launcher.
         EXPECT_EQ(g_exit_action, 0);
         EXPECT_TRUE(quit_queued());
       },
       {}},
      {"Return to Launcher", [] { g_launcher_return_enabled = true; },
       [](MenuHarness& m) {
         // The button exists only while g_launcher_return_enabled is set, so a frame is drawn
         // after the setup before it is clicked.
         m.frame();
         m.click("Return to Launcher");
       },
       [](MenuHarness&) {
         EXPECT_EQ(g_exit_action, 1);
         EXPECT_TRUE(quit_queued());
       },
       {}},
  });
}

// A slider writes the file once: when it is let go, or, still held, when
// the menu closes (Escape); not on every frame it moves.
TEST_F(MenuTest, AHeldSliderWritesTheFileOnceAtRelease) {
  struct Case {
    const char* name;
    // How the drag ends; it runs with the mouse button still down.
    std::function<void(MenuHarness&)> end;
  };
  const Case cases[] = {
      {"let go", [](MenuHarness& m) { m.release_mouse(); }},
      {"menu closed by Escape while held",
       [](MenuHarness& m) {
         ASSERT_TRUE(handle_runtime_event(key_event(SDL_SCANCODE_ESCAPE, true), nullptr));
         ASSERT_FALSE(g_show_menu);
         // The frame after the closing lets the held change be written; letting go of the mouse
         // afterwards must not write it again.
         m.frame();
         m.release_mouse();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the commit count back at 0 and the menu open, as the Escape case closes it.
    reset_settings();
    g_show_menu = true;
    h->frame();
    // The last argument keeps the mouse button down after the drag.
    h->drag_to_end("Master Volume (%)", false, false);
    h->frames(5);
    EXPECT_EQ(g_audio_volume_percent.load(), 0) << "the volume follows the slider at once";
    EXPECT_EQ(g_prefs_commits, 0) << "nothing written while held";
    c.end(*h);
    // Extra frames give a second, unwanted write the chance to show in the count.
    h->frames(3);
    EXPECT_EQ(g_prefs_commits, 1);
    EXPECT_TRUE(has_line(read_text(prefs()), "audio.volume_percent=0"));
    EXPECT_FALSE(menu_has_unsaved_change());
  }
}

// Each "Window Size" entry sets the scale its label names, and the scale the
// window started with shows as the choice, named even without an entry.
TEST_F(MenuTest, WindowSizeShowsTheScaleItSets) {
  struct Case {
    int scale;
    const char* shown;
  };
  const Case cases[] = {{1, "1x (160x144)"}, {8, "8x (1280x1152)"}, {12, "12x (1920x1728)"},
                        {16, "16x (2560x2304)"}, {20, "20x (3200x2880)"}, {10, "10x (1600x1440)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    g_scale = c.scale;
    h->frame();
    // The harness's text gives the combo's label in braces and then its current choice, so the
    // size is matched to this control.
    EXPECT_TRUE(h->shows("{ Window Size } " + std::string(c.shown))) << h->text();
  }
  // Going from entry to scale and back must give the same entry, which also fails if two entries
  // share a scale.
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(window_size_entry(kWindowSizeScales[i]), i);
  }
  EXPECT_EQ(window_size_entry(9), -1);
}

// Device names come from outside: shown as they are, one ID each, so a
// click picks exactly the device under the mouse.
TEST_F(MenuTest, DeviceNamesAreShownAsTheyAreAndPickedOneByOne) {
  // Dear ImGui hides what follows ### in a label and builds the ID from that part alone, so the
  // first two would look cut short and share an ID; the last two are the same name twice.
  const std::vector<std::string> devices = {"Speaker###x", "Headset###x", "Dup", "Dup"};
  struct Case {
    const char* item;
    int nth;
    const char* chosen;
  };
  const Case cases[] = {{"Speaker###x", 0, "Speaker###x"}, {"Headset###x", 0, "Headset###x"}, {"Dup", 0, "Dup"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    reset_settings();
    g_audio_output_devices = devices;
    // A target outside the list makes each pick a real change.
    g_audio_target_device_name = "none of them";
    h->frame();
    h->click("Output Device");
    // The opened list has to be drawn once before its items can be found.
    h->frame();
    // The leading line break makes sure that the name is shown from its first letter.
    for (const std::string& name : devices) EXPECT_TRUE(h->shows("\n" + name)) << h->text();
    h->click(std::string("Output Device/") + c.item, c.nth);
    h->frame();
    EXPECT_EQ(g_audio_target_device_name, c.chosen);
    EXPECT_EQ(g_prefs_commits, 1) << "one device chosen, one save";
    EXPECT_TRUE(h->shows("Requested Output: " + std::string(c.chosen)));
  }
  // Replaces the made-up device list with a real scan, as the list is global.
  refresh_audio_output_devices();
}

// The footer's buttons share the width: two, or three while the launcher
// can be returned to.
TEST_F(MenuTest, FooterButtonsAreEqual) {
  for (bool launcher : {false, true}) {
    SCOPED_TRACE(launcher);
    g_launcher_return_enabled = launcher;
    // Lets the layout settle after the number of buttons changed.
    h->frames(2);
    EXPECT_EQ(h->has("Return to Launcher"), launcher);
    const GBMenuItem* reset = h->find("Reset Display");
    const GBMenuItem* quit = h->find("Quit");
    ASSERT_TRUE(reset && quit);
    const float width = reset->max.x - reset->min.x;
    EXPECT_NEAR(quit->max.x - quit->min.x, width, 1.0f);
    EXPECT_NEAR(reset->min.y, quit->min.y, 0.5f) << "one line";
    if (launcher) {
      const GBMenuItem* back = h->find("Return to Launcher");
      EXPECT_NEAR(back->max.x - back->min.x, width, 1.0f);
    }
    // Across the window but its padding: 18 fs each side, the font scale 1.25 here.
    const float spacing = 10.0f * 1.25f * (launcher ? 2 : 1);
    // Two buttons have one gap of 12.5 and three have two, 25 in all; the inner width is 1280 - 45
    // = 1235, so a button is about 611 or 403 wide.
    EXPECT_NEAR(width * (launcher ? 3 : 2) + spacing, 1280.0f - 2 * 18.0f * 1.25f, 2.0f);
  }
}

// The expected values fit the smaller side divided by 720 and held between 0.95 and 1.25: 792
// gives 1.1, 1080 would give 1.5 but stops at 1.25, and 480 is raised to 0.95. A zero or negative
// size gives 1.0.
TEST(MenuFontScale, FollowsTheSmallerSideOfTheDisplay) {
  struct Case {
    float width, height, scale;
  };
  const Case cases[] = {{1280, 720, 1.0f},  {1920, 1080, 1.25f}, {800, 720, 1.0f}, {640, 480, 0.95f},
                        {900, 792, 1.1f},   {0, 720, 1.0f},      {-5, -5, 1.0f},   {720, 100000, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    EXPECT_FLOAT_EQ(menu_font_scale(c.width, c.height), c.scale);
  }
}

// The interpreter report: absent while the game never left generated code,
// then each figure in its place.
TEST_F(MenuTest, InterpreterReportShowsTheFallbackFigures) {
  GBContext* ctx = machine->ctx;
  g_registered_ctx = ctx;
  h->frame();
  EXPECT_FALSE(h->shows("Interpreter Fallback"));
  // The figures all differ, so a number printed in another's place makes a line fail.
  ctx->frame_fallbacks = 3;
  ctx->dispatch_fallbacks = 70;
  ctx->interpreter_sessions = 12;
  ctx->frame_interpreter_instructions = 40;
  ctx->interpreter_instructions = 900;
  ctx->frame_interpreter_cycles = 160;
  ctx->interpreter_cycles = 3600;
  ctx->session_top[0] = {};
  ctx->session_top[0].used = 1;
  // The bank is shown as three hex digits, so 0x1F becomes 01F in 01F:C0A0.
  ctx->session_top[0].bank = 0x1F;
  ctx->session_top[0].pc = 0xC0A0;
  ctx->session_top[0].sessions = 11;
  ctx->session_top[0].instructions = 800;
  ctx->session_top[0].cycles = 3200;
  ctx->coverage_gap = {1, 0xD3, 0x002, 0x4567};
  h->frame();
  for (const char* line : {"Interpreter Fallback", "Frame Fallbacks: 3", "Interp Entries: 12", "Total Fallbacks: 70",
                           "Interp Instr: frame 40 total 900", "Interp Cycles: frame 160 total 3600",
                           "Top Hotspot: 01F:C0A0", "Hits 11 Instr 800 Cycles 3200", "Coverage Gap: D3 at 002:4567"}) {
    EXPECT_TRUE(h->shows(line)) << line;
  }
}
