// Replacement music: the song table built from the mod sources, the tracks a
// song change opens, and the mixer the audio callback runs.
//
// Threads: the main thread scans, opens, schedules and frees; the audio
// thread decodes and mixes inside the callback. g_mutex guards g_current,
// g_fading and the fade fields the main thread writes into a track the mixer
// can see; the main thread locks it, the mixer only tries it (a busy lock
// costs one callback its music, never a wait). A track is freed only after
// the mixer marked it finished and collect unlinked it under the lock.
#include "mods/music_replace.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include "mods/hd_pack_io.h"
#include "mods/music_replace_internal.h"
#include "runtime/gbrt_file.h"

namespace music {

constexpr int k_buffer_frames = 1024;
constexpr uint32_t k_default_rate = 44100;
// Retries of a read that met a gap in the stream before it counts as its end.
constexpr int k_max_holes = 16;

struct Track {
  int id = 0;
  // The whole file, owned; the decoder reads it through `cursor`.
  void* data = nullptr;
  size_t size = 0;
  size_t cursor = 0;
  OggVorbis_File vf{};
  bool vf_open = false;
  int channels = 0;
  uint32_t rate = k_default_rate;
  int64_t length = 0;
  bool loop = true;
  int64_t loop_start = 0;
  int64_t loop_end = 0;  // 0: the stream's end
  float gain = 1.0f;
  // Audio thread from here on, except the two fade fields under the lock.
  int64_t position = 0;
  int16_t buffer[k_buffer_frames * 2] = {};
  int buffered = 0;
  int read_pos = 0;
  bool ended = false;
  int32_t prev[2] = {0, 0};
  int32_t next[2] = {0, 0};
  double phase = 0.0;
  bool primed = false;
  int delay = 0;
  int64_t fade_countdown = -1;  // -1 none; > 0 frames until the fade-out; 0 now
  float envelope = 0.0f;
  float fade_in_step = 0.0f;
  float fade_out_step = 0.0f;
  bool fading_out = false;
  std::atomic<bool> finished{false};
};

namespace {

std::atomic<int> g_live_tracks{0};

// --- Text ------------------------------------------------------------------------

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}
bool is_hex(char c) { return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f'); }
int hex_value(char c) { return c <= '9' ? c - '0' : lower(c) - 'a' + 10; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ECMAScript's \s over bytes, as the C locale classes them.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// A signed decimal from the start of `s`: spaces skipped, digits up to the
// first other character, nothing readable is 0. False when it does not fit.
bool read_decimal(std::string_view s, int64_t* out) {
  size_t i = skip_space(s, 0);
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t magnitude = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    const unsigned d = unsigned(s[i] - '0');
    if (magnitude > (limit - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  *out = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  return true;
}

std::string shown(const std::string& text) { return gbrt_printable(text, 200); }

// --- music.json --------------------------------------------------------------------

// The length of what -?\d+ matches at the start of `s`.
size_t match_integer(std::string_view s) {
  size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
  const size_t digits = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i > digits ? i : 0;
}

// The length of what [0-9]*\.?[0-9]+ matches at the start of `s`.
size_t match_unsigned_number(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
    i += 2;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i;
  }
  return i;
}

// The value text after the first `"key"\s*:\s*` of `body` at which `match`
// accepts something (its length), or false.
template <class Match>
bool find_field(std::string_view body, std::string_view quoted_key, Match match, std::string_view* value) {
  for (size_t at = body.find(quoted_key); at != std::string_view::npos; at = body.find(quoted_key, at + 1)) {
    size_t i = skip_space(body, at + quoted_key.size());
    if (i >= body.size() || body[i] != ':') continue;
    i = skip_space(body, i + 1);
    const size_t n = match(body.substr(i));
    if (n == 0) continue;
    *value = body.substr(i, n);
    return true;
  }
  return false;
}

void parse_entry_body(std::string_view body, TrackSettings& s) {
  std::string_view v;
  int64_t number = 0;
  if (find_field(body, "\"loop_start\"", match_integer, &v) && read_decimal(v, &number)) s.loop_start = number;
  if (find_field(body, "\"loop_end\"", match_integer, &v) && read_decimal(v, &number)) s.loop_end = number;
  const auto match_flag = [](std::string_view t) -> size_t {
    return t.starts_with("true") ? 4 : t.starts_with("false") ? 5 : 0;
  };
  if (find_field(body, "\"loop\"", match_flag, &v)) {
    s.loop_set = true;
    s.loop = v == "true";
  }
  if (find_field(body, "\"volume\"", match_unsigned_number, &v)) {
    float volume = 0.0f;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), volume);
    if (ec == std::errc() && end == v.data() + v.size() && std::isfinite(volume)) s.volume = volume;
  }
}

// --- Decoding -------------------------------------------------------------------------

// The decoder reads the file held in memory; reads stop at its end and
// seeks outside it are refused.
size_t source_read(void* out, size_t size, size_t count, void* source) {
  Track* t = static_cast<Track*>(source);
  if (size == 0 || count == 0) return 0;
  const size_t n = std::min(count, (t->size - t->cursor) / size);
  std::memcpy(out, static_cast<const uint8_t*>(t->data) + t->cursor, n * size);
  t->cursor += n * size;
  return n;
}

int source_seek(void* source, ogg_int64_t offset, int whence) {
  Track* t = static_cast<Track*>(source);
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = int64_t(t->cursor);
  } else if (whence == SEEK_END) {
    base = int64_t(t->size);
  } else if (whence != SEEK_SET) {
    return -1;
  }
  if (offset < -base || offset > int64_t(t->size) - base) return -1;
  t->cursor = size_t(base + offset);
  return 0;
}

long source_tell(void* source) { return long(static_cast<Track*>(source)->cursor); }

const ov_callbacks k_source_callbacks = {source_read, source_seek, nullptr, source_tell};

// Where each channel goes in the Vorbis order of 3 to 8 channels: left,
// right, or both at half weight (centre, rear centre, low frequencies).
const char* const k_layouts[9] = {"", "", "", "LCR", "LRLR", "LCRLR", "LCRLRC", "LCRLRCC", "LCRLRLRC"};

int16_t to_sample(float f) {
  const float v = f * 32768.0f;
  if (!(v > -32768.0f)) return v != v ? 0 : -32768;
  if (v >= 32767.0f) return 32767;
  return int16_t(lrintf(v));
}

// Up to `frames` stereo frames into the track's buffer: mono to both sides,
// more channels mixed down. The frames decoded; 0 at the stream's end or on
// an error.
int decode(Track& t, int frames) {
  for (int holes = 0; holes <= k_max_holes; ++holes) {
    float** pcm = nullptr;
    int link = 0;
    const long n = ov_read_float(&t.vf, &pcm, frames, &link);
    if (n == OV_HOLE) continue;
    if (n <= 0 || !pcm) return 0;
    const vorbis_info* info = ov_info(&t.vf, link);
    const int channels = info ? info->channels : 0;
    if (channels < 1) return 0;
    const int got = int(std::min<long>(n, frames));
    int16_t* out = t.buffer;
    if (channels <= 2) {
      const float* l = pcm[0];
      const float* r = pcm[channels - 1];
      for (int i = 0; i < got; ++i) {
        out[2 * i] = to_sample(l[i]);
        out[2 * i + 1] = to_sample(r[i]);
      }
      return got;
    }
    const char* layout = channels <= 8 ? k_layouts[channels] : nullptr;
    float wl = 0.0f, wr = 0.0f;
    for (int c = 0; c < channels; ++c) {
      const char side = layout ? layout[c] : 'C';
      wl += side == 'L' ? 1.0f : side == 'C' ? 0.5f : 0.0f;
      wr += side == 'R' ? 1.0f : side == 'C' ? 0.5f : 0.0f;
    }
    for (int i = 0; i < got; ++i) {
      float left = 0.0f, right = 0.0f;
      for (int c = 0; c < channels; ++c) {
        const char side = layout ? layout[c] : 'C';
        const float s = pcm[c][i];
        if (side == 'L') left += s;
        else if (side == 'R') right += s;
        else {
          left += 0.5f * s;
          right += 0.5f * s;
        }
      }
      out[2 * i] = to_sample(left / wl);
      out[2 * i + 1] = to_sample(right / wr);
    }
    return got;
  }
  return 0;
}

// Refills the buffer, looping where the track loops; false once the track
// has nothing more to play.
bool refill(Track& t) {
  if (t.ended) return false;
  t.buffered = t.read_pos = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int want = k_buffer_frames;
    if (t.loop && t.loop_end > 0) {
      if (t.position >= t.loop_end) {
        if (ov_pcm_seek(&t.vf, t.loop_start) != 0) break;
        t.position = t.loop_start;
      }
      want = int(std::clamp<int64_t>(t.loop_end - t.position, 1, k_buffer_frames));
    }
    const int n = decode(t, want);
    if (n > 0) {
      t.buffered = n;
      t.position += n;
      return true;
    }
    if (!t.loop || attempt == 1 || ov_pcm_seek(&t.vf, t.loop_start) != 0) break;
    t.position = t.loop_start;
  }
  t.ended = true;
  return false;
}

bool next_pair(Track& t, int32_t pair[2]) {
  if (t.read_pos >= t.buffered && !refill(t)) return false;
  pair[0] = t.buffer[2 * t.read_pos];
  pair[1] = t.buffer[2 * t.read_pos + 1];
  ++t.read_pos;
  return true;
}

// One interpolated value at gain `e`, within 16 bits before it is rounded
// (a huge per-song volume must not reach lrintf outside its range).
int32_t scaled(int32_t a, int32_t b, double phase, float e) {
  const float v = float(a + (b - a) * phase) * e;
  if (!(v > -32768.0f)) return v != v ? 0 : -32768;
  if (v >= 32767.0f) return 32767;
  return int32_t(lrintf(v));
}

int16_t saturated_add(int16_t out, int32_t value) {
  const int32_t sum = out + value;
  if (sum >= 32767) return 32767;
  if (sum < -32767) return -32768;
  return int16_t(sum);
}

// The envelope's step per output frame for a fade of `seconds` at `rate`.
float fade_step(uint32_t rate, double seconds) { return float(1.0 / (double(rate) * seconds)); }

}  // namespace

// --- Text rules ---------------------------------------------------------------------

void parse_music_json(std::string_view text, TrackSettings settings[256], bool has[256]) {
  size_t i = 0;
  while ((i = text.find('"', i)) != std::string_view::npos) {
    if (i + 3 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]) && text[i + 3] == '"') {
      size_t j = skip_space(text, i + 4);
      if (j < text.size() && text[j] == ':') {
        j = skip_space(text, j + 1);
        if (j < text.size() && text[j] == '{') {
          const size_t close = text.find('}', j + 1);
          // Without a closing brace no later entry can close either.
          if (close == std::string_view::npos) return;
          const int id = hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]);
          parse_entry_body(text.substr(j + 1, close - j - 1), settings[id]);
          has[id] = true;
          i = close + 1;
          continue;
        }
      }
    }
    ++i;
  }
}

void read_loop_comment(std::string_view comment, LoopTags& tags) {
  const size_t eq = comment.find('=');
  if (eq == std::string_view::npos) return;
  const std::string key = lowered(comment.substr(0, eq));
  int64_t* field = key == "loopstart" ? &tags.start : key == "looplength" ? &tags.length
                                                     : key == "loopend"   ? &tags.end
                                                                          : nullptr;
  int64_t value = 0;
  if (field && read_decimal(comment.substr(eq + 1), &value)) *field = value;
}

Loop resolve_loop(const TrackSettings& s, const LoopTags& tags, int64_t length) {
  Loop r;
  r.loop = s.loop_set ? s.loop : true;
  int64_t start = s.loop_start >= 0 ? s.loop_start : tags.start >= 0 ? tags.start : 0;
  int64_t end = 0;
  if (s.loop_end >= 0) {
    end = s.loop_end;
  } else if (tags.end >= 1) {
    end = tags.end;
  } else if (tags.start >= 0 && tags.length >= 1 && tags.start <= INT64_MAX - tags.length) {
    end = tags.start + tags.length;
  }
  if (length > 0 && end > length) {
    end = 0;
    if (start >= length) start = 0;
  } else if (length > 0 && start >= length) {
    start = 0;
  } else if (end != 0 && start >= end) {
    end = 0;
  }
  // Each pass of a loop costs a seek inside the mixer's lock: one of a few
  // frames would take longer than the output buffer it fills.
  if (r.loop && end != 0 && end - start < k_min_loop_frames) end = 0;
  if (r.loop && end == 0 && length > 0 && length - start < k_min_loop_frames) r.loop = false;
  r.start = start;
  r.end = end;
  return r;
}

bool music_folder_file(std::string_view relpath, std::string* base) {
  const std::string low = lowered(relpath);
  const size_t slash = low.find_last_of("/\\");
  if (slash == std::string::npos) return false;
  const std::string_view folder = std::string_view(low).substr(0, slash);
  const size_t cut = folder.find_last_of("/\\");
  if ((cut == std::string_view::npos ? folder : folder.substr(cut + 1)) != "music") return false;
  *base = std::string(relpath.substr(slash + 1));
  return true;
}

bool track_number(std::string_view base, int* id) {
  if (base.size() <= 5 || !lowered(base).ends_with(".ogg")) return false;
  if (!is_hex(base[0]) || !is_hex(base[1])) return false;
  if (base[2] != ' ' && base[2] != '-' && base[2] != '.' && base[2] != '_') return false;
  *id = hex_value(base[0]) * 16 + hex_value(base[1]);
  return true;
}

// --- One track ----------------------------------------------------------------------

Track* open_track(int id, void* bytes, size_t size, const TrackSettings& settings, const char* mod_name,
                  const char* relpath, unsigned delay, uint32_t device_rate) {
  const std::string name = shown(mod_name ? mod_name : "");
  const std::string path = shown(relpath ? relpath : "");
  if (!bytes || size < 1 || size > size_t(INT32_MAX)) {
    std::fprintf(stderr, "[Musica] %s: nao consegui ler %s\n", name.c_str(), path.c_str());
    std::free(bytes);
    return nullptr;
  }
  Track* t = new Track;
  g_live_tracks.fetch_add(1);
  t->id = id;
  t->data = bytes;
  t->size = size;
  const int error = ov_open_callbacks(t, &t->vf, nullptr, 0, k_source_callbacks);
  if (error < 0) {
    std::fprintf(stderr, "[Musica] %s: %s nao e um OGG Vorbis valido (erro %d)\n", name.c_str(), path.c_str(),
                 error);
    free_track(t);
    return nullptr;
  }
  t->vf_open = true;
  // The decoder can leave a chained stream whose first link is short at the
  // start of the second one.
  if (ov_pcm_tell(&t->vf) != 0) ov_pcm_seek(&t->vf, 0);
  const vorbis_info* info = ov_info(&t->vf, -1);
  const long rate = info ? (info->rate == 0 ? long(k_default_rate) : info->rate) : 0;
  t->channels = info ? info->channels : 0;
  // Each output frame decodes rate / device rate stream frames under the lock.
  if (rate < long(k_min_rate) || rate > long(k_max_rate)) {
    std::fprintf(stderr, "[Musica] %s: %s tem taxa de %ld Hz, fora de %u a %u Hz\n", name.c_str(), path.c_str(),
                 rate, k_min_rate, k_max_rate);
    free_track(t);
    return nullptr;
  }
  t->rate = uint32_t(rate);
  t->length = std::max<int64_t>(ov_pcm_total(&t->vf, -1), 0);

  LoopTags tags;
  if (const vorbis_comment* vc = ov_comment(&t->vf, -1); vc && vc->user_comments && vc->comment_lengths) {
    for (int i = 0; i < vc->comments; ++i) {
      if (vc->user_comments[i] && vc->comment_lengths[i] > 0)
        read_loop_comment(std::string_view(vc->user_comments[i], size_t(vc->comment_lengths[i])), tags);
    }
  }
  const Loop loop = resolve_loop(settings, tags, t->length);
  t->loop = loop.loop;
  t->loop_start = loop.start;
  t->loop_end = loop.end;
  t->gain = settings.volume > 0.0f ? settings.volume : 1.0f;
  t->delay = int(std::min<unsigned>(delay, INT_MAX));
  t->fade_in_step = device_rate ? fade_step(device_rate, 0.01) : 1.0f / 441.0f;
  return t;
}

bool mix_track(Track* track, int16_t* out, int frames, int device_rate, float gain) {
  Track& t = *track;
  const double step = double(t.rate) / double(device_rate);
  for (int i = 0; i < frames; ++i) {
    if (t.delay > 0) {
      --t.delay;
      continue;
    }
    if (t.fade_countdown != 0) {
      if (t.fade_countdown > 0) --t.fade_countdown;
      if (!t.fading_out && t.envelope < 1.0f) t.envelope = std::min(t.envelope + t.fade_in_step, 1.0f);
    } else {
      t.fading_out = true;
      t.fade_countdown = -1;
    }
    if (t.fading_out) {
      t.envelope -= t.fade_out_step;
      if (t.envelope <= 0.0f) return false;
    }
    if (!t.primed) {
      if (!next_pair(t, t.prev) || !next_pair(t, t.next)) return false;
      t.primed = true;
    }
    const float e = t.envelope * t.gain * gain;
    out[2 * i] = saturated_add(out[2 * i], scaled(t.prev[0], t.next[0], t.phase, e));
    out[2 * i + 1] = saturated_add(out[2 * i + 1], scaled(t.prev[1], t.next[1], t.phase, e));
    t.phase += step;
    while (t.phase >= 1.0) {
      t.prev[0] = t.next[0];
      t.prev[1] = t.next[1];
      t.phase -= 1.0;
      if (!next_pair(t, t.next)) return false;
    }
  }
  return true;
}

void fade_out_track(Track* t, unsigned delay, uint32_t device_rate) {
  // The change is heard `delay` frames from now; a track not yet sounding
  // plays only what is left of that after its own wait.
  const int64_t wait = t->delay > 0 ? t->delay : 0;
  t->fade_countdown = std::max<int64_t>(int64_t(delay) - wait, 0);
  t->fade_out_step = fade_step(device_rate ? device_rate : k_default_rate, 0.12);
}

void free_track(Track* t) {
  if (!t) return;
  if (t->vf_open) ov_clear(&t->vf);
  std::free(t->data);
  delete t;
  g_live_tracks.fetch_sub(1);
}

TrackView view_track(const Track* t) {
  TrackView v;
  if (!t) return v;
  v.id = t->id;
  v.rate = t->rate;
  v.channels = t->channels;
  v.length = t->length;
  v.loop = {t->loop, t->loop_start, t->loop_end};
  v.gain = t->gain;
  v.position = t->position;
  v.next_frame = t->position - (t->buffered - t->read_pos);
  v.phase = t->phase;
  v.delay = t->delay;
  v.envelope = t->envelope;
  v.fading_out = t->fading_out;
  v.finished = t->finished.load();
  return v;
}

// --- The player -------------------------------------------------------------------------

namespace {

struct TrackSlot {
  bool present = false;
  int mod_index = -1;
  std::string mod_name;
  std::string relpath;
  TrackSettings settings;
};

TrackSlot g_tracks[256];
int g_track_count = 0;
std::string g_track_list;
int64_t g_song = -1;
std::atomic<bool> g_enabled{true};
std::atomic<float> g_volume{1.0f};
bool g_log = false;
std::atomic<bool> g_active{false};
std::atomic<uint32_t> g_last_device_rate{k_default_rate};
// Calls of the mixer, for the rule that frees fading tracks while it is
// idle, and the last call's arguments.
std::atomic<uint64_t> g_mixer_calls{0};
std::atomic<int> g_mixer_frames{0};
std::atomic<int> g_mixer_rate{0};
std::atomic<float> g_mixer_gain{0.0f};
uint64_t g_seen_mixer_calls = 0;
uint64_t g_seen_mixer_calls_at = 0;
bool g_seen_mixer_once = false;

std::mutex g_mutex;
Track* g_current = nullptr;
std::vector<Track*> g_fading;

uint64_t steady_ms() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
Clock g_clock = steady_ms;
Sources g_sources = {hd_pack_io_list_files, hd_pack_io_read_file};

void* read_source_file(int source, const char* relpath, size_t* size) {
  *size = 0;
  return g_sources.read_file ? g_sources.read_file(source, relpath, size) : nullptr;
}

uint32_t last_rate() {
  const uint32_t r = g_last_device_rate.load(std::memory_order_relaxed);
  return r ? r : k_default_rate;
}

// Makes `track` (or none) current; the one before fades out `delay` frames on.
void install(Track* track, unsigned delay) {
  const uint32_t r = last_rate();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_current) {
      fade_out_track(g_current, delay, r);
      g_fading.push_back(g_current);
    }
    g_current = track;
  }
  g_active.store(track != nullptr);
}

Track* open_song(int id, unsigned delay) {
  const TrackSlot& slot = g_tracks[id];
  size_t size = 0;
  void* bytes = read_source_file(slot.mod_index, slot.relpath.c_str(), &size);
  Track* t = open_track(id, bytes, size, slot.settings, slot.mod_name.c_str(), slot.relpath.c_str(), delay,
                        g_last_device_rate.load(std::memory_order_relaxed));
  if (t && g_log) {
    std::fprintf(stderr, "[Musica] trilha %02X: %s (%s), %d Hz, %lld quadros, loop %s %lld..%lld\n", id,
                 shown(slot.relpath).c_str(), shown(slot.mod_name).c_str(), int(t->rate), (long long)t->length,
                 t->loop ? "sim" : "nao", (long long)t->loop_start, (long long)t->loop_end);
  }
  return t;
}

struct ListedFile {
  int source;
  std::string source_name;
  std::string relpath;
  std::string base;
};

void scan_visitor(int source, const char* source_name, const char* relpath, void* user) {
  std::string base;
  if (!relpath || !music_folder_file(relpath, &base)) return;
  static_cast<std::vector<ListedFile>*>(user)->push_back({source, source_name ? source_name : "", relpath, base});
}

}  // namespace

TrackView current_track() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return view_track(g_current);
}

std::vector<TrackView> fading_tracks() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<TrackView> views;
  for (const Track* t : g_fading) views.push_back(view_track(t));
  return views;
}

int live_tracks() { return g_live_tracks.load(); }
int64_t last_song() { return g_song; }

MixerCalls mixer_calls() {
  MixerCalls c;
  c.count = g_mixer_calls.load(std::memory_order_acquire);
  c.frames = g_mixer_frames.load(std::memory_order_relaxed);
  c.device_rate = g_mixer_rate.load(std::memory_order_relaxed);
  c.gain = g_mixer_gain.load(std::memory_order_relaxed);
  return c;
}

void set_clock(Clock clock) { g_clock = clock ? clock : steady_ms; }
void set_sources(const Sources& sources) { g_sources = sources; }

}  // namespace music

using namespace music;

void music_replace_rescan() {
  std::vector<ListedFile> files;
  if (g_sources.list_files) g_sources.list_files(scan_visitor, &files);
  static TrackSettings settings[256];
  static bool has[256];
  for (int id = 0; id < 256; ++id) {
    settings[id] = TrackSettings{};
    has[id] = false;
    g_tracks[id] = TrackSlot{};
  }
  for (const ListedFile& f : files) {
    if (lowered(f.base) == "music.json") {
      size_t size = 0;
      void* bytes = read_source_file(f.source, f.relpath.c_str(), &size);
      if (bytes) parse_music_json(std::string_view(static_cast<const char*>(bytes), size), settings, has);
      std::free(bytes);
      continue;
    }
    int id = 0;
    if (!track_number(f.base, &id)) continue;
    TrackSlot& slot = g_tracks[id];
    slot.present = true;
    slot.mod_index = f.source;
    slot.mod_name = f.source_name;
    slot.relpath = f.relpath;
  }
  g_track_list.clear();
  g_track_count = 0;
  for (int id = 0; id < 256; ++id) {
    if (has[id]) g_tracks[id].settings = settings[id];
    if (!g_tracks[id].present) continue;
    char number[4];
    std::snprintf(number, sizeof number, "%02X", id);
    if (g_track_count++) g_track_list += ' ';
    g_track_list += number;
  }
  if (g_log) {
    std::fprintf(stderr, "[Musica] %d trilha(s) nos mods%s%s\n", g_track_count, g_track_count ? ": " : "",
                 g_track_list.c_str());
  }
  const int64_t song = g_song;
  g_song = -1;
  if (song >= 0) music_replace_set_song(unsigned(song), 0);
}

void music_replace_set_song(unsigned song, unsigned delay_frames) {
  if (int64_t(song) == g_song) return;
  g_song = song;
  Track* track = nullptr;
  if (song <= 255 && g_enabled.load() && g_tracks[song].present) track = open_song(int(song), delay_frames);
  install(track, delay_frames);
}

void music_replace_collect() {
  std::vector<Track*> done;
  // The mixer does not run while output is stopped (another speed, no
  // device, the program in the background): fading tracks would then wait
  // for it forever, each holding its whole file.
  const uint64_t calls = g_mixer_calls.load();
  const uint64_t now = g_clock();
  if (!g_seen_mixer_once || calls != g_seen_mixer_calls) {
    g_seen_mixer_once = true;
    g_seen_mixer_calls = calls;
    g_seen_mixer_calls_at = now;
  }
  const bool mixer_idle = now - g_seen_mixer_calls_at >= k_mixer_idle_ms;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto keep = g_fading.begin();
    for (Track* t : g_fading) {
      if (mixer_idle || t->finished.load()) {
        done.push_back(t);
      } else {
        *keep++ = t;
      }
    }
    g_fading.erase(keep, g_fading.end());
    if (g_current && g_current->finished.load()) {
      done.push_back(g_current);
      g_current = nullptr;
    }
  }
  for (Track* t : done) free_track(t);
}

int music_replace_active() { return g_active.load() ? 1 : 0; }

void music_replace_mix(int16_t* out, int frames, int device_rate, float gain) {
  g_mixer_frames.store(frames, std::memory_order_relaxed);
  g_mixer_rate.store(device_rate, std::memory_order_relaxed);
  g_mixer_gain.store(gain, std::memory_order_relaxed);
  g_mixer_calls.fetch_add(1, std::memory_order_release);
  if (!out || frames <= 0 || device_rate <= 0) return;
  g_last_device_rate.store(uint32_t(device_rate), std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(g_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const float g = gain * g_volume.load(std::memory_order_relaxed);
  if (g_current && !g_current->finished.load() && !mix_track(g_current, out, frames, device_rate, g))
    g_current->finished.exchange(true);
  for (Track* t : g_fading) {
    if (!t->finished.load() && !mix_track(t, out, frames, device_rate, g)) t->finished.exchange(true);
  }
}

void music_replace_set_enabled(bool on) {
  if (on == g_enabled.load()) return;
  g_enabled.store(on);
  if (on) {
    // The remembered song starts at once.
    const int64_t song = g_song;
    g_song = -1;
    if (song >= 0) music_replace_set_song(unsigned(song), 0);
  } else {
    install(nullptr, 0);
  }
}

int music_replace_get_enabled() { return g_enabled.load() ? 1 : 0; }

void music_replace_set_volume(float volume) {
  if (!(volume < 2.0f)) volume = 2.0f;
  if (volume <= 0.0f) volume = 0.0f;
  g_volume.store(volume);
}

float music_replace_get_volume() { return g_volume.load(); }
void music_replace_set_log(bool on) { g_log = on; }
int music_replace_track_count() { return g_track_count; }
const char* music_replace_track_list() { return g_track_list.c_str(); }
