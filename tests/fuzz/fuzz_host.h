// For the fuzz targets that go through the host's battery and clock files:
// its four persistence callbacks, and a fresh saves folder per input.
#pragma once
#include <string>

#include "fuzz_files.h"
#include "fuzz_target.h"
#include "platform/host_internal.h"
#include "runtime/gbrt.h"

namespace fuzz {

inline GBPlatformCallbacks host_persistence_callbacks() {
  GBPlatformCallbacks cb{};
  cb.load_battery_ram = sdl_load_battery_ram;
  cb.save_battery_ram = sdl_save_battery_ram;
  cb.load_rtc = sdl_load_rtc_data;
  cb.save_rtc = sdl_save_rtc_data;
  return cb;
}

// An empty saves folder in use, with the disk syncs skipped: a run makes
// thousands of saves, and a power cut is no fault these targets look for.
inline std::string use_fresh_saves_folder() {
  const std::string dir = fresh_folder("saves");
  FUZZ_CHECK(gb_platform_set_persistence_dir(dir.c_str()));
  g_persistence_file_ops.sync = [](FILE*) { return 0; };
  g_persistence_file_ops.sync_folder = [](const char*) { return 0; };
  return dir;
}

inline void leave_saves_folder() {
  gb_platform_set_persistence_dir(nullptr);
  g_persistence_file_ops = kDefaultPersistenceFileOps;
}

}  // namespace fuzz
