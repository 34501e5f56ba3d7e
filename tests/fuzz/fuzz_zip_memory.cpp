// An archive held whole, as the HD loader reads one: its directory, every
// tile picture and pack.json extracted and decoded.
#include <string_view>

#include "fuzz_target.h"
#include "mods/hd_pack_io_internal.h"
#include "mods_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<hd_mods::ZipEntry> entries;
  std::string error;
  if (!hd_mods::zip_list_memory(data, size, entries, error)) {
    // A refused archive must come with a reason.
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  for (const hd_mods::ZipEntry& e : entries) {
    std::vector<uint8_t> bytes;
    if (!hd_mods::zip_extract_memory(data, size, e, hd_mods::k_tile_file_limit, bytes)) {
      // A failed extraction must hand back no partial bytes. The loop then goes on, so one bad
      // entry does not hide those after it.
      FUZZ_CHECK(bytes.empty());
      continue;
    }
    FUZZ_CHECK(bytes.size() == e.uncompressed_size);
    int side = 0;
    std::vector<uint32_t> pixels;
    // Each entry goes through both decoders whatever its name, so pictures are also scanned as
    // JSON and pack.json as a picture. The results are dropped: only a crash or sanitizer report
    // counts here.
    hd_mods::decode_tile_png(bytes.data(), bytes.size(), 1ull << 30, side, pixels);
    hd_mods::PaletteMap palettes;
    hd_mods::read_pack_palettes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), palettes);
  }
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() { return mods_archive_seeds(); }
