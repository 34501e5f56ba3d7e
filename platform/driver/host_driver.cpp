// Test driver for the host: runs a cartridge image in the SDL host with the
// frame loop of the program until the window is closed, or for a number of
// frames, then shuts down in the program's order. Used by smoke runs until the
// program entry exists.
//
//   gbhost_driver rom.gb [--frames N] [--scale S] [--dump-frames LIST] [--prefix P] [--menu]
//
// --menu presses Escape once the host is up, so the settings menu lies over
// the game; the line at the end gives the mean compose time of the presents
// after the first 60 (upload, composition, menu and overlay).
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform_sdl.h"
#include "ppu/ppu.h"
#include "runtime/gbrt.h"

namespace {
struct Options {
  const char* rom = nullptr;
  long frames = -1;
  int scale = 5;
  const char* dump_frames = nullptr;
  const char* prefix = nullptr;
  bool menu = false;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--frames" && has_value) {
      o.frames = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--scale" && has_value) {
      o.scale = std::atoi(argv[++i]);
    } else if (a == "--dump-frames" && has_value) {
      o.dump_frames = argv[++i];
    } else if (a == "--prefix" && has_value) {
      o.prefix = argv[++i];
    } else if (a == "--menu") {
      o.menu = true;
    } else if (!o.rom && a[0] != '-') {
      o.rom = argv[i];
    } else {
      return false;
    }
  }
  return o.rom != nullptr;
}
}  // namespace

extern "C" int SDL_main(int argc, char* argv[]) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "Usage: %s rom.gb [--frames N] [--scale S] [--dump-frames LIST] [--prefix P] [--menu]\n",
                 argv[0]);
    return 2;
  }
  android_bridge::prepare_storage();
  std::ifstream in(options.rom, std::ios::binary);
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (image.empty()) {
    std::fprintf(stderr, "Cannot read %s\n", options.rom);
    return 1;
  }
  GBConfig config = {};
  config.model = 1;
  config.audio_enabled = 1;
  config.serial_enabled = 1;
  GBContext* ctx = gb_context_create(&config);
  if (!ctx) {
    std::fprintf(stderr, "\xE2\x9D\x8C Critical Error: Failed to create engine context.\n");
    return 1;
  }
  if (!gb_context_load_rom(ctx, image.data(), image.size())) {
    std::fprintf(stderr, "Failed to load patched ROM into runtime.\n");
    gb_context_destroy(ctx);
    return 1;
  }
  gb_context_reset(ctx, true);
  if (options.dump_frames) gb_platform_set_dump_frames(options.dump_frames);
  if (options.prefix) gb_platform_set_screenshot_prefix(options.prefix);
  if (!gb_platform_init(options.scale)) {
    std::fprintf(stderr, "\xE2\x9D\x8C Critical Error: Failed to initialize SDL2 platform.\n");
    gb_context_destroy(ctx);
    return 1;
  }
  gb_platform_register_context(ctx);
  if (options.menu) {
    SDL_Event escape = {};
    escape.type = SDL_KEYDOWN;
    escape.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
    SDL_PushEvent(&escape);
    escape.type = SDL_KEYUP;
    SDL_PushEvent(&escape);
  }

  long presented = 0;
  uint64_t paced_cycles = 0;
  double compose_ms = 0.0;
  long composed = 0;
  const uint64_t start = SDL_GetPerformanceCounter();
  for (bool running = true; running;) {
    gb_reset_frame(ctx);
    ctx->stopped = 0;
    for (;;) {
      if (ctx->frame_done) {
        const uint32_t* frame = ppu_get_widescreen_enabled(ctx->ppu)
                                    ? ppu_get_widescreen_framebuffer(ctx->ppu)
                                    : ppu_get_framebuffer(ctx->ppu);
        if (frame) gb_platform_render_frame(frame);
        if (presented >= 60) {
          GBPlatformTimingInfo timing;
          gb_platform_get_timing_info(&timing);
          compose_ms += timing.compose_ms;
          ++composed;
        }
        paced_cycles += ctx->frame_cycles ? ctx->frame_cycles : 70224;
        gb_platform_vsync(ctx->frame_cycles);
        ++presented;
        break;
      }
      if (ctx->stopped) {
        if (ctx->frame_lcd_off_cycles != 0) {
          gb_platform_render_lcd_off_frame();
          paced_cycles += ctx->frame_cycles ? ctx->frame_cycles : 70224;
          gb_platform_vsync(ctx->frame_cycles);
          ++presented;
        }
        break;
      }
      gb_run_cycles(ctx, 70224);
      if (options.frames >= 0 && presented >= options.frames) {
        // Ask to quit through the event queue, as closing the window would.
        SDL_Event quit = {};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
      }
      if (!gb_platform_poll_events(ctx)) {
        running = false;
        break;
      }
      // Benchmark mode reads no events, so the quit request is never seen.
      if (options.frames >= 0 && presented > options.frames) {
        running = false;
        break;
      }
    }
  }
  const double seconds = static_cast<double>(SDL_GetPerformanceCounter() - start) /
                         static_cast<double>(SDL_GetPerformanceFrequency());
  // At 100 % the paced cycles take cycles / 4,194,304 seconds.
  std::printf("[driver] %ld frames in %.3f s (%.4f ms per frame); their cycles take %.3f s at 100 %%\n",
              presented, seconds, presented ? seconds * 1000.0 / presented : 0.0,
              static_cast<double>(paced_cycles) / 4194304.0);
  std::printf("[driver] compose %.3f ms per frame over %ld frames, menu %s\n",
              composed ? compose_ms / composed : 0.0, composed, options.menu ? "open" : "closed");
  std::printf("[GBRT] Saving progress and shutting down...\n");
  gb_platform_shutdown();
  gb_context_destroy(ctx);
  return 0;
}

int main(int argc, char** argv) { return SDL_main(argc, argv); }
