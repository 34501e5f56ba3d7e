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
  explicit Player(const fs::path& image) {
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
  }

  // Plays until the device has taken `seconds` of sound, then quits; the
  // device stream.
  Bytes play(double seconds, std::string* log) {
    const fs::path stream = scratch_ / "device.raw";
    const std::vector<std::string> env = {
        "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + stream.string(),
        "HOME=" + (scratch_ / "home").string(), "XDG_DATA_HOME=" + (scratch_ / "home" / "data").string(),
        "XDG_CONFIG_HOME=" + (scratch_ / "home" / "config").string()};
    const std::vector<std::string> names = {"SDL_VIDEODRIVER", "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE", "HOME",
                                            "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HEXWEAVE_BENCHMARK"};
    ChildProcess child;
    EXPECT_TRUE(child.start({(scratch_ / "game" / "kelvo").string(), image_.string()},
                            environment_without(names, env), scratch_ / "work"))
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
    *log = child.err();
    return read_file(stream);
  }

 private:
  ScratchDir scratch_;
  fs::path image_;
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
