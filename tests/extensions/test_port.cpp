// Port modules: what attach checks and in which order, what each call hands
// the module and keeps, the display list's limits, the state JSON, and
// modules that detach the port (or load another image) from inside their
// own callbacks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "extensions/gbrt_port.h"
#include "runtime/gbrt_hash.h"
#include "support/shared_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 0x147 is the cartridge type in the header, and 0 there means plain ROM. Without that line the
// 0x11 fill would declare a mapper. The fill also tells the images apart later, through the first
// ROM byte.
Bytes make_image(uint8_t fill) {
  Bytes image(0x8000, fill);
  image[0x147] = 0x00;
  return image;
}

std::string read_text(const std::string& path) {
  const std::vector<uint8_t> bytes = gb_read_file(path);
  return std::string(bytes.begin(), bytes.end());
}
// A module whose every callback is recorded and may run a test's action.
struct Probe {
  std::vector<std::string> calls;
  std::vector<std::string> logs;
  // Taken from activate, so tests can call the services from outside a callback. It belongs to one
  // attachment: after a detach, attach again and read it anew.
  const GBPortHostApi* api = nullptr;
  bool activate_result = true;
  std::string act_in;               // the callback that runs `action`
  std::function<void()> action;
  std::function<void(GBPortFrame*)> draw;
  // Frames are stored by value, so tests can look at them after the render call has returned.
  std::vector<GBPortFrame> host_frames;

  // Runs the action each time the named callback is reached, not just once. The second test guards
  // against calling an empty std::function, which throws.
  void maybe_act(const char* where) {
    if (act_in == where && action) action();
  }
};

Probe* probe_of(void* user) { return static_cast<Probe*>(user); }

// Each test starts with a loaded image and three descriptors that attach accepts, then spoils or
// replaces what it needs before calling attach(). The callbacks are lambdas without captures,
// because the descriptors take plain function pointers, so they reach the test through the user
// pointer.
struct PortTest : ::testing::Test {
  GBContext* ctx = nullptr;
  Bytes image = make_image(0x00);
  Bytes other_image = make_image(0x11);
  char hash[65] = {};
  Probe probe;
  GBPortModuleDescriptor module{};
  GBPortBinding binding{};
  GBPortHostDescriptor host{};
  // Just its address matters: the binding needs an owner and owner data that aren't null.
  int owner = 0;

  void SetUp() override {
    ctx = gb_context_create(nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(gb_context_load_rom(ctx, image.data(), image.size()), 1);
    gbrt_sha256_hex(image.data(), image.size(), hash);
    module.abi = GB_PORT_ABI;
    module.id = "probe";
    module.version = 7;
    module.rom_sha256_hex = hash;
    module.rom_size = image.size();
    // Stays valid when a test resets the recorder with "probe = Probe{}", since that assigns in
    // place and doesn't move the object.
    module.user = &probe;
    // The call is recorded and the API kept before the action runs, so both are there even if the
    // action detaches the port. The result is returned afterwards, which lets a module say yes
    // after its port is already gone.
    module.activate = [](void* u, const GBPortHostApi* api) {
      probe_of(u)->calls.push_back("activate");
      probe_of(u)->api = api;
      probe_of(u)->maybe_act("activate");
      return probe_of(u)->activate_result;
    };
    module.deactivate = [](void* u, const GBPortHostApi*) {
      probe_of(u)->calls.push_back("deactivate");
      probe_of(u)->maybe_act("deactivate");
    };
    module.input = [](void* u, const GBPortHostApi*, const GBPortInputEvent* e) {
      probe_of(u)->calls.push_back("input " + std::to_string(e->type));
      probe_of(u)->maybe_act("input");
    };
    module.update = [](void* u, const GBPortHostApi*, uint64_t value, uint32_t amount) {
      probe_of(u)->calls.push_back("update " + std::to_string(value) + " " + std::to_string(amount));
      probe_of(u)->maybe_act("update");
    };
    module.render = [](void* u, const GBPortHostApi*, GBPortFrame* frame) {
      probe_of(u)->calls.push_back("render");
      // Drawing comes before the action, so the detach test can show what happens to a frame when
      // its port vanishes during render.
      if (probe_of(u)->draw) probe_of(u)->draw(frame);
      probe_of(u)->maybe_act("render");
    };
    binding = GBPortBinding{GB_PORT_ABI, &owner, &owner, hash, image.size()};
    host.abi = GB_PORT_ABI;
    host.user = &probe;
    host.log = [](void* u, uint32_t level, const char* id, const char* text) {
      probe_of(u)->logs.push_back(std::to_string(level) + " " + id + " " + text);
    };
    // Copies the frame first, then acts, so a delivered frame is on record even when the action
    // detaches the port.
    host.frame = [](void* u, const GBPortFrame* frame) {
      probe_of(u)->host_frames.push_back(*frame);
      probe_of(u)->maybe_act("host frame");
      return 1;
    };
  }
  // Runs before the fixture's members are destroyed. That order matters because destroying a
  // context with a module attached still calls deactivate and the log, and both write to probe.
  // The pointer is null after the test that destroys the context itself.
  void TearDown() override { gb_context_destroy(ctx); }

  int attach() { return gbrt_port_attach(ctx, &module, &binding, &host); }
  GBPortSnapshot snapshot() {
    GBPortSnapshot s;
    // The call returns the pointer it was given, and the dereference copies the result out before
    // the local goes away. With a null output it returns null, so it can't be used this way there.
    return *gbrt_port_snapshot(&s, ctx);
  }
  std::string state_json() {
    // Named per test: the tests run side by side as processes of their own.
    const std::string path = testing::TempDir() + "port_state_" +
                             testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
    // Removes an older file first, so a write that fails can't be hidden by text from an earlier
    // call.
    std::remove(path.c_str());
    if (!gbrt_port_write_state_json(ctx, path.c_str())) return "(not written)";
    return read_text(path);
  }
};

TEST_F(PortTest, AttachChecksInOrder) {
  char upper[65];
  // Goes to 65 so the closing zero is copied too. The cast keeps toupper inside its allowed range
  // when char is signed.
  for (int i = 0; i < 65; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(hash[i])));
  char other_hash[65];
  gbrt_sha256_hex(other_image.data(), other_image.size(), other_hash);
  const std::string short_hash(hash, 63);
  GBContext* no_image = gb_context_create(nullptr);
  struct Case {
    const char* name;
    std::function<void(PortTest&)> change;
    GBContext* context;  // null: the test's
    int expected;
  };
  // Missing parts give 1, ABI mismatches 2, an identity that doesn't match the image 3 and a
  // refused activation 5. Rows with two faults pin the order: a context without an image and with
  // a wrong ABI gives 1, a wrong host ABI with a wrong size gives 2. The two digests have to be
  // spelled alike, yet upper case in both is accepted, so the comparison with the image ignores
  // case.
  const Case cases[] = {
      {"no id", [](PortTest& t) { t.module.id = nullptr; }, nullptr, 1},
      {"no module hash", [](PortTest& t) { t.module.rom_sha256_hex = nullptr; }, nullptr, 1},
      {"no owner", [](PortTest& t) { t.binding.owner = nullptr; }, nullptr, 1},
      {"no owner data", [](PortTest& t) { t.binding.owner_data = nullptr; }, nullptr, 1},
      {"no binding hash", [](PortTest& t) { t.binding.rom_sha256_hex = nullptr; }, nullptr, 1},
      {"context without image, wrong ABI too", [](PortTest& t) { t.module.abi = 2; }, no_image, 1},
      {"module ABI", [](PortTest& t) { t.module.abi = 2; }, nullptr, 2},
      {"binding ABI", [](PortTest& t) { t.binding.abi = 4; }, nullptr, 2},
      {"host ABI, wrong size too", [](PortTest& t) { t.host.abi = 0; t.binding.rom_size += 1; }, nullptr, 2},
      {"binding size", [](PortTest& t) { t.binding.rom_size += 1; }, nullptr, 3},
      {"both sizes off the image", [](PortTest& t) { t.binding.rom_size += 1; t.module.rom_size += 1; }, nullptr, 3},
      {"upper-case module, lower-case binding",
       [&](PortTest& t) { t.module.rom_sha256_hex = upper; }, nullptr, 3},
      {"another image's digest in both",
       [&](PortTest& t) { t.module.rom_sha256_hex = t.binding.rom_sha256_hex = other_hash; }, nullptr, 3},
      {"63 digits in both",
       [&](PortTest& t) { t.module.rom_sha256_hex = t.binding.rom_sha256_hex = short_hash.c_str(); }, nullptr, 3},
      {"activate returns false", [](PortTest& t) { t.probe.activate_result = false; }, nullptr, 5},
      {"upper case in both", [&](PortTest& t) { t.module.rom_sha256_hex = t.binding.rom_sha256_hex = upper; },
       nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows change the fixture's own descriptors, so these copies are put back at the end of
    // the pass; otherwise faults would pile up and later rows would fail for the wrong reason.
    GBPortModuleDescriptor saved_module = module;
    GBPortBinding saved_binding = binding;
    GBPortHostDescriptor saved_host = host;
    probe = Probe{};
    c.change(*this);
    GBContext* target = c.context ? c.context : ctx;
    EXPECT_EQ(gbrt_port_attach(target, &module, &binding, &host), c.expected);
    if (c.expected != 0) {
      EXPECT_EQ(target->port_state, nullptr);
      // Only a refused activation calls anything, and nothing after it.
      EXPECT_EQ(probe.calls, c.expected == 5 ? std::vector<std::string>{"activate"} : std::vector<std::string>{});
      EXPECT_TRUE(probe.logs.empty());
    } else {
      EXPECT_EQ(probe.logs, std::vector<std::string>{"0 probe module activated"});
      // Leaves the context free for the next row, which would otherwise get 4 for a second attach.
      gbrt_port_detach(target);
    }
    module = saved_module;
    binding = saved_binding;
    host = saved_host;
  }
  EXPECT_EQ(gbrt_port_attach(nullptr, &module, &binding, &host), 1);
  EXPECT_EQ(gbrt_port_attach(ctx, nullptr, &binding, &host), 1);
  EXPECT_EQ(gbrt_port_attach(ctx, &module, nullptr, &host), 1);
  EXPECT_EQ(gbrt_port_attach(ctx, &module, &binding, nullptr), 1);
  gb_context_destroy(no_image);
}

TEST_F(PortTest, SecondAttachIsRefusedBeforeItsOwnChecks) {
  ASSERT_EQ(attach(), 0);
  GBPortModuleDescriptor bad = module;
  // On a free context this ABI would give 2. Getting 4 shows that the occupied context is noticed
  // first, and the single activate that the running module was left alone.
  bad.abi = 1;
  EXPECT_EQ(gbrt_port_attach(ctx, &bad, &binding, &host), 4);
  EXPECT_EQ(probe.calls, std::vector<std::string>{"activate"});
}

TEST_F(PortTest, ModuleServicesAndTheBindingCopy) {
  GBHostConfigurationService service{1, "schema", 1, "policy", 0, 0, 0, 0};
  gb_context_set_host_configuration_service(ctx, &service, "unused.cfg");
  host.headless = true;
  // The binding's text is the tool's and goes away after attach.
  auto* heap_hash = new std::string(hash);
  // Moves the digest to the heap so that it can be freed right after attach. The API's binding is
  // read after that, so a kept pointer would be a use after free that ASan reports.
  binding.rom_sha256_hex = heap_hash->c_str();
  ASSERT_EQ(attach(), 0);
  delete heap_hash;
  const GBPortHostApi* api = probe.api;
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->abi, GB_PORT_ABI);
  EXPECT_TRUE(api->headless);
  EXPECT_STREQ(api->binding->rom_sha256_hex, hash);
  EXPECT_EQ(api->binding->owner, &owner);
  EXPECT_EQ(api->binding->rom_size, image.size());
  // Both are addresses inside the context, not copies, so a module that keeps the API sees a
  // configuration applied later.
  EXPECT_EQ(api->applied_configuration, &ctx->config.host_configuration);
  EXPECT_EQ(api->service, &ctx->host_configuration_service);
  EXPECT_EQ(api->host_user, &probe);
  ASSERT_NE(api->edit, nullptr);
  ASSERT_NE(api->apply, nullptr);
  ASSERT_NE(api->set_capture, nullptr);
  // The reader names the image by the copied digest.
  uint8_t byte = 0xAA;
  // The buffer starts as 0xAA and the image is filled with zeros, so a 0x00 here proves that the
  // read took place. The digest passed in has to match the one the port copied at attach.
  EXPECT_EQ(gbrt_semantic_read(api->reader, hash, GB_SEMANTIC_SOURCE_LIVE, 0, 0, 0x0100, &byte, 1), 0);
  EXPECT_EQ(byte, 0x00);
  // An edit under the same identity, validated by the module, commits.
  auto write_c000 = [](GBSemanticTransaction* tx, void*) {
    const uint8_t value = 0x5A;
    const int written = gbrt_semantic_transaction_write(tx, GB_SEMANTIC_SPACE_WRAM0, 0, 0xC000, &value, 1);
    // A failed write ends the edit with its own status; validation runs just after a good write,
    // and its 0 lets the edit commit. Address 0xC000 is the start of work RAM, which is why the
    // check below looks at wram[0].
    return written ? written : gbrt_semantic_transaction_validate(tx, [](const GBSemanticReader*, void*) { return 0; },
                                                                  nullptr);
  };
  EXPECT_EQ(api->edit(api->edit_context, hash, write_c000, nullptr), 0);
  EXPECT_EQ(ctx->wram[0], 0x5A);
  // Capture is a request by the module, kept by the port and reported in the snapshot; the host
  // reads it there.
  api->set_capture(api->capture_context, true);
  GBPortSnapshot s = snapshot();
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(s.headless);
  EXPECT_TRUE(s.input_captured);
  api->set_capture(api->capture_context, false);
  EXPECT_FALSE(snapshot().input_captured);
}

TEST_F(PortTest, SemanticEditOutcomes) {
  ASSERT_EQ(attach(), 0);
  const GBPortHostApi* api = probe.api;
  ctx->wram[0] = 0x01;
  struct Case {
    const char* name;
    // Null stands for the right digest, because the table can't name the fixture's hash in a
    // constant row.
    const char* identity;
    GBPortEditFn edit;
    int expected;
  };
  // The status tells the stages apart: 3 for a foreign identity, 1 for a missing callback, and the
  // callback's own number, here 42, passed on unchanged. A callback that returns 0 after closing
  // the transaction leaves nothing to commit, which gives 7. The seed 0x01 has to survive each
  // row.
  const Case cases[] = {
      {"another identity", "tool", [](GBSemanticTransaction*, void*) { return 0; }, 3},
      {"no callback", nullptr, nullptr, 1},
      {"callback fails: its status",
       nullptr,
       [](GBSemanticTransaction* tx, void*) {
         // The write goes into the transaction, not straight into work RAM, so returning an error
         // afterwards is enough to drop it.
         const uint8_t v = 0x77;
         gbrt_semantic_transaction_write(tx, GB_SEMANTIC_SPACE_WRAM0, 0, 0xC000, &v, 1);
         return 42;
       },
       42},
      {"callback closes the transaction",
       nullptr,
       [](GBSemanticTransaction* tx, void*) {
         const uint8_t v = 0x77;
         gbrt_semantic_transaction_write(tx, GB_SEMANTIC_SPACE_WRAM0, 0, 0xC000, &v, 1);
         gbrt_semantic_transaction_abort(tx);
         return 0;
       },
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api->edit(api->edit_context, c.identity ? c.identity : hash, c.edit, nullptr), c.expected);
    EXPECT_EQ(ctx->wram[0], 0x01);
  }
  EXPECT_EQ(api->edit(nullptr, hash, cases[0].edit, nullptr), 1);
}

TEST_F(PortTest, WithoutAModuleEveryCallFindsNone) {
  // The missing module is found before the arguments are judged: a null event or a zero width
  // gives 6 here, while the same calls with a module attached give 1.
  const GBPortInputEvent event{0, true};
  EXPECT_EQ(gbrt_port_input(ctx, &event), 6);
  EXPECT_EQ(gbrt_port_input(nullptr, &event), 6);
  EXPECT_EQ(gbrt_port_input(ctx, nullptr), 6);
  EXPECT_EQ(gbrt_port_update(ctx, 1, 2), 6);
  EXPECT_EQ(gbrt_port_render(ctx, 160, 144), 6);
  EXPECT_EQ(gbrt_port_render(ctx, 0, 144), 6);
  GBPortSnapshot s;
  // With the snapshot filled beforehand, false and zero below have to come from the call and not
  // from untouched memory.
  std::memset(&s, 0xFF, sizeof s);
  gbrt_port_snapshot(&s, ctx);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.input_events, 0u);
  EXPECT_EQ(s.renders, 0u);
  EXPECT_EQ(gbrt_port_snapshot(nullptr, ctx), nullptr);
  EXPECT_EQ(state_json(), "(not written)");
  gbrt_port_detach(ctx);
  gbrt_port_detach(nullptr);
}

TEST_F(PortTest, InputUpdateAndRenderReachTheModule) {
  ASSERT_EQ(attach(), 0);
  probe.calls.clear();
  // Type 10 is the highest one accepted; 11 is refused with 1 and doesn't reach the module.
  const GBPortInputEvent events[] = {{0, true}, {11, true}, {10, false}};
  EXPECT_EQ(gbrt_port_input(ctx, &events[0]), 0);
  EXPECT_EQ(gbrt_port_input(ctx, &events[1]), 1);
  EXPECT_EQ(gbrt_port_input(ctx, &events[2]), 0);
  EXPECT_EQ(gbrt_port_input(ctx, nullptr), 1);
  // The value is wider than 32 bits, so a cut on the way to the module would change the 4886718345
  // expected below.
  EXPECT_EQ(gbrt_port_update(ctx, 0x123456789ull, 70224), 0);
  EXPECT_EQ(gbrt_port_render(ctx, 0, 144), 1);
  EXPECT_EQ(gbrt_port_render(ctx, 160, 0), 1);
  EXPECT_EQ(gbrt_port_render(ctx, 320, 288), 0);
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"input 0", "input 10", "update 4886718345 70224", "render"}));
  // Refused calls don't count: four input calls give two events, and three render calls give one
  // render and one frame at the host.
  const GBPortSnapshot s = snapshot();
  EXPECT_EQ(s.input_events, 2u);
  EXPECT_EQ(s.updates, 1u);
  EXPECT_EQ(s.renders, 1u);
  ASSERT_EQ(probe.host_frames.size(), 1u);
  EXPECT_EQ(probe.host_frames[0].kind, 3);
  EXPECT_EQ(probe.host_frames[0].width, 320);
  EXPECT_EQ(probe.host_frames[0].height, 288);
}

TEST_F(PortTest, FrameItemsAndTheirLimits) {
  GBPortFrame frame{};
  // Both helpers add items just to frames of kind 3, the kind that render hands out; the frame of
  // kind 2 below is refused.
  frame.kind = 3;
  EXPECT_EQ(gbrt_port_frame_panel(nullptr, 0, 0, 1, 1, 0), 0);
  EXPECT_FALSE(gbrt_port_frame_text(nullptr, 0, 0, 0, "x"));
  EXPECT_FALSE(gbrt_port_frame_text(&frame, 0, 0, 0, nullptr));
  // Zero and negative sizes are refused without using up a slot, which the count check further
  // down confirms.
  for (auto [w, h] : {std::pair{0, 5}, {5, 0}, {-1, 5}, {5, -3}}) {
    EXPECT_EQ(gbrt_port_frame_panel(&frame, 0, 0, w, h, 0), 0) << w << "x" << h;
  }
  GBPortFrame wrong_kind{};
  wrong_kind.kind = 2;
  EXPECT_EQ(gbrt_port_frame_panel(&wrong_kind, 0, 0, 1, 1, 0), 0);
  EXPECT_FALSE(gbrt_port_frame_text(&wrong_kind, 0, 0, 0, "x"));
  EXPECT_EQ(frame.item_count, 0u);

  const std::string long_text(200, 'q');
  ASSERT_TRUE(gbrt_port_frame_text(&frame, 3, 4, 0x11223344, long_text.c_str()));
  EXPECT_EQ(frame.items[0].type, 1);
  // The text field has 128 bytes, so 127 characters and the closing zero fit; longer text is cut,
  // not refused.
  EXPECT_EQ(std::string(frame.items[0].text), long_text.substr(0, 127));
  EXPECT_EQ(frame.items[0].w, 0);
  // One text and 127 panels fill the 128 slots. Past that the helpers report failure and leave the
  // count and the last item as they were.
  for (int i = 1; i < 128; ++i) ASSERT_EQ(gbrt_port_frame_panel(&frame, i, i, 2, 3, 0xFF), 1);
  EXPECT_EQ(gbrt_port_frame_panel(&frame, 0, 0, 2, 3, 0xFF), 0) << "the 129th item";
  EXPECT_FALSE(gbrt_port_frame_text(&frame, 0, 0, 0, "late"));
  EXPECT_EQ(frame.item_count, 128u);
  const GBPortFrameItem& last = frame.items[127];
  EXPECT_EQ(last.type, 0);
  EXPECT_EQ(last.x, 127);
  EXPECT_EQ(last.w, 2);
  EXPECT_EQ(last.h, 3);
}

TEST_F(PortTest, StateJsonOfTheLastFrame) {
  module.id = "pro\"be\\";
  probe.draw = [](GBPortFrame* frame) {
    // The colour is printed as an unsigned decimal: 0x102030FF is 270545151. The x of -4 keeps its
    // sign, so items may start left of the canvas.
    gbrt_port_frame_panel(frame, -4, 5, 30, 20, 0x102030FFu);
    // The quote and the backslash come out escaped, while the tab and the line feed are dropped,
    // so the expected text reads "aquote". The module id goes through the same escaping of quotes
    // and backslashes.
    gbrt_port_frame_text(frame, 7, 8, 0xFFFFFFFFu, "a\tquote\" back\\slash\n");
  };
  ASSERT_EQ(attach(), 0);
  const GBPortInputEvent event{6, true};
  gbrt_port_input(ctx, &event);
  gbrt_port_update(ctx, 0, 0);
  gbrt_port_render(ctx, 160, 144);
  // Compared as one text, so the order of keys, the indentation and the version are part of what
  // readers may rely on. The frame comes from the finished render, which means the port keeps its
  // own copy of the items.
  EXPECT_EQ(state_json(),
            "{\n"
            "  \"schema\": \"hexweave.port-state\",\n"
            "  \"version\": 3,\n"
            "  \"module_id\": \"pro\\\"be\\\\\",\n"
            "  \"module_version\": 7,\n"
            "  \"active\": true,\n"
            "  \"headless\": false,\n"
            "  \"input_events\": 1,\n"
            "  \"updates\": 1,\n"
            "  \"renders\": 1,\n"
            "  \"last_command_count\": 2,\n"
            "  \"input_captured\": false,\n"
            "  \"extensions\": [],\n"
            "  \"frame\": {\n"
            "    \"canvas_width\": 160,\n"
            "    \"canvas_height\": 144,\n"
            "    \"commands\": [\n"
            "      {\"type\":\"panel\",\"x\":-4,\"y\":5,\"width\":30,\"height\":20,\"color_rgba\":270545151},\n"
            "      {\"type\":\"text\",\"x\":7,\"y\":8,\"width\":0,\"height\":0,\"color_rgba\":4294967295,"
            "\"text\":\"aquote\\\" back\\\\slash\"}\n"
            "    ]\n"
            "  }\n"
            "}\n");
  EXPECT_FALSE(gbrt_port_write_state_json(ctx, ""));
  EXPECT_FALSE(gbrt_port_write_state_json(ctx, nullptr));
  EXPECT_FALSE(gbrt_port_write_state_json(ctx, "/nonexistent-folder/state.json"));
}

// A module that sets the count itself and fills every text to the brim.
TEST_F(PortTest, AThousandItemsAreReadAsTheFirst128) {
  probe.draw = [](GBPortFrame* frame) {
    // Writes to the items directly, past the helpers and their limits. Each text is filled to its
    // last byte, so there is no closing zero and a reader has to stop at the size of the field.
    for (GBPortFrameItem& item : frame->items) {
      item.type = 1;
      std::memset(item.text, 'x', sizeof item.text);
    }
    // Far more than the array holds. The count has to be cut to 128 before anyone walks the items:
    // the snapshot, the host's frame and the JSON are checked one after the other.
    frame->item_count = 1000;
  };
  ASSERT_EQ(attach(), 0);
  ASSERT_EQ(gbrt_port_render(ctx, 160, 144), 0);
  EXPECT_EQ(snapshot().last_command_count, 128u);
  ASSERT_EQ(probe.host_frames.size(), 1u);
  EXPECT_EQ(probe.host_frames[0].item_count, 128u);
  const std::string json = state_json();
  // Ends with the closing quote and brace, so the match needs exactly 128 characters; a shorter
  // text or one that ran on into the next item wouldn't count.
  const std::string full_text = "\"text\":\"" + std::string(128, 'x') + "\"}";
  size_t items = 0;
  for (size_t at = json.find(full_text); at != std::string::npos; at = json.find(full_text, at + 1)) ++items;
  EXPECT_EQ(items, 128u);
}

TEST_F(PortTest, DefaultLogNamesTheLevel) {
  // Without a log function the port writes to stderr itself, with the level spelled out.
  host.log = nullptr;
  module.id = "dl";
  testing::internal::CaptureStderr();
  ASSERT_EQ(attach(), 0);
  gbrt_port_detach(ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[GBRT][port:dl][info] module activated\n[GBRT][port:dl][info] module deactivated\n");
  ASSERT_EQ(attach(), 0);
  // The second attach is needed because the first API went away with its port. Capture starts
  // after it, so its own activation line stays out of the expected text.
  testing::internal::CaptureStderr();
  // 1 is a warning, and 2 and above are errors, including 99, which has no name of its own. A null
  // id prints as "unknown" and a null text as nothing, so the line keeps its shape.
  for (uint32_t level : {1u, 2u, 3u, 99u}) probe.api->log(nullptr, level, nullptr, nullptr);
  probe.api->log(nullptr, 0, "x", "text");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[GBRT][port:unknown][warning] \n[GBRT][port:unknown][error] \n[GBRT][port:unknown][error] \n"
            "[GBRT][port:unknown][error] \n[GBRT][port:x][info] text\n");
}

TEST_F(PortTest, LoadingAnImageDetaches) {
  ASSERT_EQ(attach(), 0);
  // The module was checked against the digest of the old image, so it can't stay attached to a new
  // one. The load goes through the usual detach: deactivate and the log line both happen, and
  // later calls find no module.
  ASSERT_EQ(gb_context_load_rom(ctx, other_image.data(), other_image.size()), 1);
  EXPECT_EQ(ctx->port_state, nullptr);
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"activate", "deactivate"}));
  EXPECT_EQ(probe.logs, (std::vector<std::string>{"0 probe module activated", "0 probe module deactivated"}));
  const GBPortInputEvent event{0, true};
  EXPECT_EQ(gbrt_port_input(ctx, &event), 6);
}

TEST_F(PortTest, DestroyingTheContextDeactivates) {
  ASSERT_EQ(attach(), 0);
  gb_context_destroy(ctx);
  // Keeps TearDown from destroying the same context a second time.
  ctx = nullptr;
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"activate", "deactivate"}));
}

// A module that detaches the port, or loads an image, from each of its
// callbacks: the call stops, deactivate runs once, the port is gone, and
// nothing is read after it was freed (run under ASan).
TEST_F(PortTest, DetachFromInsideEachCallback) {
  struct Case {
    const char* where;
    std::function<int(PortTest&)> call;  // the port call that runs the callback
    int expected;
  };
  const GBPortInputEvent event{3, true};
  // The status depends on how far the call had come. A module that detaches in activate gets 5
  // although it returned true; input, update and render give 6 because the port is gone when the
  // callback returns. A detach by the host's frame function comes after the render is complete, so
  // that call still gives 0. For "deactivate" the 0 is the lambda's own, as detach has no result.
  const Case cases[] = {
      {"activate", [](PortTest& t) { return t.attach(); }, 5},
      {"input", [&](PortTest& t) { return gbrt_port_input(t.ctx, &event); }, 6},
      {"update", [](PortTest& t) { return gbrt_port_update(t.ctx, 1, 1); }, 6},
      {"render", [](PortTest& t) { return gbrt_port_render(t.ctx, 160, 144); }, 6},
      {"host frame", [](PortTest& t) { return gbrt_port_render(t.ctx, 160, 144); }, 0},
      {"deactivate", [](PortTest& t) { gbrt_port_detach(t.ctx); return 0; }, 0},
  };
  for (bool load : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.where) + (load ? ", loading an image" : ", detaching"));
      // An earlier pass may have left the other image loaded, and attach would then fail on the
      // digest.
      ASSERT_EQ(gb_context_load_rom(ctx, image.data(), image.size()), 1);
      probe = Probe{};
      // For "activate" the attach is itself the call under test, so it must not happen earlier.
      if (std::string(c.where) != "activate") {
        ASSERT_EQ(attach(), 0);
      }
      probe.act_in = c.where;
      // Replaced on each pass, after the recorder was reset. In the "deactivate" rows it starts a
      // second detach, or a load that detaches, while the first is still running; the count below
      // shows that this doesn't run deactivate again.
      probe.action = [this, load] {
        if (load) {
          gb_context_load_rom(ctx, other_image.data(), other_image.size());
        } else {
          gbrt_port_detach(ctx);
        }
      };
      EXPECT_EQ(c.call(*this), c.expected);
      EXPECT_EQ(ctx->port_state, nullptr);
      size_t deactivations = 0;
      for (const std::string& call : probe.calls) deactivations += call == "deactivate";
      EXPECT_EQ(deactivations, 1u);
      EXPECT_EQ(probe.logs.back(), "0 probe module deactivated");
      // The frame drawn before the detach must not reach the host, because the port it belonged to
      // no longer exists.
      if (std::string(c.where) == "render") {
        EXPECT_TRUE(probe.host_frames.empty());
      }
      EXPECT_EQ(gbrt_port_update(ctx, 0, 0), 6);
      // The fill byte shows which image is in place, so a load made from inside a callback has to
      // have taken effect and not just detached the port.
      EXPECT_EQ(ctx->rom[0], load ? 0x11 : 0x00);
    }
  }
}

// An edit whose callback detaches the port commits nothing.
TEST_F(PortTest, DetachFromInsideAnEdit) {
  ASSERT_EQ(attach(), 0);
  const GBPortHostApi* api = probe.api;
  ctx->wram[0] = 0x01;
  struct Edit {
    GBContext* ctx;
    int result;
  };
  // A callback that reports success after detaching gets 7, as its transaction was closed under
  // it; one that returns 9 gets its own 9 back. Either way the staged 0x66 is dropped.
  for (int result : {0, 9}) {
    SCOPED_TRACE(result);
    // The first pass leaves the context without a port, so the second attaches again and takes the
    // new API; the old pointer went away with the old port.
    if (!ctx->port_state) {
      ASSERT_EQ(attach(), 0);
      api = probe.api;
    }
    // Carries the context and the wanted result to a lambda that can't capture. It lives in the
    // test and not in the port, so reading it after the detach is fine.
    Edit edit{ctx, result};
    auto detaching_edit = [](GBSemanticTransaction* tx, void* user) {
      const uint8_t v = 0x66;
      gbrt_semantic_transaction_write(tx, GB_SEMANTIC_SPACE_WRAM0, 0, 0xC000, &v, 1);
      // The transaction is still open here. Detaching aborts it, which the outcome on the context
      // shows below, and the edit call must notice that on return and not try to commit.
      gbrt_port_detach(static_cast<Edit*>(user)->ctx);
      return static_cast<Edit*>(user)->result;
    };
    EXPECT_EQ(api->edit(api->edit_context, hash, detaching_edit, &edit), result ? result : 7);
    EXPECT_EQ(ctx->wram[0], 0x01);
    EXPECT_EQ(ctx->port_state, nullptr);
    EXPECT_EQ(ctx->semantic_outcome, GB_SEMANTIC_OUTCOME_ABORTED);
  }
}

TEST_F(PortTest, ApplyServiceWritesTheFileThenTheContext) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(testing::TempDir()) / "port_apply";
  // Clears what an aborted run left behind, since the removal at the end is skipped when an ASSERT
  // fails.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string path = (folder / "host.cfg").string();
  // Offset from -10 to 10, minimum from 0, maximum up to 100. The record's -3, 4 and 5 lie inside,
  // so nothing is refused for its range.
  GBHostConfigurationService service{1, "kelvo.host", 2, "default", -10, 10, 0, 100};
  gb_context_set_host_configuration_service(ctx, &service, path.c_str());
  ASSERT_EQ(attach(), 0);
  GBHostConfiguration record{};
  record.abi = 1;
  std::strcpy(record.schema, "kelvo.host");
  record.version = 2;
  std::strcpy(record.policy_id, "default");
  record.applied = true;
  record.offset = -3;
  record.minimum = 4;
  record.maximum = 5;
  // Goes through the module's API with the context stored there, so this covers the wiring of the
  // port as well as the apply function itself.
  EXPECT_EQ(probe.api->apply(probe.api->apply_context, &record), 0);
  // The record was passed with present false, so the flag is set on the way into the context.
  EXPECT_TRUE(ctx->config.host_configuration.present);
  EXPECT_EQ(ctx->config.host_configuration.offset, -3);
  EXPECT_EQ(read_text(path),
            "{\"schema\":\"kelvo.host\",\"version\":2,\"policy_id\":\"default\",\"applied\":true,\"enabled\":false,"
            "\"offset\":-3,\"minimum\":4,\"maximum\":5}\n");
  fs::remove_all(folder);
}

}  // namespace
