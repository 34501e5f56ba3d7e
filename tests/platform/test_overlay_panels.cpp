// The status overlay's lines, the developer panels under "Desenvolvedor" and
// the sprite-pose recorder's rectangle, in the running host through the
// menu harness.
#include <functional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "menu_fixture.h"
#include "ppu/ppu.h"

namespace {
// Opens a tree node of the panels unless it is open.
void open_node(MenuHarness& m, const char* node, const char* inside) {
  // Clicking an open node would close it, so the click depends on whether the inner item is
  // already showing.
  if (!m.has(inside)) m.click(node);
  m.frame();
  // A failed ASSERT leaves this helper, not the test that called it: the caller goes on with the
  // failure recorded.
  ASSERT_TRUE(m.has(inside)) << node;
}

// Runs with the menu closed and the overlay on, since an open menu hides the overlay. The figures
// are globals, so they are reset on both sides of a test.
class OverlayTest : public MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    g_show_menu = false;
    g_show_overlay = true;
    reset_figures();
  }
  void TearDown() override {
    reset_figures();
    MenuTest::TearDown();
  }
  // Puts the globals that the overlay prints back to "nothing measured yet". -1 means no song or
  // request seen, and a timing count of 0 keeps the averaged timing lines away. The HD check and
  // the registered context are not covered here; the table loop clears those itself.
  static void reset_figures() {
    g_music_current = -1;
    g_music_request_seen = -1;
    g_audio_rate_control = false;
    g_audio_rate_ppm = 0;
    g_audio_pace_ppm = 0;
    g_audio_underruns = 0;
    g_timing_frame_count = 0;
    g_timing_render_total = 0.0;
    g_timing_vsync_total = 0.0;
    g_last_timing = {};
    g_fps_mode = 0;
    g_render_scaling_mode = 0;
  }
};

// Opens the developer section before each test and puts the switches back afterwards, because they
// are process-wide state and not part of the harness.
class PanelTest : public MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    // The gates are read before a test can change them, so that reset_switches restores the real
    // start-up values instead of repeating them here as constants.
    for (int i = 0; i < 4; ++i) gb_audio_get_channel_gate(i, &gate_mode[i], &gate_address[i]);
    h->click("Desenvolvedor");
    h->frame();
  }
  uint32_t gate_mode[4] = {};
  uint16_t gate_address[4] = {};
  void TearDown() override {
    reset_switches();
    MenuTest::TearDown();
  }
  // The panels' switches as at start-up.
  void reset_switches() {
    gb_audio_set_channel_mute_mask(0);
    for (int i = 0; i < 4; ++i) gb_audio_set_channel_gate(i, gate_mode[i], gate_address[i]);
    g_audio_lab_gate = false;
    g_audio_lab_base = 0xA600;
    g_music_history_total = 0;
    g_music_current = -1;
    g_state_log = false;
    g_music_log = false;
    g_use_hd_frame = true;
    g_rec_rect_enabled = false;
    // Order x, y, width, height, in game pixels.
    g_rec_rect[0] = 40;
    g_rec_rect[1] = 24;
    g_rec_rect[2] = 80;
    g_rec_rect[3] = 96;
    g_audio_rate_control = false;
    ppu_set_widescreen_attr_debug(false);
    ppu_native_set_hd_check(false);
    ppu_native_set_tile_dump(false);
  }
  void open(const char* node, const char* inside) { open_node(*h, node, inside); }
};
}  // namespace

// Each row sets some figures, draws, and looks for lines that must and must not appear. Two rows
// pin edge cases: a song with no request yet prints the request as 00, and 5000000000 underruns
// stop at 4294967295, where plain truncation to 32 bits would print 705032704.
TEST_F(OverlayTest, LinesFollowTheFiguresTheyShow) {
  GBContext* ctx = machine->ctx;
  struct Case {
    const char* name;
    std::function<void()> set;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"at start", [] {},
       {"FPS: ", "Orcamento: 16.74 ms/frame", "Emu:    med 0.00  pico 0.00 ms", "Render: med 0.00  pico 0.00 ms",
        "Textura: escala 1x (pedida 1x)", "Underruns: 0", "Mixer: copia direta", "Musica: --", "Renderer: ",
        "HD: 0x", "Press ESC for Menu", "Use F1 or a shortcut binding for Overlay",
        "Viewport: 800 x 450 (Pixel Perfect)"},
       {"Quadros do meio", "VSync:", "HD cmp", "Comparar:", "Interp:"}},
      {"a song seen before any request", [] { g_music_current = 0x1A; },
       {"Musica: 1A  (ultimo pedido 00)"}, {"[ogg]", "Musica: --"}},
      {"a song and its request", [] { g_music_current = 0x05; g_music_request_seen = 0x1C; },
       {"Musica: 05  (ultimo pedido 1C)"}, {}},
      {"rate control", [] {
         // The rates are in parts per million and shown as per cent: 12340 / 10000 = 1.234 and
         // -500 / 10000 = -0.050.
         g_audio_rate_control = true;
         g_audio_rate_ppm = 12340;
         g_audio_pace_ppm = -500;
       },
       {"Mixer: leitura +1.234%  ritmo -0.050%", "       nivel 0 (alvo "}, {"copia direta"}},
      {"underruns past 32 bits", [] { g_audio_underruns = 5000000000ull; }, {"Underruns: 4294967295"}, {}},
      {"middle frames", [] { g_fps_mode = 1; }, {"Quadros do meio: 0/s"}, {}},
      {"scaling mode", [] { g_render_scaling_mode = 3; }, {"Viewport: 800 x 450 (Stretch)"}, {}},
      {"HD check", [] { ppu_native_set_hd_check(true); ppu_native_reset_hd_stats(); },
       {"HD: 0x (conferindo)", "HD cmp: 0 frames, 0 com diferenca"}, {}},
      {"timing",
       [] {
         // The totals are divided by the frame count: 6.0 / 4 = 1.5 ms and 50.0 / 4 = 12.5 ms. The
         // upload, compose and present figures come from the last frame and are printed as they
         // are.
         g_timing_frame_count = 4;
         g_timing_render_total = 6.0;
         g_timing_vsync_total = 50.0;
         g_last_timing.upload_ms = 1.25;
         g_last_timing.compose_ms = 0.5;
         g_last_timing.present_ms = 2.0;
         g_audio_underruns = 3;
       },
       {"Render: 1.5ms, VSync: 12.5ms", "Upload: 1.25 Compose: 0.50 Present: 2.00",
        "AudioBuf: 0/16384, Underruns:3", "Smooth Slow Frames: On"},
       {"Interp:"}},
      {"interpreter figures",
       [ctx] {
         // The interpreter lines read their counters from the registered context. The timing row
         // registers none and expects no "Interp:" line.
         g_registered_ctx = ctx;
         g_timing_frame_count = 1;
         ctx->frame_fallbacks = 2;
         ctx->dispatch_fallbacks = 7;
         ctx->interpreter_sessions = 3;
         // Cleared first so that no older hotspot data mixes in; bank 1 and pc 0x4000 then print
         // as 001:4000.
         ctx->session_top[0] = {};
         ctx->session_top[0].used = 1;
         ctx->session_top[0].bank = 1;
         ctx->session_top[0].pc = 0x4000;
         ctx->session_top[0].sessions = 3;
       },
       {"Interp: frame 2 total 7 entries 3", "Hotspot: 001:4000 (3 hits)"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset has to come before c.set(), or figures from the row above would still show and
    // break the "absent" checks.
    reset_figures();
    ppu_native_set_hd_check(false);
    g_registered_ctx = nullptr;
    c.set();
    h->frames(2);
    for (const std::string& line : c.shown) EXPECT_TRUE(h->shows(line)) << line << " in\n" << h->text();
    for (const std::string& line : c.absent) EXPECT_FALSE(h->shows(line)) << line;
  }
  // The check switch belongs to the renderer and reset_figures leaves it alone, so the last row
  // must not pass it on.
  ppu_native_set_hd_check(false);
}

TEST_F(OverlayTest, SitsTopLeftAndGivesWayToTheMenu) {
  h->frames(2);
  const GBMenuItem* window = h->find("Overlay");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->min.x, 10.0f);
  EXPECT_EQ(window->min.y, 10.0f);
  // g_show_overlay is still true here: the menu takes precedence over it.
  g_show_menu = true;
  h->frames(2);
  EXPECT_FALSE(h->has("Overlay"));
  EXPECT_FALSE(h->shows("Press ESC for Menu"));
  EXPECT_TRUE(h->shows("Tolvane - Hexweave"));
  g_show_menu = false;
  g_show_overlay = false;
  h->frames(2);
  EXPECT_FALSE(h->has("Overlay"));
}

// Each row gives a set-up, an action in the menu and a check of the state behind the control.
// reset_switches goes along with the table so that rows do not build on each other's switches.
TEST_F(PanelTest, EachControlActsAtOnce) {
  GBContext* ctx = machine->ctx;
  // A context with only cartridge RAM, 0x42 at A61D.
  struct {
    GBContext ctx = {};
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x2000, 0);
  } cart;
  // Cartridge RAM starts at 0xA000, so address 0xA61D is offset 0x61D. The 0x2000 bytes reach up
  // to 0xBFFF.
  cart.ram[0x61D] = 0x42;
  // The context borrows the vector's storage, so the vector must not be resized, and `cart` must
  // outlive the rows that register its context.
  cart.ctx.eram = cart.ram.data();
  cart.ctx.eram_size = cart.ram.size();
  // The inner lambda keeps the pointer, not a copy of the text, which works because the labels are
  // string literals.
  const auto click = [](const char* label) { return [label](MenuHarness& m) { m.click(label); }; };
  const auto none = [] {};
  run_rows({
      {"Conferir amostragem HD", none, click("Conferir amostragem HD"),
       [](MenuHarness& m) {
         EXPECT_TRUE(ppu_native_get_hd_check());
         // -1 stands for no difference found so far.
         EXPECT_EQ(ppu_native_hd_stats()->first_difference_position, -1);
         EXPECT_TRUE(m.shows("Escala HD: "));
       },
       {}},
      {"Usar frame HD na tela", none, click("Usar frame HD na tela"),
       [](MenuHarness&) { EXPECT_FALSE(g_use_hd_frame); }, {}},
      {"Laterais: mostrar origem da cor", [ctx] { g_registered_ctx = ctx; },
       click("Laterais: mostrar origem da cor"),
       [](MenuHarness& m) {
         EXPECT_TRUE(ppu_get_widescreen_attr_debug());
         EXPECT_TRUE(m.shows("sem tinta = VRAM | verde = cache | azul = tabela VQ calibrada"));
         EXPECT_TRUE(m.shows("Tabela VQ: "));
         EXPECT_TRUE(m.shows("game_mode_2: 0 (21 fase, 22 chefe, 23 carregando, 13 mapa se preparando, 14 COURSE)"));
       },
       {}},
      {"Registrar estado no terminal", [ctx] { g_registered_ctx = ctx; ppu_set_widescreen_attr_debug(true); },
       click("Registrar estado no terminal ([Estado] ...)"), [](MenuHarness&) { EXPECT_TRUE(g_state_log); }, {}},
      {"Audio: controle de taxa (mixer)", none, click("Audio: controle de taxa (mixer)"),
       [](MenuHarness&) { EXPECT_TRUE(g_audio_rate_control.load()); }, {}},
      {"Registrar no terminal ([Musica] ...)", none,
       [](MenuHarness& m) {
         open_node(m, "Musicas vistas", "Limpar lista");
         m.click("Registrar no terminal ([Musica] ...)");
       },
       [](MenuHarness&) { EXPECT_TRUE(g_music_log); }, {"music.log=1"}},
      {"Limpar lista",
       [] {
         // An entry holds frame, song and mode: {100, 0x03, 0x01} is listed as "03   modo 01
         // frame 100".
         g_music_history[0] = {100, 0x03, 0x01};
         g_music_history[1] = {200, 0x1A, 0x02};
         g_music_history_total = 2;
         g_music_current = 0x1A;
       },
       [](MenuHarness& m) {
         open_node(m, "Musicas vistas", "Limpar lista");
         EXPECT_TRUE(m.shows("Tocando: 1A   ($A61D; pedido em $A61C)"));
         const std::string& text = m.text();
         const size_t newest = text.find("1A   modo 02   frame 200");
         const size_t oldest = text.find("03   modo 01   frame 100");
         EXPECT_NE(newest, std::string::npos);
         // The entry at index 1 is the later one, so it has to come first in the text.
         EXPECT_LT(newest, oldest) << "newest first";
         m.click("Limpar lista");
       },
       [](MenuHarness& m) {
         EXPECT_EQ(g_music_history_total, 0u);
         EXPECT_TRUE(m.shows("(nenhuma ainda)"));
       },
       {}},
      {"Mudo 2", none,
       [](MenuHarness& m) {
         open_node(m, "Laboratorio de audio", "Mudo 2");
         m.click("Mudo 2");
       },
       [](MenuHarness& m) {
         // Channel n is bit n - 1 of the mask, so muting channel 2 gives 2.
         EXPECT_EQ(gb_audio_get_channel_mute_mask(), 2u);
         EXPECT_TRUE(m.shows("CH1 pulso  off  vol  0  freq 0000  saida -    disparos 0"));
         EXPECT_TRUE(m.shows("CH4 ruido  off  vol  0  nr43 0000"));
       },
       {}},
      {"Silenciar musica do GB", none,
       [](MenuHarness& m) {
         open_node(m, "Laboratorio de audio", "Mudo 2");
         m.click("Silenciar musica do GB (deixar so efeitos)");
       },
       [](MenuHarness&) { EXPECT_TRUE(g_audio_lab_gate); }, {}},
      {"gate mode and address", [&cart] { g_registered_ctx = &cart.ctx; },
       [](MenuHarness& m) {
         open_node(m, "Laboratorio de audio", "Mudo 2");
         m.choose("##modo", "so com efeito", 2);
         // The address field belongs to the mode just chosen; a frame has to be drawn before the
         // harness can find it.
         m.frame();
         // Channels 1 and 4 start keyed on addresses too: the third field is channel 3's.
         ASSERT_TRUE(m.has("##addr", 2));
         m.type_into("##addr", "A61D", 8.0f, 1);
       },
       [](MenuHarness& m) {
         uint32_t mode = 0;
         uint16_t address = 0;
         // Channels count from 0 here: index 2 is channel 3.
         gb_audio_get_channel_gate(2, &mode, &address);
         EXPECT_EQ(mode, 2u);
         EXPECT_EQ(address, 0xA61D);
         EXPECT_TRUE(m.shows("= 42")) << "the byte at the gate address";
       },
       {}},
      {"watch base below cartridge RAM", none,
       [](MenuHarness& m) {
         open_node(m, "Laboratorio de audio", "Zerar contagens");
         m.type_into("Inicio (hex)", "9000");
       },
       [](MenuHarness& m) {
         // The watch shows four rows of 16 bytes, A000 to A030, and its base is held inside
         // cartridge RAM: 0x9000 is raised to 0xA000.
         EXPECT_EQ(g_audio_lab_base, 0xA000);
         EXPECT_TRUE(m.shows("A000:"));
         EXPECT_TRUE(m.shows("A030:"));
       },
       {}},
      {"watch base at the end of cartridge RAM", none,
       [](MenuHarness& m) {
         open_node(m, "Laboratorio de audio", "Zerar contagens");
         m.type_into("Inicio (hex)", "BFFF");
       },
       [](MenuHarness& m) {
         // The highest base leaves room for all 64 bytes: 0xC000 - 0x40 = 0xBFC0, with the last
         // row at BFF0.
         EXPECT_EQ(g_audio_lab_base, 0xBFC0);
         EXPECT_TRUE(m.shows("BFF0:"));
       },
       {}},
      {"Zerar contagens", [] { g_audio_lab_base_seen = 0xA600; },
       [](MenuHarness& m) {
         open_node(m, "Laboratorio de audio", "Zerar contagens");
         m.click("Zerar contagens");
       },
       [](MenuHarness&) { EXPECT_EQ(g_audio_lab_base_seen, 0); }, {}},
      {"Despejar tiles (PNG)", none, click("Despejar tiles (PNG)"),
       [](MenuHarness& m) {
         EXPECT_TRUE(ppu_native_get_tile_dump());
         EXPECT_TRUE(m.shows("Vistos: 0  Gravados: 0"));
         EXPECT_TRUE(m.has("Esquecer tiles vistos"));
       },
       {}},
      {"So dentro do retangulo", [] { g_rec_rect[1] = 150; g_rec_rect[3] = 160; },
       [](MenuHarness& m) {
         open_node(m, "Gravar poses de sprites", "So dentro do retangulo");
         m.click("So dentro do retangulo");
       },
       [](MenuHarness& m) {
         EXPECT_TRUE(g_rec_rect_enabled);
         EXPECT_EQ(g_rec_rect[1], 143) << "y kept on the picture";
         EXPECT_EQ(g_rec_rect[3], 144);
         EXPECT_TRUE(m.shows("Entram as poses com o centro dentro do retangulo vermelho."));
       },
       {}},
  }, [this] { reset_switches(); });
}

// The song is -1 and the history empty at this point, the state reset_switches also returns to.
TEST_F(PanelTest, BeforeAnySongThePlayingLineShowsNone) {
  open("Musicas vistas", "Limpar lista");
  EXPECT_TRUE(h->shows("Tocando: -- 00   ($A61D; pedido em $A61C)"));
  EXPECT_TRUE(h->shows("(nenhuma ainda)"));
}

// The rectangle is in game pixels scaled to the viewport, 48 columns right
// when the picture is 256 wide; drawn while the menu is open even when no
// recording runs, and not otherwise.
TEST_F(PanelTest, RecorderRectangleFollowsThePictureWidth) {
  // The harness finds the rectangle by its colour, so this must equal the colour the recorder
  // draws with, alpha included.
  const unsigned red = IM_COL32(255, 60, 60, 220);
  g_rec_rect_enabled = true;
  g_rec_rect[0] = 40;
  struct Case {
    bool widescreen;
    bool menu;
    float left;  // 0: not drawn
  };
  // 1280 wide: 8 screen pixels a game pixel at 160, 5 at 256.
  const Case cases[] = {{false, true, 40 * 8.0f}, {true, true, (40 + 48) * 5.0f}, {false, false, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "widescreen " << c.widescreen << " menu " << c.menu);
    g_widescreen_mode = c.widescreen;
    g_show_menu = c.menu;
    // Set in each turn, before the frame that draws from it. The expected left edges are 40 * 8 =
    // 320 and (40 + 48) * 5 = 440.
    g_game_viewport = {0, 0, 1280, 720};
    h->frame();
    const float x = h->foreground_min_x(red);
    if (c.left > 0.0f) {
      EXPECT_NEAR(x, c.left, 2.0f);
    } else {
      // 1e9 is the value foreground_min_x gives when nothing of that colour was drawn.
      EXPECT_EQ(x, 1e9f) << "nothing drawn";
    }
  }
  // reset_switches does not cover the picture width, so it is put back here.
  g_widescreen_mode = false;
}
