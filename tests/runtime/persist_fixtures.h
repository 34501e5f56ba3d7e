// Small fixtures for the persistence tests: hand-made cartridge images, a
// fake host that keeps battery and clock files in memory, and a byte-exact
// snapshot of a whole machine.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "ppu/ppu.h"
#include "runtime/gbrt.h"

// A 32 KiB image with the given header fields; the program at 0100 is
// `program` (default: JR -2, an endless loop).
inline std::vector<uint8_t> persist_make_rom(uint8_t type, uint8_t ram_code, const char* title,
                                             std::vector<uint8_t> program = {0x18, 0xFE},
                                             size_t size = 0x8000) {
  std::vector<uint8_t> rom(size, 0);
  std::memcpy(rom.data() + 0x100, program.data(), program.size());
  size_t n = std::strlen(title);
  std::memcpy(rom.data() + 0x134, title, n < 16 ? n : 16);
  rom[0x147] = type;
  rom[0x148] = 0;
  rom[0x149] = ram_code;
  return rom;
}

// In-memory battery and clock files, keyed by save name. Loads follow the
// host's exact-size rule: a stored file of another size is refused and marks
// the context as rejected.
struct FakeHost {
  std::map<std::string, std::vector<uint8_t>> battery;
  std::map<std::string, std::vector<uint8_t>> clock;
  std::vector<std::string> calls;  // "load-sav NAME", "save-rtc NAME", ...
  bool saves_fail = false;

  static FakeHost*& current() {
    static FakeHost* host = nullptr;
    return host;
  }

  static bool load(GBContext* ctx, std::map<std::string, std::vector<uint8_t>>& store,
                   const char* kind, const char* name, uint8_t* dst, size_t size) {
    current()->calls.push_back(std::string("load-") + kind + " " + name);
    auto it = store.find(name);
    if (it == store.end()) return false;
    if (it->second.size() != size) {
      ctx->persistence_rejected = 1;
      return false;
    }
    std::memcpy(dst, it->second.data(), size);
    return true;
  }
  static bool save(std::map<std::string, std::vector<uint8_t>>& store, const char* kind,
                   const char* name, const uint8_t* data, size_t size) {
    current()->calls.push_back(std::string("save-") + kind + " " + name);
    if (current()->saves_fail) return false;
    store[name].assign(data, data + size);
    return true;
  }

  static bool load_sav(GBContext* c, const char* n, uint8_t* d, size_t s) {
    return load(c, current()->battery, "sav", n, d, s);
  }
  static bool save_sav(GBContext*, const char* n, const uint8_t* d, size_t s) {
    return save(current()->battery, "sav", n, d, s);
  }
  static bool load_rtc(GBContext* c, const char* n, uint8_t* d, size_t s) {
    return load(c, current()->clock, "rtc", n, d, s);
  }
  static bool save_rtc(GBContext*, const char* n, const uint8_t* d, size_t s) {
    return save(current()->clock, "rtc", n, d, s);
  }

  FakeHost() { current() = this; }
  ~FakeHost() { current() = nullptr; }

  GBPlatformCallbacks callbacks() const {
    GBPlatformCallbacks cb{};
    cb.load_battery_ram = load_sav;
    cb.save_battery_ram = save_sav;
    cb.load_rtc = load_rtc;
    cb.save_rtc = save_rtc;
    return cb;
  }
};

// Every byte that makes up the machine: the context record without its
// pointers' targets, and each owned memory and unit block.
struct MachineImage {
  std::vector<uint8_t> context, eram, wram, vram, oam, hram, io, ppu, apu;

  static std::vector<uint8_t> bytes(const void* p, size_t n) {
    if (!p) return {};
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
  }
  static MachineImage of(const GBContext* ctx) {
    MachineImage m;
    // The tile-map generation only counts changes (a load is one); it is no
    // part of the machine.
    GBContext copy = *ctx;
    copy.ppu_map_generation = 0;
    m.context = bytes(&copy, sizeof copy);
    m.eram = bytes(ctx->eram, static_cast<size_t>(ctx->eram_size));
    m.wram = bytes(ctx->wram, 0x8000);
    m.vram = bytes(ctx->vram, 0x4000);
    m.oam = bytes(ctx->oam, 160);
    m.hram = bytes(ctx->hram, 127);
    m.io = bytes(ctx->io, 129);
    m.ppu = bytes(ctx->ppu, sizeof(PPUState));
    m.apu = bytes(ctx->apu, sizeof(GBAudioState));
    return m;
  }
  bool operator==(const MachineImage&) const = default;
};

inline std::vector<uint8_t> persist_read_file(const std::string& path) {
  std::vector<uint8_t> data;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
  }
  return data;
}

inline void persist_write_file(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!data.empty()) {
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  }
  ASSERT_EQ(std::fclose(f), 0);
}

// A fresh folder under the system's temporary folder, removed with its files.
struct TempFolder {
  std::string path;
  TempFolder() {
    char tmpl[] = "/tmp/gbrt_persist_XXXXXX";
    const char* made = mkdtemp(tmpl);
    path = made ? made : "";
  }
  ~TempFolder() {
    if (!path.empty()) {
      int rc = std::system(("rm -rf '" + path + "'").c_str());
      (void)rc;
    }
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};
