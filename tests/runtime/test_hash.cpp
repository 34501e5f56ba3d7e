/*
 * Checks the runtime's SHA-256 and 64-bit FNV-1a functions against known results. The SHA tests
 * turn raw digests into lowercase hex through two small helpers and compare them with a shared
 * table. The first entry of that table, the empty message, is also used by the test for null
 * input, so it has to stay first. The FNV tests cover the one-call hash with its own start value
 * and the single-byte step with the standard one.
 */
#include "runtime/gbrt_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string hex_of(const uint8_t d[32]) {
  std::string s;
  char b[3];
  for (int i = 0; i < 32; ++i) {
    // The two-digit format keeps leading zeros, so 32 bytes give 64 characters; the buffer holds
    // two digits and the terminator.
    std::snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

std::string sha_hex(const std::string& m) {
  uint8_t d[32];
  gbrt_sha256(m.data(), m.size(), d);
  return hex_of(d);
}

struct ShaVector {
  std::string message;
  const char* digest;
};

// Published examples plus lengths either side of the padding boundaries
// (55 fits the length in one block, 56 needs a second, 64 is a whole block).
const ShaVector k_sha_vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, StandardVectors) {
  for (const ShaVector& v : k_sha_vectors) {
    EXPECT_EQ(sha_hex(v.message), v.digest) << "length " << v.message.size();
    // The same pair must also pass the built-in comparison, which returns exactly 1 for a match.
    EXPECT_EQ(gbrt_sha256_matches_hex(v.message.data(), v.message.size(), v.digest), 1);
  }
}

TEST(Sha256, RefusedCallsLeaveOutputUntouched) {
  uint8_t out[32];
  // The fill value makes a write by the refused call visible: a null buffer with length 3 must
  // leave all 32 bytes at 0xAB.
  std::fill(out, out + 32, 0xAB);
  gbrt_sha256(nullptr, 3, out);
  for (uint8_t b : out) EXPECT_EQ(b, 0xAB);
  gbrt_sha256("abc", 3, nullptr);  // must not crash

  // A null buffer of length zero is the empty message.
  gbrt_sha256(nullptr, 0, out);
  EXPECT_EQ(hex_of(out), k_sha_vectors[0].digest);
}

TEST(Sha256, MatchesHexRejectsMalformedDigests) {
  const std::string abc = "abc";
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = good;
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = good;
  // Only even positions are raised, so "ba78" becomes "Ba78" and both cases occur in one digest.
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = char(std::toupper(static_cast<unsigned char>(mixed[i])));
  std::string wrong = good;
  // The last digit changes from d to c, which leaves a well-formed digest that differs in its
  // final digit only.
  wrong[63] = 'c';

  struct Case {
    const char* name;
    std::string hex;
    int expected;
  };
  const Case cases[] = {
      {"lower", good, 1},
      {"upper", upper, 1},
      {"mixed", mixed, 1},
      {"other digest", wrong, 0},
      {"63 digits", good.substr(0, 63), 0},
      {"65 digits", good + "0", 0},
      {"g at the start", std::string("g") + good.substr(1), 0},
      {"g at the end", good.substr(0, 63) + "g", 0},
      {"space inside", good.substr(0, 30) + " " + good.substr(31), 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gbrt_sha256_matches_hex(abc.data(), abc.size(), c.hex.c_str()), c.expected) << c.name;
  }
  EXPECT_EQ(gbrt_sha256_matches_hex(abc.data(), abc.size(), nullptr), 0);
  EXPECT_EQ(gbrt_sha256_matches_hex(nullptr, 3, good.c_str()), 0);
}

TEST(Fnv1a64, OwnStartValue) {
  const uint8_t zero = 0;
  const uint8_t sixteen[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(gbrt_fnv1a64(nullptr, 0), 0x14650FB0739D0383ull);
  // XOR with a zero byte changes nothing, so one zero byte leaves just the start value times the
  // FNV prime, modulo 2^64.
  EXPECT_EQ(gbrt_fnv1a64(&zero, 1), 0x14650FB0739D0383ull * 0x100000001B3ull);
  EXPECT_EQ(gbrt_fnv1a64(&zero, 1), 0x44bd2bd473ccf799ull);
  EXPECT_EQ(gbrt_fnv1a64("abc", 3), 0xe16801510db89efdull);
  EXPECT_EQ(gbrt_fnv1a64(sixteen, 16), 0x088b84ce5271b343ull);
}

TEST(Fnv1a64, StepMatchesPublishedVectorsWithStandardBasis) {
  // The step is plain FNV-1a; only the start value is this program's own.
  struct Case {
    const char* text;
    uint64_t expected;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  for (const Case& c : cases) {
    uint64_t h = 0xcbf29ce484222325ull;
    // The loop stops at the terminator, so the empty text takes no step and must return the basis
    // itself.
    for (const char* p = c.text; *p; ++p) h = gbrt_fnv1a64_step(h, uint8_t(*p));
    EXPECT_EQ(h, c.expected) << c.text;
  }
}

}  // namespace
