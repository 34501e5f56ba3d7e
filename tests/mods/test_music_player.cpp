// The music player as the host drives it: the song table from the mod
// sources, song changes, the switch and volume, the mixer's gain and the
// tracks it leaves for collect.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mods/music_replace.h"
#include "mods/music_replace_internal.h"
#include "music_sources.h"
#include "ogg_tone.h"

namespace {

Bytes tone(double frequency, double seconds = 0.5, std::vector<std::string> comments = {}) {
  OggTone t;
  t.frames = int64_t(44100 * seconds);
  t.frequency = frequency;
  t.comments = std::move(comments);
  return make_ogg(t);
}

// The log is on just for this call, so that the other captures in these tests hold nothing but
// error lines.
std::string rescan_log() {
  music_replace_set_log(true);
  const std::string log = captured_stderr([] { music_replace_rescan(); });
  music_replace_set_log(false);
  return log;
}

// The song's track as the log line of its opening names it.
std::string opened_line(unsigned song) {
  // The song must differ from the current one: asking for the same song again opens nothing, and
  // the returned log would be empty.
  music_replace_set_log(true);
  const std::string log = captured_stderr([&] { music_replace_set_song(song, 0); });
  music_replace_set_log(false);
  return log;
}

// Frames until the tracks that fade have finished, then collect.
void play_out_fades() {
  // Ten rounds of 8,192 frames bound the loop, so a fade that never ends fails a check instead of
  // hanging the run. Mixing only marks a track as finished; collect is what takes it off the list,
  // so each round needs both.
  for (int i = 0; i < 10 && !music::fading_tracks().empty(); ++i) {
    mix_frames(8192, 44100);
    music_replace_collect();
  }
}

TEST(MusicPlayer, TheTableHoldsTheLastSourcesFileForEachSong) {
  MemorySources s;
  s.put("a.o2r", "music/0A.ogg", tone(440));
  s.put("a.o2r", "music/1B_intro.ogg", tone(440));
  s.put("a.o2r", "musics/0C.ogg", tone(440));
  s.put("a.o2r", "music/C.ogg", tone(440));
  s.put("b.o2r", "pack/Music/0a - tema.OGG", tone(660));
  s.put("music/", "music/FF.ogg", tone(660));
  EXPECT_EQ(rescan_log(), "[Musica] 3 trilha(s) nos mods: 0A 1B FF\n");
  EXPECT_EQ(music_replace_track_count(), 3);
  EXPECT_STREQ(music_replace_track_list(), "0A 1B FF");
  // The 22,050 frames are the tone's half second. A loop of 0..0 covers the whole stream, an end
  // of 0 meaning the stream's end.
  EXPECT_EQ(opened_line(0x0A), "[Musica] trilha 0A: pack/Music/0a - tema.OGG (b.o2r), 44100 Hz, 22050 quadros, "
                               "loop sim 0..0\n");
  EXPECT_EQ(music_replace_active(), 1);

  // A source switched off leaves the table at the next scan.
  // The current song restarts from the new table.
  s.sources[1].enabled = false;
  EXPECT_EQ(rescan_log(),
            "[Musica] 3 trilha(s) nos mods: 0A 1B FF\n"
            "[Musica] trilha 0A: music/0A.ogg (a.o2r), 44100 Hz, 22050 quadros, loop sim 0..0\n");
  EXPECT_EQ(music::current_track().id, 0x0A);
  s.sources[0].enabled = false;
  s.sources[2].enabled = false;
  EXPECT_EQ(rescan_log(), "[Musica] 0 trilha(s) nos mods\n");
  EXPECT_EQ(music_replace_track_count(), 0);
  EXPECT_STREQ(music_replace_track_list(), "");
  EXPECT_EQ(music::current_track().id, -1);
  EXPECT_EQ(music_replace_active(), 0);
}

TEST(MusicPlayer, MusicJsonOfEverySourceAddsUp) {
  MemorySources s;
  s.put("a.o2r", "music/0A.ogg", tone(440, 0.5, {"LOOPSTART=1000"}));
  // This entry sets the volume and start of 0A, the next source only switches its loop off, and
  // both hold together field by field. The entry for 0B applies to a file in another source.
  s.put("a.o2r", "music/music.json", R"({"0A": {"volume": 0.5, "loop_start": 44100}, "0B": {"loop": false}})");
  s.put("b.o2r", "x/MUSIC/Music.JSON", R"({"0A": {"loop": false}})");
  s.put("b.o2r", "music.json", R"({"0A": {"volume": 2}})");  // not in a music folder
  s.put("b.o2r", "music/0B.ogg", tone(440));
  s.put("c.o2r", "music/music.json", "");
  s.unreadable.push_back("2:music/music.json");
  EXPECT_EQ(captured_stderr([] { music_replace_rescan(); }), "") << "an unreadable music.json is passed over";
  music_replace_set_song(0x0A, 0);
  const music::TrackView a = music::current_track();
  EXPECT_FLOAT_EQ(a.gain, 0.5f);
  EXPECT_FALSE(a.loop.loop);
  // The start of 44,100 in music.json goes before the comment's 1,000 but lies past the 22,050
  // frames. It becomes 0; the comment's value does not step in.
  EXPECT_EQ(a.loop.start, 0) << "a start past the stream's length becomes 0";
  music_replace_set_song(0x0B, 0);
  EXPECT_FALSE(music::current_track().loop.loop);
  EXPECT_FLOAT_EQ(music::current_track().gain, 1.0f);
}

TEST(MusicPlayer, SongChangesOpenOnlyWhatChanged) {
  MemorySources s;
  s.put("a.o2r", "music/0A.ogg", tone(440));
  music_replace_rescan();
  const int reads = s.reads;
  music_replace_set_song(0x0A, 3000);
  EXPECT_EQ(s.reads, reads + 1);
  EXPECT_EQ(music::current_track().delay, 3000);
  music_replace_set_song(0x0A, 10);
  EXPECT_EQ(s.reads, reads + 1) << "the same song again does nothing";
  EXPECT_EQ(music::current_track().delay, 3000);
  EXPECT_EQ(music::live_tracks(), 1);

  // A song without a file: the track fades, the game's music comes back.
  music_replace_set_song(0x0B, 500);
  EXPECT_EQ(music_replace_active(), 0);
  EXPECT_EQ(music::current_track().id, -1);
  ASSERT_EQ(music::fading_tracks().size(), 1u);
  play_out_fades();
  EXPECT_EQ(music::live_tracks(), 0);

  // Numbers past 255 are no song.
  music_replace_set_song(0x10A, 0);
  // 0x10A has 0x0A as its low byte. Cutting the number down to eight bits would start song 0A
  // here.
  EXPECT_EQ(music_replace_active(), 0);
  music_replace_set_song(0x0A, 0);
  EXPECT_EQ(music_replace_active(), 1);

  // A rescan restarts the current song without delay.
  music_replace_set_song(0x0B, 0);
  music_replace_set_song(0x0A, 4000);
  music_replace_rescan();
  EXPECT_EQ(music::current_track().id, 0x0A);
  EXPECT_EQ(music::current_track().delay, 0);
}

TEST(MusicPlayer, AFileThatCannotBeReadLeavesTheGamesMusic) {
  MemorySources s;
  s.put("a.o2r", "music/0A.ogg", tone(440));
  s.put("b.o2r", "music/0B.ogg", tone(440));
  s.unreadable.push_back("1:music/0B.ogg");
  // The unreadable file still gets its place in the table; the error comes when its song is asked
  // for.
  music_replace_rescan();
  music_replace_set_song(0x0A, 0);
  EXPECT_EQ(captured_stderr([] { music_replace_set_song(0x0B, 0); }), "[Musica] b.o2r: nao consegui ler music/0B.ogg\n");
  EXPECT_EQ(music_replace_active(), 0);
  EXPECT_EQ(music::fading_tracks().size(), 1u) << "the previous track still fades out";
}

TEST(MusicPlayer, SwitchingOffFadesAtOnceAndOnRestartsTheSong) {
  MemorySources s;
  s.put("a.o2r", "music/0A.ogg", tone(440));
  music_replace_rescan();
  music_replace_set_song(0x0A, 2000);
  music_replace_set_enabled(false);
  EXPECT_EQ(music_replace_get_enabled(), 0);
  EXPECT_EQ(music_replace_active(), 0);
  // The fade-out begins with the next frame the track plays.
  mix_frames(2001, 44100);
  ASSERT_EQ(music::fading_tracks().size(), 1u);
  EXPECT_TRUE(music::fading_tracks()[0].fading_out);
  // Another song in between makes the return to 0A a real change, and shows that requests made
  // while off are still remembered.
  music_replace_set_song(0x0B, 0);
  music_replace_set_song(0x0A, 0);
  EXPECT_EQ(music::current_track().id, -1) << "no track while off";
  music_replace_set_enabled(true);
  EXPECT_EQ(music_replace_active(), 1);
  EXPECT_EQ(music::current_track().id, 0x0A);
  EXPECT_EQ(music::current_track().delay, 0) << "the remembered song starts at once";
  const int live = music::live_tracks();
  music_replace_set_enabled(true);
  EXPECT_EQ(music::live_tracks(), live) << "switching on again changes nothing";
}

TEST(MusicPlayer, VolumeIsKeptBetweenZeroAndTwo) {
  MemorySources s;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN compares false with everything, so it has no natural place in the range. It must land on a
  // limit, because a stored NaN would spoil every sample multiplied by it.
  const std::pair<float, float> cases[] = {{2.5f, 2.0f}, {-1.0f, 0.0f}, {1.25f, 1.25f}, {2.0f, 2.0f},
                                           {0.0f, 0.0f}, {nan, 2.0f},   {inf, 2.0f},    {-inf, 0.0f}};
  for (const auto& [given, kept] : cases) {
    music_replace_set_volume(given);
    EXPECT_FLOAT_EQ(music_replace_get_volume(), kept) << given;
  }
}

TEST(MusicPlayer, TheMixerScalesByItsGainAndTheVolume) {
  MemorySources s;
  s.put("a.o2r", "music/0A.ogg", tone(441, 1.0));
  music_replace_rescan();
  // Each measurement needs a freshly opened track. Going to 0B, which has no file, makes the next
  // request for 0A a change, and playing out the fades keeps the old track from adding to the sum.
  const auto level = [&](float volume, float gain) {
    music_replace_set_volume(volume);
    music_replace_set_song(0x0B, 0);
    play_out_fades();
    music_replace_set_song(0x0A, 1000);
    const Stereo out = mix_frames(8192, 44100, gain);
    // Samples are interleaved, so 2,000 values are 1,000 stereo frames. Any sound in them returns
    // -1, which fails every comparison below.
    for (int i = 0; i < 2000; ++i) {
      if (out.samples[size_t(i)] != 0) return -1.0;  // 1,000 frames of delay
    }
    // From frame 2,000 on, both the delay and the fade-in of 10 ms, 441 frames, are over and the
    // level is steady.
    return tone_rms(out.side(0, 2000));
  };
  const double full = level(1.0f, 1.0f);
  EXPECT_NEAR(full, 0.5 * 32768 / std::sqrt(2.0), 600.0);
  EXPECT_NEAR(level(0.5f, 1.0f) / full, 0.5, 0.002);
  EXPECT_NEAR(level(0.5f, 0.5f) / full, 0.25, 0.002);
  // 2.0 x 0.25 is 0.5; a volume cut to 1 before the gain is applied would give 0.25.
  EXPECT_NEAR(level(2.0f, 0.25f) / full, 0.5, 0.002);
  EXPECT_EQ(level(1.0f, 0.0f), 0.0) << "muted: mixed at gain 0";
}

TEST(MusicPlayer, CallsWithoutFramesOrRateMixNothing) {
  MemorySources s;
  s.put("a.o2r", "music/0A.ogg", tone(441));
  music_replace_rescan();
  music_replace_set_song(0x0A, 0);
  int16_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  music_replace_mix(out, 4, 0, 1.0f);
  music_replace_mix(out, 0, 44100, 1.0f);
  music_replace_mix(out, -4, 44100, 1.0f);
  music_replace_mix(nullptr, 4, 44100, 1.0f);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], i + 1);
  // Unchanged samples are not proof enough, since the first frame of a fade-in may add nothing.
  // The envelope would have risen above 0 with a single mixed frame.
  EXPECT_EQ(music::current_track().envelope, 0.0f) << "the track has not moved";
}

TEST(MusicPlayer, ATrackThatEndedKeepsTheGameMusicSilentUntilTheSongChanges) {
  MemorySources s;
  s.put("a.o2r", "music/0A.ogg", tone(441, 0.1));
  s.put("a.o2r", "music/music.json", R"({"0A": {"loop": false}})");
  music_replace_rescan();
  music_replace_set_song(0x0A, 0);
  mix_frames(44100, 44100);
  EXPECT_TRUE(music::current_track().finished);
  music_replace_collect();
  EXPECT_EQ(music::current_track().id, -1);
  EXPECT_EQ(music::live_tracks(), 0);
  // The song still counts as replaced without a track. If the track's end cleared this, the game's
  // music would start in mid-song.
  EXPECT_EQ(music_replace_active(), 1);
  music_replace_set_song(0x0B, 0);
  EXPECT_EQ(music_replace_active(), 0);
}

TEST(MusicPlayer, FadingTracksAreFreedOnceTheMixerHasBeenIdleAWhile) {
  MemorySources s;
  s.put("a.o2r", "music/0A.ogg", tone(441, 0.2));
  s.put("a.o2r", "music/0B.ogg", tone(661, 0.2));
  music_replace_rescan();
  // The mixer ran a moment ago; then a thousand changes, one per frame,
  // while output does not run.
  mix_frames(1, 44100);
  music_replace_collect();
  int most = 0;
  for (int frame = 0; frame < 1000; ++frame) {
    // Each step is a real change and puts one more track on the fading list, where it waits
    // because nothing is mixed. Step 999 is odd, so the run ends on 0A.
    music_replace_set_song(frame % 2 ? 0x0A : 0x0B, 6000);
    music_replace_collect();
    advance_clock(16);
    most = std::max(most, music::live_tracks());
  }
  // The tracks of one idle span pile up, then go.
  const int per_idle_span = int(music::k_mixer_idle_ms / 16) + 1;
  // One track of slack each way covers where within a 16 ms step the idle span runs out. Without
  // any freeing the count would grow towards 1,000.
  EXPECT_GE(most, per_idle_span - 1);
  EXPECT_LE(most, per_idle_span + 1);
  advance_clock(music::k_mixer_idle_ms);
  music_replace_collect();
  EXPECT_EQ(music::live_tracks(), 1) << "the current track stays";
  EXPECT_EQ(music::current_track().id, 0x0A);

  // While the mixer runs, a fade is not cut short however slow the frames.
  music_replace_set_song(0x0B, 0);
  advance_clock(music::k_mixer_idle_ms);
  music_replace_collect();
  ASSERT_TRUE(music::fading_tracks().empty());
  mix_frames(1000, 44100);
  music_replace_set_song(0x0A, 0);
  // 3 x 1,024 = 3,072 frames leave the fade unfinished. Each collect comes two idle spans after
  // the last mix, so elapsed time alone must not count as idle: a mix since the previous collect
  // has to keep the track.
  for (int i = 0; i < 3; ++i) {
    mix_frames(1024, 44100);
    advance_clock(music::k_mixer_idle_ms * 2);
    music_replace_collect();
    EXPECT_EQ(music::fading_tracks().size(), 1u) << "a fade of 5,292 frames";
  }
}

}  // namespace
