// For the fuzz targets of loaders that read files: a scratch folder per
// process, the input written to a file there, and the small cartridge images
// and machines the targets load into (their seeds are made on the same ones).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "runtime/gbrt.h"

namespace fuzz {

// A folder of this process's own, made on first use and removed at a normal
// exit (a run that ends otherwise leaves it to the system's cleanup).
inline const std::string& scratch() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/gbfuzz_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) std::abort();
    return std::string(buffer.data());
  }();
  static const bool cleanup = [] {
    return std::atexit([] {
             std::error_code ec;
             std::filesystem::remove_all(dir, ec);
           }) == 0;
  }();
  (void)cleanup;
  return dir;
}

inline std::string scratch_file(const char* name) { return scratch() + "/" + name; }

// A folder inside the scratch folder, emptied: each input starts from nothing.
inline std::string fresh_folder(const char* name) {
  const std::filesystem::path dir = std::filesystem::path(scratch()) / name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  return dir.string();
}

inline void write_bytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  write_bytes(path, bytes.data(), bytes.size());
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) out.insert(out.end(), block, block + n);
    std::fclose(f);
  }
  return out;
}

// A 32 KiB cartridge of the given type and RAM code whose program spins at
// 0100 (JR -2) after a few stores; `title` fills the header's title field.
inline std::vector<uint8_t> cartridge(uint8_t type, uint8_t ram_code, const char* title) {
  std::vector<uint8_t> rom(0x8000, 0);
  const uint8_t program[] = {0x18, 0xFE};
  std::memcpy(rom.data() + 0x100, program, sizeof program);
  std::memcpy(rom.data() + 0x134, title, std::strlen(title) < 16 ? std::strlen(title) : 16);
  rom[0x147] = type;
  rom[0x149] = ram_code;
  return rom;
}

// The machines the targets load files into.
inline std::vector<uint8_t> state_cartridge() { return cartridge(0x1B, 0x02, "FUZZSTATE"); }  // MBC5+RAM+battery
inline std::vector<uint8_t> clock_cartridge() { return cartridge(0x10, 0x02, "FUZZCLOCK"); }  // MBC3+clock+RAM+battery
constexpr const char* kSaveId = "fuzz_game";

// The patch beside the manifest target's image: one record at 0150.
inline std::vector<uint8_t> manifest_patch() {
  return {'P', 'A', 'T', 'C', 'H', 0, 1, 0x50, 0, 1, 0xC3, 'E', 'O', 'F'};
}

// The machine the save-state target loads files into, and the seed generator
// saves them from: a colour machine with sound, a fixed clock and a save id.
inline GBContext* state_machine() {
  GBConfig cfg{};
  cfg.model = 1;
  cfg.audio_enabled = 1;
  cfg.rtc_fixed_time = 1;
  cfg.rtc_fixed_seconds = 1000;
  GBContext* ctx = gb_context_create(&cfg);
  const std::vector<uint8_t> rom = state_cartridge();
  gb_context_load_rom(ctx, rom.data(), rom.size());
  gb_context_reset(ctx, true);
  gb_context_set_save_id(ctx, kSaveId);
  return ctx;
}

}  // namespace fuzz

