// Every test here runs on SDL's dummy drivers (no display, no sound card)
// unless the environment names others. Set before any test starts: the
// test list's environment property carries only its first entry.
#include <cstdlib>

static const bool s_dummy_drivers = [] {
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  return true;
}();
