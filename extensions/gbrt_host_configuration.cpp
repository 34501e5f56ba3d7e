/*
 * Converts a host configuration record to and from one fixed line of JSON, and stores that line in
 * a file. Parsing scans the line, serializes the result again and demands identical bytes, so each
 * accepted record has exactly one spelling; after that it checks the record against the service's
 * schema, version, policy and ranges. Applying a record sends it through serialize, parse and the
 * file write, in that order, and changes the context last. A failure at an earlier step therefore
 * leaves the context's configuration as it was.
 */
#include "extensions/gbrt_host_configuration.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/gbrt.h"
#include "runtime/gbrt_file.h"
#include "runtime/gbrt_hash.h"

namespace {

constexpr size_t kIdentifierMax = 63;
// One byte beyond the longest line: room for the terminating zero when serializing, and a way to
// notice an overlong file when loading.
constexpr size_t kLineBuffer = GB_HOST_CONFIGURATION_MAX_LINE + 1;
constexpr size_t kPathMax = 4095;

bool identifier_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// 1-63 identifier characters and a zero inside the field's `capacity` bytes:
// a restored save state may hold anything there.
bool identifier_ok(const char* field, size_t capacity) {
  // The search for the zero is bounded by the field, so an unterminated field yields n == capacity
  // and is refused instead of being read past its end.
  const size_t n = strnlen(field, capacity);
  if (n == 0 || n > kIdentifierMax || n == capacity) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!identifier_char(field[i])) return false;
  }
  return true;
}

// The flag fields as stored bytes (a bool object must not be read holding 2).
uint8_t flag_byte(const bool& flag) {
  // Copying the stored byte avoids reading it as a bool, which is undefined for values other than
  // 0 and 1; record_ok can then reject such a byte.
  uint8_t b;
  std::memcpy(&b, &flag, 1);
  return b;
}

// Serialize depends on this check: the identifiers are printed with %s and without JSON escaping,
// which works because quotes, backslashes and control characters are not identifier characters.
bool record_ok(const GBHostConfiguration& r) {
  return r.abi == GB_HOST_CONFIGURATION_ABI && identifier_ok(r.schema, sizeof r.schema) &&
         identifier_ok(r.policy_id, sizeof r.policy_id) && flag_byte(r.applied) <= 1 && flag_byte(r.enabled) <= 1;
}

// Reads the canonical line's pieces in order; any departure fails.
struct Scanner {
  const char* p;
  const char* end;

  bool literal(const char* s) {
    const size_t n = std::strlen(s);
    // The remaining length is compared first, so memcmp stays within the text, which need not end
    // in a zero. On failure p does not move, which lets flag try "false" after "true".
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, s, n) != 0) return false;
    p += n;
    return true;
  }

  // Up to 63 identifier characters, ended by the closing quote (not taken).
  bool identifier(char* out) {
    size_t n = 0;
    while (p < end && *p != '"') {
      // Stopping at 63 characters leaves room for the zero in a 64-byte field. If the text ends
      // before a quote, this can still succeed, and the literal that follows then fails.
      if (n == kIdentifierMax || !identifier_char(*p)) return false;
      out[n++] = *p++;
    }
    out[n] = '\0';
    return n > 0;
  }

  bool flag(bool* out) {
    if (literal("true")) {
      *out = true;
      return true;
    }
    if (literal("false")) {
      *out = false;
      return true;
    }
    return false;
  }

  // A sign and digits whose value is checked against the limits as each
  // digit is read. Leading zeros and a plus sign are read (the canonical
  // compare refuses them later).
  bool number(uint64_t positive_limit, uint64_t negative_limit, bool* negative, uint64_t* magnitude) {
    *negative = false;
    if (p < end && (*p == '+' || *p == '-')) *negative = *p++ == '-';
    const uint64_t limit = *negative ? negative_limit : positive_limit;
    const char* first = p;
    uint64_t value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      // Checking after each digit keeps value at or below the limit before the next
      // multiplication. With limits of at most 32 bits the 64-bit product cannot wrap.
      value = value * 10 + static_cast<uint64_t>(*p++ - '0');
      if (value > limit) return false;
    }
    *magnitude = value;
    // Fails when no digit was read, as with an empty field or a lone sign.
    return p > first;
  }

  bool u32(uint32_t* out) {
    bool negative;
    uint64_t magnitude;
    // A negative limit of 0 refuses "-5" at its first digit but lets "-0" through as 0; the
    // canonical comparison rejects that spelling later.
    if (!number(UINT32_MAX, 0, &negative, &magnitude)) return false;
    *out = static_cast<uint32_t>(magnitude);
    return true;
  }

  bool i32(int32_t* out) {
    bool negative;
    uint64_t magnitude;
    // The negative side reaches one further, to 2147483648, so that INT32_MIN can be read. The
    // negation is done in 64 bits because that magnitude does not fit an int32_t.
    if (!number(INT32_MAX, uint64_t(INT32_MAX) + 1, &negative, &magnitude)) return false;
    *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    return true;
  }
};

bool scan_line(const char* text, size_t length, GBHostConfiguration* r) {
  Scanner s{text, text + length};
  bool applied = false, enabled = false;
  // The chain stops at the first mismatch, so key order and spacing are fixed. The final test of
  // s.p against s.end refuses anything after the newline.
  const bool ok = s.literal("{\"schema\":\"") && s.identifier(r->schema) && s.literal("\",\"version\":") &&
                  s.u32(&r->version) && s.literal(",\"policy_id\":\"") && s.identifier(r->policy_id) &&
                  s.literal("\",\"applied\":") && s.flag(&applied) && s.literal(",\"enabled\":") &&
                  s.flag(&enabled) && s.literal(",\"offset\":") && s.i32(&r->offset) &&
                  s.literal(",\"minimum\":") && s.u32(&r->minimum) && s.literal(",\"maximum\":") &&
                  s.u32(&r->maximum) && s.literal("}\n") && s.p == s.end;
  r->applied = applied;
  r->enabled = enabled;
  return ok;
}

struct Line {
  const char* text;
  size_t length;
};

bool write_line(FILE* f, void* user) {
  const Line* line = static_cast<const Line*>(user);
  return std::fwrite(line->text, 1, line->length, f) == line->length;
}

}  // namespace

extern "C" {

int gbrt_host_configuration_serialize(const GBHostConfiguration* record, char* buffer, size_t size,
                                      size_t* length) {
  if (!buffer || !length || !record || !record_ok(*record)) return GB_HOST_CONFIGURATION_ABI_MISMATCH;
  const int n = std::snprintf(buffer, size,
                              "{\"schema\":\"%s\",\"version\":%u,\"policy_id\":\"%s\",\"applied\":%s,"
                              "\"enabled\":%s,\"offset\":%d,\"minimum\":%u,\"maximum\":%u}\n",
                              record->schema, record->version, record->policy_id,
                              flag_byte(record->applied) ? "true" : "false",
                              flag_byte(record->enabled) ? "true" : "false", record->offset, record->minimum,
                              record->maximum);
  // snprintf returns the length it needed without the zero, so n equal to size already means the
  // line was cut. The length output is left unset in that case.
  if (n < 0 || static_cast<size_t>(n) >= size) return GB_HOST_CONFIGURATION_TOO_LARGE;
  *length = static_cast<size_t>(n);
  return GB_HOST_CONFIGURATION_OK;
}

int gbrt_host_configuration_parse(const char* text, size_t length, const GBHostConfigurationService* service,
                                  GBHostConfiguration* out) {
  if (!out) return GB_HOST_CONFIGURATION_MALFORMED;
  // Cleared before any check, so a failed parse leaves a zeroed record with present false.
  std::memset(out, 0, sizeof *out);
  if (!text || !service || !service->schema || !service->policy_id) return GB_HOST_CONFIGURATION_MALFORMED;
  if (service->abi != GB_HOST_CONFIGURATION_ABI) return GB_HOST_CONFIGURATION_ABI_MISMATCH;
  if (length == 0) return GB_HOST_CONFIGURATION_MALFORMED;
  if (length > GB_HOST_CONFIGURATION_MAX_LINE) return GB_HOST_CONFIGURATION_TOO_LARGE;

  GBHostConfiguration r{};
  if (!scan_line(text, length, &r)) return GB_HOST_CONFIGURATION_MALFORMED;
  r.abi = GB_HOST_CONFIGURATION_ABI;
  // Writes the scanned values back and compares bytes. An offset given as "007" scans as 7 and is
  // written as "7", so the lengths differ and the line is non-canonical.
  char canonical[kLineBuffer];
  size_t canonical_length = 0;
  if (gbrt_host_configuration_serialize(&r, canonical, sizeof canonical, &canonical_length) != 0 ||
      canonical_length != length || std::memcmp(canonical, text, length) != 0) {
    return GB_HOST_CONFIGURATION_NON_CANONICAL;
  }
  if (std::strcmp(r.schema, service->schema) != 0 || r.version != service->version) {
    return GB_HOST_CONFIGURATION_SCHEMA_MISMATCH;
  }
  if (std::strcmp(r.policy_id, service->policy_id) != 0) return GB_HOST_CONFIGURATION_POLICY_MISMATCH;
  // One bound on each of minimum and maximum is enough: with maximum not below minimum, both lie
  // between the floor and the ceiling.
  if (r.offset < service->offset_min || r.offset > service->offset_max || r.minimum < service->minimum_floor ||
      r.maximum > service->maximum_ceiling || r.maximum < r.minimum) {
    return GB_HOST_CONFIGURATION_OUT_OF_RANGE;
  }
  r.present = true;
  // The digest covers the line as given, newline included, which by now equals the canonical text.
  gbrt_sha256_hex(text, length, r.sha256);
  *out = r;
  return GB_HOST_CONFIGURATION_OK;
}

int gbrt_host_configuration_load_file(const char* path, const GBHostConfigurationService* service,
                                      GBHostConfiguration* out) {
  if (!out) return GB_HOST_CONFIGURATION_MALFORMED;
  std::memset(out, 0, sizeof *out);
  if (!path || !*path) return GB_HOST_CONFIGURATION_MISSING;
  // Cleared so that an ENOENT left by an earlier call cannot make another open failure look like a
  // missing file.
  errno = 0;
  GBFileOpenStatus open_status;
  FILE* f = gbrt_open_regular_file(path, nullptr, &open_status);
  if (!f) {
    return open_status == GB_FILE_CANNOT_OPEN && errno == ENOENT ? GB_HOST_CONFIGURATION_MISSING
                                                                 : GB_HOST_CONFIGURATION_IO_ERROR;
  }
  char buffer[kLineBuffer];
  const size_t n = std::fread(buffer, 1, sizeof buffer, f);
  const bool more = n < sizeof buffer && std::fgetc(f) != EOF;
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return GB_HOST_CONFIGURATION_IO_ERROR;
  // A full buffer means at least one byte more than the longest line allowed, so the file is
  // refused without reading the rest.
  if (n == sizeof buffer || more) return GB_HOST_CONFIGURATION_TOO_LARGE;
  return gbrt_host_configuration_parse(buffer, n, service, out);
}

int gbrt_host_configuration_write_file(const char* path, const GBHostConfiguration* record) {
  char line[kLineBuffer];
  size_t length = 0;
  if (gbrt_host_configuration_serialize(record, line, sizeof line, &length) != 0 || !path || !*path) {
    return GB_HOST_CONFIGURATION_WRITE_ERROR;
  }
  // The temporary name must fit as well: the suffix has 7 characters, so a path of 4088 passes and
  // one of 4089 does not.
  if (std::strlen(path) + std::strlen(".tmp-v1") > kPathMax) return GB_HOST_CONFIGURATION_WRITE_ERROR;
  Line data{line, length};
  return gbrt_write_file_staged(path, ".tmp-v1", write_line, &data) == GB_STAGED_WRITTEN
             ? GB_HOST_CONFIGURATION_OK
             : GB_HOST_CONFIGURATION_WRITE_ERROR;
}

const char* gbrt_host_configuration_status_string(int status) {
  static const char* const kTexts[] = {"ok",           "missing",         "io-error",        "too-large",
                                       "malformed",    "non-canonical",   "abi-mismatch",    "schema-mismatch",
                                       "policy-mismatch", "out-of-range", "write-error"};
  // The status is a direct index into the table, so the order of the texts must follow the numeric
  // status values.
  if (status < 0 || status >= static_cast<int>(sizeof kTexts / sizeof kTexts[0])) return "unknown";
  return kTexts[status];
}

int apply_host_configuration(void* holder, const GBHostConfiguration* record) {
  if (!holder || !record) return GB_HOST_CONFIGURATION_WRITE_ERROR;
  // The holder points to a context pointer, not to a context, and is read anew at each call.
  GBContext* ctx = *static_cast<GBContext**>(holder);
  if (!ctx || !ctx->host_configuration_path || !*ctx->host_configuration_path ||
      !ctx->host_configuration_service.schema || !ctx->host_configuration_service.policy_id) {
    return GB_HOST_CONFIGURATION_WRITE_ERROR;
  }
  char line[kLineBuffer];
  size_t length = 0;
  int status = gbrt_host_configuration_serialize(record, line, sizeof line, &length);
  if (status != 0) return status;
  GBHostConfiguration parsed;
  // Parsing the fresh line puts the caller's record through the same service checks as a loaded
  // file. It also computes present and sha256 anew, so the caller's values for those fields are
  // not used.
  status = gbrt_host_configuration_parse(line, length, &ctx->host_configuration_service, &parsed);
  if (status != 0) return status;
  // A record with applied false is valid for serialize and parse but is refused here, before the
  // file is touched.
  if (!parsed.applied) return GB_HOST_CONFIGURATION_MALFORMED;
  status = gbrt_host_configuration_write_file(ctx->host_configuration_path, &parsed);
  if (status != 0) return status;
  // The file is on disk before the context changes.
  ctx->config.host_configuration = parsed;
  return GB_HOST_CONFIGURATION_OK;
}

}  // extern "C"
