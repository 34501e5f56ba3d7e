/*
 * Ends a run at a failed check by printing it and aborting, and packs bytes into raw deflate
 * streams.
 */
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz_target.h"

void fuzz_check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

std::vector<uint8_t> fuzz_deflate_raw(const std::vector<uint8_t>& data, int level) {
  z_stream z{};
  // Negative window bits leave out the zlib header and checksum.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // With this much room one Z_FINISH call completes the stream.
  std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
