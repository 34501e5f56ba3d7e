// music.json: any text scans in time linear in its length and writes only
// the settings of the songs it names.
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "mods/music_replace_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  music::TrackSettings settings[256];
  bool has[256] = {};
  music::parse_music_json(std::string_view(reinterpret_cast<const char*>(data), size), settings, has);
  const music::TrackSettings defaults;
  for (int id = 0; id < 256; ++id) {
    // Slots the parser flagged may hold anything it read. The rest must still equal a
    // default-constructed TrackSettings, so a value stored without its flag stops the run.
    if (has[id]) continue;
    FUZZ_CHECK(settings[id].loop_start == defaults.loop_start && settings[id].loop_end == defaults.loop_end);
    FUZZ_CHECK(!settings[id].loop_set && settings[id].volume == defaults.volume);
  }
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  // Besides one well-formed text, these hold the same hex digits in both cases ("1a", "1A"), a
  // fraction with no leading digit, a key with no braces around it, and an object nested before
  // loop_start in a text whose outer brace never closes.
  const std::string texts[] = {
      R"({"0A": {"loop_start": 44100, "loop_end": 88200, "loop": false, "volume": 0.75}})",
      R"({"1a": {"loop": true}, "1A": {"volume": .5}, "FF": {"loop_end": -1}})",
      "\"0B\"\n:\t{ \"loop_end\" :\r\n -5 }",
      R"({"0C": {"a": {"x": 1}, "loop_start": 3}, "0D": {"volume": 1e3})",
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (const std::string& t : texts) seeds.emplace_back(t.begin(), t.end());
  return seeds;
}
