// Middle frames on the host: the per-frame capture into two layer textures
// (background with the sprites' holes filled, and the sprites alone), the
// decision whether this frame gets a middle picture, the drawing of either
// picture from the layers, and the statistics the menu and overlay show.
#include "platform/middle_frames.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/host_internal.h"
#include "platform/platform_audio.h"
#include "runtime/gbrt.h"

// ip_finish_capture moves the last capture into the "prev" arrays, takes the new one, has
// ip_capture_frame work out owners and movement, and asks ip_decide whether to use a middle
// picture. If not, the composed picture is copied to the main texture; if so, that texture is left
// alone and marked stale. Either way build_layers then splits the picture into the two textures,
// which ip_draw_mid later shifts by g_ip_draw_t. These steps share the globals below, so their
// order matters.
int g_fps_mode = 0;

uint8_t g_ip_oam_cur[160];
uint8_t g_ip_oam_prev[160];
PPUNativeLineState g_ip_lines_cur[kMidLines];
PPUNativeLineState g_ip_lines_prev[kMidLines];
bool g_ip_lines_ok_cur = false;
bool g_ip_lines_ok_prev = false;
// Rows are g_ip_base_w apart, not kMidMaxBaseWidth: with a base width of 160, column 10 of row 2
// is at 330.
uint8_t g_ip_owner[kMidMaxBaseWidth * kMidLines];
GBMidSprite g_ip_spr[kMidSprites];
int8_t g_ip_line_step_x[kMidLines];
int8_t g_ip_line_step_y[kMidLines];
int32_t g_ip_base_w = 160;
int32_t g_ip_scale = 1;
bool g_ip_black_fill = false;
int32_t g_ip_xmin = 0;
int32_t g_ip_xmax = 160;
// The composed picture at texture size; build_layers paints over its sprite pixels in place.
std::vector<uint32_t> g_ip_comp;
std::vector<uint32_t> g_ip_obj;
SDL_Texture* g_ip_tex_bg = nullptr;
SDL_Texture* g_ip_tex_obj = nullptr;
int32_t g_ip_tex_w = 0;
int32_t g_ip_tex_h = 0;

bool g_ip_valid = false;
bool g_ip_prev_valid = false;
bool g_ip_have_prev = false;
bool g_ip_use_mid = false;
bool g_ip_tex_stale = false;
bool g_ip_pending_main = false;
bool g_ip_mid_draw = false;
float g_ip_draw_t = -0.5f;

// Indexed by the GBMidSkip values 0 to 4; the shown copy holds the last closed window.
uint32_t g_ip_skip_count[5] = {};
uint32_t g_ip_skip_shown[5] = {};
uint32_t g_ip_skip_window_start = 0;
int g_ip_refresh_hz = 0;
uint32_t g_ip_refresh_checked = 0;
int g_ip_cooldown = 0;
uint32_t g_ip_missed = 0;
uint32_t g_ip_missed_shown = 0;
uint32_t g_ip_missed_window = 0;
uint64_t g_ip_prev_present = 0;
double g_ip_last_gap_ms = 0.0;
double g_ip_present_avg_ms = 0.0;
uint32_t g_ip_mid_per_s = 0;
uint64_t g_ip_last_present = 0;
uint32_t g_ip_mid_window_start = 0;
uint32_t g_ip_mid_count = 0;
int g_ip_late_streak = 0;

namespace {
const PPUNativeLineState* renderer_line_states() {
  return ppu_native_get_mode() != 0 ? ppu_native_line_states() : nullptr;
}

// Without this flag a call in the first second of ticks would take the initial 0 Hz for a cached
// answer.
bool s_refresh_queried = false;

GBMidCapture host_capture() { return {g_ip_owner, g_ip_spr, g_ip_line_step_x, g_ip_line_step_y}; }

void roll_skip_window(uint32_t now) {
  // Unsigned subtraction keeps the age right when the tick counter wraps.
  if (now - g_ip_skip_window_start > 999) {
    std::memcpy(g_ip_skip_shown, g_ip_skip_count, sizeof g_ip_skip_shown);
    std::memset(g_ip_skip_count, 0, sizeof g_ip_skip_count);
    g_ip_skip_window_start = now;
  }
}

// Both layers at the texture size; false (and none) when they cannot be made.
bool ensure_layers(int width, int height) {
  if (g_ip_tex_bg && g_ip_tex_obj && g_ip_tex_w == width && g_ip_tex_h == height) return true;
  ip_release_layers();
  if (!g_renderer) return false;
  g_ip_tex_bg = SDL_CreateTexture(g_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, height);
  g_ip_tex_obj = SDL_CreateTexture(g_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, height);
  // One layer alone is of no use, so a half-made pair is released and the sizes return to 0.
  if (!g_ip_tex_bg || !g_ip_tex_obj) {
    ip_release_layers();
    return false;
  }
  SDL_SetTextureBlendMode(g_ip_tex_bg, SDL_BLENDMODE_NONE);
  // Blending lets the background show through wherever the sprite layer has alpha 0.
  SDL_SetTextureBlendMode(g_ip_tex_obj, SDL_BLENDMODE_BLEND);
  g_ip_tex_w = width;
  g_ip_tex_h = height;
  return true;
}

// The sprite layer of the box, then the holes the sprites leave in the background.
void build_layers(int width, int s) {
  const GBMidCapture capture = host_capture();
  const GBMidBox box = ip_sprite_box(capture, g_ip_xmin, g_ip_xmax);
  // With an empty box the sprite texture keeps its old pixels; ip_draw_mid does not show them, as
  // each sprite's clipped rectangle is then empty too.
  if (box.x0 < box.x1 && box.y0 < box.y1) {
    const int bw = (box.x1 - box.x0) * s, bh = (box.y1 - box.y0) * s;
    g_ip_obj.assign(static_cast<size_t>(bw) * bh, 0);
    for (int Y = 0; Y < bh; ++Y) {
      const int ty = box.y0 * s + Y;
      // Texture rows map to base rows by division: at scale 3, texture row 7 reads owner row 2.
      const uint8_t* owners = g_ip_owner + (ty / s) * g_ip_base_w;
      const uint32_t* src = g_ip_comp.data() + static_cast<size_t>(ty) * width;
      uint32_t* dst = g_ip_obj.data() + static_cast<size_t>(Y) * bw;
      for (int X = 0; X < bw; ++X) {
        const int tx = box.x0 * s + X;
        // Alpha is forced to opaque so that blending shows the sprite pixel in full; pixels
        // without an owner stay 0.
        if (owners[tx / s]) dst[X] = src[tx] | 0xFF000000u;
      }
    }
    const SDL_Rect rect = {box.x0 * s, box.y0 * s, bw, bh};
    SDL_UpdateTexture(g_ip_tex_obj, &rect, g_ip_obj.data(), bw * 4);
    // Must follow the copy into g_ip_obj, because it overwrites the sprite pixels in g_ip_comp.
    ip_fill_holes(g_ip_comp.data(), width, width, capture, g_ip_base_w, s, box);
  }
  SDL_UpdateTexture(g_ip_tex_bg, nullptr, g_ip_comp.data(), width * 4);
  const SDL_ScaleMode mode = g_render_filter_mode == 1 ? SDL_ScaleModeLinear : SDL_ScaleModeNearest;
  SDL_SetTextureScaleMode(g_ip_tex_bg, mode);
  SDL_SetTextureScaleMode(g_ip_tex_obj, mode);
  g_ip_valid = true;
}

GBMidDecisionInputs decision_inputs() {
  GBMidDecisionInputs in;
  in.have_prev = g_ip_have_prev;
  // Looks at the textures themselves, so ensure_layers has to run before the decision.
  in.have_layers = g_renderer && g_ip_tex_bg && g_ip_tex_obj;
  in.benchmark = g_benchmark_mode;
  in.suspended = g_app_suspended;
  in.speed_percent = g_speed_percent;
  in.max_speed = g_max_speed_mode;
  in.fast_forward = g_fast_forward_active;
  in.refresh_hz = ip_refresh_rate(SDL_GetTicks());
  in.vsync = g_vsync;
  in.audio_runs = audio_output_running() && g_audio_started;
  in.ring_fill = audio_ring_fill();
  in.low_watermark = g_audio_low_watermark;
  return in;
}
}  // namespace

// May be null: the frame then counts as having no line states.
const PPUNativeLineState* (*g_ip_line_source)() = renderer_line_states;

// Clearing g_ip_prev_valid is what breaks the chain, as ip_finish_capture derives g_ip_have_prev
// from it; the captured arrays keep their contents.
void ip_reset_captures() {
  g_ip_valid = false;
  g_ip_prev_valid = false;
  g_ip_have_prev = false;
}

// Call it while the renderer still exists, since SDL_DestroyRenderer frees its textures as well.
// The nulled pointers make a second call do nothing.
void ip_release_layers() {
  if (g_ip_tex_bg) SDL_DestroyTexture(g_ip_tex_bg);
  if (g_ip_tex_obj) SDL_DestroyTexture(g_ip_tex_obj);
  g_ip_tex_bg = g_ip_tex_obj = nullptr;
  g_ip_tex_w = g_ip_tex_h = 0;
}

// Returns 0 without a window, on a failed query or for an unreported rate; that 0 is cached for a
// second like any other answer.
int ip_refresh_rate(uint32_t ticks_ms) {
  if (s_refresh_queried && ticks_ms - g_ip_refresh_checked < 1000) return g_ip_refresh_hz;
  s_refresh_queried = true;
  g_ip_refresh_checked = ticks_ms;
  g_ip_refresh_hz = 0;
  SDL_DisplayMode mode;
  const int display = g_window ? SDL_GetWindowDisplayIndex(g_window) : -1;
  if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0) {
    g_ip_refresh_hz = mode.refresh_rate;
  }
  return g_ip_refresh_hz;
}

void ip_finish_capture(void* tex_pixels, int tex_pitch, int width, int height, int scale, int base_width,
                       bool painted_sides) {
  g_ip_use_mid = false;
  g_ip_tex_stale = false;
  // The old capture has to be moved away before the new OAM and line states overwrite it.
  std::memcpy(g_ip_oam_prev, g_ip_oam_cur, sizeof g_ip_oam_prev);
  std::memcpy(g_ip_lines_prev, g_ip_lines_cur, sizeof g_ip_lines_prev);
  g_ip_lines_ok_prev = g_ip_lines_ok_cur;

  // Compares with the previous frame's geometry, so it must run before those globals are set
  // below. A change of width, scale or side painting makes movement between the two frames
  // meaningless.
  g_ip_have_prev = g_ip_prev_valid && base_width == g_ip_base_w && scale == g_ip_scale &&
                   painted_sides == g_ip_black_fill;

  const GBContext* ctx = g_registered_ctx;
  if (ctx && ctx->oam) {
    std::memcpy(g_ip_oam_cur, ctx->oam, sizeof g_ip_oam_cur);
  } else {
    std::memset(g_ip_oam_cur, 0, sizeof g_ip_oam_cur);
  }
  const PPUNativeLineState* lines = g_ip_line_source ? g_ip_line_source() : nullptr;
  g_ip_lines_ok_cur = lines != nullptr;
  if (lines) std::memcpy(g_ip_lines_cur, lines, sizeof g_ip_lines_cur);

  g_ip_base_w = base_width;
  g_ip_scale = scale;
  g_ip_black_fill = painted_sides;
  // Only a wide picture with painted sides narrows the game area; otherwise it spans the full base
  // width.
  g_ip_xmin = painted_sides && base_width == kWideWidth ? kSideColumns : 0;
  g_ip_xmax = painted_sides && base_width == kWideWidth ? kWideWidth - kSideColumns : base_width;

  GBMidCaptureInputs in = {};
  in.oam = g_ip_oam_cur;
  in.oam_prev = g_ip_oam_prev;
  in.vram = ctx && ctx->oam ? ctx->vram : nullptr;
  in.cgb_banks = ctx && ctx->config.model == 1 && !ctx->config.cgb_compatibility_mode;
  in.lcdc = ctx && ctx->io ? ctx->io[0x40] : 0;
  in.lines = g_ip_lines_ok_cur ? g_ip_lines_cur : nullptr;
  in.lines_prev = g_ip_lines_ok_prev ? g_ip_lines_prev : nullptr;
  in.have_prev = g_ip_have_prev;
  in.base_width = base_width;
  in.xmin = g_ip_xmin;
  in.xmax = g_ip_xmax;
  ip_capture_frame(in, host_capture());

  const bool layers = ensure_layers(width, height);
  bool use_mid = false;
  if (g_fps_mode == 1) {
    g_ip_valid = true;
    // Call this once per new frame, because it uses up one step of a running cooldown.
    const GBMidSkip verdict = ip_decide(decision_inputs(), g_ip_cooldown);
    roll_skip_window(SDL_GetTicks());
    if (verdict == GB_MID_USE) {
      use_mid = true;
    } else {
      // GB_MID_USE is -1 and must not get here as an index.
      g_ip_skip_count[verdict] += 1;
    }
  }
  if (use_mid) {
    // The main texture keeps the previous picture; the layers hold this one.
    g_ip_use_mid = true;
    g_ip_valid = false;
    g_ip_tex_stale = true;
  } else {
    g_ip_use_mid = false;
    g_ip_valid = false;
    // Copied row by row because the pitch of a locked texture may be larger than width * 4 bytes.
    for (int y = 0; y < height; ++y) {
      std::memcpy(static_cast<uint8_t*>(tex_pixels) + static_cast<size_t>(y) * tex_pitch,
                  g_ip_comp.data() + static_cast<size_t>(y) * width, static_cast<size_t>(width) * 4);
    }
    g_ip_tex_stale = false;
  }
  // Comes last: filling the holes changes g_ip_comp, and a later copy to the main texture would
  // lack the sprites.
  if (layers) build_layers(width, scale);
}

void ip_draw_mid() {
  const SDL_Rect v = g_game_viewport;
  if (!g_ip_tex_bg || !g_ip_tex_obj || v.w <= 0 || v.h <= 0) {
    SDL_RenderCopy(g_renderer, g_texture, nullptr, &v);
    return;
  }
  // The unshifted background goes down first, so strips uncovered by moved lines show picture and
  // not leftovers.
  SDL_RenderCopy(g_renderer, g_ip_tex_bg, nullptr, &v);
  const int s = std::max(1, g_ip_scale);
  const float t = g_ip_draw_t;
  // Viewport pixels per base pixel: a 1280 wide viewport over 256 columns gives 5.
  const float hx = static_cast<float>(v.w) / static_cast<float>(g_ip_base_w);
  const float ly = static_cast<float>(v.h) / static_cast<float>(kMidLines);

  // Moved lines and sprites stay inside the game area.
  SDL_Rect clip = v;
  if (g_ip_xmin > 0 || g_ip_xmax < g_ip_base_w) {
    clip.x = v.x + static_cast<int>(g_ip_xmin * hx + 0.5f);
    clip.w = static_cast<int>((g_ip_xmax - g_ip_xmin) * hx + 0.5f);
  }
  SDL_RenderSetClipRect(g_renderer, &clip);

  // Moved lines first; then the still ones over whatever a moved one covered.
  bool drew_moved = false;
  for (int pass = 0; pass < 2; ++pass) {
    // When no line moved, the full copy above has already drawn them all.
    if (pass == 1 && !drew_moved) break;
    for (int i = 0; i < kMidLines;) {
      // Neighbouring lines with equal steps are joined into one run [i, j) and drawn with a single
      // copy.
      int j = i + 1;
      while (j < kMidLines && g_ip_line_step_x[j] == g_ip_line_step_x[i] && g_ip_line_step_y[j] == g_ip_line_step_y[i]) {
        ++j;
      }
      const int sx = g_ip_line_step_x[i], sy = g_ip_line_step_y[i];
      const bool moved = sx != 0 || sy != 0;
      // Pass 0 takes the moved runs, pass 1 the still ones.
      if (moved == (pass == 0)) {
        const SDL_Rect src = {0, i * s, g_ip_tex_w, (j - i) * s};
        // A growing scroll moves the picture left and up, hence the minus signs: with sx 4, t -0.5
        // and hx 5 the run lands 10 pixels further right.
        const SDL_FRect dst = {v.x - sx * t * hx, v.y + (i - sy * t) * ly, static_cast<float>(v.w), (j - i) * ly};
        SDL_RenderCopyF(g_renderer, g_ip_tex_bg, &src, &dst);
        drew_moved |= moved;
      }
      i = j;
    }
  }

  // Lower OAM indexes end on top.
  for (int i = kMidSprites - 1; i >= 0; --i) {
    const GBMidSprite& sp = g_ip_spr[i];
    if (!sp.valid) continue;
    const GBMidBox r = ip_sprite_rect(sp, g_ip_xmin, g_ip_xmax);
    if (r.x0 >= r.x1 || r.y0 >= r.y1) continue;
    const SDL_Rect src = {r.x0 * s, r.y0 * s, (r.x1 - r.x0) * s, (r.y1 - r.y0) * s};
    // move_x is movement on the screen, so the sign is plus: a sprite that moved 4 to the right is
    // drawn 2 base pixels left of its new place at t -0.5.
    const SDL_FRect dst = {v.x + (r.x0 + sp.move_x * t) * hx, v.y + (r.y0 + sp.move_y * t) * ly,
                           (r.x1 - r.x0) * hx, (r.y1 - r.y0) * ly};
    SDL_RenderCopyF(g_renderer, g_ip_tex_obj, &src, &dst);
  }
  // Without this reset, later drawing would stay cut to the game area.
  SDL_RenderSetClipRect(g_renderer, nullptr);
}

void ip_skip_text(char* buf, size_t size) {
  if (!buf || size == 0) return;
  const uint32_t now = SDL_GetTicks();
  // The window rolls only when a capture runs in mode 1, so counts older than two seconds are
  // stale and not shown.
  if (now - g_ip_skip_window_start > 2000) {
    std::snprintf(buf, size, "Pulados/s: nenhum");
    return;
  }
  // The printed order is not the index order: counter 3 comes before counter 2.
  const int n = std::snprintf(
      buf, size, "Pulados/s: sem quadro %u, sem anterior %u, desligado %u, audio %u, sem tempo %u (folga %.1f ms)",
      g_ip_skip_shown[0], g_ip_skip_shown[1], g_ip_skip_shown[3], g_ip_skip_shown[2], g_ip_skip_shown[4],
      g_ip_last_gap_ms);
  // snprintf returns the length the whole text needs, so n >= size means it was cut, and buf + n
  // would lie outside the buffer.
  if (n < 0 || static_cast<size_t>(n) >= size) return;
  const uint32_t missed = now - g_ip_missed_window <= 2000 ? g_ip_missed_shown : 0;
  std::snprintf(buf + n, size - n, " | present %.1f ms%s | refresh perdidos %u/s", g_ip_present_avg_ms,
                g_ip_present_avg_ms > 1.5 ? " (espera o monitor)" : "", missed);
}

void ip_note_present(uint64_t counter, uint64_t frequency, uint32_t ticks_ms) {
  if (ticks_ms - g_ip_missed_window >= 1000) {
    g_ip_missed_shown = g_ip_missed;
    g_ip_missed = 0;
    g_ip_missed_window = ticks_ms;
  }
  // The first present has nothing to measure from, and an unknown refresh rate gives no limit to
  // compare with.
  if (g_ip_prev_present && g_ip_refresh_hz > 0 && frequency > 0 && counter > g_ip_prev_present) {
    const double gap_ms = static_cast<double>(counter - g_ip_prev_present) * 1000.0 / static_cast<double>(frequency);
    // A miss is a gap above one and a half refresh periods: 25 ms at 60 Hz, 12.5 ms at 120 Hz. It
    // adds one however many refreshes it spans, and gaps of 100 ms or more are left out.
    if (gap_ms > 1500.0 / g_ip_refresh_hz && gap_ms < 100.0) g_ip_missed += 1;
  }
  // Updated even when nothing was counted, so the next gap starts from this present.
  g_ip_prev_present = counter;
}
