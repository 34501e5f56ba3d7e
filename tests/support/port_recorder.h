// A port module for tests that records what reaches it: the input events
// and the api of its last activation, through which a test takes or gives
// back the input. Header only: the test program links the runtime.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/gbrt_port.h"
#include "runtime/gbrt.h"
#include "runtime/gbrt_hash.h"

struct PortRecorder {
  std::vector<uint32_t> events;
  const GBPortHostApi* api = nullptr;
  char hash[65] = {};
  GBPortModuleDescriptor module{};
  GBPortBinding binding{};
  GBPortHostDescriptor host{};

  // Attaches to the image loaded in `ctx`; a GBPortStatus.
  int attach(GBContext* ctx) {
    gbrt_sha256_hex(ctx->rom, static_cast<size_t>(ctx->rom_size), hash);
    module = GBPortModuleDescriptor{};
    module.abi = GB_PORT_ABI;
    module.id = "recorder";
    module.rom_sha256_hex = hash;
    module.rom_size = ctx->rom_size;
    module.user = this;
    module.activate = [](void* user, const GBPortHostApi* a) {
      static_cast<PortRecorder*>(user)->api = a;
      return true;
    };
    module.input = [](void* user, const GBPortHostApi*, const GBPortInputEvent* e) {
      static_cast<PortRecorder*>(user)->events.push_back(e->type);
    };
    binding = GBPortBinding{GB_PORT_ABI, this, this, hash, ctx->rom_size};
    host = GBPortHostDescriptor{GB_PORT_ABI, true, nullptr, [](void*, uint32_t, const char*, const char*) {}, nullptr};
    return gbrt_port_attach(ctx, &module, &binding, &host);
  }

  void capture(bool on) const { api->set_capture(api->capture_context, on); }
};
