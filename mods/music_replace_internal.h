// The pieces of the music player that tests and fuzz targets reach alone:
// the music.json scan, the loop rules, the file naming, one track opened from
// bytes and mixed, and a look at the player's state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace music {

// Per-song settings of music.json.
struct TrackSettings {
  bool loop_set = false;     // a "loop" value was given
  bool loop = true;          // read only when loop_set
  int64_t loop_start = -1;   // -1: not given
  int64_t loop_end = -1;     // -1: not given
  float volume = 1.0f;       // 0 or below: full volume
};

// Every entry "XX": {...} of `text`, in document order: only the fields an
// entry names are written, and has[XX] is set. Numbers that do not fit
// (a loop point past 64 bits, a volume past a float) count as not given.
void parse_music_json(std::string_view text, TrackSettings settings[256], bool has[256]);

// Loop points of the Vorbis comments LOOPSTART, LOOPLENGTH and LOOPEND;
// -1 where absent.
struct LoopTags {
  int64_t start = -1, length = -1, end = -1;
};
// Reads one comment "key=value" into `tags` (keys in any case; a later
// comment overrides an earlier one; a value past 64 bits is not given).
void read_loop_comment(std::string_view comment, LoopTags& tags);

// Where a track loops: music.json first, then the comments, checked against
// the stream's length in frames (0 when unknown). end 0 = the stream's end.
// A loop region shorter than k_min_loop_frames becomes the rest of the
// stream; a rest that short does not loop.
constexpr int64_t k_min_loop_frames = 1024;
struct Loop {
  bool loop = true;
  int64_t start = 0, end = 0;
};
Loop resolve_loop(const TrackSettings& settings, const LoopTags& tags, int64_t length);

// The name part of a file in a folder named music (any case, at any depth),
// for a relpath as the listing gives it; false for any other file.
bool music_folder_file(std::string_view relpath, std::string* base);
// The song number of a music file's base name ("0A.ogg", "1a - tema.OGG",
// "05_boss.ogg"); false when it names no track.
bool track_number(std::string_view base, int* id);

// Output rates a track may have; others are refused when it opens.
constexpr uint32_t k_min_rate = 8000;
constexpr uint32_t k_max_rate = 192000;

// One playing track, as a song change opens it.
struct Track;
// Opens the OGG in `bytes` (a malloc block of `size` bytes, taken over and
// freed with the track or on refusal) for song `id`, silent for `delay`
// output frames and fading in over 10 ms of `device_rate`. Null, with the
// player's message on standard error, when it is not a usable stream.
Track* open_track(int id, void* bytes, size_t size, const TrackSettings& settings, const char* mod_name,
                  const char* relpath, unsigned delay, uint32_t device_rate);
// Adds the track into `out`; false once it has ended or faded out.
bool mix_track(Track* track, int16_t* out, int frames, int device_rate, float gain);
// Schedules the fade-out of 120 ms at `device_rate`, to begin once `delay`
// output frames have played.
void fade_out_track(Track* track, unsigned delay, uint32_t device_rate);
void free_track(Track* track);

struct TrackView {
  int id = -1;
  uint32_t rate = 0;
  int channels = 0;
  int64_t length = 0;
  Loop loop;
  float gain = 0.0f;
  int64_t position = 0;  // stream frame of the next frame to decode
  int64_t next_frame = 0;  // stream frame the interpolation takes next
  double phase = 0.0;
  int delay = 0;
  float envelope = 0.0f;
  bool fading_out = false;
  bool finished = false;
};
TrackView view_track(const Track* track);

// The player's state, read under its lock: the current track (id -1 when
// none) and the fading ones, oldest first.
TrackView current_track();
std::vector<TrackView> fading_tracks();
// Tracks opened and not yet freed.
int live_tracks();
// The song number last given to music_replace_set_song (-1 before any).
int64_t last_song();
// The mixer's calls so far and the arguments of the last one.
struct MixerCalls {
  uint64_t count = 0;
  int frames = 0;
  int device_rate = 0;
  float gain = 0.0f;
};
MixerCalls mixer_calls();

// Where the music comes from: every file of the enabled mod sources (source
// index, source name, path inside it) and one file's bytes as a malloc
// block (null when unreadable). The mods' own sources unless set.
using FileVisitor = void (*)(int source, const char* source_name, const char* relpath, void* user);
struct Sources {
  void (*list_files)(FileVisitor visit, void* user) = nullptr;
  void* (*read_file)(int source, const char* relpath, size_t* size) = nullptr;
};
void set_sources(const Sources& sources);

// Milliseconds of a steady clock, for the rule that frees fading tracks
// while the mixer does not run. Tests set their own.
using Clock = uint64_t (*)();
void set_clock(Clock clock);
// Fading tracks are dropped once the mixer has not run for this long.
constexpr uint64_t k_mixer_idle_ms = 500;

}  // namespace music
