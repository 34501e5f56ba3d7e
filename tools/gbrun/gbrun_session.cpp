/*
 * Reads a cartridge file, builds a machine for it and runs it until a verdict or a frame limit.
 * gbrun_open makes the context and registers the session in s_session, through which the serial
 * callback adds bytes to serial_text. gbrun_run calls gbrun_run_frame between the session's hooks,
 * and the verdict comes from the registers at an LD B,B or from serial text and cartridge RAM,
 * depending on `expect`. Open reads expect, audio and audio_sample, so they have to be set
 * beforehand; gbrun_close frees the slot for another session.
 */
#include "tools/gbrun/gbrun_session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kFrameCycles = 70224;
// 0x150 is 336 bytes; an image at least this long covers the header bytes read below, up to the
// checksum at 0x14D.
constexpr size_t kHeaderEnd = 0x150;
constexpr size_t kMaxImage = 8u << 20;  // the largest cartridge the mappers address

// The serial callback receives a context but no session, so this pointer is its way to one. It
// also marks that a run is open.
GbrunSession* s_session = nullptr;

void on_serial_byte(GBContext*, uint8_t value) {
    if (!s_session) return;
    s_session->serial_text.push_back(static_cast<char>(value));
    if (s_session->echo_serial) {
        std::fputc(value, stdout);
        std::fflush(stdout);
    }
}

bool header_checksum_ok(const std::vector<uint8_t>& image) {
    uint8_t x = 0;
    // Each byte and one more are subtracted modulo 256: 25 zero bytes would give 0 - 25, which is
    // 0xE7.
    for (size_t i = 0x134; i <= 0x14C; ++i) x = static_cast<uint8_t>(x - image[i] - 1);
    return x == image[0x14D];
}

// Printable form of program text for a one-line reason.
std::string one_line(const std::string& text, size_t max) {
    std::string out;
    for (char ch : text) {
        if (out.size() >= max) break;
        unsigned char c = static_cast<unsigned char>(ch);
        // A run of line breaks and tabs becomes one space, and none at the start: "a\r\nb" becomes
        // "a b". Other unprintable bytes are dropped.
        if (c == '\n' || c == '\r' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(ch);
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Side-effect-free look at the next instruction: is the machine about to run
// LD B,B itself (not an interrupt, HALT or STOP)?
bool at_breakpoint(GBContext* ctx) {
    if (ctx->halted || ctx->stop_mode_active || ctx->halt_bug) return false;
    // A pending, enabled interrupt is taken before the instruction at pc, so the breakpoint is not
    // next yet.
    if (ctx->ime && (ctx->io[0x0F] & ctx->io[GB_IO_IE] & 0x1F)) return false;
    int op;
    if (ctx->pc >= 0xFF80 && ctx->pc <= 0xFFFE) {
        op = ctx->hram[ctx->pc - 0xFF80];
    } else {
        op = gb_direct_read_dma_source(ctx, ctx->pc);
    }
    return op == 0x40;
}

void breakpoint_verdict(GbrunSession* s) {
    GBContext* ctx = s->ctx;
    // Under this expectation reaching the instruction is enough; the registers are not looked at.
    if (s->expect == GbrunExpect::breakpoint) {
        s->verdict = GbrunVerdict::pass;
        s->reason = "breakpoint reached";
        return;
    }
    const uint8_t regs[6] = {ctx->b, ctx->c, ctx->d, ctx->e, ctx->h, ctx->l};
    static const uint8_t kPass[6] = {3, 5, 8, 13, 21, 34};
    char text[96];
    std::snprintf(text, sizeof text, "B=%02X C=%02X D=%02X E=%02X H=%02X L=%02X", regs[0], regs[1],
                  regs[2], regs[3], regs[4], regs[5]);
    // The passing set prints as B=03 C=05 D=08 E=0D H=15 L=22.
    if (std::memcmp(regs, kPass, 6) == 0) {
        s->verdict = GbrunVerdict::pass;
        s->reason = std::string("mooneye registers ") + text;
        return;
    }
    // 0x42 in all six registers is the suite's own failure mark. Other values fail as well; only
    // the wording differs.
    bool all42 = true;
    for (uint8_t r : regs) all42 = all42 && r == 0x42;
    s->verdict = GbrunVerdict::fail;
    s->reason = std::string(all42 ? "mooneye failure registers " : "mooneye unexpected registers ") + text;
}

} // namespace

bool gbrun_load_image(const std::string& path, std::vector<uint8_t>* image, std::string* error) {
    image->clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    uint8_t buffer[65536];
    size_t n;
    bool too_large = false;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        // Tested before the insert, so the vector never grows past the limit; a file of exactly 8
        // MiB is not too large.
        if (image->size() + n > kMaxImage) {
            too_large = true;
            break;
        }
        image->insert(image->end(), buffer, buffer + n);
    }
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart and
    // needs the file still open.
    bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error) {
        *error = "cannot read " + path;
        return false;
    }
    if (too_large) {
        *error = path + " is larger than any cartridge (over 8 MiB)";
        return false;
    }
    if (image->empty()) {
        *error = path + " is empty";
        return false;
    }
    if (image->size() < kHeaderEnd) {
        *error = path + " is truncated: " + std::to_string(image->size()) +
                 " bytes, a cartridge header needs 336";
        return false;
    }
    if (!header_checksum_ok(*image)) {
        *error = path + " is not a cartridge image (header checksum mismatch)";
        return false;
    }
    const uint8_t size_code = (*image)[0x148];
    // Code 5 declares 32768 << 5 = 1048576 bytes, and code 8 gives 8 MiB, equal to kMaxImage.
    // Higher codes skip this test, and an image longer than declared is accepted.
    if (size_code <= 8) {
        const size_t declared = size_t{32768} << size_code;
        if (image->size() < declared) {
            *error = path + " is truncated: " + std::to_string(image->size()) +
                     " bytes, its header declares " + std::to_string(declared);
            return false;
        }
    }
    return true;
}

int gbrun_default_model(const std::vector<uint8_t>& image) {
    // The length test guards the index, so a shorter image gives 0. Flag values 0x80 and 0xC0 both
    // give 1.
    return image.size() > 0x143 && (image[0x143] & 0x80) ? 1 : 0;
}

uint8_t gbrun_compatibility_mode(const std::vector<uint8_t>& image, int model) {
    return model == 1 && gbrun_default_model(image) == 0 ? 1 : 0;
}

bool gbrun_open(GbrunSession* session, const std::vector<uint8_t>& image, int model,
                std::string* error) {
    if (s_session) {
        *error = "a run is already open";
        return false;
    }
    GBConfig config{};
    config.model = static_cast<uint32_t>(model);
    config.cgb_compatibility_mode = gbrun_compatibility_mode(image, model);
    config.audio_enabled = session->audio ? 1 : 0;
    config.serial_enabled = 1;
    config.reserved_12 = 100;
    GBContext* ctx = gb_context_create(&config);
    if (!ctx) {
        *error = "cannot create the machine (out of memory)";
        return false;
    }
    if (!gb_context_load_rom(ctx, image.data(), image.size())) {
        gb_context_destroy(ctx);
        *error = "cannot load the cartridge image (out of memory)";
        return false;
    }
    gb_context_reset(ctx, true);
    GBPlatformCallbacks callbacks{};
    callbacks.serial_byte_sent = on_serial_byte;
    callbacks.audio_sample = session->audio_sample;
    gb_set_platform_callbacks(ctx, &callbacks);
    // The session is published only after the steps that can fail, so a failed open leaves the
    // slot free and session->ctx untouched.
    session->ctx = ctx;
    s_session = session;
    gbrt_test_breakpoint_enabled =
        session->expect == GbrunExpect::mooneye || session->expect == GbrunExpect::breakpoint;
    return true;
}

void gbrun_close(GbrunSession* session) {
    // Detached before the context is destroyed, so no serial byte can reach the session from then
    // on. Closing a session that is not the registered one leaves the registered one's state
    // alone.
    if (s_session == session) {
        s_session = nullptr;
        gbrt_test_breakpoint_enabled = false;
    }
    gb_context_destroy(session->ctx);
    session->ctx = nullptr;
}

GbrunVerdict gbrun_blargg_verdict(const GBContext* ctx, const std::string& serial_text,
                                  std::string* reason) {
    if (serial_text.find("Passed") != std::string::npos) {
        *reason = "blargg serial: " + one_line(serial_text, 200);
        return GbrunVerdict::pass;
    }
    if (serial_text.find("Failed") != std::string::npos) {
        *reason = "blargg serial: " + one_line(serial_text, 200);
        return GbrunVerdict::fail;
    }
    const uint8_t* ram = ctx->eram;
    // DE B0 61 marks a valid result area, and 0x80 in the first byte means the test is still
    // running. The bytes 00 DE B0 61 followed by "ok" and a zero give a pass with the text "ok".
    if (ram && ctx->eram_size >= 4 && ram[1] == 0xDE && ram[2] == 0xB0 && ram[3] == 0x61 &&
        ram[0] != 0x80) {
        std::string text;
        for (uint64_t i = 4; i < ctx->eram_size && ram[i] != 0; ++i) text.push_back(static_cast<char>(ram[i]));
        char code[48];
        std::snprintf(code, sizeof code, "blargg cartridge RAM result %02X", ram[0]);
        *reason = std::string(code) + ": " + one_line(text, 200);
        return ram[0] == 0 ? GbrunVerdict::pass : GbrunVerdict::fail;
    }
    return GbrunVerdict::pending;
}

uint32_t gbrun_run_frame(GbrunSession* s) {
    GBContext* ctx = s->ctx;
    gb_reset_frame(ctx);
    uint32_t ran = 0;
    if (s->expect == GbrunExpect::mooneye || s->expect == GbrunExpect::breakpoint) {
        // Instruction-sized steps so the first LD B,B is seen before it runs.
        while (ran < kFrameCycles && !ctx->frame_done) {
            // The look comes before each step, so the registers are read before LD B,B runs. The
            // break cuts the frame short, but it still counts in frames_run.
            if (at_breakpoint(ctx)) {
                breakpoint_verdict(s);
                break;
            }
            ran += gb_run_cycles(ctx, 4);
        }
    } else {
        ran = gb_run_cycles(ctx, kFrameCycles);
    }
    s->frames_run += 1;
    s->cycles_run += ran;
    // The whole serial text is searched again after each frame, so a word split over two frames is
    // still found.
    if (s->expect == GbrunExpect::blargg) s->verdict = gbrun_blargg_verdict(ctx, s->serial_text, &s->reason);
    return ran;
}

void gbrun_run(GbrunSession* s, uint64_t max_frames) {
    // The limit is compared with the session's running total, so a second call continues the count
    // and does not start afresh.
    while (s->frames_run < max_frames && s->verdict == GbrunVerdict::pending) {
        // before_frame sees frames_run without the coming frame, after_frame with it. The frame
        // that brings the verdict still gets its after_frame.
        if (s->before_frame) s->before_frame(s);
        gbrun_run_frame(s);
        if (s->after_frame) s->after_frame(s);
    }
    // With GbrunExpect::none a pending verdict is a normal end. Otherwise running out of frames is
    // a failure, even when max_frames is 0.
    if (s->expect != GbrunExpect::none && s->verdict == GbrunVerdict::pending) {
        s->verdict = GbrunVerdict::fail;
        s->reason = "frame limit reached (" + std::to_string(s->frames_run) + " frames) without a verdict";
        std::string last = one_line(s->serial_text, 200);
        if (!last.empty()) s->reason += "; serial: " + last;
    }
}
