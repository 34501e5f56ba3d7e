/*
 * Builds the starting inputs for targets that read tile pictures and mod archives. A small helper
 * describes a square picture with a computed pattern, which the PNG writer encodes. The picture
 * seeds vary side, colour type, depth and interlacing; the archive seeds wrap such pictures with a
 * palette text and a music stub.
 */
#include "mods_seeds.h"

#include <png.h>

#include <string>

#include "fuzz_target.h"
#include "png_writer.h"
#include "prep_test_support.h"

namespace {

PngSpec spec(uint32_t side, int type, int depth, bool interlaced = false) {
  PngSpec s;
  s.width = s.height = side;
  s.colour_type = type;
  s.bit_depth = depth;
  s.interlaced = interlaced;
  // Largest sample the depth can hold: 15 for 4 bits, 65535 for 16. Adding 1u below gives 65536 in
  // unsigned arithmetic, so the modulus never wraps to zero.
  const uint16_t top = uint16_t((1u << depth) - 1);
  s.sample = [top](uint32_t x, uint32_t y, int c) { return uint16_t((x * 7 + y * 3 + c) % (top + 1u)); };
  if (type == PNG_COLOR_TYPE_PALETTE) {
    // One RGB triple per possible index; red wraps at a byte, so index 7 gives 280 - 256 = 24.
    for (uint32_t i = 0; i <= top; ++i) s.palette.insert(s.palette.end(), {uint8_t(i * 40), uint8_t(i), uint8_t(255 - i)});
    // Covers the first two entries; PNG treats later ones as opaque.
    s.palette_alpha = {0, 100};
  }
  return s;
}

}  // namespace

std::vector<std::vector<uint8_t>> tile_png_seeds() {
  return {png_file(spec(8, PNG_COLOR_TYPE_GRAY, 1)),         png_file(spec(8, PNG_COLOR_TYPE_GRAY, 8)),
          png_file(spec(16, PNG_COLOR_TYPE_GRAY_ALPHA, 16)), png_file(spec(16, PNG_COLOR_TYPE_RGB, 8, true)),
          png_file(spec(16, PNG_COLOR_TYPE_RGB_ALPHA, 16)),  png_file(spec(16, PNG_COLOR_TYPE_PALETTE, 4)),
          png_file(spec(8, PNG_COLOR_TYPE_PALETTE, 8, true)), flat_png(24, 0x80FF8000)};
}

std::vector<std::vector<uint8_t>> mods_archive_seeds() {
  const Bytes tile = png_file(spec(16, PNG_COLOR_TYPE_RGB_ALPHA, 8));
  const Bytes other = png_file(spec(8, PNG_COLOR_TYPE_PALETTE, 2));
  const std::string json = R"({"b_00000000000000a1": {"palette": [4278190080, 4294967295, 1, 2]}})";
  const Bytes pack(json.begin(), json.end());
  const Bytes music = {'O', 'g', 'g', 'S', 0, 2};
  ZipEntry packed_tile = zip_deflated("hd/b_00000000000000a1.png", tile);
  // Swaps in zlib's level 9 stream of the same bytes.
  packed_tile.stored = fuzz_deflate_raw(tile, 9);
  ZipEntry packed_json = zip_deflated("pack.json", pack);
  packed_json.stored = fuzz_deflate_raw(pack, 9);
  return {
      make_zip({}),
      make_zip({zip_stored("hd/", {}), zip_stored("hd/b_00000000000000a1.png", tile),
                zip_stored("o_00000000000000b2.png", other), zip_stored("music/01 tema.ogg", music)}),
      make_zip({packed_tile, packed_json, zip_deflated("o_00000000000000b2.png", other)}),
  };
}
