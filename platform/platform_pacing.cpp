// Frame pacing: each presented frame waits for its deadline on the
// performance counter, scaled by the speed setting, fast forward and max speed.
#include <algorithm>

#include "audio/audio_stats.h"
#include "platform/host_calls_out.h"
#include "platform/host_internal.h"
#include "platform/middle_frames.h"
#include "platform/platform_audio.h"

// Holds emulation to real time by giving each frame a deadline one period after the previous one
// and waiting for it. gb_platform_vsync drives this: it gathers speed and audio state, has
// pacing_plan advance the deadline, presents a delayed real frame if one is pending, waits, and
// then checks whether the chain has fallen too far behind. s_pacing carries the deadline and the
// division remainder between calls, so pacing_plan should run once per frame.
int g_speed_percent = 100;
bool g_fast_forward_active = false;
bool g_max_speed_mode = false;
uint32_t g_timing_frame_count = 0;
double g_timing_vsync_total = 0.0;
double g_last_vsync_end_ms = 0.0;

namespace {
constexpr uint32_t kFrameCycles = 70224;
GBPacingState s_pacing = {};

double counter_ms(uint64_t counter, uint64_t frequency) {
  // A zero frequency gives 0 instead of a division by zero.
  return frequency ? static_cast<double>(counter) * 1000.0 / static_cast<double>(frequency) : 0.0;
}

// Sleeps while more than 4 ms remain, then naps 1 ms, then spins the last 1.5 ms.
void wait_until(uint64_t target, uint64_t frequency) {
  if (frequency == 0) return;
  for (;;) {
    const uint64_t now = SDL_GetPerformanceCounter();
    if (now >= target) return;
    const uint64_t us = (target - now) * 1000000ull / frequency;
    if (us > 4000) {
      // Wakes 2 ms early because SDL_Delay may oversleep: with 10 ms left it sleeps 8, and the
      // loop measures again.
      SDL_Delay(static_cast<Uint32>(us / 1000 - 2));
    } else if (us > 1500) {
      SDL_Delay(1);
    } else {
      while (SDL_GetPerformanceCounter() < target) {
      }
      return;
    }
  }
}
// The real frame half a period after the middle picture that stood in for it.
void present_real_frame(uint64_t t0, uint64_t frequency, const GBPacingPlan& pacing) {
  g_ip_pending_main = false;
  GBDelayedPresentInputs in;
  in.t0 = t0;
  in.deadline = pacing.deadline;
  in.period = pacing.period;
  in.frequency = frequency;
  in.last_present = g_ip_last_present;
  in.present_ms = g_last_timing.present_ms;
  in.present_avg_ms = g_ip_present_avg_ms;
  in.ring_below_low = !pacing.may_sleep;
  const GBDelayedPresentPlan plan = delayed_present_plan(in);
  g_ip_last_gap_ms = plan.gap_ms;
  g_ip_present_avg_ms = plan.present_avg_ms;
  if (plan.wait) wait_until(plan.target, frequency);

  // Skips the draw when the texture is gone, about to be reset or at an outdated scale. Lateness
  // is still recorded below.
  if (g_texture && !g_renderer_reset_pending && g_texture_scale == required_texture_scale()) {
    const bool wide = g_widescreen_mode && g_last_guest_widescreen_framebuffer_valid;
    g_ip_mid_draw = true;
    render_frame_internal(wide ? g_last_guest_widescreen_framebuffer : g_last_guest_framebuffer, false, wide, false);
    g_ip_mid_draw = false;
    const uint32_t ticks = SDL_GetTicks();
    // The unsigned difference stays correct when the tick counter wraps. A new window starts at 1
    // because it already counts this frame.
    if (ticks - g_ip_mid_window_start > 999) {
      g_ip_mid_window_start = ticks;
      g_ip_mid_per_s = g_ip_mid_count;
      g_ip_mid_count = 1;
    } else {
      g_ip_mid_count += 1;
    }
  }
  delayed_present_lateness(SDL_GetPerformanceCounter(), pacing.deadline, pacing.period, g_ip_late_streak,
                           g_ip_cooldown);
}
}  // namespace

int effective_speed_percent() {
  if (g_max_speed_mode) return 500;
  int s = g_speed_percent <= 0 ? 100 : g_speed_percent;
  // Fast forward is a minimum of 250 %, so a setting of 300 stays at 300.
  if (g_fast_forward_active && s < 250) s = 250;
  return s;
}

// Converts guest cycles to counter ticks at 2^22 cycles per second. At 100 %, 70224 cycles on a 10
// MHz counter give 167427 ticks, and the fraction is carried to the next frame so that rounding
// does not drift. speed_percent must be above zero.
uint64_t frame_period_ticks(uint64_t& remainder, uint32_t cycles, uint64_t frequency, int speed_percent) {
  if (cycles == 0) cycles = kFrameCycles;
  const unsigned __int128 n =
      static_cast<unsigned __int128>(remainder) + static_cast<unsigned __int128>(cycles) * frequency * 100u;
  const unsigned __int128 d = static_cast<unsigned __int128>(speed_percent) << 22;
  uint64_t period = static_cast<uint64_t>(n / d);
  remainder = static_cast<uint64_t>(n % d);
  return period < 1 ? 1 : period;
}

void reset_pacing_state() {
  s_pacing = {};
  g_timing_frame_count = 0;
  g_timing_vsync_total = 0.0;
  g_last_vsync_end_ms = 0.0;
}

GBPacingPlan pacing_plan(GBPacingState& state, const GBPacingInputs& in) {
  GBPacingPlan plan;
  plan.period = frame_period_ticks(state.remainder, in.cycles, in.frequency, in.speed_percent);
  if (in.rate_control && in.output_runs) {
    // Follow the audio device's clock as the rate controller asks.
    const double paced = (static_cast<double>(in.pace_ppm) / 1000000.0 + 1.0) * static_cast<double>(plan.period);
    // A pace of 1000 ppm turns a period of 167427 into 167594.
    plan.period = paced < 1.0 ? 1 : static_cast<uint64_t>(paced);
  }
  // Builds on the last deadline rather than on now, so a slightly late frame does not push back
  // those after it. Zero means there is no chain yet.
  state.next_frame_time = (state.next_frame_time ? state.next_frame_time : in.now) + plan.period;
  plan.may_sleep = true;
  if (in.output_runs && in.audio_started) {
    // With the ring below its low mark the frame does not wait, so new audio arrives sooner.
    plan.may_sleep = in.ring_fill >= in.low_watermark;
    if (in.ring_fill > in.start_threshold + in.start_threshold / 4 && !in.rate_control) {
      // Let the device drain a too-full ring: stretch this frame by 2 %.
      state.next_frame_time += plan.period / 50;
    }
  }
  plan.deadline = state.next_frame_time;
  return plan;
}

// Expects a time read after the wait. Up to six periods of delay are kept and caught up by shorter
// waits.
void pacing_resync_after(GBPacingState& state, uint64_t now, const GBPacingPlan& plan) {
  if (now > plan.deadline + 6 * plan.period) {
    // Far behind (a stall): start a new chain instead of catching up.
    state.next_frame_time = now;
    state.remainder = 0;
  }
}

GBDelayedPresentPlan delayed_present_plan(const GBDelayedPresentInputs& in) {
  GBDelayedPresentPlan plan = {};
  // Without a counter frequency there is no time to measure or wait for.
  if (in.frequency > 0 && in.t0 < in.deadline) {
    plan.gap_ms = static_cast<double>(in.deadline - in.t0) * 1000.0 / static_cast<double>(in.frequency);
  }
  // Moving average: 1.0 ms followed by an 11 ms present gives 2.0, enough to stop the waiting
  // below.
  plan.present_avg_ms = 0.9 * in.present_avg_ms + 0.1 * in.present_ms;
  // Presents that take long are waiting for the display: waiting as well
  // would make the real frame late. So would a starving audio ring.
  if (in.frequency > 0 && plan.present_avg_ms <= 1.5 && !in.ring_below_low) {
    plan.wait = true;
    // Aims half a period after the last present, but no later than a sixteenth before the
    // deadline. With period 160, last present 1000 and deadline 1150 that is min(1080, 1140) =
    // 1080.
    plan.target = std::min(in.last_present + in.period / 2, in.deadline - in.period / 16);
  }
  return plan;
}

// Three frames in a row, each over half a period late, start a cooldown of 120; one that is on
// time resets the streak.
void delayed_present_lateness(uint64_t now, uint64_t deadline, uint64_t period, int& late_streak, int& cooldown) {
  if (now > deadline + period / 2) {
    if (++late_streak > 2) {
      cooldown = 120;
      late_streak = 0;
    }
  } else {
    late_streak = 0;
  }
}

GBPacingInputs pacing_inputs_now(uint64_t now, uint64_t frequency, uint32_t cycles) {
  GBPacingInputs in;
  in.now = now;
  in.frequency = frequency;
  in.cycles = cycles;
  in.speed_percent = effective_speed_percent();
  in.rate_control = g_audio_rate_control.load(std::memory_order_relaxed);
  in.output_runs = audio_output_running();
  in.audio_started = g_audio_started;
  in.pace_ppm = g_audio_pace_ppm.load(std::memory_order_relaxed);
  in.ring_fill = audio_ring_fill();
  in.low_watermark = g_audio_low_watermark;
  in.start_threshold = g_audio_start_threshold;
  return in;
}

void gb_platform_vsync(uint32_t cycles) {
  if (cycles == 0) cycles = kFrameCycles;
  // Returns without touching s_pacing. After a long suspension the old deadline lies far back, and
  // pacing_resync_after starts a new chain.
  if (g_benchmark_mode || g_app_suspended) {
    g_last_timing.vsync_wait_ms = 0.0;
    g_last_timing.cycles = cycles;
    return;
  }
  const uint64_t f = SDL_GetPerformanceFrequency();
  const uint64_t t0 = SDL_GetPerformanceCounter();
  const double start_ms = counter_ms(t0, f);
  const GBPacingPlan plan = pacing_plan(s_pacing, pacing_inputs_now(t0, f, cycles));

  uint64_t now = t0;
  if (g_ip_pending_main) {
    present_real_frame(t0, f, plan);
    // Presenting takes time, so the clock is read again before deciding whether to wait.
    now = SDL_GetPerformanceCounter();
  }
  if (now < plan.deadline && plan.may_sleep) {
    wait_until(plan.deadline, f);
    now = SDL_GetPerformanceCounter();
  }
  pacing_resync_after(s_pacing, now, plan);

  update_audio_stats_from_ring();
  audio_stats_tick(SDL_GetTicks64());
  g_last_timing.cycles = cycles;
  const double elapsed = counter_ms(SDL_GetPerformanceCounter(), f) - start_ms;
  g_timing_frame_count += 1;
  g_last_timing.vsync_wait_ms = elapsed;
  g_timing_vsync_total += elapsed;
  g_last_vsync_end_ms = counter_ms(SDL_GetPerformanceCounter(), f);
}
