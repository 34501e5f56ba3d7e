// Archives made with the zip tool and a scratch base folder for the mods.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "png_writer.h"
#include "prep_test_support.h"

// Every file below `folder` into `archive` with the zip tool (-0 stores,
// -9 deflates). False when the tool is missing or fails.
bool zip_folder(const std::filesystem::path& folder, const std::filesystem::path& archive, const char* level = "-9");
bool have_zip_tool();
// An archive of `files` (path inside it, bytes) made with the zip tool.
Bytes archive_of(const std::vector<std::pair<std::string, Bytes>>& files);
// A tile file's name: "b_" or "o_", the key in 16 hex digits, ".png".
std::string tile_name(char kind, uint64_t key);
#define REQUIRE_ZIP_TOOL() \
  if (!have_zip_tool()) GTEST_SKIP() << "the zip tool is not installed"

// A scratch folder that the mods take as their base folder.
class ModsBase {
 public:
  ModsBase();
  ~ModsBase();
  const std::filesystem::path& base() const { return dir_.path(); }
  std::filesystem::path mods() const { return dir_ / "mods"; }
  // Writes a file below mods/, making its folders.
  void put(const std::string& rel, const Bytes& bytes) const;
  void put(const std::string& rel, const std::string& text) const;

 private:
  ScratchDir dir_;
};

// Standard error of one call.
std::string stderr_of(const std::function<void()>& call);
