// Patch manifests beside a fixed cartridge image and patch: every field
// lookup, the format gate and the files the manifest names, with the
// manifest's own patch and with one given in its place. Exceptions are the
// refusals; anything else (a crash, a hang, unbounded memory) is a fault.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "app/rom_patch.h"
#include "fuzz_files.h"
#include "fuzz_target.h"
#include "runtime/gbrt_hash.h"

namespace fs = std::filesystem;

namespace {

struct Files {
  fs::path rom, manifest, given_patch;
};

const Files& files() {
  static const Files f = [] {
    Files out;
    const fs::path dir = fuzz::fresh_folder("manifest");
    fs::create_directories(dir / "tools");
    out.rom = dir / "game.gb";
    out.manifest = dir / "tools" / "patch.json";
    out.given_patch = dir / "other.ips";
    fuzz::write_bytes(out.rom.string(), fuzz::state_cartridge());
    fuzz::write_bytes((dir / "tools" / "vq.ips").string(), fuzz::manifest_patch());
    fuzz::write_bytes(out.given_patch.string(), fuzz::manifest_patch());
    return out;
  }();
  return f;
}

std::string hex_sha256(const std::vector<uint8_t>& bytes) {
  uint8_t digest[32];
  gbrt_sha256(bytes.data(), bytes.size(), digest);
  std::string out;
  char two[3];
  for (uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Files& f = files();
  fuzz::write_bytes(f.manifest.string(), data, size);
  for (const fs::path& patch : {fs::path(), f.given_patch}) {
    try {
      kc_ti3_patch::load_and_patch_rom_with_override(f.rom, f.manifest, patch);
    } catch (const std::exception&) {
    }
  }
  return 0;
}

// The manifest of the target's own files, one that patches them.
std::vector<std::vector<uint8_t>> fuzz_seeds() {
  const std::vector<uint8_t> rom = fuzz::state_cartridge();
  std::vector<uint8_t> patched = rom;
  patched[0x150] = 0xC3;
  const std::string text = "{\n  \"schema\": \"kc-ti3.ips-rom-patch\",\n  \"version\": 1,\n"
                           "  \"patch_format\": \"IPS\",\n  \"input_size\": " + std::to_string(rom.size()) +
                           ",\n  \"input_sha256\": \"" + hex_sha256(rom) +
                           "\",\n  \"patch_file\": \"vq.ips\",\n  \"patch_sha256\": \"" +
                           hex_sha256(fuzz::manifest_patch()) +
                           "\",\n  \"patch_record_count\": 1,\n  \"output_size\": " +
                           std::to_string(patched.size()) + ",\n  \"output_sha256\": \"" + hex_sha256(patched) +
                           "\"\n}\n";
  return {std::vector<uint8_t>(text.begin(), text.end())};
}
