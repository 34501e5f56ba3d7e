/*
 * Checks that an image belongs to the linked module and compares two runs of it. gbrun_diff builds
 * both machines through make_context, so they start from the same configuration and image, lays
 * the same data mod over each when one is named, and hands the pair to gb_run_differential. Every
 * exit from gbrun_diff destroys both contexts first.
 */
#include "tools/gbrun/gbrun_module.h"

#include <cstdio>
#include <cstring>

#include "extensions/differential.h"
#include "generated/gb_module.h"
#include "tools/gbrun/gbrun_memory.h"
#include "tools/gbrun/gbrun_session.h"

bool gbrun_module_accepts(const std::vector<uint8_t>& image, std::string* error) {
  char msg[512];
  if (gb_module_accepts_image(gb_module_info(), image.data(), image.size(), msg, sizeof msg)) {
    return true;
  }
  *error = msg;
  return false;
}

namespace {

GBContext* make_context(const std::vector<uint8_t>& image, int model) {
  GBConfig config{};
  config.model = uint32_t(model);
  config.cgb_compatibility_mode = gbrun_compatibility_mode(image, model);
  config.audio_enabled = 1;
  config.serial_enabled = 1;
  config.reserved_12 = 100;
  GBContext* ctx = gb_context_create(&config);
  if (!ctx) return nullptr;
  // The image goes in before the reset, so the machine starts with its cartridge present. A failed
  // load destroys the context here, because the caller gets only null.
  if (!gb_context_load_rom(ctx, image.data(), image.size())) {
    gb_context_destroy(ctx);
    return nullptr;
  }
  gb_context_reset(ctx, true);
  return ctx;
}

}  // namespace

int gbrun_diff(const std::vector<uint8_t>& image, const GbrunDiffOptions& o) {
  GBContext* g = make_context(image, o.model);
  GBContext* i = make_context(image, o.model);
  if (!g || !i) {
    std::fprintf(stderr, "gbrun: cannot create the machines (out of memory)\n");
    gb_context_destroy(g);
    gb_context_destroy(i);
    return 2;
  }
  std::string error;
  // Both machines need the mod: with it in just one, the runs could differ because of the mod
  // itself.
  if (!o.data_mod.empty() &&
      (!gbrun_load_data_mod(g, o.data_mod, &error) || !gbrun_load_data_mod(i, o.data_mod, &error))) {
    std::fprintf(stderr, "gbrun: %s\n", error.c_str());
    gb_context_destroy(g);
    gb_context_destroy(i);
    return 2;
  }
  GBDiffResult res{};
  // Without memory_every_step the memories are compared at every frame end
  // only: 250 KiB after each instruction would make a long run impractical.
  GBDiffOptions opt{0, o.frames, 0, o.memory_every_step, false, false, 0, o.input_script.c_str(),
                    !o.memory_every_step};
  // `opt` borrows the characters of o.input_script, so `o` has to stay alive and unchanged during
  // this call.
  bool matched = gb_run_differential(g, i, &opt, &res);
  std::printf("%s %s (steps=%llu frames=%llu)\n", matched ? "MATCH" : "MISMATCH", res.message,
              (unsigned long long)res.steps, (unsigned long long)res.frames);
  gb_context_destroy(g);
  gb_context_destroy(i);
  return matched ? 0 : 1;
}
