// IPS patches applied to a small image; the last input byte picks the record
// count the manifest would state. A patch may only grow the image within the
// format's reach (24-bit offsets, 16-bit lengths).
#include <exception>

#include "app/rom_patch.h"
#include "fuzz_files.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> image = fuzz::state_cartridge();
  const std::vector<uint8_t> patch(data, data + size);
  const uint64_t records = size ? data[size - 1] % 8 : 0;
  try {
    const std::vector<uint8_t> out = kc_ti3_patch::apply_ips(image, patch, records);
    FUZZ_CHECK(out.size() <= (16u << 20) + 0x10000);
  } catch (const std::exception&) {
  }
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  return {
      {'P', 'A', 'T', 'C', 'H', 0, 1, 0x50, 0, 2, 0xAB, 0xCD, 'E', 'O', 'F', 1},                // one record
      {'P', 'A', 'T', 'C', 'H', 0, 0x10, 0, 0, 0, 0, 0x20, 0x77, 'E', 'O', 'F', 1},             // one RLE record
      {'P', 'A', 'T', 'C', 'H', 0x01, 0, 0, 0, 1, 0x11, 0, 2, 0, 0, 0, 0, 4, 0x22, 'E', 'O', 'F',  // grow, then
       0x00, 0x90, 0x00, 2},                                                                       // cut
  };
}
