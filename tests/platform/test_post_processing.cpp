// Post filters on small pictures whose expected pixels were worked out by
// hand from the filters' rules (channel by channel, weights truncated).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/post_processing.h"

namespace {
constexpr uint32_t W = 0xFFFFFFFFu;  // white
constexpr uint32_t B = 0xFF000000u;  // black

uint32_t grey(uint32_t level, uint32_t alpha = 0xFF) { return alpha << 24 | level << 16 | level << 8 | level; }

struct Picture {
  int width, height;
  std::vector<uint32_t> pixels;  // rows of exactly `width`
};

std::vector<uint32_t> filtered(int filter, const Picture& p) {
  std::vector<uint32_t> out = p.pixels;
  post_processing_apply(filter, out.data(), p.width, p.height, p.width * 4);
  return out;
}

std::string show(const std::vector<uint32_t>& pixels, int width) {
  std::string text;
  char cell[12];
  for (size_t i = 0; i < pixels.size(); ++i) {
    std::snprintf(cell, sizeof cell, "%08X%c", pixels[i], (i + 1) % width ? ' ' : '\n');
    text += cell;
  }
  return text;
}
}  // namespace

TEST(PostFilters, SmallPicturesGiveTheWorkedOutPixels) {
  const uint32_t g16 = grey(0x10);
  struct Case {
    const char* what;
    int filter;
    Picture in;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      // 128 x 0.75 = 96 wherever the column or the row is odd; alpha 0x7F kept.
      {"LCD grid", 1, {3, 3, std::vector<uint32_t>(9, grey(128, 0x7F))},
       {grey(128, 0x7F), grey(96, 0x7F), grey(128, 0x7F),
        grey(96, 0x7F), grey(96, 0x7F), grey(96, 0x7F),
        grey(128, 0x7F), grey(96, 0x7F), grey(128, 0x7F)}},
      // 255 x 0.6 = 153 on rows 1 and 3; black stays black.
      {"scanlines", 2, {2, 4, {W, B, W, B, W, B, W, B}}, {W, B, grey(153), B, W, B, grey(153), B}},
      {"scanlines on one row", 2, {3, 1, {W, W, W}}, {W, W, W}},
      // The black corner: up white, down itself, left white, right itself, so
      // E0 = white and E1..E3 black: (255 + 0 + 0 + 0) >> 2 = 63 per channel.
      // Summed as packed pixels the four values would carry out of 32 bits.
      {"Scale2x folded, a corner", 3, {2, 2, {W, W, W, B}}, {W, W, W, grey(63)}},
      {"Scale2x folded, one black pixel on white", 3, {3, 3, {W, W, W, W, B, W, W, W, W}},
       {W, W, W, W, B, W, W, W, W}},
      // Black at (0,0) meets white below and right, black at (1,1) white above
      // and left: A = average(white, white) = 255, 255 x 0.25 + 0 x 0.75 = 63.
      // A distance taken on wrapped bytes would see 0x00 and 0xFF as close.
      {"corner blend", 4, {2, 2, {B, W, W, B}}, {grey(63), W, W, grey(63)}},
      // (0,1): left itself black, up white differ, and it differs from its right:
      // mix = average(black, white) = 127; 127 x 0.3 = 38.1.
      // (1,1): up black, right itself white differ, and it differs from its left:
      // mix = average(white, black) = 127; 127 x 0.3 + 255 x 0.7 = 216.6.
      {"edge blend 2x", 5, {2, 2, {W, B, B, W}}, {W, B, grey(38), grey(216)}},
      // Same with 0.45 / 0.55: 57.15 and 57.15 + 140.25 = 197.4.
      {"edge blend 4x", 6, {2, 2, {W, B, B, W}}, {W, B, grey(57), grey(197)}},
      // Grey 16 on white: only it, its left and its upper neighbour change.
      // Centre: 16 x 0.88 + 255 x 0.12 = 44.68, then toward white below: 44 x 0.88 + 30.6 = 69.32.
      // Left: 255 x 0.88 + 16 x 0.12 = 226.32, which now differs from white below: 229.48.
      // Above: right is white, below is grey 16: 226.32.
      {"subpixel smoother", 7, {3, 3, {W, W, W, W, g16, W, W, W, W}},
       {W, grey(226), W, grey(229), grey(69), W, W, W, W}},
      // The last column's right neighbour and the lower neighbour of the only
      // row are the pixel itself: white blends with black (224.4), then with
      // its own white below (224 x 0.88 + 30.6 = 227.72); black sees only itself.
      {"subpixel smoother at the edges", 7, {2, 1, {W, B}}, {grey(227), B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = filtered(c.filter, c.in);
    EXPECT_EQ(out, c.expected) << show(out, c.in.width);
  }
}

TEST(PostFilters, UniformPictures) {
  const Picture uniform{4, 4, std::vector<uint32_t>(16, 0xFF406080u)};
  for (int filter = 3; filter <= 7; ++filter) {
    SCOPED_TRACE(filter);
    EXPECT_EQ(filtered(filter, uniform), uniform.pixels);
  }
  // 0x40, 0x60, 0x80 x 0.75 = 0x30, 0x48, 0x60; x 0.6 = 38.4, 57.6, 76.8.
  const auto grid = filtered(1, uniform);
  const auto lines = filtered(2, uniform);
  int grid_changed = 0;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const bool darker = (x | y) & 1;
      grid_changed += darker;
      EXPECT_EQ(grid[y * 4 + x], darker ? 0xFF304860u : 0xFF406080u) << x << "," << y;
      EXPECT_EQ(lines[y * 4 + x], y & 1 ? 0xFF26394Cu : 0xFF406080u) << x << "," << y;
    }
  }
  EXPECT_EQ(grid_changed, 12);
}

TEST(PostFilters, AlphaAndRowPaddingSurviveEveryFilter) {
  // 5x4 pixels of varied colours and alphas in rows of 7; the two padding
  // pixels of each row must neither be read as neighbours nor written.
  constexpr int kW = 5, kH = 4, kPitchPixels = 7;
  constexpr uint32_t kPad = 0x5A5A5A5Au;
  std::vector<uint32_t> base(kPitchPixels * kH, kPad);
  uint32_t seed = 12345;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      seed = seed * 1103515245u + 12345u;
      base[y * kPitchPixels + x] = (seed >> 8) | (uint32_t(16 + 40 * y + x) << 24);
    }
  }
  for (int filter = 1; filter <= 7; ++filter) {
    SCOPED_TRACE(filter);
    std::vector<uint32_t> padded = base;
    post_processing_apply(filter, padded.data(), kW, kH, kPitchPixels * 4);
    Picture tight{kW, kH, {}};
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) tight.pixels.push_back(base[y * kPitchPixels + x]);
    }
    const auto expected = filtered(filter, tight);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kPitchPixels; ++x) {
        const uint32_t got = padded[y * kPitchPixels + x];
        if (x >= kW) {
          EXPECT_EQ(got, kPad) << x << "," << y;
          continue;
        }
        EXPECT_EQ(got >> 24, base[y * kPitchPixels + x] >> 24) << x << "," << y;
        EXPECT_EQ(got, expected[y * kW + x]) << x << "," << y;
      }
    }
  }
}

TEST(PostFilters, NothingHappensForOtherFiltersOrBadSizes) {
  const std::vector<uint32_t> picture = {W, B, B, W, grey(10), grey(200)};
  struct Case {
    const char* what;
    int filter, width, height, pitch;
  };
  const Case cases[] = {
      {"filter 0", 0, 3, 2, 12},      {"filter 8", 8, 3, 2, 12},       {"filter -1", -1, 3, 2, 12},
      {"width 0", 2, 0, 2, 12},       {"height 0", 2, 3, 0, 12},       {"negative width", 7, -3, 2, 12},
      {"negative height", 2, 3, -2, 12}, {"pitch 0", 2, 3, 2, 0},      {"negative pitch", 3, 3, 2, -12},
      // A row would run into the next one, and the last row past the buffer.
      {"pitch below a row", 2, 3, 2, 8}, {"pitch below a row, copying filter", 7, 3, 2, 8},
      {"pitch of part of a pixel", 2, 3, 2, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly the bytes the given pitch covers, so an overrun shows under ASan.
    const size_t words = c.pitch > 0 && c.height > 0 ? (static_cast<size_t>(c.pitch) * c.height + 3) / 4 : 6;
    std::vector<uint32_t> buffer(picture.begin(), picture.begin() + std::min<size_t>(words, picture.size()));
    buffer.resize(words, 0xFF123456u);
    const std::vector<uint32_t> before = buffer;
    post_processing_apply(c.filter, buffer.data(), c.width, c.height, c.pitch);
    EXPECT_EQ(buffer, before);
  }
  post_processing_apply(2, nullptr, 3, 2, 12);
  apply_xbrz(nullptr, 3, 2, 12, 2);
  std::vector<uint32_t> short_rows = picture;
  apply_xbrz(short_rows.data(), 3, 2, 8, 4);
  EXPECT_EQ(short_rows, picture);
}
