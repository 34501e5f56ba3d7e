// Tile pictures: what every kind of PNG decodes to, and which are refused,
// from the header alone where it tells.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <functional>
#include <string>

#include "mods/hd_pack_io_internal.h"
#include "mods_fixtures.h"

using hd_mods::TileDecode;

namespace {

// Nothing is masked, so each argument must be at most 255, or it spills into the channel above it.
uint32_t argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; }

// The same picture with other width and height in its header (and the
// header's CRC made right again).
Bytes with_header_size(Bytes png, uint32_t width, uint32_t height) {
  // A PNG starts with 8 bytes of signature, then the header chunk's length and type, 4 bytes each.
  // Width is therefore at 16 and height at 20, highest byte first: 100000 becomes 00 01 86 A0.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = uint8_t(width >> (24 - 8 * i));
    png[20 + i] = uint8_t(height >> (24 - 8 * i));
  }
  // The CRC covers the chunk's type and its 13 data bytes, 17 bytes from 12 on, and is stored
  // right after them at 29. Left stale, it could get the picture refused for damage before its
  // size is looked at.
  const uint32_t crc = uint32_t(crc32(0, png.data() + 12, 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = uint8_t(crc >> (24 - 8 * i));
  return png;
}

// Builds a square picture. sample is asked by x, y and channel; for a palette picture it gives the
// index. Callers change the returned spec for anything else, such as height or interlacing.
PngSpec spec_of(uint32_t side, int type, int depth, std::function<uint16_t(uint32_t, uint32_t, int)> sample) {
  PngSpec s;
  s.width = s.height = side;
  s.colour_type = type;
  s.bit_depth = depth;
  s.sample = std::move(sample);
  return s;
}

// Each case states its expected pixels by a formula of its own, so the decoder is not compared
// with itself.
TEST(TilePictures, EveryColourTypeAndDepthBecomesArgb) {
  struct Case {
    const char* name;
    PngSpec spec;
    std::function<uint32_t(uint32_t x, uint32_t y)> expected;
  };
  PngSpec palette = spec_of(16, PNG_COLOR_TYPE_PALETTE, 8, [](uint32_t x, uint32_t y, int) { return (x + y) % 4; });
  // Red, green and blue for each of four entries, matching the sample's indexes 0 to 3.
  palette.palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 8, 7};
  PngSpec palette_alpha = palette;
  // The alpha list may be shorter than the palette. Entries 2 and 3 are not in it and count as
  // 255, as the alpha table below has them.
  palette_alpha.palette_alpha = {0, 128};  // the rest opaque
  PngSpec palette_4bit = palette;
  palette_4bit.bit_depth = 4;
  // The colour channels differ by c, so swapped ones show. The largest value is 15 * 8 + 15 + 2 =
  // 137, which fits in a byte.
  PngSpec interlaced = spec_of(16, PNG_COLOR_TYPE_RGB_ALPHA, 8, [](uint32_t x, uint32_t y, int c) {
    return uint16_t(c == 3 ? 200 : x * 8 + y + c);
  });
  interlaced.interlaced = true;
  const uint32_t pal[] = {argb(255, 255, 0, 0), argb(255, 0, 255, 0), argb(255, 0, 0, 255), argb(255, 9, 8, 7)};
  // Entry 0 is fully transparent but must still decode to 0x00FF0000: colours are neither cleared
  // nor multiplied by alpha.
  const uint32_t alpha[] = {0, 128, 255, 255};

  // Small greys are stretched to the full range: the 2-bit value 3 becomes 3 * 85 = 255. 16-bit
  // samples are cut, not rounded: 0x80FF must give 0x80, and the low bytes near 0xFF are there to
  // catch rounding up to 0x81.
  const Case cases[] = {
      {"grey, 8 bits", spec_of(16, PNG_COLOR_TYPE_GRAY, 8, [](uint32_t x, uint32_t y, int) { return x * 16 + y; }),
       [](uint32_t x, uint32_t y) { const uint32_t g = x * 16 + y; return argb(255, g, g, g); }},
      {"grey, 1 bit", spec_of(16, PNG_COLOR_TYPE_GRAY, 1, [](uint32_t x, uint32_t y, int) { return (x ^ y) & 1; }),
       [](uint32_t x, uint32_t y) { const uint32_t g = (x ^ y) & 1 ? 255 : 0; return argb(255, g, g, g); }},
      {"grey, 2 bits", spec_of(8, PNG_COLOR_TYPE_GRAY, 2, [](uint32_t x, uint32_t, int) { return x % 4; }),
       [](uint32_t x, uint32_t) { const uint32_t g = x % 4 * 85; return argb(255, g, g, g); }},
      {"grey and alpha", spec_of(16, PNG_COLOR_TYPE_GRAY_ALPHA, 8,
                                 [](uint32_t x, uint32_t y, int c) { return c ? y * 16 : x * 16; }),
       [](uint32_t x, uint32_t y) { return argb(y * 16, x * 16, x * 16, x * 16); }},
      {"RGB", spec_of(16, PNG_COLOR_TYPE_RGB, 8, [](uint32_t x, uint32_t y, int c) { return c == 0 ? x * 10 : c == 1 ? y * 10 : 77; }),
       [](uint32_t x, uint32_t y) { return argb(255, x * 10, y * 10, 77); }},
      {"RGBA", spec_of(16, PNG_COLOR_TYPE_RGB_ALPHA, 8, [](uint32_t x, uint32_t y, int c) { return uint16_t(c == 3 ? x + y : 40 * c + 1); }),
       [](uint32_t x, uint32_t y) { return argb(x + y, 1, 41, 81); }},
      {"palette", palette, [&](uint32_t x, uint32_t y) { return pal[(x + y) % 4]; }},
      {"palette with transparency", palette_alpha,
       [&](uint32_t x, uint32_t y) { return (pal[(x + y) % 4] & 0xFFFFFF) | alpha[(x + y) % 4] << 24; }},
      {"palette, 4 bits", palette_4bit, [&](uint32_t x, uint32_t y) { return pal[(x + y) % 4]; }},
      {"RGB, 16 bits: the high byte", spec_of(16, PNG_COLOR_TYPE_RGB, 16,
                                             [](uint32_t x, uint32_t y, int c) { return uint16_t((x * 16 + y) << 8 | (0xFF - c)); }),
       [](uint32_t x, uint32_t y) { const uint32_t v = x * 16 + y; return argb(255, v, v, v); }},
      {"grey and alpha, 16 bits", spec_of(8, PNG_COLOR_TYPE_GRAY_ALPHA, 16,
                                         [](uint32_t x, uint32_t, int c) { return uint16_t(c ? 0x80FF : x << 12 | 0xFFF); }),
       [](uint32_t x, uint32_t) { return argb(0x80, x << 4 | 0xF, x << 4 | 0xF, x << 4 | 0xF); }},
      {"interlaced", interlaced, [](uint32_t x, uint32_t y) { return argb(200, x * 8 + y, x * 8 + y + 1, x * 8 + y + 2); }},
      {"the smallest side, 8", spec_of(8, PNG_COLOR_TYPE_GRAY, 8, [](uint32_t x, uint32_t, int) { return x; }),
       [](uint32_t x, uint32_t) { return argb(255, x, x, x); }},
      {"the largest side, 512", spec_of(512, PNG_COLOR_TYPE_GRAY, 8, [](uint32_t x, uint32_t y, int) { return (x + y) & 0xFF; }),
       [](uint32_t x, uint32_t y) { const uint32_t g = (x + y) & 0xFF; return argb(255, g, g, g); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes png = png_file(c.spec);
    int side = 0;
    std::vector<uint32_t> pixels;
    // The largest possible budget, so that only the picture itself decides. These checks are
    // ASSERTs because the loop below indexes pixels by side.
    ASSERT_EQ(hd_mods::decode_tile_png(png.data(), png.size(), UINT64_MAX, side, pixels), TileDecode::decoded);
    ASSERT_EQ(uint32_t(side), c.spec.width);
    ASSERT_EQ(pixels.size(), size_t(side) * side);
    int wrong = 0;
    // Pixels are stored row by row from the top. Only the first three wrong ones are reported, or
    // a broken decoder would print up to 262,144 lines for the 512 case.
    for (uint32_t y = 0; y < c.spec.height; ++y)
      for (uint32_t x = 0; x < c.spec.width; ++x)
        if (pixels[y * side + x] != c.expected(x, y) && wrong++ < 3)
          ADD_FAILURE() << "at " << x << "," << y << ": " << std::hex << pixels[y * side + x] << " instead of "
                        << c.expected(x, y);
  }
}

TEST(TilePictures, OnlySquareSidesOfEightTo512AreDecoded) {
  // spec_of makes the picture square, so the height is replaced afterwards for the oblong cases.
  auto grey = [](uint32_t w, uint32_t h) {
    PngSpec s = spec_of(w, PNG_COLOR_TYPE_GRAY, 8, [](uint32_t, uint32_t, int) { return 128; });
    s.height = h;
    return png_file(s);
  };
  const Bytes good = grey(16, 16);
  Bytes damaged = good;
  damaged[damaged.size() - 20] ^= 0x55;  // inside the pixel data, whose CRC then fails
  // Shape is judged before size. 1001 is over 512 but not a multiple of 8, and 100000x8 is not
  // square, so both are not_a_tile. 520 is 65 * 8 and square, so it is too_large.
  const struct {
    const char* name;
    Bytes png;
    TileDecode verdict;
  } cases[] = {
      {"16x8", grey(16, 8), TileDecode::not_a_tile},
      {"12x12", grey(12, 12), TileDecode::not_a_tile},
      {"4x4", grey(4, 4), TileDecode::not_a_tile},
      {"1001x1001", grey(1001, 1001), TileDecode::not_a_tile},
      {"520x520", grey(520, 520), TileDecode::too_large},
      {"1024x1024", grey(1024, 1024), TileDecode::too_large},
      // Refused from the header, before any room is made for the pixels.
      {"a header claiming 100000x100000", with_header_size(good, 100000, 100000), TileDecode::too_large},
      {"a header claiming 100000x8", with_header_size(good, 100000, 8), TileDecode::not_a_tile},
      {"a header claiming 24x24 over 16x16 of pixels", with_header_size(good, 24, 24), TileDecode::not_a_tile},
      {"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, TileDecode::not_a_tile},
      {"nothing", Bytes{}, TileDecode::not_a_tile},
      {"cut off in the pixel data", Bytes(good.begin(), good.end() - 20), TileDecode::not_a_tile},
      {"a damaged chunk", damaged, TileDecode::not_a_tile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int side = -1;
    std::vector<uint32_t> pixels;
    EXPECT_EQ(hd_mods::decode_tile_png(c.png.data(), c.png.size(), UINT64_MAX, side, pixels), c.verdict);
    // A refusal must leave no pixels, even where the fault lies in the pixel data and not in the
    // header.
    EXPECT_TRUE(pixels.empty());
  }

  // The pixels' bytes against what may still be held.
  int side = 0;
  std::vector<uint32_t> pixels;
  // 16 x 16 pixels of 4 bytes are 1024 bytes. A budget of 1023 is refused and one of exactly 1024
  // is enough, so the limit is inclusive.
  EXPECT_EQ(hd_mods::decode_tile_png(good.data(), good.size(), 16 * 16 * 4 - 1, side, pixels), TileDecode::over_budget);
  EXPECT_EQ(hd_mods::decode_tile_png(good.data(), good.size(), 16 * 16 * 4, side, pixels), TileDecode::decoded);
}

// A name is exactly 18 characters: 'b' or 'o', an underscore and 16 hex digits in either case. One
// digit more or fewer refuses it.
TEST(TilePictures, TileNamesAreAKindAndSixteenHexDigits) {
  const struct {
    const char* text;
    bool ok;
    char kind;
    uint64_t key;
  } cases[] = {
      {"b_0123456789abcdef", true, 'b', 0x0123456789ABCDEFull},
      {"o_FEDCBA9876543210", true, 'o', 0xFEDCBA9876543210ull},
      {"b_0000000000000000", true, 'b', 0},
      {"B_0123456789abcdef", false, 0, 0},  // callers lower-case file names first
      {"c_0123456789abcdef", false, 0, 0},
      {"b-0123456789abcdef", false, 0, 0},
      {"b_0123", false, 0, 0},
      {"b_0123456789abcdef0", false, 0, 0},
      {"b_0123456789abcdeg", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char kind = 0;
    uint64_t key = 0;
    // The result alone tells whether a name is valid. Key 0 cannot serve as a sign of failure,
    // because sixteen zeros are a valid name.
    EXPECT_EQ(hd_mods::parse_tile_name(c.text, kind, key), c.ok);
    // After a refusal the values of kind and key are left open, so callers must not use them.
    if (c.ok) {
      EXPECT_EQ(kind, c.kind);
      EXPECT_EQ(key, c.key);
    }
  }
}

// The text is scanned for names, "palette" and numbers, not parsed as JSON: several cases have no
// outer braces or colons and are still read.
TEST(TilePictures, PackJsonGivesFourColoursToTheNameBeforeThem) {
  using Palette = std::array<uint32_t, 4>;
  // The nearest tile name before "palette" gets the colours, and strings between them, such as
  // "kind" and "o", do not displace it. Four numbers are needed and later ones ignored. Any run of
  // digits is a number, so -5, 6.7, 8 gives 5, 6, 7, 8. Values wrap at 32 bits: 4294967297 is 2^32
  // + 1 and becomes 1.
  const struct {
    const char* name;
    std::string text;
    // Keyed by the name's text, not its parsed value, so the same hash in upper and in lower case
    // would be two entries.
    hd_mods::PaletteMap expected;
  } cases[] = {
      {"one tile", R"({"b_0123456789abcdef": {"palette": [4278190080, 4294967295, 1, 2]}})",
       {{"b_0123456789abcdef", Palette{0xFF000000u, 0xFFFFFFFFu, 1, 2}}}},
      {"three numbers", R"("b_0123456789abcdef": {"palette": [1, 2, 3]})", {}},
      {"five numbers", R"("b_0123456789abcdef": {"palette": [1, 2, 3, 4, 5]})",
       {{"b_0123456789abcdef", Palette{1, 2, 3, 4}}}},
      {"signs and points only separate", R"("o_0123456789abcdef" "palette" [-5, 6.7, 8])",
       {{"o_0123456789abcdef", Palette{5, 6, 7, 8}}}},
      {"above 32 bits, the low bits", R"("b_0123456789abcdef" "palette" [4294967297, 0, 0, 0])",
       {{"b_0123456789abcdef", Palette{1, 0, 0, 0}}}},
      {"another name first", R"("b_1111111111111111": 1, "b_2222222222222222": {"palette": [1, 2, 3, 4]})",
       {{"b_2222222222222222", Palette{1, 2, 3, 4}}}},
      {"names kept as written", R"("b_0123456789ABCDEF": {"palette": [1, 2, 3, 4]})",
       {{"b_0123456789ABCDEF", Palette{1, 2, 3, 4}}}},
      {"a scene file's tile lines",
       R"({"tiles": [{"name": "o_00000000000000ff", "kind": "o", "palette": [10, 20, 30, 40], "indexes": [0, 1]}]})",
       {{"o_00000000000000ff", Palette{10, 20, 30, 40}}}},
      {"a later entry replaces", R"("b_0123456789abcdef" "palette" [1,2,3,4] "b_0123456789abcdef" "palette" [5,6,7,8])",
       {{"b_0123456789abcdef", Palette{5, 6, 7, 8}}}},
      {"no closing bracket", R"("b_0123456789abcdef": {"palette": [1, 2, 3, 4)", {}},
      {"no palette", R"("b_0123456789abcdef": {"colours": [1, 2, 3, 4]})", {}},
      {"an unclosed quote", R"("b_0123456789abcdef)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new map for each case, because read_pack_palettes is given the map to fill and entries of
    // an earlier case would spoil the comparison.
    hd_mods::PaletteMap got;
    hd_mods::read_pack_palettes(c.text, got);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
