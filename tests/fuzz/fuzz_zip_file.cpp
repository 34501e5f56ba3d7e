// An archive on disk, as a mod source: its directory read from the file
// (which must agree with reading it whole), then every file the listing
// gives read back through the sources' reader.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz_target.h"
#include "mods/hd_pack_io.h"
#include "mods/hd_pack_io_internal.h"
#include "mods_seeds.h"

namespace fs = std::filesystem;

namespace {

// Made for each input and removed after it: libFuzzer ends without running
// exit handlers.
const fs::path& base_dir() {
  static const fs::path dir = [] {
    // In memory where the system has such a folder: a file rewritten on
    // disk is flushed at every close.
    std::error_code ec;
    const fs::path root = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path d = root / ("fuzz_zip_file." + std::to_string(getpid()));
    hd_pack_io_set_base_dir(d.c_str());
    return d;
  }();
  return dir;
}

struct Visit {
  std::vector<std::pair<int, std::string>> files;
};

void remember(int source, const char*, const char* relpath, void* user) {
  static_cast<Visit*>(user)->files.emplace_back(source, relpath);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = base_dir() / "mods" / "fuzz.o2r";
  fs::create_directories(archive.parent_path());
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  std::vector<hd_mods::ZipEntry> on_disk, in_memory;
  std::string disk_error, memory_error;
  const bool disk_ok = hd_mods::zip_list_file(archive, on_disk, disk_error);
  const bool memory_ok = hd_mods::zip_list_memory(data, size, in_memory, memory_error);
  FUZZ_CHECK(disk_ok == memory_ok);
  FUZZ_CHECK(disk_error == memory_error || disk_ok);
  FUZZ_CHECK(!disk_ok || on_disk.size() == in_memory.size());
  if (disk_ok) {
    for (size_t i = 0; i < on_disk.size(); ++i) {
      std::vector<uint8_t> a, b;
      const bool from_disk = hd_mods::zip_extract_file(archive, on_disk[i], hd_mods::k_read_file_limit, a);
      const bool from_memory = hd_mods::zip_extract_memory(data, size, in_memory[i], hd_mods::k_read_file_limit, b);
      FUZZ_CHECK(on_disk[i].name == in_memory[i].name);
      FUZZ_CHECK(from_disk == from_memory && a == b);
    }
  }

  hd_mods::scan_mods();
  Visit visit;
  hd_pack_io_list_files(remember, &visit);
  for (const auto& [source, name] : visit.files) {
    FUZZ_CHECK(hd_mods::is_safe_relpath(name));
    size_t got = 1;
    void* block = hd_pack_io_read_file(source, name.c_str(), &got);
    FUZZ_CHECK(block || got == 0);
    std::free(block);
  }
  std::error_code ec;
  fs::remove_all(base_dir(), ec);
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() { return mods_archive_seeds(); }
