// gbrun's side of port modules and presentation captures: a module is a
// shared object exporting gb_port_module_descriptor, attached only to the
// image it names; it gets the input script's d-pad and A/B presses while it
// holds input, an update and a 160x144 render after every frame.
#pragma once
#include <cstdint>
#include <string>

#include "extensions/gbrt_port.h"
#include "runtime/gbrt.h"

struct GbrunPort {
    void* library = nullptr;
    std::string path;  // the image path, handed to the module through the binding
    char rom_sha256_hex[65] = {};
    GBPortBinding binding{};
    GBPortHostDescriptor host{};
    GBPortFrame last_frame{};  // as the module last rendered it
    bool rendered = false;
};

// Loads the module and attaches it to `ctx`. On failure returns false with
// the reason in `error` and nothing attached (the library is closed again).
bool gbrun_port_open(GbrunPort* port, const std::string& module_path, const std::string& image_path, GBContext* ctx,
                     std::string* error);
// Unloads the library: only once the context, whose destruction runs the
// module's deactivate, is gone.
void gbrun_port_close(GbrunPort* port);

// While the module holds input, sends it the presses new in `now` (against
// `previous`; {d-pad, buttons}, active low) and returns true: the game then
// sees nothing of them.
bool gbrun_port_hand_off(GBContext* ctx, const uint8_t previous[2], const uint8_t now[2]);

// After a frame: the module's update (frame number, cycles run) and render.
void gbrun_port_after_frame(GBContext* ctx, uint64_t frame, uint32_t cycles);

// Writes the presentation capture of the last frame: an empty scene of mode 0
// and the module's last frame, or an empty 160x144 one without it.
bool gbrun_write_capture(GBContext* ctx, const GbrunPort* port, const std::string& path, std::string* error);
