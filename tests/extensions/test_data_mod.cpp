// Data-mod files: what the loader accepts and refuses, and what the machine
// reads through an installed overlay.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>

#include "extensions/gbrt_data_mod.h"
#include "support/data_mod_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 2 MiB, MBC5 without RAM: room for a whole mebibyte of replacements.
Bytes make_image() {
  Bytes image(2u << 20);
  // 37 is odd, so 256 bytes in a row hold 256 different values, and i >> 9 shifts the pattern by
  // 32 from one 16 KiB bank to the next. A read from a nearby wrong bank or offset thus gives a
  // different byte: offset 0x123 holds 0x2F in bank 1 and 0xAF in bank 5.
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 37 + (i >> 9));
  // The cartridge header goes in after the fill, which would otherwise overwrite it. Size code 6
  // stands for 32 KiB << 6 = 2 MiB and has to agree with the vector's length.
  image[0x147] = 0x19;
  image[0x148] = 0x06;
  image[0x149] = 0x00;
  return image;
}

// Built on first use and shared from then on. Since it returns a reference to one object,
// iterators from separate image() calls belong to the same vector, which original_at relies on.
const Bytes& image() {
  static const Bytes kImage = make_image();
  return kImage;
}

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

Bytes digest(const uint8_t* data, size_t size) {
  Bytes out(32);
  gbrt_sha256(data, size, out.data());
  return out;
}

// Owns one context with the image loaded. A constructor cannot fail a test, so ctx may stay null
// here and the load result is dropped; tests check ctx themselves.
struct Machine {
  GBContext* ctx = nullptr;
  Machine() {
    GBConfig config{};
    config.model = 1;
    ctx = gb_context_create(&config);
    if (ctx) gb_context_load_rom(ctx, image().data(), image().size());
  }
  ~Machine() { gb_context_destroy(ctx); }
};

// A raw entry whose fields need not agree with its data.
void raw_entry(Bytes& out, uint32_t offset, uint32_t length, const Bytes& original, const Bytes& replacement) {
  // The order is that of an entry in the file: offset, length, original bytes, replacement bytes.
  // The entry count in the header is not touched, so callers pass a matching one to dm_header.
  dm_put32(out, offset);
  dm_put32(out, length);
  out.insert(out.end(), original.begin(), original.end());
  out.insert(out.end(), replacement.begin(), replacement.end());
}

// The range is not checked: offset + length must stay within the image.
Bytes original_at(uint32_t offset, size_t length) {
  return Bytes(image().begin() + offset, image().begin() + offset + length);
}

struct LoaderCase {
  const char* name;
  // A function rather than the bytes, so that a case's file is built when its test runs and not
  // during static initialisation.
  std::function<Bytes()> file;
  int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LoaderCase. Without it a failure would print the object's raw bytes.
void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

// Most cases break one thing in an otherwise good file, so that the status points at one check.
// Two of them break two things on purpose, to pin down which check comes first.
const LoaderCase kLoaderCases[] = {
    {"one entry", [] { return dm_file(image(), {{0x4000, {1, 2, 3}}}); }, GB_DATA_MOD_OK},
    {"empty file", [] { return Bytes{}; }, GB_DATA_MOD_INVALID_ARTIFACT},
    {"91 bytes",
     [] {
       Bytes f = dm_header(image(), 1);
       f.pop_back();
       return f;
     },
     GB_DATA_MOD_INVALID_ARTIFACT},
    {"wrong magic",
     [] {
       Bytes f = dm_file(image(), {{0, {1}}});
       f[6] = '2';
       return f;
     },
     GB_DATA_MOD_INVALID_ARTIFACT},
    {"ABI 2 before a wrong header size",
     [] {
       Bytes f = dm_file(image(), {{0, {1}}});
       // Both fields are wrong here. The ABI has to be judged first, since the header size alone
       // would give the invalid-artifact status.
       dm_set32(f, GB_DATA_MOD_AT_ABI, 2);
       dm_set32(f, GB_DATA_MOD_AT_HEADER_SIZE, 96);
       return f;
     },
     GB_DATA_MOD_ABI_MISMATCH},
    {"header size 93",
     [] {
       Bytes f = dm_file(image(), {{0, {1}}});
       dm_set32(f, GB_DATA_MOD_AT_HEADER_SIZE, 93);
       return f;
     },
     GB_DATA_MOD_INVALID_ARTIFACT},
    {"image size differs",
     [] {
       Bytes f = dm_file(image(), {{0, {1}}});
       // Changes the four bytes that start 4 into the size field. The first four keep the right
       // value, so a comparison of just those would miss the difference.
       dm_set32(f, GB_DATA_MOD_AT_IMAGE_SIZE + 4, 1);
       return f;
     },
     GB_DATA_MOD_ROM_MISMATCH},
    {"digest differs before 0 entries count",
     [] {
       Bytes f = dm_header(image(), 0);
       // One flipped bit in the last of the 32 digest bytes, so the comparison must run to the
       // end. The mismatch must also win over the entry count of 0.
       f[GB_DATA_MOD_AT_IMAGE_SHA256 + 31] ^= 1;
       return f;
     },
     GB_DATA_MOD_ROM_MISMATCH},
    {"0 entries", [] { return dm_header(image(), 0); }, GB_DATA_MOD_INVALID_ARTIFACT},
    {"4,097 entries", [] { return dm_header(image(), 4097); }, GB_DATA_MOD_INVALID_ARTIFACT},
    {"4,096 entries",
     [] {
       Bytes f = dm_header(image(), 4096);
       // One-byte entries at 0, 3, 6 up to 12,285: in order, with two untouched bytes between
       // neighbours. This is the highest count the loader takes.
       for (uint32_t i = 0; i < 4096; ++i) dm_entry(f, image(), i * 3, {uint8_t(i)});
       return f;
     },
     GB_DATA_MOD_OK},
    {"length 0",
     [] {
       Bytes f = dm_header(image(), 1);
       raw_entry(f, 0x100, 0, {}, {});
       return f;
     },
     GB_DATA_MOD_INVALID_ARTIFACT},
    {"offset at the image end",
     [] {
       Bytes f = dm_header(image(), 1);
       raw_entry(f, uint32_t(image().size()), 1, {0}, {0});
       return f;
     },
     GB_DATA_MOD_INVALID_ARTIFACT},
    {"range runs one byte past the end",
     [] {
       Bytes f = dm_header(image(), 1);
       const uint32_t at = uint32_t(image().size()) - 2;
       // The range ends at size - 2 + 3 = size + 1. The first two original bytes are the true
       // ones; the third is a filler, as the image has no byte there.
       raw_entry(f, at, 3, {image()[at], image()[at + 1], 0}, {1, 2, 3});
       return f;
     },
     GB_DATA_MOD_INVALID_ARTIFACT},
    // 0x100 + 0xFFFFFF80 wraps to 0x80 in 32 bits: inside the image if the
    // sum is formed. Nothing follows the fields: no buffer may be sized by them.
    {"offset + length wraps 32 bits",
     [] {
       Bytes f = dm_header(image(), 1);
       dm_put32(f, 0x100);
       dm_put32(f, 0xFFFFFF80u);
       return f;
     },
     GB_DATA_MOD_INVALID_ARTIFACT},
    {"offset 0xFFFFFFFF, length 1",
     [] {
       Bytes f = dm_header(image(), 1);
       // In 32 bits, 0xFFFFFFFF + 1 wraps to 0, which would look like an end inside the image.
       raw_entry(f, 0xFFFFFFFFu, 1, {0}, {0});
       return f;
     },
     GB_DATA_MOD_INVALID_ARTIFACT},
    {"second entry starts at the end of the first",
     [] { return dm_file(image(), {{0x200, {1, 2}}, {0x202, {3}}}); }, GB_DATA_MOD_OK},
    {"second entry overlaps the first by one byte",
     [] { return dm_file(image(), {{0x200, {1, 2}}, {0x201, {3}}}); }, GB_DATA_MOD_INVALID_ARTIFACT},
    {"entries out of order", [] { return dm_file(image(), {{0x300, {1}}, {0x200, {2}}}); },
     GB_DATA_MOD_INVALID_ARTIFACT},
    {"exactly 1 MiB replaced",
     [] { return dm_file(image(), {{0x10, filled(0x80000, 1)}, {0x90000, filled(0x80000, 2)}}); }, GB_DATA_MOD_OK},
    {"1 MiB and one byte replaced",
     [] { return dm_file(image(), {{0x10, filled(0x80000, 1)}, {0x90000, filled(0x80001, 2)}}); },
     GB_DATA_MOD_INVALID_ARTIFACT},
    {"one trailing byte",
     [] {
       Bytes f = dm_file(image(), {{0x400, {9}}});
       f.push_back(0);
       return f;
     },
     GB_DATA_MOD_INVALID_ARTIFACT},
    {"file ends inside the replacement",
     [] {
       Bytes f = dm_file(image(), {{0x400, {9, 8, 7}}});
       f.pop_back();
       return f;
     },
     GB_DATA_MOD_INVALID_ARTIFACT},
    {"file ends inside an entry's fields",
     [] {
       Bytes f = dm_file(image(), {{0x400, {9}}});
       dm_put32(f, 0x500);
       // Half of the four-byte length field. The count is raised to 2 below so that these six
       // bytes are a second entry cut short and not trailing data.
       f.insert(f.end(), {2, 0});
       dm_set32(f, GB_DATA_MOD_AT_ENTRY_COUNT, 2);
       return f;
     },
     GB_DATA_MOD_INVALID_ARTIFACT},
    {"original differs in its last byte",
     [] {
       Bytes f = dm_header(image(), 1);
       Bytes original = original_at(0x600, 4);
       // Header, digest and range are all good, and three of the four original bytes match, so the
       // status can come only from comparing the entry's last original byte.
       original[3] ^= 0x40;
       raw_entry(f, 0x600, 4, original, {1, 2, 3, 4});
       return f;
     },
     GB_DATA_MOD_SOURCE_MISMATCH},
};

class DataModLoader : public ::testing::TestWithParam<LoaderCase> {};

// Every load starts over an installed overlay: a failed one must remove it,
// and no load, good or bad, may change the image.
TEST_P(DataModLoader, LoadsOrRefusesWithoutTouchingTheImage) {
  const LoaderCase& c = GetParam();
  DmTempFolder dir;
  ASSERT_FALSE(dir.path.empty());
  Machine m;
  ASSERT_NE(m.ctx, nullptr);
  const Bytes before = digest(m.ctx->rom, m.ctx->rom_size);
  const uint32_t earlier = uint32_t(image().size()) - 0x10;  // outside every case's ranges
  // The image byte at this offset is 0xAF, so the read further down can tell a leftover 0xEE from
  // the image.
  ASSERT_TRUE(dm_write(dir.file("earlier.gbdmod"), dm_file(image(), {{earlier, {0xEE}}})));
  ASSERT_EQ(gbrt_data_mod_load_file(m.ctx, dir.file("earlier.gbdmod").c_str()), GB_DATA_MOD_OK);
  ASSERT_TRUE(dm_write(dir.file("case.gbdmod"), c.file()));

  EXPECT_EQ(gbrt_data_mod_load_file(m.ctx, dir.file("case.gbdmod").c_str()), c.status);
  EXPECT_EQ(gbrt_data_mod_is_active(m.ctx), c.status == GB_DATA_MOD_OK);
  // The earlier overlay is gone either way.
  EXPECT_EQ(gbrt_data_mod_read_rom(m.ctx, earlier, false), image()[earlier]);
  EXPECT_EQ(digest(m.ctx->rom, m.ctx->rom_size), before);
  // The digest compares with the state before both loads; this compares with the source the
  // context was given.
  EXPECT_EQ(Bytes(m.ctx->rom, m.ctx->rom + m.ctx->rom_size), image());
}

// Test names may hold only letters, digits and underscores, so "4,096 entries" becomes
// 4_096_entries. Case names must still differ after this replacement. The cast keeps a negative
// char away from isalnum.
INSTANTIATE_TEST_SUITE_P(Files, DataModLoader, ::testing::ValuesIn(kLoaderCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(uint8_t(*p)) ? *p : '_';
  return name;
});

// A plain TEST does not use the fixture class of the same name. The parameterised tests are listed
// under Files/DataModLoader, so the two suites do not clash.
TEST(DataModLoader, RefusesWhatIsNoFileForThisContext) {
  DmTempFolder dir;
  Machine m;
  const std::string good = dir.file("good.gbdmod");
  ASSERT_TRUE(dm_write(good, dm_file(image(), {{0x10, {1}}})));
  EXPECT_EQ(gbrt_data_mod_load_file(nullptr, good.c_str()), GB_DATA_MOD_INVALID_ARGUMENT);

  ASSERT_EQ(gbrt_data_mod_load_file(m.ctx, good.c_str()), GB_DATA_MOD_OK);
  EXPECT_EQ(gbrt_data_mod_load_file(m.ctx, ""), GB_DATA_MOD_INVALID_ARGUMENT);
  EXPECT_FALSE(gbrt_data_mod_is_active(m.ctx));
  // Loaded again because the refused call before it removed the overlay. Without this, the next
  // is_active check would pass whatever the null path did.
  ASSERT_EQ(gbrt_data_mod_load_file(m.ctx, good.c_str()), GB_DATA_MOD_OK);
  EXPECT_EQ(gbrt_data_mod_load_file(m.ctx, nullptr), GB_DATA_MOD_INVALID_ARGUMENT);
  EXPECT_FALSE(gbrt_data_mod_is_active(m.ctx));
  EXPECT_EQ(gbrt_data_mod_load_file(m.ctx, dir.file("absent.gbdmod").c_str()), GB_DATA_MOD_IO_ERROR);

  // A context without an image: the file is good, yet there is nothing to match it against, so the
  // status is about the argument and not a ROM mismatch.
  GBConfig config{};
  GBContext* empty = gb_context_create(&config);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(gbrt_data_mod_load_file(empty, good.c_str()), GB_DATA_MOD_INVALID_ARGUMENT);
  EXPECT_EQ(gbrt_data_mod_read_rom(empty, 0, false), -1);
  gb_context_destroy(empty);
}

TEST(DataModLoader, StatusTexts) {
  const char* kTexts[] = {"ok", "invalid argument", "I/O error", "invalid artifact", "ABI mismatch",
                          "ROM mismatch", "source byte mismatch", "out of memory"};
  // Ties the texts to the numeric status values 0 to 7. Reordering the status constants or adding
  // one breaks this test, with 8 and -1 as the first values outside.
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(gbrt_data_mod_status_string(i), kTexts[i]);
  EXPECT_STREQ(gbrt_data_mod_status_string(8), "unknown");
  EXPECT_STREQ(gbrt_data_mod_status_string(-1), "unknown");
}

// The machine's reads with an overlay of many entries: each byte as the
// image with the replacements laid over, worked out here by plain copies.
class DataModReads : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can count on a
  // context and a loaded overlay.
  void SetUp() override {
    ASSERT_NE(m.ctx, nullptr);
    modded = image();
    replaced.assign(image().size(), false);
    std::vector<DmEntry> entries;
    // 4,096 entries of 1-9 bytes with gaps of 0-40 bytes (some adjacent).
    uint32_t at = 0x3F00;
    for (uint32_t i = 0; i < 4096; ++i) {
      Bytes r(1 + i % 9);
      // The key is cut to 8 bits. At i = 166 it is 0x5A + 166 = 256, hence 0, and the replacement
      // equals the image; the replaced flags still mark those bytes.
      for (size_t k = 0; k < r.size(); ++k) r[k] = uint8_t(image()[at + k] ^ (0x5A + i));
      entries.push_back({at, r});
      std::copy(r.begin(), r.end(), modded.begin() + at);
      std::fill_n(replaced.begin() + at, r.size(), true);
      // Entry 0 is the byte at 0x3F00 with gap 0, so entry 1 follows at 0x3F01. That one has 2
      // bytes and a gap of 7, which puts entry 2 at 0x3F0A.
      at += uint32_t(r.size()) + (i * 7) % 41;
    }
    // Includes the gap after the last entry, so no replacement lies at or beyond end.
    end = at;
    ASSERT_TRUE(dm_write(dir.file("many.gbdmod"), dm_file(image(), entries)));
    ASSERT_EQ(gbrt_data_mod_load_file(m.ctx, dir.file("many.gbdmod").c_str()), GB_DATA_MOD_OK);
    ASSERT_EQ(gbrt_data_mod_entry_count(m.ctx), 4096u);
  }
  DmTempFolder dir;
  Machine m;
  Bytes modded;
  std::vector<bool> replaced;  // some replacements equal the image byte
  uint32_t end = 0;
};

TEST_F(DataModReads, EveryByteIsTheReplacementOrTheImage) {
  for (uint64_t off = 0x3E00; off < end + 0x100; ++off) {
    ASSERT_EQ(gbrt_data_mod_read_rom(m.ctx, off, false), modded[off]) << off;
    ASSERT_EQ(gbrt_data_mod_read_rom(m.ctx, off, true), image()[off]) << off;
  }
  const uint64_t size = image().size();
  EXPECT_EQ(gbrt_data_mod_read_rom(m.ctx, size - 1, false), image()[size - 1]);
  // Bytes come back as 0 to 255, so -1 cannot be mistaken for data. The first offset past the
  // image already gives it.
  EXPECT_EQ(gbrt_data_mod_read_rom(m.ctx, size, false), -1);
  EXPECT_EQ(gbrt_data_mod_read_rom(m.ctx, UINT64_MAX, true), -1);
  EXPECT_EQ(gbrt_data_mod_read_rom(nullptr, 0, false), -1);
}

TEST_F(DataModReads, CopiesAreTheBytesReadOneByOne) {
  // Ranges starting and ending inside entries, in gaps, and across many.
  const struct {
    // The second range, for example, takes both bytes of entry 1 and the first byte of the gap
    // behind it; the last covers all entries with a margin on either side.
    uint64_t offset, length;
  } kRanges[] = {{0x3F00, 1}, {0x3F01, 3}, {0x3EF0, 0x40}, {0x4000, 0x1000}, {0x3E00, end - 0x3E00 + 0x80}};
  for (const auto& r : kRanges) {
    Bytes got(r.length), got_original(r.length);
    ASSERT_TRUE(gbrt_data_mod_copy_rom(m.ctx, r.offset, got.data(), r.length, false));
    ASSERT_TRUE(gbrt_data_mod_copy_rom(m.ctx, r.offset, got_original.data(), r.length, true));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), modded.begin() + r.offset)) << r.offset;
    EXPECT_TRUE(std::equal(got_original.begin(), got_original.end(), image().begin() + r.offset)) << r.offset;
  }
}

TEST_F(DataModReads, RefusedCopiesLeaveTheDestinationAlone) {
  const uint64_t size = image().size();
  const struct {
    const char* name;
    uint64_t offset, length;
  } kRefused[] = {
      {"length 0", 0x10, 0},
      {"offset past the end", size + 1, 1},
      {"one byte past the end", size - 4, 5},
      {"offset + length wraps 64 bits", 0x10, UINT64_MAX - 8},
      {"offset at the top", UINT64_MAX, 1},
  };
  for (const auto& r : kRefused) {
    uint8_t out[16];
    // A known pattern shows any write, including a partial copy made before the refusal.
    std::memset(out, 0xCC, sizeof out);
    EXPECT_FALSE(gbrt_data_mod_copy_rom(m.ctx, r.offset, out, r.length, false)) << r.name;
    EXPECT_FALSE(gbrt_data_mod_copy_rom(m.ctx, r.offset, out, r.length, true)) << r.name;
    for (uint8_t b : out) ASSERT_EQ(b, 0xCC) << r.name;
  }
  uint8_t one;
  EXPECT_FALSE(gbrt_data_mod_copy_rom(m.ctx, 0, nullptr, 1, false));
  EXPECT_FALSE(gbrt_data_mod_copy_rom(nullptr, 0, &one, 1, false));
  // The whole image, and the very last byte, are fine.
  Bytes all(size);
  EXPECT_TRUE(gbrt_data_mod_copy_rom(m.ctx, 0, all.data(), size, false));
  EXPECT_EQ(all, modded);
  EXPECT_TRUE(gbrt_data_mod_copy_rom(m.ctx, size - 1, &one, 1, false));
}

TEST_F(DataModReads, OverlapsTellWhichRangesMeetAReplacement) {
  EXPECT_TRUE(gbrt_data_mod_overlaps(m.ctx, 0x3F00, 1));
  EXPECT_TRUE(gbrt_data_mod_overlaps(m.ctx, 0x3E00, 0x101));   // ends on the first entry's first byte
  EXPECT_FALSE(gbrt_data_mod_overlaps(m.ctx, 0x3E00, 0x100));  // ends just before it
  EXPECT_FALSE(gbrt_data_mod_overlaps(m.ctx, end, 0x1000));
  EXPECT_FALSE(gbrt_data_mod_overlaps(m.ctx, 0x3F00, 0));
  for (uint64_t off = 0x3E00; off < end + 0x10; ++off) {
    // Compared with the flags and not with byte values, since a replacement equal to the image
    // byte still counts as an overlap. The cast turns the vector<bool> proxy into a plain bool.
    ASSERT_EQ(gbrt_data_mod_overlaps(m.ctx, off, 1), bool(replaced[off])) << off;
  }
  gbrt_data_mod_unload(m.ctx);
  EXPECT_FALSE(gbrt_data_mod_overlaps(m.ctx, 0x3F00, 1));
}

// The bus reads a switched bank through the overlay; loading an image drops it.
TEST_F(DataModReads, TheBusReadsTheOverlayUntilAnImageIsLoaded) {
  DmTempFolder d;
  // Bank 5 appears at 0x4000 to 0x7FFF, so this file offset, 0x14123, is bus address 0x4123 once
  // the bank is selected.
  const uint32_t at = 5 * 0x4000 + 0x123;
  ASSERT_TRUE(dm_write(d.file("bank5.gbdmod"), dm_file(image(), {{at, {0x42, 0x43}}})));
  // Loads over the fixture's 4,096 entries and takes their place.
  ASSERT_EQ(gbrt_data_mod_load_file(m.ctx, d.file("bank5.gbdmod").c_str()), GB_DATA_MOD_OK);
  gb_write8(m.ctx, 0x2000, 5);  // MBC5 bank 5
  EXPECT_EQ(gb_read8(m.ctx, 0x4123), 0x42);
  EXPECT_EQ(gb_read8(m.ctx, 0x4124), 0x43);
  EXPECT_EQ(gb_read8(m.ctx, 0x4125), image()[at + 2]);
  EXPECT_EQ(gb_direct_read_dma_source(m.ctx, 0x4123), 0x42);
  ASSERT_EQ(gb_context_load_rom(m.ctx, image().data(), image().size()), 1);
  EXPECT_FALSE(gbrt_data_mod_is_active(m.ctx));
  // Selects the bank again, so the read below does not depend on what loading an image does to the
  // mapper. It must now give the image's 0xAF and not 0x42.
  gb_write8(m.ctx, 0x2000, 5);
  EXPECT_EQ(gb_read8(m.ctx, 0x4123), image()[at]);
}

}  // namespace
