// gbentrytrace --frames N [--input SCRIPT] --out FILE IMAGE|kelvo.o2r: runs the image on
// the interpreter alone and writes every entry point it reached, for the
// translator (code reached through tables and bank switches that static
// analysis misses). Input past the title screen reaches the game's own code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extensions/differential.h"
#include "runtime/gbrt.h"
#include "tools/translator/entry_list.h"
#ifdef GBT_HAVE_ARCHIVE
#include "app/asset_archive.h"
#endif

// Exit status 2 means bad arguments or an input script that could not be loaded, 1 that the image,
// the machine or the output failed.
int main(int argc, char** argv) {
  unsigned long frames = 3600;
  std::string out, image_path, input_script;
  for (int i = 1; i < argc; ++i) {
    // A flag without its value, an unknown flag or a second image name reaches the last branch,
    // which clears both paths and ends the loop, so the usage text follows.
    if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) frames = std::strtoul(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) out = argv[++i];
    else if (!std::strcmp(argv[i], "--input") && i + 1 < argc) input_script = argv[++i];
    else if (argv[i][0] != '-' && image_path.empty()) image_path = argv[i];
    else out.clear(), image_path.clear(), i = argc;
  }
  if (out.empty() || image_path.empty()) {
    std::fprintf(stderr, "Usage: gbentrytrace --frames N [--input SCRIPT] --out FILE IMAGE\n");
    return 2;
  }
  std::vector<uint8_t> image;
  // The size test keeps the subtraction from wrapping on names shorter than the suffix.
  const bool archive = image_path.size() > 4 && image_path.compare(image_path.size() - 4, 4, ".o2r") == 0;
  if (archive) {
#ifdef GBT_HAVE_ARCHIVE
    std::string error;
    // A failed load leaves the image empty, so the size check below reports it along with files
    // that could not be opened.
    if (!AssetExtractor::load_from(image_path, image, error)) image.clear();
#endif
  } else if (FILE* f = std::fopen(image_path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) image.insert(image.end(), buf, buf + n);
    std::fclose(f);
  }
  // The cartridge header ends at 0x14F, so a file that passes has the model byte at 0x143.
  if (image.size() < 0x150) {
    std::fprintf(stderr, "gbentrytrace: cannot read a cartridge image from %s\n", image_path.c_str());
    return 1;
  }
  GBConfig config{};
  config.model = (image[0x143] & 0x80) ? 1 : 0;
  config.audio_enabled = 1;
  config.serial_enabled = 1;
  config.reserved_12 = 100;
  GBContext* ctx = gb_context_create(&config);
  if (!ctx || !gb_context_load_rom(ctx, image.data(), image.size())) {
    std::fprintf(stderr, "gbentrytrace: cannot create the machine\n");
    gb_context_destroy(ctx);
    return 1;
  }
  gb_context_reset(ctx, true);
  GBDiffInputScript* input = nullptr;
  uint8_t input_state[2] = {0xFF, 0xFF};
  if (!input_script.empty()) {
    char message[256] = "";
    input = gb_diff_input_script_create(input_script.c_str(), message, sizeof message);
    if (!input) {
      std::fprintf(stderr, "gbentrytrace: %s\n", message);
      gb_context_destroy(ctx);
      return 2;
    }
    // The context gets a pointer to this local array, which must stay alive while frames run.
    ctx->joypad_override = input_state;
  }
  std::string error;
  bool ok = gb_entry_list_start(ctx, &error);
  for (unsigned long f = 0; ok && f < frames; ++f) {
    // The script updates the buttons before the frame runs, so frame f already sees its own input.
    if (input) gb_diff_input_script_apply(input, f, ctx, input_state);
    gb_reset_frame(ctx);
    // One frame is 154 lines of 456 cycles, 70224 in all; the default 3600 frames are about a
    // minute of play.
    gb_run_cycles(ctx, 70224);
  }
  // The list is finished before the context is destroyed, because the trace stream is reached
  // through it.
  ok = ok && gb_entry_list_finish(ctx, out, &error);
  if (!ok) std::fprintf(stderr, "gbentrytrace: %s\n", error.c_str());
  gb_diff_input_script_destroy(input);
  gb_context_destroy(ctx);
  return ok ? 0 : 1;
}
