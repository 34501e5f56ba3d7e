// Battery RAM files as the host finds them in the saves folder, loaded when
// the host installs its callbacks and saved when the machine goes. The first
// input byte's low bit puts a good file under the cartridge title beside it
// (the legacy title fallback). A file that is refused keeps its bytes, and
// the game's RAM is saved at the end all the same: a refused file is set
// aside, not left to block every save.
#include <filesystem>

#include "fuzz_host.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kRamSize = 8192;

// Any file in `dir` that holds exactly `bytes`.
bool kept_somewhere(const std::string& dir, const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec) && fuzz::read_bytes(e.path().string()) == bytes) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool title_file = size > 0 && (data[0] & 1);
  const std::string dir = fuzz::use_fresh_saves_folder();
  const std::vector<uint8_t> input(data, data + size);
  fuzz::write_bytes(dir + "/" + fuzz::kSaveId + ".sav", input);
  if (title_file) fuzz::write_bytes(dir + "/FUZZSTATE.sav", std::vector<uint8_t>(kRamSize, 0x3C));

  GBContext* ctx = gb_context_create(nullptr);
  const std::vector<uint8_t> rom = fuzz::state_cartridge();
  gb_context_load_rom(ctx, rom.data(), rom.size());
  gb_context_set_save_id(ctx, fuzz::kSaveId);
  const GBPlatformCallbacks cb = fuzz::host_persistence_callbacks();
  gb_set_platform_callbacks(ctx, &cb);  // loads battery RAM
  FUZZ_CHECK(ctx->eram_size == kRamSize);
  if (size == kRamSize) FUZZ_CHECK(std::memcmp(ctx->eram, data, size) == 0);
  ctx->eram[0] ^= 0xA5;  // the game played on
  const std::vector<uint8_t> played(ctx->eram, ctx->eram + ctx->eram_size);
  gb_context_destroy(ctx);  // saves battery RAM

  FUZZ_CHECK(fuzz::read_bytes(dir + "/" + fuzz::kSaveId + ".sav") == played);
  if (size != kRamSize) FUZZ_CHECK(kept_somewhere(dir, input));  // the refused file is still there
  fuzz::leave_saves_folder();
  return 0;
}

// A file as the host writes it, the same beside a title file, and a short one.
std::vector<std::vector<uint8_t>> fuzz_seeds() {
  std::vector<uint8_t> ram(kRamSize);
  for (size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<uint8_t>(i * 7 + 2);
  std::vector<uint8_t> with_title = ram;
  with_title[0] = 1;
  return {ram, with_title, {1, 2, 3}};
}
