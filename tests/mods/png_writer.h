// Pictures written with libpng, for the tests and the fuzz targets' seeds,
// and read back from the programs' own files.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A PNG of any colour type and depth; `sample(x, y, channel)` gives each
// sample's value at the file's depth (palette index for palette pictures).
struct PngSpec {
  uint32_t width = 16;
  uint32_t height = 16;
  int colour_type = 0;  // PNG_COLOR_TYPE_*
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<uint8_t> palette;  // RGB triples
  std::vector<uint8_t> palette_alpha;
  std::function<uint16_t(uint32_t x, uint32_t y, int channel)> sample;
};
// Empty when libpng refuses the spec.
std::vector<uint8_t> png_file(const PngSpec& spec);
// A flat 8-bit RGBA picture of one colour (0xAARRGGBB).
std::vector<uint8_t> flat_png(uint32_t side, uint32_t argb);
// A PNG file as 0xAARRGGBB words, rows top to bottom (alpha 0xFF where the
// file has none); empty when it cannot be read.
std::vector<uint32_t> read_png_argb(const std::string& path, uint32_t* width, uint32_t* height);
