// Sound as the player hears it: the program runs an image from a player's
// folder (a manifest beside it names the image and an empty patch) on SDL's
// disk audio driver, whose file holds what the device played, at about real
// time. That stream is measured against gbrun's WAV of the same image.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "ogg_tone.h"
#include "prep_test_support.h"
#include "support/shared_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kReadyLine = "\xF0\x9F\x8E\xAE Native Kelvo Coast ready. Starting 60Hz main loop...";
constexpr auto kTimeout = 120s;
constexpr double kRate = 44100.0;
constexpr size_t kBytesPerSecond = 44100 * 4;

// --- Measuring a stream --------------------------------------------------------

// The left channel of interleaved 16-bit stereo, from `offset` on.
std::vector<int16_t> left_channel(const Bytes& data, size_t offset) {
  std::vector<int16_t> left;
  for (size_t i = offset; i + 4 <= data.size(); i += 4) {
    left.push_back(static_cast<int16_t>(data[i] | data[i + 1] << 8));
  }
  return left;
}

struct Span {
  size_t begin, end;
  double seconds() const { return static_cast<double>(end - begin) / kRate; }
};

// Stretches where the sound is at least `threshold`, split wherever it stays
// below for `min_quiet` samples or more.
std::vector<Span> loud_spans(const std::vector<int16_t>& s, int threshold, size_t min_quiet) {
  std::vector<Span> spans;
  bool open = false;
  size_t begin = 0, last = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::abs(static_cast<int>(s[i])) < threshold) continue;
    if (open && i - last > min_quiet) {
      spans.push_back({begin, last + 1});
      open = false;
    }
    if (!open) {
      begin = i;
      open = true;
    }
    last = i;
  }
  if (open) spans.push_back({begin, last + 1});
  return spans;
}

// The middle 80 % of a span, away from its edges.
Span middle(Span s) {
  const size_t cut = (s.end - s.begin) / 10;
  return {s.begin + cut, s.end - cut};
}

// Frequency from the upward zero crossings, each placed between its samples.
double frequency(const std::vector<int16_t>& s, Span span) {
  std::vector<double> crossings;
  for (size_t i = span.begin + 1; i < span.end; ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      crossings.push_back(static_cast<double>(i - 1) + -s[i - 1] / static_cast<double>(s[i] - s[i - 1]));
    }
  }
  if (crossings.size() < 2) return 0.0;
  return static_cast<double>(crossings.size() - 1) * kRate / (crossings.back() - crossings.front());
}

double rms(const std::vector<int16_t>& s, Span span) {
  double sum = 0.0;
  for (size_t i = span.begin; i < span.end; ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / static_cast<double>(span.end - span.begin));
}

double decibels(double a, double b) { return 20.0 * std::log10(a / b); }

// Short-time energy: the mean square of both channels over windows of 1,024
// frames, one every 256.
std::vector<double> energy(const Bytes& data, size_t offset) {
  std::vector<double> frames;
  for (size_t i = offset; i + 4 <= data.size(); i += 4) {
    const double l = static_cast<int16_t>(data[i] | data[i + 1] << 8);
    const double r = static_cast<int16_t>(data[i + 2] | data[i + 3] << 8);
    frames.push_back(l * l + r * r);
  }
  std::vector<double> e;
  for (size_t start = 0; start + 1024 <= frames.size(); start += 256) {
    double sum = 0.0;
    for (size_t i = start; i < start + 1024; ++i) sum += frames[i];
    e.push_back(sum / 1024.0);
  }
  return e;
}

// The best correlation of `a` with a stretch of `b` that starts at any lag.
double best_correlation(const std::vector<double>& a, const std::vector<double>& b, size_t* best_lag) {
  double best = -1.0;
  const size_t n = a.size();
  for (size_t lag = 0; lag + n <= b.size(); ++lag) {
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) {
      ma += a[i];
      mb += b[lag + i];
    }
    ma /= static_cast<double>(n);
    mb /= static_cast<double>(n);
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < n; ++i) {
      sab += (a[i] - ma) * (b[lag + i] - mb);
      saa += (a[i] - ma) * (a[i] - ma);
      sbb += (b[lag + i] - mb) * (b[lag + i] - mb);
    }
    const double r = (saa > 0 && sbb > 0) ? sab / std::sqrt(saa * sbb) : 0.0;
    if (r > best) {
      best = r;
      *best_lag = lag;
    }
  }
  return best;
}

// Both sides of interleaved 16-bit stereo.
void both_channels(const Bytes& data, std::vector<int16_t>* left, std::vector<int16_t>* right) {
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    left->push_back(static_cast<int16_t>(data[i] | data[i + 1] << 8));
    right->push_back(static_cast<int16_t>(data[i + 2] | data[i + 3] << 8));
  }
}

// --- The two programs ---------------------------------------------------------------

struct GbrunWav {
  uint64_t cycles = 0;
  Bytes wav;
};

// gbrun --audio-out of `frames` frames on the colour model, as the program runs.
GbrunWav gbrun_wav(const fs::path& image, int frames, const fs::path& folder) {
  GbrunWav result;
  const fs::path wav = folder / "gbrun.wav";
  ChildProcess child;
  EXPECT_TRUE(child.start({GBRUN_PROGRAM, "--bench", "--model", "cgb", "--audio-out", wav.string(), "--frames",
                           std::to_string(frames), image.string()},
                          environment_without({}, {}), folder))
      << child.error();
  EXPECT_TRUE(child.finish(kTimeout)) << child.describe();
  EXPECT_EQ(child.exit_status(), 0) << child.describe();
  const size_t at = child.out().find(" cycles=");
  EXPECT_NE(at, std::string::npos) << child.describe();
  if (at != std::string::npos) result.cycles = std::stoull(child.out().substr(at + 8));
  result.wav = read_file(wav);
  return result;
}

// A player's folder for `image`: the program, a manifest naming the image's
// size and digests and a patch of no records beside it.
class Player {
 public:
  // From the archive: the image goes into a kelvo.o2r beside the program,
  // which then starts without arguments.
  explicit Player(const fs::path& image, bool from_archive = false) : from_archive_(from_archive) {
    const fs::path game = scratch_ / "game";
    fs::create_directories(game / "tools");
    fs::create_directories(scratch_ / "work");
    fs::create_directories(scratch_ / "home");
    fs::copy_file(KELVO_PROGRAM, game / "kelvo");
    const Bytes rom = read_file(image);
    image_ = scratch_ / "image.gb";
    write_file(image_, rom);
    const Bytes patch = {'P', 'A', 'T', 'C', 'H', 'E', 'O', 'F'};
    write_file(game / "tools" / "kc_ti3_vq_v12.ips", patch);
    const std::string size = std::to_string(rom.size());
    write_file(game / "tools" / "kc_ti3_vq_v12_patch.json",
               "{\n  \"schema\": \"kc-ti3.ips-rom-patch\",\n  \"version\": 1,\n  \"patch_format\": \"IPS\",\n"
               "  \"input_size\": " + size + ",\n  \"input_sha256\": \"" + sha256_hex(rom) + "\",\n"
               "  \"patch_file\": \"kc_ti3_vq_v12.ips\",\n  \"patch_sha256\": \"" + sha256_hex(patch) + "\",\n"
               "  \"patch_record_count\": 0,\n  \"output_size\": " + size + ",\n"
               "  \"output_sha256\": \"" + sha256_hex(rom) + "\"\n}\n");
    if (from_archive) write_file(game / "kelvo.o2r", make_zip(archive_entries(rom, archive_info(rom.size()))));
  }

  // The mods folder beside the program.
  fs::path mods() const { return scratch_ / "game" / "mods"; }

  // Plays until the device has taken `seconds` of sound, then quits; the
  // device stream, and in `log` what the program printed.
  Bytes play(double seconds, std::string* log) {
    const fs::path stream = scratch_ / "device.raw";
    const std::vector<std::string> env = {
        "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + stream.string(),
        "HOME=" + (scratch_ / "home").string(), "XDG_DATA_HOME=" + (scratch_ / "home" / "data").string(),
        "XDG_CONFIG_HOME=" + (scratch_ / "home" / "config").string()};
    const std::vector<std::string> names = {"SDL_VIDEODRIVER", "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE", "HOME",
                                            "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HEXWEAVE_BENCHMARK"};
    ChildProcess child;
    std::vector<std::string> argv = {(scratch_ / "game" / "kelvo").string()};
    if (!from_archive_) argv.push_back(image_.string());
    EXPECT_TRUE(child.start(argv, environment_without(names, env), scratch_ / "work"))
        << child.error();
    EXPECT_TRUE(child.wait_for_stdout(kReadyLine + "\n", kTimeout)) << child.describe();
    const auto wanted = static_cast<uintmax_t>(seconds * kBytesPerSecond);
    const bool played = child.wait_until(
        [&] {
          std::error_code ec;
          const uintmax_t size = fs::file_size(stream, ec);
          return !ec && size >= wanted;
        },
        kTimeout);
    EXPECT_TRUE(played) << child.describe();
    child.send_sigterm();
    EXPECT_TRUE(child.finish(kTimeout)) << child.describe();
    EXPECT_TRUE(child.exited() && child.exit_status() == 0) << child.describe();
    *log = child.out() + child.err();
    return read_file(stream);
  }

 private:
  ScratchDir scratch_;
  fs::path image_;
  bool from_archive_;
};

}  // namespace

// The fixture plays a 1,000.5 Hz square for 60 frames, switches the sound
// unit off for 120 frames (2.0091 s) and plays it again.
TEST(SoundAtTheDevice, ToneLevelAndSilenceMatchTheMachine) {
  const fs::path rom = FX_TONE_ROM;
  if (rom.empty() || !fs::exists(rom)) GTEST_SKIP() << "the tone fixture ROM is not built (SDCC missing)";
  ScratchDir folder;
  const GbrunWav run = gbrun_wav(rom, 240, folder.path());
  ASSERT_GT(run.wav.size(), 44u);
  const std::vector<int16_t> machine = left_channel(run.wav, 44);
  // One frame per 1/44,100 s of the run, silent stretch included.
  const double expected_frames = static_cast<double>(run.cycles) * 44100.0 / 4194304.0;
  EXPECT_NEAR(static_cast<double>(machine.size()), expected_frames, 2.0);

  const std::vector<Span> m = loud_spans(machine, 512, 22050);
  ASSERT_EQ(m.size(), 2u);
  const double gap = static_cast<double>(m[1].begin - m[0].end) / kRate;
  EXPECT_NEAR(gap, 120 * 70224 / 4194304.0, 0.01);
  EXPECT_NEAR(m[0].seconds(), 60 * 70224 / 4194304.0, 0.01);
  const double tone = frequency(machine, middle(m[0]));
  EXPECT_NEAR(tone, 131072.0 / 131.0, 0.5);
  // Volume 15 of 15 at NR50 level 8 of 8: a square of +-15 x 8 x 64.
  const double level = rms(machine, middle(m[0]));
  EXPECT_NEAR(level, 7680.0, 77.0);

  Player player(rom);
  std::string log;
  const Bytes stream = player.play(4.4, &log);
  EXPECT_NE(log.find("[SDL] Audio initialized: 44100 Hz, 2 channels, "), std::string::npos) << log;
  const std::vector<int16_t> device = left_channel(stream, 0);
  const std::vector<Span> d = loud_spans(device, 512, 22050);
  ASSERT_GE(d.size(), 2u) << "the tone, the silence, the tone again";
  EXPECT_NEAR(d[0].seconds(), m[0].seconds(), 0.03 * m[0].seconds());
  EXPECT_GT(d[1].seconds(), 0.3);
  const double device_tone = frequency(device, middle(d[0]));
  const double device_level = rms(device, middle(d[0]));
  const double device_gap = static_cast<double>(d[1].begin - d[0].end) / kRate;
  EXPECT_NEAR(device_tone, 131072.0 / 131.0, 0.01 * 131072.0 / 131.0);
  EXPECT_NEAR(decibels(device_level, level), 0.0, 1.0);
  EXPECT_NEAR(device_gap, gap, 0.03 * gap);
  std::printf("device: tone %.2f Hz, RMS %.1f (%+.2f dB), gap %.4f s; gbrun: %.2f Hz, RMS %.1f, gap %.4f s\n",
              device_tone, device_level, decibels(device_level, level), device_gap, tone, level, gap);
}

TEST(SoundAtTheDevice, GameStreamFollowsTheMachinesEnergy) {
  GB_REQUIRE_SHARED(game, "games/tobudx.gb");
  ScratchDir folder;
  const GbrunWav run = gbrun_wav(game, 600, folder.path());
  ASSERT_GT(run.wav.size(), 44u);
  const std::vector<double> machine = energy(run.wav, 44);
  Player player(game);
  std::string log;
  // The machine's ten seconds, the start threshold and some slack.
  const Bytes stream = player.play(11.5, &log);
  const std::vector<double> device = energy(stream, 0);
  ASSERT_GT(device.size(), machine.size());
  size_t lag = 0;
  const double r = best_correlation(machine, device, &lag);
  EXPECT_GE(r, 0.9) << "best lag " << lag * 256 / kRate << " s";
  std::printf("short-time energy correlation %.4f at a lag of %.3f s\n", r, static_cast<double>(lag) * 256 / kRate);
}

// Replacement music by the game's song number, as the player hears it. The
// fixture plays a square on both sides and writes songs 0A, 0B and 0C at
// fixed frames; the tracks sound on the left side only, so that the right
// side is the game's square and left minus right is the music alone.
TEST(SoundAtTheDevice, SongNumbersSwitchTracksWhereTheChangeIsHeard) {
  const fs::path rom = FX_MUSIC_ROM;
  if (rom.empty() || !fs::exists(rom)) GTEST_SKIP() << "the song-number fixture ROM is not built (SDCC missing)";
  Player player(rom, /*from_archive=*/true);
  OggTone a;  // shorter than its turn of 3 s: it loops from its middle
  a.frequency = 440.0;
  a.amplitude = 0.3;
  a.channel_levels = {1, 0};
  a.comments = {"LOOPSTART=22050"};
  OggTone b = a;  // the same length, played once
  b.frequency = 660.0;
  b.comments = {};
  write_file(player.mods() / "music" / "0A.ogg", make_ogg(a));
  write_file(player.mods() / "music" / "0B.ogg", make_ogg(b));
  write_file(player.mods() / "music" / "music.json", std::string(R"({"0B": {"loop": false}})"));

  std::string log;
  const Bytes stream = player.play(9.6, &log);
  EXPECT_NE(log.find("[VFS] Loaded patched ROM from kelvo.o2r"), std::string::npos) << log;
  std::vector<int16_t> left, right, music;
  both_channels(stream, &left, &right);
  for (size_t i = 0; i < left.size(); ++i) music.push_back(static_cast<int16_t>(left[i] - right[i]));

  // The square (a +-7,680 wave through the high-pass) before 0A and after
  // 0C; the music from 0A to the end of 0B's file.
  const std::vector<Span> square = loud_spans(right, 3000, 2205);
  const std::vector<Span> tracks = loud_spans(music, 1500, 2205);
  ASSERT_EQ(square.size(), 2u) << "the square, gated while the tracks play, then back";
  ASSERT_EQ(tracks.size(), 1u) << "one stretch of music from 0A to 0B's end";

  // Where the square stops the tone starts: its first value above 200 (2 %
  // of its level into the 10 ms fade-in).
  size_t onset = square[0].end > 4410 ? square[0].end - 4410 : 0;
  while (onset < music.size() && std::abs(static_cast<int>(music[onset])) <= 200) ++onset;
  const double gap = (static_cast<double>(onset) - static_cast<double>(square[0].end)) / kRate;
  EXPECT_NEAR(gap, 0.0, 0.01);

  // 50 ms windows of the music by their stronger tone: 440 Hz, then one
  // crossfade, then 660 Hz to the end of the file.
  std::vector<char> labels;
  size_t crossfade = 0;
  for (size_t w = tracks[0].begin; w + 2205 <= tracks[0].end; w += 2205) {
    const std::vector<int16_t> window(music.begin() + long(w), music.begin() + long(w + 2205));
    const double low = tone_level_at(window, kRate, 440.0);
    const double high = tone_level_at(window, kRate, 660.0);
    labels.push_back(low > high ? 'A' : 'B');
    if (low > 1000.0 && high > 1000.0) ++crossfade;
  }
  size_t changes = 0;
  for (size_t i = 1; i < labels.size(); ++i) changes += labels[i] != labels[i - 1];
  EXPECT_EQ(changes, 1u) << std::string(labels.begin(), labels.end());
  EXPECT_GE(crossfade, 1u);
  EXPECT_LE(crossfade, 4u) << "a fade-out of 120 ms";
  const size_t first_b = static_cast<size_t>(std::find(labels.begin(), labels.end(), 'B') - labels.begin());
  const Span span_a = {tracks[0].begin, tracks[0].begin + first_b * 2205};
  const Span span_b = {span_a.end, tracks[0].end};
  // 0A's turn is 180 frames (3.014 s), three times its file; 0B's file is 1 s.
  EXPECT_NEAR(span_a.seconds(), 180 * 70224 / 4194304.0, 0.2);
  EXPECT_NEAR(span_b.seconds(), 1.0, 0.06);
  const double tone_a = frequency(music, middle(span_a));
  const double tone_b = frequency(music, middle(span_b));
  EXPECT_NEAR(tone_a, 440.0, 440.0 * 0.002);
  EXPECT_NEAR(tone_b, 660.0, 660.0 * 0.002);

  // After 0B's end both sides are silent, the square still gated, until 0C
  // brings the square back without music.
  const double silence = static_cast<double>(square[1].begin - tracks[0].end) / kRate;
  EXPECT_NEAR(silence, 180 * 70224 / 4194304.0 - 1.0, 0.2);
  EXPECT_GT(square[1].seconds(), 0.4);
  const double square_tone = frequency(right, middle(square[1]));
  EXPECT_NEAR(square_tone, 131072.0 / 131.0, 0.01 * 131072.0 / 131.0);
  EXPECT_LT(rms(music, square[1]), 50.0);
  std::printf("tones %.2f Hz and %.2f Hz, square %.2f Hz; gap from the square's stop to the tone %+.2f ms; "
              "%zu windows of 50 ms hold both tones; 0A %.3f s, 0B %.3f s, silence %.3f s\n",
              tone_a, tone_b, square_tone, gap * 1000.0, crossfade, span_a.seconds(), span_b.seconds(), silence);
}
