// Port modules: code outside the runtime that attaches to one running machine
// built from the exact cartridge image it names (size and SHA-256), gets
// input events and periodic updates, and draws panels and texts into a
// display list the host paints over the game. Up to 16 extensions ride along
// with a module and see the same calls after it, with fewer services.
//
// Every record here starts with ABI number 3 and uses natural alignment; the
// layouts are shared with modules built apart from this program.
//
// A module's callbacks run inside the port calls. One that detaches the port
// (or loads another image into the context) from a callback gets its
// deactivate at once; the port state is freed when the outermost port call
// returns, and that call stops there. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "extensions/gbrt_host_configuration.h"
#include "extensions/gbrt_semantic.h"

struct GBContext;
struct GBPortState;

enum : uint32_t {
  GB_PORT_ABI = 3,
  GB_PORT_FRAME_KIND = 3,
  GB_PORT_FRAME_MAX_ITEMS = 128,
  GB_PORT_MAX_EXTENSIONS = 16,
  GB_PORT_INPUT_TYPE_MAX = 10,
};

enum GBPortStatus : int {
  GB_PORT_OK = 0,
  GB_PORT_INVALID_ARGUMENT = 1,
  GB_PORT_ABI_MISMATCH = 2,
  GB_PORT_ROM_MISMATCH = 3,
  GB_PORT_ALREADY_ATTACHED = 4,
  GB_PORT_ATTACH_FAILED = 5,  // allocation, reader or activation failure
  GB_PORT_NOT_ATTACHED = 6,
};

// Event types the host sends: 0 the port-UI toggle, 10 F3, and while the
// module holds input the d-pad and A/B presses.
enum GBPortInputType : uint32_t {
  GB_PORT_INPUT_TOGGLE_UI = 0,
  GB_PORT_INPUT_UP = 2,
  GB_PORT_INPUT_DOWN = 3,
  GB_PORT_INPUT_LEFT = 4,
  GB_PORT_INPUT_RIGHT = 5,
  GB_PORT_INPUT_A = 6,
  GB_PORT_INPUT_B = 7,
  GB_PORT_INPUT_F3 = 10,
};

enum GBPortLogLevel : uint32_t {
  GB_PORT_LOG_INFO = 0,
  GB_PORT_LOG_WARNING = 1,
  GB_PORT_LOG_ERROR = 2,
};

struct GBPortInputEvent {
  uint32_t type;  // 0-10
  bool pressed;
};
static_assert(sizeof(GBPortInputEvent) == 8);

struct GBPortSnapshot {
  bool active;
  bool headless;
  uint64_t input_events;
  uint64_t updates;
  uint64_t renders;
  uint64_t last_command_count;
  uint64_t extension_count;
  bool input_captured;
};

enum GBPortFrameItemType : int32_t {
  GB_PORT_ITEM_PANEL = 0,  // a filled rounded rectangle
  GB_PORT_ITEM_TEXT = 1,
};

struct GBPortFrameItem {
  int32_t type;
  int32_t x;
  int32_t y;
  int32_t w;  // panels only
  int32_t h;
  uint32_t color;  // 0xRRGGBBAA
  char text[128];  // zero-terminated
};
static_assert(sizeof(GBPortFrameItem) == 152);
static_assert(offsetof(GBPortFrameItem, color) == 20);
static_assert(offsetof(GBPortFrameItem, text) == 24);

// Coordinates are in the frame's width x height space; the host scales them.
struct GBPortFrame {
  int32_t kind;  // GB_PORT_FRAME_KIND
  int32_t width;
  int32_t height;
  uint8_t reserved[4];
  uint64_t item_count;  // at most 128
  GBPortFrameItem items[GB_PORT_FRAME_MAX_ITEMS];
};
static_assert(sizeof(GBPortFrame) == 19480);
static_assert(offsetof(GBPortFrame, item_count) == 16);
static_assert(offsetof(GBPortFrame, items) == 24);

// The binding a tool hands to attach: the image it saw, and two pointers of
// its own that the runtime only checks for null and passes on.
struct GBPortBinding {
  uint32_t abi;
  const void* owner;
  const void* owner_data;
  const char* rom_sha256_hex;  // also the identity of the port's reader and edits
  uint64_t rom_size;
};
static_assert(offsetof(GBPortBinding, owner) == 8);
static_assert(offsetof(GBPortBinding, rom_sha256_hex) == 24);
static_assert(offsetof(GBPortBinding, rom_size) == 32);

using GBPortLogFn = void (*)(void* user, uint32_t level, const char* id, const char* text);
using GBPortFrameFn = int (*)(void* user, const GBPortFrame* frame);
using GBPortEditFn = int (*)(GBSemanticTransaction* transaction, void* user);

struct GBPortHostDescriptor {
  uint32_t abi;
  bool headless;
  void* user;
  GBPortLogFn log;      // null: one line on standard error
  GBPortFrameFn frame;  // null: no host display
};
static_assert(offsetof(GBPortHostDescriptor, user) == 8);
static_assert(offsetof(GBPortHostDescriptor, frame) == 24);

// The services a callback gets. Extensions get null in place of the edit,
// configuration and capture services.
struct GBPortHostApi {
  uint32_t abi;
  bool headless;
  const GBPortBinding* binding;
  const GBSemanticReader* reader;  // live, identity = the binding's digest
  void* edit_context;
  int (*edit)(void* edit_context, const char* identity, GBPortEditFn edit, void* user);
  GBHostConfiguration* applied_configuration;
  const GBHostConfigurationService* service;
  void* apply_context;
  int (*apply)(void* apply_context, const GBHostConfiguration* record);
  void* capture_context;
  void (*set_capture)(void* capture_context, bool captured);
  void* host_user;
  GBPortLogFn log;
};
static_assert(offsetof(GBPortHostApi, binding) == 8);
static_assert(offsetof(GBPortHostApi, edit_context) == 24);
static_assert(offsetof(GBPortHostApi, applied_configuration) == 40);
static_assert(offsetof(GBPortHostApi, capture_context) == 72);
static_assert(offsetof(GBPortHostApi, log) == 96);

// For the module and for each extension; every callback may be null. The
// descriptor is not copied: it must stay alive while attached.
struct GBPortModuleDescriptor {
  uint32_t abi;
  const char* id;
  uint32_t version;
  uint32_t priority;
  const char* rom_sha256_hex;  // 64 hex digits, either case
  uint64_t rom_size;
  void* user;
  bool (*activate)(void* user, const GBPortHostApi* api);
  void (*deactivate)(void* user, const GBPortHostApi* api);
  void (*input)(void* user, const GBPortHostApi* api, const GBPortInputEvent* event);
  void (*update)(void* user, const GBPortHostApi* api, uint64_t value, uint32_t amount);
  void (*render)(void* user, const GBPortHostApi* api, GBPortFrame* frame);
};
static_assert(offsetof(GBPortModuleDescriptor, id) == 8);
static_assert(offsetof(GBPortModuleDescriptor, version) == 16);
static_assert(offsetof(GBPortModuleDescriptor, rom_sha256_hex) == 24);
static_assert(offsetof(GBPortModuleDescriptor, user) == 40);
static_assert(offsetof(GBPortModuleDescriptor, activate) == 48);
static_assert(offsetof(GBPortModuleDescriptor, render) == 80);

extern "C" {

// A GBPortStatus.
int gbrt_port_attach(GBContext* ctx, const GBPortModuleDescriptor* module, const GBPortBinding* binding,
                     const GBPortHostDescriptor* host);
// Deactivates the extensions (last first) and the module and frees the port;
// null or a detached context is accepted.
void gbrt_port_detach(GBContext* ctx);
int gbrt_port_input(GBContext* ctx, const GBPortInputEvent* event);
// `value` and `amount` reach the callbacks unchanged.
int gbrt_port_update(GBContext* ctx, uint64_t value, uint32_t amount);
int gbrt_port_render(GBContext* ctx, int32_t width, int32_t height);
// Zeros when no module is attached. Returns `out`.
GBPortSnapshot* gbrt_port_snapshot(GBPortSnapshot* out, GBContext* ctx);
// True only when the whole state was written and the file closed.
bool gbrt_port_write_state_json(GBContext* ctx, const char* path);
// 1 added, 0 refused (null frame, wrong kind, w or h not above 0, full).
int gbrt_port_frame_panel(GBPortFrame* frame, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color);
// The text is cut to 127 bytes.
bool gbrt_port_frame_text(GBPortFrame* frame, int32_t x, int32_t y, uint32_t color, const char* text);

// What a module library exports for a loader: its descriptor.
using GBPortModuleDescriptorFn = const GBPortModuleDescriptor* (*)();

}  // extern "C"

// Name of the function a module library exports (GBPortModuleDescriptorFn).
inline constexpr const char kGBPortModuleEntry[] = "gb_port_module_descriptor";
