// The instruction interpreter, the dispatch-fallback statistics and the weak
// default dispatcher that runs everything on the interpreter.
#include "runtime/interpreter.h"
#include "runtime/gbrt_alu.h"
#include "runtime/gbrt_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// clang-format off
const uint8_t OPCODE_CYCLES[256] = {
    4, 12,  8,  8,  4,  4,  8,  4, 20,  8,  8,  8,  4,  4,  8,  4,
    4, 12,  8,  8,  4,  4,  8,  4, 12,  8,  8,  8,  4,  4,  8,  4,
    8, 12,  8,  8,  4,  4,  8,  4,  8,  8,  8,  8,  4,  4,  8,  4,
    8, 12,  8,  8, 12, 12, 12,  4,  8,  8,  8,  8,  4,  4,  8,  4,
    4,  4,  4,  4,  4,  4,  8,  4,  4,  4,  4,  4,  4,  4,  8,  4,
    4,  4,  4,  4,  4,  4,  8,  4,  4,  4,  4,  4,  4,  4,  8,  4,
    4,  4,  4,  4,  4,  4,  8,  4,  4,  4,  4,  4,  4,  4,  8,  4,
    8,  8,  8,  8,  8,  8,  4,  8,  4,  4,  4,  4,  4,  4,  8,  4,
    4,  4,  4,  4,  4,  4,  8,  4,  4,  4,  4,  4,  4,  4,  8,  4,
    4,  4,  4,  4,  4,  4,  8,  4,  4,  4,  4,  4,  4,  4,  8,  4,
    4,  4,  4,  4,  4,  4,  8,  4,  4,  4,  4,  4,  4,  4,  8,  4,
    4,  4,  4,  4,  4,  4,  8,  4,  4,  4,  4,  4,  4,  4,  8,  4,
    8, 12, 12, 16, 12, 16,  8, 16,  8, 16, 12,  4, 12, 24,  8, 16,
    8, 12, 12,  4, 12, 16,  8, 16,  8, 16, 12,  4, 12,  4,  8, 16,
   12, 12,  8,  4,  4, 16,  8, 16, 16,  4, 16,  4,  4,  4,  8, 16,
   12, 12,  8,  4,  4, 16,  8, 16, 12,  8, 16,  4,  4,  4,  8, 16,
};
// clang-format on

namespace {
struct CbCycles {
    uint8_t v[256];
    constexpr CbCycles() : v() {
        for (int op = 0; op < 256; ++op) {
            bool hl = (op & 7) == 6;
            bool bit = op >= 0x40 && op < 0x80;
            v[op] = !hl ? 8 : bit ? 12 : 16;
        }
    }
};
constexpr CbCycles kCbCycles;
} // namespace

const uint8_t CB_OPCODE_CYCLES[256] = {
#define R16(i) kCbCycles.v[i], kCbCycles.v[i + 1], kCbCycles.v[i + 2], kCbCycles.v[i + 3], \
               kCbCycles.v[i + 4], kCbCycles.v[i + 5], kCbCycles.v[i + 6], kCbCycles.v[i + 7], \
               kCbCycles.v[i + 8], kCbCycles.v[i + 9], kCbCycles.v[i + 10], kCbCycles.v[i + 11], \
               kCbCycles.v[i + 12], kCbCycles.v[i + 13], kCbCycles.v[i + 14], kCbCycles.v[i + 15]
    R16(0x00), R16(0x10), R16(0x20), R16(0x30), R16(0x40), R16(0x50), R16(0x60), R16(0x70),
    R16(0x80), R16(0x90), R16(0xA0), R16(0xB0), R16(0xC0), R16(0xD0), R16(0xE0), R16(0xF0),
#undef R16
};

namespace {

// The cartridge banks code is fetched from, looked up once: the mapper only
// changes on a write below 8000, which always goes through tick_now or
// release first (timed writes there are never untimed, and the timed
// operations and executors are preceded by release), and both forget these.
// Null: not looked up yet, or the bank is not wholly in the image.
const uint8_t* s_rom_low;
const uint8_t* s_rom_high;

// The last bank lookup, remembered with everything the mapper decides it
// from (the mapper bytes, the bank register and the image size), so that a
// repeat needs only the comparison.
struct BankMemo {
    const GBContext* ctx;
    uint64_t mapper;
    size_t rom_size;
    uint16_t rom_bank;
    uint16_t low;
    uint16_t high;
};
BankMemo s_bank_memo;

static_assert(offsetof(GBContext, rtc_reg) - offsetof(GBContext, mbc_type) == 7,
              "the mapper bytes are compared as one word");

inline uint64_t mapper_bytes(const GBContext* ctx) {
    uint64_t v;
    std::memcpy(&v, &ctx->mbc_type, sizeof(v));
    return v;
}

uint16_t code_bank(GBContext* ctx, uint16_t address) {
    if (address >= 0x8000) return 0;
    if (gbrt_exact.uncached_sessions) return gb_resolve_rom_bank(ctx, address);
    BankMemo& m = s_bank_memo;
    const uint64_t mapper = mapper_bytes(ctx);
    if (m.ctx != ctx || m.mapper != mapper || m.rom_size != ctx->rom_size || m.rom_bank != ctx->rom_bank) {
        m.ctx = ctx;
        m.mapper = mapper;
        m.rom_size = ctx->rom_size;
        m.rom_bank = ctx->rom_bank;
        m.low = gb_resolve_rom_bank(ctx, 0x0000);
        m.high = gb_resolve_rom_bank(ctx, 0x4000);
    }
    return address < 0x4000 ? m.low : m.high;
}

__attribute__((noinline)) const uint8_t* rom_bank_bytes(GBContext* ctx, uint16_t address) {
    if (ctx->data_mod || !ctx->rom) return nullptr;
    const uint64_t offset = static_cast<uint64_t>(code_bank(ctx, address)) * 0x4000;
    if (offset + 0x4000 > ctx->rom_size) return nullptr;
    return ctx->rom + offset;
}

// Reads and writes that read_untimed / write_untimed accepted (so no OAM DMA
// holds the bus): the bytes themselves, as the bus would reach them.
__attribute__((always_inline)) inline uint8_t* untimed_ram_byte(GBContext* ctx, uint16_t address) {
    if (address >= 0xFF80) return &ctx->hram[address - 0xFF80u];
    if (address >= 0xE000) address = static_cast<uint16_t>(address - 0x2000);
    if (address < 0xD000) return &ctx->wram[address - 0xC000u];
    return &ctx->wram[ctx->wram_bank * 0x1000u + (address - 0xD000u)];
}

__attribute__((always_inline)) inline uint8_t untimed_read(GBContext* ctx, uint16_t address) {
    if (address < 0x8000) {
        const uint8_t*& bank = address < 0x4000 ? s_rom_low : s_rom_high;
        if (!bank) bank = rom_bank_bytes(ctx, address);
        return bank ? bank[address & 0x3FFF] : gb_read8(ctx, address);
    }
    return *untimed_ram_byte(ctx, address);
}

__attribute__((always_inline)) inline void untimed_write(GBContext* ctx, uint16_t address, uint8_t v) {
    *untimed_ram_byte(ctx, address) = v;
}

inline void forget_rom_banks() {
    s_rom_low = nullptr;
    s_rom_high = nullptr;
}

__attribute__((always_inline)) inline uint8_t fetch8(GBContext* ctx) {
    const uint16_t pc = ctx->pc;
    ctx->pc = static_cast<uint16_t>(pc + 1);
    if (pc < 0x8000 && !ctx->dma.active && !ctx->dma.start_pending) {
        const uint8_t*& bank = pc < 0x4000 ? s_rom_low : s_rom_high;
        if (!bank) bank = rom_bank_bytes(ctx, pc);
        if (bank) return bank[pc & 0x3FFF];
    }
    return gbrt_fetch_code_byte(ctx, pc);
}

__attribute__((always_inline)) inline uint16_t fetch16(GBContext* ctx) {
    uint8_t lo = fetch8(ctx);
    uint8_t hi = fetch8(ctx);
    return static_cast<uint16_t>(hi << 8 | lo);
}

// Register pair by opcode bits 4-5 (BC DE HL SP).
inline uint16_t* reg16(GBContext* ctx, uint8_t opcode) {
    switch ((opcode >> 4) & 3) {
    case 0: return &ctx->bc;
    case 1: return &ctx->de;
    case 2: return &ctx->hl;
    default: return &ctx->sp;
    }
}

inline bool condition(const GBContext* ctx, uint8_t opcode) {
    switch ((opcode >> 3) & 3) {
    case 0: return !ctx->flag_z;
    case 1: return ctx->flag_z;
    case 2: return !ctx->flag_c;
    default: return ctx->flag_c;
    }
}

__attribute__((always_inline)) inline void alu(GBContext* ctx, unsigned kind, uint8_t v) {
    switch (kind & 7) {
    case 0: gbrt_alu_add8(ctx, v); break;
    case 1: gbrt_alu_adc8(ctx, v); break;
    case 2: gbrt_alu_sub8(ctx, v); break;
    case 3: gbrt_alu_sbc8(ctx, v); break;
    case 4: gbrt_alu_and8(ctx, v); break;
    case 5: gbrt_alu_xor8(ctx, v); break;
    case 6: gbrt_alu_or8(ctx, v); break;
    default: gbrt_alu_cp8(ctx, v); break;
    }
}

inline uint8_t cb_shift(GBContext* ctx, unsigned kind, uint8_t v) {
    switch (kind & 7) {
    case 0: return gbrt_alu_rlc(ctx, v);
    case 1: return gbrt_alu_rrc(ctx, v);
    case 2: return gbrt_alu_rl(ctx, v);
    case 3: return gbrt_alu_rr(ctx, v);
    case 4: return gbrt_alu_sla(ctx, v);
    case 5: return gbrt_alu_sra(ctx, v);
    case 6: return gbrt_alu_swap(ctx, v);
    default: return gbrt_alu_srl(ctx, v);
    }
}

// Result of a CB operation other than BIT (which has none).
inline uint8_t cb_apply(GBContext* ctx, uint8_t op, uint8_t v) {
    unsigned bit = (op >> 3) & 7;
    switch (op >> 6) {
    case 0: return cb_shift(ctx, bit, v);
    case 2: return static_cast<uint8_t>(v & ~(1u << bit));
    default: return static_cast<uint8_t>(v | (1u << bit));
    }
}

// Held cycles. Within a session, the cycles of instructions that only touch
// untimed memory (see gbrt_commit_mergeable) are added up and committed in one
// gb_tick later: nothing inside those commits can be seen by such
// instructions, and none of them can stop the run as long as the total stays
// below the room: the LCD controller's next event (it is not run before
// then), the run budget, a timer overflow and the end of a serial transfer,
// with no interrupt already due. Anything that can see time or stop the run
// (I/O, VRAM, OAM, cartridge RAM and registers, the timed stack and control
// operations, HALT, STOP, EI, the executors, the session end) releases them
// first. Processor cycles; the room is 0 whenever holding is not allowed.
uint32_t s_held_cycles;
uint32_t s_hold_room;

uint32_t hold_room(const GBContext* ctx) {
    if (!gbrt_commit_mergeable(ctx)) return 0;
    if (ctx->stopped | ctx->frame_done | ctx->tima_reload | ctx->hdma.active | ctx->hdma.hblank_mode) return 0;
    if (ctx->hdma_stall_cycles) return 0;
    if (ctx->ime && (ctx->io[0x0F] & ctx->io[GB_IO_IE] & 0x1F)) return 0;
    const uint32_t lag = ctx->cycles - ctx->last_sync_cycles;
    if (lag >= ctx->ppu_horizon) return 0;
    uint32_t room = ctx->ppu_horizon - lag;  // committed cycles from here
    if (ctx->run_budget) {
        const uint32_t used = ctx->cycles - ctx->run_budget_start;
        if (used >= ctx->run_budget) return 0;
        if (ctx->run_budget - used < room) room = ctx->run_budget - used;
    }
    if (room > 0x10000u) room = 0x10000u;
    // In double speed n processor cycles commit at most (n + 1) / 2.
    if (ctx->cgb_double_speed) room = 2 * room - 1;
    const uint8_t tac = ctx->io[0x07];
    if (tac & 4) {
        const uint32_t period = 2u * kTimerMasks[tac & 3];
        const uint32_t first_edge = period - (ctx->div_counter & (period - 1));
        const uint32_t overflow = first_edge + (255u - ctx->io[0x05]) * period;
        if (overflow < room) room = overflow;
    }
    if (ctx->serial_active && ctx->serial_cycles_remaining < room) room = ctx->serial_cycles_remaining;
    return room;
}

// Room to hold cycles is only ever worked out where merging is allowed, and
// anything that could change that (an FF46 write, EI) commits and clears it
// first; so a non-zero room spares the full check.
inline bool mergeable(const GBContext* ctx) { return s_hold_room != 0 || gbrt_commit_mergeable(ctx); }

__attribute__((always_inline)) inline bool read_untimed(const GBContext* ctx, uint16_t address) {
    return gbrt_untimed_read_address(address) && mergeable(ctx);
}

inline bool write_untimed(const GBContext* ctx, uint16_t address) {
    return gbrt_untimed_write_address(ctx, address) && mergeable(ctx);
}

// Commits the held cycles now; nothing is held afterwards until the room is
// worked out again.
inline void release(GBContext* ctx) {
    forget_rom_banks();
    if (s_held_cycles) {
        const uint32_t n = s_held_cycles;
        s_held_cycles = 0;
        gb_tick(ctx, n);
    }
    s_hold_room = 0;
}

// n cycles committed at once, with whatever is held.
inline void tick_now(GBContext* ctx, uint32_t n) {
    forget_rom_banks();
    const uint32_t held = s_held_cycles;
    s_held_cycles = 0;
    s_hold_room = 0;
    gb_tick(ctx, held + n);
}

// n cycles of an instruction: held when there is room, else committed.
__attribute__((always_inline)) inline void commit(GBContext* ctx, uint32_t n) {
    if (n < s_hold_room) {
        s_hold_room -= n;
        s_held_cycles += n;
        return;
    }
    tick_now(ctx, n);
}

// A memory access in the last machine cycle: n - 1 cycles, the access, one
// cycle; one commit after the access where the access is untimed.
__attribute__((always_inline)) inline uint8_t timed_read(GBContext* ctx, uint16_t address, uint32_t n) {
    if (read_untimed(ctx, address)) {
        uint8_t v = untimed_read(ctx, address);
        commit(ctx, n);
        return v;
    }
    tick_now(ctx, n - 1);
    uint8_t v = gb_read8(ctx, address);
    gb_tick(ctx, 1);
    return v;
}

__attribute__((always_inline)) inline void timed_write(GBContext* ctx, uint16_t address, uint8_t v, uint32_t n) {
    if (write_untimed(ctx, address)) {
        untimed_write(ctx, address, v);
        commit(ctx, n);
        return;
    }
    tick_now(ctx, n - 1);
    gb_write8(ctx, address, v);
    gb_tick(ctx, 1);
}

// Stack accesses and HL±, OAM-corruption checks included, can only act on
// the OAM page; with both stack bytes in untimed memory the timed
// operations come down to the accesses and their cycles, which are held.
inline bool oam_page(uint16_t address) { return (address & 0xFF00) == 0xFE00; }

// A push checks for corruption at SP itself first.
inline bool push_untimed(const GBContext* ctx) {
    return !oam_page(ctx->sp) && write_untimed(ctx, static_cast<uint16_t>(ctx->sp - 1)) &&
           write_untimed(ctx, static_cast<uint16_t>(ctx->sp - 2));
}

inline bool pop_untimed(const GBContext* ctx) {
    return read_untimed(ctx, ctx->sp) && read_untimed(ctx, static_cast<uint16_t>(ctx->sp + 1));
}

// Push value, then pc = new_pc, in n cycles.
inline void held_push(GBContext* ctx, uint16_t value, uint32_t n, uint16_t new_pc) {
    ctx->sp = static_cast<uint16_t>(ctx->sp - 1);
    untimed_write(ctx, ctx->sp, static_cast<uint8_t>(value >> 8));
    ctx->sp = static_cast<uint16_t>(ctx->sp - 1);
    untimed_write(ctx, ctx->sp, static_cast<uint8_t>(value));
    ctx->pc = new_pc;
    commit(ctx, n);
}

inline uint16_t held_pop(GBContext* ctx, uint32_t n) {
    uint8_t lo = untimed_read(ctx, ctx->sp);
    ctx->sp = static_cast<uint16_t>(ctx->sp + 1);
    uint8_t hi = untimed_read(ctx, ctx->sp);
    ctx->sp = static_cast<uint16_t>(ctx->sp + 1);
    commit(ctx, n);
    return static_cast<uint16_t>(hi << 8 | lo);
}

// The jump's last cycle only moves pc.
inline void jump_to(GBContext* ctx, uint16_t target) {
    if (mergeable(ctx)) {
        ctx->pc = target;
        commit(ctx, 4);
        return;
    }
    release(ctx);
    gbrt_timed_jump(ctx, target, 4);
}

// The 16-bit operand of JP and CALL, read in the second and third machine
// cycles (12 cycles in all).
inline uint16_t timed_operand16(GBContext* ctx) {
    if (read_untimed(ctx, ctx->pc) && read_untimed(ctx, static_cast<uint16_t>(ctx->pc + 1))) {
        uint16_t v = fetch16(ctx);
        commit(ctx, 12);
        return v;
    }
    tick_now(ctx, 7);
    uint8_t lo = fetch8(ctx);
    gb_tick(ctx, 4);
    uint8_t hi = fetch8(ctx);
    gb_tick(ctx, 1);
    return static_cast<uint16_t>(hi << 8 | lo);
}

inline void trace_target(GBContext* ctx) {
    if (!ctx->entry_trace_enabled) return;
    gbrt_log_trace(ctx, ctx->pc < 0x4000 ? 0 : ctx->rom_bank, ctx->pc);
}

__attribute__((always_inline)) inline void execute_cb(GBContext* ctx) {
    const uint8_t op = fetch8(ctx);
    const unsigned code = op & 7;
    if (code != 6) {
        uint8_t* r = gbrt_reg8(ctx, code);
        if ((op >> 6) == 1) {
            gbrt_alu_bit(ctx, (op >> 3) & 7, *r);
        } else {
            *r = cb_apply(ctx, op, *r);
        }
        commit(ctx, 8);
        return;
    }
    const uint16_t address = ctx->hl;
    if ((op >> 6) == 1) {
        gbrt_alu_bit(ctx, (op >> 3) & 7, timed_read(ctx, address, 12));
        return;
    }
    if (write_untimed(ctx, address)) {
        untimed_write(ctx, address, cb_apply(ctx, op, untimed_read(ctx, address)));
        commit(ctx, 16);
        return;
    }
    tick_now(ctx, 11);
    uint8_t v = gb_read8(ctx, address);
    gb_tick(ctx, 1);
    // The write is the instruction's fourth machine cycle, one after the read.
    v = cb_apply(ctx, op, v);
    gb_tick(ctx, 3);
    gb_write8(ctx, address, v);
    gb_tick(ctx, 1);
}

void unused_opcode(GBContext* ctx, uint8_t op) {
    std::fprintf(stderr, "[GB] Interpreter (0x%04X): Executed unused opcode 0x%02X\n",
                 static_cast<uint16_t>(ctx->pc - 1), op);
    commit(ctx, 4);
}

// Executes an opcode already fetched (pc past it). Returns true when the
// session ends after it.
__attribute__((always_inline)) inline bool execute(GBContext* ctx, uint8_t op) {
    switch (op) {
    case 0x00: commit(ctx, 4); return false;
    case 0x01: case 0x11: case 0x21: case 0x31:
        *reg16(ctx, op) = fetch16(ctx);
        commit(ctx, 12);
        return false;
    case 0x02: timed_write(ctx, ctx->bc, ctx->a, 8); return false;
    case 0x12: timed_write(ctx, ctx->de, ctx->a, 8); return false;
    case 0x0A: ctx->a = timed_read(ctx, ctx->bc, 8); return false;
    case 0x1A: ctx->a = timed_read(ctx, ctx->de, 8); return false;
    case 0x22: case 0x32: {
        const uint16_t address = ctx->hl;
        const int delta = op == 0x22 ? 1 : -1;
        if (write_untimed(ctx, address)) {
            untimed_write(ctx, address, ctx->a);
            ctx->hl = static_cast<uint16_t>(address + delta);
            commit(ctx, 8);
            return false;
        }
        release(ctx);
        gbrt_timed_hl_write_auto(ctx, ctx->a, delta);
        return false;
    }
    case 0x2A: case 0x3A: {
        const uint16_t address = ctx->hl;
        const int delta = op == 0x2A ? 1 : -1;
        if (read_untimed(ctx, address)) {
            ctx->a = untimed_read(ctx, address);
            ctx->hl = static_cast<uint16_t>(address + delta);
            commit(ctx, 8);
            return false;
        }
        release(ctx);
        ctx->a = gbrt_timed_hl_read_auto(ctx, delta);
        return false;
    }
    case 0x03: case 0x13: case 0x23: case 0x33: case 0x0B: case 0x1B: case 0x2B: case 0x3B: {
        uint16_t* reg = reg16(ctx, op);
        if (!oam_page(*reg) && mergeable(ctx)) {
            *reg = static_cast<uint16_t>(*reg + ((op & 8) ? -1 : 1));
            commit(ctx, 8);
            return false;
        }
        release(ctx);
        if (op & 8) {
            gbrt_timed_dec16(ctx, reg);
        } else {
            gbrt_timed_inc16(ctx, reg);
        }
        return false;
    }
    case 0x04: case 0x0C: case 0x14: case 0x1C: case 0x24: case 0x2C: case 0x3C: {
        uint8_t* r = gbrt_reg8(ctx, op >> 3);
        *r = gbrt_alu_inc8(ctx, *r);
        commit(ctx, 4);
        return false;
    }
    case 0x05: case 0x0D: case 0x15: case 0x1D: case 0x25: case 0x2D: case 0x3D: {
        uint8_t* r = gbrt_reg8(ctx, op >> 3);
        *r = gbrt_alu_dec8(ctx, *r);
        commit(ctx, 4);
        return false;
    }
    case 0x34: case 0x35: {
        // Read in the second machine cycle, write in the third.
        const uint16_t address = ctx->hl;
        if (write_untimed(ctx, address)) {
            uint8_t v = untimed_read(ctx, address);
            untimed_write(ctx, address, op == 0x34 ? gbrt_alu_inc8(ctx, v) : gbrt_alu_dec8(ctx, v));
            commit(ctx, 12);
            return false;
        }
        tick_now(ctx, 7);
        uint8_t v = gb_read8(ctx, address);
        gb_tick(ctx, 1);
        v = op == 0x34 ? gbrt_alu_inc8(ctx, v) : gbrt_alu_dec8(ctx, v);
        gb_tick(ctx, 3);
        gb_write8(ctx, address, v);
        gb_tick(ctx, 1);
        return false;
    }
    case 0x06: case 0x0E: case 0x16: case 0x1E: case 0x26: case 0x2E: case 0x3E:
        *gbrt_reg8(ctx, op >> 3) = fetch8(ctx);
        commit(ctx, 8);
        return false;
    case 0x36: {
        uint8_t n = fetch8(ctx);
        timed_write(ctx, ctx->hl, n, 12);
        return false;
    }
    case 0x07: gbrt_alu_rlca(ctx); commit(ctx, 4); return false;
    case 0x0F: gbrt_alu_rrca(ctx); commit(ctx, 4); return false;
    case 0x17: gbrt_alu_rla(ctx); commit(ctx, 4); return false;
    case 0x1F: gbrt_alu_rra(ctx); commit(ctx, 4); return false;
    case 0x08: {
        // Low byte in the fourth machine cycle, high byte in the fifth.
        const uint16_t address = fetch16(ctx);
        const uint16_t high = static_cast<uint16_t>(address + 1);
        if (write_untimed(ctx, address) && write_untimed(ctx, high)) {
            untimed_write(ctx, address, static_cast<uint8_t>(ctx->sp));
            untimed_write(ctx, high, static_cast<uint8_t>(ctx->sp >> 8));
            commit(ctx, 20);
            return false;
        }
        tick_now(ctx, 15);
        gb_write8(ctx, address, static_cast<uint8_t>(ctx->sp));
        gb_tick(ctx, 4);
        gb_write8(ctx, static_cast<uint16_t>(address + 1), static_cast<uint8_t>(ctx->sp >> 8));
        gb_tick(ctx, 1);
        return false;
    }
    case 0x09: case 0x19: case 0x29: case 0x39:
        gbrt_alu_add16(ctx, *reg16(ctx, op));
        commit(ctx, 8);
        return false;
    case 0x10:
        release(ctx);
        gb_stop(ctx);
        ctx->pc = static_cast<uint16_t>(ctx->pc + 1);
        gb_tick(ctx, 4);
        return false;
    case 0x18: {
        int8_t e = static_cast<int8_t>(fetch8(ctx));
        ctx->pc = static_cast<uint16_t>(ctx->pc + e);
        commit(ctx, 12);
        trace_target(ctx);
        return true;
    }
    case 0x20: case 0x28: case 0x30: case 0x38: {
        int8_t e = static_cast<int8_t>(fetch8(ctx));
        if (!condition(ctx, op)) {
            commit(ctx, 8);
            return false;
        }
        ctx->pc = static_cast<uint16_t>(ctx->pc + e);
        commit(ctx, 12);
        trace_target(ctx);
        return true;
    }
    case 0x27: gbrt_alu_daa(ctx); commit(ctx, 4); return false;
    case 0x2F:
        ctx->a = static_cast<uint8_t>(~ctx->a);
        ctx->flag_n = 1;
        ctx->flag_h = 1;
        commit(ctx, 4);
        return false;
    case 0x37:
        ctx->flag_c = 1;
        ctx->flag_n = 0;
        ctx->flag_h = 0;
        commit(ctx, 4);
        return false;
    case 0x3F:
        ctx->flag_c = !ctx->flag_c;
        ctx->flag_n = 0;
        ctx->flag_h = 0;
        commit(ctx, 4);
        return false;
    case 0x40:
        if (gbrt_test_breakpoint_enabled) gbrt_stop_run(ctx);
        commit(ctx, 4);
        return false;
    case 0x76:
        release(ctx);
        gbrt_execute_halt(ctx, ctx->pc, 4);
        return true;
    case 0xC0: case 0xC8: case 0xD0: case 0xD8:
        if (!condition(ctx, op)) {
            commit(ctx, 8);
            return false;
        }
        if (pop_untimed(ctx)) {
            ctx->pc = held_pop(ctx, 20);
            return true;
        }
        release(ctx);
        gbrt_timed_ret_cc(ctx);
        return true;
    case 0xC9:
        if (pop_untimed(ctx)) {
            ctx->pc = held_pop(ctx, 16);
            return true;
        }
        release(ctx);
        gbrt_timed_ret(ctx);
        return true;
    case 0xD9: release(ctx); gbrt_timed_reti(ctx); return true;
    case 0xC1: case 0xD1: case 0xE1:
        if (pop_untimed(ctx)) {
            *reg16(ctx, op) = held_pop(ctx, 12);
            return false;
        }
        release(ctx);
        *reg16(ctx, op) = gbrt_timed_pop16(ctx);
        return false;
    case 0xF1: {
        uint16_t v;
        if (pop_untimed(ctx)) {
            v = held_pop(ctx, 12);
        } else {
            release(ctx);
            v = gbrt_timed_pop16(ctx);
        }
        ctx->a = static_cast<uint8_t>(v >> 8);
        ctx->f = static_cast<uint8_t>(v & 0xF0);
        ctx->flag_z = (v >> 7) & 1;
        ctx->flag_n = (v >> 6) & 1;
        ctx->flag_h = (v >> 5) & 1;
        ctx->flag_c = (v >> 4) & 1;
        return false;
    }
    case 0xC5: case 0xD5: case 0xE5: case 0xF5: {
        if (op == 0xF5) {
            ctx->f = static_cast<uint8_t>(ctx->flag_z << 7 | ctx->flag_n << 6 | ctx->flag_h << 5 |
                                          ctx->flag_c << 4);
        }
        const uint16_t value = op == 0xF5 ? ctx->af : *reg16(ctx, op);
        if (push_untimed(ctx)) {
            held_push(ctx, value, 16, ctx->pc);
            return false;
        }
        release(ctx);
        gbrt_timed_push16(ctx, value);
        return false;
    }
    case 0xC2: case 0xCA: case 0xD2: case 0xDA: case 0xC3: {
        if (read_untimed(ctx, ctx->pc) && read_untimed(ctx, static_cast<uint16_t>(ctx->pc + 1))) {
            // Operand reads and the jump's extra cycle in one commit.
            uint16_t target = fetch16(ctx);
            if (op != 0xC3 && !condition(ctx, op)) {
                commit(ctx, 12);
                return false;
            }
            ctx->pc = target;
            commit(ctx, 16);
            trace_target(ctx);
            return true;
        }
        uint16_t target = timed_operand16(ctx);
        if (op != 0xC3 && !condition(ctx, op)) return false;
        jump_to(ctx, target);
        trace_target(ctx);
        return true;
    }
    case 0xC4: case 0xCC: case 0xD4: case 0xDC: case 0xCD: {
        uint16_t target = timed_operand16(ctx);
        if (op != 0xCD && !condition(ctx, op)) return false;
        if (push_untimed(ctx)) {
            held_push(ctx, ctx->pc, 12, target);
        } else {
            release(ctx);
            gbrt_timed_call_after_imm16(ctx, target, ctx->pc);
        }
        trace_target(ctx);
        return true;
    }
    case 0xC7: case 0xCF: case 0xD7: case 0xDF: case 0xE7: case 0xEF: case 0xF7: case 0xFF:
        if (push_untimed(ctx)) {
            held_push(ctx, ctx->pc, 16, op & 0x38);
            return true;
        }
        release(ctx);
        gbrt_timed_rst(ctx, op & 0x38, ctx->pc);
        return true;
    case 0xE9:
        jump_to(ctx, ctx->hl);
        trace_target(ctx);
        return true;
    case 0xC6: case 0xCE: case 0xD6: case 0xDE: case 0xE6: case 0xEE: case 0xF6: case 0xFE:
        alu(ctx, op >> 3, fetch8(ctx));
        commit(ctx, 8);
        return false;
    case 0xCB: execute_cb(ctx); return false;
    case 0xE0: {
        uint8_t n = fetch8(ctx);
        timed_write(ctx, static_cast<uint16_t>(0xFF00 + n), ctx->a, 12);
        return false;
    }
    case 0xF0: {
        uint8_t n = fetch8(ctx);
        ctx->a = timed_read(ctx, static_cast<uint16_t>(0xFF00 + n), 12);
        return false;
    }
    case 0xE2: timed_write(ctx, static_cast<uint16_t>(0xFF00 + ctx->c), ctx->a, 8); return false;
    case 0xF2: ctx->a = timed_read(ctx, static_cast<uint16_t>(0xFF00 + ctx->c), 8); return false;
    case 0xEA: {
        uint16_t address = fetch16(ctx);
        timed_write(ctx, address, ctx->a, 16);
        return false;
    }
    case 0xFA: {
        uint16_t address = fetch16(ctx);
        ctx->a = timed_read(ctx, address, 16);
        return false;
    }
    case 0xE8: {
        uint16_t operand = ctx->pc;
        ctx->pc = static_cast<uint16_t>(operand + 1);
        release(ctx);
        gbrt_timed_add_sp(ctx, operand);
        return false;
    }
    case 0xF8: {
        uint16_t operand = ctx->pc;
        ctx->pc = static_cast<uint16_t>(operand + 1);
        release(ctx);
        gbrt_timed_ld_hl_sp_n(ctx, operand);
        return false;
    }
    case 0xF9: ctx->sp = ctx->hl; commit(ctx, 8); return false;
    case 0xF3:
        ctx->ime = 0;
        ctx->ime_pending = 0;
        commit(ctx, 4);
        return false;
    case 0xFB:
        release(ctx);
        gb_tick(ctx, 4);
        gbrt_enable_interrupts_delayed(ctx);
        return false;
    case 0xD3: case 0xDB: case 0xDD: case 0xE3: case 0xE4: case 0xEB: case 0xEC: case 0xED:
    case 0xF4: case 0xFC: case 0xFD:
        unused_opcode(ctx, op);
        return false;
    default: break;
    }
    if (op >= 0x40 && op < 0x80) {
        // LD r,r' and LD r,(HL) / LD (HL),r (HALT handled above).
        const unsigned dst = (op >> 3) & 7, src = op & 7;
        if (src == 6) {
            *gbrt_reg8(ctx, dst) = timed_read(ctx, ctx->hl, 8);
        } else if (dst == 6) {
            timed_write(ctx, ctx->hl, *gbrt_reg8(ctx, src), 8);
        } else {
            *gbrt_reg8(ctx, dst) = *gbrt_reg8(ctx, src);
            commit(ctx, 4);
        }
        return false;
    }
    // 0x80-0xBF: ALU A,r / A,(HL).
    const unsigned src = op & 7;
    if (src == 6) {
        alu(ctx, op >> 3, timed_read(ctx, ctx->hl, 8));
    } else {
        alu(ctx, op >> 3, *gbrt_reg8(ctx, src));
        commit(ctx, 4);
    }
    return false;
}

void check_interpreter_limit() {
    if (gbrt_instruction_limit == 0) return;
    if (gbrt_instruction_count >= gbrt_instruction_limit) {
        std::fprintf(stderr, "[LIMIT] Reached instruction limit %llu\n",
                     static_cast<unsigned long long>(gbrt_instruction_limit));
        if (gbrt_instruction_limit_callback) gbrt_instruction_limit_callback();
        std::exit(0);
    }
    gbrt_instruction_count += 1;
}

// The work-RAM executor declines these at the end of memory (operands past
// FFFF) and where operands reach past echo RAM.
inline bool ram_stub_refuses(uint8_t op, uint16_t pc) {
    if (pc - 0xFDFEu < 2u && pc + gbrt_ram_stub_length(op) > 0xFE00u) return true;
    switch (op) {
    case 0xC2: case 0xCA: case 0xD2: case 0xDA: case 0xC3: case 0xEA: case 0xFA: return pc == 0xFFFE;
    case 0xC4: case 0xCC: case 0xD4: case 0xDC: case 0xCD: return pc > 0xFFFC;
    default: return false;
    }
}

// What the loop does with an instruction at pc >= C000.
enum HighStep { HIGH_DONE, HIGH_INTERPRET, HIGH_INTERPRET_AS_EXECUTOR };

// The executors get the first chance at pc >= C000. The opcode is fetched
// once; the work-RAM executor only sees the opcodes it handles, so the rest
// need no second fetch (reading RAM has no side effect). Where accesses to
// untimed memory may merge their commits, each of the executor's
// instructions has exactly the interpreter's effect, so the interpreter runs
// it, except that a transfer the executor would have taken does not end the
// session. Unless an executor ran it, the opcode is in *op and pc past it.
__attribute__((always_inline)) inline HighStep step_high(GBContext* ctx, uint16_t pc, uint8_t* op) {
    if (pc >= 0xFF00 && pc <= 0xFF7F) {
        release(ctx);
        if (gbrt_try_execute_highmem_stub(ctx, pc)) return HIGH_DONE;
        *op = fetch8(ctx);
        return HIGH_INTERPRET;
    }
    if (pc >= 0xFF80) {
        release(ctx);
        if (gbrt_try_execute_hram_stub(ctx, pc)) return HIGH_DONE;
    }
    if (!gbrt_ram_stub_covers(ctx, pc)) {
        *op = fetch8(ctx);
        return HIGH_INTERPRET;
    }
    const uint8_t code = gbrt_fetch_code_byte(ctx, pc);
    *op = code;
    if (kGbrtRamStubOpcodes.v[code]) {
        if (mergeable(ctx)) {
            ctx->pc = static_cast<uint16_t>(pc + 1);
            return ram_stub_refuses(code, pc) ? HIGH_INTERPRET : HIGH_INTERPRET_AS_EXECUTOR;
        }
        release(ctx);
        if (gbrt_execute_ram_stub_opcode(ctx, pc, code)) return HIGH_DONE;
    }
    ctx->pc = static_cast<uint16_t>(pc + 1);
    return HIGH_INTERPRET;
}

// The opcode at `at`: the HALT bug's repeated fetch, or the executors' first
// chance above C000, or the fetch.
__attribute__((always_inline)) inline HighStep fetch_step(GBContext* ctx, uint16_t at, uint8_t* op) {
    if (__builtin_expect(ctx->halt_bug, 0)) {
        // The byte after the HALT is fetched without advancing pc.
        ctx->halt_bug = 0;
        *op = gb_read8(ctx, at);
        return HIGH_INTERPRET;
    }
    if (at < 0xC000 || at == 0xFFFF) {
        *op = fetch8(ctx);
        return HIGH_INTERPRET;
    }
    return step_high(ctx, at, op);
}

__attribute__((noinline)) bool execute_out_of_line(GBContext* ctx, uint8_t op) { return execute(ctx, op); }

// Whether all bytes an instruction at pc may have are in memory that reads
// the same at any cycle (so its fetches may run ahead of held cycles).
inline bool code_untimed(uint16_t pc) {
    return pc <= 0x7FFD || (pc >= 0xC000 && pc <= 0xFDFD) || (pc >= 0xFF80 && pc <= 0xFFFC);
}

// The next instruction byte through the bus, read where the instruction has
// reached (pc past it).
inline uint8_t next_code_byte(GBContext* ctx) {
    const uint8_t v = gb_read8(ctx, ctx->pc);
    ctx->pc = static_cast<uint16_t>(ctx->pc + 1);
    return v;
}

// The first operand byte, read in the instruction's second machine cycle;
// the pair, its high byte read in the third.
inline uint8_t exact_operand(GBContext* ctx) {
    tick_now(ctx, 7);
    return next_code_byte(ctx);
}

inline uint16_t exact_operand16(GBContext* ctx) {
    const uint8_t lo = exact_operand(ctx);
    gb_tick(ctx, 4);
    return static_cast<uint16_t>(next_code_byte(ctx) << 8 | lo);
}

// Instructions with operand bytes, each read in its own machine cycle (the
// second, then the third) instead of with the opcode, and every access after
// them at its cycle: for code whose bytes may read differently within the
// instruction (OAM, I/O, video RAM) and for any code while OAM DMA runs or is
// about to start. The rest have no operand or time their own (JP, CALL, the
// SP-relative additions) and take the ordinary way.
__attribute__((noinline)) bool execute_exact_operands(GBContext* ctx, uint8_t op) {
    switch (op) {
    case 0x06: case 0x0E: case 0x16: case 0x1E: case 0x26: case 0x2E: case 0x3E:
        *gbrt_reg8(ctx, op >> 3) = exact_operand(ctx);
        gb_tick(ctx, 1);
        return false;
    case 0x36: {
        const uint8_t n = exact_operand(ctx);
        gb_tick(ctx, 4);
        gb_write8(ctx, ctx->hl, n);
        gb_tick(ctx, 1);
        return false;
    }
    case 0x01: case 0x11: case 0x21: case 0x31:
        *reg16(ctx, op) = exact_operand16(ctx);
        gb_tick(ctx, 1);
        return false;
    case 0x18: case 0x20: case 0x28: case 0x30: case 0x38: {
        const int8_t e = static_cast<int8_t>(exact_operand(ctx));
        if (op != 0x18 && !condition(ctx, op)) {
            gb_tick(ctx, 1);
            return false;
        }
        gb_tick(ctx, 5);
        ctx->pc = static_cast<uint16_t>(ctx->pc + e);
        trace_target(ctx);
        return true;
    }
    case 0xC6: case 0xCE: case 0xD6: case 0xDE: case 0xE6: case 0xEE: case 0xF6: case 0xFE: {
        const uint8_t v = exact_operand(ctx);
        gb_tick(ctx, 1);
        alu(ctx, op >> 3, v);
        return false;
    }
    case 0xE0: case 0xF0: {
        const uint16_t address = static_cast<uint16_t>(0xFF00 + exact_operand(ctx));
        gb_tick(ctx, 4);
        if (op == 0xE0) {
            gb_write8(ctx, address, ctx->a);
        } else {
            ctx->a = gb_read8(ctx, address);
        }
        gb_tick(ctx, 1);
        return false;
    }
    case 0xEA: case 0xFA: case 0x08: {
        const uint16_t address = exact_operand16(ctx);
        gb_tick(ctx, 4);
        if (op == 0xEA) {
            gb_write8(ctx, address, ctx->a);
        } else if (op == 0xFA) {
            ctx->a = gb_read8(ctx, address);
        } else {
            gb_write8(ctx, address, static_cast<uint8_t>(ctx->sp));
            gb_tick(ctx, 4);
            gb_write8(ctx, static_cast<uint16_t>(address + 1), static_cast<uint8_t>(ctx->sp >> 8));
        }
        gb_tick(ctx, 1);
        return false;
    }
    case 0xCB: {
        const uint8_t cb = exact_operand(ctx);
        gb_tick(ctx, 1);
        if ((cb & 7) != 6) {
            uint8_t* r = gbrt_reg8(ctx, cb & 7);
            if ((cb >> 6) == 1) {
                gbrt_alu_bit(ctx, (cb >> 3) & 7, *r);
            } else {
                *r = cb_apply(ctx, cb, *r);
            }
            return false;
        }
        const uint16_t address = ctx->hl;
        gb_tick(ctx, 3);
        uint8_t v = gb_read8(ctx, address);
        gb_tick(ctx, 1);
        if ((cb >> 6) == 1) {
            gbrt_alu_bit(ctx, (cb >> 3) & 7, v);
            return false;
        }
        v = cb_apply(ctx, cb, v);
        gb_tick(ctx, 3);
        gb_write8(ctx, address, v);
        gb_tick(ctx, 1);
        return false;
    }
    default: return execute_out_of_line(ctx, op);
    }
}

// Whether an instruction at pc needs its operand bytes read at their own
// cycles (see execute_exact_operands).
inline bool needs_exact_operands(const GBContext* ctx, uint16_t pc) {
    return !code_untimed(pc) || gbrt_dma_running_or_starting(ctx);
}

__attribute__((cold, noinline)) void trace_registers(const GBContext* ctx) {
    std::fprintf(stderr,
                 "[GB] Interpreter (0x%04X): Regs A=%02X B=%02X C=%02X D=%02X E=%02X H=%02X "
                 "L=%02X SP=%04X HL=%04X\n",
                 ctx->pc, ctx->a, ctx->b, ctx->c, ctx->d, ctx->e, ctx->h, ctx->l, ctx->sp, ctx->hl);
}

// One instruction of the interpreter loop at `at` with its operands read at
// their own cycles; true when the session ends after it.
__attribute__((noinline)) bool exact_step(GBContext* ctx, uint16_t at) {
    uint8_t op;
    const HighStep step = fetch_step(ctx, at, &op);
    return step != HIGH_DONE && execute_exact_operands(ctx, op) && step != HIGH_INTERPRET_AS_EXECUTOR;
}

// A session that starts while OAM DMA runs or is about to start: every
// instruction reads its operands at their own cycles. Returns the count.
__attribute__((noinline)) uint32_t exact_session(GBContext* ctx) {
    uint32_t count = 0;
    while (!ctx->stopped) {
        count += 1;
        if (__builtin_expect((gbrt_instruction_limit != 0) | gbrt_trace_enabled, 0)) {
            check_interpreter_limit();
            if (gbrt_trace_enabled) trace_registers(ctx);
        }
        const uint16_t at = ctx->pc;
        if (!code_untimed(at)) release(ctx);
        if (exact_step(ctx, at) || ctx->single_step) break;
    }
    return count;
}


// Ranking of session records: used first, then cycles, sessions and
// instructions descending, then bank and pc ascending.
bool ranks_before(const GBInterpreterSessionRecord& x, const GBInterpreterSessionRecord& y) {
    if (x.used != y.used) return x.used > y.used;
    if (x.cycles != y.cycles) return x.cycles > y.cycles;
    if (x.sessions != y.sessions) return x.sessions > y.sessions;
    if (x.instructions != y.instructions) return x.instructions > y.instructions;
    if (x.bank != y.bank) return x.bank < y.bank;
    return x.pc < y.pc;
}

} // namespace

namespace {
// Where the last sessions from a few (bank, pc) pairs were recorded, in the
// session table and in the fallback table; only ever trusted after checking.
constexpr unsigned kSessionHints = 64;
uint8_t s_session_slot_hint[kSessionHints];
uint8_t s_fallback_slot_hint[kSessionHints];

// Inlined into the interpreter's own sessions: called on every one.
__attribute__((always_inline)) inline void note_session(GBContext* ctx, uint16_t bank, uint16_t pc,
                                                        uint32_t instructions, uint32_t cycles) {
    ctx->interpreter_sessions += 1;
    ctx->interpreter_instructions += instructions;
    ctx->interpreter_cycles += cycles;
    ctx->frame_interpreter_instructions += instructions;
    ctx->frame_interpreter_cycles += cycles;

    GBInterpreterSessionRecord* top = ctx->session_top;
    constexpr int kSlots = 16;
    int slot = -1;
    // Used records always form the front of the table and never repeat a
    // (bank, pc), so a remembered slot that still holds this one is where the
    // search would stop.
    uint8_t& hint = s_session_slot_hint[(pc ^ (pc >> 6) ^ bank) % kSessionHints];
    if (!gbrt_exact.uncached_sessions && hint < kSlots && top[hint].used && top[hint].bank == bank &&
        top[hint].pc == pc) {
        slot = hint;
    }
    for (int i = 0; slot < 0 && i < kSlots; ++i) {
        if (!top[i].used || (top[i].bank == bank && top[i].pc == pc)) {
            slot = i;
            break;
        }
    }
    if (slot < 0 || !top[slot].used) {
        if (slot < 0) slot = kSlots - 1;  // all used, no match: the lowest-ranked goes
        std::memset(&top[slot], 0, sizeof(top[slot]));
        top[slot].used = 1;
        top[slot].bank = bank;
        top[slot].pc = pc;
    }
    top[slot].sessions += 1;
    top[slot].instructions += instructions;
    top[slot].cycles += cycles;
    top[slot].last_frame = ctx->completed_frames + 1;
    // The record only gained, so it can only move towards the front; a fresh
    // one in the last slot may need to, too.
    int i = slot;
    if (i > 0 && ranks_before(top[i], top[i - 1])) {
        GBInterpreterSessionRecord moving = top[slot];
        while (i > 0 && ranks_before(moving, top[i - 1])) {
            top[i] = top[i - 1];
            --i;
        }
        top[i] = moving;
    }
    hint = static_cast<uint8_t>(i);
}

} // namespace

void gbrt_note_interpreter_session(GBContext* ctx, uint16_t bank, uint16_t pc, uint32_t instructions,
                                   uint32_t cycles) {
    note_session(ctx, bank, pc, instructions, cycles);
}

bool gbrt_interpret_instruction(GBContext* ctx) {
    forget_rom_banks();
    const bool exact = needs_exact_operands(ctx, ctx->pc);
    const uint8_t op = fetch8(ctx);
    bool ends = exact ? execute_exact_operands(ctx, op) : execute_out_of_line(ctx, op);
    release(ctx);
    return ends;
}

void gb_interpret(GBContext* ctx, uint16_t pc) {
    forget_rom_banks();
    ctx->pc = pc;
    const uint16_t bank = code_bank(ctx, pc);
    if (pc < 0x8000 && !ctx->data_mod && ctx->rom && (bank + 1ull) * 0x4000 <= ctx->rom_size) {
        // The session's own bank is the one its first fetches need.
        (pc < 0x4000 ? s_rom_low : s_rom_high) = ctx->rom + static_cast<uint64_t>(bank) * 0x4000;
    }
    const uint32_t start_cycles = ctx->cycles;
    if (ctx->entry_trace_enabled) gbrt_log_trace(ctx, bank, pc);
    uint32_t count = 0;
    if (__builtin_expect(gbrt_dma_running_or_starting(ctx), 0)) {
        // An FF46 write stops the run, so a transfer only ever meets a
        // session from its start.
        count = exact_session(ctx);
    } else while (!ctx->stopped) {
        count += 1;
        if (__builtin_expect((gbrt_instruction_limit != 0) | gbrt_trace_enabled, 0)) {
            check_interpreter_limit();
            if (gbrt_trace_enabled) trace_registers(ctx);
        }
        const uint16_t at = ctx->pc;
        uint8_t op;
        HighStep step = HIGH_INTERPRET;
        const bool holding = s_hold_room != 0 && !ctx->halt_bug;
        if (holding && at >= 0xC000 && at <= 0xDFFD) {
            // The common cases while holding: no OAM DMA, so in work RAM the
            // RAM executor covers pc, and no end-of-memory refusal can apply
            // this low.
            op = *untimed_ram_byte(ctx, at);
            ctx->pc = static_cast<uint16_t>(at + 1);
            if (kGbrtRamStubOpcodes.v[op]) step = HIGH_INTERPRET_AS_EXECUTOR;
        } else if (holding && at <= 0x7FFD) {
            op = fetch8(ctx);
        } else {
            if (!code_untimed(at)) {
                release(ctx);
                // Code in OAM, I/O or video RAM: its operands are read at
                // their own cycles.
                if (exact_step(ctx, at) || ctx->single_step) break;
                continue;
            }
            if (s_hold_room == 0) s_hold_room = hold_room(ctx);
            step = fetch_step(ctx, at, &op);
        }
        bool ends = false;
        if (step != HIGH_DONE) ends = execute(ctx, op) && step != HIGH_INTERPRET_AS_EXECUTOR;
        if (ends || ctx->single_step) break;
    }
    release(ctx);
    note_session(ctx, bank, pc, count, ctx->cycles - start_cycles);
}


namespace {

void note_fallback_counters(GBContext* ctx, uint16_t bank, uint16_t pc) {
    if (ctx->frame_fallbacks == 0) {
        ctx->frame_first_fallback_bank = bank;
        ctx->frame_first_fallback_pc = pc;
    }
    ctx->frame_fallbacks += 1;
    ctx->dispatch_fallbacks += 1;
    ctx->fallback_this_step = 1;
    ctx->last_fallback_bank = bank;
    ctx->last_fallback_pc = pc;
    ctx->frame_last_fallback_bank = bank;
    ctx->frame_last_fallback_pc = pc;
}

} // namespace

void gbrt_note_dispatch_fallback(GBContext* ctx, uint16_t bank, uint16_t pc) {
    if (!gbrt_dispatch_fallback_tracking_enabled) return;
    note_fallback_counters(ctx, bank, pc);
}

void gbrt_execute_dispatch_fallback(GBContext* ctx, uint16_t bank, uint16_t pc, uint32_t reason,
                                    uint16_t candidates) {
    if (!gbrt_dispatch_fallback_tracking_enabled) {
        gb_interpret(ctx, pc);
        return;
    }
    note_fallback_counters(ctx, bank, pc);
    GBDispatchFallbackRecord* record = nullptr;
    const uint64_t frame = ctx->completed_frames + 1;
    constexpr unsigned kTableSize = sizeof(ctx->fallback_table) / sizeof(ctx->fallback_table[0]);
    static_assert(kTableSize <= 256, "fallback slots are remembered in a byte");
    // Records are only added when no match exists, so a remembered slot that
    // still matches is the one the search would find.
    uint8_t& hint = s_fallback_slot_hint[(pc ^ (pc >> 6) ^ bank) % kSessionHints];
    if (!gbrt_exact.uncached_sessions && hint < ctx->fallback_table_count) {
        GBDispatchFallbackRecord& r = ctx->fallback_table[hint];
        if (r.reason == reason && r.bank == bank && r.pc == pc) record = &r;
    }
    for (unsigned i = 0; !record && i < ctx->fallback_table_count; ++i) {
        GBDispatchFallbackRecord& r = ctx->fallback_table[i];
        if (r.reason == reason && r.bank == bank && r.pc == pc) {
            record = &r;
            hint = static_cast<uint8_t>(i);
        }
    }
    if (!record) {
        if (ctx->fallback_table_count >= kTableSize) {
            ctx->fallback_table_overflow += 1;
            gb_interpret(ctx, pc);
            return;
        }
        hint = static_cast<uint8_t>(ctx->fallback_table_count);
        record = &ctx->fallback_table[ctx->fallback_table_count++];
        std::memset(record, 0, sizeof(*record));
        record->used = 1;
        record->reason = reason;
        record->bank = bank;
        record->pc = pc;
        record->candidates = candidates;
        record->first_frame = frame;
        record->last_frame = frame;
    }
    const uint64_t instructions_before = ctx->interpreter_instructions;
    const uint32_t cycles_before = ctx->cycles;
    gb_interpret(ctx, pc);
    record->calls += 1;
    record->instructions += ctx->interpreter_instructions - instructions_before;
    record->cycles += ctx->cycles - cycles_before;
    record->last_frame = ctx->completed_frames + 1;
}

void gbrt_note_unimplemented_interpreter_opcode(GBContext* ctx, uint16_t bank, uint16_t pc,
                                                uint8_t opcode) {
    ctx->coverage_gap.seen = 1;
    ctx->coverage_gap.opcode = opcode;
    ctx->coverage_gap.bank = bank;
    ctx->coverage_gap.pc = pc;
}

const char* gbrt_dispatch_fallback_reason_name(uint32_t reason) {
    switch (reason) {
    case GB_FALLBACK_ADDRESS_NOT_COMPILED: return "address_not_compiled";
    case GB_FALLBACK_BANK_NOT_COMPILED: return "bank_not_compiled";
    case GB_FALLBACK_PAGE_NOT_COMPILED: return "page_not_compiled";
    case GB_FALLBACK_WRITABLE_HRAM: return "writable_hram";
    default: return "unknown";
    }
}

// Without a generated module every address runs on the interpreter.
__attribute__((weak)) void gb_dispatch(GBContext* ctx, uint16_t pc) {
    if (ctx->entry_trace_enabled) gbrt_log_trace(ctx, gb_resolve_rom_bank(ctx, pc), pc);
    ctx->pc = pc;
    gb_interpret(ctx, pc);
}

__attribute__((weak)) void gb_dispatch_call(GBContext* ctx, uint16_t pc) {
    if (ctx->entry_trace_enabled) gbrt_log_trace(ctx, gb_resolve_rom_bank(ctx, pc), pc);
    ctx->pc = pc;
}
