// One track, opened from bytes and mixed: rates and channels, fades, loops,
// gains, and files that are no usable stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mods/music_replace_internal.h"
#include "music_sources.h"
#include "ogg_tone.h"

namespace {

using music::TrackSettings;

// A track opened as a song change would open it; freed when it goes.
class OpenTrack {
 public:
  explicit OpenTrack(const Bytes& ogg, const TrackSettings& settings = {}, unsigned delay = 0,
                     uint32_t device_rate = 44100) {
    void* block = std::malloc(ogg.empty() ? 1 : ogg.size());
    if (!ogg.empty()) std::memcpy(block, ogg.data(), ogg.size());
    error_ = captured_stderr([&] {
      track_ = music::open_track(0x0A, block, ogg.size(), settings, "test.o2r", "music/0A.ogg", delay, device_rate);
    });
  }
  ~OpenTrack() { music::free_track(track_); }
  OpenTrack(const OpenTrack&) = delete;
  OpenTrack& operator=(const OpenTrack&) = delete;
  music::Track* get() const { return track_; }
  music::TrackView view() const { return music::view_track(track_); }
  const std::string& error() const { return error_; }

  // Mixes `frames` frames in calls of `chunk`; `ended_at` gets the frame
  // count after which the track reported its end (-1 while it plays).
  Stereo play(int frames, int device_rate, float gain = 1.0f, int chunk = 2048, int16_t fill = 0) {
    Stereo out;
    out.samples.assign(size_t(frames) * 2, fill);
    for (int done = 0; done < frames && ended_at_ < 0; done += chunk) {
      const int n = std::min(chunk, frames - done);
      if (!music::mix_track(track_, out.samples.data() + size_t(done) * 2, n, device_rate, gain))
        ended_at_ = done + n;
    }
    return out;
  }
  int ended_at() const { return ended_at_; }

 private:
  music::Track* track_ = nullptr;
  std::string error_;
  int ended_at_ = -1;
};

Bytes tone(int rate, double seconds, double frequency = 441.0, int channels = 2,
           std::vector<std::string> comments = {}) {
  OggTone t;
  t.rate = rate;
  t.channels = channels;
  t.frames = int64_t(rate * seconds);
  t.frequency = frequency;
  t.comments = std::move(comments);
  return make_ogg(t);
}

// The RMS of a sine of `amplitude` (of full scale).
double sine_rms(double amplitude) { return amplitude * 32768.0 / std::sqrt(2.0); }

TEST(MusicTrack, PitchFollowsTheFileAndDeviceRates) {
  struct Case {
    int file_rate, device_rate;
  };
  const Case cases[] = {{44100, 44100}, {22050, 44100}, {48000, 44100}, {44100, 48000},
                        {8000, 44100},  {96000, 48000}, {192000, 44100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.file_rate) + " Hz into " + std::to_string(c.device_rate) + " Hz");
    OpenTrack track(tone(c.file_rate, 1.0, 441.0));
    ASSERT_TRUE(track.get()) << track.error();
    EXPECT_EQ(track.view().rate, uint32_t(c.file_rate));
    const Stereo out = track.play(c.device_rate / 2, c.device_rate);
    const std::vector<int16_t> left = out.side(0, size_t(c.device_rate / 20));
    EXPECT_NEAR(tone_frequency(left, c.device_rate), 441.0, 441.0 * 0.002);
    EXPECT_NEAR(tone_rms(left), sine_rms(0.5), sine_rms(0.5) * 0.05);
    EXPECT_NEAR(tone_frequency(out.side(1, size_t(c.device_rate / 20)), c.device_rate), 441.0, 441.0 * 0.002);
  }
}

TEST(MusicTrack, EachOutputFrameStepsByTheRatio) {
  // Two frames prime the interpolation; then each output frame adds the step
  // to the phase and takes a stream frame whenever it passes 1.
  struct Case {
    int file_rate, device_rate;
    int64_t next_frame;  // after 1,000 output frames: 2 + floor(1000 x step)
    double phase;        // 1000 x step - floor(1000 x step)
  };
  const Case cases[] = {{44100, 48000, 2 + 918, 0.75},  // step 0.91875
                        {22050, 44100, 2 + 500, 0.0},   // step 0.5
                        {48000, 44100, 2 + 1088, 0.43537415}};  // step 1.0884354
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.file_rate) + " Hz into " + std::to_string(c.device_rate) + " Hz");
    OpenTrack track(tone(c.file_rate, 0.5));
    ASSERT_TRUE(track.get()) << track.error();
    track.play(1000, c.device_rate, 1.0f, 100);
    EXPECT_EQ(track.view().next_frame, c.next_frame);
    EXPECT_NEAR(track.view().phase, c.phase, 1e-6);
  }
}

TEST(MusicTrack, ChannelsBecomeStereo) {
  // Levels are of a side's full sine: mono goes to both sides; from three
  // channels on, each goes to its side (or half to both for centre, rear
  // centre and low frequencies) and a side is divided by its weights.
  struct Case {
    const char* what;
    int channels;
    std::vector<double> levels;
    double left, right;
  };
  const Case cases[] = {
      {"mono", 1, {1}, 1, 1},
      {"stereo, left only", 2, {1, 0}, 1, 0},
      {"three: centre only", 3, {0, 1, 0}, 0.5 / 1.5, 0.5 / 1.5},
      {"four: rear right only", 4, {0, 0, 0, 1}, 0, 1.0 / 2},
      // (Five, not six: the encoder leaks in its set-up for six channels.)
      {"five: front left only", 5, {1, 0, 0, 0, 0}, 1.0 / 2.5, 0},
      {"five: centre only", 5, {0, 1, 0, 0, 0}, 0.5 / 2.5, 0.5 / 2.5},
      {"eight: rear left only", 8, {0, 0, 0, 0, 0, 1, 0, 0}, 1.0 / 3.5, 0},
      {"ten: every channel the same, all to both sides", 10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OggTone t;
    t.channels = c.channels;
    t.channel_levels = c.levels;
    t.frames = 22050;
    t.frequency = 441.0;
    t.quality = 0.6f;
    OpenTrack track(make_ogg(t));
    ASSERT_TRUE(track.get()) << track.error();
    EXPECT_EQ(track.view().channels, c.channels);
    const Stereo out = track.play(11025, 44100);
    const double full = sine_rms(0.5);
    EXPECT_NEAR(tone_rms(out.side(0, 2205)), c.left * full, 0.05 * full);
    EXPECT_NEAR(tone_rms(out.side(1, 2205)), c.right * full, 0.05 * full);
  }
}

TEST(MusicTrack, AChainedStreamChangesChannelsBetweenLinks) {
  // A mono link of 441 Hz, then a stereo one of 661 Hz on the left only.
  OggTone first;
  first.channels = 1;
  first.frames = 8820;
  first.frequency = 441.0;
  OggTone second;
  second.frames = 8820;
  second.frequency = 661.0;
  second.channel_levels = {1, 0};
  second.serial = 2;
  Bytes chained = make_ogg(first);
  const Bytes tail = make_ogg(second);
  chained.insert(chained.end(), tail.begin(), tail.end());
  OpenTrack track(chained);
  ASSERT_TRUE(track.get()) << track.error();
  EXPECT_EQ(track.view().length, 17640);
  const Stereo out = track.play(17640, 44100);
  EXPECT_NEAR(tone_frequency(out.side(0, 1000, 8000), 44100), 441.0, 1.0);
  EXPECT_NEAR(tone_frequency(out.side(1, 1000, 8000), 44100), 441.0, 1.0);
  EXPECT_NEAR(tone_frequency(out.side(0, 9800, 17000), 44100), 661.0, 1.5);
  EXPECT_LT(tone_rms(out.side(1, 9800, 17000)), 100.0);
}

// Envelopes frame by frame: a track that replaces another is silent for the
// delay, then fades in over 10 ms; the one it replaces plays on at full
// level for the delay, then fades out over 120 ms.
TEST(MusicTrack, FadeScheduleFollowsTheDelay) {
  struct Case {
    unsigned delay;
    int device_rate;
  };
  const Case cases[] = {{0, 44100}, {1, 48000}, {2048, 44100}, {16383, 48000}};
  const Bytes ogg = tone(44100, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE("delay " + std::to_string(c.delay) + " at " + std::to_string(c.device_rate) + " Hz");
    const int fade_in = c.device_rate / 100;         // 10 ms
    const int fade_out = c.device_rate * 12 / 100;   // 120 ms
    OpenTrack old_track(ogg, {}, 0, uint32_t(c.device_rate));
    OpenTrack new_track(ogg, {}, c.delay, uint32_t(c.device_rate));
    ASSERT_TRUE(old_track.get() && new_track.get());
    old_track.play(fade_in + 2, c.device_rate, 1.0f, 1);
    ASSERT_FLOAT_EQ(old_track.view().envelope, 1.0f);
    music::fade_out_track(old_track.get(), c.delay, uint32_t(c.device_rate));

    int old_end = -1;
    int new_full = -1;
    bool new_silent_in_delay = true;
    const int span = int(c.delay) + fade_out + 10;
    for (int i = 0; i < span; ++i) {
      int16_t frame[2] = {0, 0};
      if (old_end < 0) {
        if (!music::mix_track(old_track.get(), frame, 1, c.device_rate, 1.0f)) old_end = i;
        const float e = old_track.view().envelope;
        if (i < int(c.delay)) {
          EXPECT_FLOAT_EQ(e, 1.0f) << "frame " << i;
        } else if (old_end < 0) {
          EXPECT_NEAR(e, 1.0 - double(i - int(c.delay) + 1) / fade_out, 1e-3) << "frame " << i;
        }
      }
      int16_t own[2] = {0, 0};
      ASSERT_TRUE(music::mix_track(new_track.get(), own, 1, c.device_rate, 1.0f));
      const float e = new_track.view().envelope;
      if (i < int(c.delay)) {
        new_silent_in_delay = new_silent_in_delay && e == 0.0f && own[0] == 0 && own[1] == 0;
      } else {
        EXPECT_NEAR(e, std::min(1.0, double(i - int(c.delay) + 1) / fade_in), 1e-3) << "frame " << i;
        if (new_full < 0 && e == 1.0f) new_full = i;
      }
    }
    EXPECT_TRUE(new_silent_in_delay);
    EXPECT_NEAR(new_full, int(c.delay) + fade_in - 1, 1);
    EXPECT_NEAR(old_end, int(c.delay) + fade_out - 1, 2);
  }
}

TEST(MusicTrack, ATrackReplacedBeforeItSoundsFadesFromWhereTheChangeIsHeard) {
  // The track waits 1,000 or 5,000 frames; 100 frames on, the next change
  // is 4,900 frames away from the speakers.
  struct Case {
    unsigned wait;
    int audible;  // frames it plays at full level before its fade-out
  };
  const Case cases[] = {{5000, 0}, {1000, 4000}};
  const Bytes ogg = tone(44100, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE("waiting " + std::to_string(c.wait));
    OpenTrack track(ogg, {}, c.wait);
    ASSERT_TRUE(track.get());
    track.play(100, 44100, 1.0f, 100);
    music::fade_out_track(track.get(), 4900, 44100);
    const Stereo out = track.play(20000, 44100, 1.0f, 1);
    const int first_frame = int(c.wait) - 100;
    size_t loud = 0;
    for (int16_t s : out.samples) loud += s != 0;
    if (c.audible == 0) {
      EXPECT_EQ(loud, 0u) << "never heard";
      EXPECT_EQ(track.ended_at(), first_frame + 1);
    } else {
      EXPECT_NEAR(track.ended_at(), first_frame + c.audible + 5292, 2);
      const std::vector<int16_t> full = out.side(0, size_t(first_frame + 441), size_t(first_frame + c.audible));
      EXPECT_NEAR(tone_rms(full), sine_rms(0.5), sine_rms(0.5) * 0.05);
    }
  }
}

TEST(MusicTrack, AShortFileWithALoopStartOutlastsItself) {
  // A quarter of a second, looping from frame 1,000: a second of sound.
  OpenTrack track(tone(44100, 0.25, 441.0, 2, {"LOOPSTART=1000"}));
  ASSERT_TRUE(track.get());
  EXPECT_EQ(track.view().loop.start, 1000);
  EXPECT_EQ(track.view().loop.end, 0);
  const Stereo out = track.play(44100, 44100);
  EXPECT_EQ(track.ended_at(), -1);
  for (size_t w = 1; w < 20; ++w) {
    SCOPED_TRACE(w);
    EXPECT_GT(tone_rms(out.side(0, w * 2205, (w + 1) * 2205)), sine_rms(0.5) * 0.8);
  }
  EXPECT_LE(track.view().position, track.view().length);
}

TEST(MusicTrack, LoopsStayInsideTheirPoints) {
  struct Case {
    const char* what;
    std::vector<std::string> comments;
    double seconds;
    int64_t start, end;    // resolved
    int64_t lowest, highest;  // decode positions once the loop has run
  };
  const Case cases[] = {
      {"start and length", {"LOOPSTART=1000", "LOOPLENGTH=5000"}, 0.5, 1000, 6000, 1000, 6000},
      {"an end before the start", {"LOOPEND=500", "LOOPSTART=1000"}, 0.1, 1000, 0, 1000, 4410},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenTrack track(tone(44100, c.seconds, 441.0, 2, c.comments));
    ASSERT_TRUE(track.get());
    EXPECT_EQ(track.view().loop.start, c.start);
    EXPECT_EQ(track.view().loop.end, c.end);
    int64_t lowest = INT64_MAX, highest = 0;
    bool looped = false;
    int64_t previous = 0;
    // Frame by frame, so that every buffer's end position is seen.
    for (int i = 0; i < 20000; ++i) {
      track.play(1, 44100, 1.0f, 1);
      const int64_t p = track.view().position;
      looped = looped || p < previous;
      previous = p;
      if (looped) {
        lowest = std::min(lowest, p);
        highest = std::max(highest, p);
      }
    }
    EXPECT_EQ(track.ended_at(), -1);
    ASSERT_TRUE(looped);
    EXPECT_GT(lowest, c.lowest);
    EXPECT_EQ(highest, c.highest);
  }
}

TEST(MusicTrack, ATrackWithoutLoopEndsOnce) {
  TrackSettings once;
  once.loop_set = true;
  once.loop = false;
  OpenTrack track(tone(44100, 0.25, 441.0, 2, {"LOOPSTART=1000"}), once);
  ASSERT_TRUE(track.get());
  const Stereo out = track.play(44100, 44100, 1.0f, 512);
  ASSERT_GT(track.ended_at(), 0);
  size_t last_loud = 0;
  for (size_t i = 0; i < out.frames(); ++i) {
    if (std::abs(out.samples[2 * i]) > 100) last_loud = i;
  }
  EXPECT_NEAR(double(last_loud), 11025.0, 50.0);
}

TEST(MusicTrack, GainIsTheSongsVolumeTimesTheMixersGain) {
  const Bytes ogg = tone(44100, 0.5);
  const auto level = [&](float volume, float gain) {
    TrackSettings s;
    s.volume = volume;
    OpenTrack track(ogg, s);
    return tone_rms(track.play(11025, 44100, gain).side(0, 1000));
  };
  const double full = level(1.0f, 1.0f);
  struct Case {
    float volume, gain;
    double ratio;
  };
  const Case cases[] = {{0.5f, 1.0f, 0.5}, {1.0f, 0.25f, 0.25}, {0.5f, 0.5f, 0.25},
                        {0.0f, 1.0f, 1.0},  // a volume of 0 is full volume
                        {1.5f, 1.0f, 1.5},  {1.0f, 0.0f, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.volume) + " x " + std::to_string(c.gain));
    EXPECT_NEAR(level(c.volume, c.gain) / full, c.ratio, 0.002);
  }
}

TEST(MusicTrack, LoudValuesSaturateInsteadOfWrapping) {
  // A volume far past 16 bits: every value is a full-scale one of its sign.
  TrackSettings huge;
  huge.volume = 1e30f;
  OpenTrack loud(tone(44100, 0.2), huge);
  const Stereo out = loud.play(4410, 44100);
  size_t top = 0, bottom = 0, other = 0;
  for (int16_t s : out.samples) {
    top += s == 32767;
    bottom += s == -32768;
    other += s != 32767 && s != -32768 && s != 0;
  }
  EXPECT_EQ(other, 0u);
  EXPECT_GT(top, out.samples.size() / 3);
  EXPECT_GT(bottom, out.samples.size() / 3);

  // Added to a loud game signal: sums clip at the top, nothing wraps round.
  OpenTrack track(tone(44100, 0.2));
  const Stereo sum = track.play(4410, 44100, 1.0f, 2048, 30000);
  EXPECT_EQ(*std::max_element(sum.samples.begin(), sum.samples.end()), 32767);
  // The coding overshoots the sine's peak by a little.
  EXPECT_GT(*std::min_element(sum.samples.begin(), sum.samples.end()), 30000 - 16384 * 11 / 10);
}

TEST(MusicTrack, FilesThatAreNoUsableStreamGiveOneLineAndNoTrack) {
  const Bytes good = tone(44100, 0.1);
  Bytes garbage(4096);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
  const auto with_rate = [&](uint32_t rate) {
    Bytes b = good;
    set_ogg_rate(b, rate);
    return b;
  };
  const std::string prefix = "[Musica] test.o2r: ";
  const std::string invalid = prefix + "music/0A.ogg nao e um OGG Vorbis valido (erro -";
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;  // empty: the track opens
  };
  const Case cases[] = {
      {"empty", {}, prefix + "nao consegui ler music/0A.ogg\n"},
      {"no Ogg stream", garbage, invalid},
      {"cut inside the first header", Bytes(good.begin(), good.begin() + 40), invalid},
      {"cut after the first page", Bytes(good.begin(), good.begin() + 58 + 30), invalid},
      {"4,000,000,000 Hz", with_rate(4000000000u),
       prefix + "music/0A.ogg tem taxa de 4000000000 Hz, fora de 8000 a 192000 Hz\n"},
      {"7,999 Hz", with_rate(7999), prefix + "music/0A.ogg tem taxa de 7999 Hz, fora de 8000 a 192000 Hz\n"},
      {"192,001 Hz", with_rate(192001), prefix + "music/0A.ogg tem taxa de 192001 Hz, fora de 8000 a 192000 Hz\n"},
      {"8,000 Hz", with_rate(8000), ""},
      {"192,000 Hz", with_rate(192000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int live = music::live_tracks();
    {
      OpenTrack track(c.bytes);
      EXPECT_EQ(track.get() != nullptr, c.message.empty());
      EXPECT_EQ(track.error().rfind(c.message, 0), 0u) << track.error();
      EXPECT_EQ(std::count(track.error().begin(), track.error().end(), '\n'), c.message.empty() ? 0 : 1)
          << track.error();
    }
    EXPECT_EQ(music::live_tracks(), live);
  }
}

TEST(MusicTrack, AFileCutShortPlaysWhatItHolds) {
  // Ten seconds, cut in the middle of a page half-way through.
  const Bytes whole = tone(44100, 10.0);
  const Bytes half(whole.begin(), whole.begin() + long(whole.size() / 2));
  OpenTrack track(half);
  ASSERT_TRUE(track.get()) << track.error();
  EXPECT_EQ(track.error(), "");
  const int64_t length = track.view().length;
  EXPECT_GT(length, 44100 * 5 / 2);
  EXPECT_LT(length, 44100 * 15 / 2);
  // It loops by default: it plays on, back from the start, without a fault.
  const Stereo out = track.play(int(length) + 44100, 44100);
  EXPECT_EQ(track.ended_at(), -1);
  EXPECT_GT(tone_rms(out.side(0, size_t(length) + 4410)), sine_rms(0.5) * 0.8);
}

}  // namespace
