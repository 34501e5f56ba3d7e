// Flag rules of the ALU, rotates and DAA.
#include <gtest/gtest.h>

#include <memory>

#include "runtime/gbrt.h"

namespace {

// Runs the ALU helpers one at a time on a bare context: a test loads A, HL or SP, puts known flags
// in with set_flags, calls the helper, then checks the result and passes the flags to flags_are.
// Flags holds Z, N, H and C in that order, each 0 or 1, and the brace lists in the case tables
// depend on the order. Many cases start a flag at the opposite of its expected value, so a helper
// that forgets to write it fails. DAA is checked twice, against a reference formula and against
// plain decimal arithmetic.
struct Flags {
    int z, n, h, c;
};

// make_unique value-initialises the record, so registers and flags start at 0. No ROM is loaded
// and no reset is run, so use it just for helpers that work on registers and flags.
std::unique_ptr<GBContext> blank() { return std::make_unique<GBContext>(); }

void set_flags(GBContext* ctx, Flags f) {
    ctx->flag_z = static_cast<uint8_t>(f.z);
    ctx->flag_n = static_cast<uint8_t>(f.n);
    ctx->flag_h = static_cast<uint8_t>(f.h);
    ctx->flag_c = static_cast<uint8_t>(f.c);
}

::testing::AssertionResult flags_are(const GBContext* ctx, Flags f) {
    if (ctx->flag_z == f.z && ctx->flag_n == f.n && ctx->flag_h == f.h && ctx->flag_c == f.c)
        return ::testing::AssertionSuccess();
    // The unary plus promotes uint8_t to int; without it the stream would print the flags as
    // characters.
    return ::testing::AssertionFailure() << "flags ZNHC " << +ctx->flag_z << +ctx->flag_n
                                         << +ctx->flag_h << +ctx->flag_c << ", expected " << f.z
                                         << f.n << f.h << f.c;
}

// One operation on A: v is the operand and result is the value A must hold afterwards, which for a
// compare is the old A.
struct AluCase {
    const char* name;
    void (*op)(GBContext*, uint8_t);
    uint8_t a, v;
    int carry_in;
    uint8_t result;
    Flags flags;
};

TEST(CpuAlu, EightBitOperationsOnA) {
    // H comes from the low nibble and C from the whole byte. For "sbc borrow into zero", 10 - 0F -
    // 1 = 00 needs no borrow overall, so C is 0, but the nibble 0 - F - 1 does, so H is 1. Rows
    // with a carry in of 1 on add, sub and cp show that it is ignored: 00 - 01 gives FF, not FE.
    const AluCase cases[] = {
        {"add half carry", gb_add8, 0x0F, 0x01, 0, 0x10, {0, 0, 1, 0}},
        {"add carry to zero", gb_add8, 0xF0, 0x10, 0, 0x00, {1, 0, 0, 1}},
        {"add ignores carry in", gb_add8, 0x01, 0x01, 1, 0x02, {0, 0, 0, 0}},
        {"add both carries", gb_add8, 0xFF, 0x01, 0, 0x00, {1, 0, 1, 1}},
        {"adc carry feeds half carry", gb_adc8, 0x0F, 0x00, 1, 0x10, {0, 0, 1, 0}},
        {"adc carry out", gb_adc8, 0xFF, 0x00, 1, 0x00, {1, 0, 1, 1}},
        {"adc without carry", gb_adc8, 0x12, 0x34, 0, 0x46, {0, 0, 0, 0}},
        {"sub equal", gb_sub8, 0x3E, 0x3E, 0, 0x00, {1, 1, 0, 0}},
        {"sub borrow from nibble", gb_sub8, 0x10, 0x01, 0, 0x0F, {0, 1, 1, 0}},
        {"sub borrow", gb_sub8, 0x00, 0x01, 1, 0xFF, {0, 1, 1, 1}},
        {"sbc borrow into zero", gb_sbc8, 0x10, 0x0F, 1, 0x00, {1, 1, 1, 0}},
        {"sbc carry makes borrow", gb_sbc8, 0x00, 0x00, 1, 0xFF, {0, 1, 1, 1}},
        {"sbc without carry", gb_sbc8, 0x35, 0x12, 0, 0x23, {0, 1, 0, 0}},
        {"and sets half", gb_and8, 0xF0, 0x0F, 1, 0x00, {1, 0, 1, 0}},
        {"and keeps bits", gb_and8, 0xFC, 0x3F, 0, 0x3C, {0, 0, 1, 0}},
        {"or clears carry", gb_or8, 0x00, 0x00, 1, 0x00, {1, 0, 0, 0}},
        {"or", gb_or8, 0x50, 0x05, 0, 0x55, {0, 0, 0, 0}},
        {"xor self", gb_xor8, 0x5A, 0x5A, 1, 0x00, {1, 0, 0, 0}},
        {"xor", gb_xor8, 0xF0, 0xFF, 0, 0x0F, {0, 0, 0, 0}},
        {"cp equal keeps A", gb_cp8, 0x42, 0x42, 0, 0x42, {1, 1, 0, 0}},
        {"cp below", gb_cp8, 0x10, 0x21, 0, 0x10, {0, 1, 1, 1}},
        {"cp above", gb_cp8, 0x21, 0x10, 1, 0x21, {0, 1, 0, 0}},
    };
    for (const AluCase& t : cases) {
        SCOPED_TRACE(t.name);
        auto ctx = blank();
        ctx->a = t.a;
        set_flags(ctx.get(), {0, 0, 0, t.carry_in});
        t.op(ctx.get(), t.v);
        EXPECT_EQ(ctx->a, t.result);
        EXPECT_TRUE(flags_are(ctx.get(), t.flags));
    }
}

TEST(CpuAlu, IncrementAndDecrementKeepCarry) {
    // Carry must come out as it went in even when the value wraps: FF + 1 = 00 sets Z and H but
    // leaves C at 0.
    struct Case {
        bool inc;
        uint8_t v, result;
        int carry;
        Flags flags;
    } cases[] = {
        {true, 0xFF, 0x00, 0, {1, 0, 1, 0}},
        {true, 0x0F, 0x10, 1, {0, 0, 1, 1}},
        {true, 0x41, 0x42, 1, {0, 0, 0, 1}},
        {false, 0x10, 0x0F, 0, {0, 1, 1, 0}},
        {false, 0x01, 0x00, 1, {1, 1, 0, 1}},
        {false, 0x00, 0xFF, 0, {0, 1, 1, 0}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << (t.inc ? "inc " : "dec ") << +t.v);
        auto ctx = blank();
        // N starts at the opposite of what the operation must leave: 1 before an increment, 0
        // before a decrement.
        set_flags(ctx.get(), {0, t.inc ? 1 : 0, 0, t.carry});
        uint8_t r = t.inc ? gb_inc8(ctx.get(), t.v) : gb_dec8(ctx.get(), t.v);
        EXPECT_EQ(r, t.result);
        EXPECT_TRUE(flags_are(ctx.get(), t.flags));
    }
}

TEST(CpuAlu, SixteenBitAdds) {
    // H is the carry out of bit 11 and C the carry out of bit 15, while Z must pass through
    // unchanged. So 0FFF + 0001 sets H alone, 8000 + 8000 sets C alone, and the zero result of
    // that second sum still leaves Z at 0.
    struct Case {
        uint16_t hl, v, result;
        int z;
        Flags flags;
    } cases[] = {
        {0x0FFF, 0x0001, 0x1000, 1, {1, 0, 1, 0}},
        {0xFFFF, 0x0001, 0x0000, 0, {0, 0, 1, 1}},
        {0x8000, 0x8000, 0x0000, 0, {0, 0, 0, 1}},
        {0x1234, 0x0101, 0x1335, 1, {1, 0, 0, 0}},
    };
    for (const Case& t : cases) {
        auto ctx = blank();
        ctx->hl = t.hl;
        set_flags(ctx.get(), {t.z, 1, 0, 0});
        gb_add16(ctx.get(), t.v);
        EXPECT_EQ(ctx->hl, t.result);
        EXPECT_TRUE(flags_are(ctx.get(), t.flags)) << "HL " << t.hl << " + " << t.v;
    }
}

TEST(CpuAlu, StackPointerOffsets) {
    // H and C come from adding the offset's byte, taken as unsigned, to the low byte of SP, even
    // for a negative offset. FFFF with -1 adds FF + FF, which carries out of both the nibble and
    // the byte; 0000 with -1 adds 00 + FF and carries out of neither, though the result wraps to
    // FFFF.
    struct Case {
        uint16_t sp;
        int8_t e;
        uint16_t result;
        Flags flags;
    } cases[] = {
        {0x00FF, 1, 0x0100, {0, 0, 1, 1}},
        {0x0000, -1, 0xFFFF, {0, 0, 0, 0}},
        {0xFFFF, -1, 0xFFFE, {0, 0, 1, 1}},
        {0x000F, 1, 0x0010, {0, 0, 1, 0}},
        {0xD000, -128, 0xCF80, {0, 0, 0, 0}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << "SP " << t.sp << " e " << int(t.e));
        auto ctx = blank();
        ctx->sp = t.sp;
        set_flags(ctx.get(), {1, 1, 0, 0});
        // The helper returns SP as it was before the addition; the new value is in ctx->sp.
        EXPECT_EQ(gb_add_sp(ctx.get(), t.e), t.sp);
        EXPECT_EQ(ctx->sp, t.result);
        EXPECT_TRUE(flags_are(ctx.get(), t.flags));

        // A second context is needed because the first one's SP has already moved. This form must
        // put the sum in HL and leave SP alone.
        auto other = blank();
        other->sp = t.sp;
        set_flags(other.get(), {1, 1, 0, 0});
        EXPECT_EQ(gb_ld_hl_sp_n(other.get(), t.e), t.sp);
        EXPECT_EQ(other->hl, t.result);
        EXPECT_EQ(other->sp, t.sp);
        EXPECT_TRUE(flags_are(other.get(), t.flags));
    }
}

TEST(CpuAlu, RotatesShiftsAndSwap) {
    // The carry in matters to rl and rr, which shift it into the freed bit: 80 with carry 1
    // becomes 01. rlc and rrc feed back the bit that fell out instead, so 85 becomes 0B, and zero
    // stays zero whatever the carry. sra repeats bit 7 (81 to C0) where srl brings in 0 (81 to
    // 40).
    struct Case {
        const char* name;
        uint8_t (*op)(GBContext*, uint8_t);
        uint8_t v;
        int carry_in;
        uint8_t result;
        int carry_out;
    } cases[] = {
        {"rlc", gb_rlc, 0x85, 0, 0x0B, 1}, {"rlc zero", gb_rlc, 0x00, 1, 0x00, 0},
        {"rrc", gb_rrc, 0x01, 0, 0x80, 1}, {"rl with carry", gb_rl, 0x80, 1, 0x01, 1},
        {"rl to zero", gb_rl, 0x80, 0, 0x00, 1}, {"rr with carry", gb_rr, 0x01, 1, 0x80, 1},
        {"rr", gb_rr, 0x02, 0, 0x01, 0},       {"sla", gb_sla, 0xC0, 0, 0x80, 1},
        {"sra keeps sign", gb_sra, 0x81, 0, 0xC0, 1}, {"srl", gb_srl, 0x81, 1, 0x40, 1},
        {"swap", gb_swap, 0xF1, 1, 0x1F, 0},   {"swap zero", gb_swap, 0x00, 1, 0x00, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        auto ctx = blank();
        // N and H start at 1 because each of these operations has to clear them.
        set_flags(ctx.get(), {0, 1, 1, t.carry_in});
        EXPECT_EQ(t.op(ctx.get(), t.v), t.result);
        EXPECT_TRUE(flags_are(ctx.get(), {t.result == 0, 0, 0, t.carry_out}));
    }
}

TEST(CpuAlu, AccumulatorRotatesAlwaysClearZero) {
    struct Case {
        void (*op)(GBContext*);
        uint8_t a;
        int carry_in;
        uint8_t result;
        int carry_out;
    } cases[] = {
        {gb_rlca, 0x80, 0, 0x01, 1}, {gb_rrca, 0x01, 0, 0x80, 1},
        {gb_rla, 0x80, 0, 0x00, 1},  {gb_rra, 0x01, 0, 0x00, 1},
        {gb_rla, 0x00, 0, 0x00, 0},  {gb_rra, 0x00, 1, 0x80, 0},
    };
    for (const Case& t : cases) {
        auto ctx = blank();
        ctx->a = t.a;
        // Z starts at 1 and must end at 0 even where A becomes 00, as when gb_rla shifts 80 with
        // no carry in.
        set_flags(ctx.get(), {1, 1, 1, t.carry_in});
        t.op(ctx.get());
        EXPECT_EQ(ctx->a, t.result);
        EXPECT_TRUE(flags_are(ctx.get(), {0, 0, 0, t.carry_out}));
    }
}

TEST(CpuAlu, BitTestLeavesCarry) {
    auto ctx = blank();
    set_flags(ctx.get(), {0, 1, 0, 1});
    // Z is the inverse of the tested bit: bit 7 of 7F is 0, so Z becomes 1. N is cleared, H is set
    // and the carry of 1 stays.
    gb_bit(ctx.get(), 7, 0x7F);
    EXPECT_TRUE(flags_are(ctx.get(), {1, 0, 1, 1}));
    gb_bit(ctx.get(), 0, 0x01);
    EXPECT_TRUE(flags_are(ctx.get(), {0, 0, 1, 1}));
}

// The published correction-based formulation of decimal adjust.
void reference_daa(uint8_t a, Flags in, uint8_t* out, Flags* flags) {
    unsigned correction = 0;
    int carry = 0;
    // After an addition a digit above 9 also calls for correction; after a subtraction only H and
    // C do. Both conditions look at the original A: 9A gets 06 and 60 together, and 9A + 66 wraps
    // to 00 with carry 1.
    if (in.h || (!in.n && (a & 0x0F) > 9)) correction |= 0x06;
    if (in.c || (!in.n && a > 0x99)) {
        correction |= 0x60;
        carry = 1;
    }
    // The cast keeps the low byte, so a subtraction below zero wraps: 00 with N and H set becomes
    // FA.
    uint8_t r = static_cast<uint8_t>(in.n ? a - correction : a + correction);
    *out = r;
    *flags = {r == 0, in.n, 0, carry};
}

TEST(CpuAlu, DaaMatchesReferenceForEveryInput) {
    for (int a = 0; a < 256; ++a) {
        for (int f = 0; f < 16; ++f) {
            // The bits of f are Z, N, H and C from bit 0 up. All 16 mixes are tried with each A,
            // including ones that no real addition or subtraction leaves behind.
            Flags in{f & 1, (f >> 1) & 1, (f >> 2) & 1, (f >> 3) & 1};
            uint8_t expected;
            Flags expected_flags;
            reference_daa(static_cast<uint8_t>(a), in, &expected, &expected_flags);
            auto ctx = blank();
            ctx->a = static_cast<uint8_t>(a);
            set_flags(ctx.get(), in);
            gb_daa(ctx.get());
            ASSERT_EQ(ctx->a, expected) << "A " << a << " flags " << f;
            ASSERT_TRUE(flags_are(ctx.get(), expected_flags)) << "A " << a << " flags " << f;
        }
    }
}

// Decimal meaning: after a binary add or subtract of two BCD bytes, DAA gives
// the BCD sum or difference and the decimal carry or borrow.
TEST(CpuAlu, DaaGivesDecimalArithmetic) {
    // Packs 0 to 99 as two decimal digits, so 83 becomes 0x83.
    auto bcd = [](int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); };
    for (int x = 0; x < 100; ++x) {
        for (int y = 0; y < 100; ++y) {
            for (int carry = 0; carry < 2; ++carry) {
                auto ctx = blank();
                ctx->a = bcd(x);
                ctx->flag_c = static_cast<uint8_t>(carry);
                gb_adc8(ctx.get(), bcd(y));
                gb_daa(ctx.get());
                int sum = x + y + carry;
                ASSERT_EQ(ctx->a, bcd(sum % 100)) << x << " + " << y << " + " << carry;
                ASSERT_EQ(ctx->flag_c, sum >= 100 ? 1 : 0);

                // A and the carry are loaded again because the addition and its DAA overwrote
                // both.
                ctx->a = bcd(x);
                ctx->flag_c = static_cast<uint8_t>(carry);
                gb_sbc8(ctx.get(), bcd(y));
                gb_daa(ctx.get());
                int diff = x - y - carry;
                // Adding 100 keeps the remainder from going negative, as the lowest difference is
                // 0 - 99 - 1 = -100. For 5 - 7 the difference is -2, so A must read 98 with the
                // borrow in C.
                ASSERT_EQ(ctx->a, bcd((diff + 100) % 100)) << x << " - " << y << " - " << carry;
                ASSERT_EQ(ctx->flag_c, diff < 0 ? 1 : 0);
            }
        }
    }
}

TEST(CpuAlu, DaaExamples) {
    auto ctx = blank();
    // The binary sum is 7D; its low digit is above 9, so DAA adds 06 and gives 83.
    ctx->a = 0x45;
    gb_add8(ctx.get(), 0x38);
    gb_daa(ctx.get());
    EXPECT_EQ(ctx->a, 0x83);
    EXPECT_EQ(ctx->flag_c, 0);
    // 90 + 90 leaves 20 with carry 1. That carry makes DAA add 60, giving 80, and C stays set to
    // stand for the hundred in 180.
    ctx->a = 0x90;
    gb_add8(ctx.get(), 0x90);
    gb_daa(ctx.get());
    EXPECT_EQ(ctx->a, 0x80);
    EXPECT_EQ(ctx->flag_c, 1);
}

} // namespace
