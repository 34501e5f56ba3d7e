// Support for generated module code (included by every generated file).
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "generated/gb_module.h"
#include "runtime/gbrt.h"
#include "runtime/gbrt_alu.h"
#include "runtime/gbrt_commit.h"

// Transfers between generated functions are guaranteed tail calls where the
// compiler offers them, so the host stack never grows with guest calls. Without
// them a transfer returns to the dispatcher, which continues from pc: never
// rely on the optimiser's sibling calls.
#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::musttail)
#define GB_TAIL(f) [[clang::musttail]] return f(ctx)
#define GB_ENTER(f) [[clang::musttail]] return f(ctx)
#endif
#endif
#ifndef GB_TAIL
#define GB_TAIL(f) return
#define GB_ENTER(f) return f(ctx)
#endif

// Read-modify-write and BIT (HL) timing: the delay, the read, one cycle.
static inline uint8_t gb_module_timed_read8(GBContext* ctx, uint16_t address, uint32_t delay) {
  gbrt_commit(ctx, delay);
  uint8_t v = gb_read8(ctx, address);
  gbrt_commit(ctx, 1);
  return v;
}
