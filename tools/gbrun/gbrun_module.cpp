#include "tools/gbrun/gbrun_module.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "extensions/differential.h"
#include "generated/gb_module.h"

bool gbrun_module_accepts(const std::vector<uint8_t>& image, std::string* error) {
  char msg[512];
  if (gb_module_accepts_image(gb_module_info(), image.data(), image.size(), msg, sizeof msg)) {
    return true;
  }
  *error = msg;
  return false;
}

namespace {

// The entry trace arrives as "bank:address" text lines; keep each pair once.
struct EntryList {
  std::set<std::pair<unsigned, unsigned>> pairs;
  std::string partial;
};
EntryList* s_entries = nullptr;

ssize_t entry_write(void* cookie, const char* data, size_t size) {
  auto* list = static_cast<EntryList*>(cookie);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '\n') {
      list->partial.push_back(data[i]);
      continue;
    }
    unsigned bank = 0, addr = 0;
    if (std::sscanf(list->partial.c_str(), "%u:%x", &bank, &addr) == 2) list->pairs.insert({bank, addr});
    list->partial.clear();
  }
  return ssize_t(size);
}

}  // namespace

bool gbrun_entry_list_start(GBContext* ctx, std::string* error) {
  s_entries = new EntryList;
  cookie_io_functions_t io{};
  io.write = entry_write;
  FILE* f = fopencookie(s_entries, "w", io);
  if (!f) {
    *error = "cannot record the entry list";
    return false;
  }
  ctx->entry_trace_file = f;
  ctx->entry_trace_enabled = 1;
  return true;
}

bool gbrun_entry_list_finish(GBContext* ctx, const std::string& path, std::string* error) {
  if (!s_entries || !ctx->entry_trace_file) return false;
  std::fclose(ctx->entry_trace_file);
  ctx->entry_trace_file = nullptr;
  ctx->entry_trace_enabled = 0;
  std::string tmp = path + ".tmp";
  FILE* out = std::fopen(tmp.c_str(), "w");
  bool ok = out != nullptr;
  if (ok) {
    for (const auto& [bank, addr] : s_entries->pairs) std::fprintf(out, "%u:%04x\n", bank, addr);
    ok = std::fclose(out) == 0;
  }
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) *error = "cannot write the entry list " + path + ": " + std::strerror(errno);
  std::printf("gbrun: %zu entries written to %s\n", s_entries->pairs.size(), path.c_str());
  delete s_entries;
  s_entries = nullptr;
  return ok;
}

namespace {

GBContext* make_context(const std::vector<uint8_t>& image, int model) {
  GBConfig config{};
  config.model = uint32_t(model);
  config.audio_enabled = 1;
  config.serial_enabled = 1;
  config.reserved_12 = 100;
  GBContext* ctx = gb_context_create(&config);
  if (!ctx) return nullptr;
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
  GBDiffResult res{};
  // Without memory_every_step the memories are compared at every frame end
  // only: 250 KiB after each instruction would make a long run impractical.
  GBDiffOptions opt{0, o.frames, 0, o.memory_every_step, false, false, 0, o.input_script.c_str(),
                    !o.memory_every_step};
  bool matched = gb_run_differential(g, i, &opt, &res);
  std::printf("%s %s (steps=%llu frames=%llu)\n", matched ? "MATCH" : "MISMATCH", res.message,
              (unsigned long long)res.steps, (unsigned long long)res.frames);
  gb_context_destroy(g);
  gb_context_destroy(i);
  return matched ? 0 : 1;
}
