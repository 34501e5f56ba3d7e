// Post filters. Channel arithmetic is per channel in int (a sum of packed
// pixels would carry from one channel into the next) with single-precision
// weights truncated toward zero. Filters that look at neighbours read them
// from a copy made before the pass; a neighbour outside the picture is the
// edge pixel itself.
#include "platform/post_processing.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

// Changes a 32-bit picture in place with the filter chosen by number. post_processing_apply checks
// the buffer and dispatches: filters 1 and 2 darken pixels by position alone and work directly on
// the rows, while 3 to 7 go through each_pixel_from_copy, which gives a per-pixel function an
// unmodified Source to read. New colours are built by pack, which clamps the channels and carries
// the alpha over. The name table uses the same numbers as the switch, so both must keep the same
// order.
const char* const g_post_filter_names[kPostFilterCount] = {
    "Off (Original)",
    "LCD Grid (Matriz de Pontos)",
    "Scanlines (CRT)",
    "Scale2x (AdvMAME2x)",
    "HQ2x (High Quality 2x)",
    "xBRZ 2x (Curvas Suaves)",
    "xBRZ 4x (Curvas Ultra)",
    "Pixel-Perfect Sharp (Subpixel Smoother)",
};

const char* const* post_processing_get_names() { return g_post_filter_names; }

namespace {
constexpr uint32_t kAlpha = 0xFF000000u;

int red(uint32_t p) { return static_cast<int>((p >> 16) & 0xFF); }
int green(uint32_t p) { return static_cast<int>((p >> 8) & 0xFF); }
int blue(uint32_t p) { return static_cast<int>(p & 0xFF); }

// Sum of the three channel differences, from 0 to 765, with alpha ignored. The thresholds 30 and
// 40 below are on this scale: 0x102030 against 0x182030 gives 8.
int distance(uint32_t a, uint32_t b) {
  return std::abs(red(a) - red(b)) + std::abs(green(a) - green(b)) + std::abs(blue(a) - blue(b));
}

uint32_t pack(uint32_t alpha_of, int r, int g, int b) {
  // Without the clamp a channel above 255 would spill into its neighbour: a green of 256 shifted
  // by 8 sets the lowest bit of red.
  auto c = [](int v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); };
  return (alpha_of & kAlpha) | c(r) << 16 | c(g) << 8 | c(b);
}

uint32_t scaled(uint32_t p, float k) {
  // The cast drops the fraction: 255 * 0.75 = 191.25 becomes 191.
  return pack(p, static_cast<int>(red(p) * k), static_cast<int>(green(p) * k), static_cast<int>(blue(p) * k));
}

// Per channel (int)(a * wa + b * wb); alpha from `alpha_of`.
uint32_t blend(uint32_t alpha_of, uint32_t a, float wa, uint32_t b, float wb) {
  return pack(alpha_of, static_cast<int>(red(a) * wa + red(b) * wb),
              static_cast<int>(green(a) * wa + green(b) * wb), static_cast<int>(blue(a) * wa + blue(b) * wb));
}

uint32_t average(uint32_t a, uint32_t b) { return blend(a, a, 0.5f, b, 0.5f); }

bool valid_picture(const uint32_t* pixels, int width, int height, int pitch) {
  if (!pixels || width <= 0 || height <= 0 || pitch <= 0) return false;
  // A pitch shorter than a row, or not whole pixels, would run rows into
  // each other and the copy past the picture.
  return pitch % 4 == 0 && static_cast<int64_t>(pitch) >= static_cast<int64_t>(width) * 4;
}

// The picture as it was before the pass, with edge-clamped neighbours.
class Source {
 public:
  // The copy is packed: row padding is left behind, so at() steps by the width and not by the
  // pitch.
  Source(const uint32_t* pixels, int width, int height, int pitch)
      : w_(width), h_(height), copy_(static_cast<size_t>(width) * static_cast<size_t>(height)) {
    for (int y = 0; y < height; ++y) {
      const uint32_t* row = pixels + static_cast<size_t>(y) * (pitch / 4);
      std::copy(row, row + width, copy_.begin() + static_cast<ptrdiff_t>(y) * width);
    }
  }
  uint32_t at(int x, int y) const {
    // Coordinates are clamped one by one, so at(-1, 5) reads pixel (0, 5) and callers need no
    // border cases.
    x = std::clamp(x, 0, w_ - 1);
    y = std::clamp(y, 0, h_ - 1);
    return copy_[static_cast<size_t>(y) * w_ + x];
  }

 private:
  int w_, h_;
  std::vector<uint32_t> copy_;
};

// Runs `f(x, y, source)` for every pixel and stores what it returns.
template <typename F>
void each_pixel_from_copy(uint32_t* pixels, int width, int height, int pitch, F f) {
  // The copy must be complete before the first write; otherwise the upper and left neighbours
  // would already be filtered when a pixel reads them.
  const Source src(pixels, width, height, pitch);
  for (int y = 0; y < height; ++y) {
    uint32_t* row = pixels + static_cast<size_t>(y) * (pitch / 4);
    for (int x = 0; x < width; ++x) row[x] = f(x, y, src);
  }
}

void lcd_grid(uint32_t* pixels, int width, int height, int pitch) {
  for (int y = 0; y < height; ++y) {
    uint32_t* row = pixels + static_cast<size_t>(y) * (pitch / 4);
    for (int x = 0; x < width; ++x) {
      // Only pixels with both coordinates even keep their brightness, one in each 2x2 block; the
      // other three form the darker grid.
      if ((x | y) & 1) row[x] = scaled(row[x], 0.75f);
    }
  }
}

void scanlines(uint32_t* pixels, int width, int height, int pitch) {
  if (height == 1) return;
  for (int y = 1; y < height; y += 2) {
    uint32_t* row = pixels + static_cast<size_t>(y) * (pitch / 4);
    for (int x = 0; x < width; ++x) row[x] = scaled(row[x], 0.6f);
  }
}

// Works out the four pixels Scale2x would make from this one, then averages them back into one,
// since the picture keeps its size. If one corner takes a neighbour's 200 and three stay 0, the
// channel becomes 200 >> 2 = 50.
uint32_t scale2x_folded(int x, int y, const Source& s) {
  const uint32_t e = s.at(x, y);
  const uint32_t b = s.at(x, y - 1), d = s.at(x - 1, y), f = s.at(x + 1, y), h = s.at(x, y + 1);
  uint32_t e0 = e, e1 = e, e2 = e, e3 = e;
  if (b != h && d != f) {
    if (d == b) e0 = d;
    if (b == f) e1 = f;
    if (d == h) e2 = d;
    if (h == f) e3 = f;
  }
  return pack(e, (red(e0) + red(e1) + red(e2) + red(e3)) >> 2,
              (green(e0) + green(e1) + green(e2) + green(e3)) >> 2,
              (blue(e0) + blue(e1) + blue(e2) + blue(e3)) >> 2);
}

uint32_t corner_blend(int x, int y, const Source& s) {
  const uint32_t c = s.at(x, y);
  const uint32_t u = s.at(x, y - 1), dn = s.at(x, y + 1), l = s.at(x - 1, y), r = s.at(x + 1, y);
  uint32_t a;
  // The upper-left pair is tried first and wins when both pairs qualify. For a grey channel with c
  // = 100, u = 200 and l = 160, the average is 180 and the result is 180 * 0.25 + 100 * 0.75 =
  // 120.
  if (distance(c, u) > 30 && distance(c, l) > 30) {
    a = average(u, l);
  } else if (distance(c, dn) > 30 && distance(c, r) > 30) {
    a = average(dn, r);
  } else {
    return c;
  }
  return blend(c, a, 0.25f, c, 0.75f);
}

// Both callers' weight pairs add up to 1, so flat areas hold their brightness. The neighbour below
// is not read, and a pixel that meets neither condition is returned unchanged.
uint32_t edge_blend(int x, int y, const Source& s, float w_mix, float w_centre) {
  const uint32_t c = s.at(x, y);
  const uint32_t u = s.at(x, y - 1), l = s.at(x - 1, y), r = s.at(x + 1, y);
  auto differ = [](uint32_t a, uint32_t b) { return distance(a, b) > 30; };
  bool flag;
  if (differ(l, u)) {
    flag = differ(c, r);
  } else if (!differ(u, r)) {
    return c;
  } else {
    flag = false;
  }
  uint32_t mix;
  if (flag) {
    mix = average(l, u);
  } else if (differ(u, r) && differ(c, l)) {
    mix = average(r, u);
  } else {
    return c;
  }
  return blend(c, mix, w_mix, c, w_centre);
}

uint32_t subpixel_smoother(int x, int y, const Source& s) {
  uint32_t c = s.at(x, y);
  const uint32_t r = s.at(x + 1, y), dn = s.at(x, y + 1);
  if (distance(c, r) > 40) c = blend(c, c, 0.88f, r, 0.12f);
  // This test uses c after the blend with the right neighbour. A channel of 100 beside 200 is
  // already 112 here, and that value is compared and mixed with the pixel below.
  if (distance(c, dn) > 40) return blend(c, c, 0.88f, dn, 0.12f);
  return c;
}
}  // namespace

void apply_xbrz(uint32_t* pixels, int width, int height, int pitch, int strength) {
  // This function can be called on its own, so it cannot rely on the check in
  // post_processing_apply.
  if (!valid_picture(pixels, width, height, pitch)) return;
  // Strength 4 blends harder; any other strength is the gentle one.
  const float w_mix = strength == 4 ? 0.45f : 0.3f;
  const float w_centre = strength == 4 ? 0.55f : 0.7f;
  each_pixel_from_copy(pixels, width, height, pitch,
                       [&](int x, int y, const Source& s) { return edge_blend(x, y, s, w_mix, w_centre); });
}

void post_processing_apply(int filter, uint32_t* pixels, int width, int height, int pitch) {
  if (!valid_picture(pixels, width, height, pitch)) return;
  switch (filter) {
    case 1:
      lcd_grid(pixels, width, height, pitch);
      break;
    case 2:
      scanlines(pixels, width, height, pitch);
      break;
    case 3:
      each_pixel_from_copy(pixels, width, height, pitch, scale2x_folded);
      break;
    case 4:
      each_pixel_from_copy(pixels, width, height, pitch, corner_blend);
      break;
    case 5:
      apply_xbrz(pixels, width, height, pitch, 2);
      break;
    case 6:
      apply_xbrz(pixels, width, height, pitch, 4);
      break;
    case 7:
      each_pixel_from_copy(pixels, width, height, pitch, subpixel_smoother);
      break;
    default:
      break;
  }
}
