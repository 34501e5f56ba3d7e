// Presentation: the streaming texture, composition of the game picture
// (160 or 256 wide, integer internal scale, host-painted side columns), the
// aspect-fit viewport, the Dear ImGui layer and the present itself.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/host_calls_out.h"
#include "platform/host_internal.h"
#include "extensions/gbrt_port.h"
#include "platform/imgui_compat.h"
#include "platform/middle_frames.h"
#include "platform/post_processing.h"
#include "platform/settings_menu.h"
#include "platform/touch_controls.h"
#include "ppu/ppu.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt.h"

// Takes a finished guest picture to the window. render_frame_internal counts and stores the
// picture, writes the requested dumps, lets compose_frame build the pixels of the streaming
// texture, then draws the texture, the ImGui layer and the port items and presents. compose_frame
// chooses the 160 or 256 wide source, fills host-painted sides from the blurred g_ws_amb and lays
// the HD picture on top when its scale equals g_texture_scale. That scale must match the real
// texture, so recreate_streaming_texture runs before composing whenever the needed scale changes
// or a reset is pending. The state lives in plain globals without locks, shared with the window
// and event code.
int g_texture_scale = 1;
bool g_widescreen_mode = true;
int g_internal_res_scale = 1;
int g_render_filter_mode = 0;
int g_post_filter_mode = 0;
bool g_use_hd_frame = true;
int g_ws_fill_mode = 1;
int g_ws_fill_dim_percent = 45;
// A new frame fills one of these two pictures and marks the other invalid, so readers must test
// the flags before using either.
uint32_t g_last_guest_framebuffer[kGuestWidth * kGuestHeight];
bool g_last_guest_framebuffer_valid = false;
uint32_t g_last_guest_widescreen_framebuffer[kWideWidth * kGuestHeight];
bool g_last_guest_widescreen_framebuffer_valid = false;
// Side glow in guest rows and wide columns, red, green, blue on a 0 to 255 scale, already dimmed.
// Kept in float so that the blend from frame to frame does not lose its small steps to rounding.
float g_ws_amb[kGuestHeight][kWideWidth][3];
bool g_ws_amb_valid = false;
// Frame number of the last glow update. A gap of three frames or more switches the blending off,
// so an old glow does not fade into an unrelated picture.
int32_t g_ws_amb_last_frame = -100;
double g_timing_render_total = 0.0;
// g_emu_window takes the time from the last v-sync end to the arrival of a new frame;
// g_render_window takes the time of a whole draw, delayed ones left out.
GBTimingWindow g_emu_window = {};
GBTimingWindow g_render_window = {};

static uint32_t s_dump_frames[100];
static int s_dump_count = 0;
// Matched against the guest frame number, but on each present: one entry can yield several files
// when the same frame is shown repeatedly.
static uint32_t s_dump_present_frames[100];
static int s_dump_present_count = 0;
static std::string s_screenshot_prefix = "screenshot";

// Work picture of ws_ambient_update: sampled colours, blurred in place before gain and blending
// are applied.
static float s_ws_pre[kGuestHeight][kWideWidth][3];

namespace {
// Milliseconds from SDL's performance counter. The start point is arbitrary, so use differences
// between two calls.
double now_ms() {
  const uint64_t f = SDL_GetPerformanceFrequency();
  return f ? static_cast<double>(SDL_GetPerformanceCounter()) * 1000.0 / static_cast<double>(f) : 0.0;
}

// Borrowed pointer to the picture unit's wide picture, or null without a context or picture unit;
// callers then fall back to the frame they were given.
uint32_t* ws_buffer_of(const GBContext* ctx) {
  return (ctx && ctx->ppu) ? ppu_get_widescreen_framebuffer(ctx->ppu) : nullptr;
}

// The switch alone is not enough: with no tiles loaded the texture need not grow for them.
bool hd_tiles_in_use() { return ppu_native_hd_get_tiles_enabled() && ppu_native_hd_tile_count() > 0; }

uint8_t clamp_channel(float v) {
  // Adding a half before the cut to an integer rounds to nearest: 127.6 becomes 128.1 and ends as
  // 128.
  const float rounded = v + 0.5f;
  // Written as a negated test so that NaN also lands on 0; converting NaN to an integer would be
  // undefined.
  if (!(rounded > 0.0f)) return 0;
  if (rounded >= 255.0f) return 255;
  return static_cast<uint8_t>(rounded);
}

uint32_t ambient_pixel(int y, int x) {
  const float* c = g_ws_amb[y][x];
  return 0xFF000000u | (uint32_t(clamp_channel(c[0])) << 16) | (uint32_t(clamp_channel(c[1])) << 8) |
         uint32_t(clamp_channel(c[2]));
}

// Running-sum box blur along one line of n samples with edge repetition.
void box_blur_line(float* data, int n, int stride, int radius, std::vector<float>& scratch) {
  // The line is copied first because the results overwrite data while the window still needs
  // samples behind the current one.
  scratch.resize(static_cast<size_t>(n) * 3);
  for (int i = 0; i < n; ++i) {
    for (int ch = 0; ch < 3; ++ch) scratch[i * 3 + ch] = data[i * stride + ch];
  }
  const float factor = 1.0f / static_cast<float>(2 * radius + 1);
  for (int ch = 0; ch < 3; ++ch) {
    // Indexes beyond either end read the end sample, so the window keeps its full weight and the
    // picture's borders do not darken.
    auto at = [&](int i) { return scratch[std::clamp(i, 0, n - 1) * 3 + ch]; };
    float sum = 0.0f;
    for (int k = -radius; k <= radius; ++k) sum += at(k);
    for (int i = 0; i < n; ++i) {
      data[i * stride + ch] = sum * factor;
      // Slides the window by one sample. At i = 10 with radius 6 the sum covers 4 to 16, so sample
      // 17 enters and sample 4 leaves; the cost does not grow with the radius.
      sum += at(i + radius + 1) - at(i - radius);
    }
  }
}

// Prints a hash of the pixels, then saves them as a binary PPM. The hash comes before the file is
// opened, so it is reported even when saving fails. The rows must be packed, width pixels apart
// and kGuestHeight in number.
void write_ppm_dump(const std::string& name, const uint32_t* pixels, int width, uint32_t frame_number) {
  uint32_t h = 0;
  // Depends on pixel order and includes the top byte, which the saved file drops. Unsigned
  // overflow wraps, so equal pictures give equal hashes.
  for (int i = 0; i < width * kGuestHeight; ++i) h = (h * 33) ^ pixels[i];
  std::printf("[AUTO] Frame %d hash: %08X\n", static_cast<int>(frame_number), h);
  const std::string path = resolve_writable_path(name.c_str());
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    std::fprintf(stderr, "[AUTO] Failed to save screenshot %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  bool ok = std::fprintf(file, "P6\n%d %d\n255\n", width, kGuestHeight) > 0;
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  for (int y = 0; y < kGuestHeight && ok; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t p = pixels[y * width + x];
      row[x * 3 + 0] = static_cast<uint8_t>(p >> 16);
      row[x * 3 + 1] = static_cast<uint8_t>(p >> 8);
      row[x * 3 + 2] = static_cast<uint8_t>(p);
    }
    ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
  }
  // fclose stands first in the expression so that the file is closed even after a failed write;
  // its own result counts because buffered data may reach the disk only here.
  ok = std::fclose(file) == 0 && ok;
  if (!ok) {
    // A cut picture would pass for a frame; leave none.
    const int error = errno;
    // errno was copied beforehand, since std::remove may overwrite it.
    std::remove(path.c_str());
    std::fprintf(stderr, "[AUTO] Failed to save screenshot %s: %s\n", path.c_str(), std::strerror(error));
    return;
  }
  std::printf("[AUTO] Saved screenshot: %s\n", path.c_str());
}

bool list_contains(const uint32_t* list, int count, uint32_t value) {
  for (int i = 0; i < count; ++i) {
    if (list[i] == value) return true;
  }
  return false;
}

// Frame numbers separated by ','; each token all digits (blanks around it
// allowed) and within the 32-bit frame counter. A bad token empties the list.
bool parse_frame_list(const char* list, uint32_t* out, int& count) {
  // No list given leaves the former list in place and counts as success.
  if (!list) return true;
  // Stays zero until the whole text has been parsed: with "12,x" the 12 is already in out, yet the
  // caller sees no entries.
  count = 0;
  int kept = 0;
  int given = 0;
  std::string text = list;
  for (size_t begin = 0;;) {
    const size_t comma = text.find(',', begin);
    std::string token = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    char* number = trim_ascii(token.data());
    uint64_t value = 0;
    if (!parse_script_u64(number, &value) || value > UINT32_MAX) {
      std::fprintf(stderr, "[AUTO] Invalid frame list token '%s'\n", number);
      return false;
    }
    ++given;
    // Numbers beyond the first 100 are still parsed and counted, so a bad token there also rejects
    // the list.
    if (kept < 100) out[kept++] = static_cast<uint32_t>(value);
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  if (given > kept) {
    std::fprintf(stderr, "[AUTO] Frame list holds %d frames; only the first 100 are dumped\n", given);
  }
  count = kept;
  return true;
}

// Stretches the port's items from its own width and height to the display, each axis by itself: on
// an 800 wide display a 320 wide frame has sx = 2.5, so x = 40 lands at 100. Must run between
// ImGui::NewFrame and ImGui::Render, as it adds to the foreground list.
void draw_port_frame() {
  // A zero width or height would make the scales below divide by zero.
  if (!g_port_frame_valid || g_port_frame.kind != 3 || g_port_frame.width == 0 ||
      g_port_frame.height == 0) {
    return;
  }
  ImDrawList* list = ImGui::GetForegroundDrawList();
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float sx = display.x / static_cast<float>(g_port_frame.width);
  const float sy = display.y / static_cast<float>(g_port_frame.height);
  // Holds the loop to the same 128 items that gb_platform_submit_port_frame accepts.
  const uint64_t count = std::min<uint64_t>(g_port_frame.item_count, 128);
  for (uint64_t i = 0; i < count; ++i) {
    const GBPortFrameItem& item = g_port_frame.items[i];
    const uint32_t c = item.color;
    // Red sits in the top byte and alpha in the lowest: 0xFF800040 means red 255, green 128, blue
    // 0, alpha 64.
    const ImU32 colour = IM_COL32((c >> 24) & 0xFF, (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
    // In float: a module's values may not add up inside an int.
    const float x = static_cast<float>(item.x), y = static_cast<float>(item.y);
    const ImVec2 a(x * sx, y * sy);
    if (item.type == 0) {
      list->AddRectFilled(a, ImVec2((x + static_cast<float>(item.w)) * sx, (y + static_cast<float>(item.h)) * sy),
                          colour, 10.0f);
    } else if (item.type == 1) {
      // The item's text may fill its 128 bytes without a terminator; the extra byte makes sure
      // AddText finds an end.
      char text[129];
      std::memcpy(text, item.text, 128);
      text[128] = '\0';
      list->AddText(a, colour, text);
    }
  }
}
}  // namespace

// Returns 1 when the list was taken or none was given, 0 after a bad token.
int gb_platform_set_dump_frames(const char* list) { return parse_frame_list(list, s_dump_frames, s_dump_count); }
int gb_platform_set_dump_present_frames(const char* list) {
  return parse_frame_list(list, s_dump_present_frames, s_dump_present_count);
}
uint32_t gb_platform_get_frame_count() { return g_frame_count; }
void gb_platform_set_screenshot_prefix(const char* prefix) {
  if (prefix) s_screenshot_prefix = prefix;
}

// Collects 60 values, then publishes average and peak and starts again. Between batches the two
// results keep the values of the last full batch, so readers see a steady number.
void timing_window_add(GBTimingWindow& window, double value) {
  window.sum += value;
  window.max = std::max(window.max, value);
  window.count += 1;
  if (window.count >= 60) {
    window.average = window.sum / 60.0;
    window.peak = window.max;
    window.sum = 0.0;
    window.max = 0.0;
    window.count = 0;
  }
}

// Gives the pixels per guest pixel the texture needs. With no HD tiles and both filters off,
// larger blocks would add no detail, so the texture stays at 1; otherwise the internal scale
// applies, at least 1.
int required_texture_scale() {
  if (hd_tiles_in_use() || g_post_filter_mode != 0 || g_render_filter_mode != 0) {
    return std::max(1, g_internal_res_scale);
  }
  return 1;
}

// Replaces the texture to suit the current scale, layout and filter. Without a renderer or in
// benchmark mode it reports success and creates nothing, so true does not promise that g_texture
// exists.
bool recreate_streaming_texture() {
  if (!g_renderer || g_benchmark_mode) return true;
  ip_release_layers();
  ip_reset_captures();
  if (g_texture) SDL_DestroyTexture(g_texture);
  // Cleared before the new texture is made, so a failure leaves null and not a destroyed texture.
  g_texture = nullptr;
  const int s = required_texture_scale();
  g_texture_scale = s;
  // Wide layout at scale 3 gives a texture of 768 by 432.
  const int base = g_widescreen_mode ? kWideWidth : kGuestWidth;
  g_texture = SDL_CreateTexture(g_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                base * s, kGuestHeight * s);
  if (!g_texture) {
    std::fprintf(stderr, "[SDL] Failed to recreate texture: %s\n", SDL_GetError());
    return false;
  }
  SDL_SetTextureScaleMode(g_texture, g_render_filter_mode == 1 ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
  // Cleared after success alone; after a failure the next draw tries again.
  g_renderer_reset_pending = false;
  return true;
}

// Finds the largest centred rectangle with the picture's proportions. A wide picture in an 800 by
// 720 window has factors 3.125 and 5; the smaller gives 800 by 450 at y = 135, with bars above and
// below.
SDL_Rect compute_game_viewport(int w, int h, bool widescreen) {
  const int b = widescreen ? kWideWidth : kGuestWidth;
  // A width of zero or less counts as the guest width, so the factor stays positive.
  const int width_or_default = w > 0 ? w : kGuestWidth;
  const double sx = static_cast<double>(width_or_default) / b;
  const double sy = h > 0 ? static_cast<double>(h) / kGuestHeight : 1.0;
  const double f = std::min(sx, sy);
  SDL_Rect r;
  if (f <= 0.0) {
    r.w = b;
    r.h = kGuestHeight;
  } else {
    r.w = static_cast<int>(b * f + 0.5);
    r.h = static_cast<int>(kGuestHeight * f + 0.5);
  }
  r.x = (width_or_default - r.w) / 2;
  r.y = ((h > 0 ? h : kGuestHeight) - r.h) / 2;
  return r;
}

// Drawing uses the stored rectangle, so this must run after a change of window size or layout.
// Without a window or renderer the rectangle is the guest size times g_scale.
void update_game_viewport() {
  if (!g_window || !g_renderer) {
    g_game_viewport = {0, 0, g_scale * kGuestWidth, g_scale * kGuestHeight};
    return;
  }
  int w = 0, h = 0;
  SDL_GetWindowSize(g_window, &w, &h);
  g_game_viewport = compute_game_viewport(w, h, g_widescreen_mode);
}

// Decides whether the host replaces the side columns. Values of the byte other than 1, 2 and 3 say
// yes at once; with those three the answer depends on the scene number.
bool host_paints_sides(const GBContext* ctx) {
  // The highest index read below is 0x8C3, so the buffer must hold at least 0x8C4 bytes; otherwise
  // the host leaves the sides alone.
  if (!ctx || !ctx->eram || ctx->eram_size < 0x8C4) return false;
  const int mode = ctx->eram[0x8C3];
  if (mode != 1 && mode != 2 && mode != 3) return true;
  const int scene = gb_kc_game_mode_2(ctx);
  return scene == 13 || scene == 14 || scene == 22 || scene == 23;
}

// Builds the side glow: spreads the 160 wide centre over the wide layout, blurs it, dims it and
// blends it with the former glow.
void ws_ambient_update(const uint32_t* frame, bool wide, bool new_frame, int n) {
  // Showing the same frame again must not advance the blend, or the glow would drift while the
  // picture stands still.
  if (g_ws_amb_valid && !new_frame) return;
  // Must be worked out before the frame number is overwritten. After an update at frame 10, frame
  // 12 blends and frame 13 starts afresh.
  const bool smooth = g_ws_amb_valid && (n - g_ws_amb_last_frame) < 3;
  g_ws_amb_last_frame = n;
  const bool edge_mode = g_ws_fill_mode == 1;
  for (int i = 0; i < kGuestHeight; ++i) {
    for (int j = 0; j < kWideWidth; ++j) {
      int row, col;
      if (edge_mode) {
        row = i;
        // Repeats the nearest edge: wide column 20 reads guest column 0, column 100 reads 52 and
        // column 230 reads 159.
        col = j < kSideColumns ? 0 : (j < 208 ? j - kSideColumns : 159);
      } else {
        // Enlarges the picture 1.6 times about its centre. Columns 0 to 255 read guest columns 0
        // to 159, while rows 0 to 143 read guest rows 27 to 116.
        row = std::clamp(static_cast<int>((i + 0.5 - 72) * 0.625 + 72), 0, 143);
        col = std::clamp(static_cast<int>((j + 0.5 - 128) * 0.625 + 80), 0, 159);
      }
      // In a wide source the centre starts after the side columns, so the guest's own sides do not
      // feed the glow.
      const uint32_t p = wide ? frame[row * kWideWidth + kSideColumns + col] : frame[row * kGuestWidth + col];
      s_ws_pre[i][j][0] = static_cast<float>((p >> 16) & 0xFF);
      s_ws_pre[i][j][1] = static_cast<float>((p >> 8) & 0xFF);
      s_ws_pre[i][j][2] = static_cast<float>(p & 0xFF);
    }
  }
  const int vertical_radius = edge_mode ? 10 : 6;
  static std::vector<float> scratch;
  // Two box passes amount to a triangular weighting, which falls off more softly than a single
  // box.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kGuestHeight; ++i) box_blur_line(&s_ws_pre[i][0][0], kWideWidth, 3, 6, scratch);
    for (int j = 0; j < kWideWidth; ++j) {
      // The stride is one whole row of floats, so the same function blurs down a column.
      box_blur_line(&s_ws_pre[0][j][0], kGuestHeight, kWideWidth * 3, vertical_radius, scratch);
    }
  }
  // A dim setting of 45 leaves a gain of 0.55.
  const float base_gain = 1.0f - static_cast<float>(g_ws_fill_dim_percent) / 100.0f;
  for (int i = 0; i < kGuestHeight; ++i) {
    for (int j = 0; j < kWideWidth; ++j) {
      float g = base_gain;
      // Fades towards the window's outer edge: column 47 keeps about 99 percent of the gain,
      // column 0 keeps 65. The right side mirrors this from 208 to 255.
      if (j < kSideColumns) g *= 1.0f - static_cast<float>(kSideColumns - j) / 48.0f * 0.35f;
      if (j >= 208) g *= 1.0f - static_cast<float>(j - 207) / 48.0f * 0.35f;
      for (int ch = 0; ch < 3; ++ch) {
        const float v = s_ws_pre[i][j][ch] * g;
        // A quarter of the new value and three quarters of the old: a jump from 100 to 200 shows
        // 125, then 143.75, which calms flicker.
        g_ws_amb[i][j][ch] = smooth ? v * 0.25f + g_ws_amb[i][j][ch] * 0.75f : v;
      }
    }
  }
  g_ws_amb_valid = true;
}

// Fills target at g_texture_scale and returns whether the host painted the sides. The order
// matters: enlarged guest rows first, then the HD centre and margins over them, and last the
// smooth glow. The target needs room for the scaled layout at the given pitch, which counts bytes.
bool compose_frame(uint32_t* target, int pitch_bytes, const uint32_t* frame, bool new_frame,
                   bool widescreen, bool refresh, int frame_number) {
  const int s = std::max(1, g_texture_scale);
  const int W = g_widescreen_mode ? kWideWidth : kGuestWidth;
  const GBContext* ctx = g_registered_ctx;
  const uint32_t* source = frame;
  bool source_wide = widescreen;
  // A new frame in the wide layout comes from the picture unit's own buffer; a repeated one uses
  // the caller's pixels and its widescreen flag.
  if (new_frame && g_widescreen_mode) {
    const uint32_t* ws = ws_buffer_of(ctx);
    source = ws ? ws : frame;
    source_wide = ws != nullptr;
  }
  const int source_width = source_wide ? kWideWidth : kGuestWidth;

  bool painted = false;
  bool ambient = false;
  if (W == kWideWidth && host_paints_sides(ctx)) {
    painted = true;
    if (g_ws_fill_mode != 0) {
      ws_ambient_update(source, source_wide, new_frame, frame_number);
      ambient = true;
    }
  }

  const uint32_t* hd = nullptr;
  const uint32_t* margins = nullptr;
  if ((new_frame || refresh) && g_use_hd_frame && ppu_native_get_mode() != 0) {
    int scale = 0;
    const uint32_t* candidate = ppu_native_hd_frame(&scale);
    // The copies below take their row lengths from s, so an HD picture of another scale would be
    // read with the wrong stride.
    if (candidate && scale == s) hd = candidate;
    // Margins are skipped when the host paints the sides, since they would cover the glow.
    if (hd && !painted && source_wide) {
      int margin_scale = 0;
      const uint32_t* m = ppu_native_hd_margin_frame(&margin_scale);
      if (m && margin_scale == s) margins = m;
    }
  }

  uint32_t row[kWideWidth];
  const int pitch = pitch_bytes / 4;
  for (int y = 0; y < kGuestHeight; ++y) {
    const uint32_t* src = source + static_cast<size_t>(y) * source_width;
    if (W == kWideWidth) {
      if (source_wide) {
        std::memcpy(row, src, sizeof(uint32_t) * kWideWidth);
      } else {
        // A narrow source has no side pixels, so its first and last pixel are spread across the 48
        // columns on either side.
        std::fill(row, row + kSideColumns, src[0]);
        std::memcpy(row + kSideColumns, src, sizeof(uint32_t) * kGuestWidth);
        std::fill(row + 208, row + kWideWidth, src[kGuestWidth - 1]);
      }
      if (painted) {
        for (int x = 0; x < kSideColumns; ++x) {
          // At scales above 1 these blocks are a first coat; the interpolation at the end
          // overwrites them.
          row[x] = ambient ? ambient_pixel(y, x) : 0xFF000000u;
          row[208 + x] = ambient ? ambient_pixel(y, 208 + x) : 0xFF000000u;
        }
      }
    } else {
      // A wide source in a 160-wide layout shows its centre.
      std::memcpy(row, source_wide ? src + kSideColumns : src, sizeof(uint32_t) * kGuestWidth);
    }
    // Each guest row becomes s texture rows: the first is widened pixel by pixel, the others copy
    // it, which saves repeating the widening.
    for (int r = 0; r < s; ++r) {
      uint32_t* out = target + static_cast<size_t>(y * s + r) * pitch;
      if (s == 1) {
        std::memcpy(out, row, sizeof(uint32_t) * W);
      } else if (r == 0) {
        for (int x = 0; x < W; ++x) std::fill(out + x * s, out + x * s + s, row[x]);
      } else {
        std::memcpy(out, target + static_cast<size_t>(y * s) * pitch, sizeof(uint32_t) * W * s);
      }
    }
  }

  if (hd) {
    const int hd_width = kGuestWidth * s;
    // The HD picture covers the centre 160 columns; at scale 3 in the wide layout it starts at
    // texture column 144.
    const int x0 = W == kWideWidth ? kSideColumns * s : 0;
    for (int y = 0; y < kGuestHeight * s; ++y) {
      std::memcpy(target + static_cast<size_t>(y) * pitch + x0, hd + static_cast<size_t>(y) * hd_width,
                  sizeof(uint32_t) * hd_width);
    }
    if (margins) {
      const int side = kSideColumns * s;
      for (int y = 0; y < kGuestHeight * s; ++y) {
        // A margin row holds the left 48 columns followed directly by the right 48, both scaled,
        // so rows lie two sides apart.
        const uint32_t* m = margins + static_cast<size_t>(y) * side * 2;
        uint32_t* out = target + static_cast<size_t>(y) * pitch;
        std::memcpy(out, m, sizeof(uint32_t) * side);
        std::memcpy(out + 208 * s, m + side, sizeof(uint32_t) * side);
      }
    }
  }

  // At scale 1 the rows already hold the exact glow. Above that it is interpolated between guest
  // pixels, so that the enlarged blocks do not show.
  if (ambient && s > 1) {
    for (int Y = 0; Y < kGuestHeight * s; ++Y) {
      // Maps the centre of a texture row to guest rows: at scale 4, row 6 gives 1.125, a mix of
      // rows 1 and 2 with weight 0.125 on row 2.
      const float v = std::clamp((Y + 0.5f) / s - 0.5f, 0.0f, 143.0f);
      const int v0 = static_cast<int>(std::floor(v));
      const int v1 = std::min(v0 + 1, 143);
      const float fv = v - v0;
      uint32_t* out = target + static_cast<size_t>(Y) * pitch;
      for (int X = 0; X < kWideWidth * s; ++X) {
        if (X >= kSideColumns * s && X < 208 * s) {
          // Jumps to the last centre column; the loop's own step then lands on the right side,
          // leaving the game picture untouched.
          X = 208 * s - 1;
          continue;
        }
        const bool left = X < kSideColumns * s;
        const float lo = left ? 0.0f : 208.0f;
        // Keeps the interpolation inside its side: column 47 must not mix with 48, nor 208 with
        // 207, which lie under the game picture.
        const float hi = left ? 47.0f : 255.0f;
        const float u = std::clamp((X + 0.5f) / s - 0.5f, lo, hi);
        const int u0 = static_cast<int>(std::floor(u));
        const int u1 = std::min(u0 + 1, static_cast<int>(hi));
        const float fu = u - u0;
        uint32_t pixel = 0xFF000000u;
        for (int ch = 0; ch < 3; ++ch) {
          const float top = g_ws_amb[v0][u0][ch] * (1 - fu) + g_ws_amb[v0][u1][ch] * fu;
          const float bottom = g_ws_amb[v1][u0][ch] * (1 - fu) + g_ws_amb[v1][u1][ch] * fu;
          pixel |= uint32_t(clamp_channel(top * (1 - fv) + bottom * fv)) << (16 - 8 * ch);
        }
        out[X] = pixel;
      }
    }
  }
  return painted;
}

// Guest bookkeeping comes first and drawing second, so frame counts, stored pictures and dumps
// also work in benchmark mode or while suspended. new_frame marks a fresh guest picture; refresh
// lets a repeated one read the HD picture again.
void render_frame_internal(const uint32_t* frame, bool new_frame, bool widescreen, bool refresh) {
  if (!frame) return;
  g_present_count += 1;
  const GBContext* ctx = g_registered_ctx;
  // The real frame that follows a middle picture: drawn, not counted again.
  const bool delayed = g_ip_mid_draw;
  if (new_frame && !delayed) {
    // The order matters: clearing g_ip_valid first would mark the previous capture invalid too.
    g_ip_prev_valid = g_ip_valid;
    g_ip_valid = false;
  } else if (!new_frame && !delayed) {
    // A re-present is no step along the game's motion: the next frame starts a new chain.
    ip_reset_captures();
  }

  if (new_frame) {
    // Until a v-sync end has been noted there is no start point, and the whole counter value would
    // enter the window as one sample.
    if (g_last_vsync_end_ms > 0.0) timing_window_add(g_emu_window, now_ms() - g_last_vsync_end_ms);
    // Raised before the dump list is searched, so the first frame after a reset is number 1.
    g_frame_count += 1;
    const uint32_t* ws = g_widescreen_mode ? ws_buffer_of(ctx) : nullptr;
    if (ws) {
      std::memcpy(g_last_guest_widescreen_framebuffer, ws, sizeof g_last_guest_widescreen_framebuffer);
      g_last_guest_widescreen_framebuffer_valid = true;
      g_last_guest_framebuffer_valid = false;
    } else {
      std::memcpy(g_last_guest_framebuffer, frame, sizeof g_last_guest_framebuffer);
      g_last_guest_framebuffer_valid = true;
      g_last_guest_widescreen_framebuffer_valid = false;
    }
    if (list_contains(s_dump_frames, s_dump_count, g_frame_count)) {
      char name[64];
      // With the default prefix, frame 42 is saved as screenshot_00042.ppm.
      std::snprintf(name, sizeof name, "_%05d.ppm", static_cast<int>(g_frame_count));
      write_ppm_dump(s_screenshot_prefix + name, frame, widescreen ? kWideWidth : kGuestWidth, g_frame_count);
    }
  }
  // Stands outside the new-frame block so that repeated presents are dumped as well; the present
  // number in the name keeps their files apart.
  if (list_contains(s_dump_present_frames, s_dump_present_count, g_frame_count)) {
    char name[96];
    std::snprintf(name, sizeof name, "_guest_%05d_present_%06llu.ppm", static_cast<int>(g_frame_count),
                  static_cast<unsigned long long>(g_present_count));
    const uint32_t* ws = g_widescreen_mode ? ws_buffer_of(ctx) : nullptr;
    write_ppm_dump(s_screenshot_prefix + name, ws ? ws : frame, ws ? kWideWidth : kGuestWidth, g_frame_count);
  }

  // A skipped draw reports zeros, or the timing info would keep showing the last real draw.
  auto zero_render_timing = [] {
    g_last_timing.upload_ms = g_last_timing.compose_ms = 0.0;
    g_last_timing.present_ms = g_last_timing.render_total_ms = 0.0;
  };
  if (g_benchmark_mode || g_app_suspended || !g_renderer) {
    zero_render_timing();
    return;
  }
  // Checked before composing because compose_frame writes by g_texture_scale; a texture of another
  // size would not fit what it writes.
  if (!g_texture || g_renderer_reset_pending || g_texture_scale != required_texture_scale()) {
    if (!recreate_streaming_texture()) {
      zero_render_timing();
      return;
    }
  }
  const double t0 = now_ms();

  char title[96];
  if (new_frame && g_frame_count % 60 == 0) {
    std::snprintf(title, 64, "Tolvane - Hexweave - Frame %d", static_cast<int>(g_frame_count));
    gb_platform_set_title(title);
  } else if (!new_frame && !delayed && g_present_count % 30 == 0) {
    if (g_frame_count > 0) {
      std::snprintf(title, sizeof title, "Tolvane - Hexweave - Frame %d (Working...)",
                    static_cast<int>(g_frame_count));
    } else {
      std::snprintf(title, sizeof title, "Tolvane - Hexweave - Starting... (%llu)",
                    static_cast<unsigned long long>(g_present_count / 30));
    }
    gb_platform_set_title(title);
  }

  if (!delayed) {
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(g_texture, nullptr, &pixels, &pitch) == 0) {
      int tw = 0, th = 0;
      // The real texture size, not the wanted one, sets the size of the side buffer and the
      // filter's range.
      SDL_QueryTexture(g_texture, nullptr, nullptr, &tw, &th);
      // In the 120 fps mode a new frame is composed aside: the capture
      // decides whether the texture gets it now or after a middle picture.
      const bool capture = g_fps_mode == 1 && new_frame;
      uint32_t* target = static_cast<uint32_t*>(pixels);
      int target_pitch = pitch;
      if (capture) {
        g_ip_comp.resize(static_cast<size_t>(tw) * th);
        target = g_ip_comp.data();
        target_pitch = tw * 4;
      }
      const bool painted = compose_frame(target, target_pitch, frame, new_frame, widescreen, refresh,
                                         static_cast<int>(g_frame_count));
      // Runs before ip_finish_capture, so the capture is taken with the filter already applied.
      post_processing_apply(g_post_filter_mode, target, tw, th, target_pitch);
      if (capture) {
        // Receives the locked texture memory and therefore has to come before the unlock.
        ip_finish_capture(pixels, pitch, tw, th, g_texture_scale, g_widescreen_mode ? kWideWidth : kGuestWidth,
                          painted);
      } else {
        g_ip_tex_stale = false;
      }
      SDL_UnlockTexture(g_texture);
    }
  }
  g_last_timing.upload_ms = delayed ? 0.0 : now_ms() - t0;

  const double t1 = now_ms();
  // The game rectangle is in window coordinates, so the viewport must cover the whole window.
  SDL_RenderSetViewport(g_renderer, nullptr);
  SDL_SetRenderDrawColor(g_renderer, 0, 0, 0, 255);
  SDL_RenderClear(g_renderer);
  // A delayed real frame whose pixels have not reached the texture is drawn through ip_draw_mid at
  // position 0. A new frame with a middle picture ready shows that first and leaves the real one
  // pending. The remaining cases copy the texture.
  if (delayed && g_ip_tex_stale) {
    g_ip_draw_t = 0.0f;
    ip_draw_mid();
    g_ip_draw_t = -0.5f;
  } else if (new_frame && !delayed && g_ip_use_mid) {
    g_ip_use_mid = false;
    ip_draw_mid();
    g_ip_pending_main = true;
  } else {
    SDL_RenderCopy(g_renderer, g_texture, nullptr, &g_game_viewport);
  }

  // The two backends start their frame before ImGui::NewFrame, and the draw data exists only after
  // ImGui::Render; keep this order when adding layers.
  if (ImGui::GetCurrentContext()) {
    ImGui_ImplSDLRenderer2_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    draw_menu_and_overlay();
    if (!g_show_menu) {
      const ImVec2 display = ImGui::GetIO().DisplaySize;
      touch_controls::draw(ImGui::GetForegroundDrawList(), display.x, display.y, g_controller != nullptr);
    }
    // Shares the foreground list with the touch controls and comes after them, so port items lie
    // on top.
    draw_port_frame();
    SDL_RenderSetViewport(g_renderer, nullptr);
    ImGui::Render();
    ImGui_ImplSDLRenderer2_RenderDrawData(ImGui::GetDrawData());
  }
  g_last_timing.compose_ms = now_ms() - t1;

  const double t2 = now_ms();
  SDL_RenderPresent(g_renderer);
  // Read straight after the present, so that the work below does not shift the time handed to the
  // middle-picture pacing.
  const uint64_t presented = SDL_GetPerformanceCounter();
  if (new_frame) g_ip_last_present = presented;
  if (g_fps_mode == 1) ip_note_present(presented, SDL_GetPerformanceFrequency(), SDL_GetTicks());
  g_last_timing.present_ms = now_ms() - t2;
  g_last_timing.render_total_ms = now_ms() - t0;
  // The delayed second draw belongs to a frame already counted and stays out of the totals.
  if (!delayed) {
    g_timing_render_total += g_last_timing.render_total_ms;
    timing_window_add(g_render_window, g_last_timing.render_total_ms);
  }
}

// Returns counters and pictures to the start. Clearing the flags is enough, as the pixels are not
// read while invalid. The dump lists are emptied too, so set them after this call.
void reset_presentation_state() {
  g_last_guest_framebuffer_valid = false;
  g_last_guest_widescreen_framebuffer_valid = false;
  g_ws_amb_valid = false;
  g_ws_amb_last_frame = -100;
  g_present_count = 0;
  g_frame_count = 0;
  s_dump_count = 0;
  s_dump_present_count = 0;
}
