/*
 * Shows a window in which the player picks a ROM and a patch, checks each file against an expected
 * SHA-256 and hands both paths back once both match. run_imgui_launcher does the SDL and ImGui
 * setup, the event loop and the teardown, while a Launcher object keeps the state between frames.
 * Dropped and browsed files both end in FileSlot::set, which hashes the file and records the
 * status that the drawing code turns into text and colour. The drawing functions also report
 * clicks, so input is acted on while a frame is being built. While error_text is set, the cards
 * and the play button do not react.
 */
#include "app/launcher.h"

#include <SDL.h>
#include "platform/imgui_compat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <system_error>

#include "app/rom_patch.h"
#include "assets/embedded_assets.h"
#include "platform/host_internal.h"
#include "runtime/gbrt_hash.h"

#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#ifdef LAUNCHER_TEST_ROM_SHA256
// The launcher's own test program checks against its synthetic files.
#define KC_EXPECTED_ROM_SHA256 LAUNCHER_TEST_ROM_SHA256
#define KC_EXPECTED_PATCH_SHA256 LAUNCHER_TEST_PATCH_SHA256
#else
#include "app/rom_build_settings.h"
#define KC_EXPECTED_ROM_SHA256 KELVO_EXPECTED_ROM_SHA256
#define KC_EXPECTED_PATCH_SHA256 KELVO_EXPECTED_PATCH_SHA256
#endif

namespace fs = std::filesystem;

namespace {
// Both must be 64 lower-case hex digits, as calculate_file_sha256 produces them; with any other
// form digest_matches refuses every file and the play button stays off. The cards keep c_str()
// pointers into these strings, so they must not change while the launcher runs.
const std::string EXPECTED_ROM_SHA256 = KC_EXPECTED_ROM_SHA256;
const std::string EXPECTED_PATCH_SHA256 = KC_EXPECTED_PATCH_SHA256;

// The error_code overload turns a missing or unreachable path into false where the other one would
// throw.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A malformed expected digest must never match anything, not even an
// unreadable file's empty digest.
bool digest_matches(const std::string& actual, const std::string& expected) {
  if (expected.size() != 64 || actual.size() != 64) return false;
  for (char c : expected) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return actual == expected;
}

ImU32 rgba(int r, int g, int b, int a = 255) { return IM_COL32(r, g, b, a); }
// Replaces the alpha of c and does not scale it: a colour that was already translucent loses its
// old value. Rounding makes 0.5 come out as 128.
ImU32 with_alpha(ImU32 c, float a) {
  int alpha = int(std::clamp(a, 0.0f, 1.0f) * 255.0f + 0.5f);
  return (c & 0x00FFFFFFu) | (ImU32(alpha) << IM_COL32_A_SHIFT);
}

ImVec2 operator+(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

// Inclusive first/last pairs ended by 0. The two single characters are the bullet used in the card
// subtitles and the ellipsis added by ellipsize; without them the embedded fonts could not show
// either. ImGui keeps the pointer until the font atlas is built, so the array must be static.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x2022, 0x2022, 0x2026, 0x2026, 0};

// Soft shadow or glow: `layers` rounded rectangles, growing by `spread` each.
void draw_layers(ImDrawList* dl, ImVec2 a, ImVec2 b, float rounding, int layers, float spread,
                 float drop, ImU32 color, float strength, int divisor) {
  // Goes from the widest, faintest rectangle inwards, so the overlaps add up towards the edge of
  // the box. With 6 layers and divisor 7 the outermost gets 1/7 of strength and the innermost 6/7;
  // a divisor equal to layers would make the outermost invisible.
  for (int i = layers; i >= 1; --i) {
    float s = spread * float(i);
    float alpha = (1.0f - float(i) / float(divisor)) * strength;
    dl->AddRectFilled(ImVec2(a.x - s, a.y - s + drop), ImVec2(b.x + s, b.y + s + drop), with_alpha(color, alpha),
                      rounding + s);
  }
}

ImU32 status_color(int status) {
  switch (status) {
    case launcher::kValid: return rgba(74, 222, 128);
    case launcher::kInvalid:
    case launcher::kNotFound: return rgba(248, 113, 113);
    default: return rgba(255, 204, 0);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Hashing and paths

const uint32_t* const SHA256_Util::K = gbrt_sha256_round_constants;

SHA256_Util::SHA256_Util() : block_{}, fill_(0), bit_count_(0),
  state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void SHA256_Util::transform(uint32_t state[8], const uint8_t block[64]) { gbrt_sha256_compress(state, block); }

// Buffers bytes until a block of 64 is full, so callers may split the data anywhere. bit_count_
// covers only finished blocks; the bytes still waiting are counted by fill_.
void SHA256_Util::update(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    block_[fill_++] = data[i];
    if (fill_ == 64) {
      transform(state_, block_);
      bit_count_ += 512;
      fill_ = 0;
    }
  }
}

// Adds the SHA-256 padding through update itself: 0x80, zeros up to position 56, then the bit
// length in 8 big-endian bytes, which completes the block. With 60 bytes waiting, 0x80 is the
// 61st, the zeros run over into a second block, and that one holds the length. The object is used
// up afterwards, since the padding has become part of its state.
void SHA256_Util::final(uint8_t out[32]) {
  // Read before the padding goes in, because update would count the padding as data.
  uint64_t bits = bit_count_ + uint64_t(fill_) * 8;
  uint8_t pad = 0x80;
  update(&pad, 1);
  pad = 0;
  while (fill_ != 56) update(&pad, 1);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
  update(len, 8);
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = uint8_t(state_[i] >> 24);
    out[4 * i + 1] = uint8_t(state_[i] >> 16);
    out[4 * i + 2] = uint8_t(state_[i] >> 8);
    out[4 * i + 3] = uint8_t(state_[i]);
  }
}

// Returns lower-case hex, or an empty string when the path is no regular file or cannot be read.
// An empty file is not such a case: it has an ordinary digest of 64 digits.
std::string calculate_file_sha256(const fs::path& p) {
  if (!regular_file(p)) return "";
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  SHA256_Util sha;
  char buf[8192];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and sets the fail state, yet its bytes still count, so
    // the loop goes by gcount and not by the result of read.
    std::streamsize n = in.gcount();
    if (n > 0) sha.update(reinterpret_cast<const uint8_t*>(buf), size_t(n));
  }
  if (in.bad()) return "";
  uint8_t digest[32];
  sha.final(digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string path_to_utf8(const fs::path& p) { return kc_ti3_patch::path_to_utf8(p); }

namespace launcher {

// Scale from layout units to pixels. draw_frame sets it from the window size before anything is
// drawn, and the drawing functions read it from here.
float g_u = 1.0f;
// When set, called after each drawn frame with a view of the launcher's state.
std::function<void(const LauncherView&)> g_frame_hook;

// Takes over the path whatever the outcome, so the card can name a file that was refused. Hashing
// happens here and nowhere in the drawing code, so a file changed on disk is noticed only when set
// runs again. changed_at starts the border flash in draw_card.
int FileSlot::set(const fs::path& p, const std::string& expected, float now) {
  path = p;
  display_name = p.has_filename() ? path_to_utf8(p.filename()) : std::string();
  if (regular_file(p)) {
    status = digest_matches(calculate_file_sha256(p), expected) ? kValid : kInvalid;
  } else {
    status = kNotFound;
  }
  changed_at = now;
  return status;
}

const char* card_message(const CardSpec& spec, const FileSlot& slot) {
  switch (slot.status) {
    case kInvalid: return spec.mismatch_text;
    case kNotFound: return "File not found.";
    case kValid: return "Hash matches. All good!";
    default: return spec.hint;
  }
}

// Returns the slot index, 0 for the ROM and 1 for the patch. Content decides first, so a patch
// with a wrong extension still lands in its own slot. A file that matches neither goes by
// extension: "PATCH.IPS" gives 1 and everything else 0, where the card then shows the mismatch.
int classify_drop(const fs::path& p, const std::string& rom_sha256, const std::string& patch_sha256) {
  std::string digest = calculate_file_sha256(p);
  std::string ext = path_to_utf8(p.extension());
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (digest_matches(digest, patch_sha256)) return 1;
  if (digest_matches(digest, rom_sha256)) return 0;
  return ext == ".ips" ? 1 : 0;
}

// Fits a reference layout into the window and limits the factor to 1 to 1.35. A 960 x 760 window
// is landscape, giving min(760 / 484, 960 / 820) = 1.17. draw_frame repeats the 1.05 test for
// portrait, and the two must agree.
float ui_scale(float width, float height) {
  bool portrait = height > 1.05f * width;
  float ref_w = portrait ? 440.0f : 820.0f;
  float ref_h = portrait ? 720.0f : 484.0f;
  float u = std::min(height / ref_h, width / ref_w);
  if (u < 1.0f) u = 1.0f;
  if (u > 1.35f) u = 1.35f;
  return u;
}

// Blends the four bytes separately, alpha included. Clamping before the rounding keeps each result
// within 0 to 255, so no channel can spill into its neighbour; 0 to 255 at t = 0.5 gives 128.
uint32_t col_lerp(uint32_t a, uint32_t b, float t) {
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    float ca = float((a >> shift) & 0xFF), cb = float((b >> shift) & 0xFF);
    float c = ca + (cb - ca) * t;
    int ci = int(std::clamp(c, 0.0f, 255.0f) + 0.5f);
    out |= uint32_t(ci) << shift;
  }
  return out;
}

ImFont* add_embedded_font(const uint8_t* data, unsigned size, float px) {
  ImFontConfig cfg;
  // The font bytes are built into the program, so the atlas must not free them. This also makes
  // the const_cast below acceptable.
  cfg.FontDataOwnedByAtlas = false;
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<uint8_t*>(data), int(size), px, &cfg,
                                                    kGlyphRanges);
}

// Cuts whole characters off the end until text and dots fit. If not even the first character fits,
// the result is the dots alone, which may still be wider than max_width.
std::string ellipsize(ImFont* font, float size, const std::string& text, float max_width) {
  auto width = [&](const std::string& s) { return font->CalcTextSizeA(size, FLT_MAX, 0.0f, s.c_str()).x; };
  if (width(text) <= max_width) return text;
  const std::string dots = "\xE2\x80\xA6";
  std::string rest = text;
  while (!rest.empty()) {
    // Steps back over UTF-8 continuation bytes (binary 10xxxxxx) to the lead byte. A cut in the
    // middle of a character would leave an invalid sequence.
    size_t cut = rest.size() - 1;
    while (cut > 0 && (uint8_t(rest[cut]) & 0xC0) == 0x80) --cut;
    rest.erase(cut);
    if (width(rest + dots) <= max_width) break;
  }
  return rest + dots;
}

// Hover animation kept in ImGui's storage under "##anim" in the current id scope.
static float step_anim(bool towards_one, float speed) {
  // The value lives in the window's storage under an id that depends on the id stack, so each
  // PushID scope has its own. A speed of 10 takes 0.1 s from 0 to 1, whatever the frame rate.
  float* a = ImGui::GetStateStorage()->GetFloatRef(ImGui::GetID("##anim"), 0.0f);
  float dt = ImGui::GetIO().DeltaTime;
  *a = std::clamp(*a + (towards_one ? dt : -dt) * speed, 0.0f, 1.0f);
  return *a;
}

// Places an invisible ImGui item and reports its state; the caller paints. With enabled false the
// item still exists but reports nothing. With interactive false there is no item at all, and the
// hover animation runs back to 0.
HitResult hit_button(const char* id, ImVec2 pos, ImVec2 size, bool enabled, bool interactive) {
  HitResult r{false, false, false, 0.0f};
  ImGui::PushID(id);
  if (interactive) {
    ImGui::SetCursorScreenPos(pos);
    bool pressed = ImGui::InvisibleButton(id, size);
    r.clicked = pressed && enabled;
    r.held = ImGui::IsItemActive() && enabled;
    r.hovered = ImGui::IsItemHovered() && enabled;
    if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  r.anim = step_anim(r.hovered, 10.0f);
  ImGui::PopID();
  return r;
}

bool blue_button(ImDrawList* dl, const char* id, const char* label, ImVec2 pos, float height, const Fonts& fonts,
                 bool interactive) {
  const float u = g_u;
  float fs = 14.0f * u;
  ImVec2 ts = fonts.button->CalcTextSizeA(fs, FLT_MAX, 0.0f, label);
  ImVec2 size(ts.x + 34.0f * u, height);
  // The hit area stays at pos while the painted button rises. If it moved along, a pointer on the
  // lower edge would lose the button, and it would flicker.
  HitResult h = hit_button(id, pos, size, true, interactive);
  float lift = h.held ? 0.0f : u * h.anim;
  ImVec2 a(pos.x, pos.y - lift), b(pos.x + size.x, pos.y + size.y - lift);
  // Comes to 0.1375 at rest and 0.275 under full hover.
  float glow = (0.25f * h.anim + 0.25f) * 0.25f * 2.2f;
  draw_layers(dl, a, b, 8.0f * u, 4, 2.0f * u, 2.0f * u, rgba(37, 99, 235), glow, 5);
  ImU32 body = h.held ? rgba(29, 78, 216) : col_lerp(rgba(37, 99, 235), rgba(59, 130, 246), h.anim);
  dl->AddRectFilled(a, b, body, 8.0f * u);
  dl->AddRectFilled(a, ImVec2(b.x, a.y + size.y * 0.5f), rgba(255, 255, 255, 18), 8.0f * u,
                    ImDrawFlags_RoundCornersTop);
  dl->AddText(fonts.button, fs, ImVec2(a.x + (size.x - ts.x) * 0.5f, a.y + (size.y - ts.y) * 0.5f),
              rgba(255, 255, 255), label);
  return h.clicked;
}

// A tick for valid, a ring for pending and a cross for everything else, drawn inside a square of
// side box with its corner at o.
static void draw_badge_icon(ImDrawList* dl, ImVec2 o, float box, int status, ImU32 col, float u) {
  if (status == kValid) {
    ImVec2 pts[3] = {o + ImVec2(0, 0.55f * box), o + ImVec2(0.38f * box, 0.9f * box), o + ImVec2(box, 0.12f * box)};
    dl->AddPolyline(pts, 3, col, ImDrawFlags_None, 1.8f * u);
  } else if (status == kPending) {
    dl->AddCircle(o + ImVec2(box * 0.5f, box * 0.5f), 0.45f * box, col, 12, 1.6f * u);
  } else {
    dl->AddLine(o, o + ImVec2(box, box), col, 1.8f * u);
    dl->AddLine(o + ImVec2(box, 0), o + ImVec2(0, box), col, 1.8f * u);
  }
}

bool draw_card(ImDrawList* dl, ImVec2 pos, ImVec2 size, const CardSpec& spec, const FileSlot& slot,
               const Fonts& fonts, bool interactive, float now) {
  const float u = g_u;
  // The card's hover value sits one id level above that of its button, which pushes the same id
  // again, so the two animate separately.
  ImGui::PushID(spec.id);
  float hover = 0.0f;
  if (interactive) {
    hover = step_anim(ImGui::IsMouseHoveringRect(pos, pos + size), 8.0f);
  } else {
    // Reads the value without stepping it, so a card keeps its look while the error dialog is
    // open.
    hover = *ImGui::GetStateStorage()->GetFloatRef(ImGui::GetID("##anim"), 0.0f);
  }
  const float rounding = 14.0f * u;
  ImVec2 end = pos + size;
  draw_layers(dl, pos, end, rounding, 6, 3.0f * u, 6.0f * u, rgba(0, 0, 0), 0.55f / 6.0f * 2.2f, 7);
  dl->AddRectFilled(pos, end, col_lerp(rgba(22, 25, 37, 242), rgba(27, 30, 44, 246), hover), rounding);

  ImU32 sc = status_color(slot.status);
  // Runs from 0 to 1 in the 0.6 s after a status change. The border starts in the status colour at
  // twice its normal width and settles to the resting colour and single width.
  float f = std::clamp((now - slot.changed_at) / 0.6f, 0.0f, 1.0f);
  ImU32 rest = col_lerp(rgba(255, 255, 255, 20), rgba(255, 204, 0, 80), hover);
  dl->AddRect(pos, end, col_lerp(rest, with_alpha(sc, 0.9f), 1.0f - f), rounding, 0, (2.0f - f) * u);

  float accent_alpha = slot.status != kPending ? 0.9f : 0.35f + 0.35f * hover;
  ImU32 accent = with_alpha(sc, accent_alpha);
  // The corner colours go clockwise from the top left, so the strip is solid on the left and fades
  // out to the right.
  dl->AddRectFilledMultiColor(ImVec2(pos.x + 14.0f * u, pos.y), ImVec2(pos.x + 0.55f * size.x, pos.y + 2.0f * u),
                              accent, with_alpha(sc, 0.0f), with_alpha(sc, 0.0f), accent);

  dl->AddText(fonts.title, 18.0f * u, pos + ImVec2(18 * u, 15 * u), rgba(255, 255, 255), spec.title);

  // Indexed by the status value, so the order has to follow the status constants. The clamp keeps
  // an unexpected value inside the table.
  static const char* badge_text[] = {"Pending", "Valid", "Invalid", "Not found"};
  const char* bt = badge_text[std::clamp(slot.status, 0, 3)];
  float small = 12.5f * u;
  ImVec2 bts = fonts.small->CalcTextSizeA(small, FLT_MAX, 0.0f, bt);
  // The badge is measured from its text and laid out from the right edge, so a longer word makes
  // it grow to the left.
  float pad = 9.0f * u, box = 9.0f * u, gap = 6.0f * u, bh = 23.0f * u;
  float bw = pad + box + gap + bts.x + pad;
  ImVec2 ba(end.x - 16.0f * u - bw, pos.y + 14.0f * u), bb(end.x - 16.0f * u, pos.y + 14.0f * u + bh);
  if (slot.status == kPending) {
    dl->AddRectFilled(ba, bb, rgba(148, 163, 184, 26), 6.0f * u);
  } else {
    dl->AddRectFilled(ba, bb, with_alpha(sc, 38.0f / 255.0f), 6.0f * u);
    dl->AddRect(ba, bb, with_alpha(sc, 77.0f / 255.0f), 6.0f * u, 0, 1.0f * u);
  }
  ImU32 badge_col = slot.status == kPending ? rgba(148, 163, 184) : sc;
  draw_badge_icon(dl, ImVec2(ba.x + pad, ba.y + (bh - box) * 0.5f), box, slot.status, badge_col, u);
  dl->AddText(fonts.small, small, ImVec2(ba.x + pad + box + gap, ba.y + (bh - bts.y) * 0.5f), badge_col, bt);

  std::string sub = ellipsize(fonts.small, small, spec.subtitle, size.x - 36.0f * u);
  dl->AddText(fonts.small, small, pos + ImVec2(18 * u, 40 * u), rgba(148, 163, 184), sub.c_str());

  ImVec2 da = pos + ImVec2(18 * u, 62 * u), db(da.x + size.x - 36 * u, da.y + 38 * u);
  dl->AddRectFilled(da, db, rgba(0, 0, 0, 70), 7.0f * u);
  dl->AddRect(da, db, rgba(255, 255, 255, 10), 7.0f * u, 0, 1.0f);
  ImVec2 ls = fonts.small->CalcTextSizeA(small, FLT_MAX, 0.0f, "SHA-256");
  dl->AddText(fonts.small, small, ImVec2(da.x + 12 * u, da.y + (38 * u - ls.y) * 0.5f), rgba(71, 85, 105), "SHA-256");
  std::string digest = spec.expected_sha256 ? spec.expected_sha256 : "";
  // The 64 digits are split into two lines of 32; a shorter text leaves the second line empty.
  std::string line1 = digest.substr(0, std::min<size_t>(32, digest.size()));
  std::string line2 = digest.size() > 32 ? digest.substr(32, 32) : std::string();
  dl->AddText(fonts.mono, 13.0f * u, da + ImVec2(78 * u, 5 * u), rgba(100, 116, 139), line1.c_str());
  dl->AddText(fonts.mono, 13.0f * u, da + ImVec2(78 * u, 20 * u), rgba(100, 116, 139), line2.c_str());

  ImVec2 button_pos(pos.x + 18 * u, db.y + 12 * u);
  float button_h = 34.0f * u;
  // Must stay the same sum as in blue_button, text width plus 34 units, because the file name is
  // placed to the right of it.
  float button_w = fonts.button->CalcTextSizeA(14.0f * u, FLT_MAX, 0.0f, spec.button_label).x + 34.0f * u;
  bool clicked = blue_button(dl, spec.id, spec.button_label, button_pos, button_h, fonts, interactive);

  float body = 14.0f * u;
  float name_x = button_pos.x + button_w + 14.0f * u;
  std::string name = slot.status == kPending && slot.display_name.empty() ? "No file selected" : slot.display_name;
  if (name.empty()) name = "No file selected";
  // Ends at the card's right margin, so a long file name is shortened and not drawn past the edge.
  name = ellipsize(fonts.body, body, name, end.x - 18.0f * u - name_x);
  ImVec2 ns = fonts.body->CalcTextSizeA(body, FLT_MAX, 0.0f, name.c_str());
  ImU32 name_col = slot.status == kPending ? rgba(100, 116, 139) : sc;
  dl->AddText(fonts.body, body, ImVec2(name_x, button_pos.y + (button_h - ns.y) * 0.5f), name_col, name.c_str());

  ImU32 msg_col = slot.status == kValid     ? with_alpha(rgba(74, 222, 128), 0.85f)
                  : slot.status == kPending ? rgba(71, 85, 105)
                                            : rgba(248, 113, 113);
  std::string msg = ellipsize(fonts.small, small, card_message(spec, slot), size.x - 36.0f * u);
  dl->AddText(fonts.small, small, ImVec2(pos.x + 18 * u, button_pos.y + button_h + 10 * u), msg_col, msg.c_str());
  ImGui::PopID();
  return clicked;
}

}  // namespace launcher

// ---------------------------------------------------------------------------
// The window

namespace {

using namespace launcher;

// In cards, dialogs, slots and expected, index 0 is the ROM and index 1 the patch, the same
// numbers that classify_drop returns.
struct Launcher {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* picture = nullptr;
  Fonts fonts{};
  CardSpec cards[2]{};
  DialogSpec dialogs[2]{};
  FileSlot slots[2];
  // Pointers to the shared digests, so that a slot can be checked by its index alone.
  const std::string* expected[2] = {&EXPECTED_ROM_SHA256, &EXPECTED_PATCH_SHA256};
  std::string error_text;
  bool launch = false;
  bool quit = false;
  uint64_t start = 0;
  double frequency = 1.0;
  int frame = 0;
  const char* argv0 = nullptr;
  std::string* rom_out = nullptr;
  std::string* patch_out = nullptr;

  // Seconds since start. The value feeds the animations and changed_at, so start and frequency
  // must be set before the first frame.
  float now() const { return float(double(SDL_GetPerformanceCounter() - start) / frequency); }
  bool ready() const { return slots[0].status == kValid && slots[1].status == kValid; }

  // Hashes both files once more, since they may have been changed or removed after being picked.
  // If one no longer matches, its card shows that and nothing is launched.
  void load_and_play() {
    float t = now();
    slots[0].set(slots[0].path, EXPECTED_ROM_SHA256, t);
    slots[1].set(slots[1].path, EXPECTED_PATCH_SHA256, t);
    if (!ready()) return;
    try {
      (void)find_patch_manifest(argv0);
      *rom_out = path_to_utf8(slots[0].path);
      *patch_out = path_to_utf8(slots[1].path);
      // quit ends the loop, and launch tells this exit from a closed window: it becomes the return
      // value of run_imgui_launcher. The output paths have been filled in by now.
      launch = true;
      quit = true;
    } catch (const std::exception& e) {
      // The launcher stays open with this text in the dialog, and the player can try again after
      // closing it.
      error_text = std::string("Failed to prepare the ROM:\n") + e.what();
    }
  }

  void handle(const SDL_Event& ev) {
    switch (ev.type) {
      case SDL_QUIT: quit = true; break;
      case SDL_DROPFILE: {
        // Drops are ignored while the error dialog is open.
        if (error_text.empty() && ev.drop.file) {
          fs::path p = fs::u8path(ev.drop.file);
          int which = classify_drop(p, EXPECTED_ROM_SHA256, EXPECTED_PATCH_SHA256);
          slots[which].set(p, *expected[which], now());
        }
        // SDL hands the string over to the application, so it is freed even when the drop was
        // ignored.
        SDL_free(ev.drop.file);
        break;
      }
      case SDL_KEYDOWN: {
        // Without this, holding Enter down could dismiss an error dialog and start the next
        // attempt at once.
        if (ev.key.repeat) break;
        SDL_Keycode k = ev.key.keysym.sym;
        bool dialog = !error_text.empty();
        if (k == SDLK_AC_BACK || ev.key.keysym.scancode == SDL_SCANCODE_AC_BACK) {
          // Back closes the dialog first and leaves the launcher only when none is open; Escape
          // closes the dialog but never quits.
          if (dialog) error_text.clear(); else quit = true;
        } else if (k == SDLK_ESCAPE) {
          if (dialog) error_text.clear();
        } else if (k == SDLK_RETURN || k == SDLK_KP_ENTER) {
          if (dialog) error_text.clear();
          else if (ready()) load_and_play();
        }
        break;
      }
      default: break;
    }
  }

  void draw_status_row(ImDrawList* dl, float col_x, float col_w, float y, float now_s) {
    const float u = g_u;
    dl->AddLine(ImVec2(col_x, y), ImVec2(col_x + col_w, y), rgba(255, 255, 255, 18), 1.0f * u);
    float row = y + 8.0f * u;
    bool is_ready = ready();
    const char* text;
    ImU32 col;
    if (is_ready) { text = "Ready to play!"; col = rgba(74, 222, 128); }
    else if (slots[0].status == kPending || slots[1].status == kPending) {
      text = "Select the ROM and the patch"; col = rgba(148, 163, 184);
    } else { text = "Invalid files"; col = rgba(248, 113, 113); }
    // Swings between 0 and 1 about every 1.6 s and drives both the ring around the dot and the
    // glow of the play button.
    float p = 0.5f * std::sin(4.0f * now_s) + 0.5f;
    ImVec2 dot(col_x + 5.0f * u, row + 10.0f * u);
    // The ring grows from 5 to 9 units while it fades from a quarter alpha to nothing.
    if (is_ready) dl->AddCircle(dot, (4.0f * p + 5.0f) * u, with_alpha(rgba(74, 222, 128), 0.25f * (1.0f - p)), 20);
    dl->AddCircleFilled(dot, 4.0f * u, col);
    float play_x = col_x + col_w - 212.0f * u;
    float text_x = col_x + 18.0f * u;
    // The room left of the play button, with a gap of 14 units.
    float avail = play_x - 14.0f * u - text_x;
    std::string st = ellipsize(fonts.body, 14.0f * u, text, avail);
    dl->AddText(fonts.body, 14.0f * u, ImVec2(text_x, row + 2.0f * u), col, st.c_str());
    const char* hint = is_ready ? "Click LOAD & PLAY or press Enter."
                                : "Tip: drag the ROM and the patch straight into this window.";
    // A wrap width of 0 would switch wrapping off, hence the lower limit of 1.
    dl->AddText(fonts.small, 12.5f * u, ImVec2(text_x, row + 22.0f * u), rgba(71, 85, 105), hint, nullptr,
                std::max(1.0f, avail));

    HitResult h = hit_button("##play", ImVec2(play_x, row), ImVec2(212 * u, 46 * u), is_ready, error_text.empty());
    // Hovering widens the button by up to 3 units at each side and half that above and below;
    // holding it down shrinks it by 1 unit. The hit area keeps its size.
    float gx = 3.0f * u * h.anim, gy = gx * 0.5f;
    if (h.held) gx = gy = -1.0f * u;
    ImVec2 a(play_x - gx, row - gy), b(play_x + 212 * u + gx, row + 46 * u + gy);
    // Half of the current height, so the ends stay round while the button grows.
    float r = (b.y - a.y) * 0.5f;
    ImU32 label_col;
    if (is_ready) {
      float strength = (0.25f * p + 0.45f + 0.3f * h.anim) / 6.0f * 2.2f;
      draw_layers(dl, a, b, r, 6, 3.0f * u, 0.0f, rgba(225, 29, 72), strength, 7);
      ImU32 body = h.held ? rgba(190, 18, 60) : col_lerp(rgba(225, 29, 72), rgba(244, 63, 94), h.anim);
      dl->AddRectFilled(a, b, body, r);
      dl->AddRectFilled(a, ImVec2(b.x, (a.y + b.y) * 0.5f), rgba(255, 255, 255, 22), r, ImDrawFlags_RoundCornersTop);
      label_col = rgba(255, 255, 255);
    } else {
      dl->AddRectFilled(a, b, rgba(39, 39, 42), r);
      label_col = rgba(82, 82, 91);
    }
    float th = 13.0f * u, tw = 0.88f * th, gap = 10.0f * u;
    ImVec2 ls = fonts.play->CalcTextSizeA(17.0f * u, FLT_MAX, 0.0f, "LOAD & PLAY");
    float gw = tw + gap + ls.x;
    // Triangle, gap and label are centred as one group.
    float gx0 = (a.x + b.x - gw) * 0.5f, cy = (a.y + b.y) * 0.5f;
    dl->AddTriangleFilled(ImVec2(gx0, cy - th * 0.5f), ImVec2(gx0 + tw, cy), ImVec2(gx0, cy + th * 0.5f), label_col);
    dl->AddText(fonts.play, 17.0f * u, ImVec2(gx0 + tw + gap, cy - ls.y * 0.5f), label_col, "LOAD & PLAY");
    // An error set here still shows in this frame, because draw_frame tests error_text after this
    // row.
    if (h.clicked) load_and_play();
  }

  void draw_error_dialog(ImDrawList* dl, ImVec2 display) {
    const float u = g_u;
    dl->AddRectFilled(ImVec2(0, 0), display, rgba(5, 6, 10, 190));
    float bw = std::min(display.x - 44.0f * u, 480.0f * u);
    // Measured with the same wrap width as the text drawn below; otherwise the box would not fit
    // its lines.
    ImVec2 ts = fonts.body->CalcTextSizeA(14.0f * u, FLT_MAX, bw - 48.0f * u, error_text.c_str());
    // The 134 units are 60 above the text, 16 between text and button, 34 for the button and 24
    // below it.
    float bh = ts.y + 134.0f * u;
    ImVec2 a((display.x - bw) * 0.5f, (display.y - bh) * 0.5f), b(a.x + bw, a.y + bh);
    draw_layers(dl, a, b, 16.0f * u, 6, 3.0f * u, 6.0f * u, rgba(0, 0, 0), 0.55f / 6.0f * 2.2f, 7);
    dl->AddRectFilled(a, b, rgba(24, 26, 38), 16.0f * u);
    dl->AddRect(a, b, rgba(239, 68, 68, 90), 16.0f * u, 0, 1.5f * u);
    ImVec2 c = a + ImVec2(24 * u, 29 * u);
    dl->AddLine(c, c + ImVec2(12 * u, 12 * u), rgba(248, 113, 113), 2.5f * u);
    dl->AddLine(c + ImVec2(12 * u, 0), c + ImVec2(0, 12 * u), rgba(248, 113, 113), 2.5f * u);
    dl->AddText(fonts.title, 18.0f * u, a + ImVec2(48 * u, 24 * u), rgba(255, 255, 255), "Could not start the game");
    dl->AddText(fonts.body, 14.0f * u, a + ImVec2(24 * u, 60 * u), rgba(148, 163, 184), error_text.c_str(), nullptr,
                bw - 48.0f * u);
    float ok_w = fonts.button->CalcTextSizeA(14.0f * u, FLT_MAX, 0.0f, "OK").x + 34.0f * u;
    ImVec2 ok_pos(b.x - 24 * u - ok_w, b.y - 24 * u - 34 * u);
    // Passed as interactive even though everything behind it is not: this button is the way to
    // close the dialog with the mouse.
    if (blue_button(dl, "##modal_ok", "OK", ok_pos, 34.0f * u, fonts, true)) error_text.clear();
  }

  void draw_frame() {
    ImGui_ImplSDLRenderer2_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    float t = now();
    float e = t / 0.6f;
    // Eases the opening out over 0.6 s: halfway through the time, 1 - 0.5^3 = 0.875 of the
    // movement is done.
    e = e < 0 ? 0 : e > 1 ? 1 : 1.0f - std::pow(1.0f - e, 3.0f);

    ImVec2 display = ImGui::GetIO().DisplaySize;
    float u = ui_scale(display.x, display.y);
    g_u = u;
    // The layout is worked out in unscaled units and multiplied by u only when drawn.
    float W = display.x / u, H = display.y / u;
    bool portrait = display.y > 1.05f * display.x;
    float P, pcx, pcy, col_x, col_w, top;
    if (!portrait) {
      // Landscape puts the picture left and the column right. A 960 x 760 window has W = 820 and H
      // = 649, so P = 311.6, the column starts at 357.6 and is 440.4 wide.
      P = std::min({0.38f * W, H - 44.0f, 460.0f});
      pcx = 22.0f + P / 2; pcy = H / 2;
      col_x = P + 46.0f; col_w = W - col_x - 22.0f;
      // 440 is the height of the column: 192 to the second card, 180 for it, 14 to the status row,
      // then 8 and 46 for the play button. A change to one of those has to be made here as well.
      top = std::max(22.0f, (H - 440.0f) / 2);
    } else {
      // Portrait stacks the picture on top and gives it the height the column leaves over. At 440
      // x 720 that is P = 220, and the column starts at 258 and ends 22 units above the bottom.
      P = std::clamp(std::min(H - 44.0f - 16.0f - 440.0f, W - 44.0f), 160.0f, 420.0f);
      float t0 = std::max(22.0f, (H - (P + 16.0f + 440.0f)) / 2);
      pcx = W / 2; pcy = t0 + P / 2;
      col_x = 22.0f; col_w = W - 44.0f;
      top = t0 + P + 16.0f;
    }

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
    ImGui::Begin("MainLauncher", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(0, 0), display, rgba(13, 15, 23));

    ImVec2 pc(pcx * u, pcy * u);
    // Very faint per circle, because the seven circles overlap; the sum is brightest where all of
    // them cover.
    float glow = ((0.5f * std::sin(1.6f * t) + 0.5f) * 0.012f + 0.03f) * e;
    for (int i = 7; i >= 1; --i) {
      dl->AddCircleFilled(pc, (float(i) * 0.035f + 0.5f) * P * u, with_alpha(rgba(150, 60, 230), glow), 64);
    }
    if (picture) {
      float side = (0.94f + 0.06f * e) * P * u;
      dl->AddImage(reinterpret_cast<ImTextureID>(picture), ImVec2(pc.x - side / 2, pc.y - side / 2),
                   ImVec2(pc.x + side / 2, pc.y + side / 2), ImVec2(0, 0), ImVec2(1, 1),
                   with_alpha(rgba(255, 255, 255), e));
    }

    // Taken once for both cards, so they react alike within a frame.
    bool interactive = error_text.empty();
    float card_top = top + 18.0f * (1.0f - e);
    for (int i = 0; i < 2; ++i) {
      ImVec2 cp(col_x * u, (card_top + 192.0f * float(i)) * u);
      if (draw_card(dl, cp, ImVec2(col_w * u, 180.0f * u), cards[i], slots[i], fonts, interactive, t)) {
        // The call returns only when the player is done, in the middle of the frame. An empty path
        // means nothing was chosen, and the slot keeps its file.
        fs::path chosen = open_file_dialog(window, dialogs[i]);
        // Uses a fresh now() and not t: after a long stay in the dialog, t would be so old that
        // the border flash was already over.
        if (!chosen.empty()) slots[i].set(chosen, *expected[i], now());
      }
    }
    float status_y = (card_top + 192.0f + 180.0f + 14.0f) * u;
    draw_status_row(dl, col_x * u, col_w * u, status_y, t);
    if (!error_text.empty()) draw_error_dialog(dl, display);

    ImGui::End();
    ImGui::PopStyleColor();
    // Has to match the three style variables pushed above.
    ImGui::PopStyleVar(3);

    ImGui::Render();
    SDL_SetRenderDrawColor(renderer, 13, 15, 23, 255);
    SDL_RenderClear(renderer);
    ImGui_ImplSDLRenderer2_RenderDrawData(ImGui::GetDrawData());
    SDL_RenderPresent(renderer);
  }

  void load_picture() {
    int w = 0, h = 0, n = 0;
    // The 4 forces RGBA whatever the PNG holds, which is what the texture format and the pitch of
    // w * 4 expect.
    unsigned char* px = stbi_load_from_memory(LAUNCHER_ICON_PNG, int(LAUNCHER_ICON_PNG_SIZE), &w, &h, &n, 4);
    // The picture is optional: when it cannot be decoded or uploaded, draw_frame leaves it out.
    if (!px) return;
    // SDL reads this hint when a texture is created, so it has to come first.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    picture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, w, h);
    if (picture) {
      SDL_UpdateTexture(picture, nullptr, px, w * 4);
      SDL_SetTextureBlendMode(picture, SDL_BLENDMODE_BLEND);
    }
    stbi_image_free(px);
  }
};

}  // namespace

// Returns true only when the player started the game, and only then are both paths set. A failed
// setup and a closed window both give false.
bool run_imgui_launcher(std::string& rom_path, std::string& patch_path, const char* argv0) {
  if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "Failed to initialize SDL2 for Launcher: %s\n", SDL_GetError());
    return false;
  }
  Launcher l;
  l.argv0 = argv0;
  l.rom_out = &rom_path;
  l.patch_out = &patch_path;
  l.window = SDL_CreateWindow("Tolvane Launcher - Kelvo Coast VQ", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                              960, 760, SDL_WINDOW_SHOWN | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!l.window) {
    SDL_Quit();
    return false;
  }
  app_icon_apply(l.window);
  l.renderer = SDL_CreateRenderer(l.window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
  // The second attempt drops the wish for acceleration and vsync, so a machine without them can
  // still show the launcher.
  if (!l.renderer) l.renderer = SDL_CreateRenderer(l.window, -1, 0);
  if (!l.renderer) {
    SDL_DestroyWindow(l.window);
    SDL_Quit();
    return false;
  }

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  // Keeps ImGui from writing its settings file into the working directory.
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::StyleColorsDark();
  // The pixel sizes are those the drawing code asks for at scale 1: 18 for titles, 14 for body and
  // button text, 12.5 for small text, 17 for the play label and 13 for digests.
  ImFont* semibold14 = add_embedded_font(LAUNCHER_FONT_SEMIBOLD, unsigned(LAUNCHER_FONT_SEMIBOLD_SIZE), 14.0f);
  ImFont* semibold12 = add_embedded_font(LAUNCHER_FONT_SEMIBOLD, unsigned(LAUNCHER_FONT_SEMIBOLD_SIZE), 12.5f);
  ImFont* extrabold18 = add_embedded_font(LAUNCHER_FONT_EXTRABOLD, unsigned(LAUNCHER_FONT_EXTRABOLD_SIZE), 18.0f);
  ImFont* extrabold14 = add_embedded_font(LAUNCHER_FONT_EXTRABOLD, unsigned(LAUNCHER_FONT_EXTRABOLD_SIZE), 14.0f);
  ImFont* extrabold17 = add_embedded_font(LAUNCHER_FONT_EXTRABOLD, unsigned(LAUNCHER_FONT_EXTRABOLD_SIZE), 17.0f);
  ImFontConfig mono_cfg;
  mono_cfg.SizePixels = 13.0f;
  ImFont* mono = ImGui::GetIO().Fonts->AddFontDefault(&mono_cfg);
  // Filled by position, so the order must follow the members of Fonts.
  l.fonts = Fonts{extrabold18, semibold14, semibold12, extrabold14, extrabold17, mono};
#if IMGUI_VERSION_NUM < 18910
  ImGui_ImplSDL2_InitForSDLRenderer(l.window);
#else
  ImGui_ImplSDL2_InitForSDLRenderer(l.window, l.renderer);
#endif
  ImGui_ImplSDLRenderer2_Init(l.renderer);
  l.load_picture();

  l.cards[0] = CardSpec{"rom", "Kelvo Coast (World)", "Original ROM  \xE2\x80\xA2  Tumbo Isle 3  \xE2\x80\xA2  .gb",
                        EXPECTED_ROM_SHA256.c_str(), "Browse ROM", "Or drag the file into this window.",
                        "SHA-256 mismatch. Please select the original ROM."};
  l.cards[1] = CardSpec{"patch", "Patch Kelvo Coast VQ",
                        "IPS patch  \xE2\x80\xA2  author: vandrel  \xE2\x80\xA2  version 1.2",
                        EXPECTED_PATCH_SHA256.c_str(), "Browse Patch", "Or drag the file into this window.",
                        "SHA-256 mismatch. This is not the VQ v1.2 patch."};
  // Name and pattern strings alternate, each ended by a zero. The last written zero and the
  // literal's own terminator together form an empty string, which ends the list for
  // chooser_arguments.
  static const char16_t rom_filter[] = u"Game Boy ROMs (*.gb, *.gbc)\0*.gb;*.gbc\0All files (*.*)\0*.*\0";
  static const char16_t patch_filter[] = u"IPS patches (*.ips)\0*.ips\0All files (*.*)\0*.*\0";
  l.dialogs[0] = DialogSpec{u"Select the original ROM", rom_filter, "Select the original ROM",
                            "--file-filter='ROMs (*.gb *.gbc) | *.gb *.gbc'", "*.gb *.gbc|Game Boy ROMs"};
  l.dialogs[1] = DialogSpec{u"Select the IPS patch", patch_filter, "Select the IPS patch",
                            "--file-filter='Patches (*.ips) | *.ips'", "*.ips|IPS patches"};
  // Set after the slow setup, so the opening animation starts with the first frame and not partway
  // through.
  l.start = SDL_GetPerformanceCounter();
  l.frequency = double(SDL_GetPerformanceFrequency());

  while (!l.quit) {
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
      ImGui_ImplSDL2_ProcessEvent(&ev);
      l.handle(ev);
    }
    // Leaves before drawing when an event asked to quit. A launch by mouse sets quit inside
    // draw_frame, so that frame is finished and the loop condition ends it.
    if (l.quit) break;
    l.draw_frame();
    if (g_frame_hook) {
      // Built after drawing, so the hook sees clicks already handled in this frame. The view
      // points into l and must not be kept after this function returns.
      LauncherView view{l.frame, &l.slots[0], &l.slots[1], &l.cards[0], &l.cards[1], &l.error_text, l.ready(),
                        l.window};
      g_frame_hook(view);
    }
    ++l.frame;
  }

  // Taken down in reverse order: the texture and the ImGui backends still need the renderer, and
  // the renderer goes before its window.
  if (l.picture) SDL_DestroyTexture(l.picture);
  ImGui_ImplSDLRenderer2_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  SDL_DestroyRenderer(l.renderer);
  SDL_DestroyWindow(l.window);
  SDL_Quit();
  return l.launch;
}
