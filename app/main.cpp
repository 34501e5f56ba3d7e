// Program entry: obtains the patched image (archive, command line or launcher),
// builds the machine, starts the host and runs one frame at a time until quit.
#include <SDL.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/asset_archive.h"
#include "app/launcher.h"
#include "app/rom_patch.h"
#include "generated/gb_module.h"
#include "platform/platform_sdl.h"
#include "ppu/ppu.h"
#include "ppu/ppu_native.h"
#include "runtime/gbrt.h"
#include "runtime/gbrt_file.h"

namespace fs = std::filesystem;

// The generated module's default machine configuration.
const GBConfig* hack1_2_KC_TI3_default_config(void);

namespace {

// The error_code form makes a missing or unreachable path count as false instead of throwing.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Looks beside the program first, then in the working directory. When neither has the archive, the
// place beside the program is returned, and that is where game_main will have it built. Without a
// base path the bare name is used.
fs::path archive_location() {
  const fs::path name = "kelvo.o2r";
  fs::path candidate = name;
  // SDL returns a UTF-8 string that the caller owns, hence u8path and SDL_free.
  if (char* base = SDL_GetBasePath()) {
    candidate = fs::u8path(base) / name;
    SDL_free(base);
  }
  if (regular_file(candidate)) return candidate;
  if (regular_file(name)) {
    std::error_code ec;
    fs::path abs = fs::absolute(name, ec);
    return ec ? name : abs;
  }
  return candidate;
}

std::string file_name_utf8(const fs::path& p) { return path_to_utf8(p.filename()); }

void print_usage(FILE* out, const char* program) { std::fprintf(out, "Usage: %s [rom.gb [patch.ips]]\n", program); }

void print_help(const char* program) {
  print_usage(stdout, program);
  std::printf(
      "Options, before the image and the patch:\n"
      "  --input SCRIPT              press buttons by script: time:keys:duration tokens separated by ','\n"
      "                              (F120:A:2 frames, C1000:R:70224 cycles, P0-1000/100:B:10 pulses;\n"
      "                              keys U D L R A B S=Start T=Select)\n"
      "  --record-input FILE         record the live buttons to FILE as a script of cycle windows\n"
      "  --dump-frames LIST          write frames N,M,... as PPM files (PREFIX_NNNNN.ppm)\n"
      "  --dump-present-frames LIST  write every present of frames N,M,... as PPM files\n"
      "  --dump-prefix PREFIX        file name prefix of the dumps (default screenshot)\n"
      "  --frames N                  quit through the normal shutdown after frame N\n"
      "  --help                      show this text\n"
      "HEXWEAVE_BENCHMARK=1 runs without window, sound or pacing.\n");
}

// Empty strings mean that the argument was not given. frame_limit is kept apart from frames
// because 0 is a valid limit: "--frames 0" quits before the first frame.
struct CommandLine {
  std::string rom;
  std::string patch;
  bool frame_limit = false;
  uint32_t frames = 0;
};

// Options come first; each value is checked and handed to the host before
// the game starts. Returns -1 to go on, else the exit status.
int read_command_line(int argc, char** argv, CommandLine& line) {
  const char* program = argv[0];
  // Declared outside the loop because its final value marks the first positional argument.
  int i = 1;
  for (; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      ++i;
      break;
    }
    // Only a double dash makes an option, so a name such as "-x.gb" is taken as the image.
    if (option.rfind("--", 0) != 0) break;
    if (option == "--help") {
      print_help(program);
      return 0;
    }
    // The last branch of the chain below takes whatever is left as --frames, so a name added here
    // needs a branch of its own.
    static const char* const kWithValue[] = {"--input", "--record-input", "--dump-frames",
                                             "--dump-present-frames", "--dump-prefix", "--frames"};
    bool known = false;
    for (const char* name : kWithValue) known = known || option == name;
    if (!known) {
      std::fprintf(stderr, "Unknown option: %s\n", option.c_str());
      print_usage(stderr, program);
      return 1;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "Option %s needs a value\n", option.c_str());
      print_usage(stderr, program);
      return 1;
    }
    // The next argument is the value whatever it looks like: in "--input --help" the script text
    // is "--help".
    const char* value = argv[++i];
    bool ok = true;
    if (option == "--input") {
      ok = gb_platform_set_input_script(value) != 0;
    } else if (option == "--record-input") {
      ok = gb_platform_set_input_record_file(value) != 0;
    } else if (option == "--dump-frames") {
      ok = gb_platform_set_dump_frames(value) != 0;
    } else if (option == "--dump-present-frames") {
      ok = gb_platform_set_dump_present_frames(value) != 0;
    } else if (option == "--dump-prefix") {
      gb_platform_set_screenshot_prefix(value);
    } else {
      const std::string text = value;
      char* end = nullptr;
      // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
      // spoil the test below.
      errno = 0;
      const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
      // strtoull alone would accept leading blanks, a sign or trailing text, so only digits are
      // let through. 4294967295 passes and 4294967296 is refused.
      ok = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos && errno != ERANGE &&
           n <= UINT32_MAX;
      if (ok) {
        line.frame_limit = true;
        line.frames = static_cast<uint32_t>(n);
      } else {
        std::fprintf(stderr, "Invalid frame number for --frames: %s\n", value);
      }
    }
    if (!ok) {
      print_usage(stderr, program);
      return 1;
    }
  }
  // Positional arguments follow the options; anything after the patch is ignored.
  for (int first = i; i < argc && i < first + 2; ++i) {
    // Catches an option placed too late, as in "rom.gb --frames 10", which would otherwise be
    // taken for the patch. For an empty argument the first comparison fails, so the second
    // character is not read.
    if (argv[i][0] == '-' && argv[i][1] == '-') {
      std::fprintf(stderr, "Options go before the image and the patch: %s\n", argv[i]);
      print_usage(stderr, program);
      return 1;
    }
    (i == first ? line.rom : line.patch) = argv[i];
  }
  return -1;
}

// Gets the image, checks it against the module, then sets up the context and the platform and runs
// frames. Quitting and cancelling the launcher return 0; a failure that stops the start returns 1.
int game_main(int argc, char** argv) {
  CommandLine command_line;
  if (const int status = read_command_line(argc, argv, command_line); status >= 0) return status;
  const fs::path archive_path = archive_location();
  std::string rom_arg = command_line.rom;
  std::string patch_arg = command_line.patch;
  std::vector<uint8_t> image;
  bool need_preparation = true;

  // An image named on the command line bypasses the archive, which is then built anew from that
  // image.
  if (rom_arg.empty()) {
    std::string error;
    if (regular_file(archive_path)) {
      if (AssetExtractor::load_from(archive_path, image, error)) {
        std::printf("[VFS] Loaded patched ROM from %s (%zu bytes).\n", file_name_utf8(archive_path).c_str(),
                    image.size());
        if (!image.empty()) need_preparation = false;
      } else {
        std::fprintf(stderr, "[VFS] %s can't be used (%s). It will be rebuilt from the ROM.\n",
                     file_name_utf8(archive_path).c_str(), error.c_str());
        image.clear();
      }
    }
    if (need_preparation) {
      std::printf("[Launcher] No usable %s. Opening the launcher...\n", file_name_utf8(archive_path).c_str());
      // Pushes the message out before the launcher blocks.
      std::fflush(stdout);
      if (!run_imgui_launcher(rom_arg, patch_arg, argv[0])) {
        std::printf("[Launcher] Cancelled by user.\n");
        return 0;
      }
    }
  }

  if (need_preparation) {
    // Covers both the manifest search and the patching, so an exception from either ends in a
    // message and status 1. The patch path stays empty when none was chosen.
    try {
      fs::path manifest = find_patch_manifest(argv[0]);
      fs::path patch;
      if (!patch_arg.empty()) {
        std::printf("Using IPS patch: %s\n", gbrt_printable(patch_arg).c_str());
        patch = fs::u8path(patch_arg);
      }
      image = kc_ti3_patch::load_and_patch_rom_with_override(fs::u8path(rom_arg), manifest, patch);
      std::printf("IPS patch applied in memory: %s -> %zu bytes\n", gbrt_printable(rom_arg).c_str(), image.size());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to prepare ROM: %s\n", e.what());
      print_usage(stderr, argv[0]);
      return 1;
    }
    std::string error;
    AssetExtractor extractor{archive_path};
    // Not fatal: the patched image is already in memory, and the archive only spares the next run
    // this preparation.
    if (!extractor.build(image, error)) {
      std::fprintf(stderr,
                   "[VFS] Warning: could not create %s (%s). The game will start, but the ROM will be needed again "
                   "next time.\n",
                   path_to_utf8(archive_path).c_str(), error.c_str());
    }
  }

  // A module translated from one image must never run another.
  char mismatch[512];
  if (!gb_module_accepts_image(gb_module_info(), image.data(), image.size(), mismatch, sizeof mismatch)) {
    std::fprintf(stderr, "%s\n", mismatch);
    return 1;
  }

  std::printf("[VFS] Initializing runtime context allocation...\n");
  GBConfig config;
  // The changes below go into a local copy, so the module's default configuration stays as it is.
  std::memcpy(&config, hack1_2_KC_TI3_default_config(), sizeof config);
  uint8_t* raw = reinterpret_cast<uint8_t*>(&config);
  // Byte 5 is widened to 32 bits and written over the first four bytes; a value of 3 becomes 3, 0,
  // 0, 0 in little-endian order. These are raw offsets into GBConfig, so a change to its layout
  // means checking each of them.
  const uint32_t preferred = raw[5];
  std::memcpy(raw + 0, &preferred, 4);
  raw[4] = 0;
  raw[33] = 0;
  raw[8] = 1;

  GBContext* ctx = gb_context_create(&config);
  if (!ctx) {
    std::fprintf(stderr, "\xE2\x9D\x8C Critical Error: Failed to create engine context.\n");
    return 1;
  }
  gb_context_set_save_id(ctx, "kelvo_coast_ti3_vq_v12");
  if (!gb_context_load_rom(ctx, image.data(), image.size())) {
    std::fprintf(stderr, "Failed to load patched ROM into runtime.\n");
    gb_context_destroy(ctx);
    return 1;
  }
  gb_context_reset(ctx, true);
  // The program draws with the native renderer; the core starts with the dot renderer.
  ppu_native_set_mode(1);
  // From context creation on, each failure has to destroy ctx before returning.
  if (!gb_platform_init(5)) {
    std::fprintf(stderr, "\xE2\x9D\x8C Critical Error: Failed to initialize SDL2 platform.\n");
    gb_context_destroy(ctx);
    return 1;
  }
  gb_platform_register_context(ctx);
  std::printf("\xF0\x9F\x8E\xAE Native Kelvo Coast ready. Starting 60Hz main loop...\n");
  std::fflush(stdout);

  bool running = true;
  while (running) {
    // Tested only between frames, so the last frame is shown in full before the loop ends.
    if (command_line.frame_limit && gb_platform_get_frame_count() >= command_line.frames) break;
    gb_reset_frame(ctx);
    // Without this, a stop left over from the previous pass would end the new one before any
    // cycles ran.
    ctx->stopped = 0;
    for (;;) {
      // A finished frame wins over a spent budget: the run loop can set both.
      if (ctx->frame_done) {
        const uint32_t* frame = nullptr;
        if (ctx->ppu && ppu_get_widescreen_enabled(ctx->ppu)) {
          frame = ppu_get_widescreen_framebuffer(ctx->ppu);
        } else if (ctx->ppu) {
          frame = ppu_get_framebuffer(ctx->ppu);
        }
        // With no framebuffer nothing is drawn, but the vsync call below is still made for the
        // frame's cycles.
        if (frame) gb_platform_render_frame(frame);
        gb_platform_vsync(ctx->frame_cycles);
        break;
      }
      // The run stopped without a finished frame. If the LCD was off for part of it, an LCD-off
      // frame is shown and paced; otherwise the outer loop starts the next pass at once.
      if (ctx->stopped) {
        if (ctx->frame_lcd_off_cycles != 0) {
          gb_platform_render_lcd_off_frame();
          gb_platform_vsync(ctx->frame_cycles);
        }
        break;
      }
      gb_run_cycles(ctx, 70224);
      // Events are polled after each run of cycles, not once a frame, so a frame that takes
      // several runs still reacts to input. On quit the inner loop ends without drawing, even if a
      // frame has just finished.
      if (!gb_platform_poll_events(ctx)) {
        running = false;
        break;
      }
    }
  }

  std::printf("[GBRT] Saving progress and shutting down...\n");
  std::fflush(stdout);
  // The platform goes first because it was given ctx by gb_platform_register_context and must not
  // outlive it.
  gb_platform_shutdown();
  gb_context_destroy(ctx);
  return 0;
}

}  // namespace

// Storage is prepared before game_main, which begins by looking for the archive once the options
// are read.
int SDL_main(int argc, char** argv) {
  android_bridge::prepare_storage();
  return game_main(argc, argv);
}

// SDL's own entry is used where the platform has one; here the plain entry
// hands the UTF-8 arguments straight on.
int main(int argc, char** argv) { return SDL_main(argc, argv); }
