/*
 * Fills the picture unit's state with a nonzero pattern, runs ppu_init and checks that sampled
 * fields hold their defaults or zero.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ppu/ppu.h"

TEST(PpuInit, ZeroesBlockAndSetsDefaults) {
    auto ppu = std::make_unique<PPUState>();
    std::memset(ppu.get(), 0xAB, sizeof(PPUState));
    ppu_init(ppu.get());
    EXPECT_EQ(ppu->native_flag, 1);
    EXPECT_EQ(ppu->ws_fade_enabled, 1);
    uint32_t bits;
    // Compares the float's exact bits; 0x3F266666 is 0.65f.
    std::memcpy(&bits, &ppu->ws_fade_amount, 4);
    EXPECT_EQ(bits, 0x3F266666u);
    EXPECT_EQ(ppu->ws_buffer, nullptr);
    for (uint8_t b : ppu->reserved_a) ASSERT_EQ(b, 0);
    EXPECT_EQ(ppu->lcdc, 0x91);
    EXPECT_EQ(ppu->ly, 145);
}
