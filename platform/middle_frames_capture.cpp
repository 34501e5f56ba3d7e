// What moved between two frames, worked out from OAM, VRAM and the line
// snapshots alone (no SDL): which sprite owns each base pixel, how far each
// sprite moved, how far each line's background scrolled; and the hole fill
// and decision that go with them.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/middle_frames.h"

namespace {
constexpr int kScreenHeight = 144;

// OAM y and x as the screen places them; x of 217 and more wraps to the left.
int screen_x(uint8_t oam_x) { return oam_x >= 217 ? oam_x - 264 : oam_x - 8; }
int screen_top(uint8_t oam_y) { return oam_y - 16; }

// An entry that can be on screen: y 1..159 and x not 0.
bool placeable(const uint8_t* entry) { return entry[0] >= 1 && entry[0] <= 159 && entry[1] != 0; }

bool near(int dx, int dy) { return std::abs(dx) <= kMidMaxMove && std::abs(dy) <= kMidMaxMove; }

// Finds the same sprite in the previous OAM; false keeps it still.
bool find_move(const uint8_t* oam_prev, int index, const uint8_t* entry, int* move_x, int* move_y) {
  const int x = screen_x(entry[1]);
  const int y = screen_top(entry[0]);
  auto move_from = [&](const uint8_t* prev, int* dx, int* dy) {
    *dx = x - screen_x(prev[1]);
    *dy = y - screen_top(prev[0]);
  };
  auto same_look = [&](const uint8_t* prev) { return prev[2] == entry[2] && (prev[3] & 0x60) == (entry[3] & 0x60); };

  const uint8_t* slot = oam_prev + index * 4;
  int dx = 0, dy = 0;
  if (placeable(slot)) {
    move_from(slot, &dx, &dy);
    if (same_look(slot) && near(dx, dy)) {
      *move_x = dx;
      *move_y = dy;
      return true;
    }
  }
  int best = INT_MAX;
  for (int j = 0; j < kMidSprites; ++j) {
    const uint8_t* prev = oam_prev + j * 4;
    if (!placeable(prev) || !same_look(prev)) continue;
    int jx = 0, jy = 0;
    move_from(prev, &jx, &jy);
    if (!near(jx, jy)) continue;
    const int d = jx * jx + jy * jy;
    if (d < best) {
      best = d;
      *move_x = jx;
      *move_y = jy;
    }
  }
  if (best != INT_MAX) return true;
  // The same slot close by with another tile: an animation frame of the same sprite.
  if (placeable(slot) && near(dx, dy)) {
    *move_x = dx;
    *move_y = dy;
    return true;
  }
  return false;
}

void capture_sprites(const GBMidCaptureInputs& in, const GBMidCapture& out) {
  if (!in.oam || !in.vram) return;
  for (int index = kMidSprites - 1; index >= 0; --index) {
    const uint8_t* entry = in.oam + index * 4;
    const uint8_t attr = entry[3];
    if (entry[0] == 0 || entry[0] > 159 || entry[1] == 0 || (attr & 0x80)) continue;
    const uint8_t id = static_cast<uint8_t>(index + 1);
    const int sx = screen_x(entry[1]);
    const int bx = in.base_width == kMidMaxBaseWidth ? sx + 48 : sx;
    const int top = screen_top(entry[0]);
    const uint8_t lcdc = in.lines ? in.lines[std::max(top, 0)].lcdc : in.lcdc;
    const int height = (lcdc & 0x04) ? 16 : 8;
    const int tile = height == 16 ? entry[2] & 0xFE : entry[2];
    const uint8_t* data = in.vram + tile * 16 + ((in.cgb_banks && (attr & 0x08)) ? 0x2000 : 0);
    bool owned = false;
    for (int r = 0; r < height; ++r) {
      const int line = top + r;
      if (line < 0 || line >= kScreenHeight) continue;
      if (in.lines && !(in.lines[line].lcdc & 0x02)) continue;
      const int row = (attr & 0x40) ? height - 1 - r : r;
      const uint8_t lo = data[row * 2], hi = data[row * 2 + 1];
      for (int px = 0; px < 8; ++px) {
        const int bit = (attr & 0x20) ? px : 7 - px;
        const int colour = ((lo >> bit) & 1) | (((hi >> bit) & 1) << 1);
        const int x = bx + px;
        if (colour == 0 || x < in.xmin || x >= in.xmax) continue;
        out.owner[line * in.base_width + x] = id;
        owned = true;
      }
    }
    if (!owned) continue;
    GBMidSprite& s = out.spr[index];
    s = {1, bx, top, height, 0, 0};
    if (in.have_prev && in.oam_prev) {
      int mx = 0, my = 0;
      if (find_move(in.oam_prev, index, entry, &mx, &my)) {
        s.move_x = mx;
        s.move_y = my;
      }
    }
  }
}

bool window_from_the_left(const PPUNativeLineState& line) { return (line.flags & 1) && line.wx < 8; }

void capture_line_steps(const GBMidCaptureInputs& in, const GBMidCapture& out) {
  if (!in.lines || !in.lines_prev || !in.have_prev) return;
  for (int line = 0; line < kMidLines; ++line) {
    const PPUNativeLineState& now = in.lines[line];
    const PPUNativeLineState& before = in.lines_prev[line];
    // A window from the left edge covers the scrolled background, and a new
    // map or tile-data select is a new picture: neither moves.
    if (window_from_the_left(now) || window_from_the_left(before)) continue;
    if ((now.lcdc ^ before.lcdc) & 0x18) continue;
    const int dx = static_cast<int8_t>(static_cast<uint8_t>(now.scx - before.scx));
    const int dy = static_cast<int8_t>(static_cast<uint8_t>(now.scy - before.scy));
    if (!near(dx, dy)) continue;
    out.line_step_x[line] = static_cast<int8_t>(dx);
    out.line_step_y[line] = static_cast<int8_t>(dy);
  }
}
}  // namespace

void ip_capture_frame(const GBMidCaptureInputs& in, const GBMidCapture& out) {
  std::memset(out.owner, 0, sizeof(uint8_t) * kMidMaxBaseWidth * kMidLines);
  std::memset(out.spr, 0, sizeof(GBMidSprite) * kMidSprites);
  std::memset(out.line_step_x, 0, kMidLines);
  std::memset(out.line_step_y, 0, kMidLines);
  capture_sprites(in, out);
  capture_line_steps(in, out);
}

GBMidBox ip_sprite_rect(const GBMidSprite& s, int xmin, int xmax) {
  return {std::max(s.x, xmin), std::max(s.y, 0), std::min(s.x + 8, xmax), std::min(s.y + s.height, kScreenHeight)};
}

GBMidBox ip_sprite_box(const GBMidCapture& capture, int xmin, int xmax) {
  GBMidBox box = {INT_MAX, INT_MAX, INT_MIN, INT_MIN};
  for (int i = 0; i < kMidSprites; ++i) {
    if (!capture.spr[i].valid) continue;
    const GBMidBox r = ip_sprite_rect(capture.spr[i], xmin, xmax);
    if (r.x0 >= r.x1 || r.y0 >= r.y1) continue;
    box = {std::min(box.x0, r.x0), std::min(box.y0, r.y0), std::max(box.x1, r.x1), std::max(box.y1, r.y1)};
  }
  if (box.x0 >= box.x1 || box.y0 >= box.y1) return {0, 0, 0, 0};
  return box;
}

void ip_fill_holes(uint32_t* pixels, int pitch_pixels, int width, const GBMidCapture& capture, int base_width,
                   int s, const GBMidBox& box) {
  for (int Y = box.y0 * s; Y < box.y1 * s; ++Y) {
    uint32_t* row = pixels + static_cast<size_t>(Y) * pitch_pixels;
    const uint8_t* owners = capture.owner + (Y / s) * base_width;
    for (int a = box.x0; a < box.x1;) {
      if (!owners[a]) {
        ++a;
        continue;
      }
      int b = a;
      while (b < box.x1 && owners[b]) ++b;
      const int from = a * s, to = b * s;
      const bool has_left = from > 0, has_right = to < width;
      uint32_t left = has_left ? row[from - 1] : 0, right = has_right ? row[to] : 0;
      if (!has_left) left = has_right ? right : 0xFF000000u;
      if (!has_right) right = has_left ? left : 0xFF000000u;
      const int split = (from + to) / 2;
      std::fill(row + from, row + split, left);
      std::fill(row + split, row + to, right);
      a = b;
    }
  }
}

GBMidSkip ip_decide(const GBMidDecisionInputs& in, int& cooldown) {
  if (!in.have_prev) return GB_MID_SKIP_NO_PREVIOUS;
  const int speed = in.speed_percent <= 0 ? 100 : in.speed_percent;
  if (!in.have_layers || in.benchmark || in.suspended || speed != 100 || in.max_speed || in.fast_forward) {
    return GB_MID_SKIP_OFF;
  }
  // Below 100 Hz there is no refresh between two frames to show it in; an
  // unknown rate is only trusted while presenting does not wait for it.
  if ((in.refresh_hz > 0 && in.refresh_hz < 100) || (in.refresh_hz == 0 && in.vsync)) return GB_MID_SKIP_OFF;
  if (in.audio_runs && in.ring_fill < in.low_watermark) return GB_MID_SKIP_AUDIO;
  if (cooldown > 0) {
    --cooldown;
    return GB_MID_SKIP_NO_TIME;
  }
  return GB_MID_USE;
}
