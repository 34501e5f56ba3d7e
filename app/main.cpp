// Program entry: obtains the patched image (archive, command line or launcher),
// builds the machine, starts the host and runs one frame at a time until quit.
#include <SDL.h>

#include <cstdio>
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
#include "runtime/gbrt.h"

namespace fs = std::filesystem;

// The generated module's default machine configuration.
const GBConfig* hack1_2_KC_TI3_default_config(void);

namespace {

// The error_code overload turns a missing or unreadable path into false instead of an exception,
// which matters because game_main calls this outside its try block.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Looks beside the executable first, then in the working directory. When neither place holds the
// archive, the path beside the executable is still returned, because game_main later builds a new
// archive at that same path. If SDL_GetBasePath gives null, the candidate stays the bare name,
// relative to the working directory.
fs::path archive_location() {
  const fs::path name = "kelvo.o2r";
  fs::path candidate = name;
  if (char* base = SDL_GetBasePath()) {
    candidate = fs::u8path(base) / name;
    // SDL allocates the base path string and leaves it to the caller to free.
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

int game_main(int argc, char** argv) {
  const fs::path archive_path = archive_location();
  std::string rom_arg = argc >= 2 ? argv[1] : "";
  std::string patch_arg = argc >= 3 ? argv[2] : "";
  std::vector<uint8_t> image;
  bool need_preparation = true;

  // A ROM named on the command line bypasses both the archive and the launcher: the image is
  // patched afresh and the archive is built again from it.
  if (rom_arg.empty()) {
    std::string error;
    if (regular_file(archive_path)) {
      if (AssetExtractor::load_from(archive_path, image, error)) {
        std::printf("[VFS] Loaded patched ROM from %s (%zu bytes).\n", file_name_utf8(archive_path).c_str(),
                    image.size());
        // An archive that loads but holds no bytes leaves need_preparation set, so it leads to the
        // launcher just as a failed load does.
        if (!image.empty()) need_preparation = false;
      } else {
        std::fprintf(stderr, "[VFS] %s can't be used (%s). It will be rebuilt from the ROM.\n",
                     file_name_utf8(archive_path).c_str(), error.c_str());
        image.clear();
      }
    }
    if (need_preparation) {
      std::printf("[Launcher] No usable %s. Opening the launcher...\n", file_name_utf8(archive_path).c_str());
      std::fflush(stdout);
      if (!run_imgui_launcher(rom_arg, patch_arg, argv[0])) {
        std::printf("[Launcher] Cancelled by user.\n");
        return 0;
      }
    }
  }

  if (need_preparation) {
    // The manifest search, the file reads and the patching report failure by throwing; here that
    // becomes a message and exit code 1.
    try {
      fs::path manifest = find_patch_manifest(argv[0]);
      fs::path patch;
      if (!patch_arg.empty()) {
        std::printf("Using IPS patch: %s\n", patch_arg.c_str());
        // With no patch argument this path stays empty, which makes the loader take the patch
        // named by the manifest. The launcher sets both paths, so a launcher run goes through the
        // override branch.
        patch = fs::u8path(patch_arg);
      }
      image = kc_ti3_patch::load_and_patch_rom_with_override(fs::u8path(rom_arg), manifest, patch);
      std::printf("IPS patch applied in memory: %s -> %zu bytes\n", rom_arg.c_str(), image.size());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to prepare ROM: %s\n", e.what());
      std::fprintf(stderr, "Usage: %s [rom.gb [patch.ips]]\n", argv[0]);
      return 1;
    }
    std::string error;
    AssetExtractor extractor{archive_path};
    // A failed build is only a warning, since the patched image is already in memory and the game
    // can run from it.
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
  // The defaults are copied so that the edits below leave the module's own const configuration
  // untouched.
  std::memcpy(&config, hack1_2_KC_TI3_default_config(), sizeof config);
  uint8_t* raw = reinterpret_cast<uint8_t*>(&config);
  // These edits address GBConfig by byte offset, so they depend on its exact layout: a member
  // inserted or resized in front of them moves the targets. The byte at offset 5 is widened to 32
  // bits and stored over bytes 0 to 3; a 2 there makes the first four bytes the number 2 in host
  // byte order.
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
  // From here on, each early return has to destroy ctx first.
  if (!gb_context_load_rom(ctx, image.data(), image.size())) {
    std::fprintf(stderr, "Failed to load patched ROM into runtime.\n");
    gb_context_destroy(ctx);
    return 1;
  }
  gb_context_reset(ctx, true);
  if (!gb_platform_init(5)) {
    std::fprintf(stderr, "\xE2\x9D\x8C Critical Error: Failed to initialize SDL2 platform.\n");
    gb_context_destroy(ctx);
    return 1;
  }
  gb_platform_register_context(ctx);
  std::printf("\xF0\x9F\x8E\xAE Native Kelvo Coast ready. Starting 60Hz main loop...\n");
  std::fflush(stdout);

  bool running = true;
  // Each outer pass resets the frame state and then runs the machine until it finishes a frame,
  // stops, or the user quits. One run may set neither flag, in which case the inner loop simply
  // runs again.
  while (running) {
    gb_reset_frame(ctx);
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
        // Without a PPU the frame stays null: nothing is drawn, but the wait below still paces the
        // loop.
        if (frame) gb_platform_render_frame(frame);
        gb_platform_vsync(ctx->frame_cycles);
        break;
      }
      if (ctx->stopped) {
        // A stop with no LCD-off cycles counted is neither drawn nor paced; the outer loop starts
        // the next pass at once.
        if (ctx->frame_lcd_off_cycles != 0) {
          gb_platform_render_lcd_off_frame();
          gb_platform_vsync(ctx->frame_cycles);
        }
        break;
      }
      gb_run_cycles(ctx, 70224);
      // Events are polled after each run, even when a frame needs several. A quit leaves here, so
      // the frame that run may have finished isn't shown.
      if (!gb_platform_poll_events(ctx)) {
        running = false;
        break;
      }
    }
  }

  std::printf("[GBRT] Saving progress and shutting down...\n");
  std::fflush(stdout);
  // The platform was handed ctx at registration, so it is shut down while ctx still exists.
  gb_platform_shutdown();
  gb_context_destroy(ctx);
  return 0;
}

}  // namespace

int SDL_main(int argc, char** argv) {
  android_bridge::prepare_storage();
  return game_main(argc, argv);
}

// SDL's own entry is used where the platform has one; here the plain entry
// hands the UTF-8 arguments straight on.
int main(int argc, char** argv) { return SDL_main(argc, argv); }
