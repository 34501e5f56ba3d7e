// The runner's verdicts and a test ROM that reports only on screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/shared_files.h"
#include "tools/gbrun/gbrun_session.h"

namespace {

std::vector<uint8_t> image_with_ram() {
    std::vector<uint8_t> rom(0x8000, 0);
    rom[0x147] = 0x03;  // MBC1 + RAM + battery
    rom[0x149] = 0x02;  // 8 KiB
    return rom;
}

struct Machine {
    GBContext* ctx;
    Machine() {
        std::vector<uint8_t> rom = image_with_ram();
        ctx = gb_context_create(nullptr);
        gb_context_load_rom(ctx, rom.data(), rom.size());
        gb_context_reset(ctx, true);
    }
    ~Machine() { gb_context_destroy(ctx); }
};

TEST(GbrunVerdict, BlarggSerialAndCartridgeRam) {
    struct Case {
        const char* name;
        std::string serial;
        std::vector<uint8_t> ram;  // from A000
        GbrunVerdict verdict;
        const char* reason_part;
    } cases[] = {
        {"serial pass", "cpu_instrs\n\n01:ok\n\nPassed all tests\n", {}, GbrunVerdict::pass, "Passed all tests"},
        {"serial fail", "03-op sp,hl\n\nFailed #2\n", {}, GbrunVerdict::fail, "Failed #2"},
        {"serial still running", "01:ok ", {}, GbrunVerdict::pending, ""},
        {"RAM pass", "", {0x00, 0xDE, 0xB0, 0x61, 'o', 'k', 0}, GbrunVerdict::pass, "result 00: ok"},
        {"RAM failure code", "", {0x03, 0xDE, 0xB0, 0x61, 'b', 'a', 'd', 0}, GbrunVerdict::fail, "result 03: bad"},
        {"RAM still running", "", {0x80, 0xDE, 0xB0, 0x61}, GbrunVerdict::pending, ""},
        {"RAM without signature", "", {0x00, 0xDE, 0xB0, 0x00}, GbrunVerdict::pending, ""},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Machine m;
        ASSERT_GE(m.ctx->eram_size, 8u);
        for (size_t i = 0; i < t.ram.size(); ++i) m.ctx->eram[i] = t.ram[i];
        std::string reason;
        EXPECT_EQ(gbrun_blargg_verdict(m.ctx, t.serial, &reason), t.verdict);
        EXPECT_NE(reason.find(t.reason_part), std::string::npos) << reason;
    }
}

TEST(GbrunVerdict, DefaultModelFromHeader) {
    std::vector<uint8_t> rom(0x8000, 0);
    EXPECT_EQ(gbrun_default_model(rom), 0);
    rom[0x143] = 0x80;
    EXPECT_EQ(gbrun_default_model(rom), 1);
    rom[0x143] = 0xC0;
    EXPECT_EQ(gbrun_default_model(rom), 1);
}

// Text of the background map as the test ROMs' font writes it (tile = ASCII).
std::string screen_text(const GBContext* ctx) {
    std::string text;
    for (int row = 0; row < 18; ++row) {
        for (int col = 0; col < 20; ++col) {
            uint8_t t = ctx->vram[0x1800 + row * 32 + col];
            text.push_back(t >= 0x20 && t < 0x7F ? static_cast<char>(t) : ' ');
        }
        text.push_back('\n');
    }
    return text;
}

TEST(GbrunRoms, HaltBugPassesOnScreen) {
    GB_REQUIRE_SHARED(path, "testroms/blargg/halt_bug.gb");
    for (int model : {0, 1}) {
        SCOPED_TRACE(model ? "cgb" : "dmg");
        std::vector<uint8_t> image;
        std::string error;
        ASSERT_TRUE(gbrun_load_image(path, &image, &error)) << error;
        GbrunSession session;
        ASSERT_TRUE(gbrun_open(&session, image, model, &error)) << error;
        std::string text;
        for (int frame = 0; frame < 300; ++frame) {
            gbrun_run_frame(&session);
            text = screen_text(session.ctx);
            if (text.find("Passed") != std::string::npos || text.find("Failed") != std::string::npos) break;
        }
        gbrun_close(&session);
        EXPECT_NE(text.find("Passed"), std::string::npos) << text;
    }
}

} // namespace
