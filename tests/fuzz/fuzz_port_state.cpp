// The port state JSON of a display list a module filled as it liked (its
// own item count, types, unterminated texts) and of any module id: at most
// 128 commands, and no control byte but the line feeds of the layout.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "extensions/gbrt_port.h"
#include "fuzz_target.h"
#include "runtime/gbrt_hash.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  std::string id;
};

void render(void* user, const GBPortHostApi*, GBPortFrame* frame) {
  const auto* in = static_cast<const Input*>(user);
  // The bytes lie over the frame from its item count on.
  const size_t room = sizeof *frame - offsetof(GBPortFrame, item_count);
  if (in->size) std::memcpy(&frame->item_count, in->data, std::min(in->size, room));
}

std::string read_all(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static GBContext* ctx = nullptr;
  static char hash[65];
  static const std::string path = "/tmp/fuzz_port_state_" + std::to_string(getpid()) + ".json";
  if (!ctx) {
    static uint8_t image[0x8000];
    ctx = gb_context_create(nullptr);
    gb_context_load_rom(ctx, image, sizeof image);
    gbrt_sha256_hex(image, sizeof image, hash);
  }
  const size_t id_length = size ? data[0] % 48 : 0;
  Input in{data, size, size ? std::string(reinterpret_cast<const char*>(data), std::min(size, id_length)) : ""};
  GBPortModuleDescriptor module{};
  module.abi = GB_PORT_ABI;
  module.id = in.id.c_str();
  module.rom_sha256_hex = hash;
  module.rom_size = 0x8000;
  module.user = &in;
  module.render = render;
  int owner = 0;
  const GBPortBinding binding{GB_PORT_ABI, &owner, &owner, hash, 0x8000};
  const GBPortHostDescriptor host{GB_PORT_ABI, true, nullptr, [](void*, uint32_t, const char*, const char*) {},
                                  nullptr};
  FUZZ_CHECK(gbrt_port_attach(ctx, &module, &binding, &host) == 0);
  FUZZ_CHECK(gbrt_port_render(ctx, 160, 144) == 0);
  GBPortSnapshot snapshot;
  FUZZ_CHECK(gbrt_port_snapshot(&snapshot, ctx)->last_command_count <= 128);
  FUZZ_CHECK(gbrt_port_write_state_json(ctx, path.c_str()));
  gbrt_port_detach(ctx);
  const std::string json = read_all(path);
  size_t commands = 0;
  for (size_t at = json.find("\n      {\"type\":"); at != std::string::npos;
       at = json.find("\n      {\"type\":", at + 1)) {
    ++commands;
  }
  FUZZ_CHECK(commands == snapshot.last_command_count);
  for (unsigned char c : json) FUZZ_CHECK(c >= 0x20 || c == '\n');
  const std::string end = "    ]\n  }\n}\n";
  FUZZ_CHECK(json.size() > end.size() && json.compare(json.size() - end.size(), end.size(), end) == 0);
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  std::vector<uint8_t> two(8 + 2 * sizeof(GBPortFrameItem), 0);
  two[0] = 2;  // item count 2: a panel and an unterminated text
  GBPortFrameItem text{};
  text.type = 1;
  std::memset(text.text, '"', sizeof text.text);
  std::memcpy(two.data() + 8 + sizeof(GBPortFrameItem), &text, sizeof text);
  std::vector<uint8_t> many(8, 0xFF);  // a count past 128
  return {two, many, {}};
}
