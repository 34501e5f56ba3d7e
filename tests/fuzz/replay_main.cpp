// Plain driver of one fuzz target, without libFuzzer:
//   replay_NAME --seeds DIR       writes the target's seeds into DIR
//   replay_NAME [--with-seeds] PATH...
//                                 runs every file (a folder: every file in it)
//                                 once, and the seeds first with --with-seeds
// A missing folder holds no inputs. A crash ends it as it would end a fuzzer.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace fs = std::filesystem;

namespace {

bool run_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && !std::strcmp(argv[1], "--seeds")) {
    const fs::path dir = argv[2];
    std::error_code ec;
    fs::create_directories(dir, ec);
    int n = 0;
    for (const std::vector<uint8_t>& seed : fuzz_seeds()) {
      std::ofstream out(dir / ("seed_" + std::to_string(n++)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
      if (!out) {
        std::fprintf(stderr, "cannot write seeds into %s\n", dir.c_str());
        return 1;
      }
    }
    return 0;
  }
  int runs = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--with-seeds")) {
      for (const std::vector<uint8_t>& seed : fuzz_seeds()) {
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        ++runs;
      }
      continue;
    }
    const fs::path p = argv[i];
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<fs::path> files;
      for (const fs::directory_entry& e : fs::directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const fs::path& f : files) {
        ok = run_file(f) && ok;
        ++runs;
      }
    } else if (fs::exists(p, ec)) {
      ok = run_file(p) && ok;
      ++runs;
    }
  }
  std::printf("%d inputs run\n", runs);
  return ok ? 0 : 1;
}
