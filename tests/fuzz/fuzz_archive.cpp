// Asset archives: the zip reader on the bytes and the whole load from a file.
// A refused archive hands back no image and says why; an accepted one holds
// an image the builder could have written.
#include <filesystem>
#include <map>

#include "app/asset_archive.h"
#include "fuzz_files.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> zip(data, data + size);
  std::map<std::string, std::vector<uint8_t>> entries;
  std::string error;
  if (!AssetExtractor::read_zip(zip, entries, error)) FUZZ_CHECK(!error.empty());

  const std::string path = fuzz::scratch_file("kelvo.o2r");
  fuzz::write_bytes(path, zip);
  std::vector<uint8_t> image = {1, 2, 3};
  error.clear();
  if (!AssetExtractor::load_from(path, image, error)) {
    FUZZ_CHECK(image.empty());
    FUZZ_CHECK(!error.empty());
  } else {
    FUZZ_CHECK(image.size() > 0x18000);
  }
  return 0;
}

// An archive as the builder writes it.
std::vector<std::vector<uint8_t>> fuzz_seeds() {
  std::vector<uint8_t> image(0x18000 + 0x100);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  const std::filesystem::path path = std::filesystem::path(fuzz::scratch()) / "seed.o2r";
  std::string error;
  FUZZ_CHECK(AssetExtractor(path).build(image, error));
  return {fuzz::read_bytes(path.string())};
}
