// Battery RAM and the clock record. The runtime decides what is stored and
// under which name; the host's callbacks decide where. A stored record that
// cannot be accepted blocks every later save, so it is never overwritten.
#include <cstring>
#include <ctime>

#include "runtime/gbrt.h"
#include "runtime/gbrt_commit.h"
#include "runtime/gbrt_internal.h"

static_assert(sizeof(GBRtcRecord) == 40, "the clock record is a file format");
static_assert(offsetof(GBRtcRecord, version) == 4);
static_assert(offsetof(GBRtcRecord, saved_seconds) == 8);
static_assert(offsetof(GBRtcRecord, last_time) == 16);
static_assert(offsetof(GBRtcRecord, s) == 24);
static_assert(offsetof(GBRtcRecord, dh) == 28);
static_assert(offsetof(GBRtcRecord, latched_s) == 29);
static_assert(offsetof(GBRtcRecord, latched_dl) == 32);
static_assert(offsetof(GBRtcRecord, latch_state) == 34);
static_assert(offsetof(GBRtcRecord, reserved) == 35);

namespace {

constexpr char kRtcMagic[4] = {'C', 'T', 'R', 'G'};
constexpr uint32_t kRtcVersion = 2;
constexpr uint8_t kDhDayBit8 = 0x01;
constexpr uint8_t kDhHalt = 0x40;
constexpr uint8_t kDhCarry = 0x80;

bool has_clock(uint8_t type) { return type == 0x0F || type == 0x10; }

// The cartridge header is read only from images that hold all of it.
bool header_loaded(const GBContext* ctx) { return ctx->rom && ctx->rom_size >= 330; }

// The title alone, without the explicit save id: bytes 0x134-0x143 up to the
// first byte that is not printable ASCII.
void title_name(const GBContext* ctx, char out[64]) {
  std::memset(out, 0, 64);
  size_t n = 0;
  if (ctx->rom && ctx->rom_size >= 324) {
    while (n < 16) {
      uint8_t c = ctx->rom[0x134 + n];
      if (c < 0x20 || c > 0x7E) break;
      out[n++] = static_cast<char>(c);
    }
  }
  if (n == 0) std::strcpy(out, "UNKNOWN_GAME");
}

// Wall-clock seconds for the clock, or the configured fixed time.
uint64_t clock_now(const GBContext* ctx) {
  int64_t now = ctx->config.rtc_fixed_time ? static_cast<int64_t>(ctx->config.rtc_fixed_seconds)
                                           : static_cast<int64_t>(std::time(nullptr));
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

// Advances a running clock by the seconds that passed while it was stored.
void catch_up(GBContext* ctx, uint64_t stored_seconds) {
  GBRtcState& r = ctx->rtc;
  uint64_t now = clock_now(ctx);
  if (!r.active || now == 0 || stored_seconds == 0 || stored_seconds >= now) return;
  uint64_t t = now - stored_seconds + r.s;
  uint64_t m = t / 60 + r.m;
  uint64_t h = m / 60 + r.h;
  uint64_t days = h / 24 + (static_cast<uint64_t>(r.dh & kDhDayBit8) << 8 | r.dl);
  bool carry = days > 511 || (r.dh & kDhCarry);
  r.s = static_cast<uint8_t>(t % 60);
  r.m = static_cast<uint8_t>(m % 60);
  r.h = static_cast<uint8_t>(h % 24);
  r.dl = static_cast<uint8_t>(days & 0xFF);
  r.dh = static_cast<uint8_t>((r.dh & kDhHalt) | ((days >> 8) & kDhDayBit8) | (carry ? kDhCarry : 0));
  r.latched_s = r.s;
  r.latched_m = r.m;
  r.latched_h = r.h;
  r.latched_dl = r.dl;
  r.latched_dh = r.dh;
}

// Loads through `load` under the save name and, when an explicit save id is
// set and that fails, under the title. Returns 0 when nothing loaded, 1 for
// the save name, 2 for the title fallback; `used` names the source.
template <typename Load>
int load_with_title_fallback(GBContext* ctx, char used[64], Load load) {
  gb_context_get_save_id(ctx, used);
  if (load(used)) return 1;
  if (ctx->save_id[0] == '\0') return 0;
  char title[64];
  title_name(ctx, title);
  if (std::strcmp(title, used) == 0) return 0;
  if (!load(title)) return 0;
  std::memcpy(used, title, 64);
  return 2;
}

bool save_battery(GBContext* ctx, const char* name, const uint8_t* data, size_t size) {
  bool ok = ctx->callbacks.save_battery_ram(ctx, name, data, size);
  std::printf(ok ? "[GBRT] Saved battery RAM for '%s'\n" : "[GBRT] Failed to save battery RAM for '%s'\n",
              name);
  return ok;
}

void print_refusal() {
  std::fprintf(stderr, "[GBRT] Refusing to overwrite persistence after a rejected load\n");
}

}  // namespace

void gb_context_try_load_battery_ram(GBContext* ctx) {
  if (!ctx || !header_loaded(ctx) || !ctx->eram || ctx->eram_size == 0) return;
  if (!ctx->callbacks.load_battery_ram || !gbrt_type_has_battery(ctx->mbc_type)) return;
  char used[64];
  int how = load_with_title_fallback(ctx, used, [ctx](const char* name) {
    return ctx->callbacks.load_battery_ram(ctx, name, ctx->eram, static_cast<size_t>(ctx->eram_size));
  });
  if (how == 1) std::printf("[GBRT] Loaded battery RAM for '%s'\n", used);
  if (how == 2) std::printf("[GBRT] Loaded battery RAM for '%s' via legacy title fallback\n", used);
}

void gb_context_try_load_rtc(GBContext* ctx) {
  if (!ctx || !header_loaded(ctx) || !ctx->callbacks.load_rtc || !has_clock(ctx->mbc_type)) return;
  if (ctx->config.rtc_ignore_load) {
    std::printf("[GBRT] RTC persistence load explicitly ignored\n");
    return;
  }
  uint8_t buffer[sizeof(GBRtcRecord)];
  char used[64];
  int how = load_with_title_fallback(ctx, used, [ctx, &buffer](const char* name) {
    std::memset(buffer, 0, sizeof buffer);
    return ctx->callbacks.load_rtc(ctx, name, buffer, sizeof buffer);
  });
  if (how == 0) return;
  GBRtcRecord record;
  std::memcpy(&record, buffer, sizeof record);
  if (std::memcmp(record.magic, kRtcMagic, 4) != 0 || record.version < 1 || record.version > 2) {
    ctx->persistence_rejected = 1;
    std::fprintf(stderr,
                 "[GBRT] Rejected RTC data for '%s': unsupported magic or version; automatic "
                 "persistence overwrite suppressed\n",
                 used);
    return;
  }
  GBRtcState& r = ctx->rtc;
  r.s = record.s;
  r.m = record.m;
  r.h = record.h;
  r.dl = record.dl;
  r.dh = record.dh;
  r.latched_s = record.latched_s;
  r.latched_m = record.latched_m;
  r.latched_h = record.latched_h;
  r.latched_dl = record.latched_dl;
  r.latched_dh = record.latched_dh;
  r.latch_state = record.latch_state;
  r.last_time = record.last_time & 0x3FFFFF;
  r.active = (record.dh & kDhHalt) ? 0 : 1;
  gbrt_quiet_reset(ctx);  // the clock's next second moved
  catch_up(ctx, record.saved_seconds);
  if (how == 1) {
    std::printf("[GBRT] Loaded RTC data for '%s' (serialization v%u)\n", used, record.version);
  } else {
    std::printf("[GBRT] Loaded RTC data for '%s' via legacy title fallback\n", used);
  }
}

bool gb_context_save_ram(GBContext* ctx) {
  if (!ctx || !ctx->eram || ctx->eram_size == 0) return false;
  // A rejected battery or clock record blocks both files: the clock record
  // that was refused must not be replaced behind the player's back either.
  if (ctx->persistence_rejected) {
    if (ctx->callbacks.save_battery_ram) print_refusal();
    return false;
  }
  char name[64];
  gb_context_get_save_id(ctx, name);
  bool battery_ok = ctx->callbacks.save_battery_ram &&
                    save_battery(ctx, name, ctx->eram, static_cast<size_t>(ctx->eram_size));

  if (!ctx->rom || ctx->rom_size <= 327 || !has_clock(ctx->mbc_type)) return battery_ok;
  if (!ctx->callbacks.save_rtc || ctx->rom_size < 330) return false;
  const GBRtcState& r = ctx->rtc;
  GBRtcRecord record{};
  std::memcpy(record.magic, kRtcMagic, 4);
  record.version = kRtcVersion;
  record.saved_seconds = clock_now(ctx);
  record.last_time = r.last_time;
  record.s = r.s;
  record.m = r.m;
  record.h = r.h;
  record.dl = r.dl;
  record.dh = r.dh;
  record.latched_s = r.latched_s;
  record.latched_m = r.latched_m;
  record.latched_h = r.latched_h;
  record.latched_dl = r.latched_dl;
  record.latched_dh = r.latched_dh;
  record.latch_state = r.latch_state;
  uint8_t bytes[sizeof record];
  std::memcpy(bytes, &record, sizeof bytes);
  if (!ctx->callbacks.save_rtc(ctx, name, bytes, sizeof bytes)) {
    std::printf("[GBRT] Failed to save RTC data for '%s'\n", name);
    return false;
  }
  std::printf("[GBRT] Saved RTC data for '%s' (serialization v%u)\n", name, kRtcVersion);
  return battery_ok;
}

bool gb_context_save_battery_snapshot(GBContext* ctx, const uint8_t* data, size_t size) {
  if (!ctx || !ctx->eram || ctx->eram_size == 0 || !ctx->callbacks.save_battery_ram) return false;
  if (!data || size != ctx->eram_size) return false;
  if (ctx->persistence_rejected) {
    print_refusal();
    return false;
  }
  char name[64];
  gb_context_get_save_id(ctx, name);
  return save_battery(ctx, name, data, size);
}
