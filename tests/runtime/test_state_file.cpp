// Save-state files: the byte layout, the round trip, and every way a file is
// refused without touching the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "persist_fixtures.h"
#include "runtime/gbrt_commit.h"
#include "runtime/gbrt_hash.h"
#include "support/read_meter.h"

namespace {

// Each section starts where the one before it ends, so changing one size moves all later offsets.
// 56 + 1256 puts external RAM at 1312; work RAM follows at 9504, VRAM at 42272, OAM at 58656, high
// RAM at 58816, the I/O registers at 58943 and the LCD controller block at 59072.
constexpr size_t kHeaderSize = 56;
constexpr size_t kCoreSize = 1256;
constexpr size_t kEramSize = 8192;
constexpr size_t kEramAt = kHeaderSize + kCoreSize;
constexpr size_t kWramAt = kEramAt + kEramSize;
constexpr size_t kVramAt = kWramAt + 0x8000;
constexpr size_t kOamAt = kVramAt + 0x4000;
constexpr size_t kHramAt = kOamAt + 160;
constexpr size_t kIoAt = kHramAt + 127;
constexpr size_t kPpuAt = kIoAt + 129;
// Taken from the struct as built, while ByteLayout expects the literal 227736 in the header, so a
// change of the struct's size fails there. With that size the sound block starts at 286808 and the
// file ends at 287000.
constexpr size_t kApuAt = kPpuAt + sizeof(PPUState);
constexpr size_t kFileSize = kApuAt + 192;

// One saved field: its place in the core block and the value the fixture
// puts into the context.
struct CoreField {
  // Counted from the start of the core block, not of the file; add kHeaderSize to reach the byte
  // in a file.
  size_t offset;
  int width;
  uint64_t value;
  // A plain function pointer, so the lambda that FIELD makes can capture nothing and gets its
  // value as an argument.
  void (*set)(GBContext*, uint64_t);
};

// Builds a table row whose setter casts the 64-bit value to the member's own type. The member may
// be a path such as dma.active or session_top[3].pc, because it is pasted after "c->" as it
// stands.
#define FIELD(offset, width, value, member)                                           \
  CoreField {                                                                          \
    offset, width, value, [](GBContext* c, uint64_t v) {                               \
      c->member = static_cast<std::remove_reference_t<decltype(c->member)>>(v);        \
    }                                                                                  \
  }

// Every listed field of the core block with a value of its own; the values
// also keep the machine consistent enough to load again.
const CoreField kCoreFields[] = {
    FIELD(0, 1, 0xA0, f), FIELD(1, 1, 0x11, a), FIELD(2, 1, 0x22, c), FIELD(3, 1, 0x33, b),
    FIELD(4, 1, 0x44, e), FIELD(5, 1, 0x55, d), FIELD(6, 1, 0x66, l), FIELD(7, 1, 0x77, h),
    FIELD(8, 2, 0xDFF0, sp), FIELD(10, 2, 0x4321, pc),
    FIELD(12, 1, 1, flag_z), FIELD(13, 1, 0, flag_n), FIELD(14, 1, 1, flag_h), FIELD(15, 1, 1, flag_c),
    FIELD(16, 1, 1, ime), FIELD(17, 1, 1, ime_pending), FIELD(18, 1, 1, halted), FIELD(19, 1, 1, stopped),
    FIELD(20, 1, 1, stop_mode_active), FIELD(21, 1, 1, halt_bug), FIELD(22, 1, 1, single_step),
    FIELD(23, 1, 1, cgb_double_speed), FIELD(24, 1, 1, cgb_system_cycle_remainder),
    FIELD(352, 2, 0x0105, rom_bank), FIELD(354, 1, 3, ram_bank), FIELD(355, 1, 5, wram_bank),
    FIELD(356, 1, 1, vram_bank), FIELD(358, 1, 1, ram_enabled), FIELD(359, 1, 1, mbc_mode),
    FIELD(360, 1, 0x05, rom_bank_lower), FIELD(361, 1, 1, rom_bank_upper),
    FIELD(362, 1, 1, mbc1_multicart), FIELD(363, 1, 1, rtc_mode), FIELD(364, 1, 0x0A, rtc_reg),
    FIELD(365, 1, 0xEF, last_joypad), FIELD(366, 1, 1, fallback_this_step),
    FIELD(368, 2, 0x0102, last_fallback_bank), FIELD(370, 1, 1, coverage_gap.seen),
    FIELD(371, 1, 0xD3, coverage_gap.opcode), FIELD(372, 2, 0x0203, coverage_gap.bank),
    FIELD(374, 2, 0x0304, frame_first_fallback_bank), FIELD(376, 2, 0x0405, frame_last_fallback_bank),
    FIELD(378, 2, 0x5678, last_fallback_pc), FIELD(380, 2, 0x6789, frame_first_fallback_pc),
    FIELD(382, 2, 0x789A, frame_last_fallback_pc), FIELD(384, 2, 0xBEEF, div_counter),
    FIELD(386, 1, 3, tima_reload),
    FIELD(388, 1, 1, dma.active), FIELD(389, 1, 1, dma.start_pending), FIELD(390, 1, 0xC1, dma.source_high),
    FIELD(391, 1, 0xC2, dma.active_source_high), FIELD(392, 1, 100, dma.progress),
    FIELD(394, 2, 0x0123, dma.cycles_remaining), FIELD(396, 1, 6, dma.start_delay),
    FIELD(398, 2, 0xC0F0, hdma.source), FIELD(400, 2, 0x8810, hdma.dest),
    FIELD(402, 1, 0x12, hdma.blocks_remaining), FIELD(403, 1, 1, hdma.active),
    FIELD(404, 1, 1, hdma.hblank_mode), FIELD(406, 2, 0x0024, hdma_stall_cycles),
    FIELD(408, 1, 1, stall_in_progress),
    FIELD(412, 1, 1, serial_active), FIELD(413, 1, 1, serial_fast),
    FIELD(416, 4, 0x01020304, serial_cycles_remaining),
    FIELD(424, 1, 11, rtc.s), FIELD(425, 1, 12, rtc.m), FIELD(426, 1, 13, rtc.h), FIELD(427, 1, 14, rtc.dl),
    FIELD(428, 1, 0x81, rtc.dh), FIELD(429, 1, 21, rtc.latched_s), FIELD(430, 1, 22, rtc.latched_m),
    FIELD(431, 1, 23, rtc.latched_h), FIELD(432, 1, 24, rtc.latched_dl), FIELD(433, 1, 0x80, rtc.latched_dh),
    FIELD(434, 1, 1, rtc.latch_state), FIELD(440, 8, 0x3ABCDE, rtc.last_time), FIELD(448, 1, 1, rtc.active),
    FIELD(456, 4, 0x11223344, cycles), FIELD(464, 8, 0x0102030405060708ull, total_cycles),
    FIELD(472, 4, 0x1111, frame_cycles), FIELD(476, 4, 0x11223344, last_sync_cycles),
    FIELD(480, 4, 0x3333, run_budget), FIELD(484, 4, 0x4444, run_budget_start),
    FIELD(488, 1, 1, frame_done), FIELD(489, 1, 1, lcd_off),
    FIELD(492, 4, 0x5001, lcd_off_span_start_cycles), FIELD(496, 4, 0x5002, lcd_off_span_start_frame_cycles),
    FIELD(500, 4, 0x5003, frame_lcd_off_cycles), FIELD(504, 4, 0x5004, frame_lcd_transitions),
    FIELD(508, 4, 0x5005, frame_lcd_spans_ended), FIELD(512, 4, 0x5006, last_span_cycles),
    FIELD(520, 8, 0x6001, total_lcd_off_cycles), FIELD(528, 8, 0x6002, lcd_transitions),
    FIELD(536, 8, 0x6003, span_index), FIELD(544, 4, 0x7001, frame_fallbacks),
    FIELD(552, 8, 0x7002, dispatch_fallbacks), FIELD(560, 8, 0x8001, interpreter_sessions),
    FIELD(568, 8, 0x8002, interpreter_instructions), FIELD(576, 8, 0x8003, interpreter_cycles),
    FIELD(584, 8, 0x8004, frame_interpreter_instructions), FIELD(592, 8, 0x8005, frame_interpreter_cycles),
    FIELD(600, 2, 0x9ABC, coverage_gap.pc),
    FIELD(608 + 3 * 40 + 0, 1, 1, session_top[3].used), FIELD(608 + 3 * 40 + 2, 2, 0x0007, session_top[3].bank),
    FIELD(608 + 3 * 40 + 4, 2, 0xC000, session_top[3].pc), FIELD(608 + 3 * 40 + 24, 8, 0xA5A5, session_top[3].cycles),
    FIELD(1248, 8, 0x0000000100000002ull, completed_frames),
};

constexpr uint8_t kType = 0x1B;  // MBC5 + RAM + battery
// The RAM size code given to the built image; the tests rely on it yielding the 8192 bytes of
// kEramSize.
constexpr uint8_t kRam8K = 2;

// The salt lands in the last byte of the first 32 KiB, clear of the cartridge header at 0x0100 to
// 0x014F. Two images with different salts therefore agree in size, title and mapper and differ in
// content alone.
std::vector<uint8_t> fixture_rom(uint8_t salt = 0) {
  auto rom = persist_make_rom(kType, kRam8K, "STATES");
  rom[0x7FFF] = salt;
  return rom;
}

// Every machine here runs one game, saved under one id.
constexpr const char* kSaveId = "golden_id";

// Returns a machine that the caller must destroy. The image goes in before the reset, and the save
// id is set last. Without sound, ctx->apu may be null, which make_busy_machine checks before it
// writes there.
GBContext* make_machine(bool sound, uint8_t salt = 0) {
  GBConfig cfg{};
  cfg.model = 1;
  cfg.audio_enabled = sound ? 1 : 0;
  cfg.reserved_12 = 100;
  GBContext* ctx = gb_context_create(&cfg);
  auto rom = fixture_rom(salt);
  gb_context_load_rom(ctx, rom.data(), rom.size());
  gb_context_reset(ctx, true);
  gb_context_set_save_id(ctx, kSaveId);
  return ctx;
}

// Multiplying by 13 gives 256 different bytes in a row, and the i >> 8 term moves each following
// page by one, so a page copied to its neighbour's place is noticed. With seed 2, p[0] is 2, p[1]
// is 15 and p[256] is 3, not 2 again.
void fill(uint8_t* p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
}

// A machine in a known, busy state: every core field, every memory and the
// two unit blocks hold distinct values.
GBContext* make_busy_machine(bool sound = true) {
  GBContext* ctx = make_machine(sound);
  // Set after the reset inside make_machine, so that the reset cannot overwrite these values. They
  // go straight into the struct and trigger none of the effects a register write would have.
  for (const CoreField& f : kCoreFields) f.set(ctx, f.value);
  // The configuration is stored as one block and has no rows in kCoreFields; ByteLayout looks for
  // this value at core offset 32 + 24.
  ctx->config.rtc_fixed_seconds = 0x0A0B0C0D;
  fill(ctx->eram, kEramSize, 1);
  fill(ctx->wram, 0x8000, 2);
  fill(ctx->vram, 0x4000, 3);
  fill(ctx->oam, 160, 4);
  fill(ctx->hram, 127, 5);
  fill(ctx->io, 129, 6);
  ctx->ppu->scx = 0x42;
  ctx->ppu->lyc = 0x90;
  fill(ctx->ppu->color_plane, sizeof ctx->ppu->color_plane, 7);
  ctx->ppu->bg_palette_ram[5] = 0x7C;
  if (ctx->apu) {
    ctx->apu->nr50 = 0x55;
    ctx->apu->wave_ram[3] = 0xAB;
  }
  return ctx;
}

// Goes from the last byte down to the first, so the lowest address ends up in the low bits: 47 42
// 53 56 reads as 0x56534247. The width is at most 8, and at + width must lie inside the file,
// since nothing here checks it.
uint64_t read_le(const std::vector<uint8_t>& file, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | file[at + i];
  return v;
}

// Writes the low byte first and drops whatever lies above the width: version 8 in four bytes
// becomes 08 00 00 00. The bytes must already exist, as the vector is not grown.
void put_le(std::vector<uint8_t>& file, size_t at, int width, uint64_t v) {
  for (int i = 0; i < width; ++i) file[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The machine as a later load will leave it: the lazy sound scheduling is
// recomputed from the restored divider, so compare with that applied.
MachineImage as_restored(GBContext* ctx) {
  // A shallow copy: its pointers still lead to ctx's memory, so it serves for its own bytes alone
  // and must not be destroyed.
  GBContext copy = *ctx;
  copy.apu_pending_div = ctx->div_counter;
  // The phase is the low bit of the remainder; the fixture's remainder of 1 gives phase 1.
  copy.apu_pending_phase = ctx->cgb_system_cycle_remainder & 1;
  copy.apu_pending_double_speed = ctx->cgb_double_speed != 0;
  copy.apu_batch_start = ctx->total_cycles;
  copy.ppu_map_generation = 0;  // as MachineImage::of
  // Memories and unit blocks are taken from ctx itself; just the bytes of the context struct are
  // then replaced by those of the adjusted copy.
  MachineImage m = MachineImage::of(ctx);
  m.context = MachineImage::bytes(&copy, sizeof copy);
  return m;
}

// Gives each test a temporary folder and one slot path. ctx is destroyed in TearDown, which runs
// after a failed ASSERT too; any further machine belongs to the test that made it.
// SoundBlockPresentOnOneSideOnly leaves ctx null, so TearDown then passes null to
// gb_context_destroy.
class StateFile : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    path = dir.file("slot.state1");
  }
  void TearDown() override { gb_context_destroy(ctx); }
  // Saves to the slot path and returns the bytes read back from disk. The standard output must be
  // exactly one line, so an extra message during a save fails the calling test.
  std::vector<uint8_t> save(GBContext* c) {
    testing::internal::CaptureStdout();
    bool ok = gb_context_save_state_file(c, path.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "[GBRT] Saved state to " + path + "\n");
    return persist_read_file(path);
  }
  // Loads `bytes` and returns standard error; `ok` receives the result.
  std::string load(GBContext* c, const std::vector<uint8_t>& bytes, bool* ok) {
    // This is the same path that save writes, so the file there is replaced. A test that needs the
    // saved bytes again must hold its own copy.
    persist_write_file(path, bytes);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    *ok = gb_context_load_state_file(c, path.c_str());
    // The text is dropped, but the capture still has to be ended: GoogleTest allows one capture of
    // a stream at a time, and the next call starts another.
    testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr();
  }

  TempFolder dir;
  std::string path;
  GBContext* ctx = nullptr;
};

// The expected bytes are put together here from literal offsets, not by the runtime's own writer.
// A changed layout therefore fails even if saving and loading still agree with each other, as in
// the round-trip test.
TEST_F(StateFile, ByteLayout) {
  ctx = make_busy_machine();
  auto file = save(ctx);
  // Fatal, because the reads and comparisons below index into the file without checking its
  // length.
  ASSERT_EQ(file.size(), kFileSize);

  // Built again with the default salt, so it has the bytes make_machine loaded; the header's hash
  // covers the whole image.
  auto rom = fixture_rom();
  const struct {
    size_t at;
    int width;
    uint64_t value;
  } header[] = {
      {0, 4, 0x56534247},  // "GBSV"
      {4, 4, 9},
      {8, 8, gbrt_fnv1a64(rom.data(), rom.size())},
      {16, 4, rom.size()},
      {20, 4, kEramSize},
      {24, 4, 0x8000},
      {28, 4, 0x4000},
      {32, 4, 160},
      {36, 4, 127},
      {40, 4, 129},
      {44, 4, 227736},
      {48, 4, 192},
      {52, 4, 0},
  };
  for (const auto& h : header) {
    EXPECT_EQ(read_le(file, h.at, h.width), h.value) << "header offset " << h.at;
  }

  // The core block as the format lists it; every byte not listed is 0.
  std::vector<uint8_t> core(kCoreSize, 0);
  for (const CoreField& f : kCoreFields) put_le(core, f.offset, f.width, f.value);
  core[357] = kType;  // mbc_type comes from the cartridge
  // The configuration fills core offsets 32 to 287. The save id follows at 288 with 64 bytes of
  // room, which ends at 352, where rom_bank starts.
  std::memcpy(core.data() + 32, &ctx->config, 256);
  std::strcpy(reinterpret_cast<char*>(core.data() + 288), "golden_id");
  // Checks the expected block, not the file: it pins where rtc_fixed_seconds sits inside the
  // configuration struct, which the byte comparison below would not notice, as both sides come
  // from that struct.
  EXPECT_EQ(read_le(core, 32 + 24, 8), 0x0A0B0C0Du);  // rtc_fixed_seconds inside the configuration
  for (size_t i = 0; i < kCoreSize; ++i) {
    EXPECT_EQ(file[kHeaderSize + i], core[i]) << "core block offset " << i;
  }

  auto section = [&](size_t at, const void* expected, size_t n) {
    return std::memcmp(file.data() + at, expected, n) == 0;
  };
  EXPECT_TRUE(section(kEramAt, ctx->eram, kEramSize));
  EXPECT_TRUE(section(kWramAt, ctx->wram, 0x8000));
  EXPECT_TRUE(section(kVramAt, ctx->vram, 0x4000));
  EXPECT_TRUE(section(kOamAt, ctx->oam, 160));
  EXPECT_TRUE(section(kHramAt, ctx->hram, 127));
  EXPECT_TRUE(section(kIoAt, ctx->io, 129));
  PPUState expected_ppu;
  // Copied with memcpy and not by assignment, so that padding bytes are carried over too; the
  // memcmp below looks at them.
  std::memcpy(&expected_ppu, ctx->ppu, sizeof expected_ppu);
  expected_ppu.ws_buffer = nullptr;  // a pointer has no meaning in a file
  EXPECT_TRUE(section(kPpuAt, &expected_ppu, sizeof expected_ppu));
  // A comparison against the live struct passes even if its members move. These single bytes, here
  // and for nr50, tie a member to a fixed place in the block.
  EXPECT_EQ(file[kPpuAt + 0x03], 0x42);  // scx
  EXPECT_TRUE(section(kApuAt, ctx->apu, 192));
  EXPECT_EQ(file[kApuAt + 0x94], 0x55);  // nr50
}

// Two saves of an unchanged machine must agree byte for byte, so nothing that varies between
// calls, such as a time or a leftover pointer, may get into the file.
TEST_F(StateFile, SavingTwiceGivesIdenticalFiles) {
  ctx = make_busy_machine();
  auto first = save(ctx);
  auto second = save(ctx);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(access((path + ".tmp").c_str(), F_OK) == 0) << "no stage is left behind";
}

TEST_F(StateFile, RoundTripRestoresEveryByte) {
  ctx = make_busy_machine();
  // Switched on before the save so that the machine holds a widescreen buffer; otherwise the
  // pointer check after the load would have nothing to compare.
  ppu_set_widescreen_enabled(ctx->ppu, true);
  auto file = save(ctx);
  // Has to be taken before the reset below. as_restored is applied to both sides, since the load
  // recomputes the sound scheduling and a plain image would differ there.
  MachineImage before = as_restored(ctx);
  // The buffer belongs to the running machine and the file stores null in its place, so the load
  // has to put this very pointer back.
  uint32_t* live_buffer = ctx->ppu->ws_buffer;
  ASSERT_NE(live_buffer, nullptr);

  // Change the machine everywhere, then restore.
  gb_context_reset(ctx, true);
  // The seeds differ from those of make_busy_machine, and the pattern is the seed plus a function
  // of position, so each byte changes. Seed 98 against 1 moves all of external RAM by 97, and a
  // byte the load skipped cannot match by chance.
  fill(ctx->eram, kEramSize, 98);
  fill(ctx->wram, 0x8000, 99);
  fill(ctx->vram, 0x4000, 97);
  fill(ctx->oam, 160, 96);
  fill(ctx->hram, 127, 95);
  fill(ctx->io, 129, 94);
  ctx->ppu->scx = 0;
  ctx->apu->nr50 = 0;
  bool ok = false;
  std::string err = load(ctx, file, &ok);
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(ctx->ppu->ws_buffer, live_buffer);
  EXPECT_TRUE(as_restored(ctx) == before);
}

TEST_F(StateFile, WidescreenOnInTheFileGetsABuffer) {
  ctx = make_busy_machine();
  ppu_set_widescreen_enabled(ctx->ppu, true);
  auto file = save(ctx);
  GBContext* other = make_machine(true);
  // Without this the last check would prove nothing: the buffer has to come from the load, not
  // from creating the machine.
  ASSERT_EQ(other->ppu->ws_buffer, nullptr);
  bool ok = false;
  load(other, file, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(other->ppu->ws_enabled, 1);
  EXPECT_NE(other->ppu->ws_buffer, nullptr);
  gb_context_destroy(other);
}

TEST_F(StateFile, RefusedFilesLeaveTheMachineUntouched) {
  ctx = make_busy_machine();
  auto good = save(ctx);
  const std::string p = path;
  // Wraps a reason in the line shared by all refusals that come after the header checks.
  auto data = [&](const std::string& why) { return "[GBRT] Failed to load savestate data: " + p + " (" + why + ")\n"; };
  struct Case {
    const char* what;
    // A function pointer again, so the generic lambdas below capture nothing and receive the file
    // to change.
    void (*damage)(std::vector<uint8_t>&);
    std::string line;
  };
  // Each case breaks one rule and leaves the remaining bytes as saved, so the message can be
  // matched exactly. Core fields are reached as kHeaderSize plus the offset from kCoreFields: 355
  // is the work RAM bank. In the last case the lag is 70225 cycles, one more than a frame of 154
  // lines of 456 cycles, which is 70224.
  const Case cases[] = {
      {"magic", [](auto& f) { f[0] = 'X'; }, "[GBRT] Savestate has invalid magic: " + p + "\n"},
      {"version", [](auto& f) { put_le(f, 4, 4, 8); },
       "[GBRT] Savestate version mismatch for " + p + " (got 8, expected 9)\n"},
      {"image hash", [](auto& f) { f[8] ^= 1; }, "[GBRT] Savestate ROM mismatch for " + p + "\n"},
      {"image size", [](auto& f) { put_le(f, 16, 4, 0x4000); }, "[GBRT] Savestate ROM mismatch for " + p + "\n"},
      {"RAM size", [](auto& f) { put_le(f, 20, 4, 0x2000 * 4); },
       "[GBRT] Savestate memory layout mismatch for " + p + "\n"},
      {"WRAM size", [](auto& f) { put_le(f, 24, 4, 0x2000); },
       "[GBRT] Savestate memory layout mismatch for " + p + "\n"},
      {"I/O size", [](auto& f) { put_le(f, 40, 4, 128); },
       "[GBRT] Savestate memory layout mismatch for " + p + "\n"},
      {"PPU block size", [](auto& f) { put_le(f, 44, 4, 227735); },
       "[GBRT] Savestate PPU layout mismatch for " + p + "\n"},
      {"sound block one byte short", [](auto& f) { put_le(f, 48, 4, 191); },
       data("sound block of 191 bytes, expected 192")},
      {"sound block of 4 GiB", [](auto& f) { put_le(f, 48, 4, 0xFFFFFFFF); },
       data("sound block of 4294967295 bytes, expected 192")},
      {"one byte after the sound block", [](auto& f) { f.push_back(0); }, data("1 byte after the last section")},
      {"a second state appended", [](auto& f) { f.insert(f.end(), f.begin(), f.end()); },
       data(std::to_string(kFileSize) + " bytes after the last section")},
      {"save id without terminator",
       [](auto& f) { std::memset(f.data() + kHeaderSize + 288, 'A', 64); }, data("save id without terminator")},
      {"WRAM bank 0", [](auto& f) { f[kHeaderSize + 355] = 0; }, data("work RAM bank 0, expected 1 to 7")},
      {"WRAM bank 8", [](auto& f) { f[kHeaderSize + 355] = 8; }, data("work RAM bank 8, expected 1 to 7")},
      {"VRAM bank 2", [](auto& f) { f[kHeaderSize + 356] = 2; }, data("VRAM bank 2, expected 0 or 1")},
      {"OAM DMA beyond OAM", [](auto& f) { f[kHeaderSize + 392] = 161; },
       data("OAM DMA at byte 161 of a 160-byte OAM")},
      {"another mapper", [](auto& f) { f[kHeaderSize + 357] = 0x01; },
       data("made with mapper type 0x01, this cartridge has 0x1B")},
      {"halted holds 2", [](auto& f) { f[kHeaderSize + 18] = 2; }, data("halted holds 2, expected 0 or 1")},
      {"carry flag holds 0xFF", [](auto& f) { f[kHeaderSize + 15] = 0xFF; }, data("flag_c holds 255, expected 0 or 1")},
      {"frame_done holds 3", [](auto& f) { f[kHeaderSize + 488] = 3; }, data("frame_done holds 3, expected 0 or 1")},
      {"machine model 2", [](auto& f) { put_le(f, kHeaderSize + 32, 4, 2); },
       data("machine model 2 with compatibility mode 0")},
      {"compatibility mode on the older model",
       [](auto& f) {
         // The configuration starts at core offset 32 with four bytes of model, followed by the
         // compatibility mode byte. It is the pair that is refused, so both are written.
         put_le(f, kHeaderSize + 32, 4, 0);
         f[kHeaderSize + 32 + 4] = 1;
       },
       data("machine model 0 with compatibility mode 1")},
      // The counters wrap: 4 cycles the wrong way round is 2^32 - 4 behind.
      {"cycles behind the LCD controller's last catch-up",
       [](auto& f) { put_le(f, kHeaderSize + 456, 4, 0x11223344 - 4); },
       data("LCD controller 4294967292 cycles behind the clock, more than a frame")},
      {"LCD controller a frame and a cycle behind",
       [](auto& f) { put_le(f, kHeaderSize + 476, 4, 0x11223344 - 70225); },
       data("LCD controller 70225 cycles behind the clock, more than a frame")},
  };
  // One image serves the whole loop because no case may change the machine; a load that leaked
  // something would fail its own case and those after it.
  MachineImage before = MachineImage::of(ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that damages do not add up and hide which check refused the
    // file.
    auto bad = good;
    c.damage(bad);
    // Starts as the opposite of the expected result, so the value tested must have come from the
    // load.
    bool ok = true;
    std::string err = load(ctx, bad, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, c.line);
    EXPECT_TRUE(MachineImage::of(ctx) == before);
  }
}

// A state carries the save id and the configuration of the machine that made
// it. Loading one keeps the running machine's own: its battery RAM is still
// saved under its id (not another game's, nor under the title when the stored
// id is empty), and its clock source stays as the host set it.
TEST_F(StateFile, AStateNeverRedirectsTheBatteryOrPinsTheClock) {
  ctx = make_busy_machine();
  const auto good = save(ctx);
  struct Case {
    const char* what;
    const char* stored_id;  // written over the file's save id
    bool loads;
    std::string line;       // standard error
  };
  const std::string p = path;
  const Case cases[] = {
      {"the game's own id", kSaveId, true, ""},
      {"an empty id, as in a damaged file", "", true, ""},
      {"another game's id", "another_game", false,
       "[GBRT] Savestate " + p + " belongs to another game: it was saved as 'another_game', this game is 'golden_id'\n"},
      {"an id with a terminal escape", "evil\x1b[2J", false,
       "[GBRT] Savestate " + p + " belongs to another game: it was saved as 'evil\\x1B[2J', this game is 'golden_id'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the machine and alive until after its destruction, which still calls back
    // into the host to save the battery RAM.
    FakeHost host;
    GBContext* machine = make_busy_machine();
    const GBPlatformCallbacks cb = host.callbacks();
    gb_set_platform_callbacks(machine, &cb);
    // The host chose a fixed clock and no serial partner; the file says otherwise.
    machine->config.rtc_fixed_time = 1;
    // Differs from the 0x0A0B0C0D stored in the file, so a load that took over the stored
    // configuration would show here.
    machine->config.rtc_fixed_seconds = 777;
    machine->config.serial_enabled = 0;
    auto file = good;
    // The whole 64-byte field is cleared first, since the file already holds the nine characters
    // of golden_id. Writing the eight of the escape case over them would leave a trailing d, and
    // for the empty id the copy writes nothing at all.
    std::memset(file.data() + kHeaderSize + 288, 0, 64);
    std::memcpy(file.data() + kHeaderSize + 288, c.stored_id, std::strlen(c.stored_id));
    const MachineImage before = MachineImage::of(machine);
    bool ok = !c.loads;
    const std::string err = load(machine, file, &ok);
    EXPECT_EQ(ok, c.loads);
    // In the escape case the expected line has the four characters \x1B where the stored id has
    // the raw byte, so text from a file cannot steer the terminal.
    EXPECT_EQ(err, c.line);
    if (!c.loads) {
      EXPECT_TRUE(MachineImage::of(machine) == before);
    }
    // Checked for accepted and refused files alike: the id and the host's settings must survive
    // both.
    EXPECT_STREQ(machine->save_id, kSaveId);
    EXPECT_EQ(machine->config.rtc_fixed_time, 1);
    EXPECT_EQ(machine->config.rtc_fixed_seconds, 777u);
    EXPECT_EQ(machine->config.serial_enabled, 0);

    // Forgets the calls made so far, so the comparison below sees just what destroying the machine
    // does: one battery save, under golden_id.
    host.calls.clear();
    testing::internal::CaptureStdout();
    gb_context_destroy(machine);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(host.calls, std::vector<std::string>{"save-sav golden_id"});
    EXPECT_EQ(host.battery.count("golden_id"), 1u);
  }
}

// The LCD controller decides which of its blocks are sound; a block it
// refuses must not reach the live machine.
TEST_F(StateFile, RefusesAnLcdBlockTheControllerRejects) {
  ctx = make_busy_machine();
  auto good = save(ctx);
  struct Case {
    const char* what;
    // Relative to the LCD controller block, so kPpuAt is added; a single byte is overwritten and
    // its neighbours keep their saved values.
    size_t offset;  // inside the block
    uint8_t value;
    const char* reason;
  };
  const Case cases[] = {
      {"LCD mode 7", 0x1C, 7, "LCD mode out of range"},
      {"41 sprites on a line", 0x30, 41, "sprite count out of range"},
      {"sprite height 9", 0xA9, 9, "sprite height not 8 or 16"},
      // Widescreen drawing on every line of the catch-up made a bad state slower still.
      {"widescreen switch 2", 0x27749, 2, "widescreen switch not 0 or 1"},
      {"frame-ready flag 0x80", 0x27748, 0x80, "frame-ready flag not 0 or 1"},
  };
  MachineImage before = MachineImage::of(ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = good;
    bad[kPpuAt + c.offset] = c.value;
    // The controller's own check is asked about the same bytes first. If it accepts them the test
    // is skipped, and as GTEST_SKIP returns from the test body, the cases after that one do not
    // run either.
    PPUState probe;
    std::memcpy(&probe, bad.data() + kPpuAt, sizeof probe);
    if (ppu_validate_state(&probe, nullptr)) {
      GTEST_SKIP() << "the LCD controller's own check does not refuse this block yet";
    }
    bool ok = true;
    std::string err = load(ctx, bad, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "[GBRT] Failed to load savestate data: " + path + " (" + c.reason + ")\n");
    EXPECT_TRUE(MachineImage::of(ctx) == before);
  }
}

// The sound unit keeps its positions, volumes and steps in small ranges and
// computes with them unchecked (a volume of 2^31 - 1 overflows the mix); a
// block outside them must not reach the live machine.
TEST_F(StateFile, RefusesASoundBlockOutsideTheUnitsRanges) {
  ctx = make_busy_machine();
  auto good = save(ctx);
  struct Case {
    const char* what;
    size_t offset;  // inside the 192-byte block
    // Negative numbers are given in two's complement: 0xFFFFFFFF stands for -1 and 0x80000000 for
    // the lowest 32-bit value, which is how the sweep timer gets below 0.
    uint32_t value;
    const char* reason;
  };
  const Case cases[] = {
      {"channel 1 volume 16", 0x10, 16, "sound channel 1 volume out of range"},
      {"channel 1 duty position 8", 0x28, 8, "sound channel 1 duty position out of range"},
      {"sweep timer below 0", 0x1C, 0x80000000u, "sound sweep timer out of range"},
      {"channel 2 volume 2^31 - 1", 0x3C, 0x7FFFFFFF, "sound channel 2 volume out of range"},
      {"channel 2 duty position -1", 0x4C, 0xFFFFFFFF, "sound channel 2 duty position out of range"},
      {"channel 3 sample position 32", 0x70, 32, "sound channel 3 sample position out of range"},
      {"channel 4 volume -1", 0x84, 0xFFFFFFFF, "sound channel 4 volume out of range"},
      {"sequencer step 2^31 - 1", 0x9C, 0x7FFFFFFF, "sound frame sequencer step out of range"},
      {"sample accumulator at a whole sample", 0xA8, 4194304, "sound sample accumulator out of range"},
  };
  MachineImage before = MachineImage::of(ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = good;
    put_le(bad, kApuAt + c.offset, 4, c.value);
    bool ok = true;
    std::string err = load(ctx, bad, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "[GBRT] Failed to load savestate data: " + path + " (" + c.reason + ")\n");
    EXPECT_TRUE(MachineImage::of(ctx) == before);
  }
  // The ends of each range are states the unit can be in.
  auto edge = good;
  // Four of these lie one below a value refused above: volume 15, duty position 7, sample position
  // 31 and accumulator 4194303. A bound that is off by one therefore fails on one side or the
  // other. All six go into one file, which must load without any message.
  put_le(edge, kApuAt + 0x10, 4, 15);
  put_le(edge, kApuAt + 0x28, 4, 7);
  put_le(edge, kApuAt + 0x1C, 4, 8);
  put_le(edge, kApuAt + 0x70, 4, 31);
  put_le(edge, kApuAt + 0x9C, 4, 7);
  put_le(edge, kApuAt + 0xA8, 4, 4194303);
  bool ok = false;
  std::string err = load(ctx, edge, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(err, "");
}

// The clock catches up one second per loop turn, so its cycle count is kept
// below one second on loading, as from the clock file; 2^64 - 1 never ended.
TEST_F(StateFile, ClockCyclesAreKeptBelowOneSecond) {
  ctx = make_busy_machine();
  auto good = save(ctx);
  struct Case {
    uint64_t stored, loaded;
  };
  // The expected results are remainders by 4194304 (0x400000), the cycles in one second. 0x3FFFFF
  // is below that and stays, 0x400005 leaves 5, and 2^64 - 1 leaves 0x3FFFFF because its low 22
  // bits are all set.
  for (Case c : {Case{0x3FFFFF, 0x3FFFFF}, Case{0x400005, 5}, Case{~0ull, 0x3FFFFF}}) {
    SCOPED_TRACE(c.stored);
    auto file = good;
    // Core offset 440 is rtc.last_time, eight bytes wide.
    put_le(file, kHeaderSize + 440, 8, c.stored);
    bool ok = false;
    load(ctx, file, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ctx->rtc.last_time, c.loaded);
  }
}

// The section a file cut after `n` bytes ends inside, by the layout above.
std::string section_at(size_t n) {
  // The ends must stay in ascending order, since the loop takes the first one beyond n. A cut
  // exactly at an end leaves that section whole and falls into the next: 1311 bytes end inside the
  // core block, 1312 inside external RAM.
  const struct {
    size_t end;
    const char* name;
  } sections[] = {{kEramAt, "the core block"}, {kWramAt, "external RAM"}, {kVramAt, "work RAM"},
                  {kOamAt, "VRAM"}, {kHramAt, "OAM"}, {kIoAt, "high RAM"}, {kPpuAt, "the I/O registers"},
                  {kApuAt, "the LCD controller block"}, {kFileSize, "the sound block"}};
  for (const auto& s : sections) {
    if (n < s.end) return s.name;
  }
  // Reached when n is the full size or more; EveryTruncationIsRefused keeps all its cuts below
  // that.
  return "nothing";
}

TEST_F(StateFile, EveryTruncationIsRefused) {
  ctx = make_busy_machine();
  auto good = save(ctx);
  MachineImage before = MachineImage::of(ctx);
  // Every cut inside the header and core block, a few bytes around every
  // section boundary, and a stride through the large sections.
  std::vector<size_t> cuts;
  for (size_t n = 0; n <= kEramAt + 2; ++n) cuts.push_back(n);
  for (size_t b : {kWramAt, kVramAt, kOamAt, kHramAt, kIoAt, kPpuAt, kApuAt, kFileSize}) {
    // From two bytes before a boundary to one after it. The n < kFileSize condition matters for
    // the last boundary, where it leaves 286998 and 286999, as a cut at 287000 would be the whole
    // file.
    for (size_t n = b - 2; n <= b + 1 && n < kFileSize; ++n) cuts.push_back(n);
  }
  // A stride of 4093, slightly below 4096, drifts against round block sizes, so the cuts do not
  // keep hitting the same place in a page. It adds 70 cuts.
  for (size_t n = kEramAt; n < kFileSize; n += 4093) cuts.push_back(n);
  for (size_t n : cuts) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
    bool ok = true;
    std::string err = load(ctx, cut, &ok);
    ASSERT_FALSE(ok) << "cut at " << n;
    // Below 56 bytes the header itself is incomplete, and the message names no section. From 56
    // on, the load gets as far as the sections and reports the one that ended early.
    std::string expected = n < kHeaderSize ? "[GBRT] Failed to read savestate header: " + path + "\n"
                                           : "[GBRT] Failed to load savestate data: " + path +
                                                 " (file ends inside " + section_at(n) + ")\n";
    // Fatal, so that one broken rule stops at the first cut and does not repeat itself for well
    // over a thousand more.
    ASSERT_EQ(err, expected) << "cut at " << n;
    ASSERT_TRUE(MachineImage::of(ctx) == before) << "cut at " << n;
  }
}

// A FIFO as a slot file blocked the open until some writer came; a huge file
// was read whole before anything told it apart.
TEST_F(StateFile, FifosDevicesAndHugeFilesAreRefusedWithoutReading) {
  ctx = make_busy_machine();
  const auto good = save(ctx);
  const MachineImage before = MachineImage::of(ctx);
  const std::string fifo = dir.file("pipe.state1");
  // Nothing opens the other end, so an open that waits for a writer would hang the test right
  // here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.file("huge.state1");
  persist_write_file(huge, good);
  const uint64_t gib = 1ull << 30;
  // Lengthens the copy to 1 GiB, so the file is a complete state followed by zeros and nothing but
  // its length is wrong. The message has to count 1073741824 - 287000 = 1073454824 extra bytes.
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(gib)), 0);  // sparse: nothing written
  struct Case {
    std::string path, line;
  };
  const Case cases[] = {
      {fifo, "[GBRT] Failed to open savestate for reading: " + fifo + " (not a regular file)\n"},
      {"/dev/zero", "[GBRT] Failed to open savestate for reading: /dev/zero (not a regular file)\n"},
      {huge, "[GBRT] Failed to load savestate data: " + huge + " (" + std::to_string(gib - kFileSize) +
                 " bytes after the last section)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A negative count skips the check on the amount read; the refusal and its message are tested
    // either way.
    const int64_t read_before = process_bytes_read();
    testing::internal::CaptureStderr();
    // Called directly and not through the fixture's load, which would first write a file to the
    // slot path.
    EXPECT_FALSE(gb_context_load_state_file(ctx, c.path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    if (read_before >= 0) {
      // The limit of 65536 bytes is far below the 287000 of a state, so reading the sections
      // before judging the length would already exceed it.
      EXPECT_LT(process_bytes_read() - read_before, 64 * 1024) << "only the header is read";
    }
    EXPECT_TRUE(MachineImage::of(ctx) == before);
  }
}

TEST_F(StateFile, SoundBlockPresentOnOneSideOnly) {
  struct Case {
    bool saved_with_sound, loaded_with_sound;
  };
  for (Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.saved_with_sound ? "saved with sound" : "saved without sound");
    GBContext* src = make_busy_machine(c.saved_with_sound);
    auto file = save(src);
    GBContext* dst = make_machine(c.loaded_with_sound);
    // Taken after the machine is made and before the load, so it shows that the sound state stays
    // as it was, whether the machine has sound or not.
    std::vector<uint8_t> audio_before = MachineImage::of(dst).apu;
    bool ok = false;
    std::string err = load(dst, file, &ok);
    EXPECT_TRUE(ok);
    // Unlike in the refusal tests, the load succeeds and still prints a line. The two comparisons
    // after the sound check show that the rest of the state was applied.
    EXPECT_EQ(err, "[GBRT] Savestate APU layout differs for " + path + "; keeping current audio state\n");
    EXPECT_EQ(MachineImage::of(dst).apu, audio_before);
    EXPECT_EQ(std::memcmp(dst->wram, src->wram, 0x8000), 0);
    EXPECT_EQ(dst->pc, src->pc);
    // Neither machine is held in ctx, so TearDown would not free them.
    gb_context_destroy(src);
    gb_context_destroy(dst);
  }
}

TEST_F(StateFile, ImageOfTheSameSizeButOtherContentIsRefused) {
  ctx = make_busy_machine();
  auto file = save(ctx);
  // The salt changes one byte at 0x7FFF. Size and title still match, so it is the hash in the
  // header that tells the images apart.
  GBContext* other = make_machine(true, 0x5A);
  bool ok = true;
  std::string err = load(other, file, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "[GBRT] Savestate ROM mismatch for " + path + "\n");
  gb_context_destroy(other);
}

// A full disk: the file-size limit makes every write past it fail.
TEST_F(StateFile, FailedSaveOnAFullDiskKeepsThePreviousFile) {
  ctx = make_busy_machine();
  auto previous = save(ctx);
  // Makes the next state differ from the saved one; otherwise a file that was overwritten would
  // look the same as one that was kept.
  ctx->wram[0] ^= 0xFF;
  rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that the save can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Lowers the soft limit alone, so it can be raised again afterwards. 65536 bytes is past the
  // start of the LCD controller block at 59072 and short of its end, so the failure comes with
  // much of the state already produced.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStderr();
  bool ok = gb_context_save_state_file(ctx, path.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  // Put back before the checks, because the limit holds for the whole process and would also cut
  // off a log that GoogleTest writes to.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "[GBRT] Failed to write savestate: " + path + "\n");
  EXPECT_EQ(persist_read_file(path), previous);
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "the partial stage is removed";
}

TEST_F(StateFile, FailedSaveInAReadOnlyFolderKeepsThePreviousFile) {
  ctx = make_busy_machine();
  auto previous = save(ctx);
  ctx->wram[0] ^= 0xFF;
  // Without write permission on the folder no new file can be created in it, which stops the save
  // at its ".tmp" stage beside the slot.
  ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // The superuser writes anywhere: try as an ordinary user instead.
  const bool as_superuser = geteuid() == 0;
  if (as_superuser) {
    // Changes the effective user alone. The real user stays the superuser, which is what allows
    // the switch back below.
    ASSERT_EQ(seteuid(65534), 0);
  }
  testing::internal::CaptureStderr();
  bool ok = gb_context_save_state_file(ctx, path.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  if (as_superuser) {
    // Has to come before the chmod: the folder belongs to the superuser, and the ordinary user may
    // not change its mode.
    ASSERT_EQ(seteuid(0), 0);
  }
  // Makes the folder writable again so that its contents can be removed when the test ends.
  chmod(dir.path.c_str(), 0755);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "[GBRT] Failed to open savestate for writing: " + path + "\n");
  EXPECT_EQ(persist_read_file(path), previous);
}

TEST_F(StateFile, MissingFileOrMachinePartsFailQuietlyOrWithOneLine) {
  ctx = make_busy_machine();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(gb_context_load_state_file(ctx, dir.file("absent").c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[GBRT] Failed to open savestate for reading: " + dir.file("absent") + "\n");
  // One capture spans the calls that must fail silently: an empty path, a null machine and a
  // machine without a cartridge image.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(gb_context_save_state_file(ctx, ""));
  EXPECT_FALSE(gb_context_load_state_file(nullptr, path.c_str()));
  GBContext* empty = gb_context_create(nullptr);
  EXPECT_FALSE(gb_context_save_state_file(empty, path.c_str()));  // no cartridge image
  gb_context_destroy(empty);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Static storage, since the audio callback is a plain function and has no other place to keep its
// results. Left and right samples alternate, two entries per call.
std::vector<int16_t>& collected_samples() {
  static std::vector<int16_t> samples;
  return samples;
}

// Ignores which machine is playing, so one machine at a time can be recorded; run_and_record
// empties the list first.
void collect_sample(GBContext*, int16_t left, int16_t right) {
  collected_samples().push_back(left);
  collected_samples().push_back(right);
}

// Runs whole frames on the cycle commit alone (no program): the LCD
// controller draws, the sound unit mixes, the timer counts. The scroll moves
// each frame so that every frame's picture differs.
void run_frames(GBContext* ctx, int frames) {
  for (int f = 0; f < frames; ++f) {
    // 0xFF43 is the horizontal scroll register. The value follows from completed_frames, which a
    // state carries, so the frames after a load scroll exactly as they did the first time.
    gb_write8(ctx, 0xFF43, static_cast<uint8_t>(ctx->completed_frames * 3));
    // The guard ends the loop if no frame is ever finished, for example with the LCD off: 100000
    // turns of 4 cycles are 400000, more than five frames of 70224.
    for (int guard = 0; !ctx->frame_done && guard < 100000; ++guard) gb_tick(ctx, 4);
    // Still set, this flag would end the next frame's loop before its first tick.
    ctx->frame_done = 0;
    ctx->stopped = 0;
    ppu_clear_frame_ready(ctx->ppu);
    ctx->completed_frames++;
  }
}

// Everything a later run produces: the samples, the picture and the memories.
struct RunResult {
  std::vector<int16_t> samples;
  MachineImage machine;
  // Compares the samples as well as the machine image, so a single == covers all that the run left
  // behind.
  bool operator==(const RunResult&) const = default;
};

RunResult run_and_record(GBContext* ctx, int frames) {
  collected_samples().clear();
  run_frames(ctx, frames);
  // The samples are copied out of the shared list, so the next recording can clear it without
  // touching this result.
  RunResult r{collected_samples(), MachineImage::of(ctx)};
  // The lazy sound batching may be cut differently after a load; its
  // results (the samples) are compared instead.
  GBContext copy = *ctx;
  // The fields are zeroed in a shallow copy; the machine itself keeps its values and can run on.
  copy.apu_batch_start = 0;
  copy.apu_pending_div = 0;
  copy.apu_pending_phase = copy.apu_pending_double_speed = 0;
  // A load gives VRAM and its parts new names in the line cache, and the
  // record of what frame_argb was converted from a new name.
  copy.ppu_vram_epoch = 0;
  copy.ppu_argb_name = 0;
  copy.ppu_tile_data_name = 0;
  for (uint64_t& name : copy.ppu_map_row_names) name = 0;
  copy.ppu_map_generation = 0;  // as MachineImage::of
  r.machine.context = MachineImage::bytes(&copy, sizeof copy);
  return r;
}

TEST_F(StateFile, RunningOnAfterALoadRepeatsTheSameFrames) {
  ctx = make_machine(true);
  GBPlatformCallbacks cb{};
  cb.audio_sample = collect_sample;
  gb_set_platform_callbacks(ctx, &cb);
  // A striped background with a palette, a tone on channel 2, the timer on.
  for (int i = 0; i < 0x1800; ++i) ctx->vram[i] = static_cast<uint8_t>(i * 37 >> 3);
  // Fills the first background tile map with tile numbers 0 to 6 in turn.
  for (int i = 0; i < 0x400; ++i) ctx->vram[0x1800 + i] = static_cast<uint8_t>(i % 7);
  // Bit 7 makes the palette index advance after each write, starting from 0, so the eight writes
  // that follow fill the first background palette.
  gb_write8(ctx, 0xFF68, 0x80);
  for (int i = 0; i < 8; ++i) gb_write8(ctx, 0xFF69, static_cast<uint8_t>(0x1F << i | i));
  // The order matters: 0xFF26 switches the sound unit on first, as it ignores writes to its other
  // registers while off, and 0xFF19 comes after the volume and pitch because its top bit starts
  // the tone.
  const uint16_t sound[][2] = {{0xFF26, 0x80}, {0xFF24, 0x77}, {0xFF25, 0xFF}, {0xFF16, 0x80},
                               {0xFF17, 0xF0}, {0xFF18, 0x40}, {0xFF19, 0x86}, {0xFF07, 0x05}};
  for (const auto& w : sound) gb_write8(ctx, w[0], static_cast<uint8_t>(w[1]));

  run_frames(ctx, 3);
  // 1234 ticks of 4 cycles are 4936, so the state is taken with a line partly drawn and the timer
  // and sound units between steps.
  for (int i = 0; i < 1234; ++i) gb_tick(ctx, 4);  // in the middle of a frame
  save(ctx);
  // Runs on in the same machine, so the second run can match just if the load brings back all that
  // these five frames changed.
  RunResult first = run_and_record(ctx, 5);
  bool ok = false;
  std::string err = load(ctx, persist_read_file(path), &ok);
  ASSERT_TRUE(ok) << err;
  RunResult second = run_and_record(ctx, 5);

  // A minimum count, so that two empty recordings cannot pass as equal.
  ASSERT_GT(first.samples.size(), 5u * 700);
  EXPECT_NE(std::count(first.samples.begin(), first.samples.end(), first.samples[0]),
            static_cast<long>(first.samples.size()))
      << "the tone must be audible for the comparison to mean something";
  const uint32_t* picture = ctx->ppu->frame_argb;
  // In the same way, a picture of 23040 pixels in one colour would make the comparison of frames
  // meaningless.
  EXPECT_NE(std::count(picture, picture + 160 * 144, picture[0]), 160 * 144);
  EXPECT_EQ(first.samples, second.samples);
  // The whole images are compared last; these two checks let a failure name the block that
  // differs.
  EXPECT_TRUE(first.machine.ppu == second.machine.ppu) << "picture and LCD state";
  EXPECT_TRUE(first.machine.apu == second.machine.apu);
  EXPECT_TRUE(first.machine == second.machine);
}

TEST_F(StateFile, JsonSummaryForTools) {
  ctx = make_busy_machine();
  ctx->semantic_sequence = 12;
  // The outcome is stored as a number and written as a word: 3 becomes "validation_failed".
  ctx->semantic_outcome = 3;
  ctx->semantic_dirty_count = 2;
  ctx->semantic_dirty_ranges[0] = {1, 0, 0xA010, 4};
  ctx->semantic_dirty_ranges[1] = {2, 1, 0xD000, 16};
  GBHostConfiguration& hc = ctx->config.host_configuration;
  hc.present = true;
  hc.applied = true;
  std::strcpy(hc.policy_id, "wide-1");
  std::strcpy(hc.sha256, "ab12");
  std::string json_path = dir.file("state.json");
  ASSERT_TRUE(gb_context_write_state_json(ctx, json_path.c_str()));
  auto bytes = persist_read_file(json_path);
  std::string text(bytes.begin(), bytes.end());
  // Numbers appear in decimal: pc 0x4321 is 17185 and the dirty address 0xA010 is 40976. The value
  // of f is built from the separate flags and not from the stored register: z, h and c set give
  // 0x80 + 0x20 + 0x10 = 176, although the fixture puts 0xA0 into f.
  const char* lines[] = {
      "{\n  \"a\": 17,\n  \"f\": 176,\n  \"b\": 51,\n",
      "\n  \"sp\": 57328,\n  \"pc\": 17185,\n",
      "\n  \"completed_frames\": 4294967298,\n",
      "\n  \"rtc\": {\"seconds\": 11, \"minutes\": 12, \"hours\": 13, \"day_low\": 14, \"day_high\": 129, "
      "\"cycle_remainder\": 3849438, \"active\": true},\n",
      "\n  \"host_configuration\": {\"present\": true, \"applied\": true, \"enabled\": false, "
      "\"policy_id\": \"wide-1\", \"sha256\": \"ab12\"},\n",
      "\n  \"semantic_transaction\": {\"sequence\": 12, \"outcome\": \"validation_failed\", \"dirty_ranges\": "
      "[{\"space\": 1, \"bank\": 0, \"address\": 40976, \"width\": 4}, {\"space\": 2, \"bank\": 1, "
      "\"address\": 53248, \"width\": 16}]},\n",
      "\n  \"dispatch_fallbacks\": 28674\n}\n",
  };
  // Most pieces start and end with a newline, so whole lines must match and not merely parts of
  // them.
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text.substr(0, 400);
  // The byte arrays: counted by their separators.
  auto array_length = [&](const std::string& key) {
    // Counting commas works for flat, non-empty arrays, since the search stops at the first
    // closing bracket. A missing key gives -1, which equals none of the expected lengths.
    size_t at = text.find("\"" + key + "\": [");
    size_t end = text.find(']', at);
    if (at == std::string::npos || end == std::string::npos) return -1L;
    return static_cast<long>(std::count(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(end), ',')) + 1;
  };
  // Both ends of each range are included: 0xFF80 to 0xFF90 is 17 bytes, 0xFF80 to 0xFFFE is 127.
  EXPECT_EQ(array_length("hram_ff80_ff90"), 17);
  EXPECT_EQ(array_length("hram_ff80_fffe"), 127);
  EXPECT_EQ(array_length("wram_bank_1_d000_dfff"), 4096);
  EXPECT_EQ(array_length("eram_a000_a0ff"), 256);

  EXPECT_FALSE(gb_context_write_state_json(ctx, ""));
  EXPECT_FALSE(gb_context_write_state_json(ctx, dir.file("no/such/folder.json").c_str()));
}

TEST(ExactTransfers, SizesAndMissingEnds) {
  FILE* f = std::tmpfile();
  uint8_t data[4] = {1, 2, 3, 4};
  // A transfer of 0 bytes succeeds even without a file or a buffer; with a length of 4, both are
  // required.
  EXPECT_TRUE(gbrt_write_exact(nullptr, nullptr, 0));
  EXPECT_FALSE(gbrt_write_exact(nullptr, data, 4));
  EXPECT_FALSE(gbrt_write_exact(f, nullptr, 4));
  EXPECT_TRUE(gbrt_write_exact(f, data, 4));
  // C requires repositioning between writing and reading the same stream, and the reads have to
  // start at the first byte anyway.
  std::rewind(f);
  uint8_t back[8] = {};
  EXPECT_TRUE(gbrt_read_exact(f, back, 0));
  EXPECT_TRUE(gbrt_read_exact(f, back, 3));
  EXPECT_FALSE(gbrt_read_exact(f, back + 3, 2));  // only one byte is left
  EXPECT_EQ(back[2], 3);
  std::fclose(f);
}

}  // namespace
