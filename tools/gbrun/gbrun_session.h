// A headless run of one cartridge image: loading and checking the file,
// creating the machine, running frames and reading a test ROM's verdict.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/gbrt.h"

enum class GbrunExpect { none, blargg, mooneye, breakpoint };

enum class GbrunVerdict { pending, pass, fail };

struct GbrunSession {
    GBContext* ctx = nullptr;
    GbrunExpect expect = GbrunExpect::none;
    bool echo_serial = false;
    // Sound is emulated only when asked; samples go to `audio_sample` when set.
    bool audio = false;
    void (*audio_sample)(GBContext* ctx, int16_t left, int16_t right) = nullptr;
    std::string serial_text;        // everything the program shifted out
    uint64_t frames_run = 0;
    uint64_t cycles_run = 0;
    GbrunVerdict verdict = GbrunVerdict::pending;
    std::string reason;             // why the verdict was reached
    // Called around every frame of gbrun_run when set (input, frame records).
    void (*before_frame)(GbrunSession* session) = nullptr;
    void (*after_frame)(GbrunSession* session) = nullptr;
};

// Reads and checks a cartridge image. On failure returns false with a one-line
// message in `error` (missing, empty, truncated, oversized or not a cartridge).
bool gbrun_load_image(const std::string& path, std::vector<uint8_t>* image, std::string* error);

// Model from the header: CGB when byte 0x143 has bit 7 set, else DMG.
int gbrun_default_model(const std::vector<uint8_t>& image);

// The colour model's boot ROM runs a cartridge without the colour flag in
// compatibility mode: 1 for such an image on model 1, else 0.
uint8_t gbrun_compatibility_mode(const std::vector<uint8_t>& image, int model);

// Creates the machine for `image` (model 0 DMG, 1 CGB) and routes serial output
// into the session. Only one session may be open at a time.
bool gbrun_open(GbrunSession* session, const std::vector<uint8_t>& image, int model,
                std::string* error);
void gbrun_close(GbrunSession* session);

// Runs one frame (one gb_run_cycles(ctx, 70224) call after gb_reset_frame) and
// updates the verdict for the session's expectation. Returns the cycles run.
uint32_t gbrun_run_frame(GbrunSession* session);

// Runs until a verdict or `max_frames` frames; sets the frame-limit verdict.
void gbrun_run(GbrunSession* session, uint64_t max_frames);

// Verdict of the blargg protocols from the current machine state and serial
// text: serial "Passed"/"Failed", or the cartridge-RAM signature at A001-A003
// with the result in A000.
GbrunVerdict gbrun_blargg_verdict(const GBContext* ctx, const std::string& serial_text,
                                  std::string* reason);
