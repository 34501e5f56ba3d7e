// Milliseconds per call of each post filter on a 1024x576 picture.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/post_processing.h"

namespace {
// Exactly four times 256x144, and the enlargement in main relies on it: x / 4 and y / 4 must stay
// inside the source frame.
constexpr int kWidth = 1024, kHeight = 576;

// A frame dump (P6, 160 or 256 wide, 144 high), or an empty vector.
std::vector<uint32_t> read_ppm(const char* path, int* width) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return {};
  int w = 0, h = 0, max = 0;
  std::vector<uint32_t> out;
  // The fgetc swallows the single whitespace byte that ends the header; without it each colour
  // would be read one byte off.
  if (std::fscanf(f, "P6 %d %d %d", &w, &h, &max) == 3 && std::fgetc(f) != EOF && (w == 160 || w == 256) &&
      h == 144 && max == 255) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    // A short file leaves the vector empty and *width untouched.
    if (std::fread(rgb.data(), 1, rgb.size(), f) == rgb.size()) {
      for (size_t i = 0; i < rgb.size(); i += 3) {
        // Bytes 10 20 30 (hex) become 0xFF102030, opaque.
        out.push_back(0xFF000000u | uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2]);
      }
      *width = w;
    }
  }
  std::fclose(f);
  return out;
}

// 8x8 blocks of four shades with a few odd pixels, as a game frame looks.
std::vector<uint32_t> made_up_frame() {
  const uint32_t shades[4] = {0xFFE0F8D0u, 0xFF88C070u, 0xFF346856u, 0xFF081820u};
  // The fixed seed gives the same frame on every run, so timings can be compared.
  std::mt19937 random(7);
  std::vector<uint32_t> frame(256 * 144);
  for (int by = 0; by < 18; ++by) {
    for (int bx = 0; bx < 32; ++bx) {
      const uint32_t c = shades[random() % 4];
      for (int y = 0; y < 8; ++y) {
        // About one pixel in nine is drawn again, and that draw can hit the block's own shade.
        for (int x = 0; x < 8; ++x) frame[(by * 8 + y) * 256 + bx * 8 + x] = random() % 9 ? c : shades[random() % 4];
      }
    }
  }
  return frame;
}
}  // namespace

int main(int argc, char** argv) {
  int base_width = 256;
  std::vector<uint32_t> frame = argc > 1 ? read_ppm(argv[1], &base_width) : made_up_frame();
  if (frame.empty()) {
    // argv[1] exists here, because the made-up frame is never empty.
    std::fprintf(stderr, "filter_bench: %s is not a 160x144 or 256x144 frame dump\n", argv[1]);
    return 1;
  }
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  // Enlarged as the texture holds it, the narrow frame centred between its edge columns.
  std::vector<uint32_t> picture(static_cast<size_t>(kWidth) * kHeight);
  // For a 160 wide frame this is 48: columns 0 to 47 repeat its first column and 208 to 255 its
  // last.
  const int side = (256 - base_width) / 2;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const int bx = std::clamp(x / 4 - side, 0, base_width - 1);
      picture[static_cast<size_t>(y) * kWidth + x] = frame[(y / 4) * base_width + bx];
    }
  }
  std::printf("%s, %dx%d, %d calls each\n", argc > 1 ? argv[1] : "made-up frame", kWidth, kHeight, calls);
  std::vector<uint32_t> work(picture.size());
  for (int filter = 1; filter < kPostFilterCount; ++filter) {
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i) {
      // The filter overwrites its input, so each call gets a fresh copy, made outside the timed
      // span.
      work = picture;
      const auto t0 = std::chrono::steady_clock::now();
      post_processing_apply(filter, work.data(), kWidth, kHeight, kWidth * 4);
      const auto t1 = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 50 calls this is element 25, the upper of the two middle values.
    std::printf("%d %-40s median %7.3f ms  min %7.3f ms\n", filter, g_post_filter_names[filter], ms[ms.size() / 2],
                ms.front());
  }
  return 0;
}
