/*
 * Checks a raw DEFLATE decoder against streams made by zlib's own encoder. deflate_raw compresses
 * a buffer, a case may then edit the stream or the stated size, and gbrt_inflate_raw must succeed
 * just when the stream is whole and yields that many bytes. The output buffer has one guard byte
 * past the stated size, so a write there shows even when decoding is refused.
 */
#include "runtime/gbrt_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A raw stream from zlib's own encoder at the given level.
Bytes deflate_raw(const Bytes& data, int level) {
  z_stream z{};
  // Negative window bits ask zlib for a bare stream: a 32 KiB window, no header and no checksum.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound covers the worst case, so the single Z_FINISH call can reach the stream's end;
  // resize then trims the buffer to the bytes written.
  Bytes out(deflateBound(&z, uLong(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes sample_data() {
  // 70000 bytes are more than the 65535 one stored block can hold, so the level 0 case needs
  // several blocks.
  Bytes data(70000);
  uint32_t x = 12345;
  for (size_t i = 0; i < data.size(); ++i) {
    x = x * 1103515245u + 12345u;
    // Runs and noise, so that the encoder uses matches and literals.
    data[i] = (i / 300) % 2 ? uint8_t(x >> 24) : uint8_t(i / 300);
  }
  return data;
}

TEST(InflateRaw, DecodesOnlyAStreamOfExactlyTheStatedSize) {
  const Bytes data = sample_data();
  struct Case {
    const char* name;
    int level;
    std::function<void(Bytes& stream, size_t& size)> edit;
    bool decodes;
  };
  const Case cases[] = {
      {"as encoded", 9, [](Bytes&, size_t&) {}, true},
      {"stored blocks only", 0, [](Bytes&, size_t&) {}, true},
      {"bytes after the stream's end are not read", 6, [](Bytes& s, size_t&) { s.insert(s.end(), {1, 2, 3}); },
       true},
      {"stated one byte short of the stream", 6, [](Bytes&, size_t& n) { --n; }, false},
      {"stated one byte past the stream", 6, [](Bytes&, size_t& n) { ++n; }, false},
      {"stream cut off", 6, [](Bytes& s, size_t&) { s.pop_back(); }, false},
      {"only half the stream", 6, [](Bytes& s, size_t&) { s.resize(s.size() / 2); }, false},
      {"no stream at all", 6, [](Bytes& s, size_t&) { s.clear(); }, false},
      // Block type 3 does not exist.
      {"damaged block header", 6, [](Bytes& s, size_t&) { s[0] = 0x07; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = deflate_raw(data, c.level);
    size_t size = data.size();
    c.edit(stream, size);
    Bytes out(size + 1, 0xEE);
    EXPECT_EQ(gbrt_inflate_raw(stream.data(), stream.size(), out.data(), size), c.decodes);
    if (c.decodes) {
      EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    }
    // Never past the room it was given.
    EXPECT_EQ(out[size], 0xEE);
  }
}

TEST(InflateRaw, EmptyStreams) {
  const Bytes empty = deflate_raw({}, 9);
  EXPECT_TRUE(gbrt_inflate_raw(empty.data(), empty.size(), nullptr, 0));
  // A final stored block of length 0.
  const Bytes stored_empty = {0x01, 0x00, 0x00, 0xFF, 0xFF};
  EXPECT_TRUE(gbrt_inflate_raw(stored_empty.data(), stored_empty.size(), nullptr, 0));
  const Bytes one = deflate_raw({42}, 9);
  // The stream yields one byte but the stated size is 0, so it is refused and the null output
  // stays unused.
  EXPECT_FALSE(gbrt_inflate_raw(one.data(), one.size(), nullptr, 0));
  EXPECT_FALSE(gbrt_inflate_raw(nullptr, 0, nullptr, 0));
}

}  // namespace
