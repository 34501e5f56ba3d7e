// The mixer on a thread of its own, as the audio callback runs it, against
// the main thread's song changes, switches, volume changes, rescans and
// collects. Under ThreadSanitizer (CI builds this program alone with it) a
// race on the tracks or the player's settings is reported; in every build
// the tracks must all be freed once the music is stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mods/music_replace.h"
#include "mods/music_replace_internal.h"
#include "music_sources.h"
#include "ogg_tone.h"

namespace {

Bytes tone(double frequency, int rate, int channels) {
  OggTone t;
  t.rate = rate;
  t.channels = channels;
  t.frames = rate / 5;
  t.frequency = frequency;
  return make_ogg(t);
}

TEST(MusicThreads, MixingRunsAgainstEveryMainThreadCall) {
  MemorySources s;
  s.put("a.o2r", "music/01.ogg", tone(440, 44100, 2));
  s.put("a.o2r", "music/02.ogg", tone(660, 22050, 1));
  s.put("a.o2r", "music/03.ogg", tone(550, 48000, 2));
  s.put("a.o2r", "music/music.json", R"({"02": {"loop": false}, "03": {"loop_start": 100, "loop_end": 2000}})");
  music_replace_rescan();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> callbacks{0};
  std::thread audio([&] {
    std::vector<int16_t> buffer(2 * 2048);
    int n = 0;
    while (!stop.load()) {
      std::fill(buffer.begin(), buffer.end(), int16_t(0));
      // Now and then another device rate, as after a device change.
      const int rate = (++n % 50) == 0 ? 48000 : 44100;
      music_replace_mix(buffer.data(), 512 + n % 1537, rate, 0.8f);
      callbacks.fetch_add(1);
    }
  });

  // Bounded by work done (past the first rescan), not by time: a loaded
  // machine only makes it slower.
  // The deadline only keeps a stuck mixer from hanging the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  unsigned frame = 0;
  while ((frame < 450 || callbacks.load() < 200) && std::chrono::steady_clock::now() < deadline) {
    ++frame;
    // The game's song byte: changes every few frames, sometimes to a song
    // without a file or to the same song again.
    const unsigned song = (frame / 3) % 5;
    music_replace_set_song(song, frame % 4096);
    if (frame % 97 == 0) music_replace_set_enabled(false);
    if (frame % 97 == 5) music_replace_set_enabled(true);
    if (frame % 31 == 0) music_replace_set_volume(float(frame % 200) / 100.0f);
    if (frame % 401 == 0) music_replace_rescan();
    (void)music_replace_active();
    music_replace_collect();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop.store(true);
  audio.join();
  EXPECT_GE(callbacks.load(), 200u);
  EXPECT_GE(frame, 450u);
  std::printf("%u song frames against %llu mixer calls\n", frame, static_cast<unsigned long long>(callbacks.load()));

  // Once the music stops and the fades have played, nothing is left.
  music_replace_set_song(0xFFFFFFFFu, 0);
  std::vector<int16_t> buffer(2 * 2048);
  for (int i = 0; i < 100 && music::live_tracks() > 0; ++i) {
    music_replace_mix(buffer.data(), 2048, 44100, 1.0f);
    music_replace_collect();
  }
  EXPECT_EQ(music::live_tracks(), 0);
}

}  // namespace
