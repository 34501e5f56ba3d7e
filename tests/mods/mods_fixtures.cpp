/*
 * Gives each mods test its own base folder and brings the loader's global state back to its
 * defaults before and after it. Archives come from running the external zip tool over files
 * written to a scratch folder, and their bytes can then be put below mods/ like any other file.
 * The loader works on process-wide state, so two live fixtures would take the base folder from
 * each other.
 */
#include "mods_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "mods/hd_pack_io.h"
#include "mods/hd_pack_io_internal.h"

namespace fs = std::filesystem;

bool have_zip_tool() { return std::string(GB_ZIP_PROGRAM).size() > 0; }

bool zip_folder(const fs::path& folder, const fs::path& archive, const char* level) {
  if (!have_zip_tool()) return false;
  // The cd makes entry names relative to the folder. The archive path has to be absolute because
  // the same cd would otherwise move where it points.
  const std::string command = "cd '" + folder.string() + "' && '" + GB_ZIP_PROGRAM + "' -q -r " + level + " '" +
                              fs::absolute(archive).string() + "' .";
  return run_command(command) == 0;
}

Bytes archive_of(const std::vector<std::pair<std::string, Bytes>>& files) {
  ScratchDir in;
  for (const auto& [name, bytes] : files) {
    fs::create_directories((in / name).parent_path());
    write_file(in / name, bytes);
  }
  EXPECT_TRUE(zip_folder(in.path(), in / "a.zip"));
  return read_file(in / "a.zip");
}

std::string tile_name(char kind, uint64_t key) {
  char name[32];
  // Kind 'b' and key 0xa1 give b_00000000000000a1.png. The cast matches %llx on platforms where
  // uint64_t is a narrower-named type.
  std::snprintf(name, sizeof name, "%c_%016llx.png", kind, static_cast<unsigned long long>(key));
  return name;
}

ModsBase::ModsBase() {
  fs::create_directories(mods());
  hd_pack_io_clear_disabled_names();
  hd_mods::set_memory_budget_mib(hd_mods::k_memory_budget_mib);
  hd_pack_io_set_base_dir(base().c_str());
}

ModsBase::~ModsBase() {
  // Leave no tiles or sources behind for the next test.
  hd_pack_io_clear_disabled_names();
  hd_mods::set_memory_budget_mib(hd_mods::k_memory_budget_mib);
  hd_pack_io_set_base_dir(base().c_str());
  // The folder goes before the load, so that load finds no source and replaces what the test had
  // loaded. Its status line is captured to keep it out of the test output.
  fs::remove_all(mods());
  stderr_of([] { hd_pack_io_load_pack(); });
}

void ModsBase::put(const std::string& rel, const Bytes& bytes) const {
  const fs::path p = mods() / rel;
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}
void ModsBase::put(const std::string& rel, const std::string& text) const { put(rel, Bytes(text.begin(), text.end())); }

std::string stderr_of(const std::function<void()>& call) {
  testing::internal::CaptureStderr();
  call();
  return testing::internal::GetCapturedStderr();
}
