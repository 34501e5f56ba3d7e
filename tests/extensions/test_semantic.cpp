// Semantic readers (which byte each space, bank and address names, and what
// they refuse) and transactions (merged ranges, validation, all-or-nothing
// commits with the battery file saved first).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "extensions/gbrt_data_mod.h"
#include "extensions/gbrt_semantic.h"
#include "support/data_mod_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Readers and transactions carry an identity text that the caller has to repeat; a different text
// gives status 3.
constexpr const char* kId = "tool";

// A 64 KiB cartridge of the given type and RAM size code. At 0150 a program
// enables cartridge RAM and counts A100 up forever.
Bytes make_image(uint8_t type, uint8_t ram_code) {
  Bytes image(0x10000);
  // Adding the page number keeps the banks apart: their first bytes are 00, 40, 80 and C0 although
  // i * 13 is 0 modulo 256 at each.
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + (i >> 8));
  const uint8_t entry[] = {0x00, 0xC3, 0x50, 0x01};  // nop; jp 0150
  std::memcpy(&image[0x100], entry, sizeof entry);
  image[0x147] = type;
  image[0x148] = 0x01;
  image[0x149] = ram_code;
  // inc (hl) is at 0158 and the jump ends at 015B, so jr -3 returns to the increment and not to
  // the setup.
  const uint8_t program[] = {
      0x3E, 0x0A, 0xEA, 0x00, 0x00,  // ld a,0A; ld (0000),a: RAM enabled
      0x21, 0x00, 0xA1,              // ld hl,A100
      0x34, 0x18, 0xFD,              // inc (hl); jr -3
  };
  std::memcpy(&image[0x150], program, sizeof program);
  return image;
}

// The battery file the host would keep, and a switch that makes saving fail.
struct Battery {
  Bytes file;
  int saves = 0;
  bool fail = false;
};
// Global because the callbacks are plain functions. A new Machine clears it, so only one machine
// should be in use at a time.
Battery g_battery;

// Reports that there's no stored file, so the RAM contents come from the test alone.
bool load_battery(GBContext*, const char*, uint8_t*, size_t) { return false; }
bool save_battery(GBContext*, const char*, const uint8_t* data, size_t size) {
  // Returns before it counts or stores anything, so a snapshot taken earlier still compares equal
  // after a failed save.
  if (g_battery.fail) return false;
  g_battery.saves++;
  g_battery.file.assign(data, data + size);
  return true;
}

// A machine with a known image and filled memories. The default type 0x1B is MBC5 with RAM and
// battery, and size code 3 gives four RAM banks of 8 KiB. Battery saves go to g_battery through
// the callbacks.
struct Machine {
  GBContext* ctx = nullptr;
  Bytes image;
  explicit Machine(uint8_t type = 0x1B, uint8_t ram_code = 3) : image(make_image(type, ram_code)) {
    g_battery = Battery{};
    GBConfig config{};
    config.model = 1;
    ctx = gb_context_create(&config);
    gb_context_load_rom(ctx, image.data(), image.size());
    gb_context_reset(ctx, true);
    GBPlatformCallbacks callbacks{};
    callbacks.load_battery_ram = load_battery;
    callbacks.save_battery_ram = save_battery;
    gb_set_platform_callbacks(ctx, &callbacks);
    // The patterns never agree at the same offset: 5i + 1 = 3i + 2 would need 2i = 1 modulo 256,
    // which no i satisfies. Reading the wrong memory therefore shows.
    for (size_t i = 0; i < ctx->eram_size; ++i) ctx->eram[i] = uint8_t(i * 5 + 1);
    for (size_t i = 0; i < 0x8000; ++i) ctx->wram[i] = uint8_t(i * 3 + 2);
  }
  ~Machine() { gb_context_destroy(ctx); }
  // Returns a copy, so a test can hold the old contents while the machine goes on.
  Bytes eram() const { return Bytes(ctx->eram, ctx->eram + ctx->eram_size); }
  Bytes wram() const { return Bytes(ctx->wram, ctx->wram + 0x8000); }
  // A frame is 154 lines of 456 cycles, 70224 in all.
  void run_frames(int n) {
    for (int i = 0; i < n; ++i) {
      gb_reset_frame(ctx);
      gb_run_cycles(ctx, 70224);
    }
  }
};

// What the reader returns for one request, as bytes, or nothing when refused.
struct Read {
  bool ok;
  Bytes bytes;
};

// Calls the reader's callback itself, without the checks of gbrt_semantic_read.
Read read_direct(const GBSemanticReader& r, uint32_t space, uint16_t bank, uint16_t address, uint64_t length) {
  // Huge lengths get only 16 bytes: such a request has to be refused before anything is written.
  // Ordinary ones get a buffer of full size filled with CC.
  Bytes out(length < 0x20000 ? length : 16, 0xCC);
  const bool ok = r.read(r.target, space, bank, address, out.data(), length);
  return {ok, ok ? out : Bytes{}};
}

// ---------------------------------------------------------------------------
// Readers

struct ReadCase {
  const char* name;
  uint32_t space;
  uint16_t bank;
  uint16_t address;
  uint64_t length;
  // Where the bytes come from: 'i' image, 'r' cartridge RAM, 'w' work RAM,
  // 'c' clock seconds; 0 refused.
  char buffer;
  // Index of the first byte within that whole memory, not within the bank.
  uint64_t offset;
};

// GoogleTest finds this by name and prints the case's name in place of its raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Offsets are bank times bank size plus the distance from the window's start. Image bank 2 at 4000
// is 2 x 4000 = 8000, cartridge RAM bank 3 at BFFF is 3 x 2000 + 1FFF = 7FFF, and work RAM bank 7
// at DFFF is 7 x 1000 + FFF = 7FFF. A read may cross into the next bank but not past the memory.
// In the wrapping rows offset plus length falls back to 0 or FFF in 64 bits, which would look in
// range.
const ReadCase kReadCases[] = {
    {"image bank 0 at 0000", 0, 0, 0x0000, 4, 'i', 0x0000},
    {"image bank 0 may run past 3FFF", 0, 0, 0x3FFE, 4, 'i', 0x3FFE},
    {"image bank 0 at 4000", 0, 0, 0x4000, 1, 0, 0},
    {"image bank 1 at 3FFF", 0, 1, 0x3FFF, 1, 0, 0},
    {"image bank 2 at 4000", 0, 2, 0x4000, 2, 'i', 0x8000},
    {"image bank 3 to the image end", 0, 3, 0x7FFE, 2, 'i', 0xFFFE},
    {"image bank 3 past the image end", 0, 3, 0x7FFF, 2, 0, 0},
    {"image bank 4 of four", 0, 4, 0x4000, 1, 0, 0},
    {"image bank 8 past 64 KiB", 0, 8, 0x4000, 1, 0, 0},
    {"image length wraps 64 bits", 0, 1, 0x4000, UINT64_MAX - 0x3FFF, 0, 0},
    {"cartridge RAM bank 0", 1, 0, 0xA000, 3, 'r', 0x0000},
    {"cartridge RAM last byte", 1, 3, 0xBFFF, 1, 'r', 0x7FFF},
    {"cartridge RAM one past its end", 1, 3, 0xBFFF, 2, 0, 0},
    {"cartridge RAM bank 4 of four", 1, 4, 0xA000, 1, 0, 0},
    {"cartridge RAM below A000", 1, 0, 0x9FFF, 1, 0, 0},
    {"cartridge RAM runs into the next bank", 1, 0, 0xBFFE, 4, 'r', 0x1FFE},
    {"work RAM bank 0", 2, 0, 0xC123, 2, 'w', 0x0123},
    {"work RAM bank 0 with bank 1", 2, 1, 0xC000, 1, 0, 0},
    {"work RAM bank 0 at D000", 2, 0, 0xD000, 1, 0, 0},
    {"work RAM bank 7 last byte", 3, 7, 0xDFFF, 1, 'w', 0x7FFF},
    {"work RAM bank 7 past 32 KiB", 3, 7, 0xDFFF, 2, 0, 0},
    {"work RAM bank 1 runs into bank 2", 3, 1, 0xD000, 0x1001, 'w', 0x1000},
    {"work RAM bank 0 in space 3", 3, 0, 0xD000, 1, 0, 0},
    {"work RAM bank 8", 3, 8, 0xD000, 1, 0, 0},
    {"work RAM length wraps 64 bits", 3, 1, 0xD000, UINT64_MAX, 0, 0},
    {"clock seconds", 4, 8, 0x0000, 1, 'c', 0},
    {"clock two bytes", 4, 8, 0x0000, 2, 0, 0},
    {"clock register 13", 4, 13, 0x0000, 1, 0, 0},
    {"clock register 7", 4, 7, 0x0000, 1, 0, 0},
    {"space 5", 5, 0, 0xC000, 1, 0, 0},
};

class SemanticLiveRead : public ::testing::TestWithParam<ReadCase> {};

// Through gbrt_semantic_read and through the callback itself, which checks
// for itself: the same answer either way.
TEST_P(SemanticLiveRead, ReadsTheNamedBytesOrRefuses) {
  const ReadCase& c = GetParam();
  Machine m;
  // Given a value of its own so that the clock row can't pass on a zero.
  m.ctx->rtc.s = 0x2A;
  GBSemanticReader reader;
  ASSERT_EQ(gbrt_semantic_reader_init_live(&reader, m.ctx, kId), 0);
  Bytes expected;
  const uint8_t clock = m.ctx->rtc.s;
  // For a refused row the condition fails at once and nothing is expected. That matters because
  // such a row may have a length near 2^64.
  for (uint64_t i = 0; c.buffer && i < c.length; ++i) {
    const uint64_t at = c.offset + i;
    expected.push_back(c.buffer == 'i' ? m.image[at] : c.buffer == 'r' ? m.ctx->eram[at]
                                                     : c.buffer == 'w' ? m.ctx->wram[at] : clock);
  }
  const Read direct = read_direct(reader, c.space, c.bank, c.address, c.length);
  EXPECT_EQ(direct.ok, c.buffer != 0);
  EXPECT_EQ(direct.bytes, expected);
  // The wrapping lengths can't be given a real buffer, so they go through the callback alone.
  if (c.length < 0x20000) {
    Bytes out(c.length, 0xCC);
    const int status = gbrt_semantic_read(&reader, kId, 0, c.space, c.bank, c.address, out.data(), c.length);
    // When the callback refuses, the wrapper reports 6, apart from the 5 it gives for a range past
    // FFFF.
    EXPECT_EQ(status, c.buffer ? 0 : 6);
    // A refused read must also leave the caller's buffer alone, here still full of CC.
    if (c.buffer) EXPECT_EQ(out, expected);
    else EXPECT_EQ(out, Bytes(c.length, 0xCC));
  }
}

INSTANTIATE_TEST_SUITE_P(Spaces, SemanticLiveRead, ::testing::ValuesIn(kReadCases), [](const auto& info) {
  // GoogleTest allows only letters, digits and underscores in these names, so "clock two bytes"
  // becomes clock_two_bytes. Names still have to differ after the replacement.
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(uint8_t(*p)) ? *p : '_';
  return name;
});

// Where a call has several things wrong, the status shows which check comes first: ABI, then
// identity, then the expected source, then the address range.
TEST(SemanticRead, StatusesComeInOrder) {
  Machine m;
  GBSemanticReader reader;
  ASSERT_EQ(gbrt_semantic_reader_init_live(&reader, m.ctx, kId), 0);
  uint8_t out[4];
  EXPECT_EQ(gbrt_semantic_read(nullptr, kId, 0, 2, 0, 0xC000, out, 1), 1);
  EXPECT_EQ(gbrt_semantic_read(&reader, nullptr, 0, 2, 0, 0xC000, out, 1), 1);
  EXPECT_EQ(gbrt_semantic_read(&reader, kId, 0, 2, 0, 0xC000, nullptr, 1), 1);
  EXPECT_EQ(gbrt_semantic_read(&reader, kId, 0, 2, 0, 0xC000, out, 0), 1);
  GBSemanticReader bad = reader;
  bad.abi = 2;
  bad.source = 9;  // the ABI is looked at first
  EXPECT_EQ(gbrt_semantic_read(&bad, "other", 0, 2, 0, 0xC000, out, 1), 2);
  // Both the identity and the expected source 9 are wrong; the identity is reported.
  EXPECT_EQ(gbrt_semantic_read(&reader, "other", 9, 2, 0, 0xC000, out, 1), 3);
  // The live reader has source 0, so asking for 2 is refused. The caller states which kind of
  // reader it means to use.
  EXPECT_EQ(gbrt_semantic_read(&reader, kId, 2, 2, 0, 0xC000, out, 1), 4);
  // FFFF + 2 is checked before the reader is called (which would refuse
  // anyway); so is a length that wraps.
  bad = reader;
  // Being called at all is the failure here. It returns true so that a wrapper which did call it
  // would report success and miss the expected 5.
  bad.read = [](void*, uint32_t, uint16_t, uint16_t, void*, uint64_t) -> bool { ADD_FAILURE(); return true; };
  EXPECT_EQ(gbrt_semantic_read(&bad, kId, 0, 2, 0, 0xFFFF, out, 2), 5);
  EXPECT_EQ(gbrt_semantic_read(&bad, kId, 0, 2, 0, 0x0001, out, UINT64_MAX), 5);
  // The same range given straight to the callback: it can be reached without the wrapper, so it
  // has to refuse on its own.
  EXPECT_FALSE(reader.read(reader.target, 2, 0, 0xFFFF, out, 2));
  bad.read = nullptr;
  EXPECT_EQ(gbrt_semantic_read(&bad, kId, 0, 2, 0, 0xC000, out, 1), 1);
  EXPECT_EQ(gbrt_semantic_read(&reader, kId, 0, 2, 0, 0xC000, out, 4), 0);
}

TEST(SemanticRead, ReadersNeedAMachineWithItsMemories) {
  GBSemanticReader reader;
  Machine m;
  EXPECT_EQ(gbrt_semantic_reader_init_live(nullptr, m.ctx, kId), 1);
  EXPECT_EQ(gbrt_semantic_reader_init_live(&reader, nullptr, kId), 1);
  EXPECT_EQ(gbrt_semantic_reader_init_live(&reader, m.ctx, nullptr), 1);
  GBConfig config{};
  GBContext* empty = gb_context_create(&config);
  // A context that never had an image loaded gives status 1 for both kinds of live reader.
  EXPECT_EQ(gbrt_semantic_reader_init_live(&reader, empty, kId), 1);
  EXPECT_EQ(gbrt_semantic_reader_init_live_original(&reader, empty, kId), 1);
  gb_context_destroy(empty);
}

// Cartridge RAM is what the header gave: 512 bytes on MBC2, none without RAM.
TEST(SemanticRead, CartridgeRamIsTheBufferTheHeaderGave) {
  uint8_t b;
  {
    // The header's RAM size code is 0, yet MBC2 has 512 bytes built in: A000 to A1FF is in range
    // and A200 is the first address past it. The block ends this machine before the next one
    // resets g_battery.
    Machine mbc2(0x06, 0);
    GBSemanticReader r;
    ASSERT_EQ(gbrt_semantic_reader_init_live(&r, mbc2.ctx, kId), 0);
    EXPECT_TRUE(r.read(r.target, 1, 0, 0xA1FF, &b, 1));
    EXPECT_FALSE(r.read(r.target, 1, 0, 0xA200, &b, 1));
  }
  {
    Machine plain(0x19, 0);
    GBSemanticReader r;
    ASSERT_EQ(gbrt_semantic_reader_init_live(&r, plain.ctx, kId), 0);
    EXPECT_FALSE(r.read(r.target, 1, 0, 0xA000, &b, 1));
  }
}

TEST(SemanticRead, LiveReadsTheOverlayAndLiveOriginalThePlainImage) {
  Machine m;
  DmTempFolder dir;
  // The mod replaces 4001 and 4002. The read below takes 4000 to 4003, so it covers both edges of
  // the change.
  ASSERT_TRUE(dm_write(dir.file("mod"), dm_file(m.image, {{0x4001, {0xDE, 0xAD}}})));
  ASSERT_EQ(gbrt_data_mod_load_file(m.ctx, dir.file("mod").c_str()), 0);
  GBSemanticReader live, original;
  ASSERT_EQ(gbrt_semantic_reader_init_live(&live, m.ctx, kId), 0);
  ASSERT_EQ(gbrt_semantic_reader_init_live_original(&original, m.ctx, kId), 0);
  EXPECT_EQ(original.source, 2u);
  uint8_t out[4];
  ASSERT_EQ(gbrt_semantic_read(&live, kId, 0, 0, 1, 0x4000, out, 4), 0);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{m.image[0x4000], 0xDE, 0xAD, m.image[0x4003]}));
  // The expected source is 2 here; passing 0, as for the live reader, would give status 4.
  ASSERT_EQ(gbrt_semantic_read(&original, kId, 2, 0, 1, 0x4000, out, 4), 0);
  EXPECT_EQ(Bytes(out, out + 4), Bytes(m.image.begin() + 0x4000, m.image.begin() + 0x4004));
}

TEST(SemanticRead, SaveReaderServesItsImagesOnly) {
  const Bytes ram = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes image = make_image(0x1B, 3);
  // The reader keeps referring to this record, so the record has to outlive it.
  GBSemanticSaveSource source{ram.data(), ram.size(), nullptr, 0};
  GBSemanticReader r;
  ASSERT_EQ(gbrt_semantic_reader_init_save(&r, &source, kId), 0);
  EXPECT_EQ(r.source, 1u);
  EXPECT_EQ(read_direct(r, 1, 0, 0xA004, 4).bytes, (Bytes{5, 6, 7, 8}));
  // Offset 5 plus 4 bytes ends at 9, one past the 8 bytes given.
  EXPECT_FALSE(read_direct(r, 1, 0, 0xA005, 4).ok);
  EXPECT_FALSE(read_direct(r, 0, 0, 0x0000, 1).ok);  // no image given
  EXPECT_FALSE(read_direct(r, 2, 0, 0xC000, 1).ok);
  // Filled in after init, without making a new reader. The image read that was refused above now
  // works, which shows that the reader looks the record up on each call.
  source.image = image.data();
  source.image_size = image.size();
  EXPECT_EQ(read_direct(r, 0, 1, 0x4000, 1).bytes, Bytes{image[0x4000]});
  uint8_t out;
  // A save reader has source 1, so a caller that expects live data (0) is turned away with 4.
  EXPECT_EQ(gbrt_semantic_read(&r, kId, 0, 1, 0, 0xA000, &out, 1), 4);

  GBSemanticSaveSource empty{ram.data(), 0, nullptr, 0};
  EXPECT_EQ(gbrt_semantic_reader_init_save(&r, &empty, kId), 1);
  EXPECT_EQ(gbrt_semantic_reader_init_save(&r, nullptr, kId), 1);
}

// ---------------------------------------------------------------------------
// Transactions

// Hashes of everything a failed transaction must leave as it was.
struct Snapshot {
  Bytes image, eram, wram, battery;
  int saves;
  explicit Snapshot(const Machine& m) {
    image.resize(32);
    // The image is kept as its 32-byte SHA-256 digest; the RAMs and the battery file are copied
    // whole.
    gbrt_sha256(m.ctx->rom, m.ctx->rom_size, image.data());
    eram = m.eram();
    wram = m.wram();
    battery = g_battery.file;
    saves = g_battery.saves;
  }
  // Compares all members, so an extra save counts as a change even if it stored the same bytes.
  bool operator==(const Snapshot&) const = default;
};

struct Range {
  uint32_t space;
  uint16_t bank;
  uint16_t address;
  uint64_t width;
  bool operator==(const Range&) const = default;
};

// The ranges of an open transaction, in list order. The comparisons in the tests depend on that
// order too.
std::vector<Range> ranges(const GBSemanticTransaction& tx) {
  std::vector<Range> out;
  for (uint64_t i = 0; i < tx.dirty_count; ++i) out.push_back({tx.dirty[i].space, tx.dirty[i].bank, tx.dirty[i].address, tx.dirty[i].width});
  return out;
}

// The ranges the context keeps once a transaction has finished. They stay readable after the
// transaction's own buffers are gone.
std::vector<Range> recorded(const GBContext* ctx) {
  std::vector<Range> out;
  for (unsigned i = 0; i < ctx->semantic_dirty_count; ++i) {
    const GBSemanticDirtyRange& r = ctx->semantic_dirty_ranges[i];
    out.push_back({r.space, r.bank, r.address, r.width});
  }
  return out;
}

// A validator that returns 0 lets the commit go ahead; another value becomes the result of the
// validation.
int accept(const GBSemanticReader*, void*) { return 0; }

// Builds a source of width bytes, so it can't serve for wrapping lengths. The test of refused
// writes calls the function directly for that reason.
int write(GBSemanticTransaction& tx, uint32_t space, uint16_t bank, uint16_t address, uint64_t width,
          uint8_t value = 0x77) {
  const Bytes data(width, value);
  return gbrt_semantic_transaction_write(&tx, space, bank, address, data.data(), width);
}

TEST(SemanticTransaction, TouchingRangesOfOneSpaceAndBankMerge) {
  Machine m;
  GBSemanticTransaction tx{};
  ASSERT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, kId, kId), 0);
  EXPECT_EQ(write(tx, 1, 0, 0xA000, 4), 0);
  EXPECT_EQ(write(tx, 1, 0, 0xA004, 4), 0);
  EXPECT_EQ(ranges(tx), (std::vector<Range>{{1, 0, 0xA000, 8}}));
  // The first range ends at A007, so A009 leaves A008 free and starts a second one. Writing A008
  // then joins them into 8 + 1 + 1 = 10 bytes.
  EXPECT_EQ(write(tx, 1, 0, 0xA009, 1), 0);
  EXPECT_EQ(ranges(tx), (std::vector<Range>{{1, 0, 0xA000, 8}, {1, 0, 0xA009, 1}}));
  EXPECT_EQ(write(tx, 1, 0, 0xA008, 1), 0);
  EXPECT_EQ(ranges(tx), (std::vector<Range>{{1, 0, 0xA000, 10}}));
  // Other banks and spaces stay apart, even at the same offsets.
  EXPECT_EQ(write(tx, 1, 1, 0xA000, 2), 0);
  EXPECT_EQ(write(tx, 2, 0, 0xC000, 2), 0);
  EXPECT_EQ(write(tx, 3, 1, 0xD000, 2), 0);
  EXPECT_EQ(write(tx, 3, 2, 0xD000, 2), 0);
  // One write spanning two ranges swallows both and what lies between.
  EXPECT_EQ(write(tx, 2, 0, 0xC010, 2), 0);
  // Covers C001 to C010 and so touches C000-C001 as well as C010-C011. The result runs from C000
  // to C011, 0x12 bytes.
  EXPECT_EQ(write(tx, 2, 0, 0xC001, 0x10), 0);
  EXPECT_EQ(ranges(tx), (std::vector<Range>{{1, 0, 0xA000, 10}, {1, 1, 0xA000, 2}, {2, 0, 0xC000, 0x12},
                                             {3, 1, 0xD000, 2}, {3, 2, 0xD000, 2}}));
  EXPECT_EQ(gbrt_semantic_transaction_abort(&tx), 0);
}

struct WriteCase {
  const char* name;
  uint32_t space;
  uint16_t bank;
  uint16_t address;
  uint64_t length;
};

TEST(SemanticTransaction, RefusedWritesChangeNothing) {
  // The image and the clock can be read through a reader but not written by a transaction. The
  // other rows name places outside the writable memories.
  const WriteCase kRefused[] = {
      {"the image", 0, 1, 0x4000, 1},
      {"the clock", 4, 8, 0x0000, 1},
      {"work RAM bank 0 in space 3", 3, 0, 0xD000, 1},
      {"work RAM bank 8", 3, 8, 0xD000, 1},
      {"work RAM bank 0 with bank 1", 2, 1, 0xC000, 1},
      {"cartridge RAM bank 4 of four", 1, 4, 0xA000, 1},
      {"cartridge RAM past its end", 1, 3, 0xBFFF, 2},
      {"work RAM past 32 KiB", 3, 7, 0xDFFF, 2},
      {"past FFFF", 3, 7, 0xDFFF, 0x2001},
      {"length wraps 64 bits", 1, 0, 0xA000, UINT64_MAX},
      {"space 5", 5, 0, 0xA000, 1},
  };
  Machine m;
  GBSemanticTransaction tx{};
  ASSERT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, kId, kId), 0);
  // One good write comes first, so the comparison below also proves that earlier edits and their
  // range survive the refusals.
  ASSERT_EQ(write(tx, 1, 0, 0xA000, 2), 0);
  const Bytes staged_ram(tx.staged_cart_ram, tx.staged_cart_ram + tx.staged_cart_ram_size);
  const Bytes staged_wram(tx.staged_wram, tx.staged_wram + tx.staged_wram_size);
  const std::vector<Range> before = ranges(tx);
  uint8_t one = 1;
  for (const WriteCase& c : kRefused) {
    // A wrapping length must be refused before anything reads the source.
    EXPECT_EQ(gbrt_semantic_transaction_write(&tx, c.space, c.bank, c.address, &one, c.length), 5) << c.name;
  }
  // Missing arguments and a length of 0 give 1, while a place that can't be written gives 5.
  EXPECT_EQ(gbrt_semantic_transaction_write(&tx, 1, 0, 0xA000, nullptr, 1), 1);
  EXPECT_EQ(gbrt_semantic_transaction_write(&tx, 1, 0, 0xA000, &one, 0), 1);
  EXPECT_EQ(gbrt_semantic_transaction_write(nullptr, 1, 0, 0xA000, &one, 1), 1);
  EXPECT_EQ(ranges(tx), before);
  EXPECT_EQ(Bytes(tx.staged_cart_ram, tx.staged_cart_ram + tx.staged_cart_ram_size), staged_ram);
  EXPECT_EQ(Bytes(tx.staged_wram, tx.staged_wram + tx.staged_wram_size), staged_wram);
  EXPECT_EQ(gbrt_semantic_transaction_abort(&tx), 0);
}

TEST(SemanticTransaction, TheSeventeenthRangeIsRefusedUnwritten) {
  Machine m;
  const Snapshot live(m);
  GBSemanticTransaction tx{};
  ASSERT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, kId, kId), 0);
  // One-byte writes four addresses apart don't touch, so they fill the 16 ranges: C000, C004 and
  // so on up to C03C.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(write(tx, 2, 0, uint16_t(0xC000 + 4 * i), 1), 0) << i;
  EXPECT_EQ(write(tx, 2, 0, 0xC100, 1, 0x99), 10);
  // The limit counts ranges over all spaces and banks together.
  EXPECT_EQ(write(tx, 1, 1, 0xA000, 1, 0x99), 10);
  EXPECT_EQ(tx.dirty_count, 16u);
  GBSemanticReader staged;
  ASSERT_EQ(gbrt_semantic_transaction_reader(&tx, &staged), 0);
  uint8_t v;
  // The staged byte must still be the live one and not 0x99. A refusal that came after the copy
  // would leave an edit no range records.
  ASSERT_EQ(gbrt_semantic_read(&staged, kId, 0, 2, 0, 0xC100, &v, 1), 0);
  EXPECT_EQ(v, m.ctx->wram[0x100]);
  // Touching one of the 16 still merges.
  EXPECT_EQ(write(tx, 2, 0, 0xC001, 1), 0);
  EXPECT_EQ(tx.dirty_count, 16u);
  EXPECT_EQ(gbrt_semantic_transaction_abort(&tx), 0);
  EXPECT_EQ(Snapshot(m), live);
}

TEST(SemanticTransaction, TheStagedReaderSeesTheEditsAndLiveMemoryDoesNot) {
  Machine m;
  DmTempFolder dir;
  // Patches image byte 0010, so the staged reader can be seen to use the overlaid image.
  ASSERT_TRUE(dm_write(dir.file("mod"), dm_file(m.image, {{0x10, {0x31}}})));
  ASSERT_EQ(gbrt_data_mod_load_file(m.ctx, dir.file("mod").c_str()), 0);
  m.ctx->rtc.h = 7;
  GBSemanticTransaction tx{};
  ASSERT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, kId, kId), 0);
  ASSERT_EQ(write(tx, 1, 2, 0xA010, 2, 0x44), 0);
  ASSERT_EQ(write(tx, 3, 3, 0xD020, 1, 0x55), 0);
  GBSemanticReader staged;
  ASSERT_EQ(gbrt_semantic_transaction_reader(&tx, &staged), 0);
  EXPECT_EQ(staged.source, 0u);
  // Bank 2 at A00F is 2 x 2000 + F = 400F. The two middle bytes are edits; the outer ones are
  // still the live values.
  EXPECT_EQ(read_direct(staged, 1, 2, 0xA00F, 4).bytes, (Bytes{m.ctx->eram[0x400F], 0x44, 0x44, m.ctx->eram[0x4012]}));
  EXPECT_EQ(read_direct(staged, 3, 3, 0xD020, 1).bytes, Bytes{0x55});
  EXPECT_EQ(read_direct(staged, 0, 0, 0x0010, 1).bytes, Bytes{0x31});  // the image as the machine reads it
  EXPECT_EQ(read_direct(staged, 4, 10, 0x0000, 1).bytes, Bytes{7});
  EXPECT_FALSE(read_direct(staged, 1, 4, 0xA000, 1).ok);
  EXPECT_NE(m.ctx->eram[0x4010], 0x44);
  EXPECT_NE(m.ctx->wram[0x3020], 0x55);
  ASSERT_EQ(gbrt_semantic_transaction_abort(&tx), 0);
  // The reader depends on the transaction it came from: after the abort it refuses, though the RAM
  // itself could still be read.
  EXPECT_FALSE(read_direct(staged, 1, 2, 0xA010, 1).ok);  // closed
}

// A commit saves the battery file first, then copies exactly the edited
// ranges; the battery file then holds what live cartridge RAM holds.
TEST(SemanticTransaction, CommitSavesTheBatteryFileThenTheRanges) {
  Machine m;
  // Expected contents start as copies of the live memories and get the same edits by hand below,
  // so a byte changed outside the ranges would be noticed.
  Bytes eram = m.eram(), wram = m.wram();
  GBSemanticTransaction tx{};
  ASSERT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, kId, kId), 0);
  EXPECT_EQ(tx.sequence, 1u);
  ASSERT_EQ(write(tx, 1, 1, 0xA000, 3, 0x11), 0);
  ASSERT_EQ(write(tx, 2, 0, 0xC800, 2, 0x22), 0);
  // Refusing the commit doesn't end the transaction, so it can be validated and committed
  // afterwards.
  EXPECT_EQ(gbrt_semantic_transaction_commit(&tx), 9);  // not validated
  ASSERT_EQ(gbrt_semantic_transaction_validate(&tx, accept, nullptr), 0);
  EXPECT_EQ(gbrt_semantic_transaction_commit(&tx), 0);
  // Cartridge RAM bank 1 at A000 is offset 2000, and work RAM at C800 is offset 800.
  std::fill_n(eram.begin() + 0x2000, 3, 0x11);
  std::fill_n(wram.begin() + 0x800, 2, 0x22);
  EXPECT_EQ(m.eram(), eram);
  EXPECT_EQ(m.wram(), wram);
  EXPECT_EQ(g_battery.saves, 1);
  EXPECT_EQ(g_battery.file, eram);
  // Outcome 1 is a commit. The failure cases below expect 2 for an abort, 3 for a failed
  // validation and 4 for a failed commit.
  EXPECT_EQ(m.ctx->semantic_outcome, 1u);
  EXPECT_EQ(m.ctx->semantic_sequence, 1u);
  EXPECT_EQ(recorded(m.ctx), (std::vector<Range>{{1, 1, 0xA000, 3}, {2, 0, 0xC800, 2}}));
  EXPECT_EQ(gbrt_semantic_transaction_commit(&tx), 8);  // closed
}

TEST(SemanticTransaction, AWriteAfterValidationNeedsAnotherValidation) {
  Machine m;
  GBSemanticTransaction tx{};
  ASSERT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, kId, kId), 0);
  ASSERT_EQ(write(tx, 2, 0, 0xC000, 1), 0);
  ASSERT_EQ(gbrt_semantic_transaction_validate(&tx, accept, nullptr), 0);
  // A write after validation makes that validation void, since the validator never saw the new
  // bytes.
  ASSERT_EQ(write(tx, 2, 0, 0xC001, 1), 0);
  EXPECT_EQ(gbrt_semantic_transaction_commit(&tx), 9);
  EXPECT_TRUE(tx.open);
  EXPECT_EQ(gbrt_semantic_transaction_abort(&tx), 0);
}

TEST(SemanticTransaction, WorkRamOnlyCommitsLeaveTheBatteryFileAlone) {
  Machine m;
  GBSemanticTransaction tx{};
  ASSERT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, kId, kId), 0);
  // Space 3 bank 5 at D100 is 5 x 1000 + 100 = 5100 in work RAM. No cartridge RAM is edited, so
  // there's nothing to save.
  ASSERT_EQ(write(tx, 3, 5, 0xD100, 4, 0x66), 0);
  ASSERT_EQ(gbrt_semantic_transaction_validate(&tx, accept, nullptr), 0);
  ASSERT_EQ(gbrt_semantic_transaction_commit(&tx), 0);
  EXPECT_EQ(g_battery.saves, 0);
  EXPECT_EQ(m.ctx->wram[0x5100], 0x66);
}

// The game keeps writing cartridge RAM between begin and commit: the
// battery file must not go back to what the RAM held at begin.
TEST(SemanticTransaction, GameWritesBetweenBeginAndCommitReachTheBatteryFile) {
  Machine m;
  // Lets the program enable cartridge RAM and start counting before the transaction copies it.
  m.run_frames(2);
  GBSemanticTransaction tx{};
  ASSERT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, kId, kId), 0);
  const uint8_t counter_at_begin = m.ctx->eram[0x100];
  // The edits at A000-A003 stay clear of the counter at A100, so each can be checked without
  // disturbing the other.
  ASSERT_EQ(write(tx, 1, 0, 0xA000, 4, 0x12), 0);
  ASSERT_EQ(gbrt_semantic_transaction_validate(&tx, accept, nullptr), 0);
  m.run_frames(3);
  ASSERT_NE(m.ctx->eram[0x100], counter_at_begin) << "the program did not run";
  ASSERT_EQ(gbrt_semantic_transaction_commit(&tx), 0);
  // The staged copy still has the old counter. The saved file must therefore combine live RAM at
  // the time of the commit with the edited ranges.
  EXPECT_EQ(g_battery.file, m.eram());
  EXPECT_EQ(Bytes(m.ctx->eram, m.ctx->eram + 4), Bytes(4, 0x12));
}

// Hooks that make a transaction fail at its end, each over the same edits.
struct FailCase {
  const char* name;
  // Ends the transaction in the row's own way and returns the status of the last call. A plain
  // function pointer is enough because the lambdas capture nothing.
  int (*finish)(Machine& m, GBSemanticTransaction& tx);
  int status;
  uint32_t outcome;
};

// A failed validation returns the validator's own value, here 42. The two failed commits return 11
// for either cause, a save that fails or persistence that the context refuses. An abort is a
// success with status 0, yet the memories must stay unchanged in the same way.
const FailCase kFailCases[] = {
    {"failed battery save",
     [](Machine&, GBSemanticTransaction& tx) {
       g_battery.fail = true;
       gbrt_semantic_transaction_validate(&tx, accept, nullptr);
       return gbrt_semantic_transaction_commit(&tx);
     },
     11, 4},
    {"failed validation",
     [](Machine&, GBSemanticTransaction& tx) {
       return gbrt_semantic_transaction_validate(
           &tx, [](const GBSemanticReader*, void*) { return 42; }, nullptr);
     },
     42, 3},
    {"abort", [](Machine&, GBSemanticTransaction& tx) { return gbrt_semantic_transaction_abort(&tx); }, 0, 2},
    {"persistence refused after a rejected load",
     [](Machine& m, GBSemanticTransaction& tx) {
       m.ctx->persistence_rejected = 1;
       gbrt_semantic_transaction_validate(&tx, accept, nullptr);
       return gbrt_semantic_transaction_commit(&tx);
     },
     11, 4},
};

TEST(SemanticTransaction, FailuresLeaveEveryMemoryAndTheBatteryFileAsTheyWere) {
  for (const FailCase& c : kFailCases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // Set after the Machine, whose constructor clears the battery record, and before the snapshot.
    // If a failed transaction replaced the earlier save, the B0 bytes would be gone.
    g_battery.file = Bytes(0x8000, 0xB0);  // an earlier save
    const Snapshot before(m);
    GBSemanticTransaction tx{};
    ASSERT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, kId, kId), 0);
    ASSERT_EQ(write(tx, 1, 3, 0xBFF0, 8, 0x5E), 0);
    ASSERT_EQ(write(tx, 3, 2, 0xD000, 8, 0x5F), 0);
    EXPECT_EQ(c.finish(m, tx), c.status);
    EXPECT_EQ(Snapshot(m), before);
    // Each of these endings closes the transaction and releases the staged buffers. The context
    // still records the outcome, the sequence and the ranges that were edited.
    EXPECT_FALSE(tx.open);
    EXPECT_EQ(tx.staged_cart_ram, nullptr);
    EXPECT_EQ(m.ctx->semantic_outcome, c.outcome);
    EXPECT_EQ(m.ctx->semantic_sequence, 1u);
    EXPECT_EQ(recorded(m.ctx), (std::vector<Range>{{1, 3, 0xBFF0, 8}, {3, 2, 0xD000, 8}}));
    // Status 8 means the transaction is closed; neither a write nor a second abort can reopen it.
    EXPECT_EQ(write(tx, 2, 0, 0xC000, 1), 8);
    EXPECT_EQ(gbrt_semantic_transaction_abort(&tx), 8);
    m.ctx->persistence_rejected = 0;  // lets the context's own last save run
  }
}

// An image loaded since begin leaves buffers the staged copies no longer fit.
TEST(SemanticTransaction, CommitFailsWhenTheCartridgeChangedSinceBegin) {
  Machine m;
  GBSemanticTransaction tx{};
  ASSERT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, kId, kId), 0);
  ASSERT_EQ(write(tx, 1, 3, 0xA000, 4), 0);
  ASSERT_EQ(gbrt_semantic_transaction_validate(&tx, accept, nullptr), 0);
  const Bytes smaller = make_image(0x1B, 2);  // 8 KiB of cartridge RAM
  // The edit lies at 3 x 2000 = 6000, but only 2000 bytes of cartridge RAM exist now. Copying the
  // range would write far past the new buffer.
  ASSERT_EQ(gb_context_load_rom(m.ctx, smaller.data(), smaller.size()), 1);
  // Taken after the load, because the load itself replaces the image and the cartridge RAM.
  const Snapshot before(m);
  EXPECT_EQ(gbrt_semantic_transaction_commit(&tx), 11);
  EXPECT_EQ(m.ctx->semantic_outcome, 4u);
  EXPECT_EQ(Snapshot(m), before);
}

TEST(SemanticTransaction, BeginChecksItsArgumentsAndIdentity) {
  Machine m;
  // An identity may have 1 to 64 characters; the record must also hold the terminating zero. 65
  // characters and the empty text are refused with 1.
  const std::string long_id(65, 'x'), longest(64, 'x');
  GBSemanticTransaction tx{};
  EXPECT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, long_id.c_str(), long_id.c_str()), 1);
  EXPECT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, "", ""), 1);
  // Both texts are acceptable by themselves, so the mismatch gives 3 and not 1.
  EXPECT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, "a", "b"), 3);
  EXPECT_EQ(gbrt_semantic_transaction_begin(nullptr, m.ctx, kId, kId), 1);
  EXPECT_EQ(gbrt_semantic_transaction_begin(&tx, nullptr, kId, kId), 1);
  EXPECT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, kId, nullptr), 1);
  EXPECT_FALSE(tx.open);
  ASSERT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, longest.c_str(), longest.c_str()), 0);
  EXPECT_EQ(std::string(tx.identity), longest);
  EXPECT_EQ(tx.staged_cart_ram_size, 0x8000u);
  EXPECT_EQ(tx.staged_wram_size, 0x8000u);
  // An open record is refused and left as it is.
  const GBSemanticTransaction open = tx;
  EXPECT_EQ(gbrt_semantic_transaction_begin(&tx, m.ctx, kId, kId), 1);
  EXPECT_EQ(std::memcmp(&tx, &open, sizeof tx), 0);
  // Its reader carries the transaction's identity.
  GBSemanticReader r;
  ASSERT_EQ(gbrt_semantic_transaction_reader(&tx, &r), 0);
  uint8_t v;
  // The reader demands the 64-character identity given at begin, so kId no longer fits.
  EXPECT_EQ(gbrt_semantic_read(&r, kId, 0, 2, 0, 0xC000, &v, 1), 3);
  EXPECT_EQ(gbrt_semantic_read(&r, longest.c_str(), 0, 2, 0, 0xC000, &v, 1), 0);
  EXPECT_EQ(gbrt_semantic_transaction_abort(&tx), 0);
  EXPECT_EQ(gbrt_semantic_transaction_reader(&tx, &r), 8);
  EXPECT_EQ(gbrt_semantic_transaction_validate(&tx, accept, nullptr), 8);
  EXPECT_EQ(gbrt_semantic_transaction_abort(nullptr), 1);

  GBConfig config{};
  GBContext* empty = gb_context_create(&config);
  GBSemanticTransaction none{};
  EXPECT_EQ(gbrt_semantic_transaction_begin(&none, empty, kId, kId), 1);
  gb_context_destroy(empty);
}

// The context's sequence moves only when a transaction finishes, to the
// value its begin worked out.
TEST(SemanticTransaction, TwoOpenTransactionsCarryOneSequence) {
  Machine m;
  // Both begin while the context's sequence is 0, so each works out 0 + 1 = 1. Finishing stores
  // that value instead of adding to the counter, so two aborts leave it at 1. The next begin then
  // gets 2.
  GBSemanticTransaction a{}, b{};
  ASSERT_EQ(gbrt_semantic_transaction_begin(&a, m.ctx, kId, kId), 0);
  ASSERT_EQ(gbrt_semantic_transaction_begin(&b, m.ctx, kId, kId), 0);
  EXPECT_EQ(a.sequence, 1u);
  EXPECT_EQ(b.sequence, 1u);
  EXPECT_EQ(m.ctx->semantic_sequence, 0u);
  ASSERT_EQ(gbrt_semantic_transaction_abort(&a), 0);
  ASSERT_EQ(gbrt_semantic_transaction_abort(&b), 0);
  EXPECT_EQ(m.ctx->semantic_sequence, 1u);
  ASSERT_EQ(gbrt_semantic_transaction_begin(&a, m.ctx, kId, kId), 0);
  EXPECT_EQ(a.sequence, 2u);
  EXPECT_EQ(gbrt_semantic_transaction_abort(&a), 0);
}

}  // namespace
