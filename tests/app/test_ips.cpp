/*
 * Exercises apply_ips with patches assembled from small builders, so each table row reads as a
 * list of patch parts. Accepted patches are compared with the full expected image, and refused
 * ones with the exact error text. Each case also passes the record count the patch is supposed to
 * contain, because a different count is itself an error. The 8-byte base image is shared by the
 * tests and must never be altered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "app/rom_patch.h"
#include "prep_test_support.h"

using kc_ti3_patch::apply_ips;

namespace {

// Lays out a plain record as a 3-byte offset and a 2-byte size, both high byte first, then the
// data. Offset 2 with AA BB becomes 00 00 02 00 02 AA BB. Data must not be empty, since a size of
// zero announces an RLE record.
Bytes record(uint32_t offset, const Bytes& data) {
  Bytes r(5 + data.size());
  r[0] = uint8_t(offset >> 16);
  r[1] = uint8_t(offset >> 8);
  r[2] = uint8_t(offset);
  r[3] = uint8_t(data.size() >> 8);
  r[4] = uint8_t(data.size());
  std::copy(data.begin(), data.end(), r.begin() + 5);
  return r;
}

// The two zeros stand where a plain record has its size and mark the run form; the repeat count
// and the fill byte follow.
Bytes rle(uint32_t offset, uint16_t count, uint8_t fill) {
  return {uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset), 0, 0, uint8_t(count >> 8), uint8_t(count),
          fill};
}

const Bytes k_eof = {'E', 'O', 'F'};

// Three bytes after the end marker give the final image length, which can cut the image or extend
// it.
Bytes trailer(uint32_t length) { return {'E', 'O', 'F', uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)}; }

// Adds only the signature. The end marker is left to the caller, so that cases can omit it or cut
// it short.
Bytes ips(std::initializer_list<Bytes> parts) {
  Bytes p = {'P', 'A', 'T', 'C', 'H'};
  for (const Bytes& part : parts) p.insert(p.end(), part.begin(), part.end());
  return p;
}

// Each byte equals its own index, so a displaced or overwritten byte is easy to spot in the
// expected results.
const Bytes k_image = {0, 1, 2, 3, 4, 5, 6, 7};

struct Applied {
  const char* name;
  Bytes patch;
  uint64_t records;
  Bytes expected;
};

TEST(Ips, AppliesRecords) {
  const Applied cases[] = {
      {"no records", ips({k_eof}), 0, k_image},
      {"plain record", ips({record(2, {0xAA, 0xBB}), k_eof}), 1, {0, 1, 0xAA, 0xBB, 4, 5, 6, 7}},
      {"RLE record", ips({rle(1, 3, 0x55), k_eof}), 1, {0, 0x55, 0x55, 0x55, 4, 5, 6, 7}},
      {"RLE of one byte", ips({rle(7, 1, 0x99), k_eof}), 1, {0, 1, 2, 3, 4, 5, 6, 0x99}},
      {"later record wins", ips({record(0, {9, 9, 9}), rle(1, 1, 8), k_eof}), 2, {9, 8, 9, 3, 4, 5, 6, 7}},
      {"record past the end grows with zeros", ips({record(10, {0xEE}), k_eof}), 1,
       {0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0xEE}},
      {"record straddling the end", ips({record(7, {0xA, 0xB}), k_eof}), 1, {0, 1, 2, 3, 4, 5, 6, 0xA, 0xB}},
      {"RLE past the end", ips({rle(9, 2, 0x33), k_eof}), 1, {0, 1, 2, 3, 4, 5, 6, 7, 0, 0x33, 0x33}},
      {"trailer cuts", ips({trailer(5)}), 0, {0, 1, 2, 3, 4}},
      {"trailer extends with zeros", ips({trailer(10)}), 0, {0, 1, 2, 3, 4, 5, 6, 7, 0, 0}},
      {"trailer after records", ips({record(10, {0xEE}), trailer(9)}), 1, {0, 1, 2, 3, 4, 5, 6, 7, 0}},
      {"trailer of zero empties", ips({record(0, {1}), trailer(0)}), 1, {}},
      // A record at offset 0x454F46 reads as the end marker; with three bytes
      // after it they are a new length.
      {"offset spelling EOF", ips({record(0x454F46, {0xAA})}), 0,
       [] {
         Bytes b = k_image;
         // The record's size and data bytes, 00 01 AA, are read as a length of 426. No record is
         // applied, which is why this case expects a count of zero.
         b.resize(0x000001AA, 0);
         return b;
       }()},
  };
  for (const Applied& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate copy is passed so that the last check can detect a change made to the input.
    Bytes original = k_image;
    Bytes result;
    ASSERT_NO_THROW(result = apply_ips(original, c.patch, c.records));
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(original, k_image) << "the caller's image changed";
  }
}

TEST(Ips, LargestRecordStaysInBounds) {
  // Offsets are 24-bit and sizes 16-bit, so no patch can grow the image past
  // 16 MiB + 64 KiB.
  Bytes patch = ips({rle(0xFFFFFF, 0xFFFF, 0x42), k_eof});
  Bytes result = apply_ips(k_image, patch, 1);
  // The run starts at the highest offset and has the greatest count, so the image ends at 16777215
  // + 65535 bytes.
  ASSERT_EQ(result.size(), 0xFFFFFFu + 0xFFFFu);
  // Index 7 is the last original byte and 8 the first of the gap, which must be zero right up to
  // the start of the run.
  EXPECT_EQ(result[7], 7);
  EXPECT_EQ(result[8], 0);
  EXPECT_EQ(result[0xFFFFFE], 0);
  EXPECT_EQ(result[0xFFFFFF], 0x42);
  EXPECT_EQ(result.back(), 0x42);
}

struct Refused {
  const char* name;
  Bytes patch;
  uint64_t records;
  const char* message;
};

// Covers the signature, the trailing bytes, the record count and truncation at each stage. The
// "record data cut" row, for example, states four data bytes but supplies two.
TEST(Ips, RefusesBadPatches) {
  const Refused cases[] = {
      {"shorter than eight bytes", {'P', 'A', 'T', 'C', 'H', 'E', 'O'}, 0, "Assinatura IPS invalida"},
      {"wrong signature", {'P', 'A', 'T', 'C', 'X', 'E', 'O', 'F'}, 0, "Assinatura IPS invalida"},
      {"empty", {}, 0, "Assinatura IPS invalida"},
      {"one stray byte after EOF", ips({k_eof, {1}}), 0, "Dados extras invalidos no final do IPS"},
      {"two stray bytes after EOF", ips({k_eof, {1, 2}}), 0, "Dados extras invalidos no final do IPS"},
      {"four bytes after EOF", ips({k_eof, {1, 2, 3, 4}}), 0, "Dados extras invalidos no final do IPS"},
      {"fewer records than expected", ips({record(0, {1}), k_eof}), 2,
       "Quantidade de registros IPS diferente do manifesto"},
      {"more records than expected", ips({record(0, {1}), rle(1, 2, 3), k_eof}), 1,
       "Quantidade de registros IPS diferente do manifesto"},
      {"record header cut", ips({{0, 0, 1, 0}}), 0, "Cabecalho de registro IPS truncado"},
      {"record data cut", ips({{0, 0, 1, 0, 4, 0xA, 0xB}}), 1, "Dados de registro IPS truncados"},
      {"record data cut at its header", ips({{0, 0, 1, 0, 1}}), 1, "Dados de registro IPS truncados"},
      {"RLE record cut", ips({{0, 0, 1, 0, 0, 0, 3}}), 1, "Registro RLE IPS truncado"},
      {"RLE of zero bytes", ips({rle(0, 0, 0xFF), k_eof}), 1, "Registro IPS vazio ou fora do limite permitido"},
      {"no end marker", ips({record(0, {1})}), 1, "IPS truncado antes do marcador EOF"},
      {"end marker cut", ips({record(0, {1}), {'E', 'O'}}), 1, "IPS truncado antes do marcador EOF"},
      {"trailer cut", ips({record(0, {1}), {'E', 'O', 'F', 0, 1}}), 1, "Dados extras invalidos no final do IPS"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      apply_ips(k_image, c.patch, c.records);
      // Reached only when apply_ips returns normally, which is the failure this test looks for.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
