// Stand-in for the port-module interface until its own module lands: no
// module is ever attached. Delete this file when the real definitions arrive.
#include "runtime/gbrt.h"

__attribute__((weak)) void gbrt_port_detach(GBContext* ctx) {
  if (ctx) ctx->port_state = nullptr;
}
