// Tile pictures: any bytes, decoded as the loader decodes a tile file.
#include "fuzz_target.h"
#include "mods/hd_pack_io_internal.h"
#include "mods_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int side = 0;
  std::vector<uint32_t> pixels;
  const hd_mods::TileDecode verdict = hd_mods::decode_tile_png(data, size, 1ull << 30, side, pixels);
  if (verdict == hd_mods::TileDecode::decoded) {
    // Sides of 8, 16 or 24 pass and 12 fails; a side of 24 must come with 576 pixels.
    FUZZ_CHECK(side >= 8 && side <= hd_mods::k_max_tile_side && side % 8 == 0);
    FUZZ_CHECK(pixels.size() == size_t(side) * size_t(side));
  } else {
    // Any verdict but decoded must leave no pixels behind, so a half-decoded picture stops the
    // run.
    FUZZ_CHECK(pixels.empty());
  }
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() { return tile_png_seeds(); }
