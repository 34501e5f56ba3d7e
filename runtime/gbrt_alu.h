// The ALU with its flag rules, inline: the out-of-line operations in
// gbrt_ops.cpp and the generated code both use these bodies, so every path
// computes the same flags.
#pragma once
#include "runtime/gbrt.h"

// Computes results and flags for the handheld CPU's arithmetic, logic, rotate and bit instructions
// on a GBContext. The accumulator operations work on ctx->a in place, while the increment,
// decrement, shift and rotate forms take a byte and return the new one, leaving the store to the
// caller. Operations that define all four flags pass them through one setter; the others assign
// single fields so that the flags they leave out survive. Adc, sbc, rl, rr and daa also consume
// flags, so they must run while the flags of the preceding operation still stand.
inline void gbrt_alu_flags(GBContext* ctx, bool z, bool n, bool h, bool c) {
  ctx->flag_z = z;
  ctx->flag_n = n;
  ctx->flag_h = h;
  ctx->flag_c = c;
}

// SP + e with the flags both SP-relative additions share: carries out of the
// low byte's bits 3 and 7, computed on the unsigned operand byte.
__attribute__((always_inline)) inline uint16_t gbrt_alu_sp_plus(GBContext* ctx, int8_t e) {
  // SP 0x0005 with e = -1 adds the byte 0xFF: 5 + 15 sets H, 0x104 sets C, and the result is
  // 0x0004.
  unsigned sp = ctx->sp, u = static_cast<uint8_t>(e);
  gbrt_alu_flags(ctx, false, false, ((sp & 0xF) + (u & 0xF)) > 0xF, ((sp & 0xFF) + u) > 0xFF);
  return static_cast<uint16_t>(sp + e);
}

__attribute__((always_inline)) inline void gbrt_alu_add8(GBContext* ctx, uint8_t v) {
  unsigned a = ctx->a, sum = a + v;
  gbrt_alu_flags(ctx, (sum & 0xFF) == 0, false, ((a & 0xF) + (v & 0xF)) > 0xF, sum > 0xFF);
  ctx->a = static_cast<uint8_t>(sum);
}

inline void gbrt_alu_adc8(GBContext* ctx, uint8_t v) {
  // The old carry is read before the setter replaces it, and it counts towards H too: A = 0x0F, v
  // = 0 with carry gives 0x10 and sets H.
  unsigned a = ctx->a, c = ctx->flag_c ? 1 : 0, sum = a + v + c;
  gbrt_alu_flags(ctx, (sum & 0xFF) == 0, false, ((a & 0xF) + (v & 0xF) + c) > 0xF, sum > 0xFF);
  ctx->a = static_cast<uint8_t>(sum);
}

inline void gbrt_alu_sub8(GBContext* ctx, uint8_t v) {
  unsigned a = ctx->a;
  uint8_t r = static_cast<uint8_t>(a - v);
  gbrt_alu_flags(ctx, r == 0, true, (a & 0xF) < (v & 0xFu), a < v);
  ctx->a = r;
}

__attribute__((always_inline)) inline void gbrt_alu_sbc8(GBContext* ctx, uint8_t v) {
  // Signed ints let a borrow show as a negative: A = 0x10, v = 0x0F with carry gives 0 - 15 - 1 =
  // -16, so H is set, while r = 0 sets Z and leaves C clear.
  int a = ctx->a, c = ctx->flag_c ? 1 : 0;
  int r = a - v - c;
  gbrt_alu_flags(ctx, (r & 0xFF) == 0, true, (a & 0xF) - (v & 0xF) - c < 0, r < 0);
  ctx->a = static_cast<uint8_t>(r);
}

inline void gbrt_alu_and8(GBContext* ctx, uint8_t v) {
  ctx->a &= v;
  gbrt_alu_flags(ctx, ctx->a == 0, false, true, false);
}

inline void gbrt_alu_or8(GBContext* ctx, uint8_t v) {
  ctx->a |= v;
  gbrt_alu_flags(ctx, ctx->a == 0, false, false, false);
}

inline void gbrt_alu_xor8(GBContext* ctx, uint8_t v) {
  ctx->a ^= v;
  gbrt_alu_flags(ctx, ctx->a == 0, false, false, false);
}

inline void gbrt_alu_cp8(GBContext* ctx, uint8_t v) {
  unsigned a = ctx->a;
  gbrt_alu_flags(ctx, a == v, true, (a & 0xF) < (v & 0xFu), a < v);
}

inline uint8_t gbrt_alu_inc8(GBContext* ctx, uint8_t v) {
  // Z is known from the input, since only 0xFF wraps to 0. C keeps its old value.
  ctx->flag_z = v == 0xFF;
  ctx->flag_n = 0;
  ctx->flag_h = (v & 0xF) == 0xF;
  return static_cast<uint8_t>(v + 1);
}

inline uint8_t gbrt_alu_dec8(GBContext* ctx, uint8_t v) {
  ctx->flag_z = v == 1;
  ctx->flag_n = 1;
  ctx->flag_h = (v & 0xF) == 0;
  return static_cast<uint8_t>(v - 1);
}

inline void gbrt_alu_add16(GBContext* ctx, uint16_t v) {
  unsigned hl = ctx->hl, sum = hl + v;
  // Z keeps its old value. H is the carry out of bit 11, so 0x0FFF + 1 sets it.
  ctx->flag_n = 0;
  ctx->flag_h = ((hl & 0xFFF) + (v & 0xFFF)) > 0xFFF;
  ctx->flag_c = sum > 0xFFFF;
  ctx->hl = static_cast<uint16_t>(sum);
}

// Turns the binary result of adding or subtracting packed decimal bytes back into packed decimal,
// steered by the N, H and C it left. 0x15 + 0x27 = 0x3C, and the low nibble above 9 adds 6 to give
// 0x42.
inline void gbrt_alu_daa(GBContext* ctx) {
  unsigned a = ctx->a;
  if (!ctx->flag_n) {
    if (ctx->flag_h || (a & 0xF) > 9) a += 0x06;
    if (ctx->flag_c) {
      a += 0x60;
    } else if (a >= 0xA0) {
      // The test follows the low correction so that its carry counts: 0x9A becomes 0xA0, then
      // 0x100, leaving A = 0 with Z and C set.
      ctx->flag_c = 1;
      a += 0x60;
    }
  } else {
    // After a subtraction only the recorded borrows matter, and C stays as it was.
    if (ctx->flag_h) a -= 0x06;
    if (ctx->flag_c) a -= 0x60;
  }
  ctx->a = static_cast<uint8_t>(a);
  ctx->flag_h = 0;
  ctx->flag_z = ctx->a == 0;
}

// Rotates and shifts: Z from the result, N = H = 0.
inline uint8_t gbrt_alu_shift_result(GBContext* ctx, unsigned r, bool carry) {
  // A left shift hands over bit 8 as well; the cut to a byte drops it before Z is tested.
  uint8_t b = static_cast<uint8_t>(r);
  gbrt_alu_flags(ctx, b == 0, false, false, carry);
  return b;
}
inline uint8_t gbrt_alu_rlc(GBContext* ctx, uint8_t v) { return gbrt_alu_shift_result(ctx, (v << 1) | (v >> 7), v & 0x80); }
inline uint8_t gbrt_alu_rrc(GBContext* ctx, uint8_t v) { return gbrt_alu_shift_result(ctx, (v >> 1) | (v << 7), v & 1); }
inline uint8_t gbrt_alu_rl(GBContext* ctx, uint8_t v) {
  // The old carry enters at bit 0 and is read while the arguments are built, before the setter
  // stores bit 7 over it.
  return gbrt_alu_shift_result(ctx, (v << 1) | (ctx->flag_c ? 1 : 0), v & 0x80);
}
inline uint8_t gbrt_alu_rr(GBContext* ctx, uint8_t v) {
  return gbrt_alu_shift_result(ctx, (v >> 1) | (ctx->flag_c ? 0x80 : 0), v & 1);
}
inline uint8_t gbrt_alu_sla(GBContext* ctx, uint8_t v) { return gbrt_alu_shift_result(ctx, v << 1, v & 0x80); }
// Bit 7 is copied back to keep the sign: 0x82 becomes 0xC1.
inline uint8_t gbrt_alu_sra(GBContext* ctx, uint8_t v) { return gbrt_alu_shift_result(ctx, (v >> 1) | (v & 0x80), v & 1); }
inline uint8_t gbrt_alu_srl(GBContext* ctx, uint8_t v) { return gbrt_alu_shift_result(ctx, v >> 1, v & 1); }
inline uint8_t gbrt_alu_swap(GBContext* ctx, uint8_t v) { return gbrt_alu_shift_result(ctx, (v << 4) | (v >> 4), false); }

inline void gbrt_alu_bit(GBContext* ctx, int b, uint8_t v) {
  // C keeps its old value, and the mask holds the shift within 0 to 7.
  ctx->flag_z = ((v >> (b & 7)) & 1) == 0;
  ctx->flag_n = 0;
  ctx->flag_h = 1;
}

// The A-register forms always clear Z.
inline void gbrt_alu_rlca(GBContext* ctx) { ctx->a = gbrt_alu_rlc(ctx, ctx->a); ctx->flag_z = 0; }
inline void gbrt_alu_rrca(GBContext* ctx) { ctx->a = gbrt_alu_rrc(ctx, ctx->a); ctx->flag_z = 0; }
inline void gbrt_alu_rla(GBContext* ctx) { ctx->a = gbrt_alu_rl(ctx, ctx->a); ctx->flag_z = 0; }
inline void gbrt_alu_rra(GBContext* ctx) { ctx->a = gbrt_alu_rr(ctx, ctx->a); ctx->flag_z = 0; }
