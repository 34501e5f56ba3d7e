// Per-frame game hooks: the game's variables in cartridge RAM (state log,
// memory watch, song number, channel gates), the scene classifier, and the
// re-present entry points. Every RAM read is checked against the RAM size.
#include <cstdio>

#include "audio/audio.h"
#include "mods/music_replace.h"
#include "platform/host_calls_out.h"
#include "platform/host_internal.h"
#include "platform/platform_audio.h"
#include "ppu/ppu.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt.h"

// Runs the per-frame work around presenting a picture. gb_platform_render_frame advances the frame
// counter, samples the game's variables for the log, the memory watch and the music replacement,
// hands over captured scenes, and then renders. The two other entry points show a kept picture
// again without running these hooks, so frame counts and change detection do not advance on a
// re-present. What the hooks remember between frames lives in the file's globals, and
// reset_game_hook_state returns the tracking part of it to the start.
uint32_t g_music_monitor_frames = 0;
bool g_state_log = false;
uint16_t g_audio_lab_base = 0xA600;
// Differs from the base at start, which makes the first watch update take a baseline.
uint16_t g_audio_lab_base_seen = 0;
uint32_t g_audio_lab_frames = 0;
int32_t g_audio_lab_value[64];
uint32_t g_audio_lab_changed_at[64];
uint32_t g_audio_lab_change_count[64];
// The last non-zero request; -1 until one is seen.
int32_t g_music_request_seen = -1;
int32_t g_music_current = -1;
int32_t g_music_mods_generation = 0;
// A ring of the latest 16 song changes; the total masked with 15 is the next slot.
GBMusicHistoryEntry g_music_history[16];
uint32_t g_music_history_total = 0;
bool g_music_log = false;
bool g_audio_lab_gate = false;
// Records who asked for the pending capture, as the scene is delivered on a later frame.
bool g_scene_for_recorder = false;
bool g_rec_rect_enabled = false;
int32_t g_rec_rect[4] = {40, 24, 80, 96};
uint32_t g_lcd_off_framebuffer[kGuestWidth * kGuestHeight];
bool g_lcd_off_framebuffer_initialized = false;

namespace {
// Cartridge-RAM offsets of the game's variables (game address 0xA000 + offset).
constexpr size_t kSongRequest = 0x61C;
constexpr size_t kSongNumber = 0x61D;
constexpr size_t kMapId = 0x79C;
constexpr size_t kPage = 0x800;
constexpr size_t kGameMode = 0x8C3;
constexpr size_t kSubMode = 0x8C4;
constexpr size_t kBossFlag = 0x995;
constexpr size_t kBossMeter = 0x99D;

// No byte value can equal this, so the first state is logged.
uint32_t s_state_log_last[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
uint8_t s_prev_mode = 0xFF;
bool s_after_clear = false;

bool has_ram(const GBContext* ctx) { return ctx && ctx->eram && ctx->eram_size > 0; }

void state_log_update(const GBContext* ctx, uint32_t frame) {
  // kBossMeter is the highest offset used here and in gb_kc_game_mode_2, so this one size check
  // covers all the reads.
  if (!g_state_log || !has_ram(ctx) || ctx->eram_size < kBossMeter + 1) return;
  const uint32_t now[4] = {ctx->eram[kGameMode], ctx->eram[kSubMode], ctx->eram[kMapId],
                           static_cast<uint32_t>(ctx->eram[kPage]) + 0x41u};
  bool same = true;
  for (int i = 0; i < 4; ++i) same = same && now[i] == s_state_log_last[i];
  if (same) return;
  for (int i = 0; i < 4; ++i) s_state_log_last[i] = now[i];
  std::printf("[Estado] frame %u: modo %02X sub %02X sMapId %02X pagina %02X game_mode_2 %u\n", frame,
              now[0], now[1], now[2], now[3], static_cast<unsigned>(gb_kc_game_mode_2(ctx)));
  std::fflush(stdout);
}

void memory_watch_update(const GBContext* ctx) {
  const uint32_t w = ++g_audio_lab_frames;
  int32_t values[64];
  for (int i = 0; i < 64; ++i) {
    // The 64 addresses wrap at 0xFFFF. Those below 0xA000 or past the RAM's end read as -1, which
    // cannot be mistaken for a byte.
    const uint32_t address = (static_cast<uint32_t>(g_audio_lab_base) + i) & 0xFFFF;
    values[i] = address > 0x9FFF ? cart_ram_byte(ctx, address - 0xA000) : -1;
  }
  // A moved window gets a new baseline; comparing it with values from other addresses would count
  // false changes.
  if (g_audio_lab_base != g_audio_lab_base_seen) {
    for (int i = 0; i < 64; ++i) {
      g_audio_lab_value[i] = values[i];
      g_audio_lab_changed_at[i] = 0;
      g_audio_lab_change_count[i] = 0;
    }
    g_audio_lab_base_seen = g_audio_lab_base;
    return;
  }
  for (int i = 0; i < 64; ++i) {
    if (values[i] == g_audio_lab_value[i]) continue;
    g_audio_lab_change_count[i] += 1;
    g_audio_lab_value[i] = values[i];
    g_audio_lab_changed_at[i] = w;
  }
}

void music_rescan_collect_and_gate() {
  const int generation = hd_pack_io_generation();
  // Rescans once per change of the generation number, not on every frame.
  if (generation != g_music_mods_generation) {
    g_music_mods_generation = generation;
    music_replace_rescan();
  }
}

void apply_channel_gates() {
  gb_audio_set_gate_enabled(g_audio_lab_gate ? true : music_replace_active());
}

void music_update(const GBContext* ctx, uint32_t frame) {
  // Without the song variables the rescan, collection and gates still run, so replacement upkeep
  // does not depend on the cartridge's RAM.
  if (!has_ram(ctx) || ctx->eram_size <= kSongRequest) {
    music_rescan_collect_and_gate();
    music_replace_collect();
    apply_channel_gates();
    return;
  }
  const uint8_t request = ctx->eram[kSongRequest];
  if (request != 0) g_music_request_seen = request;
  if (ctx->eram_size <= kSongNumber) {
    music_rescan_collect_and_gate();
    music_replace_collect();
    apply_channel_gates();
    return;
  }
  const uint8_t song = ctx->eram[kSongNumber];
  music_rescan_collect_and_gate();
  if (frame > 8) {
    // The ring fill goes along as the amount of game sound still queued ahead of the callback.
    music_replace_set_song(song, audio_ring_fill());
  }
  music_replace_collect();
  apply_channel_gates();
  if (song != g_music_current) {
    g_music_current = song;
    const int mode = cart_ram_byte(ctx, kGameMode);
    const uint8_t mode_byte = mode < 0 ? 0 : static_cast<uint8_t>(mode);
    // The seventeenth change overwrites slot 0. An unreadable mode is stored as 0.
    g_music_history[g_music_history_total & 15] = {frame, song, mode_byte};
    g_music_history_total += 1;
    if (g_music_log) {
      std::printf("[Musica] frame %u: musica %02X (modo de jogo %02X)\n", frame, song, mode_byte);
      std::fflush(stdout);
    }
  }
}

void scene_hand_off() {
  // Takes the scene first and requests the next one afterwards, so the flag still describes the
  // request that produced this scene.
  if (PPUNativeScene* scene = ppu_native_take_scene()) {
    if (g_scene_for_recorder) {
      hd_pack_io_sprite_rec_feed(scene);
    } else {
      hd_pack_io_write_scene(scene);
    }
  }
  g_scene_for_recorder = false;
  if (hd_pack_io_sprite_rec_active()) {
    hd_pack_io_sprite_rec_set_rect(g_rec_rect_enabled, g_rec_rect[0], g_rec_rect[1], g_rec_rect[2],
                                   g_rec_rect[3]);
    ppu_native_request_scene_capture();
    g_scene_for_recorder = true;
  }
}
}  // namespace

int cart_ram_byte(const GBContext* ctx, size_t offset) {
  if (!has_ram(ctx) || offset >= ctx->eram_size) return -1;
  return ctx->eram[offset];
}

// Keeps state despite the const context: it remembers the previous mode to notice a change from 4
// to 1, so the result depends on earlier calls as well as on the RAM.
int gb_kc_game_mode_2(const GBContext* ctx) {
  if (!has_ram(ctx) || ctx->eram_size < kBossMeter + 1) return 0;
  const uint8_t mode = ctx->eram[kGameMode];
  if (mode != s_prev_mode) {
    s_after_clear = s_prev_mode == 4 && mode == 1;
    s_prev_mode = mode;
  }
  const uint8_t sub = ctx->eram[kSubMode];
  if (mode == 1) {
    if (sub == 1) return 14;
    // Map ids come from a byte and can reach 255; the limit of 33 keeps the shift below 64, where
    // it is defined.
    const uint32_t map = ctx->eram[kMapId];
    // Map screens still being prepared.
    if (map <= 33 && ((0x2554AAA2Bull >> map) & 1)) return 13;
    // After a 4 to 1 change, map 7 also reports 13 until a map that matches neither test clears
    // the flag.
    if (s_after_clear && map == 7) return 13;
    s_after_clear = false;
    return 0;
  }
  if (mode == 2 && sub == 0) return 23;
  if (mode == 2 || mode == 3) {
    // Either sign is enough for 22: a meter of 240 or more, or a non-zero flag.
    return (ctx->eram[kBossMeter] >= 240 || ctx->eram[kBossFlag] != 0) ? 22 : 21;
  }
  return 0;
}

void gb_platform_render_frame(const uint32_t* frame) {
  const int s = g_internal_res_scale <= 0 ? 1 : g_internal_res_scale;
  const bool hd_in_use = ppu_native_hd_get_tiles_enabled() && ppu_native_hd_tile_count() > 0;
  // The larger scale is used only when HD tiles or a filter need it; otherwise the scale stays at
  // 1.
  ppu_native_set_hd_scale((hd_in_use || g_post_filter_mode != 0 || g_render_filter_mode != 0) ? s : 1);

  const uint32_t f = ++g_music_monitor_frames;
  const GBContext* ctx = g_registered_ctx;
  state_log_update(ctx, f);
  memory_watch_update(ctx);
  music_update(ctx, f);
  hd_pack_io_flush_dumps(128);
  scene_hand_off();

  PPUState* ppu = ctx ? ctx->ppu : nullptr;
  const bool widescreen = ppu && ppu_get_widescreen_enabled(ppu);
  // Replaces the caller's picture with the PPU's own wide buffer.
  if (widescreen) frame = ppu_get_widescreen_framebuffer(ppu);
  render_frame_internal(frame, true, widescreen, false);
}

void gb_platform_present_framebuffer(const uint32_t* frame) {
  if (g_widescreen_mode && g_last_guest_widescreen_framebuffer_valid) {
    render_frame_internal(g_last_guest_widescreen_framebuffer, false, true, false);
    return;
  }
  // The caller's picture is a fallback for when no guest frame has been kept yet.
  render_frame_internal(g_last_guest_framebuffer_valid ? g_last_guest_framebuffer : frame, false, false,
                        false);
}

void gb_platform_render_lcd_off_frame() {
  if (!g_lcd_off_framebuffer_initialized) {
    for (uint32_t& p : g_lcd_off_framebuffer) p = kLcdOffColour;
    g_lcd_off_framebuffer_initialized = true;
  }
  const GBContext* ctx = g_registered_ctx;
  const bool lcd_off = ctx && ctx->lcd_off;
  if (g_widescreen_mode && g_last_guest_widescreen_framebuffer_valid) {
    render_frame_internal(g_last_guest_widescreen_framebuffer, false, true, lcd_off);
    return;
  }
  const bool kept = g_last_guest_framebuffer_valid;
  // The LCD-off state is passed on only with a kept picture; the fallback is already filled with
  // the LCD-off colour.
  render_frame_internal(kept ? g_last_guest_framebuffer : g_lcd_off_framebuffer, false, false, lcd_off && kept);
}

void reset_game_hook_state() {
  g_music_monitor_frames = 0;
  g_audio_lab_base = 0xA600;
  // The watch arrays need no clearing, since this forces a new baseline.
  g_audio_lab_base_seen = 0;
  g_audio_lab_frames = 0;
  g_music_request_seen = -1;
  g_music_current = -1;
  g_music_history_total = 0;
  for (uint32_t& v : s_state_log_last) v = 0xFFFFFFFFu;
  s_prev_mode = 0xFF;
  s_after_clear = false;
  g_scene_for_recorder = false;
}
