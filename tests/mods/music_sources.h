// Mod sources held in memory for the music player's tests, a clock the tests
// move by hand, and the player brought back to its start between tests.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct MemorySource {
  std::string name;
  std::vector<std::pair<std::string, Bytes>> files;  // relpath, bytes
  bool enabled = true;
};

// Installs itself as the player's sources and its clock; the player is
// reset when it is made and when it goes.
class MemorySources {
 public:
  MemorySources();
  ~MemorySources();
  MemorySources(const MemorySources&) = delete;
  MemorySources& operator=(const MemorySources&) = delete;
  // Adds a file to source `name` (made at the end of the list when new).
  void put(const std::string& name, const std::string& relpath, const Bytes& bytes);
  void put(const std::string& name, const std::string& relpath, const std::string& text);
  std::vector<MemorySource> sources;
  // Files whose reads fail, as "source index:relpath".
  std::vector<std::string> unreadable;
  int reads = 0;
};

// The tests' clock, in milliseconds.
void advance_clock(uint64_t ms);

// Mixes `frames` frames from silence in calls of `chunk` frames.
struct Stereo;
Stereo mix_frames(int frames, int device_rate, float gain = 1.0f, int chunk = 2048);

// Standard error of one call.
std::string captured_stderr(const std::function<void()>& call);
