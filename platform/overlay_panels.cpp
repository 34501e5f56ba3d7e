// The status overlay, the sprite-pose recorder's marks over the picture and
// the developer panels under the menu's "Desenvolvedor" header.
#include <algorithm>
#include <cstdio>

#include "audio/audio.h"
#include "audio/audio_stats.h"
#include "mods/music_replace.h"
#include "platform/host_calls_out.h"
#include "platform/host_internal.h"
#include "platform/middle_frames.h"
#include "platform/platform_audio.h"
#include "platform/settings_menu.h"
#include "ppu/ppu.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt.h"

namespace {
// 70,224 cycles at 4,194,304 Hz.
constexpr double kFrameBudgetMs = 16.742706298828125;

// Indexed by channel, 0 to 3, in audio_lab; channel i here is the one the rest of the panel labels
// CH i+1.
const char* const kChannelNames[4] = {"CH1 pulso", "CH2 pulso", "CH3 onda", "CH4 ruido"};
// The position in this list is the mode number handed to gb_audio_set_channel_gate, so the order
// can't change on its own. Index 2 is also what makes channel_gates show the address field.
const char* const kGateModes[3] = {"tocar sempre", "mudo", "so com efeito"};

const ImVec4 kGreen(0.6f, 1.0f, 0.6f, 1.0f);
const ImVec4 kGrey(0.5f, 0.5f, 0.5f, 1.0f);
const ImVec4 kLightGrey(0.6f, 0.6f, 0.6f, 1.0f);
const ImVec4 kRed(1.0f, 0.35f, 0.35f, 1.0f);
// These four colours show how long ago a watched byte changed; memory_watch chooses between them
// by age in frames.
const ImVec4 kWatchDefault(0.8f, 0.8f, 0.8f, 1.0f);
const ImVec4 kWatchNew(1.0f, 1.0f, 0.2f, 1.0f);
const ImVec4 kWatchRecent(1.0f, 0.6f, 0.2f, 1.0f);
const ImVec4 kWatchNever(0.45f, 0.45f, 0.45f, 1.0f);

// The counter is 64 bits wide and the text uses %u, so the value stops at 0xFFFFFFFF instead of
// wrapping back to a small number. A relaxed load is enough because the figure is only displayed.
unsigned underruns_shown() {
  return static_cast<unsigned>(std::min<uint64_t>(g_audio_underruns.load(std::memory_order_relaxed), 0xFFFFFFFFu));
}

// The stored rate counts only while its window is fresh. Once the window began more than 2000 ms
// ago the result is 0, so a rate from before the pictures stopped doesn't linger on screen.
uint32_t middle_pictures_per_second() {
  return SDL_GetTicks() - g_ip_mid_window_start > 2000 ? 0 : g_ip_mid_per_s;
}

// Also acts as the null check: a true result means ctx can be dereferenced, which timing_lines
// relies on.
bool has_interpreter_figures(const GBContext* ctx) {
  return ctx && (ctx->dispatch_fallbacks != 0 || ctx->interpreter_sessions != 0 || ctx->coverage_gap.seen);
}

void renderer_lines() {
  const int mode = ppu_native_get_mode();
  ImGui::Text("Renderer: %s", ppu_native_mode_name(mode));
  int hd_scale = 0;
  int margin_scale = 0;
  // Both calls are made just for the scale they write through the pointer; the returned frame is
  // ignored. The scales start at 0, so a call that writes nothing leaves "0x" and no side-margin
  // suffix.
  ppu_native_hd_frame(&hd_scale);
  ppu_native_hd_margin_frame(&margin_scale);
  const bool checking = ppu_native_get_hd_check();
  ImGui::Text("HD: %dx%s%s", hd_scale, margin_scale >= 2 ? " + laterais" : "", checking ? " (conferindo)" : "");
  if (checking) {
    const PPUNativeHdStats* hd = ppu_native_hd_stats();
    ImGui::Text("HD cmp: %llu frames, %llu com diferenca", static_cast<unsigned long long>(hd->frames_checked),
                static_cast<unsigned long long>(hd->frames_with_differences));
  }
  // The comparison counters are shown in mode 2 only, the mode whose figures they describe.
  if (mode == 2) {
    const PPUNativeCompareStats* c = ppu_native_compare_stats();
    ImGui::Text("Comparar: %llu frames, %llu com diferenca", static_cast<unsigned long long>(c->frames_compared),
                static_cast<unsigned long long>(c->frames_with_differences));
    ImGui::Text("Ultimo frame: %u px diferentes", c->last_frame_differing_pixels);
    if (c->frames_with_differences > 0) {
      // One value packs both coordinates: x in the low 16 bits, y in the next 16. Each goes
      // through int16_t to keep its sign, so 0x0010FFFB reads as x=-5, y=16; without the cast x
      // would show as 65531.
      const uint32_t pos = static_cast<uint32_t>(c->first_difference_position);
      ImGui::Text("Ultima dif.: frame %llu, x=%d y=%d", static_cast<unsigned long long>(c->last_differing_frame),
                  static_cast<int>(static_cast<int16_t>(pos & 0xFFFF)), static_cast<int>(static_cast<int16_t>(pos >> 16)));
    }
    ImGui::Text("VRAM sem hook: %llu tiles", static_cast<unsigned long long>(c->unnotified_tile_changes));
  }
}

// Divides the totals by g_timing_frame_count, so the caller must make sure it is above 0, as
// render_overlay does. The interpreter lines at the end appear only when there is something to
// report.
void timing_lines() {
  const double frames = g_timing_frame_count;
  ImGui::Text("Render: %.1fms, VSync: %.1fms", g_timing_render_total / frames, g_timing_vsync_total / frames);
  ImGui::Text("Upload: %.2f Compose: %.2f Present: %.2f", g_last_timing.upload_ms, g_last_timing.compose_ms,
              g_last_timing.present_ms);
  ImGui::Text("AudioBuf: %u/%u, Underruns:%u", audio_ring_fill(), kAudioRingFrames, underruns_shown());
  ImGui::Text("Smooth Slow Frames: %s", g_smooth_lcd_transitions ? "On" : "Off");
  ImGui::TextUnformatted(audio_stats_get_summary());
  const GBContext* ctx = g_registered_ctx;
  if (!has_interpreter_figures(ctx)) return;
  ImGui::Separator();
  ImGui::Text("Interp: frame %u total %llu entries %llu", ctx->frame_fallbacks,
              static_cast<unsigned long long>(ctx->dispatch_fallbacks),
              static_cast<unsigned long long>(ctx->interpreter_sessions));
  // Only the first slot is read. It must be marked used and have at least one session, otherwise
  // no hotspot line is drawn.
  const GBInterpreterSessionRecord& top = ctx->session_top[0];
  if (top.used && top.sessions > 0) {
    ImGui::Text("Hotspot: %03X:%04X (%llu hits)", top.bank, top.pc, static_cast<unsigned long long>(top.sessions));
  }
}

void widescreen_legend() {
  ImGui::TextDisabled("sem tinta = VRAM | verde = cache | azul = tabela VQ calibrada");
  ImGui::TextDisabled("amarelo = bloco aprendido | magenta = tabela pela fase");
  ImGui::TextDisabled("ciano = cor do mesmo tile na tela (7j/7k)");
  ImGui::TextDisabled("vermelho = palpite do tile | cinza = nada");
  // A negative page means there is no calibrated table; page 0 is a valid page, hence the >= test.
  const int page = ppu_get_vq_page();
  if (page >= 0) {
    ImGui::Text("Tabela VQ: pagina %02X", page);
  } else {
    ImGui::Text("Tabela VQ: sem calibracao");
  }
  const GBContext* ctx = g_registered_ctx;
  if (!ctx) return;
  ImGui::Text("game_mode_2: %u (21 fase, 22 chefe, 23 carregando, 13 mapa se preparando, 14 COURSE)",
              static_cast<unsigned>(gb_kc_game_mode_2(ctx)));
  // Bound straight to the global, so ticking it takes effect with no further call. Because of the
  // return above, it is offered only while a context is registered.
  menu_ui::checkbox("Registrar estado no terminal ([Estado] ...)", &g_state_log);
}

void songs_seen() {
  // The checkbox changes only the global, so on a change the new value is also passed to the music
  // replacer and saved with the preferences.
  if (menu_ui::checkbox("Registrar no terminal ([Musica] ...)", &g_music_log)) {
    music_replace_set_log(g_music_log);
    save_runtime_preferences();
  }
  const bool none = g_music_current < 0;
  ImGui::TextDisabled("Tocando: %s%02X   ($A61D; pedido em $A61C)", none ? "-- " : "",
                      none ? 0u : static_cast<unsigned>(g_music_current));
  // The total keeps growing while the history holds 16 entries, so at most 16 rows are drawn.
  const uint32_t shown = std::min<uint32_t>(g_music_history_total, 16);
  if (shown == 0) ImGui::TextDisabled("(nenhuma ainda)");
  for (uint32_t n = 0; n < shown; ++n) {
    // Walks the ring backwards from the newest entry. With a total of 20, n=0 reads slot 19 & 15 =
    // 3 and n=15 reads slot 4, the oldest one kept. The mask works because the ring size is a
    // power of two.
    const GBMusicHistoryEntry& e = g_music_history[(g_music_history_total - 1 - n) & 15];
    ImGui::Text("%02X   modo %02X   frame %u", e.song, e.mode, e.frame);
  }
  // Clearing resets just the total. The old entries stay in the array, but with a total of 0 no
  // row is drawn from them.
  if (menu_ui::button("Limpar lista")) g_music_history_total = 0;
}

// Draws one row per channel. Mode and address are read from the audio side each frame, edited in
// local copies, and written back together only if one of them changed.
void channel_gates(const GBContext* ctx) {
  const bool gates_on = gb_audio_get_gate_enabled();
  const uint32_t open_mask = gb_audio_get_gate_open_mask();
  for (int i = 0; i < 4; ++i) {
    // The four rows reuse the labels "##modo" and "##addr". The pushed number keeps their ImGui
    // ids apart; without it the rows would share widget state. It needs the PopID at the end of
    // the loop body.
    ImGui::PushID(1000 + i);
    ImGui::Text("CH%d", i + 1);
    uint32_t mode = 0;
    uint16_t address = 0;
    gb_audio_get_channel_gate(i, &mode, &address);
    // A mode outside 0 to 2 is shown as entry 0 so the combo never indexes past kGateModes. The
    // stored mode stays as it is until the user edits the row.
    int shown_mode = mode <= 2 ? static_cast<int>(mode) : 0;
    ImGui::SameLine();
    ImGui::SetNextItemWidth(130.0f);
    bool changed = menu_ui::combo("##modo", &shown_mode, kGateModes, 3);
    if (shown_mode == 2) {
      ImGui::SameLine();
      ImGui::SetNextItemWidth(70.0f);
      // Read as a 32-bit number: Dear ImGui scans a custom format into an
      // int whatever the data type says.
      int typed = address;
      if (ImGui::InputScalar("##addr", ImGuiDataType_S32, &typed, nullptr, nullptr, "%04X",
                             ImGuiInputTextFlags_CharsHexadecimal)) {
        address = static_cast<uint16_t>(typed & 0xFFFF);
        changed = true;
      }
      menu_ui::note_item("##addr");
      // The test comes before the subtraction because the offset is unsigned: 0xA61C becomes
      // 0x61C, while an address below 0xA000 would wrap to a huge offset. A negative result from
      // cart_ram_byte means no value, and nothing is drawn.
      if (address > 0x9FFF) {
        const int value = cart_ram_byte(ctx, address - 0xA000u);
        if (value >= 0) {
          ImGui::SameLine();
          ImGui::Text("= %02X", value);
        }
      }
    }
    // Sends both halves of the setting, so changing the mode keeps the address read above, and the
    // reverse.
    if (changed) gb_audio_set_channel_gate(i, static_cast<uint32_t>(shown_mode), address);
    if (gates_on) {
      ImGui::SameLine();
      // Bit i of the mask belongs to channel i; the marker is drawn only while gating is enabled.
      if (open_mask & (1u << i)) {
        ImGui::TextColored(kGreen, "[passa]");
      } else {
        ImGui::TextColored(kLightGrey, "[fechado]");
      }
    }
    ImGui::PopID();
  }
}

// Shows 64 bytes as four rows of 16 from g_audio_lab_base. The values, change counts and change
// times come from the g_audio_lab arrays; this function only displays them and moves the base.
void memory_watch() {
  int base = g_audio_lab_base;
  ImGui::SetNextItemWidth(120.0f);
  // One step moves by exactly the 64 bytes on show, so consecutive pages neither overlap nor skip.
  // The fast step moves four pages.
  const int step = 64;
  const int fast_step = 256;
  if (ImGui::InputScalar("Inicio (hex)", ImGuiDataType_S32, &base, &step, &fast_step, "%04X",
                         ImGuiInputTextFlags_CharsHexadecimal)) {
    // The upper limit leaves room for the whole window: 0xBFC0 + 63 = 0xBFFF, the last cartridge
    // RAM address. Typing 9000 gives A000, and C000 gives BFC0.
    g_audio_lab_base = static_cast<uint16_t>(std::clamp(base, 0xA000, 0xBFC0));
  }
  menu_ui::note_item("Inicio (hex)");
  ImGui::TextDisabled("Amarelo = mudou agora; laranja = no ultimo segundo.");
  for (int row = 0; row < 4; ++row) {
    ImGui::Text("%04X:", static_cast<unsigned>((g_audio_lab_base + 16 * row) & 0xFFFF));
    for (int col = 0; col < 16; ++col) {
      const int i = row * 16 + col;
      // The wider gap before column 8 splits each row into two groups of eight; -1 asks ImGui for
      // its default spacing.
      ImGui::SameLine(0.0f, col == 8 ? 14.0f : -1.0f);
      const int32_t value = g_audio_lab_value[i];
      const uint32_t age = g_audio_lab_frames - g_audio_lab_changed_at[i];
      const uint32_t changes = g_audio_lab_change_count[i];
      ImVec4 colour = kWatchNever;
      // Ages are in frames: 0 to 6 is yellow, 7 to 58 orange, 59 and up light grey. A byte with no
      // counted change keeps the dim colour whatever its age, since its change time means nothing
      // yet.
      if (changes > 0) colour = age < 7 ? kWatchNew : (age < 59 ? kWatchRecent : kWatchDefault);
      if (value < 0) {
        ImGui::TextColored(colour, "--");
      } else {
        ImGui::TextColored(colour, "%02X", static_cast<unsigned>(value));
      }
      if (ImGui::IsItemHovered()) {
        // A byte without a value is negative and would print as FFFFFFFF, so the tooltip shows 00
        // for it, while the grid shows "--".
        ImGui::SetTooltip("$%04X = %02X  (mudou %u vezes)", static_cast<unsigned>((g_audio_lab_base + i) & 0xFFFF),
                          static_cast<unsigned>(value < 0 ? 0 : value), changes);
      }
    }
  }
  // Nothing is cleared here. Zero is a base the clamp above can't produce, so the last seen base
  // no longer matches the current one.
  if (menu_ui::button("Zerar contagens")) g_audio_lab_base_seen = 0;
}

void audio_lab() {
  const uint32_t mask = gb_audio_get_channel_mute_mask();
  for (int n = 1; n <= 4; ++n) {
    if (n > 1) ImGui::SameLine();
    char label[16];
    std::snprintf(label, sizeof label, "Mudo %d", n);
    bool muted = (mask >> (n - 1)) & 1u;
    if (menu_ui::checkbox(label, &muted)) {
      const uint32_t bit = 1u << (n - 1);
      // The mask is read again rather than reusing the copy from the top, so the other channels'
      // bits are kept as they are now. With a mask of 0101, ticking channel 2 gives 0111;
      // unticking channel 1 gives 0100.
      gb_audio_set_channel_mute_mask(muted ? (gb_audio_get_channel_mute_mask() | bit)
                                           : (gb_audio_get_channel_mute_mask() & ~bit));
    }
  }
  const GBContext* ctx = g_registered_ctx;
  GBAudioChannelInfo info[4] = {};
  gb_audio_get_channel_info(ctx ? ctx->apu : nullptr, info);
  // Indexed by the two routing bits: bit 0 is D, bit 1 is E, so 3 is both. The & 3 at the use
  // keeps the index inside the table.
  static const char* const kRouting[4] = {"-", "D", "E", "E+D"};
  for (int i = 0; i < 4; ++i) {
    const GBAudioChannelInfo& c = info[i];
    ImGui::TextColored(c.on ? kGreen : kGrey, "%s  %s  vol %2d  %s %04X  saida %-3s  disparos %u", kChannelNames[i],
                       c.on ? "ON " : "off", c.volume, i == 3 ? "nr43" : "freq", c.frequency, kRouting[c.routing & 3],
                       c.trigger_count);
  }
  ImGui::Separator();
  menu_ui::checkbox("Silenciar musica do GB (deixar so efeitos)", &g_audio_lab_gate);
  if (music_replace_active()) {
    ImGui::SameLine();
    ImGui::TextDisabled("(ligado pela trilha .ogg)");
  }
  channel_gates(ctx);
  ImGui::Separator();
  memory_watch();
}

void pose_recorder() {
  if (hd_pack_io_sprite_rec_active()) {
    if (menu_ui::button("Parar e salvar")) hd_pack_io_sprite_rec_stop();
    ImGui::SameLine();
    ImGui::TextColored(kRed, "gravando");
  } else if (menu_ui::button("Comecar a gravar")) {
    hd_pack_io_sprite_rec_start();
  }
  ImGui::Text("Poses: %u   quadros: %u", hd_pack_io_sprite_rec_pose_count(), hd_pack_io_sprite_rec_frames());
  menu_ui::checkbox("So dentro do retangulo", &g_rec_rect_enabled);
  if (g_rec_rect_enabled) {
    ImGui::SetNextItemWidth(220.0f);
    menu_ui::slider_int2("X / Y", &g_rec_rect[0], 0, 159);
    ImGui::SetNextItemWidth(220.0f);
    menu_ui::slider_int2("Largura / Altura", &g_rec_rect[2], 8, 160);
    // slider_int2 has one range for both numbers, so Y can reach 159 and the height 160. These two
    // lines cut them back to the 144-line screen.
    g_rec_rect[1] = std::min(g_rec_rect[1], 143);
    g_rec_rect[3] = std::min(g_rec_rect[3], 144);
    ImGui::TextDisabled("Entram as poses com o centro dentro do retangulo vermelho.");
  } else {
    ImGui::TextDisabled("Entram todos os sprites da tela (inclusive laterais).");
  }
  const char* last = hd_pack_io_sprite_rec_last();
  if (last && *last) ImGui::TextWrapped("Ultima folha: %s_obj_4x.png", last);
}
}  // namespace

// Draws on the foreground list, so it needs no window of its own. The rectangle shows while
// recording, or while the menu is open for adjusting it; the REC badge shows only while recording.
void draw_recorder_marks() {
  const bool recording = hd_pack_io_sprite_rec_active();
  if (!recording && !(g_rec_rect_enabled && g_show_menu)) return;
  ImDrawList* list = ImGui::GetForegroundDrawList();
  const float vx = static_cast<float>(g_game_viewport.x);
  const float vy = static_cast<float>(g_game_viewport.y);
  const float vw = static_cast<float>(g_game_viewport.w);
  // Screen pixels per guest pixel, taken from the width and used for both axes. With k at 4, a
  // rectangle 10 pixels wide is drawn 40 wide.
  const float k = vw / (g_widescreen_mode ? kWideWidth : kGuestWidth);
  if (g_rec_rect_enabled) {
    // The rectangle's x counts from the left edge of the normal picture, so in widescreen it has
    // to be shifted past the left side columns.
    const float o = g_widescreen_mode ? kSideColumns : 0.0f;
    const ImVec2 a(vx + (g_rec_rect[0] + o) * k, vy + g_rec_rect[1] * k);
    list->AddRect(a, ImVec2(a.x + g_rec_rect[2] * k, a.y + g_rec_rect[3] * k), IM_COL32(255, 60, 60, 220), 0.0f, 0,
                  2.0f);
  }
  if (!recording) return;
  // The badge is placed back from the viewport's right edge at fixed sizes, so it doesn't grow
  // with the picture.
  const float r = vx + vw;
  list->AddRectFilled(ImVec2(r - 156.0f, vy + 5.0f), ImVec2(r - 10.0f, vy + 26.0f), IM_COL32(0, 0, 0, 160), 4.0f);
  list->AddCircleFilled(ImVec2(r - 146.0f, vy + 15.0f), 5.0f, IM_COL32(255, 40, 40, 255));
  char text[64];
  std::snprintf(text, sizeof text, "REC poses: %u", hd_pack_io_sprite_rec_pose_count());
  list->AddText(ImVec2(r - 136.0f, vy + 8.0f), IM_COL32_WHITE, text);
}

// Draws the status window at a fixed place. The flags size it to its text and keep it out of focus
// and keyboard navigation, so it doesn't take input meant for the game or menu. End is called even
// when Begin returns false, as ImGui requires.
void render_overlay() {
  ImGui::SetNextWindowPos(ImVec2(10.0f, 10.0f));
  ImGui::SetNextWindowBgAlpha(0.35f);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                 ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  if (ImGui::Begin("Overlay", nullptr, flags)) {
    menu_ui::note_window("Overlay");
    update_audio_stats_from_ring();
    ImGui::Text("FPS: %.1f", ImGui::GetIO().Framerate);
    if (g_fps_mode == 1) {
      ImGui::Text("Quadros do meio: %u/s", middle_pictures_per_second());
      char line[256];
      ip_skip_text(line, sizeof line);
      ImGui::TextUnformatted(line);
    }
    ImGui::Separator();
    ImGui::Text("Orcamento: %.2f ms/frame", kFrameBudgetMs);
    ImGui::Text("Emu:    med %.2f  pico %.2f ms", g_emu_window.average, g_emu_window.peak);
    ImGui::Text("Render: med %.2f  pico %.2f ms", g_render_window.average, g_render_window.peak);
    ImGui::Text("Textura: escala %dx (pedida %dx)", g_texture_scale, g_internal_res_scale);
    ImGui::Text("Underruns: %u", underruns_shown());
    if (g_audio_rate_control.load(std::memory_order_relaxed)) {
      // The stored rates are in parts per million; dividing by 10000 gives percent, so 2500 prints
      // as +0.250%.
      ImGui::Text("Mixer: leitura %+.3f%%  ritmo %+.3f%%",
                  g_audio_rate_ppm.load(std::memory_order_relaxed) / 10000.0,
                  g_audio_pace_ppm.load(std::memory_order_relaxed) / 10000.0);
      ImGui::Text("       nivel %u (alvo %u)", audio_ring_fill(), g_audio_target_fill);
    } else {
      ImGui::Text("Mixer: copia direta");
    }
    if (g_music_current >= 0) {
      ImGui::Text("Musica: %02X  (ultimo pedido %02X)%s", static_cast<unsigned>(g_music_current),
                  static_cast<unsigned>(g_music_request_seen < 0 ? 0 : g_music_request_seen),
                  music_replace_active() ? "  [ogg]" : "");
    } else {
      ImGui::Text("Musica: --");
    }
    renderer_lines();
    ImGui::Separator();
    ImGui::Text("Press ESC for Menu");
    ImGui::Text("Use F1 or a shortcut binding for Overlay");
    // Keeps the index within the four scaling names, even if the setting holds another number.
    const int scaling = std::clamp(g_render_scaling_mode, 0, 3);
    ImGui::Text("Viewport: %d x %d (%s)", g_game_viewport.w, g_game_viewport.h, g_render_scaling_mode_names[scaling]);
    // Guards the division by the frame count inside timing_lines.
    if (g_timing_frame_count > 0) timing_lines();
  }
  ImGui::End();
}

// Most settings here are copied from their owner each frame, offered as a local value, and written
// back only on a change, so changes made elsewhere show up too.
void render_developer_panels() {
  int mode = ppu_native_get_mode();
  const char* const modes[3] = {ppu_native_mode_name(0), ppu_native_mode_name(1), ppu_native_mode_name(2)};
  if (menu_ui::combo("Renderer", &mode, modes, 3)) {
    ppu_native_set_mode(mode);
    // The counters restart so that figures gathered under the previous mode don't mix with the new
    // one's.
    ppu_native_reset_compare_stats();
    save_runtime_preferences();
  }
  bool check = ppu_native_get_hd_check();
  if (menu_ui::checkbox("Conferir amostragem HD", &check)) {
    ppu_native_set_hd_check(check);
    ppu_native_reset_hd_stats();
  }
  ImGui::TextDisabled("Escala HD: %dx (segue a escala da textura)", ppu_native_get_hd_scale());
  menu_ui::checkbox("Usar frame HD na tela", &g_use_hd_frame);
  bool attr = ppu_get_widescreen_attr_debug();
  if (menu_ui::checkbox("Laterais: mostrar origem da cor", &attr)) ppu_set_widescreen_attr_debug(attr);
  if (ppu_get_widescreen_attr_debug()) widescreen_legend();
  // The setting is atomic and the checkbox needs a plain bool, so it edits a copy that is stored
  // back on a change.
  bool rate = g_audio_rate_control.load(std::memory_order_relaxed);
  if (menu_ui::checkbox("Audio: controle de taxa (mixer)", &rate)) {
    g_audio_rate_control.store(rate, std::memory_order_relaxed);
  }
  if (menu_ui::tree_node("Musicas vistas")) {
    songs_seen();
    ImGui::TreePop();
  }
  if (menu_ui::tree_node("Laboratorio de audio")) {
    audio_lab();
    ImGui::TreePop();
  }
  bool dump = ppu_native_get_tile_dump();
  if (menu_ui::checkbox("Despejar tiles (PNG)", &dump)) ppu_native_set_tile_dump(dump);
  // The counts and folder stay visible after dumping is turned off, as long as something has been
  // written.
  if (ppu_native_get_tile_dump() || hd_pack_io_dumped_total() > 0) {
    ImGui::TextDisabled("Vistos: %u  Gravados: %u", ppu_native_tile_dump_seen(), hd_pack_io_dumped_total());
    ImGui::TextWrapped("Pasta: %s", hd_pack_io_dump_dir());
    if (menu_ui::button("Esquecer tiles vistos")) ppu_native_reset_tile_dump();
  }
  // The button is tested first so that it is still drawn during a pose recording; a click then
  // does nothing.
  if (menu_ui::button("Capturar cena (F9)") && !hd_pack_io_sprite_rec_active()) ppu_native_request_scene_capture();
  if (ppu_native_scene_capture_pending()) {
    ImGui::SameLine();
    ImGui::TextDisabled("capturando...");
  }
  if (menu_ui::tree_node("Gravar poses de sprites")) {
    pose_recorder();
    ImGui::TreePop();
  }
  // A null or empty name means there is no last scene to show, and the scene folder is shown
  // instead.
  const char* scene = hd_pack_io_last_scene();
  if (scene && *scene) {
    ImGui::TextWrapped("Ultima cena: %s", scene);
  } else {
    ImGui::TextWrapped("Cenas: %s", hd_pack_io_scene_dir());
  }
}
