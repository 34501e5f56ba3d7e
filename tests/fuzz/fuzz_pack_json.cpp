// pack.json: any text, scanned for reference colours.
#include <string_view>

#include "fuzz_target.h"
#include "mods/hd_pack_io_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hd_mods::PaletteMap palettes;
  hd_mods::read_pack_palettes(std::string_view(reinterpret_cast<const char*>(data), size), palettes);
  for (const auto& [name, colours] : palettes) {
    // kind and key only receive the parse results; the check needs just the verdict. A text that
    // yields no palettes passes with nothing to check.
    char kind;
    uint64_t key;
    FUZZ_CHECK(hd_mods::parse_tile_name(name, kind, key));
  }
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  // The first palette is opaque colours in decimal: 4278190080 is 0xFF000000. The others have five
  // values, a number in place of an object, and a short list with a negative and a fraction.
  const std::string pack = R"({"tiles": {
  "b_0123456789abcdef": {"palette": [4278190080, 4294967295, 4284900966, 4291611852]},
  "o_00000000000000ff": {"palette": [1, 2, 3, 4, 5]},
  "b_1111111111111111": 3, "b_2222222222222222": {"palette": [-1, 2.5, 3]}
}})";
  // Here the tile's name is a field inside an array element, not the key of an object.
  const std::string scene = R"({"version": 1, "tiles": [
  {"name": "b_0123456789abcdef", "kind": "b", "palette": [10, 20, 30, 40], "indexes": [0, 1, 2, 3]},
  {"name": "o_fedcba9876543210", "kind": "o", "palette": [5, 6, 7, 8], "indexes": [3, 2, 1, 0]}]})";
  return {std::vector<uint8_t>(pack.begin(), pack.end()), std::vector<uint8_t>(scene.begin(), scene.end())};
}
