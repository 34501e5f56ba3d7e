// gbrun's side of the generated module: the image check and the
// differential run (--diff).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/gbrt.h"

// False with a message when the linked module was translated from another image.
bool gbrun_module_accepts(const std::vector<uint8_t>& image, std::string* error);

struct GbrunDiffOptions {
  uint64_t frames = 3600;
  int model = 1;
  bool memory_every_step = false;  // else memory is compared at every frame end
  std::string input_script;
  std::string data_mod;  // laid over the image in both machines when set
};

// Runs the image in two identically prepared machines, one through the
// linked generated module and one through the interpreter. Returns the exit
// status: 0 matched, 1 mismatch (or a bad input script), 2 a machine that
// cannot be made or a data mod refused.
int gbrun_diff(const std::vector<uint8_t>& image, const GbrunDiffOptions& options);
