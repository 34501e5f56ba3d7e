// Middle frames (the 120 fps mode): each new frame is first shown as a
// picture half-way between the previous frame and this one (background
// lines half-way back along their scroll change, sprites half-way back along
// their movement), and the pacer presents the real frame half a period later.
//
// The capture and the decision are pure functions over plain inputs; the
// host statics below and the SDL drawing live in platform/middle_frames.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ppu/ppu_native.h"

struct SDL_Texture;

constexpr int kMidLines = 144;
constexpr int kMidSprites = 40;
constexpr int kMidMaxBaseWidth = 256;
// Sprites and lines that moved more than this many pixels are taken as new.
constexpr int kMidMaxMove = 6;

// ---- Capture of one frame -------------------------------------------------
struct GBMidSprite {
  uint8_t valid;
  int32_t x, y;  // base coordinates of the top-left corner
  int32_t height;  // 8 or 16; the width is always 8
  int32_t move_x, move_y;  // since the previous frame
};

struct GBMidCaptureInputs {
  const uint8_t* oam;       // 160 bytes of this frame
  const uint8_t* oam_prev;  // 160 bytes of the previous frame
  const uint8_t* vram;      // 16 KiB, or null: no sprites
  bool cgb_banks;           // attribute bit 3 selects VRAM bank 1
  uint8_t lcdc;             // the LCDC register, used when there are no line snapshots
  const PPUNativeLineState* lines;       // 144 of this frame, or null
  const PPUNativeLineState* lines_prev;  // 144 of the previous frame, or null
  bool have_prev;           // the previous capture is usable
  int base_width;           // 160 or 256
  int xmin, xmax;           // base columns of the game area
};

// Where a capture goes: the host's statics, or a test's own arrays.
struct GBMidCapture {
  uint8_t* owner;      // kMidMaxBaseWidth x 144: owning sprite (OAM index + 1, 0 none), rows of base_width
  GBMidSprite* spr;    // 40
  int8_t* line_step_x;  // 144: background scroll change since the previous frame
  int8_t* line_step_y;  // 144
};

// Fills `out` whole: sprite owners and moves, then per-line scroll changes.
void ip_capture_frame(const GBMidCaptureInputs& in, const GBMidCapture& out);

struct GBMidBox {
  int x0, y0, x1, y1;  // base pixels, [x0, x1) x [y0, y1); empty when x0 >= x1 or y0 >= y1
};
// Union of the valid sprites, each clipped to [xmin, xmax) x [0, 144).
GBMidBox ip_sprite_box(const GBMidCapture& capture, int xmin, int xmax);
// One sprite's rectangle clipped as the box is.
GBMidBox ip_sprite_rect(const GBMidSprite& sprite, int xmin, int xmax);

// Inside `box` (scaled by s), each run of owned base pixels of a row is
// painted from its neighbours: the left half in the colour just left of the
// run, the right half in the colour just right of it (the other one when a
// side is outside the picture, opaque black when both are).
void ip_fill_holes(uint32_t* pixels, int pitch_pixels, int width, const GBMidCapture& capture, int base_width,
                   int scale, const GBMidBox& box);

// ---- Whether this new frame gets a middle picture ---------------------------
enum GBMidSkip : int {
  GB_MID_SKIP_NO_FRAME = 0,  // "sem quadro": nothing counts here
  GB_MID_SKIP_NO_PREVIOUS = 1,
  GB_MID_SKIP_AUDIO = 2,
  GB_MID_SKIP_OFF = 3,
  GB_MID_SKIP_NO_TIME = 4,
  GB_MID_USE = -1,
};

struct GBMidDecisionInputs {
  bool have_prev;
  bool have_layers;  // a renderer and both layer textures
  bool benchmark;
  bool suspended;
  int speed_percent;  // the setting; 0 or less counts as 100
  bool max_speed;
  bool fast_forward;
  int refresh_hz;  // 0: not reported
  bool vsync;
  bool audio_runs;  // output runs and has started
  uint32_t ring_fill;
  uint32_t low_watermark;
};
// The counter to add to, or GB_MID_USE. A running cooldown is used up by one.
GBMidSkip ip_decide(const GBMidDecisionInputs& in, int& cooldown);

// ---- Host state -----------------------------------------------------------
extern int g_fps_mode;  // 1: middle frames ("display.fps_mode")

extern uint8_t g_ip_oam_cur[160];
extern uint8_t g_ip_oam_prev[160];
extern PPUNativeLineState g_ip_lines_cur[kMidLines];
extern PPUNativeLineState g_ip_lines_prev[kMidLines];
extern bool g_ip_lines_ok_cur;
extern bool g_ip_lines_ok_prev;
extern uint8_t g_ip_owner[kMidMaxBaseWidth * kMidLines];
extern GBMidSprite g_ip_spr[kMidSprites];
extern int8_t g_ip_line_step_x[kMidLines];
extern int8_t g_ip_line_step_y[kMidLines];
extern int32_t g_ip_base_w;
extern int32_t g_ip_scale;
extern bool g_ip_black_fill;
extern int32_t g_ip_xmin;
extern int32_t g_ip_xmax;
extern std::vector<uint32_t> g_ip_comp;
extern std::vector<uint32_t> g_ip_obj;
extern SDL_Texture* g_ip_tex_bg;
extern SDL_Texture* g_ip_tex_obj;
extern int32_t g_ip_tex_w;
extern int32_t g_ip_tex_h;

extern bool g_ip_valid;
extern bool g_ip_prev_valid;
extern bool g_ip_have_prev;
extern bool g_ip_use_mid;
extern bool g_ip_tex_stale;
extern bool g_ip_pending_main;
extern bool g_ip_mid_draw;
extern float g_ip_draw_t;

extern uint32_t g_ip_skip_count[5];
extern uint32_t g_ip_skip_shown[5];
extern uint32_t g_ip_skip_window_start;
extern int g_ip_refresh_hz;
extern uint32_t g_ip_refresh_checked;
extern int g_ip_cooldown;
extern uint32_t g_ip_missed;
extern uint32_t g_ip_missed_shown;
extern uint32_t g_ip_missed_window;
extern uint64_t g_ip_prev_present;
extern double g_ip_last_gap_ms;
extern double g_ip_present_avg_ms;
extern uint32_t g_ip_mid_per_s;
// Written by the pacer.
extern uint64_t g_ip_last_present;
extern uint32_t g_ip_mid_window_start;
extern uint32_t g_ip_mid_count;
extern int g_ip_late_streak;

// Where the capture reads this frame's line snapshots: the native renderer's
// table while it draws (mode 1 or 2), else none. Tests point it elsewhere.
extern const PPUNativeLineState* (*g_ip_line_source)();

// ---- Operations -------------------------------------------------------------
// Called once per new frame in the 120 fps mode with the locked main texture,
// after the frame was composed into g_ip_comp and filtered.
void ip_finish_capture(void* tex_pixels, int tex_pitch, int width, int height, int scale, int base_width,
                       bool painted_sides);
// Draws the layers into the game viewport at position g_ip_draw_t (-0.5 the
// middle picture, 0 the real frame); without layers, the main texture.
void ip_draw_mid();
// The status line for the menu and the overlay, cut to `size` bytes.
void ip_skip_text(char* buf, size_t size);
// After a present in the 120 fps mode: counts presents that missed a refresh.
void ip_note_present(uint64_t counter, uint64_t frequency, uint32_t ticks_ms);
// Ends every chain: the next new frame has no previous capture.
void ip_reset_captures();
void ip_release_layers();
// Monitor refresh rate of the window's display, asked at most once a second.
int ip_refresh_rate(uint32_t ticks_ms);
