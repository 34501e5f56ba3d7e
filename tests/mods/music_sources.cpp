/*
 * Stands in for the mods folder and the system clock when the music player is tested. The player
 * calls back into list_files, read_file and test_clock, which reach the current MemorySources
 * through one static pointer, so one such object can be active at a time. Making the object resets
 * the player and then installs it; destroying it detaches it, resets again and checks that no
 * track is still alive. The clock moves forward through advance_clock and is not set back between
 * tests.
 */
#include "music_sources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "mods/music_replace.h"
#include "mods/music_replace_internal.h"
#include "ogg_tone.h"

namespace {

MemorySources* s_sources = nullptr;
uint64_t s_now = 1000000;

uint64_t test_clock() { return s_now; }

void list_files(music::FileVisitor visit, void* user) {
  if (!s_sources) return;
  for (size_t i = 0; i < s_sources->sources.size(); ++i) {
    const MemorySource& s = s_sources->sources[i];
    if (!s.enabled) continue;
    // The index counts switched-off sources too, so it is the same index read_file takes.
    for (const auto& [relpath, bytes] : s.files) visit(int(i), s.name.c_str(), relpath.c_str(), user);
  }
}

void* read_file(int source, const char* relpath, size_t* size) {
  *size = 0;
  if (!s_sources || source < 0 || size_t(source) >= s_sources->sources.size()) return nullptr;
  // Counted before the lookup, so reads that fail for an unreadable or missing file are included.
  ++s_sources->reads;
  // File music/05.ogg of the first source has the key "0:music/05.ogg".
  const std::string key = std::to_string(source) + ":" + relpath;
  for (const std::string& u : s_sources->unreadable) {
    if (u == key) return nullptr;
  }
  for (const auto& [path, bytes] : s_sources->sources[size_t(source)].files) {
    if (path != relpath) continue;
    // malloc(0) may return null, which would look like a failed read; an empty file therefore gets
    // a block of one byte with size 0.
    void* block = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    *size = bytes.size();
    return block;
  }
  return nullptr;
}

// No table, no song, no track left, every setting at its start.
void reset_player() {
  music::set_clock(test_clock);
  music_replace_set_log(false);
  music_replace_set_enabled(true);
  music_replace_set_volume(1.0f);
  music::Sources none;
  // Empty sources go in before the rescan, so the rescan finds no tracks.
  music::set_sources(none);
  music_replace_rescan();
  music_replace_set_song(0xFFFFFFFFu, 0);
  int16_t frame[2] = {0, 0};
  music_replace_mix(frame, 1, 44100, 0.0f);
  // Whatever still fades is dropped once the mixer has been idle a while.
  music_replace_collect();
  // One millisecond past the idle limit, counted from the mix above, so the second collect sees an
  // idle mixer.
  advance_clock(music::k_mixer_idle_ms + 1);
  music_replace_collect();
}

}  // namespace

MemorySources::MemorySources() {
  reset_player();
  s_sources = this;
  music::Sources sources;
  sources.list_files = list_files;
  sources.read_file = read_file;
  music::set_sources(sources);
}

MemorySources::~MemorySources() {
  // Cleared before the reset, so a late callback finds no sources instead of a half-destroyed
  // object.
  s_sources = nullptr;
  reset_player();
  EXPECT_EQ(music::live_tracks(), 0) << "every track is freed";
}

void MemorySources::put(const std::string& name, const std::string& relpath, const Bytes& bytes) {
  for (MemorySource& s : sources) {
    if (s.name == name) {
      // A path added twice is kept twice; it is listed both times, and reading returns the first.
      s.files.emplace_back(relpath, bytes);
      return;
    }
  }
  sources.push_back({name, {{relpath, bytes}}, true});
}

void MemorySources::put(const std::string& name, const std::string& relpath, const std::string& text) {
  put(name, relpath, Bytes(text.begin(), text.end()));
}

void advance_clock(uint64_t ms) { s_now += ms; }

Stereo mix_frames(int frames, int device_rate, float gain, int chunk) {
  Stereo out;
  out.samples.assign(size_t(frames) * 2, 0);
  for (int done = 0; done < frames; done += chunk) {
    // 5000 frames in chunks of 2048 become calls of 2048, 2048 and 904. The chunk must be positive
    // or the loop would not advance.
    const int n = std::min(chunk, frames - done);
    music_replace_mix(out.samples.data() + size_t(done) * 2, n, device_rate, gain);
  }
  return out;
}

std::string captured_stderr(const std::function<void()>& call) {
  testing::internal::CaptureStderr();
  call();
  return testing::internal::GetCapturedStderr();
}
