// The music player's text rules: which files are tracks, what music.json
// and the Vorbis comments say, and where a track loops.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "mods/music_replace_internal.h"

namespace {

using music::LoopTags;
using music::TrackSettings;

TEST(MusicFiles, TracksLieDirectlyInAFolderNamedMusic) {
  struct Case {
    const char* relpath;
    int id;  // -1: not a track
  };
  // Backslashes part folders as slashes do. In FF.end.Ogg the dot after the digits starts free
  // text before the extension.
  const Case cases[] = {
      {"music/0A.ogg", 0x0A},
      {"Music/1a - tema.OGG", 0x1A},
      {"pack/MUSIC/05_boss.ogg", 0x05},
      {"hd\\music\\FF.end.Ogg", 0xFF},
      {"music/0a .ogg", 0x0A},
      {"musics/0A.ogg", -1},       // the folder must be named music exactly
      {"music/sub/0A.ogg", -1},    // ... and be the file's own folder
      {"mymusic/0A.ogg", -1},
      {"0A.ogg", -1},              // no folder at all
      {"music/A.ogg", -1},         // two hex digits
      {"music/0G_x.ogg", -1},
      {"music/0Ax.ogg", -1},       // a third character of space, - . or _
      {"music/0A.og", -1},
      {"music/0A_x.mp3", -1},
      {"music/.ogg", -1},
      {"music/0A", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relpath);
    std::string base;
    int id = -1;
    // The second call reads the base name that the first one fills in, so their order matters; &&
    // keeps it from running on a refused path.
    const bool track = music::music_folder_file(c.relpath, &base) && music::track_number(base, &id);
    EXPECT_EQ(track ? id : -1, c.id);
  }
  std::string base;
  ASSERT_TRUE(music::music_folder_file("Pack/Music/1a - Tema.OGG", &base));
  EXPECT_EQ(base, "1a - Tema.OGG") << "the name keeps its case";
}

struct JsonCase {
  const char* what;
  std::string text;
  int id;
  bool has;
  TrackSettings expected;
};

// A start or end of -1 means not given. The loop argument has three states: negative is not given,
// 0 is false and above 0 is true. When it is not given, s.loop still becomes true, a value the
// test leaves unchecked.
TrackSettings settings(int64_t start, int64_t end, int loop, float volume) {
  TrackSettings s;
  s.loop_start = start;
  s.loop_end = end;
  s.loop_set = loop >= 0;
  s.loop = loop != 0;
  s.volume = volume;
  return s;
}
constexpr int kNoLoop = -1;

TEST(MusicJson, EntriesAndTheirFields) {
  // The start of 5 is readable, but with no closing brace after it the whole entry is dropped, its
  // first field included.
  const std::string body_without_brace = "\"0E\": {\"loop_start\": 5, " + std::string(100000, ' ') + "x";
  // A body runs to the first closing brace: in the nested case it ends after "x": 1, so the
  // loop_start of 3 lies outside it. Entries for one key add up: for 05 the later one changes the
  // end from 10 to 20 and the volume stays 0.5. A number past 64 bits counts as absent, which is
  // why 11 keeps its start of 3.
  const JsonCase cases[] = {
      {"all four fields", R"({"0A": {"loop_start": 44100, "loop_end": 88200, "loop": false, "volume": 0.75}})",
       0x0A, true, settings(44100, 88200, 0, 0.75f)},
      {"keys in either case", R"({"1a": {"loop": true}})", 0x1A, true, settings(-1, -1, 1, 1.0f)},
      {"any whitespace", "\"0B\"\n:\t{ \"loop_end\" :\r\n -5 \f}", 0x0B, true, settings(-1, -5, kNoLoop, 1.0f)},
      {"a later entry changes only what it names",
       R"({"05": {"volume": 0.5, "loop_end": 10}, "05": {"loop_end": 20}})", 0x05, true,
       settings(-1, 20, kNoLoop, 0.5f)},
      {"the first usable value of a field", R"({"06": {"loop_end": "x", "loop_end": 7}})", 0x06, true,
       settings(-1, 7, kNoLoop, 1.0f)},
      {"loop is not loop_start", R"({"07": {"loop_start": 5}})", 0x07, true, settings(5, -1, kNoLoop, 1.0f)},
      {"a quoted flag is no flag", R"({"08": {"loop": "false"}})", 0x08, true, settings(-1, -1, kNoLoop, 1.0f)},
      {"the flag's word is enough", R"({"09": {"loop": falsely}})", 0x09, true, settings(-1, -1, 0, 1.0f)},
      {"a nested object ends the body", R"({"0C": {"a": {"x": 1}, "loop_start": 3}})", 0x0C, true,
       settings(-1, -1, kNoLoop, 1.0f)},
      {"entries wherever they stand", R"(garbage "0D" : {"loop_start": 12} more)", 0x0D, true,
       settings(12, -1, kNoLoop, 1.0f)},
      {"no closing brace", body_without_brace, 0x0E, false, TrackSettings{}},
      {"no hex key", R"({"0G": {"loop": false}})", 0x00, false, TrackSettings{}},
      {"three digits", R"({"0AB": {"loop": false}})", 0x0A, false, TrackSettings{}},
      {"no colon", R"({"0F" {"loop": false}})", 0x0F, false, TrackSettings{}},
      {"largest loop points", R"({"10": {"loop_start": 9223372036854775807, "loop_end": -9223372036854775808}})",
       0x10, true, settings(INT64_MAX, INT64_MIN, kNoLoop, 1.0f)},
      {"loop points past 64 bits are not given",
       R"({"11": {"loop_start": 3}, "11": {"loop_start": 9223372036854775808, "loop_end": -99999999999999999999}})",
       0x11, true, settings(3, -1, kNoLoop, 1.0f)},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.what);
    // New arrays for each case, since the parser adds to what they already hold. The index is the
    // key's value, 0 to 255.
    TrackSettings s[256];
    bool has[256] = {};
    music::parse_music_json(c.text, s, has);
    EXPECT_EQ(has[c.id], c.has);
    EXPECT_EQ(s[c.id].loop_start, c.expected.loop_start);
    EXPECT_EQ(s[c.id].loop_end, c.expected.loop_end);
    EXPECT_EQ(s[c.id].loop_set, c.expected.loop_set);
    if (c.expected.loop_set) {
      EXPECT_EQ(s[c.id].loop, c.expected.loop);
    }
    EXPECT_FLOAT_EQ(s[c.id].volume, c.expected.volume);
    // Counting all entries catches one filed under a wrong number, for example "0AB" read as AB,
    // which a look at the expected index would miss.
    int entries = 0;
    for (bool h : has) entries += h;
    EXPECT_EQ(entries, c.has ? 1 : 0);
  }
}

TEST(MusicJson, VolumeIsAnUnsignedDecimal) {
  struct Case {
    const char* value;
    float volume;  // 1.0: not given
  };
  // Reading stops at the first character that does not fit: 3e2 gives 3 and 1.2.3 gives 1.2. A
  // sign in front makes the value unusable, so the default of 1 stays.
  const Case cases[] = {
      {"1.5", 1.5f}, {".25", 0.25f}, {"2.", 2.0f}, {"3e2", 3.0f},  {"0", 0.0f},
      {"-1", 1.0f},  {"+1", 1.0f},   {"x", 1.0f},  {"1.2.3", 1.2f},
      // Past a float: not given, rather than infinity.
      {"1000000000000000000000000000000000000000", 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TrackSettings s[256];
    bool has[256] = {};
    music::parse_music_json(std::string("{\"20\": {\"volume\": ") + c.value + "}}", s, has);
    // An unusable volume does not undo the entry; it counts, with its defaults.
    EXPECT_TRUE(has[0x20]);
    EXPECT_FLOAT_EQ(s[0x20].volume, c.volume);
  }
}

TEST(MusicJson, ALongTextWithoutClosingBraceEndsTheScan) {
  // Entries before it still count; the open one and anything after do not.
  std::string text = R"({"01": {"loop": false}, "02": {)";
  // 4 << 20 is 4,194,304 characters without a brace. Once the search from "02" has reached the end
  // in vain, no later entry can find a closing brace either, so the scan can stop there.
  text += std::string(4 << 20, 'a');
  text += R"( "03": )";
  TrackSettings s[256];
  bool has[256] = {};
  music::parse_music_json(text, s, has);
  EXPECT_TRUE(has[0x01]);
  EXPECT_FALSE(has[0x02]);
  EXPECT_FALSE(has[0x03]);
}

TEST(MusicComments, LoopTagsByKeyInAnyCase) {
  struct Case {
    std::vector<const char*> comments;
    LoopTags expected;
  };
  // Expected values are start, length and end, with -1 for not given. An empty LOOPEND= gives 0,
  // while a number past 64 bits leaves the earlier 5 in place. Blanks before a number are skipped
  // and text after it is ignored, but a blank before the key makes it a different key.
  const Case cases[] = {
      {{"LOOPSTART=1000", "LOOPLENGTH=5000"}, {1000, 5000, -1}},
      {{"loopstart=  42", "LoopEnd=77abc"}, {42, -1, 77}},
      {{"LOOPSTART=-7"}, {-7, -1, -1}},
      {{"LOOPEND="}, {-1, -1, 0}},                      // nothing readable is 0
      {{"LOOPSTART=1", "LOOPSTART=2"}, {2, -1, -1}},    // the later one counts
      {{"LOOPSTART=5", "LOOPSTART=99999999999999999999"}, {5, -1, -1}},  // past 64 bits: not given
      {{"LOOPSTART", " LOOPSTART=3", "TITLE=1", "LOOP_START=4"}, {-1, -1, -1}},
  };
  for (const Case& c : cases) {
    LoopTags tags;
    // The comments go into one set of tags in their order, which is what lets a later tag replace
    // an earlier one.
    for (const char* comment : c.comments) music::read_loop_comment(comment, tags);
    SCOPED_TRACE(c.comments.front());
    EXPECT_EQ(tags.start, c.expected.start);
    EXPECT_EQ(tags.length, c.expected.length);
    EXPECT_EQ(tags.end, c.expected.end);
  }
}

TEST(MusicLoops, SettingsThenCommentsCheckedAgainstTheLength) {
  struct Case {
    const char* what;
    TrackSettings settings;
    LoopTags tags;
    int64_t length;
    music::Loop expected;
  };
  // A length counts from the comments' own start: 1,000 + 5,000 = 6,000, even where music.json
  // puts the start at 44,100. An end before the start or past the stream turns into 0, the
  // stream's end. A loop under 1,024 frames first loses its end; if the rest of the stream is too
  // short as well, as with 100,000 - 99,000 = 1,000 frames, looping is switched off. INT64_MAX - 1
  // + 5 would overflow, so that end is dropped.
  const Case cases[] = {
      {"nothing given: the whole stream", {}, {}, 100000, {true, 0, 0}},
      {"start and length", {}, {1000, 5000, -1}, 100000, {true, 1000, 6000}},
      {"an end before the start loops to the stream's end", {}, {1000, -1, 500}, 100000, {true, 1000, 0}},
      {"an end past the stream is dropped", {}, {1000, -1, 20000}, 10000, {true, 1000, 0}},
      {"a start past the stream becomes 0", {}, {20000, -1, -1}, 10000, {true, 0, 0}},
      {"both past the stream", {}, {20000, -1, 30000}, 10000, {true, 0, 0}},
      // The comments' end (6000) falls before music.json's start: the track
      // plays once through from the start.
      {"music.json before the comments", settings(44100, -1, 0, 1.0f), {1000, 5000, -1}, 100000,
       {false, 44100, 0}},
      {"an end of 0 in music.json is the stream's end", settings(-1, 0, kNoLoop, 1.0f), {-1, -1, 500}, 100000,
       {true, 0, 0}},
      {"a negative start in music.json is not given", settings(-5, -1, kNoLoop, 1.0f), {300, -1, -1}, 100000,
       {true, 300, 0}},
      {"a length without a start", {}, {-1, 5000, -1}, 100000, {true, 0, 0}},
      {"LOOPEND 1024", {}, {-1, -1, 1024}, 100000, {true, 0, 1024}},
      {"unknown length keeps the points", {}, {100, -1, 1300}, 0, {true, 100, 1300}},
      // A seek every few frames would cost more than the buffer's time.
      {"a loop of 1,023 frames runs to the stream's end", {}, {5000, 1023, -1}, 100000, {true, 5000, 0}},
      {"a loop of one frame", {}, {-1, -1, 1}, 100000, {true, 0, 0}},
      {"a rest of the stream shorter than 1,024 frames does not loop", {}, {99000, 1, -1}, 100000,
       {false, 99000, 0}},
      {"a stream shorter than 1,024 frames plays once", {}, {}, 1000, {false, 0, 0}},
      {"... but so long it loops", {}, {}, 1024, {true, 0, 0}},
      {"a start and length past 64 bits", {}, {INT64_MAX - 1, 5, -1}, 0, {true, INT64_MAX - 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const music::Loop loop = music::resolve_loop(c.settings, c.tags, c.length);
    EXPECT_EQ(loop.loop, c.expected.loop);
    EXPECT_EQ(loop.start, c.expected.start);
    EXPECT_EQ(loop.end, c.expected.end);
  }
}

}  // namespace
