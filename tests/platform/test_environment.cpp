// Every test here runs on SDL's dummy drivers (no display, no sound card)
// unless the environment names others, and keeps its preferences in a
// scratch folder, never the user's. Set before any test starts: the test
// list's environment property carries only its first entry.
#include <cstdlib>
#include <filesystem>
#include <string>

static const bool s_test_environment = [] {
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  static char data_home[] = "/tmp/gbhost_data_XXXXXX";
  if (mkdtemp(data_home)) {
    setenv("XDG_DATA_HOME", data_home, 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(data_home, ec);
    });
  }
  return true;
}();
