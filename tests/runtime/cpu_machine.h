// A small machine for processor tests: a 32 KiB ROM-only cartridge whose
// program starts at 0x0150 (the entry at 0x0100 jumps there), reset to the
// post-boot state.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "runtime/gbrt.h"

struct CpuMachine {
    GBContext* ctx = nullptr;

    explicit CpuMachine(std::initializer_list<uint8_t> code = {}, uint32_t model = 0,
                        uint16_t code_at = 0x0150) {
        std::vector<uint8_t> rom(0x8000, 0x00);
        const uint8_t entry[4] = {0x00, 0xC3, 0x50, 0x01};
        for (int i = 0; i < 4; ++i) rom[0x100 + i] = entry[i];
        uint16_t at = code_at;
        for (uint8_t b : code) rom[at++] = b;
        GBConfig config{};
        config.model = model;
        config.serial_enabled = 1;
        ctx = gb_context_create(&config);
        gb_context_load_rom(ctx, rom.data(), rom.size());
        gb_context_reset(ctx, true);
        ctx->pc = code_at;
    }
    ~CpuMachine() { gb_context_destroy(ctx); }
    CpuMachine(const CpuMachine&) = delete;
    CpuMachine& operator=(const CpuMachine&) = delete;

    // Places bytes in work RAM, echo RAM or high RAM through the bus.
    void poke(uint16_t address, std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) gb_write8(ctx, address++, b);
    }
    uint8_t& io(uint16_t address) { return ctx->io[address == 0xFFFF ? GB_IO_IE : address - 0xFF00]; }
};
