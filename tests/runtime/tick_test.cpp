// Cycle commit: double-speed split, divider and timer, OAM DMA and HDMA
// timelines, serial completion, cartridge clock, EI delay, budget, LCD-off
// bookkeeping and the next-event horizon.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ppu/ppu.h"
#include "runtime/gbrt_hash.h"
#include "runtime/gbrt_commit.h"
#include "runtime_fixtures.h"

namespace {

// Selects the cycle-by-cycle timer or the batched one for a scope. The initialiser saves the old
// setting before the body overwrites it, and the destructor restores it however the scope ends.
struct ScalarTimer {
  explicit ScalarTimer(bool on) : saved(gbrt_exact.scalar_timer) { gbrt_exact.scalar_timer = on; }
  ~ScalarTimer() { gbrt_exact.scalar_timer = saved; }
  bool saved;
};

// The speed switch as the program makes it (FF4D, then STOP), which also
// drops what the quiet budget was worked out from.
void switch_speed(GBContext* c) {
  // Bit 0 of FF4D arms the switch and STOP carries it out, so each call toggles the speed. The
  // stopped flag is cleared because these tests go on ticking by hand.
  gb_write8(c, 0xFF4D, 1);
  gb_stop(c);
  c->stopped = 0;
}

// At double speed two CPU cycles make one system cycle, and an odd one is carried over. 3 gives 1
// with 1 left, 3 more with the carried one give 2 (total 3), and 4 give 2 (total 5). The divider
// counts CPU cycles, hence 6 after the first two ticks. Back at single speed 3 cycles count in
// full, for a total of 8, so the switch itself must add none.
TEST(Tick, DoubleSpeedSplitsOddCycles) {
  ContextPtr ctx = make_context(1, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  switch_speed(c);
  ASSERT_EQ(c->cgb_double_speed, 1);
  uint32_t cycles = c->cycles;
  uint16_t div = c->div_counter;
  gb_tick(c, 3);
  EXPECT_EQ(c->cycles - cycles, 1u);
  EXPECT_EQ(c->cgb_system_cycle_remainder, 1);
  gb_tick(c, 3);
  EXPECT_EQ(c->cycles - cycles, 3u);
  EXPECT_EQ(c->cgb_system_cycle_remainder, 0);
  EXPECT_EQ(static_cast<uint16_t>(c->div_counter - div), 6);
  gb_tick(c, 4);
  EXPECT_EQ(c->cycles - cycles, 5u);
  switch_speed(c);
  ASSERT_EQ(c->cgb_double_speed, 0);
  gb_tick(c, 3);
  EXPECT_EQ(c->cycles - cycles, 8u);
}

TEST(Tick, DividerRegisterFollowsTheCounter) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  // FF04 is the high byte of the 16-bit counter: 0x12F0 + 0x20 = 0x1310 reads as 0x13. A write
  // clears all 16 bits, whatever the value written.
  c->div_counter = 0x12F0;
  gb_tick(c, 0x20);
  EXPECT_EQ(gb_read8(c, 0xFF04), 0x13);
  gb_write8(c, 0xFF04, 0x55);
  EXPECT_EQ(c->div_counter, 0);
  EXPECT_EQ(gb_read8(c, 0xFF04), 0);
}

// TIMA 0xFF with TAC 0x05 (bit 3 of the divider) crossing a falling edge.
struct Overflow {
  // The context must be declared before the plain pointer taken from it, since members are
  // initialised in order of declaration. After construction TIMA has just gone from 0xFF to 0 and
  // the reload from TMA (0x42) is still to come.
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  Overflow() {
    c->io[0x07] = 0x05;
    c->io[0x05] = 0xFF;
    c->io[0x06] = 0x42;
    c->io[0x0F] = 0;
    c->div_counter = 0x000F;  // the next cycle clears bit 3
    gb_tick(c, 1);
  }
};

// Each pass checks before it ticks, so the zero is seen after 0, 1, 2 and 3 further cycles. The
// fourth cycle loads TMA and raises the timer interrupt, bit 2 of FF0F, together.
TEST(Tick, TimaReadsZeroForFourCyclesThenReloads) {
  Overflow o;
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(gb_read8(o.c, 0xFF05), 0x00) << i;
    EXPECT_EQ(o.c->io[0x0F] & 4, 0) << i;
    gb_tick(o.c, 1);
  }
  EXPECT_EQ(gb_read8(o.c, 0xFF05), 0x42);
  EXPECT_EQ(o.c->io[0x0F] & 4, 4);
}

// The write comes two cycles into the four-cycle wait and drops both the reload and its interrupt.
// The following 8 cycles take the divider only to 0x1A, short of the next falling edge at 0x20, so
// TIMA must still hold the written 0x10.
TEST(Tick, TimaWriteBeforeTheReloadCancelsIt) {
  Overflow o;
  gb_tick(o.c, 2);
  gb_write8(o.c, 0xFF05, 0x10);
  gb_tick(o.c, 8);
  EXPECT_EQ(gb_read8(o.c, 0xFF05), 0x10);
  EXPECT_EQ(o.c->io[0x0F] & 4, 0);
}

// Bit 7 of tima_reload marks the four cycles after the reload. Inside them a TIMA write is lost
// and a TMA write reaches TIMA as well. Once the field is back to 0 the two registers are
// independent again.
TEST(Tick, ReloadWindowIgnoresTimaAndCopiesTma) {
  Overflow o;
  gb_tick(o.c, 4);  // reload done
  ASSERT_EQ(o.c->tima_reload & 0x80, 0x80);
  gb_write8(o.c, 0xFF05, 0x10);
  EXPECT_EQ(gb_read8(o.c, 0xFF05), 0x42);
  gb_write8(o.c, 0xFF06, 0x77);
  EXPECT_EQ(gb_read8(o.c, 0xFF05), 0x77);
  gb_tick(o.c, 4);  // window over
  EXPECT_EQ(o.c->tima_reload, 0);
  gb_write8(o.c, 0xFF05, 0x10);
  EXPECT_EQ(gb_read8(o.c, 0xFF05), 0x10);
  gb_write8(o.c, 0xFF06, 0x20);
  EXPECT_EQ(gb_read8(o.c, 0xFF05), 0x10);
}

// Writing TAC or DIV can itself make the selected divider bit fall.
TEST(Tick, TimerRegisterWriteGlitches) {
  // The timer counts when the AND of the enable bit and the selected divider bit falls; rates 0, 1
  // and 2 select bits 9, 3 and 5. Going from 05 to 04 with the divider at 0x0008 moves from set
  // bit 3 to clear bit 9, so TIMA gains one. With 0x0028 bits 3 and 5 are both set, and going to
  // 06 makes no edge. Switching the timer off while the bit is set counts on the DMG but not on
  // the CGB.
  struct {
    const char* name;
    uint32_t model;
    uint8_t old_tac;
    uint16_t div;
    // The marker 0x100 lies outside the range of a register byte, so it cannot clash with a real
    // FF07 value.
    uint16_t write;  // FF07 value, or 0x100 for a DIV write
    int increments;
  } cases[] = {
      {"05 to 04 with bit 3 set, DMG", 0, 0x05, 0x0008, 0x04, 1},
      {"05 to 04 with bit 3 set, CGB", 1, 0x05, 0x0008, 0x04, 1},
      {"05 to 01 (off) with bit 3 set, DMG", 0, 0x05, 0x0008, 0x01, 1},
      {"05 to 01 (off) with bit 3 set, CGB", 1, 0x05, 0x0008, 0x01, 0},
      {"05 to 04 with bit 3 clear", 0, 0x05, 0x0000, 0x04, 0},
      {"05 to 06: bit 3 set, bit 5 clear", 0, 0x05, 0x0008, 0x06, 1},
      {"05 to 06: both set", 0, 0x05, 0x0028, 0x06, 0},
      // Enabling only lets the AND of bit and enable rise: no edge.
      {"00 to 05 with bit 3 set in D-1 only", 0, 0x00, 0x0010, 0x05, 0},
      {"00 to 05 with bit 3 set in D-1 only, CGB", 1, 0x00, 0x0010, 0x05, 0},
      {"00 to 05 with bit 3 set now", 0, 0x00, 0x0018, 0x05, 0},
      {"01 to 04, bit 3 set, bit 9 clear", 0, 0x01, 0x0008, 0x04, 0},
      {"04 to 05, old bit 9 set and new bit 3 clear", 0, 0x04, 0x0200, 0x05, 1},
      {"disabled to disabled", 0, 0x01, 0x0008, 0x02, 0},
      {"DIV write with bit 3 set", 0, 0x05, 0x0008, 0x100, 1},
      {"DIV write with bit 3 clear", 0, 0x05, 0x0010, 0x100, 0},
      {"DIV write with the timer off", 0, 0x01, 0x0008, 0x100, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ContextPtr ctx = make_context(t.model, make_rom(0x8000, 0));
    GBContext* c = ctx.get();
    c->io[0x07] = t.old_tac;
    c->io[0x05] = 0x10;
    // The divider is set directly and no cycle is ticked afterwards, so a change of TIMA can come
    // only from the register write. TIMA starts at 0x10, far from an overflow.
    c->div_counter = t.div;
    if (t.write == 0x100) {
      gb_write8(c, 0xFF04, 0);
    } else {
      gb_write8(c, 0xFF07, static_cast<uint8_t>(t.write));
      EXPECT_EQ(c->io[0x07], t.write);
    }
    EXPECT_EQ(c->io[0x05], 0x10 + t.increments);
  }
}

// An increment caused by a write overflows like a ticked one: TIMA goes to 0 and the four-cycle
// wait for the reload starts.
TEST(Tick, TimerGlitchAtFfOverflows) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  c->io[0x07] = 0x05;
  c->io[0x05] = 0xFF;
  c->div_counter = 0x0008;
  gb_write8(c, 0xFF07, 0x04);
  EXPECT_EQ(c->io[0x05], 0);
  EXPECT_EQ(c->tima_reload, 4);
}

// The timer's state as the comparison sees it. The field order must match the list in capture(),
// which fills the struct by position.
struct TimerState {
  uint16_t div;
  uint8_t tima, tma, tac, iflag, reload, ff04;
  bool operator==(const TimerState&) const = default;
};

TimerState capture(const GBContext* c) {
  return {c->div_counter, c->io[0x05], c->io[0x06], c->io[0x07], c->io[0x0F], c->tima_reload, c->io[0x04]};
}

// FF04 is captured but not set here, since the timer's input is the 16-bit divider.
void load(GBContext* c, const TimerState& s) {
  c->div_counter = s.div;
  c->io[0x05] = s.tima;
  c->io[0x06] = s.tma;
  c->io[0x07] = s.tac;
  c->io[0x0F] = s.iflag;
  c->tima_reload = s.reload;
}

// Runs the same random start and the same three spans through both timers and compares what they
// leave. The seed is fixed, so a failing case number can be reproduced.
TEST(Tick, BatchedTimerMatchesScalarSteps) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  std::mt19937 rng(12345);
  const uint8_t reload_states[] = {0, 0, 0, 0, 1, 2, 3, 4, 0x81, 0x82, 0x83, 0x84};
  for (int i = 0; i < 5000; i++) {
    TimerState start;
    start.div = static_cast<uint16_t>(rng());
    // The values lean towards overflows: one TIMA in four starts at 0xF0 or above, and half the
    // TMA values are 0xFC to 0xFF, so a reload soon overflows again. That puts several overflows
    // and reloads into one batch.
    start.tima = static_cast<uint8_t>(rng() % 4 == 0 ? 0xF0 + rng() % 16 : rng());
    start.tma = static_cast<uint8_t>(rng() % 2 ? 0xFF - rng() % 4 : rng());
    start.tac = static_cast<uint8_t>(0xF8 | (rng() & 7));
    // The mask 0x1B leaves the timer's bit 2 clear, so an interrupt raised during the run shows up
    // in the comparison.
    start.iflag = static_cast<uint8_t>(rng() & 0x1B);
    // The start may be idle, 1 to 4 cycles before a reload, or inside the window after one (0x81
    // to 0x84). Idle is listed four times to come up more often.
    start.reload = reload_states[rng() % std::size(reload_states)];
    int spans[3];
    // Each tenth case allows spans of up to 99999 cycles, long enough to wrap the 16-bit divider
    // inside one call.
    for (int& n : spans) n = static_cast<int>(rng() % (i % 10 == 0 ? 100000 : 3000));

    TimerState batched, scalar;
    {
      ScalarTimer mode(false);
      load(c, start);
      for (int n : spans) gb_timer_tick(c, n);
      batched = capture(c);
    }
    {
      ScalarTimer mode(true);
      load(c, start);
      for (int n : spans) gb_timer_tick(c, n);
      scalar = capture(c);
    }
    ASSERT_TRUE(batched == scalar) << "case " << i << " div=" << start.div << " tima=" << int(start.tima)
                                   << " tma=" << int(start.tma) << " tac=" << int(start.tac)
                                   << " reload=" << int(start.reload) << " spans=" << spans[0] << ","
                                   << spans[1] << "," << spans[2] << " got tima " << int(batched.tima)
                                   << " want " << int(scalar.tima);
  }
}

// From the write: 4 cycles of the set-up machine cycle, then byte 0 at once
// (+5) and a byte every 4 cycles; the bus stays the transfer's until 4
// cycles after the last byte (+645).
TEST(Tick, OamDmaTimeline) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  // Each byte is its index plus one, so a copied byte differs from untouched OAM and shows its
  // place: OAM 0 gets 1 and OAM 159 gets 160.
  for (int i = 0; i < 160; i++) c->wram[i] = static_cast<uint8_t>(i + 1);
  gb_write8(c, 0xFF46, 0xC0);
  EXPECT_EQ(c->dma.start_pending, 1);
  gb_tick(c, 4);
  EXPECT_EQ(c->dma.active, 0);
  gb_tick(c, 1);
  EXPECT_EQ(c->dma.active, 1);
  EXPECT_EQ(c->dma.start_pending, 0);
  EXPECT_EQ(c->dma.progress, 1);
  EXPECT_EQ(c->oam[0], 1);
  gb_tick(c, 3);
  EXPECT_EQ(c->dma.progress, 1);
  gb_tick(c, 1);
  EXPECT_EQ(c->dma.progress, 2);
  // Byte n arrives at cycle 5 + 4n after the write, so byte 159 comes at 641. At 640 the progress
  // is still 159.
  gb_tick(c, 631);  // +640
  EXPECT_EQ(c->dma.progress, 159);
  gb_tick(c, 1);    // +641: the last byte
  EXPECT_EQ(c->dma.progress, 160);
  EXPECT_EQ(c->oam[159], 160);
  gb_tick(c, 3);
  EXPECT_EQ(c->dma.active, 1);
  gb_tick(c, 1);    // +645
  EXPECT_EQ(c->dma.active, 0);
}

TEST(Tick, OamDmaRestartKeepsTheOldTransferDuringTheDelay) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  for (int i = 0; i < 160; i++) {
    c->wram[i] = 0xA0;
    c->wram[0x100 + i] = 0xB0;
  }
  gb_write8(c, 0xFF46, 0xC0);
  // Bytes arrive at cycles 5, 9 and so on up to 41, which makes ten.
  gb_tick(c, 5 + 36);  // ten bytes
  ASSERT_EQ(c->dma.progress, 10);
  gb_write8(c, 0xFF46, 0xC1);
  gb_tick(c, 4);       // one more from the old source, the bus still held
  EXPECT_EQ(c->dma.active, 1);
  EXPECT_EQ(c->dma.progress, 11);
  EXPECT_EQ(c->dma.active_source_high, 0xC0);
  EXPECT_EQ(c->oam[10], 0xA0);
  gb_tick(c, 1);       // the new one starts over at byte 0
  EXPECT_EQ(c->dma.active_source_high, 0xC1);
  EXPECT_EQ(c->dma.progress, 1);
  EXPECT_EQ(c->oam[0], 0xB0);
  // The old transfer ended after OAM 10 and the new one has written only OAM 0, so entry 11 is
  // still untouched.
  EXPECT_EQ(c->oam[11], 0x00);
}

TEST(Tick, OamDmaFromHighPagesOnEachModel) {
  ContextPtr dmg = make_context(0, make_rom(0x8000, 0));
  ContextPtr cgb = make_context(1, make_rom(0x8000, 0));
  for (GBContext* c : {dmg.get(), cgb.get()}) {
    // The source is filled through the bank mapped at D000, at offset 0xE00, which is DE00. On the
    // DMG page FE reads that echo of work RAM, while the colour machine delivers 0xFF for it.
    for (int i = 0; i < 160; i++) c->wram[c->wram_bank * 0x1000 + 0xE00 + i] = static_cast<uint8_t>(0x80 + i);
    gb_write8(c, 0xFF46, 0xFE);
    // 648 cycles go past the end of the transfer at 645, so both machines have finished.
    gb_tick(c, 8 + 640);
  }
  EXPECT_EQ(dmg->oam[0], 0x80);  // DE00-DE9F
  EXPECT_EQ(dmg->oam[159], static_cast<uint8_t>(0x80 + 159));
  EXPECT_EQ(cgb->oam[0], 0xFF);
  EXPECT_EQ(cgb->oam[159], 0xFF);
}

// HDMA on a colour machine: general transfers run inside the FF55 write.
struct Hdma {
  ContextPtr ctx = make_context(1, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  // Sets source and destination, high byte first. Nothing moves until FF55 is written, so the
  // tests call this before they start a transfer.
  void program(uint16_t source, uint16_t dest) {
    gb_write8(c, 0xFF51, source >> 8);
    gb_write8(c, 0xFF52, source & 0xFF);
    gb_write8(c, 0xFF53, dest >> 8);
    gb_write8(c, 0xFF54, dest & 0xFF);
  }
};

// The low seven bits of FF55 hold the number of blocks less one: 3 means four blocks of 16 bytes,
// or 64 bytes and 4 * 32 = 128 cycles. The cost is the same at both speeds because the cycles
// field counts system cycles. The byte after the last block must stay 0, and both addresses move
// on by 0x40.
TEST(Tick, GeneralHdmaCommitsThirtyTwoCyclesPerBlock) {
  for (bool double_speed : {false, true}) {
    SCOPED_TRACE(double_speed);
    Hdma h;
    h.c->cgb_double_speed = double_speed;
    for (int i = 0; i < 64; i++) h.c->wram[0x100 + i] = static_cast<uint8_t>(i + 1);
    h.program(0xC100, 0x8800);
    uint32_t before = h.c->cycles;
    gb_write8(h.c, 0xFF55, 0x03);
    EXPECT_EQ(h.c->cycles - before, 128u);
    EXPECT_EQ(h.c->vram[0x800], 1);
    EXPECT_EQ(h.c->vram[0x83F], 64);
    EXPECT_EQ(h.c->vram[0x840], 0);
    EXPECT_EQ(gb_read8(h.c, 0xFF55), 0xFF);
    EXPECT_EQ(h.c->hdma.source, 0xC140);
    EXPECT_EQ(h.c->io[0x54], 0x40);
  }
}

// Bit 7 of 0x83 asks for one block per HBlank, four in all, and FF55 reads back the blocks left
// less one. A block's 32 cycles are not spent in the HBlank call: they are noted as a stall that
// the next tick adds to its own, so 4 becomes 36.
TEST(Tick, HblankHdmaCopiesOneBlockPerLine) {
  Hdma h;
  for (int i = 0; i < 64; i++) h.c->wram[i] = static_cast<uint8_t>(0x10 + i);
  h.program(0xC000, 0x9000);
  gb_write8(h.c, 0xFF55, 0x83);
  EXPECT_EQ(gb_read8(h.c, 0xFF55), 0x03);
  EXPECT_EQ(h.c->vram[0x1000], 0);
  gbrt_hdma_hblank(h.c);
  EXPECT_EQ(h.c->vram[0x1000], 0x10);
  EXPECT_EQ(h.c->vram[0x1010], 0);
  EXPECT_EQ(gb_read8(h.c, 0xFF55), 0x02);
  EXPECT_EQ(h.c->hdma_stall_cycles, 32);
  uint32_t before = h.c->cycles;
  gb_tick(h.c, 4);  // charges the stall
  EXPECT_EQ(h.c->cycles - before, 36u);
  EXPECT_EQ(h.c->hdma_stall_cycles, 0);

  h.c->halted = 1;  // no block while halted
  gbrt_hdma_hblank(h.c);
  EXPECT_EQ(h.c->vram[0x1010], 0);
  h.c->halted = 0;

  // One of the four blocks is done, so three are left. They read as 2, with bit 7 showing that the
  // transfer is no longer active.
  gb_write8(h.c, 0xFF55, 0x00);  // cancel: the count stays, bit 7 set
  EXPECT_EQ(gb_read8(h.c, 0xFF55), 0x82);
  gbrt_hdma_hblank(h.c);
  EXPECT_EQ(h.c->vram[0x1010], 0);
}

// From 9FE0 only 32 bytes of video RAM remain, so the transfer ends after two blocks although 0x85
// asks for six.
TEST(Tick, HblankHdmaEndsAtTheEndOfVideoRam) {
  Hdma h;
  h.program(0xC000, 0x9FE0);
  gb_write8(h.c, 0xFF55, 0x85);
  gbrt_hdma_hblank(h.c);
  gbrt_hdma_hblank(h.c);
  EXPECT_EQ(h.c->hdma.blocks_remaining, 0);
  EXPECT_EQ(h.c->hdma.hblank_mode, 0);
  EXPECT_EQ(gb_read8(h.c, 0xFF55), 0xFF);
}

TEST(Tick, HdmaIsColourOnly) {
  // The third argument gives a context in which the transfer registers do nothing, even though the
  // model is 1. The write to FF55 copies no byte, and the internal read returns -1, which cannot
  // be a register value.
  ContextPtr ctx = make_context(1, make_rom(0x8000, 0), true);
  GBContext* c = ctx.get();
  c->wram[0] = 0x12;
  gb_write8(c, 0xFF51, 0xC0);
  gb_write8(c, 0xFF55, 0x00);
  EXPECT_EQ(c->vram[0], 0);
  EXPECT_EQ(gbrt_read8_impl(c, 0xFF55, false), -1);
}

struct SerialLog {
  int calls = 0;
  uint8_t byte = 0;
};
// Global because the callback is a plain function pointer and its lambda can capture nothing. It
// is cleared before each case.
SerialLog g_serial;

// The internal clock is divider bit 8 (bit 3 when fast): a bit at each of
// its falling edges, so a transfer ends at the eighth edge after the start.
TEST(Tick, SerialCompletesWithoutAPartner) {
  // Bit 8 of the divider falls every 512 cycles, so a start at 0 needs 8 * 512 = 4096. A later
  // start shortens only the first bit: 0xABCC is 460 past a multiple of 512, which leaves 52
  // cycles to the first edge and 7 * 512 after it. The fast clock uses bit 3 and falls every 16
  // cycles, 8 * 16 = 128 in all, but the DMG ignores the fast bit.
  struct {
    const char* name;
    uint32_t model;
    uint16_t div;
    uint8_t sc;
    bool enabled;
    uint32_t cycles;  // 0: never completes
  } cases[] = {
      {"internal clock at an edge", 0, 0x0000, 0x81, true, 4096},
      {"internal clock just before an edge", 0, 0x01FF, 0x81, true, 1 + 7 * 512},
      {"internal clock mid-bit", 0, 0x0100, 0x81, true, 256 + 7 * 512},
      {"internal clock after the DMG boot program", 0, 0xABCC, 0x81, true, 52 + 7 * 512},
      {"fast clock on a colour machine", 1, 0x0000, 0x83, true, 128},
      {"fast clock mid-bit", 1, 0x000F, 0x83, true, 1 + 7 * 16},
      {"fast bit on a DMG", 0, 0x0000, 0x83, true, 4096},
      {"external clock", 0, 0x0000, 0x80, true, 0},
      {"serial disabled", 0, 0x0000, 0x81, false, 0},
  };
  GBPlatformCallbacks callbacks{};
  callbacks.serial_byte_sent = [](GBContext*, uint8_t b) {
    g_serial.calls++;
    g_serial.byte = b;
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ContextPtr ctx = make_context(t.model, make_rom(0x8000, 0));
    GBContext* c = ctx.get();
    c->config.serial_enabled = t.enabled;
    gb_set_platform_callbacks(c, &callbacks);
    g_serial = {};
    c->io[0x0F] = 0;
    c->div_counter = t.div;
    gb_write8(c, 0xFF01, 0x5A);
    gb_write8(c, 0xFF02, t.sc);
    // Cases that must not finish run for 8192 cycles, twice the length of a full slow transfer.
    uint32_t limit = t.cycles ? t.cycles : 8192;
    // Stopping one cycle short and then ticking once pins the completion to its exact cycle.
    gb_tick(c, limit - 1);
    EXPECT_EQ(c->io[0x0F] & 8, 0);
    gb_tick(c, 1);
    if (t.cycles) {
      EXPECT_EQ(c->io[0x0F] & 8, 8);
      // Without a partner the line reads as ones, so eight shifted bits leave 0xFF, while the
      // callback still gets the byte that was sent.
      EXPECT_EQ(c->io[0x01], 0xFF);
      EXPECT_EQ(c->io[0x02] & 0x80, 0);
      EXPECT_EQ(g_serial.calls, 1);
      EXPECT_EQ(g_serial.byte, 0x5A);
    } else {
      EXPECT_EQ(c->io[0x0F] & 8, 0);
      EXPECT_EQ(g_serial.calls, 0);
    }
  }
}

// A DIV write during a transfer moves the clock's edges: the bits left are
// shifted at falling edges counted from 0, and clearing a set clock bit is
// an edge of its own.
TEST(Tick, SerialClockFollowsDivWrites) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  c->div_counter = 0;
  c->io[0x0F] = 0;
  gb_write8(c, 0xFF02, 0x81);
  gb_tick(c, 300);  // divider 300: bit 8 set, the first edge (at 512) not yet passed
  gb_write8(c, 0xFF04, 0);  // that clear is the first edge: 7 bits left
  gb_tick(c, 7 * 512 - 1);
  EXPECT_EQ(c->io[0x0F] & 8, 0);
  gb_tick(c, 1);
  EXPECT_EQ(c->io[0x0F] & 8, 8);

  c->io[0x0F] = 0;
  c->div_counter = 0;
  gb_write8(c, 0xFF02, 0x81);  // edges at 512, 1024, ...
  gb_tick(c, 600);             // one bit shifted; divider 600, bit 8 clear
  gb_write8(c, 0xFF04, 0);     // no edge: 7 bits left, from 0
  gb_tick(c, 7 * 512 - 1);
  EXPECT_EQ(c->io[0x0F] & 8, 0);
  gb_tick(c, 1);
  EXPECT_EQ(c->io[0x0F] & 8, 8);
}

TEST(Tick, ClockRollsOver) {
  // The day count has nine bits: dl and bit 0 of dh. Bit 7 of dh is the carry, set when day 511
  // wraps to 0. It stays set afterwards, as the last case shows.
  struct {
    const char* name;
    uint8_t s, m, h, dl, dh;
    uint8_t es, em, eh, edl, edh;
  } cases[] = {
      {"day 511 wraps with carry", 59, 59, 23, 0xFF, 0x01, 0, 0, 0, 0x00, 0x80},
      {"day 255 to 256", 59, 59, 23, 0xFF, 0x00, 0, 0, 0, 0x00, 0x01},
      {"minute", 59, 10, 3, 4, 0x00, 0, 11, 3, 4, 0x00},
      {"carry kept", 5, 0, 0, 0, 0x80, 6, 0, 0, 0, 0x80},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ContextPtr ctx = make_context(0, make_rom(0x8000, 0x10, 3));
    GBContext* c = ctx.get();
    c->rtc.s = t.s;
    c->rtc.m = t.m;
    c->rtc.h = t.h;
    c->rtc.dl = t.dl;
    c->rtc.dh = t.dh;
    // This field counts the cycles within the current second, which has 0x400000 of them. Starting
    // ten short, nine cycles change nothing, and the tenth adds the second and returns the field
    // to 0.
    c->rtc.last_time = 0x400000 - 10;
    gb_tick(c, 9);
    EXPECT_EQ(c->rtc.s, t.s);
    gb_tick(c, 1);
    EXPECT_EQ(c->rtc.s, t.es);
    EXPECT_EQ(c->rtc.m, t.em);
    EXPECT_EQ(c->rtc.h, t.eh);
    EXPECT_EQ(c->rtc.dl, t.edl);
    EXPECT_EQ(c->rtc.dh, t.edh);
    EXPECT_EQ(c->rtc.last_time, 0u);
  }
}

// The cycle count within the second shows whether the clock runs at all. It stays 0 without a
// clock on the cartridge and with the clock inactive. At double speed 100 CPU cycles are 50 system
// cycles, so it reaches 50.
TEST(Tick, ClockRunsOnlyOnClockCartridgesAndInSingleSpeedCycles) {
  ContextPtr plain = make_context(0, make_rom(0x8000, 0x13, 3));  // MBC3 without clock
  gb_tick(plain.get(), 100);
  EXPECT_EQ(plain->rtc.last_time, 0u);
  ContextPtr halted = make_context(0, make_rom(0x8000, 0x0F));
  halted->rtc.active = 0;
  gb_tick(halted.get(), 100);
  EXPECT_EQ(halted->rtc.last_time, 0u);
  ContextPtr fast = make_context(1, make_rom(0x8000, 0x10, 3));
  fast->cgb_double_speed = 1;
  gb_tick(fast.get(), 100);
  EXPECT_EQ(fast->rtc.last_time, 50u);
}

// The counters-only shortcut must leave the machine exactly where the full
// commit would, tick by tick, whatever the program writes between ticks.
struct CommitState {
  // What a run leaves behind, plus a trail hashed after each tick. The trail catches runs that
  // part and come together again before the end, which the final fields alone would miss. The
  // struct is filled by position, so a new field must go in the same place in the list that
  // run_commit_program returns.
  uint32_t cycles, frame_cycles, last_sync, sound_pending, sound_div, lcd_off_cycles, serial_left;
  uint64_t total, total_lcd_off, clock, trail, oam, vram;
  uint16_t div;
  uint8_t div_reg, tima, iflag, remainder, second, stopped, ime, speed, sc, dma_progress, hdma_blocks;
  bool operator==(const CommitState&) const = default;
};

// Makes each commit in its scope a full one, or allows the shortcut, and restores the former
// setting at the end.
struct FullTick {
  explicit FullTick(bool on) : saved(gbrt_exact.full_tick) { gbrt_exact.full_tick = on; }
  ~FullTick() { gbrt_exact.full_tick = saved; }
  bool saved;
};

// The multiplication after each XOR makes the result depend on the order of the values, not just
// on which ones occurred.
uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull; }

// One random write or event of the kind running code makes between commits.
void commit_program_event(GBContext* c, uint32_t r) {
  // The low five bits choose the event and the next eight give the value written. Numbers 0 to 18
  // have cases of their own; the other 13 of 32 fall to the default, a scroll write.
  uint8_t v = static_cast<uint8_t>(r >> 8);
  switch (r % 32) {
    case 0:  // EI (which, like every writer of IME, drops the inline commits' test)
      c->ime_pending = 1;
      c->quiet_fast = c->fast_span = 0;
      break;
    case 1: gb_write8(c, 0xFF04, v); break;
    case 2: gb_write8(c, 0xFF26, v & 0x80); break;
    case 3: gb_write8(c, 0xFF12, 0xF0); gb_write8(c, 0xFF14, 0x80); break;
    case 4: gb_write8(c, 0xFF07, v); break;
    // Forcing the upper five bits keeps TIMA at 0xF8 or above, so an overflow is only a few
    // increments away.
    case 5: gb_write8(c, 0xFF05, static_cast<uint8_t>(0xF8 | v)); break;
    case 6: gb_write8(c, 0xFF06, v); break;
    case 7: gb_write8(c, 0xFF46, 0xC0); break;
    case 8: gb_write8(c, 0xFF02, v < 0x20 ? 0x81 | (v & 2) : 0); break;  // transfers are long: few
    case 9: gb_write8(c, 0xFF0F, v); break;
    case 10: gb_write8(c, 0xFFFF, v); break;
    case 11:  // EI without its delay, as in the I/O-page executor
      // This sets the field directly instead of going through a register write, so the span kept
      // for inline commits has to be dropped by hand.
      c->ime = v & 1;
      c->fast_span = 0;
      break;
    case 12: gb_write8(c, 0xFF40, (v & 1) ? 0x91 : 0x11); break;
    case 13:
      gb_write8(c, 0xFF4D, 1);
      gb_stop(c);  // on the colour machine, the speed switch
      // Where STOP does not switch speed it would leave the machine in stop mode; clearing this
      // lets the program go on.
      c->stop_mode_active = 0;
      break;
    case 14:
      // The clock stops or runs again.
      gb_write8(c, 0x0000, 0x0A);
      gb_write8(c, 0x4000, 0x0C);
      gb_write8(c, 0xA000, v & 0x40);
      break;
    case 15:
      gb_write8(c, 0xFF51, 0xC0);
      gb_write8(c, 0xFF53, 0x80 | (v & 0x0F));
      gb_write8(c, 0xFF55, (v & 0x80) | 0x03);  // HBlank blocks or a general transfer
      break;
    case 16:  // as the run loop installs a budget
      // Both cached allowances were worked out without this budget and could run past its end, so
      // they are dropped with it. The next case drops neither: taking a limit away can only leave
      // an allowance shorter than it need be.
      c->run_budget = 1 + r % 700;
      c->run_budget_start = c->cycles;
      c->quiet_fast = 0;
      c->fast_span = 0;
      break;
    case 17: c->run_budget = 0; break;
    case 18: (void)gb_read8(c, 0xFF44); break;
    default: gb_write8(c, 0xFF42, v); break;
  }
}

// `via_inline`: commit as generated code does, through the inline commit
// (EI's own commit is always gb_tick there).
CommitState run_commit_program(bool full, uint32_t model, bool double_speed, uint8_t tac, bool via_inline = false) {
  // Runs one random program to its end and returns the state. Everything but the way of committing
  // is the same for given machine settings, so the results of two calls can be compared field by
  // field.
  FullTick mode(full);
  ContextPtr ctx = make_context(model, make_rom(0x8000, 0x10, 3), false, true);
  GBContext* c = ctx.get();
  c->cgb_double_speed = double_speed;
  // The clock starts 5000 cycles before a full second, so the rollover comes early in the run.
  c->rtc.last_time = 0x400000 - 5000;
  gb_write8(c, 0xFF26, 0x80);
  gb_write8(c, 0xFF07, tac);
  gb_write8(c, 0xFF40, 0x91);
  for (int i = 0; i < 0x2000; i++) c->wram[i] = static_cast<uint8_t>(i * 7);
  // The seed depends on the machine settings but not on the commit mode, so all the modes being
  // compared get the same spans and events.
  std::mt19937 rng(7 + tac + model * 3 + double_speed);
  uint64_t trail = 0;
  for (int i = 0; i < 40000; i++) {
    uint32_t r = rng();
    // Four draws in five give 1, 5, 9 or 13 cycles. The fifth gives a multiple of 5 from 0 to 35,
    // which includes a tick of no cycles.
    const uint32_t n = r % 5 == 0 ? r % 40 : 1 + (r & 3) * 4 % 13;
    if (via_inline && !c->ime_pending) gbrt_commit(c, n);
    else gb_tick(c, n);
    trail = mix(trail, c->cycles);
    // The stop flag goes into the trail before it is cleared below, so a stop on a different tick
    // makes the trails differ.
    trail = mix(trail, c->stopped | c->io[0x0F] << 1 | c->ime << 6);
    trail = mix(trail, c->div_counter | c->io[0x05] << 16);
    // The top byte is below 24 in about one draw in eleven. The event takes a number of its own,
    // which keeps the sequence the same in each mode.
    if ((r >> 24) < 24) commit_program_event(c, rng());
    c->stopped = 0;
  }
  // The shortcut may leave units behind the cycle counter. A last tick and a sync bring them up to
  // now, so that fields such as last_sync_cycles can be compared.
  gb_tick(c, 1);
  gb_sync(c);
  return {c->cycles, c->frame_cycles, c->last_sync_cycles,
          static_cast<uint32_t>(gbrt_audio_pending_cycles(c)), c->apu_pending_div,
          c->frame_lcd_off_cycles, c->serial_cycles_remaining, c->total_cycles, c->total_lcd_off_cycles,
          c->rtc.last_time, trail, gbrt_fnv1a64(c->oam, 0xA0), gbrt_fnv1a64(c->vram, 0x4000), c->div_counter,
          c->io[0x04], c->io[0x05], c->io[0x0F], c->cgb_system_cycle_remainder, c->rtc.s, c->stopped, c->ime,
          c->cgb_double_speed, c->io[0x02], c->dma.progress, c->hdma.blocks_remaining};
}

// The full commit is the reference for two faster paths, gb_tick with its shortcut and the inline
// commit. Three machine set-ups are each tried with the timer off, at its fastest rate and at a
// slower one.
TEST(Tick, QuietTicksMatchTheFullCommit) {
  for (auto [model, double_speed] : {std::pair{0u, false}, std::pair{1u, false}, std::pair{1u, true}}) {
    for (uint8_t tac : {0x00, 0x05, 0x07}) {
      SCOPED_TRACE(testing::Message() << "model " << model << " double " << double_speed << " tac " << int(tac));
      CommitState quick = run_commit_program(false, model, double_speed, tac);
      CommitState full = run_commit_program(true, model, double_speed, tac);
      EXPECT_TRUE(run_commit_program(false, model, double_speed, tac, true) == full) << "inline commits";
      EXPECT_TRUE(quick == full) << "cycles " << quick.cycles << "/" << full.cycles << " div " << quick.div << "/"
                                 << full.div << " tima " << int(quick.tima) << "/" << int(full.tima)
                                 << " sound " << quick.sound_pending << "/" << full.sound_pending << " clock " << quick.clock
                                 << "/" << full.clock << " trail " << (quick.trail == full.trail);
    }
  }
}

// EI sets ime_pending after its own commit; the next instruction's first
// commit enables interrupts, and an interrupt already due is taken when that
// instruction ends.
TEST(Tick, EiTakesEffectAfterTheNextTick) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  // The interrupt is requested and enabled from the start, so only IME holds it back, and the stop
  // flag shows the moment it may be taken.
  c->io[0x0F] = 0x01;
  c->io[GB_IO_IE] = 0x01;
  gb_tick(c, 4);  // EI's own commit
  gbrt_enable_interrupts_delayed(c);
  EXPECT_EQ(c->ime, 0);
  EXPECT_EQ(c->stopped, 0);
  gb_tick(c, 4);  // the instruction after EI
  EXPECT_EQ(c->ime, 1);
  EXPECT_EQ(c->ime_pending, 0);
  EXPECT_EQ(c->stopped, 1);
  // With IME already set, another EI waits for nothing.
  c->stopped = 0;
  gbrt_enable_interrupts_delayed(c);
  EXPECT_EQ(c->ime_pending, 0);
}

TEST(Tick, RunBudgetStopsTheCode) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  c->run_budget = 100;
  c->run_budget_start = c->cycles;
  // 96 cycles leave 4 of the budget, and the tick that uses them up sets the stop flag. It is a
  // budget reached, not passed, that stops the code.
  gb_tick(c, 96);
  EXPECT_EQ(c->stopped, 0);
  gb_tick(c, 4);
  EXPECT_EQ(c->stopped, 1);
  c->stopped = 0;
  c->run_budget = 0;
  // The comparison takes its arguments by reference, so the counter is read after the call has
  // advanced it.
  EXPECT_EQ(gb_add_cycles(c, 10), c->cycles);
}

// While the display is off, ticks add to the frame's and the total off-time: 1000 + 24 = 1024.
// Switching it on closes the span and fixes its length. A further "on" still counts as a
// transition but closes no span, and the 8 cycles after it add no off-time.
TEST(Tick, LcdOffSpans) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  gbrt_note_lcd_transition(c, false, 0x91, 0x11, 0, 1);
  EXPECT_EQ(c->lcd_off, 1);
  gb_tick(c, 1000);
  gb_tick(c, 24);
  EXPECT_EQ(c->frame_lcd_off_cycles, 1024u);
  EXPECT_EQ(c->total_lcd_off_cycles, 1024u);
  gbrt_note_lcd_transition(c, true, 0x11, 0x91, 0, 0);
  EXPECT_EQ(c->lcd_off, 0);
  EXPECT_EQ(c->last_span_cycles, 1024u);
  EXPECT_EQ(c->frame_lcd_spans_ended, 1u);
  EXPECT_EQ(c->span_index, 1u);
  EXPECT_EQ(c->lcd_transitions, 2u);
  gbrt_note_lcd_transition(c, true, 0x91, 0x91, 0, 0);  // on while on
  EXPECT_EQ(c->span_index, 1u);
  EXPECT_EQ(c->frame_lcd_transitions, 3u);
  gb_tick(c, 8);
  EXPECT_EQ(c->frame_lcd_off_cycles, 1024u);
}

TEST(Tick, NextEventHorizon) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  // Switch the LCD off so only the core's own units set the horizon.
  c->ppu->lcdc &= 0x7F;
  c->io[0x07] = 0x00;
  // With no unit waiting for anything the largest 32-bit value stands for "no event".
  EXPECT_EQ(gbrt_cycles_until_next_event(c), 0xFFFFFFFFu);
  c->io[0x07] = 0x05;
  c->div_counter = 0x0003;
  // Bit 3 of the divider next falls at 16, and 16 - 3 = 13. The sources set after this stay in
  // place, so each new one must be nearer than the last to show: 7 for serial, then 5 for the
  // budget.
  EXPECT_EQ(gbrt_cycles_until_next_event(c), 13u);
  c->serial_active = 1;
  c->serial_cycles_remaining = 7;
  EXPECT_EQ(gbrt_cycles_until_next_event(c), 7u);
  c->run_budget = 5;
  c->run_budget_start = c->cycles;
  EXPECT_EQ(gbrt_cycles_until_next_event(c), 5u);
  c->tima_reload = 3;
  // A pending reload limits the step to one cycle. Halting or a transfer stall gives 0, which
  // allows no step at all, and so does a null context.
  EXPECT_EQ(gbrt_cycles_until_next_event(c), 1u);
  c->tima_reload = 0;
  c->halted = 1;
  EXPECT_EQ(gbrt_cycles_until_next_event(c), 0u);
  c->halted = 0;
  c->hdma_stall_cycles = 32;
  EXPECT_EQ(gbrt_cycles_until_next_event(c), 0u);
  EXPECT_EQ(gbrt_cycles_until_next_event(nullptr), 0u);
}

}  // namespace

namespace {

// The sound unit stepped lazily (in batches that end at the next sample or
// register access) must give the same samples as stepping it on every tick.
std::vector<int16_t> g_samples;

// Plays one fixed random program of sound writes and returns what it produced. The samples collect
// in a global because the callback can capture nothing, so the list is emptied first and returned
// as a copy.
std::vector<int16_t> run_sound_program(bool eager, uint32_t model, bool double_speed) {
  bool saved = gbrt_exact.eager_audio;
  gbrt_exact.eager_audio = eager;
  g_samples.clear();
  ContextPtr ctx = make_context(model, make_rom(0x8000, 0), false, true);
  GBContext* c = ctx.get();
  GBPlatformCallbacks callbacks{};
  callbacks.audio_sample = [](GBContext*, int16_t left, int16_t right) {
    g_samples.push_back(left);
    g_samples.push_back(right);
  };
  gb_set_platform_callbacks(c, &callbacks);
  c->cgb_double_speed = double_speed;
  std::mt19937 rng(99);
  const uint16_t registers[] = {0xFF11, 0xFF12, 0xFF13, 0xFF14, 0xFF16, 0xFF17, 0xFF18, 0xFF19, 0xFF21,
                                0xFF22, 0xFF23, 0xFF24, 0xFF25, 0xFF1A, 0xFF1C, 0xFF1E, 0xFF30};
  gb_write8(c, 0xFF26, 0x80);
  gb_write8(c, 0xFF25, 0xFF);
  gb_write8(c, 0xFF24, 0x77);
  for (int i = 0; i < 4000; i++) {
    uint32_t r = rng();
    gb_tick(c, 1 + r % 97);
    switch (r >> 28) {
      case 0: case 1: case 2:
        gb_write8(c, registers[(r >> 8) % std::size(registers)], static_cast<uint8_t>(r >> 16));
        break;
      case 3:
        // The status read goes into the same list as the samples, so its value and its place among
        // them are compared as well.
        g_samples.push_back(static_cast<int16_t>(gb_read8(c, 0xFF26)));
        break;
      case 4:
        // Divider writes are kept rare, 8 in 256 of the draws that get here.
        if ((r & 0xFF) < 8) gb_write8(c, 0xFF04, 0);
        break;
      case 5:
        gb_write8(c, 0xFF14, 0x80 | (r & 7));  // retrigger
        break;
      default:
        break;
    }
  }
  // Cycles still waiting in the last lazy batch are played out before the list is returned;
  // otherwise its end could be missing.
  gbrt_audio_sync(c);
  gbrt_exact.eager_audio = saved;
  return g_samples;
}

TEST(Tick, LazySoundMatchesEagerStepping) {
  for (auto [model, double_speed] : {std::pair{0u, false}, std::pair{1u, false}, std::pair{1u, true}}) {
    SCOPED_TRACE(model * 10 + double_speed);
    std::vector<int16_t> lazy = run_sound_program(false, model, double_speed);
    std::vector<int16_t> eager = run_sound_program(true, model, double_speed);
    // Two empty or silent runs would also be equal, so the lazy one must first show enough
    // samples, many of them not zero.
    EXPECT_GT(lazy.size(), 1000u);
    EXPECT_GT(std::count_if(lazy.begin(), lazy.end(), [](int16_t v) { return v != 0; }), 500);
    EXPECT_TRUE(lazy == eager);
  }
}

}  // namespace

namespace {

TEST(Tick, VisibleLineWaitFastForward) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  // Run to the start of line 10 (OAM scan, dot 0), the controller caught up
  // at every cycle.
  for (gb_sync(c); !(c->ppu->ly == 10 && c->ppu->mode == 2 && c->ppu->dot == 0); gb_sync(c)) gb_tick(c, 1);
  uint32_t before = c->cycles;
  ASSERT_TRUE(gbrt_fast_forward_visible_ly_wait(c, 20, 12, 4));
  EXPECT_EQ(c->cycles - before, 10u * 456 + 4);
  gb_sync(c);  // the controller may lag up to the VBlank; a read of LY catches it up
  EXPECT_EQ(c->ppu->ly, 20);
  EXPECT_EQ(c->a, 20);
  EXPECT_EQ(c->flag_z, 1);
  EXPECT_EQ(c->flag_n, 1);

  struct {
    const char* name;
    uint8_t target;
    uint32_t loop, extra;
  } refused[] = {
      {"target in VBlank", 144, 12, 4}, {"no loop", 30, 0, 4}, {"no extra", 30, 12, 0}, {"target passed", 5, 12, 4},
      {"loop overshoots the line", 30, 6000, 4},
  };
  for (const auto& t : refused) {
    SCOPED_TRACE(t.name);
    uint32_t at = c->cycles;
    EXPECT_FALSE(gbrt_fast_forward_visible_ly_wait(c, t.target, t.loop, t.extra));
    EXPECT_EQ(c->cycles, at);
  }
  c->io[0x07] = 0x04;  // timer running
  EXPECT_FALSE(gbrt_fast_forward_visible_ly_wait(c, 30, 12, 4));
}

}  // namespace

namespace {

// The benchmark tick skips work but must still finish frames, raise due
// interrupts and keep the divider exact.
TEST(Tick, BenchmarkFastTickKeepsFramesAndDivider) {
  ContextPtr ctx = make_context(0, make_rom(0x8000, 0));
  GBContext* c = ctx.get();
  // The flag is process-wide and is restored by hand on the last line. The checks in between are
  // EXPECTs, which do not leave the test, so that line is reached.
  bool saved = gbrt_benchmark_fast_tick_enabled;
  gbrt_benchmark_fast_tick_enabled = true;
  uint16_t div = c->div_counter;
  uint32_t ticks = 0;
  // The cap counts ticks of 4 cycles, so it allows four frames' worth of 70224. A frame that never
  // finished would fail the test instead of hanging it.
  while (!c->frame_done && ticks < 70224) {
    gb_tick(c, 4);
    ticks++;
  }
  EXPECT_TRUE(c->frame_done);
  EXPECT_EQ(c->stopped, 1);
  // Both sides are cut to 16 bits because the divider wraps within a frame: 70224 cycles would
  // leave 4688.
  EXPECT_EQ(static_cast<uint16_t>(c->div_counter - div), static_cast<uint16_t>(ticks * 4));
  EXPECT_EQ(c->io[0x04], c->div_counter >> 8);
  // With the finished frame cleared, the stop after the next tick has to come from the timer
  // interrupt, which is both requested and enabled.
  c->frame_done = 0;
  c->stopped = 0;
  c->ime = 1;
  c->io[GB_IO_IE] = 0x04;
  c->io[0x0F] = 0x04;
  gb_tick(c, 4);
  EXPECT_EQ(c->stopped, 1);
  gbrt_benchmark_fast_tick_enabled = saved;
}

}  // namespace
