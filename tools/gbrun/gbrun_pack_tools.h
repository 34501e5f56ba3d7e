// gbrun's tools for pack authors, as the host runs them: tile dumps written
// as files every frame, a scene written at a frame, sprite poses recorded
// over a span of frames. Files go under the mods folder of --mods (else the
// working folder).
#pragma once
#include <cstdint>
#include <string>

struct GbrunPackTools {
    bool dump_tiles = false;
    uint64_t scene_at = 0;  // 0: none
    uint64_t rec_from = 0;  // --sprite-rec A-B, frames counted from 1; 0: none
    uint64_t rec_to = 0;
    // Run state.
    bool scene_for_recorder = false;
    bool scene_taken = false;
    uint64_t dumps_written = 0;
    int sheet = -1;
};

// "A-B" with 1 <= A <= B.
bool gbrun_parse_frame_span(const char* text, uint64_t* from, uint64_t* to);

// Switches the renderer's dump queue on when dumping.
void gbrun_pack_tools_start(GbrunPackTools* tools);
// Before frame `frames_run + 1`: asks for the captures it needs.
void gbrun_pack_tools_before_frame(GbrunPackTools* tools, uint64_t frames_run);
// After frame `frames_run`: writes up to 128 dumps like the host, writes or
// records a ready scene, and ends the recording after its last frame.
void gbrun_pack_tools_after_frame(GbrunPackTools* tools, uint64_t frames_run);
// At the end of the run: writes every dump left and ends a recording.
void gbrun_pack_tools_finish(GbrunPackTools* tools);
