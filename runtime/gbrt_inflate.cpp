#include "runtime/gbrt_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

bool gbrt_inflate_raw(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
  if ((!in && in_size) || (!out && out_size)) return false;
  z_stream z{};
  // Negative window bits: a raw stream with the largest window.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  // One byte of room past the stated size tells a stream that would go on
  // from one that ends exactly there.
  uint8_t spare = 0;
  bool spare_given = false;
  size_t in_left = in_size, out_left = out_size;
  int status = Z_OK;
  for (;;) {
    if (z.avail_in == 0 && in_left) {
      z.next_in = const_cast<Bytef*>(in + (in_size - in_left));
      z.avail_in = uInt(std::min<size_t>(in_left, UINT_MAX));
      in_left -= z.avail_in;
    }
    if (z.avail_out == 0 && out_left) {
      z.next_out = out + (out_size - out_left);
      z.avail_out = uInt(std::min<size_t>(out_left, UINT_MAX));
      out_left -= z.avail_out;
    } else if (z.avail_out == 0 && !spare_given) {
      z.next_out = &spare;
      z.avail_out = 1;
      spare_given = true;
    }
    status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_STREAM_END || z.total_out > out_size) break;
    if (status == Z_OK) continue;
    // No progress: go on only when there is more input or room to give.
    const bool more_in = z.avail_in == 0 && in_left;
    const bool more_out = z.avail_out == 0 && (out_left || !spare_given);
    if (status != Z_BUF_ERROR || !(more_in || more_out)) break;
  }
  const bool exact = status == Z_STREAM_END && z.total_out == out_size;
  inflateEnd(&z);
  return exact;
}
