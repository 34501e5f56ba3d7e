// A music file as a song change opens it and the mixer plays it: the first
// byte chooses the loop settings and the device rate, the rest is the file.
// Whatever the bytes, opening refuses or succeeds, and mixing stays inside
// the buffer and the file.
#include <cstdlib>
#include <cstring>

#include "fuzz_target.h"
#include "mods/music_replace_internal.h"
#include "ogg_tone.h"

// libvorbisfile 1.3.7 leaks the list of serial numbers it gathered when a
// read error cuts its search for the headers short (8 bytes per refused
// file); that allocation is the library's own.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbisfile.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  music::TrackSettings settings;
  if (mode & 1) {
    settings.loop_set = true;
    settings.loop = (mode & 2) != 0;
  }
  if (mode & 4) settings.loop_start = 100;
  if (mode & 8) settings.loop_end = 150;
  const int rates[4] = {44100, 48000, 8000, 192000};
  const int device_rate = rates[(mode >> 4) & 3];
  void* bytes = std::malloc(size - 1 ? size - 1 : 1);
  std::memcpy(bytes, data + 1, size - 1);
  music::Track* track =
      music::open_track(0x0A, bytes, size - 1, settings, "fuzz.o2r", "music/0A.ogg", mode >> 6, device_rate);
  if (!track) return 0;
  const music::TrackView view = music::view_track(track);
  FUZZ_CHECK(view.rate >= music::k_min_rate && view.rate <= music::k_max_rate);
  FUZZ_CHECK(view.length >= 0 && view.loop.start >= 0);
  static int16_t out[2 * 1024 + 2];
  out[2 * 1024] = 0x5A5A;
  out[2 * 1024 + 1] = 0x5A5A;
  for (int call = 0; call < 8; ++call) {
    if (!music::mix_track(track, out, 1024, device_rate, 1.0f)) break;
  }
  FUZZ_CHECK(out[2 * 1024] == 0x5A5A && out[2 * 1024 + 1] == 0x5A5A);
  music::free_track(track);
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  const auto seed = [](uint8_t mode, const std::vector<uint8_t>& ogg) {
    std::vector<uint8_t> input = {mode};
    input.insert(input.end(), ogg.begin(), ogg.end());
    return input;
  };
  OggTone mono;
  mono.rate = 8000;
  mono.channels = 1;
  mono.frames = 400;
  OggTone looped;
  looped.frames = 4410;
  looped.comments = {"LOOPSTART=100", "LOOPLENGTH=500"};
  OggTone wide;
  wide.rate = 22050;
  wide.channels = 5;
  wide.frames = 2205;
  OggTone second;
  second.frames = 2000;
  second.serial = 2;
  std::vector<uint8_t> chained = make_ogg(mono);
  const std::vector<uint8_t> tail = make_ogg(second);
  chained.insert(chained.end(), tail.begin(), tail.end());
  return {seed(0x00, make_ogg(mono)), seed(0x15, make_ogg(looped)), seed(0x2C, make_ogg(wide)),
          seed(0x30, chained)};
}
