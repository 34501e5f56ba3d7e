// Raw inflate: four bytes of stated size (little-endian), then the stream.
// Whatever the bytes, a success must mean exactly the stated size of exactly
// what zlib itself decodes from them.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_target.h"
#include "runtime/gbrt_inflate.h"

namespace {

constexpr size_t k_max_stated = 1 << 16;

// zlib's own answer with room to spare: the decoded bytes, and whether the
// stream ended inside that room.
bool reference_inflate(const uint8_t* in, size_t size, size_t room, std::vector<uint8_t>& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out.assign(room, 0);
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = uInt(size);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int status = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return status == Z_STREAM_END;
}

std::vector<uint8_t> seed(const std::string& text, int level) {
  const std::vector<uint8_t> stream = fuzz_deflate_raw(std::vector<uint8_t>(text.begin(), text.end()), level);
  const uint32_t n = uint32_t(text.size());
  std::vector<uint8_t> input(4 + stream.size());
  for (int i = 0; i < 4; ++i) input[i] = uint8_t(n >> (8 * i));
  std::copy(stream.begin(), stream.end(), input.begin() + 4);
  return input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t stated = (data[0] | data[1] << 8 | data[2] << 16 | size_t(data[3]) << 24) % (k_max_stated + 1);
  std::vector<uint8_t> out(stated + 1, 0xA5);
  const bool ok = gbrt_inflate_raw(data + 4, size - 4, out.data(), stated);
  FUZZ_CHECK(out[stated] == 0xA5);
  std::vector<uint8_t> expected;
  const bool ended = reference_inflate(data + 4, size - 4, stated + 1, expected);
  FUZZ_CHECK(ok == (ended && expected.size() == stated));
  if (ok) FUZZ_CHECK(std::memcmp(out.data(), expected.data(), stated) == 0);
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "tile " + std::to_string(i * 7919 % 1000) + " ";
  return {seed("", 9), seed("a", 0), seed(text, 1), seed(text, 9), seed(std::string(5000, 'z'), 9)};
}
