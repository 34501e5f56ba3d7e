// Scene records drawn by hand for the scene-file and recorder tests, and
// PNG files read back.
#pragma once
#include <array>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods_fixtures.h"
#include "ppu/ppu_native.h"

// A scene of the given size with no tiles drawn.
std::unique_ptr<PPUNativeScene> blank_scene(int width = 160, int height = 144);

// Appends a tile record; colour numbers run 0,1,2,3 along each row unless
// `numbers` is given. Returns its index.
uint16_t add_tile(PPUNativeScene& scene, char kind, uint64_t hash, std::array<uint32_t, 4> argb,
                  const uint8_t* numbers = nullptr);

// Draws tile `index` with its cell's top-left corner at (x, y), clipped to
// the scene: references, position bytes (column, row, `flips`) and colours.
enum class Layer { bg, obj };
void draw_tile(PPUNativeScene& scene, Layer layer, uint16_t index, int x, int y, uint8_t flips = 0);

// An RGBA PNG read back as 0xAARRGGBB words; false when it is not one.
struct ArgbPicture {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
};
bool read_png(const std::string& path, ArgbPicture& picture);

// The whole file as text ("" when absent).
std::string read_text(const std::string& path);

// Makes the final rename of every file whose name holds `part` fail with
// `error` (through hd_mods::g_file_ops); the others are renamed as usual.
void fail_commits_of(const char* part, int error);

// A fresh base folder for the mods, the real file steps before and after.
class ModsFolderTest : public ::testing::Test {
 protected:
  ModsBase base;
  std::filesystem::path scenes;
  void SetUp() override;
  void TearDown() override;
  std::string file(const std::string& name) const { return (scenes / name).string(); }
};
