// Cartridge images with any header: loading, the post-boot reset, the save
// names the header gives (which must stay inside the saves folder), and the
// mapper's windows after writes that the input's last bytes choose.
#include <filesystem>

#include "fuzz_files.h"
#include "fuzz_target.h"
#include "platform/host_internal.h"
#include "runtime/gbrt.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = fuzz::fresh_folder("saves");
  FUZZ_CHECK(gb_platform_set_persistence_dir(dir.c_str()));
  GBConfig cfg{};
  cfg.model = size > 0x143 && (data[0x143] & 0x80) ? 1 : 0;
  GBContext* ctx = gb_context_create(&cfg);
  FUZZ_CHECK(gb_context_load_rom(ctx, data, size));
  gb_context_reset(ctx, true);

  char path[kPersistentPathSize];
  for (int slot = 0; slot < 2; ++slot) {
    if (sdl_get_savestate_path(path, ctx, slot)) FUZZ_CHECK(fs::path(path).parent_path() == fs::path(dir));
  }
  char name[64];
  gb_context_get_save_id(ctx, name);
  if (sdl_get_persistent_path(path, name, ".sav")) FUZZ_CHECK(fs::path(path).parent_path() == fs::path(dir));

  const size_t tail = size < 8 ? size : 8;
  for (size_t i = 0; i < tail; ++i) {
    gb_write8(ctx, static_cast<uint16_t>((i & 3) * 0x2000), data[size - 1 - i]);
  }
  for (uint32_t a = 0; a < 0xC000; a += 0x100) (void)gb_read8(ctx, static_cast<uint16_t>(a));
  gb_write8(ctx, 0xA000, 0x42);
  gb_context_destroy(ctx);
  gb_platform_set_persistence_dir(nullptr);
  return 0;
}

// One image per mapper kind the runtime has.
std::vector<std::vector<uint8_t>> fuzz_seeds() {
  const uint8_t kinds[][2] = {{0x00, 0}, {0x03, 2}, {0x06, 0}, {0x10, 3}, {0x1B, 4}};
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& k : kinds) seeds.push_back(fuzz::cartridge(k[0], k[1], "SEEDCART"));
  return seeds;
}
