/*
 * Ties a module to one machine context and passes it events until it is detached. Attaching checks
 * the cartridge image, builds a heap-allocated port state, publishes it in the context and
 * activates the callbacks; input, update and render then fan out to the module and after it to the
 * active extensions. Callbacks may re-enter these functions or detach the port, so a call count
 * keeps the state alive and a closing flag turns new work away. A finished render is kept in the
 * state, from where the JSON dump takes it together with the counters.
 */
#include "extensions/gbrt_port.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/gbrt.h"
#include "runtime/gbrt_hash.h"

// One per attached context. The context comes first: the configuration
// service takes the port state as a record whose first member is the context.
struct GBPortState {
  GBContext* context;
  const GBPortModuleDescriptor* module;
  // A copy of the caller's record, with its digest pointer turned to the array below so that it
  // doesn't depend on the caller's string.
  GBPortBinding binding;
  char rom_sha256_hex[65];  // the binding's digest, which the caller need not keep
  GBPortHostDescriptor host;
  // Both api records hold the address of this reader and of the binding, so the port state must
  // stay at one address for its whole life.
  GBSemanticReader reader;
  GBPortHostApi module_api;
  GBPortHostApi extension_api;
  // The counters and flags that snapshots and the JSON dump report; the port calls update them in
  // place.
  GBPortSnapshot status;
  GBPortFrame last_frame;
  const GBPortModuleDescriptor* extensions[GB_PORT_MAX_EXTENSIONS];
  // The first this many entries of `extensions` are active. It grows only after a successful
  // activation and shrinks before a deactivation, so rollback touches just what was started.
  uint64_t active_extensions;
  // Port calls under way (their callbacks may detach), and whether the port
  // is being or has been detached: it is then freed as the last call returns.
  uint32_t calls;
  // Set before the deactivate callbacks run and not cleared again. From then on live_port and the
  // edit service refuse the port, though the context still points to it for a while.
  bool closing;
};
static_assert(offsetof(GBPortState, context) == 0);

namespace {

// Used when the host gives no log function. Levels above 2 are clamped, so level 7 prints as
// "error" and does not index past the table.
void default_log(void*, uint32_t level, const char* id, const char* text) {
  static const char* const kLevels[] = {"info", "warning", "error"};
  std::fprintf(stderr, "[GBRT][port:%s][%s] %s\n", id ? id : "unknown", kLevels[std::min(level, 2u)],
               text ? text : "");
}

// The host's log function is a callback like the others and may detach the port, so callers need a
// hold on it and must look at `closing` again afterwards.
void log_line(GBPortState* port, uint32_t level, const char* id, const char* text) {
  port->host.log(port->host.user, level, id, text);
}

// The attached port, unless it is on its way out.
GBPortState* live_port(GBContext* ctx) {
  if (!ctx || !ctx->port_state || ctx->port_state->closing) return nullptr;
  return ctx->port_state;
}

// Holds the port across callbacks; the last holder of a detached port frees it.
void hold(GBPortState* port) { ++port->calls; }
// A render holds the port once; a detach inside it raises the count to 2 and drops it back to 1,
// and the render's own release then reaches 0 and frees. After a release the port may be gone, so
// anything needed from it is read before.
void release(GBPortState* port) {
  if (--port->calls == 0 && port->closing) std::free(port);
}

// Clears the context's pointer only while it still names this port, so another port published
// there would stay.
void unpublish(GBPortState* port) {
  if (port->context && port->context->port_state == port) port->context->port_state = nullptr;
}

// Extensions off, last first, with their log lines.
void deactivate_extensions(GBPortState* port) {
  while (port->active_extensions > 0) {
    // The count drops before the callback runs: an extension is no longer listed as active during
    // its own deactivate and cannot be taken twice.
    const GBPortModuleDescriptor* ext = port->extensions[--port->active_extensions];
    if (ext->deactivate) ext->deactivate(ext->user, &port->extension_api);
    log_line(port, GB_PORT_LOG_INFO, ext->id, "extension deactivated");
  }
}

// Runs `call` for the module with its api, then for each active extension
// with theirs, until the port is being detached.
template <typename Call>
void call_each(GBPortState* port, Call call) {
  call(port->module, &port->module_api);
  // Both conditions are read again on each turn, since the callback just made may have detached
  // the port and emptied the active list.
  for (uint64_t i = 0; !port->closing && i < port->active_extensions; ++i) {
    call(port->extensions[i], &port->extension_api);
  }
}

// Ends a port call: a port detached during it answers as detached.
int finish_call(GBPortState* port) {
  // Read before the release, which may free the port.
  const bool detached = port->closing;
  release(port);
  return detached ? GB_PORT_NOT_ATTACHED : GB_PORT_OK;
}

// Only records the wish; the host learns of it through the snapshot's `input_captured`.
void set_input_capture(void* state, bool captured) {
  if (state) static_cast<GBPortState*>(state)->status.input_captured = captured;
}

// The module's way to change the machine: opens a transaction, lets `edit` fill it, and commits
// only if `edit` returns 0, the port is still attached and the transaction is still open on the
// same context. A nonzero result from `edit` aborts and goes back to the caller unchanged.
int run_semantic_edit(void* state, const char* identity, GBPortEditFn edit, void* user) {
  auto* port = static_cast<GBPortState*>(state);
  if (!port || !port->context || port->closing || !identity || !edit || !port->binding.rom_sha256_hex) {
    return GB_SEMANTIC_TX_INVALID_ARGUMENT;
  }
  // Compared as text, so the caller must pass the digest in the same letter case as the binding.
  if (std::strcmp(identity, port->binding.rom_sha256_hex) != 0) return GB_SEMANTIC_TX_IDENTITY_MISMATCH;
  GBContext* ctx = port->context;
  GBSemanticTransaction tx{};
  int status = gbrt_semantic_transaction_begin(&tx, ctx, port->rom_sha256_hex, port->rom_sha256_hex);
  if (status != 0) return status;
  hold(port);
  const int result = edit(&tx, user);
  // Taken before the release for the same reason as in finish_call; the transaction itself is on
  // this stack and outlives the port.
  const bool detached = port->closing;
  release(port);
  if (detached) {
    // The module went away inside its edit: nothing of it is committed.
    if (tx.open) gbrt_semantic_transaction_abort(&tx);
    // An edit that returned 0 must not look committed, so 0 becomes 7 here, while a result such as
    // 4 stays 4.
    return result != 0 ? result : 7;
  }
  if (result != 0) {
    if (tx.open) gbrt_semantic_transaction_abort(&tx);
    return result;
  }
  // The callback had the transaction in hand and may have ended it itself; there is then nothing
  // left to commit, and the call does not report success.
  if (!tx.open) return 7;
  // The commit must go to the context the transaction was begun on, so a changed pointer aborts
  // it.
  if (tx.context != ctx) {
    gbrt_semantic_transaction_abort(&tx);
    return 7;
  }
  return gbrt_semantic_transaction_commit(&tx);
}

// Texts and ids from a module: bytes below 0x20 left out, quotes and
// backslashes escaped; at most `max` bytes are read.
bool write_json_text(FILE* f, const char* text, size_t max) {
  // The limit is tested before the byte is read, so a fixed array without a terminator is not
  // overrun. The text a"b comes out as a\"b.
  for (size_t i = 0; i < max && text[i]; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) continue;
    if ((c == '"' || c == '\\') && std::fputc('\\', f) == EOF) return false;
    if (std::fputc(c, f) == EOF) return false;
  }
  return true;
}

// Writes the document in pieces and stops at the first failed write. Strings are opened by one
// piece and closed by the next, so the pieces must keep their order. Before the first completed
// render the frame is all zeros and gives a 0 by 0 canvas with no commands.
bool write_state(FILE* f, const GBPortState* port) {
  const GBPortSnapshot& s = port->status;
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  if (std::fputs("{\n  \"schema\": \"hexweave.port-state\",\n  \"version\": 3,\n  \"module_id\": \"", f) == EOF ||
      !write_json_text(f, port->module->id, SIZE_MAX)) {
    return false;
  }
  if (std::fprintf(f,
                   "\",\n  \"module_version\": %u,\n  \"active\": %s,\n  \"headless\": %s,\n"
                   "  \"input_events\": %llu,\n  \"updates\": %llu,\n  \"renders\": %llu,\n"
                   "  \"last_command_count\": %llu,\n  \"input_captured\": %s,\n  \"extensions\": [",
                   port->module->version, flag(s.active), flag(s.headless),
                   static_cast<unsigned long long>(s.input_events), static_cast<unsigned long long>(s.updates),
                   static_cast<unsigned long long>(s.renders), static_cast<unsigned long long>(s.last_command_count),
                   flag(s.input_captured)) < 0) {
    return false;
  }
  for (uint64_t i = 0; i < port->active_extensions; ++i) {
    const GBPortModuleDescriptor* ext = port->extensions[i];
    if (std::fprintf(f, "%s{\"id\":\"", i ? "," : "") < 0 || !write_json_text(f, ext->id, SIZE_MAX) ||
        std::fprintf(f, "\",\"version\":%u,\"priority\":%u}", ext->version, ext->priority) < 0) {
      return false;
    }
  }
  const GBPortFrame& frame = port->last_frame;
  if (std::fprintf(f, "],\n  \"frame\": {\n    \"canvas_width\": %u,\n    \"canvas_height\": %u,\n    \"commands\": [\n",
                   static_cast<uint32_t>(frame.width), static_cast<uint32_t>(frame.height)) < 0) {
    return false;
  }
  // Bounds the loop by the item array's capacity, whatever the count says.
  const uint64_t count = std::min<uint64_t>(frame.item_count, GB_PORT_FRAME_MAX_ITEMS);
  for (uint64_t i = 0; i < count; ++i) {
    const GBPortFrameItem& item = frame.items[i];
    if (std::fprintf(f, "      {\"type\":\"%s\",\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d,\"color_rgba\":%u",
                     item.type == GB_PORT_ITEM_PANEL ? "panel" : "text", item.x, item.y, item.w, item.h,
                     item.color) < 0) {
      return false;
    }
    if (item.type == GB_PORT_ITEM_TEXT &&
        (std::fputs(",\"text\":\"", f) == EOF || !write_json_text(f, item.text, sizeof item.text) ||
         std::fputc('"', f) == EOF)) {
      return false;
    }
    // The comma goes after every command but the last: with 3 commands, those at index 0 and 1 get
    // one.
    if (std::fprintf(f, "}%s\n", i + 1 < count ? "," : "") < 0) return false;
  }
  return std::fputs("    ]\n  }\n}\n", f) != EOF;
}

}  // namespace

extern "C" {

int gbrt_port_attach(GBContext* ctx, const GBPortModuleDescriptor* module, const GBPortBinding* binding,
                     const GBPortHostDescriptor* host) {
  if (!ctx || !module || !binding || !host || !module->id || !module->rom_sha256_hex || !binding->owner ||
      !binding->owner_data || !binding->rom_sha256_hex || !ctx->rom) {
    return GB_PORT_INVALID_ARGUMENT;
  }
  // One port per context. This also refuses an attach made from a deactivate callback, because the
  // old port is unpublished only after those callbacks.
  if (ctx->port_state) return GB_PORT_ALREADY_ATTACHED;
  if (module->abi != GB_PORT_ABI || binding->abi != GB_PORT_ABI || host->abi != GB_PORT_ABI) {
    return GB_PORT_ABI_MISMATCH;
  }
  // Cheap comparisons come first; the hash over the whole image runs only when sizes and digest
  // texts agree. Module and binding digests are compared letter for letter, so they must share the
  // same case.
  if (binding->rom_size != module->rom_size || binding->rom_size != ctx->rom_size ||
      std::strcmp(module->rom_sha256_hex, binding->rom_sha256_hex) != 0 ||
      !gbrt_sha256_matches_hex(ctx->rom, ctx->rom_size, module->rom_sha256_hex)) {
    return GB_PORT_ROM_MISMATCH;
  }

  // The zeroed block supplies the digest's terminator, the counters' start values and the null
  // services in the extension api.
  auto* port = static_cast<GBPortState*>(std::calloc(1, sizeof(GBPortState)));
  if (!port) return GB_PORT_ATTACH_FAILED;
  port->context = ctx;
  port->module = module;
  // The digest matched, so it is exactly 64 characters.
  std::memcpy(port->rom_sha256_hex, binding->rom_sha256_hex, 64);
  port->binding = *binding;
  port->binding.rom_sha256_hex = port->rom_sha256_hex;
  port->host = *host;
  if (!port->host.log) port->host.log = default_log;
  if (gbrt_semantic_reader_init_live(&port->reader, ctx, port->rom_sha256_hex) != 0) {
    std::free(port);
    return GB_PORT_ATTACH_FAILED;
  }

  GBPortHostApi& api = port->module_api;
  api.abi = GB_PORT_ABI;
  api.headless = port->host.headless;
  api.binding = &port->binding;
  api.reader = &port->reader;
  api.host_user = port->host.user;
  api.log = port->host.log;
  // Copied at this point on purpose: the edit, configuration and capture services are filled in
  // below for the module alone. Moving the copy down would hand them to extensions too.
  port->extension_api = api;
  api.edit_context = port;
  api.edit = run_semantic_edit;
  // This and the service pointer aim into the context itself, not at copies, so callbacks see its
  // current values.
  api.applied_configuration = &ctx->config.host_configuration;
  api.service = &ctx->host_configuration_service;
  api.apply_context = port;
  api.apply = apply_host_configuration;
  api.capture_context = port;
  api.set_capture = set_input_capture;
  port->status.active = true;
  port->status.headless = port->host.headless;

  // Published before activation, so port calls and a detach made from inside `activate` find the
  // port.
  ctx->port_state = port;
  port->calls = 1;  // this call, across the callbacks
  const bool activated = !module->activate || module->activate(module->user, &port->module_api);
  // A detach during activation has already run the deactivate callbacks and unpublished the port;
  // only this call's hold is left to give back.
  if (port->closing) {
    release(port);
    return GB_PORT_ATTACH_FAILED;
  }
  // A module that refuses activation gets no deactivate. Nested calls have all returned by now, so
  // the hold taken above is the last one and the block can be freed directly.
  if (!activated) {
    unpublish(port);
    std::free(port);
    return GB_PORT_ATTACH_FAILED;
  }
  for (uint64_t i = 0; i < port->status.extension_count && i < GB_PORT_MAX_EXTENSIONS; ++i) {
    const GBPortModuleDescriptor* ext = port->extensions[i];
    const bool ok = !ext->activate || ext->activate(ext->user, &port->extension_api);
    if (port->closing) {
      release(port);
      return GB_PORT_ATTACH_FAILED;
    }
    if (!ok) {
      port->closing = true;  // nested detaches and port calls stand aside
      // If the third extension fails, the count is 2, so indices 1 and 0 are deactivated and then
      // the module. The failed one is not called again.
      deactivate_extensions(port);
      if (module->deactivate) module->deactivate(module->user, &port->module_api);
      unpublish(port);
      release(port);
      return GB_PORT_ATTACH_FAILED;
    }
    port->active_extensions += 1;
    log_line(port, GB_PORT_LOG_INFO, ext->id, "extension activated");
    // Logging may have detached the port, so this is checked again before the next extension is
    // touched.
    if (port->closing) {
      release(port);
      return GB_PORT_ATTACH_FAILED;
    }
  }
  log_line(port, GB_PORT_LOG_INFO, module->id, "module activated");
  const bool detached = port->closing;
  release(port);
  return detached ? GB_PORT_ATTACH_FAILED : GB_PORT_OK;
}

void gbrt_port_detach(GBContext* ctx) {
  if (!ctx || !ctx->port_state || ctx->port_state->closing) return;
  GBPortState* port = ctx->port_state;
  // Set before any callback, so a nested detach returns at once and the deactivate callbacks run
  // only once.
  port->closing = true;
  // Keeps the state alive through the callbacks and log lines below. With no outer call under way,
  // the release at the end frees it; otherwise the outermost call does.
  hold(port);
  deactivate_extensions(port);
  if (port->module->deactivate) port->module->deactivate(port->module->user, &port->module_api);
  log_line(port, GB_PORT_LOG_INFO, port->module->id, "module deactivated");
  unpublish(port);
  release(port);
}

int gbrt_port_input(GBContext* ctx, const GBPortInputEvent* event) {
  GBPortState* port = live_port(ctx);
  if (!port) return GB_PORT_NOT_ATTACHED;
  if (!event || event->type > GB_PORT_INPUT_TYPE_MAX) return GB_PORT_INVALID_ARGUMENT;
  // Counted before the callbacks, so a snapshot taken inside one includes this event. A refused
  // event is not counted.
  port->status.input_events += 1;
  hold(port);
  call_each(port, [&](const GBPortModuleDescriptor* d, const GBPortHostApi* api) {
    if (d->input) d->input(d->user, api, event);
  });
  return finish_call(port);
}

int gbrt_port_update(GBContext* ctx, uint64_t value, uint32_t amount) {
  GBPortState* port = live_port(ctx);
  if (!port) return GB_PORT_NOT_ATTACHED;
  port->status.updates += 1;
  hold(port);
  call_each(port, [&](const GBPortModuleDescriptor* d, const GBPortHostApi* api) {
    if (d->update) d->update(d->user, api, value, amount);
  });
  return finish_call(port);
}

int gbrt_port_render(GBContext* ctx, int32_t width, int32_t height) {
  GBPortState* port = live_port(ctx);
  if (!port) return GB_PORT_NOT_ATTACHED;
  if (width == 0 || height == 0) return GB_PORT_INVALID_ARGUMENT;
  // Each call draws into a frame of its own: a callback may render again.
  GBPortFrame frame{};
  frame.kind = GB_PORT_FRAME_KIND;
  frame.width = width;
  frame.height = height;
  hold(port);
  call_each(port, [&](const GBPortModuleDescriptor* d, const GBPortHostApi* api) {
    if (d->render) d->render(d->user, api, &frame);
  });
  // A port detached while drawing delivers no picture: the counters, the kept frame and the host
  // stay untouched.
  if (port->closing) return finish_call(port);
  // A module may have set the count itself.
  frame.item_count = std::min<uint64_t>(frame.item_count, GB_PORT_FRAME_MAX_ITEMS);
  port->status.renders += 1;
  port->status.last_command_count = frame.item_count;
  // Stored only when complete. If a callback rendered again, the inner frame is stored first and
  // this outer one replaces it.
  port->last_frame = frame;
  // The host gets a pointer into the port state, so the hold must last until it returns.
  if (port->host.frame) port->host.frame(port->host.user, &port->last_frame);
  release(port);
  return GB_PORT_OK;
}

// Reads the state even while the port is closing, so a deactivate callback can still see the
// counters.
GBPortSnapshot* gbrt_port_snapshot(GBPortSnapshot* out, GBContext* ctx) {
  if (!out) return out;
  *out = (ctx && ctx->port_state) ? ctx->port_state->status : GBPortSnapshot{};
  return out;
}

bool gbrt_port_write_state_json(GBContext* ctx, const char* path) {
  if (!ctx || !ctx->port_state || !path || !*path) return false;
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const bool written = write_state(f, ctx->port_state);
  // Closed whether or not the writing succeeded. Buffered bytes may fail only when flushed here,
  // so the close result counts too.
  const bool closed = std::fclose(f) == 0;
  return written && closed;
}

int gbrt_port_frame_panel(GBPortFrame* frame, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
  if (!frame || frame->kind != GB_PORT_FRAME_KIND || w <= 0 || h <= 0 ||
      frame->item_count >= GB_PORT_FRAME_MAX_ITEMS) {
    return 0;
  }
  GBPortFrameItem& item = frame->items[frame->item_count++];
  // Clears the slot first, so fields a panel does not set, the text among them, are zero.
  item = GBPortFrameItem{};
  item.type = GB_PORT_ITEM_PANEL;
  item.x = x;
  item.y = y;
  item.w = w;
  item.h = h;
  item.color = color;
  return 1;
}

bool gbrt_port_frame_text(GBPortFrame* frame, int32_t x, int32_t y, uint32_t color, const char* text) {
  if (!frame || frame->kind != GB_PORT_FRAME_KIND || !text || frame->item_count >= GB_PORT_FRAME_MAX_ITEMS) {
    return false;
  }
  GBPortFrameItem& item = frame->items[frame->item_count++];
  item = GBPortFrameItem{};
  item.type = GB_PORT_ITEM_TEXT;
  item.x = x;
  item.y = y;
  item.color = color;
  // A 200-byte text gives a length of 127: bytes 0 to 126 are copied and byte 127 keeps the zero
  // from the clearing above, which ends the string.
  std::memcpy(item.text, text, strnlen(text, sizeof item.text - 1));
  return true;
}

}  // extern "C"
