// Stand-in until the context code lands; delete then.
#include "runtime/gbrt.h"
extern "C" __attribute__((weak)) void gb_audio_callback(GBContext* ctx, int16_t left, int16_t right) {
  if (ctx && ctx->callbacks.audio_sample) ctx->callbacks.audio_sample(ctx, left, right);
}
