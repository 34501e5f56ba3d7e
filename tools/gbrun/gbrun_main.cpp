// gbrun [options] IMAGE: runs a cartridge image headless.
// Exit status: 0 pass (or a finished run without --expect), 1 fail or frame
// limit without a verdict, 2 bad arguments or an image that cannot be loaded.
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "extensions/differential.h"
#include "mods/hd_pack_io.h"
#include "ppu/ppu.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt_hash.h"
#include "tools/gbrun/gbrun_frame_png.h"
#include "tools/gbrun/gbrun_memory.h"
#include "tools/gbrun/gbrun_module.h"
#include "tools/gbrun/gbrun_pack_tools.h"
#include "tools/gbrun/gbrun_port.h"
#include "tools/translator/entry_list.h"
#include "tools/gbrun/gbrun_session.h"
#include "tools/gbrun/gbrun_wav.h"

namespace {

// Everything the command line can set. The defaults describe a plain run; parse_arguments fills
// the rest and rejects combinations that cannot work, so main does not check them again.
struct Options {
    std::string image;
    int model = -1;  // -1: from the header
    uint64_t frames = 3600;
    GbrunExpect expect = GbrunExpect::none;
    bool serial = false;
    bool bench = false;
    std::string frame_out;  // PNG of the last picture, when set
    int audio = -1;  // -1: on with --bench (a player always has sound), else off
    std::string audio_out;
    bool diff = false;
    bool diff_every_step = false;
    std::string input_script;
    std::string entry_trace;
    bool frame_records = false;
    GBExactPaths exact_paths = {};  // switched on for the run
    std::string data_mod;
    std::string mods_base;  // base folder whose mods/ packs are loaded, when set
    GbrunPackTools pack_tools;
    std::vector<GbrunPeek> peeks;
    bool peek_original = false;
    std::string port_module;
    std::string port_state;
    std::string capture;
    int renderer = 0;  // native renderer mode: 0 dot, 1 native, 2 compare
    // 1 to 4, held to that range by the --hd-scale entry. Above 1, --frame-out writes the HD
    // picture instead of the plain one.
    int hd_scale = 1;
    bool hd_check = false;
    bool widescreen = false;
    int widescreen_fade = 65;  // percent, 0 off
    bool tile_dump = false;
};

// One row of the option table, used both for parsing and for the help text. For a switch, apply
// gets a null value; when value_name is set, parse_arguments guarantees a non-null one, so the
// callbacks compare it without a check.
struct OptionSpec {
    const char* name;
    const char* value_name;  // null: a switch without a value
    const char* help;
    // Returns false with a message in `error` when the value is not acceptable.
    std::function<bool(Options&, const char* value, std::string* error)> apply;
};

// Parses a whole decimal number. Empty text, trailing characters ("12x") and overflow all give
// false, and *out is written only on success, so a caller's default survives a bad value.
bool parse_count(const char* text, uint64_t* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so an old error
    // would otherwise look like a new one.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    // The minus test is needed because strtoull accepts "-1" and wraps it to 18446744073709551615.
    if (errno || *end || text[0] == '-') return false;
    *out = v;
    return true;
}

// One entry per option; new options are added here.
const std::vector<OptionSpec>& option_table() {
    // Built on the first call and kept for the whole run, so the pointers that parse_arguments
    // takes into it stay valid.
    static const std::vector<OptionSpec> table = {
        {"--model", "dmg|cgb", "machine model (default: from header byte 0x143)",
         [](Options& o, const char* v, std::string* e) {
             // strcmp returns 0 on a match, hence the negation here and in the other entries that
             // choose between words.
             if (!std::strcmp(v, "dmg")) o.model = 0;
             else if (!std::strcmp(v, "cgb")) o.model = 1;
             else { *e = std::string("--model takes dmg or cgb, not '") + v + "'"; return false; }
             return true;
         }},
        {"--frames", "N", "stop after N frames (default 3600)",
         [](Options& o, const char* v, std::string* e) {
             // Parsed straight into the option, which is fine because parse_count leaves it alone
             // on failure. Zero is accepted.
             if (parse_count(v, &o.frames)) return true;
             *e = std::string("--frames takes a whole number, not '") + v + "'";
             return false;
         }},
        {"--expect", "blargg|mooneye|breakpoint", "verdict from the test ROM's own report",
         [](Options& o, const char* v, std::string* e) {
             if (!std::strcmp(v, "blargg")) o.expect = GbrunExpect::blargg;
             else if (!std::strcmp(v, "mooneye")) o.expect = GbrunExpect::mooneye;
             else if (!std::strcmp(v, "breakpoint")) o.expect = GbrunExpect::breakpoint;
             else { *e = std::string("--expect takes blargg, mooneye or breakpoint, not '") + v + "'"; return false; }
             return true;
         }},
        {"--serial", nullptr, "echo serial output to standard output",
         [](Options& o, const char*, std::string*) { o.serial = true; return true; }},
        {"--audio", nullptr, "emulate the sound unit (off by default, on with --bench)",
         [](Options& o, const char*, std::string*) { o.audio = 1; return true; }},
        {"--no-audio", nullptr, "leave the sound unit out (also with --bench)",
         [](Options& o, const char*, std::string*) { o.audio = 0; return true; }},
        {"--audio-out", "FILE.wav", "emulate sound and write its samples as 16-bit stereo WAV",
         [](Options& o, const char* v, std::string*) { o.audio_out = v; return true; }},
        {"--bench", nullptr, "run without a verdict and print the speed (with sound unless --no-audio)",
         [](Options& o, const char*, std::string*) { o.bench = true; return true; }},
        {"--frame-out", "FILE.png", "write the picture shown at the end of the run",
         [](Options& o, const char* v, std::string*) { o.frame_out = v; return true; }},
        {"--diff", nullptr, "run generated code and the interpreter side by side for --frames",
         [](Options& o, const char*, std::string*) { o.diff = true; return true; }},
        {"--diff-every-step", nullptr, "with --diff: compare the memories after every step",
         [](Options& o, const char*, std::string*) { o.diff_every_step = true; return true; }},
        {"--input", "SCRIPT", "joypad input script (F10:S:5,C70000:A:100); outside --diff applied at frame starts",
         [](Options& o, const char* v, std::string*) { o.input_script = v; return true; }},
        {"--frame-records", nullptr, "print a line of machine state and memory hashes after every frame",
         [](Options& o, const char*, std::string*) { o.frame_records = true; return true; }},
        {"--split-ticks", nullptr, "commit every cycle split on its own (the exact slow path of merged commits)",
         [](Options& o, const char*, std::string*) { o.exact_paths.split_ticks = true; return true; }},
        {"--exact", nullptr, "take every exact slow path in place of its shortcut (to check the shortcuts)",
         [](Options& o, const char*, std::string* e) { return gbrt_exact_enable("all", &o.exact_paths, e); }},
        {"--exact-paths", "NAME,...", "take the named exact slow paths (an unknown name is refused with the known ones)",
         [](Options& o, const char* v, std::string* e) { return gbrt_exact_enable(v, &o.exact_paths, e); }},
        {"--renderer", "dot|native|compare", "picture renderer (default dot; compare checks native against dot)",
         [](Options& o, const char* v, std::string* e) {
             if (!std::strcmp(v, "dot")) o.renderer = 0;
             else if (!std::strcmp(v, "native")) o.renderer = 1;
             else if (!std::strcmp(v, "compare")) o.renderer = 2;
             else { *e = std::string("--renderer takes dot, native or compare, not '") + v + "'"; return false; }
             return true;
         }},
        {"--hd-scale", "1-4", "draw the native renderer's HD picture at this scale (--frame-out writes it)",
         [](Options& o, const char* v, std::string* e) {
             uint64_t n = 0;
             // n is tested as 64 bits before the cast, so a huge number is refused rather than cut
             // down to something in range.
             if (parse_count(v, &n) && n >= 1 && n <= 4) {
                 o.hd_scale = static_cast<int>(n);
                 return true;
             }
             *e = std::string("--hd-scale takes 1 to 4, not '") + v + "'";
             return false;
         }},
        {"--hd-check", nullptr, "check the HD picture against the plain one and print the figures",
         [](Options& o, const char*, std::string*) { o.hd_check = true; return true; }},
        {"--widescreen", nullptr, "draw the 256x144 widescreen picture (--frame-out writes it)",
         [](Options& o, const char*, std::string*) { o.widescreen = true; return true; }},
        {"--widescreen-fade", "PERCENT", "darken the widescreen sides towards the edges by PERCENT (default 65, 0 off)",
         [](Options& o, const char* v, std::string* e) {
             uint64_t n = 0;
             // Both ends are allowed: 0 turns the fade off in main, and 100 becomes an amount of
             // 1.0.
             if (parse_count(v, &n) && n <= 100) {
                 o.widescreen_fade = static_cast<int>(n);
                 return true;
             }
             *e = std::string("--widescreen-fade takes 0 to 100, not '") + v + "'";
             return false;
         }},
        {"--tile-dump", nullptr, "queue every tile the native renderer shows first, take the queue every frame",
         [](Options& o, const char*, std::string*) { o.tile_dump = true; return true; }},
        {"--entry-trace", "FILE", "write every entry point reached, for the translator",
         [](Options& o, const char* v, std::string*) { o.entry_trace = v; return true; }},
        {"--data-mod", "FILE", "lay the data mod's replacement bytes over the image for every read",
         [](Options& o, const char* v, std::string*) { o.data_mod = v; return true; }},
        {"--mods", "DIR", "load the HD tile packs of DIR/mods before the first frame",
         [](Options& o, const char* v, std::string*) { o.mods_base = v; return true; }},
        {"--dump-tiles", nullptr, "write every tile the native renderer shows as mods/dump/<kind>_<key>.png",
         [](Options& o, const char*, std::string*) { o.pack_tools.dump_tiles = true; return true; }},
        {"--scene-at", "N", "write frame N (or the next frame drawn whole) as a scene in mods/scenes",
         [](Options& o, const char* v, std::string* e) {
             // Frame numbers start at 1 because a scene_at of 0 means that no scene was asked for,
             // both in the checks below and in main.
             if (parse_count(v, &o.pack_tools.scene_at) && o.pack_tools.scene_at >= 1) return true;
             *e = std::string("--scene-at takes a frame number from 1, not '") + v + "'";
             return false;
         }},
        {"--sprite-rec", "A-B", "record sprite poses from frame A to B and write the sheet in mods/scenes",
         [](Options& o, const char* v, std::string* e) {
             // The span also starts at 1, so a rec_from of 0 can stand for no recording.
             if (gbrun_parse_frame_span(v, &o.pack_tools.rec_from, &o.pack_tools.rec_to)) return true;
             *e = std::string("--sprite-rec takes two frame numbers A-B with 1 <= A <= B, not '") + v + "'";
             return false;
         }},
        {"--peek", "SPACE:BANK:ADDR:LEN", "after the run print LEN bytes of game memory (address hex; repeatable)",
         [](Options& o, const char* v, std::string* e) {
             // Parsed into a local first, so a refused value leaves no half-filled entry in the
             // list. Repeating the option appends another.
             GbrunPeek peek;
             if (!gbrun_parse_peek(v, &peek, e)) return false;
             o.peeks.push_back(peek);
             return true;
         }},
        {"--peek-original", nullptr, "with --peek: read the image past the data mod",
         [](Options& o, const char*, std::string*) { o.peek_original = true; return true; }},
        {"--port-module", "MOD.so", "attach the port module built for this image (input, update, render per frame)",
         [](Options& o, const char* v, std::string*) { o.port_module = v; return true; }},
        {"--port-state", "FILE.json", "with --port-module: write the port state after the run",
         [](Options& o, const char* v, std::string*) { o.port_state = v; return true; }},
        {"--capture", "FILE", "write the presentation capture of the last frame",
         [](Options& o, const char* v, std::string*) { o.capture = v; return true; }},
    };
    return table;
}

// Prints the help from the option table, so a new entry shows up here without further work.
void usage(FILE* out) {
    std::fprintf(out, "usage: gbrun [options] IMAGE\n");
    for (const OptionSpec& spec : option_table()) {
        std::string left = spec.name;
        if (spec.value_name) left += std::string(" ") + spec.value_name;
        // The left column is padded to 36 characters. "--expect blargg|mooneye|breakpoint" takes
        // 34 and still lines up; longer text pushes its help to the right.
        std::fprintf(out, "  %-36s %s\n", left.c_str(), spec.help);
    }
}

// Returns false with a message on bad arguments.
bool parse_arguments(int argc, char** argv, Options* o, std::string* error) {
    // Each round handles either the image name or one option together with its value. Combinations
    // are checked only after the loop, so the order of options on the command line does not
    // matter.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // A lone "-" counts as an image name, not as an option.
        if (arg[0] != '-' || !arg[1]) {
            if (!o->image.empty()) {
                *error = std::string("more than one image given ('") + o->image + "', '" + arg + "')";
                return false;
            }
            o->image = arg;
            continue;
        }
        const OptionSpec* found = nullptr;
        for (const OptionSpec& spec : option_table()) {
            // Names must match in full: there are no abbreviations and no "--frames=10" form.
            if (!std::strcmp(spec.name, arg)) found = &spec;
        }
        if (!found) {
            *error = std::string("unknown option ") + arg;
            return false;
        }
        const char* value = nullptr;
        if (found->value_name) {
            // Whatever follows is taken as the value, even if it looks like an option: "--frames
            // --diff" hands "--diff" to parse_count, which refuses it.
            if (i + 1 >= argc) {
                *error = std::string(arg) + " needs a value (" + found->value_name + ")";
                return false;
            }
            // Steps past the value so that the loop does not read it as the next argument.
            value = argv[++i];
        }
        // Given twice, an option with a single value keeps the later one, since apply simply
        // assigns again.
        if (!found->apply(*o, value, error)) return false;
    }
    if (o->image.empty()) {
        *error = "no image given";
        return false;
    }
    // main returns straight from the side-by-side run, before any verdict, speed line or entry
    // list is produced. The same holds for the other --diff checks below.
    if (o->diff && (o->bench || o->expect != GbrunExpect::none || !o->entry_trace.empty())) {
        *error = "--diff runs on its own; it cannot be combined with --bench, --expect or --entry-trace";
        return false;
    }
    if (o->diff && !o->peeks.empty()) {
        *error = "--peek reads the machine after a plain run; it cannot be combined with --diff";
        return false;
    }
    if (o->diff && (!o->port_module.empty() || !o->capture.empty())) {
        *error = "--port-module and --capture take a plain run; they cannot be combined with --diff";
        return false;
    }
    // Without a module there would be no port state to write.
    if (!o->port_state.empty() && o->port_module.empty()) {
        *error = "--port-state needs --port-module";
        return false;
    }
    if (o->audio == 0 && !o->audio_out.empty()) {
        *error = "--no-audio leaves no samples for --audio-out";
        return false;
    }
    // Only the undecided -1 is replaced here, so an explicit --no-audio still wins over --bench.
    // With neither option given, --audio-out alone turns the sound unit on, as it needs samples to
    // write.
    if (o->audio < 0) o->audio = o->bench || !o->audio_out.empty() ? 1 : 0;
    const GbrunPackTools& t = o->pack_tools;
    // scene_at and rec_from count as given when they are not 0. Renderer 0 is the dot renderer,
    // which has no tiles to hand over, so modes 1 and 2 pass.
    if ((o->tile_dump || t.dump_tiles || t.scene_at || t.rec_from) && (o->renderer == 0 || o->diff)) {
        *error = "--tile-dump, --dump-tiles, --scene-at and --sprite-rec need the native renderer (--renderer native or compare) and no --diff";
        return false;
    }
    // Both options would empty the same queue of tiles.
    if (o->tile_dump && t.dump_tiles) {
        *error = "--tile-dump only counts the tiles that --dump-tiles writes; give one of them";
        return false;
    }
    if (t.scene_at && t.rec_from) {
        *error = "--scene-at and --sprite-rec both take the scene capture; give one of them";
        return false;
    }
    // A scale of 1 is the default and passes with the dot renderer; 2 to 4 or the check need the
    // native one.
    if ((o->hd_scale > 1 || o->hd_check) && o->renderer == 0) {
        *error = "--hd-scale and --hd-check need the native renderer (--renderer native or compare)";
        return false;
    }
    if (o->diff && (o->hd_scale > 1 || o->hd_check || !o->mods_base.empty())) {
        *error = "--diff compares the machines, not HD pictures; it cannot be combined with --hd-scale, "
                 "--hd-check or --mods";
        return false;
    }
    if (o->diff && o->widescreen) {
        *error = "--diff compares the machines, not pictures; it cannot be combined with --widescreen";
        return false;
    }
    if (o->bench && o->expect != GbrunExpect::none) {
        *error = "--bench runs without a verdict; it cannot be combined with --expect";
        return false;
    }
    return true;
}

// File scope, because the sample callback carries no pointer of its own through which the writer
// could be reached.
GbrunWav s_wav;
void on_audio_sample(GBContext*, int16_t left, int16_t right) { gbrun_wav_add(&s_wav, left, right); }

// Null unless --input was given; before_frame tests it before touching the joypad.
GBDiffInputScript* s_input;
uint8_t s_input_state[2] = {0xFF, 0xFF};   // what the game sees
uint8_t s_script_state[2] = {0xFF, 0xFF};  // what the script holds
// Its library member stays null without --port-module, which after_frame uses as the test for an
// attached module.
GbrunPort s_port;
// Works out the buttons for the coming frame and decides who receives them. The port module is
// asked first; if it takes the input the game sees nothing pressed, otherwise the script is
// applied to the game as usual.
void apply_input(GbrunSession* s) {
    uint8_t held[2];
    // Both the frame number and the cycle count go in, because script entries may be timed by
    // either (F10 or C70000).
    gb_diff_input_script_state(s_input, s->frames_run, s->ctx->total_cycles, held);
    // The module gets the previous and the new state side by side, so s_script_state may be
    // updated only after this call.
    const bool taken = gbrun_port_hand_off(s->ctx, s_script_state, held);
    s_script_state[0] = held[0];
    s_script_state[1] = held[1];
    if (taken) {
        // Held by the port module: the game sees no button.
        s_input_state[0] = s_input_state[1] = 0xFF;
        // The joypad lines are active low, so 0xFF means no button held. The context's own copy is
        // reset along with the override bytes.
        s->ctx->last_joypad = 0xFF;
        return;
    }
    gb_diff_input_script_apply(s_input, s->frames_run, s->ctx, s_input_state);
}

// Optional extra step at the end of after_frame, set only for --frame-records.
void (*s_after_frame)(GbrunSession*) = nullptr;
// The session's cycle count when the current frame began, from which after_frame works out the
// frame's length.
uint64_t s_cycles_before = 0;
// Points at the pack tools inside main's options. It must be set before gbrun_run, as both frame
// hooks pass it on.
GbrunPackTools* s_pack_tools = nullptr;
// Runs ahead of each frame. The cycle count is noted first, then input is settled, so the frame
// starts with its buttons already in place.
void before_frame(GbrunSession* s) {
    s_cycles_before = s->cycles_run;
    if (s_input) apply_input(s);
    gbrun_pack_tools_before_frame(s_pack_tools, s->frames_run);
}

// Tile dumps taken without being written (--tile-dump).
uint64_t s_dumps_taken = 0;
// Tells take_collections to drain the queue; main switches on the renderer's side of it separately
// with the same option.
bool s_tile_dump = false;

// Empties the tile queue after each frame and counts the records without keeping them.
void take_collections(GbrunSession*) {
    if (s_tile_dump) {
        PPUNativeTileDump records[64];
        // Takes up to 64 records at a time until none are left. If 150 were waiting and each call
        // filled the array, the rounds would bring 64, 64 and 22, and a final 0 would end the
        // loop.
        for (int n; (n = ppu_native_take_tile_dumps(records, 64)) > 0;) s_dumps_taken += static_cast<uint64_t>(n);
    }
}

// The compare figures summed over the run: the renderer keeps the last
// frame's count only.
uint64_t s_frames_compared = 0;
// Pixels summed over every compared frame, printed as differing_pixels.
uint64_t s_differing_pixels = 0;

// Runs behind each frame: the port module first, then the tile queue, the compare figures and the
// pack tools. The frame record comes last, so it shows the state after all of these have run.
void after_frame(GbrunSession* s) {
    if (s_port.library) {
        // The difference is the length of this one frame, which fits 32 bits although the running
        // totals are 64 bits wide.
        gbrun_port_after_frame(s->ctx, s->frames_run, static_cast<uint32_t>(s->cycles_run - s_cycles_before));
    }
    take_collections(s);
    const PPUNativeCompareStats* stats = ppu_native_compare_stats_of(s->ctx);
    // The renderer's counter moves only when a frame was really compared. Without this test, a
    // frame that was skipped would add the previous frame's pixels a second time: 12 differing
    // pixels followed by one skipped frame would count as 24.
    if (stats->frames_compared != s_frames_compared) {
        s_frames_compared = stats->frames_compared;
        s_differing_pixels += stats->last_frame_differing_pixels;
    }
    gbrun_pack_tools_after_frame(s_pack_tools, s->frames_run);
    if (s_after_frame) s_after_frame(s);
}

// One line per frame: enough to tell two runs of one image apart.
void print_frame_record(GbrunSession* s) {
    GBContext* ctx = s->ctx;
    gb_sync(ctx);  // the controller's state as the bus would see it
    // The cast gives the type that %llX expects, whatever uint64_t is on the platform.
    auto h = [](const void* data, size_t size) { return (unsigned long long)gbrt_fnv1a64(data, size); };
    // Packs Z, N, H and C into one hex digit, the upper half of F. Z and C set gives 9, so with A
    // at 12 the line reads "af 129"; the lower half of F is always zero and is left out.
    unsigned flags = ctx->flag_z << 3 | ctx->flag_n << 2 | ctx->flag_h << 1 | ctx->flag_c;
    std::printf("frame %llu cycles %u %llu pc %04X sp %04X af %02X%X bc %04X de %04X hl %04X ime %u halted %u "
                "if %02X ie %02X io %016llX wram %016llX vram %016llX oam %016llX hram %016llX eram %016llX",
                (unsigned long long)s->frames_run, ctx->cycles, (unsigned long long)ctx->total_cycles, ctx->pc,
                ctx->sp, ctx->a, flags, ctx->bc, ctx->de, ctx->hl, ctx->ime, ctx->halted, ctx->io[0x0F],
                ctx->io[GB_IO_IE], h(ctx->io, 0x80), h(ctx->wram, 0x8000), h(ctx->vram, 0x4000), h(ctx->oam, 0xA0),
                h(ctx->hram, 0x7F), ctx->eram ? h(ctx->eram, ctx->eram_size) : 0ull);
    if (ctx->ppu) {
        // The widescreen buffer's address differs from run to run; its pixels count.
        PPUState* ppu = ctx->ppu;
        // Kept so that it can be put back right after the hash. Nothing that draws may run in
        // between, as the buffer is missing from the state for that moment.
        uint32_t* buffer = ppu->ws_buffer;
        ppu->ws_buffer = nullptr;
        std::printf(" ppu %016llX", h(ppu, sizeof(PPUState)));
        ppu->ws_buffer = buffer;
        // Four bytes per pixel, so 256 x 144 x 4 = 147456 bytes are hashed.
        if (buffer) std::printf(" wide %016llX", h(buffer, PPU_WIDESCREEN_WIDTH * PPU_SCREEN_HEIGHT * 4));
    }
    if (ctx->apu) {
        gbrt_audio_sync(ctx);  // the samples up to the frame's end, made
        std::printf(" apu %016llX", h(ctx->apu, sizeof(GBAudioState)));
    }
    std::printf("\n");
}

// Prints the closing figures of the HD check and of compare mode. The two are independent, so a
// run can print both, one or neither.
void print_renderer_figures(const GBContext* ctx, const Options& o) {
    if (o.hd_check) {
        const PPUNativeHdStats* hd = ppu_native_hd_stats_of(ctx);
        std::printf("hd_check frames=%llu differing_frames=%llu differing_subpixels=%llu\n",
                    static_cast<unsigned long long>(hd->frames_checked),
                    static_cast<unsigned long long>(hd->frames_with_differences),
                    static_cast<unsigned long long>(hd->differing_subpixels));
    }
    // Mode 2 is compare. The frame counts come from the renderer's own totals, while the pixel
    // count comes from the sum gathered in after_frame.
    if (o.renderer == 2) {
        const PPUNativeCompareStats* cmp = ppu_native_compare_stats_of(ctx);
        std::printf("compare frames=%llu differing_frames=%llu differing_pixels=%llu\n",
                    static_cast<unsigned long long>(cmp->frames_compared),
                    static_cast<unsigned long long>(cmp->frames_with_differences),
                    static_cast<unsigned long long>(s_differing_pixels));
    }
}

} // namespace

// Parses and checks everything first, then sets up the session, runs it, writes the requested
// results and closes down. A failure before the run returns 2 at once; after the run, failures
// change the status but the remaining outputs are still tried.
int main(int argc, char** argv) {
    Options options;
    std::string error;
    // Help is recognised only as the sole argument. Next to others, --help reaches the parser and
    // is refused as an unknown option.
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        usage(stdout);
        return 0;
    }
    if (!parse_arguments(argc, argv, &options, &error)) {
        std::fprintf(stderr, "gbrun: %s\n", error.c_str());
        usage(stderr);
        return 2;
    }
    std::vector<uint8_t> image;
    if (!gbrun_load_image(options.image, &image, &error)) {
        std::fprintf(stderr, "gbrun: %s\n", error.c_str());
        return 2;
    }
    // Asked before a session exists, so a mismatch between the image and the module leaves nothing
    // to undo.
    if (!gbrun_module_accepts(image, &error)) {
        std::fprintf(stderr, "gbrun: %s\n", error.c_str());
        return 2;
    }
    // --model wins; -1 falls back to the image's own header.
    const int image_model = options.model >= 0 ? options.model : gbrun_default_model(image);
    // These three settings take no context, so they are made ahead of the branch below and hold
    // for the side-by-side run too.
    ppu_native_set_mode(options.renderer);
    ppu_native_set_hd_scale(options.hd_scale);
    ppu_native_set_hd_check(options.hd_check);
    // Takes its own options and its own exit status. Everything after this block belongs to a
    // plain run.
    if (options.diff) {
        GbrunDiffOptions diff;
        diff.frames = options.frames;
        diff.model = image_model;
        diff.memory_every_step = options.diff_every_step;
        diff.input_script = options.input_script;
        diff.data_mod = options.data_mod;
        return gbrun_diff(image, diff);
    }
    GbrunSession session;
    session.expect = options.expect;
    session.echo_serial = options.serial;
    session.audio = options.audio == 1;
    if (!options.audio_out.empty()) {
        // The file is opened before the machine, so an unwritable path ends the run early. The
        // early exits that follow close it again.
        if (!gbrun_wav_open(&s_wav, options.audio_out, &error)) {
            std::fprintf(stderr, "gbrun: %s\n", error.c_str());
            return 2;
        }
        // Installed only once the file is open, so on_audio_sample has somewhere to write.
        session.audio_sample = on_audio_sample;
    }
    const int model = image_model;
    if (!gbrun_open(&session, image, model, &error)) {
        std::fprintf(stderr, "gbrun: %s\n", error.c_str());
        // The real error has already been printed, so the result of closing the file goes into a
        // string that nobody reads.
        std::string ignored;
        gbrun_wav_close(&s_wav, &ignored);
        return 2;
    }
    // Before any frame: a refused file stops the run before the program shows anything.
    if (!options.data_mod.empty() && !gbrun_load_data_mod(session.ctx, options.data_mod, &error)) {
        std::fprintf(stderr, "gbrun: %s\n", error.c_str());
        gbrun_close(&session);
        std::string ignored;
        gbrun_wav_close(&s_wav, &ignored);
        return 2;
    }
    // The loader prints its own "[HD]" lines, the status line last.
    if (!options.mods_base.empty()) {
        // The folder has to be set before loading, since the loader takes no path of its own.
        hd_pack_io_set_base_dir(options.mods_base.c_str());
        hd_pack_io_load_pack();
    }

    if (options.widescreen && session.ctx->ppu) {
        ppu_set_widescreen_enabled(session.ctx->ppu, true);
        // The default 65 becomes an amount of 0.65; at 0 the fade is switched off as well.
        ppu_set_widescreen_fade_enabled(session.ctx->ppu, options.widescreen_fade > 0);
        ppu_set_widescreen_fade_amount(session.ctx->ppu, options.widescreen_fade / 100.0f);
    }
    // Before any frame too: a module built for another image must not see one.
    if (!options.port_module.empty() &&
        !gbrun_port_open(&s_port, options.port_module, options.image, session.ctx, &error)) {
        std::fprintf(stderr, "gbrun: %s\n", error.c_str());
        gbrun_close(&session);
        std::string ignored;
        gbrun_wav_close(&s_wav, &ignored);
        return 2;
    }

    // Started before the first frame so that the entry points reached at startup are listed too.
    if (!options.entry_trace.empty() && !gb_entry_list_start(session.ctx, &error)) {
        std::fprintf(stderr, "gbrun: %s\n", error.c_str());
        gbrun_close(&session);
        return 2;
    }
    gbrt_exact = options.exact_paths;
    if (!options.input_script.empty()) {
        char message[256] = "";
        // On failure this returns null and leaves its reason in the buffer, which starts out
        // empty.
        s_input = gb_diff_input_script_create(options.input_script.c_str(), message, sizeof message);
        if (!s_input) {
            std::fprintf(stderr, "gbrun: %s\n", message);
            gbrun_close(&session);
            return 2;
        }
        // The context keeps a pointer to the static array, so later changes made by apply_input
        // reach the game without setting it again.
        session.ctx->joypad_override = s_input_state;
    }
    // Two switches from one option: the first makes after_frame drain the queue, the second makes
    // the renderer fill it.
    s_tile_dump = options.tile_dump;
    ppu_native_set_tile_dump(options.tile_dump);
    session.before_frame = before_frame;
    session.after_frame = after_frame;
    // options lives until main returns and the hooks run only inside gbrun_run, so the pointer
    // stays valid for as long as it is used.
    s_pack_tools = &options.pack_tools;
    gbrun_pack_tools_start(s_pack_tools);
    if (options.frame_records) s_after_frame = print_frame_record;
    const auto started = std::chrono::steady_clock::now();
    // The clock is read directly before and after this call, so loading the image, packs and
    // modules does not count towards the speed.
    gbrun_run(&session, options.frames);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    gbrun_pack_tools_finish(s_pack_tools);
    // Ends an echoed serial line that the program left open, so the verdict or speed line starts
    // on a line of its own.
    if (options.serial && !session.serial_text.empty() && session.serial_text.back() != '\n') {
        std::fputc('\n', stdout);
    }

    int status = 0;
    if (options.bench) {
        // Converts cycles to emulated seconds. 8388608 cycles are 2 seconds; run in 0.5 seconds of
        // real time, that prints speed=4.00.
        const double emulated = static_cast<double>(session.cycles_run) / 4194304.0;
        // A run too short to measure would divide by zero, so a tiny time stands in for it. The
        // printed seconds stay as measured.
        const double wall = seconds > 0 ? seconds : 1e-9;
        std::printf("frames=%llu cycles=%llu seconds=%.3f fps=%.1f speed=%.2f sound=%s\n",
                    static_cast<unsigned long long>(session.frames_run),
                    static_cast<unsigned long long>(session.cycles_run), seconds,
                    static_cast<double>(session.frames_run) / wall, emulated / wall,
                    session.audio ? "on" : "off");
    } else if (options.expect != GbrunExpect::none) {
        // Anything other than a pass counts as a failure, including a run that reached the frame
        // limit without a verdict.
        const bool pass = session.verdict == GbrunVerdict::pass;
        std::printf("%s %s\n", pass ? "PASS" : "FAIL", session.reason.c_str());
        status = pass ? 0 : 1;
    }
    // Reads the machine's memory, so it has to come before gbrun_close.
    gbrun_print_peeks(session.ctx, options.peeks, options.peek_original, stdout);
    print_renderer_figures(session.ctx, options);
    if (options.tile_dump)
        std::printf("tile_dump seen=%u taken=%llu\n", ppu_native_tile_dump_seen(),
                    static_cast<unsigned long long>(s_dumps_taken));
    // A scene needs a frame drawn whole at or after the requested number. Ending the run without
    // one is an error, because the user asked for a file that does not exist.
    if (options.pack_tools.scene_at && !options.pack_tools.scene_taken) {
        std::fprintf(stderr, "gbrun: no scene was captured from frame %llu on (no whole frame drawn by then)\n",
                     static_cast<unsigned long long>(options.pack_tools.scene_at));
        if (status == 0) status = 1;
    }
    // The scale decides which picture is written. At a scale of 1 the plain one is used, even when
    // the native renderer drew it.
    if (!options.frame_out.empty() &&
        !(options.hd_scale > 1 ? gbrun_write_hd_frame_png(session.ctx, options.frame_out, &error)
                               : gbrun_write_frame_png(session.ctx, options.frame_out, &error))) {
        std::fprintf(stderr, "gbrun: %s\n", error.c_str());
        status = 1;
    }
    // Handed the port as well, so it runs while the module is still attached.
    if (!options.capture.empty() && !gbrun_write_capture(session.ctx, &s_port, options.capture, &error)) {
        std::fprintf(stderr, "gbrun: %s\n", error.c_str());
        status = 1;
    }
    // Must come before gbrun_close, which detaches the module.
    if (!options.port_state.empty() && !gbrt_port_write_state_json(session.ctx, options.port_state.c_str())) {
        std::fprintf(stderr, "gbrun: cannot write the port state to '%s'\n", options.port_state.c_str());
        status = 1;
    }
    if (!options.entry_trace.empty() &&
        !gb_entry_list_finish(session.ctx, options.entry_trace, &error)) {
        std::fprintf(stderr, "gbrun: %s\n", error.c_str());
        // Replaces any earlier status, so a missing entry list shows up as 2 even after a failed
        // verdict.
        status = 2;
    }
    std::fflush(stdout);
    // The last samples must reach on_audio_sample while the WAV file is still open, or the
    // recording would end early.
    if (session.ctx) gbrt_audio_sync(session.ctx);  // samples still pending
    gbrun_close(&session);  // detaches the module, which runs its deactivate
    // Only after gbrun_close: the module's deactivate code must still be loaded when the session
    // calls it.
    gbrun_port_close(&s_port);
    gb_diff_input_script_destroy(s_input);
    // Closing can fail too. That turns a clean run into status 1 but does not hide an earlier
    // failure.
    if (!gbrun_wav_close(&s_wav, &error)) {
        std::fprintf(stderr, "gbrun: %s\n", error.c_str());
        if (status == 0) status = 1;
    }
    return status;
}
