// gbrun's side of the generated module: the image check, the entry list
// recorded for the translator, and the differential run (--diff).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/gbrt.h"

// False with a message when the linked module was translated from another image.
bool gbrun_module_accepts(const std::vector<uint8_t>& image, std::string* error);

// Records every (bank, address) the context dispatches to or interprets from,
// once each; gbrun_entry_list_finish writes them as "bank:address" lines
// (the entry-trace format the translator reads).
bool gbrun_entry_list_start(GBContext* ctx, std::string* error);
bool gbrun_entry_list_finish(GBContext* ctx, const std::string& path, std::string* error);

struct GbrunDiffOptions {
  uint64_t frames = 3600;
  int model = 1;
  bool memory_every_step = false;  // else memory is compared at every frame end
  std::string input_script;
};

// Runs the image in two identically prepared machines, one through the
// linked generated module and one through the interpreter. Returns the exit
// status: 0 matched, 1 mismatch (or a bad input script).
int gbrun_diff(const std::vector<uint8_t>& image, const GbrunDiffOptions& options);
