/*
 * Drives tile dumps, single scene captures and sprite recording around the frames of a run. The
 * before-frame call requests a capture and the after-frame call collects it, with
 * scene_for_recorder telling the second whether the scene goes to the recorder or to a file. For
 * frame 10 the first is given frames_run 9 and the second 10.
 */
#include "tools/gbrun/gbrun_pack_tools.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mods/hd_pack_io.h"
#include "ppu/ppu_native.h"

namespace {

bool parse_frame(const char* text, const char* end, uint64_t* out) {
    if (text == end || *text < '0' || *text > '9') return false;
    uint64_t v = 0;
    for (const char* p = text; p != end; ++p) {
        // The bound is tested before multiplying, so v * 10 + 9 cannot wrap; the largest number
        // accepted is 18446744073709551609.
        if (*p < '0' || *p > '9' || v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + uint64_t(*p - '0');
    }
    *out = v;
    return true;
}

bool recording_frame(const GbrunPackTools* t, uint64_t frame) {
    return t->rec_from && frame >= t->rec_from && frame <= t->rec_to;
}

}  // namespace

bool gbrun_parse_frame_span(const char* text, uint64_t* from, uint64_t* to) {
    const char* dash = text ? std::strchr(text, '-') : nullptr;
    if (!dash) return false;
    uint64_t a = 0, b = 0;
    // The first dash splits the text, so "3-5-7" leaves "5-7" as the second number and is refused,
    // as is "3-".
    if (!parse_frame(text, dash, &a) || !parse_frame(dash + 1, dash + std::strlen(dash), &b)) return false;
    if (a < 1 || b < a) return false;
    *from = a;
    *to = b;
    return true;
}

void gbrun_pack_tools_start(GbrunPackTools* t) {
    if (t->dump_tiles) ppu_native_set_tile_dump(true);
}

void gbrun_pack_tools_before_frame(GbrunPackTools* t, uint64_t frames_run) {
    const uint64_t next = frames_run + 1;
    if (recording_frame(t, next)) {
        // The recorder starts once, ahead of the capture request for the span's first frame.
        if (next == t->rec_from) hd_pack_io_sprite_rec_start();
        ppu_native_request_scene_capture();
        t->scene_for_recorder = true;
    } else if (t->scene_at && next == t->scene_at) {
        ppu_native_request_scene_capture();
    }
}

void gbrun_pack_tools_after_frame(GbrunPackTools* t, uint64_t frames_run) {
    if (t->dump_tiles) t->dumps_written += uint64_t(hd_pack_io_flush_dumps(128));
    if (const PPUNativeScene* scene = ppu_native_take_scene()) {
        if (t->scene_for_recorder) {
            hd_pack_io_sprite_rec_feed(scene);
        } else {
            t->scene_taken = true;
            std::printf("scene frame=%llu width=%u height=%u tiles=%u\n", static_cast<unsigned long long>(frames_run),
                        scene->width, scene->height, scene->tile_count);
            hd_pack_io_write_scene(scene);
        }
    }
    // Cleared even when no scene came, so a later scene_at capture is not fed to the recorder.
    t->scene_for_recorder = false;
    if (hd_pack_io_sprite_rec_active() && frames_run >= t->rec_to) t->sheet = hd_pack_io_sprite_rec_stop();
}

void gbrun_pack_tools_finish(GbrunPackTools* t) {
    if (t->dump_tiles) t->dumps_written += uint64_t(hd_pack_io_flush_dumps(INT_MAX));
    // A recording is still active here when the run ended before rec_to.
    if (hd_pack_io_sprite_rec_active()) t->sheet = hd_pack_io_sprite_rec_stop();
}
