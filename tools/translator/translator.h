// Ahead-of-time translator: turns a cartridge image into the generated game
// module (main file, page dispatchers, function files). The module carries no
// image bytes; it records the image's size and hash so that it refuses to run
// on any other image.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct GbtOptions {
  std::string prefix = "hack1_2_KC_TI3";
  // Number of function files and dispatch chunk files to write. The build
  // fixes these so that it knows the outputs before the translator runs;
  // 0 means "choose from the image size".
  int function_files = 0;
  int chunk_files = 0;
  // (bank, address) entries recorded by the interpreter's entry trace.
  std::vector<std::pair<uint16_t, uint16_t>> entries;
  // A constant target in 4000-7FFF reached from bank 0 may run in any
  // switchable bank: decode it in each of them.
  bool speculate_banks = true;
  // Upper bound of guest instructions in one function body. The compiler's
  // time grows faster than the body: 1,200 took twice as long to build a
  // large image's module as 100, and ran no faster.
  int body_limit = 100;
};

struct GbtFile {
  std::string name;
  std::string text;
};

struct GbtStats {
  uint64_t instructions = 0;
  uint64_t bodies = 0;
  uint64_t entries = 0;
  uint64_t cases = 0;   // (bank, address) pairs in the page dispatchers
  uint64_t banks_with_code = 0;
};

struct GbtModule {
  std::vector<GbtFile> files;
  GbtStats stats;
};

// The files a module consists of, in a fixed order (main file, internal
// header, chunk files, function files), for the given counts.
std::vector<std::string> gbt_module_file_names(const std::string& prefix, int function_files,
                                               int chunk_files);

// Counts the build uses for an image of `size` bytes.
int gbt_default_function_files(uint64_t size);
int gbt_default_chunk_files(uint64_t size);

// Translates `image` (null: the empty module). Deterministic: the same image
// and options give the same bytes.
GbtModule gbt_translate(const std::vector<uint8_t>* image, const GbtOptions& options);

// Parses an entry-trace text ("bank:address" lines, bank decimal, address
// hex). Lines that do not parse are skipped; returns the number kept.
size_t gbt_parse_entry_trace(const std::string& text,
                             std::vector<std::pair<uint16_t, uint16_t>>& out);

// 64-bit FNV-1a as the runtime computes it (image identity).
uint64_t gbt_fnv1a64(const uint8_t* data, size_t size);
