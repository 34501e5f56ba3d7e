// The music mixer's cost per device buffer of 2,048 frames, as the audio
// callback pays it: decoding, resampling, the envelope and the saturated
// addition. Prints the median and the 99th percentile of many calls for a
// few kinds of track, against the buffer's own length in time.
//   bench_music_mix [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mods/music_replace.h"
#include "mods/music_replace_internal.h"
#include "ogg_tone.h"

namespace {

constexpr int kFrames = 2048;

std::vector<uint8_t> s_file;

void list_one(music::FileVisitor visit, void* user) { visit(0, "bench.o2r", "music/01.ogg", user); }
void* read_one(int, const char*, size_t* size) {
  void* block = std::malloc(s_file.size());
  std::memcpy(block, s_file.data(), s_file.size());
  *size = s_file.size();
  return block;
}

struct Scenario {
  const char* what;
  int rate, channels, device_rate;
  bool crossfade;  // a second track fading out over the whole run
};

music::Track* open(const std::vector<uint8_t>& ogg) {
  void* block = std::malloc(ogg.size());
  std::memcpy(block, ogg.data(), ogg.size());
  return music::open_track(1, block, ogg.size(), {}, "bench.o2r", "music/01.ogg", 0, 44100);
}

void run(const Scenario& s, int calls) {
  OggTone tone;
  tone.rate = s.rate;
  tone.channels = s.channels;
  tone.frames = int64_t(s.rate) * 20;
  tone.frequency = 441.0;
  tone.quality = 0.5f;
  s_file = make_ogg(tone);

  // The player's own entry, lock included, with the track as its song.
  music::Sources sources;
  sources.list_files = list_one;
  sources.read_file = read_one;
  music::set_sources(sources);
  music_replace_rescan();
  music_replace_set_song(1, 0);
  music::Track* fading = nullptr;
  if (s.crossfade) {
    fading = open(s_file);
    music::fade_out_track(fading, unsigned(kFrames) * unsigned(calls + 10), uint32_t(s.device_rate));
  }

  std::vector<int16_t> out(2 * kFrames);
  std::vector<double> us;
  for (int i = 0; i < calls + 10; ++i) {
    std::fill(out.begin(), out.end(), int16_t(0));
    const auto t0 = std::chrono::steady_clock::now();
    music_replace_mix(out.data(), kFrames, s.device_rate, 1.0f);
    if (fading) music::mix_track(fading, out.data(), kFrames, s.device_rate, 1.0f);
    const auto t1 = std::chrono::steady_clock::now();
    if (i >= 10) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  const double median = us[us.size() / 2];
  const double p99 = us[us.size() * 99 / 100];
  const double budget_us = 1e6 * kFrames / s.device_rate;
  std::printf("%-44s median %7.1f us, p99 %7.1f us (%.2f %% of the buffer's %.1f ms)\n", s.what, median, p99,
              100.0 * median / budget_us, budget_us / 1000.0);

  music::free_track(fading);
  music_replace_set_song(0xFFFFFFFFu, 0);
  std::vector<int16_t> drain(2 * kFrames);
  for (int i = 0; i < 8; ++i) music_replace_mix(drain.data(), kFrames, s.device_rate, 1.0f);
  music_replace_collect();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  const Scenario scenarios[] = {
      {"44,100 Hz stereo into 44,100 Hz", 44100, 2, 44100, false},
      {"44,100 Hz stereo into 48,000 Hz", 44100, 2, 48000, false},
      {"22,050 Hz mono into 44,100 Hz", 22050, 1, 44100, false},
      {"48,000 Hz 5.1 into 44,100 Hz", 48000, 6, 44100, false},
      {"192,000 Hz stereo into 44,100 Hz", 192000, 2, 44100, false},
      {"crossfade: two 44,100 Hz stereo tracks", 44100, 2, 44100, true},
  };
  std::printf("music mixer, %d calls of %d frames each\n", calls, kFrames);
  for (const Scenario& s : scenarios) run(s, calls);
  return 0;
}
