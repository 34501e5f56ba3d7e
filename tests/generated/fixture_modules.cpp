/*
 * Joins the generated fixture modules to the runtime: a name looks up a table row, and the
 * selected row decides whether gb_dispatch enters that module's code or the interpreter. The
 * selection is one pointer for the whole program, so every context follows it.
 */
#include "fixture_modules.h"

#include "support/shared_files.h"

// GB_FIXTURE_MODULE(fx_cpu) declares fx_cpu_dispatch and fx_cpu_info. A new fixture needs a line
// below and a row in s_modules, or fixture_module returns null for it.
#define GB_FIXTURE_MODULE(p)                              \
  void p##_dispatch(GBContext* ctx, uint16_t address);   \
  extern const GBModuleInfo p##_info;
GB_FIXTURE_MODULE(fx_cpu)
GB_FIXTURE_MODULE(fx_irq)
GB_FIXTURE_MODULE(fx_hram)
GB_FIXTURE_MODULE(fx_banks)
GB_FIXTURE_MODULE(fx_loop)
GB_FIXTURE_MODULE(fx_datamod)
#undef GB_FIXTURE_MODULE

namespace {
const FixtureModule s_modules[] = {
    {"fx_cpu", fx_cpu_dispatch, &fx_cpu_info},       {"fx_irq", fx_irq_dispatch, &fx_irq_info},
    {"fx_hram", fx_hram_dispatch, &fx_hram_info},    {"fx_banks", fx_banks_dispatch, &fx_banks_info},
    {"fx_loop", fx_loop_dispatch, &fx_loop_info},    {"fx_datamod", fx_datamod_dispatch, &fx_datamod_info},
};
// Outlives each test until fixture_select changes it.
const FixtureModule* s_selected = nullptr;
}  // namespace

const FixtureModule* fixture_module(const std::string& name) {
  for (const auto& m : s_modules)
    if (name == m.name) return &m;
  return nullptr;
}

void fixture_select(const FixtureModule* module) { s_selected = module; }

std::vector<uint8_t> fixture_rom(const std::string& name) {
  return gb_read_file(std::string(GB_FIXTURE_ROM_DIR) + "/" + name + ".gb");
}

// The caller owns the context and frees it with gb_context_destroy; null when creation fails.
GBContext* fixture_context(const std::vector<uint8_t>& rom, uint32_t model) {
  GBConfig config{};
  config.model = model;
  config.audio_enabled = 1;
  config.serial_enabled = 1;
  GBContext* ctx = gb_context_create(&config);
  if (!ctx) return nullptr;
  gb_context_load_rom(ctx, rom.data(), rom.size());
  gb_context_reset(ctx, true);
  return ctx;
}

// The run loop's door into generated code: the selected fixture module, or
// the interpreter when none is selected.
void gb_dispatch(GBContext* ctx, uint16_t pc) {
  if (s_selected) {
    s_selected->dispatch(ctx, pc);
    return;
  }
  ctx->pc = pc;
  gb_interpret(ctx, pc);
}

// Runs nothing itself, whichever module is selected.
void gb_dispatch_call(GBContext* ctx, uint16_t pc) { ctx->pc = pc; }
