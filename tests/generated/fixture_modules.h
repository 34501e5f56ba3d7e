// The fixture modules linked into this test program, and the gb_dispatch
// that routes the run loop to the one under test.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "generated/gb_module.h"
#include "runtime/gbrt.h"

using GBModuleDispatch = void (*)(GBContext*, uint16_t);

struct FixtureModule {
  const char* name;           // fixture ROM name, also the module prefix
  GBModuleDispatch dispatch;
  const GBModuleInfo* info;
};

// The module by name, or null.
const FixtureModule* fixture_module(const std::string& name);

// Makes gb_dispatch enter this module (null: the interpreter only).
void fixture_select(const FixtureModule* module);

// The assembled fixture ROM (empty when it could not be read).
std::vector<uint8_t> fixture_rom(const std::string& name);

// A context of the given model with the fixture ROM loaded and reset.
GBContext* fixture_context(const std::vector<uint8_t>& rom, uint32_t model);
