// What every fuzz target file defines: libFuzzer's entry point and the valid
// inputs its corpus starts from. The same file builds the libFuzzer program
// (GB_FUZZ=ON) and a plain replay program that ctest runs in every build.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

std::vector<std::vector<uint8_t>> fuzz_seeds();

// A raw deflate stream of `data` from zlib's encoder, for seeds.
std::vector<uint8_t> fuzz_deflate_raw(const std::vector<uint8_t>& data, int level);

// Stops the run the way a sanitizer does when a target finds a broken
// promise of the code under test.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) fuzz_check_failed(#cond, __FILE__, __LINE__);                          \
  } while (0)
[[noreturn]] void fuzz_check_failed(const char* what, const char* file, int line);
