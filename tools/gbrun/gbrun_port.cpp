/*
 * Loads a port module from a shared object, attaches it to a context, passes it input and frame
 * calls, and writes a presentation capture to disk. gbrun_port_open fills the GbrunPort with the
 * library handle, binding and host descriptor; rendered frames come back through keep_frame, which
 * stores the latest one there for gbrun_write_capture. Binding and host point into the GbrunPort,
 * so it has to stay at one address while the module is attached.
 */
#include "tools/gbrun/gbrun_port.h"

#include <dlfcn.h>

#include <cstdio>
#include <memory>

#include "extensions/gbrt_presentation.h"
#include "runtime/gbrt_hash.h"

namespace {

const char* attach_reason(int status) {
    switch (status) {
        case GB_PORT_INVALID_ARGUMENT: return "its descriptor lacks an id or an image digest";
        case GB_PORT_ABI_MISMATCH: return "it was built for another port ABI";
        case GB_PORT_ROM_MISMATCH: return "it was built for another image (size or SHA-256 differ)";
        case GB_PORT_ALREADY_ATTACHED: return "a module is already attached";
        case GB_PORT_ATTACH_FAILED: return "its activation failed";
        default: return "unknown status";
    }
}

const char* capture_reason(int status) {
    switch (status) {
        case GB_PRESENTATION_INVALID_ARGUMENT: return "invalid argument";
        case GB_PRESENTATION_WRONG_KIND: return "wrong record kind";
        case GB_PRESENTATION_MISMATCH: return "the image changed";
        case GB_PRESENTATION_MID_FRAME: return "no frame completed (the LCD is off or the run was too short)";
        case GB_PRESENTATION_INVALID_SCENE: return "invalid scene";
        case GB_PRESENTATION_INVALID_FRAME: return "invalid port frame";
        default: return "unknown status";
    }
}

int keep_frame(void* user, const GBPortFrame* frame) {
    auto* port = static_cast<GbrunPort*>(user);
    // Copied by value, so the frame outlasts the callback; each new one replaces the one before.
    port->last_frame = *frame;
    port->rendered = true;
    return 1;
}

}  // namespace

bool gbrun_port_open(GbrunPort* port, const std::string& module_path, const std::string& image_path, GBContext* ctx,
                     std::string* error) {
    // A path without a slash would be looked up in the library folders.
    const std::string open_path = module_path.find('/') == std::string::npos ? "./" + module_path : module_path;
    // RTLD_NOW resolves the module's functions at load, so a missing one fails here and not in
    // mid-run. RTLD_LOCAL keeps its symbols from serving libraries loaded later.
    port->library = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!port->library) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* why = dlerror();
        *error = "cannot load port module '" + module_path + "': " + (why ? why : "unknown error");
        return false;
    }
    // A missing symbol and a null descriptor end in the same failure; `entry` decides which
    // message is given.
    auto entry = reinterpret_cast<GBPortModuleDescriptorFn>(dlsym(port->library, kGBPortModuleEntry));
    const GBPortModuleDescriptor* module = entry ? entry() : nullptr;
    if (!module) {
        *error = "port module '" + module_path + "' " +
                 (entry ? "gave no descriptor" : std::string("exports no ") + kGBPortModuleEntry);
        gbrun_port_close(port);
        return false;
    }
    // Path and digest are stored in `port` before the binding takes pointers to them. Assigning
    // `path` again while attached could leave the binding's pointer dangling.
    port->path = image_path;
    gbrt_sha256_hex(ctx->rom, static_cast<size_t>(ctx->rom_size), port->rom_sha256_hex);
    // The binding's own pointers: the machine and the image path.
    port->binding = GBPortBinding{GB_PORT_ABI, ctx, port->path.c_str(), port->rom_sha256_hex, ctx->rom_size};
    // `port` goes in as the user pointer that keep_frame casts back.
    port->host = GBPortHostDescriptor{GB_PORT_ABI, true, port, nullptr, keep_frame};
    const int status = gbrt_port_attach(ctx, module, &port->binding, &port->host);
    if (status != GB_PORT_OK) {
        *error = "port module '" + module_path + "' refused: " + attach_reason(status);
        gbrun_port_close(port);
        return false;
    }
    return true;
}

void gbrun_port_close(GbrunPort* port) {
    // With the handle cleared afterwards, a second close, or one after a failed open, does
    // nothing.
    if (port->library) dlclose(port->library);
    port->library = nullptr;
}

bool gbrun_port_hand_off(GBContext* ctx, const uint8_t previous[2], const uint8_t now[2]) {
    GBPortSnapshot snapshot{};
    if (!gbrt_port_snapshot(&snapshot, ctx)->input_captured) return false;
    struct Forward {
        int group;  // 0 d-pad, 1 buttons
        uint8_t mask;
        uint32_t type;
    };
    // As the host forwards them: right, left, up, down, A, B.
    static const Forward kForward[] = {{0, 0x01, GB_PORT_INPUT_RIGHT}, {0, 0x02, GB_PORT_INPUT_LEFT},
                                       {0, 0x04, GB_PORT_INPUT_UP},    {0, 0x08, GB_PORT_INPUT_DOWN},
                                       {1, 0x01, GB_PORT_INPUT_A},     {1, 0x02, GB_PORT_INPUT_B}};
    for (const Forward& f : kForward) {
        // The lines are active low, so a set bit turning clear is a press: d-pad 0x0F followed by
        // 0x0E sends RIGHT once. A held key, clear in both, and a release send nothing.
        if ((previous[f.group] & f.mask) && !(now[f.group] & f.mask)) {
            const GBPortInputEvent event{f.type, true};
            gbrt_port_input(ctx, &event);
        }
    }
    // True even without a new press, since the module holds the input either way.
    return true;
}

void gbrun_port_after_frame(GBContext* ctx, uint64_t frame, uint32_t cycles) {
    // The update comes first, so the module renders after it has seen this frame.
    gbrt_port_update(ctx, frame, cycles);
    gbrt_port_render(ctx, 160, 144);
}

bool gbrun_write_capture(GBContext* ctx, const GbrunPort* port, const std::string& path, std::string* error) {
    char hash[65];
    gbrt_sha256_hex(ctx->rom, static_cast<size_t>(ctx->rom_size), hash);
    const GBPresentationSourceDescriptor descriptor{GB_PRESENTATION_KIND, hash, ctx->rom_size, 0};
    GBPresentationSource source{};
    int status = gbrt_presentation_source_init(&source, ctx, &descriptor);
    auto scene = std::make_unique<GBPresentationScene>();
    scene->kind = GB_PRESENTATION_KIND;
    auto empty = std::make_unique<GBPortFrame>();
    empty->kind = GB_PORT_FRAME_KIND;
    empty->width = 160;
    empty->height = 144;
    // `port` may be null, and `rendered` stays false until the module delivers a frame; both cases
    // use the empty frame.
    const GBPortFrame* frame = port && port->rendered ? &port->last_frame : empty.get();
    auto capture = std::make_unique<GBPresentationCapture>();
    // Skipped when the source could not be made, so the first failure's status picks the message.
    if (status == 0) status = gbrt_presentation_capture(&source, scene.get(), frame, capture.get());
    if (status != 0) {
        *error = std::string("no capture: ") + capture_reason(status);
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    // Written as one item of the full struct size, so a short write returns 0 and counts as a
    // failure.
    const bool written = f && std::fwrite(capture.get(), sizeof *capture, 1, f) == 1;
    // fclose can report that buffered bytes did not reach the file, so its result counts too.
    // Testing `f` first closes the file even after a failed write.
    if ((f && std::fclose(f) != 0) || !written) {
        *error = "cannot write '" + path + "'";
        return false;
    }
    return true;
}
