// Raw DEFLATE (no zlib or gzip header), as zip entries hold it.
#pragma once
#include <cstddef>
#include <cstdint>

// Decodes `in` into exactly `out_size` bytes at `out`. True only when the
// stream ends and has produced exactly that many bytes: a stream that stops
// short, runs on past `out_size`, is cut off or is damaged gives false (and
// leaves `out` partly written). Bytes after the stream's end are not read.
bool gbrt_inflate_raw(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size);
