/*
 * Gathers the entry trace in memory: starting hands the context a custom stream whose writes are
 * parsed into a set, and finishing closes that stream and writes the set out as text. The set
 * drops repeats and keeps the pairs ordered by bank, then address. One file-level pointer holds
 * the recording, so start and finish must come in pairs.
 */
#include "tools/translator/entry_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "runtime/gbrt.h"

namespace {

// The entry trace arrives as "bank:address" text lines; keep each pair once.
struct EntryList {
  std::set<std::pair<unsigned, unsigned>> pairs;
  std::string partial;
};
EntryList* s_entries = nullptr;

// The stream may pass on any piece of the text, so an unfinished line waits in partial for its
// newline: "1:40" and then "00\n" give bank 1, address 0x4000.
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

bool gb_entry_list_start(GBContext* ctx, std::string* error) {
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

bool gb_entry_list_finish(GBContext* ctx, const std::string& path, std::string* error) {
  if (!s_entries || !ctx->entry_trace_file) return false;
  // Closing pushes the last buffered lines through entry_write, so it must come before the pairs
  // are read.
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
  std::printf("%zu entries written to %s\n", s_entries->pairs.size(), path.c_str());
  delete s_entries;
  s_entries = nullptr;
  return ok;
}

