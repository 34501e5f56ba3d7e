// Host configuration record and the service descriptor that says what the
// host accepts. The record is stored inside GBConfig (from byte 36) and so is
// written byte for byte into save states: its offsets are a file format.
#pragma once
#include <cstddef>
#include <cstdint>

struct GBHostConfiguration {
  uint32_t abi;          // 1
  bool present;          // set by a successful parse
  bool applied;
  bool enabled;
  char schema[65];       // 1-63 identifier characters, zero-terminated
  uint32_t version;
  char policy_id[64];    // 1-63 identifier characters, zero-terminated
  int32_t offset;
  uint32_t minimum;
  uint32_t maximum;
  char sha256[65];       // lower-case hex digest of the accepted line
  uint8_t pad[3];
};

static_assert(sizeof(GBHostConfiguration) == 220, "GBHostConfiguration is a save-state format");
static_assert(offsetof(GBHostConfiguration, present) == 4);
static_assert(offsetof(GBHostConfiguration, applied) == 5);
static_assert(offsetof(GBHostConfiguration, enabled) == 6);
static_assert(offsetof(GBHostConfiguration, schema) == 7);
static_assert(offsetof(GBHostConfiguration, version) == 72);
static_assert(offsetof(GBHostConfiguration, policy_id) == 76);
static_assert(offsetof(GBHostConfiguration, offset) == 140);
static_assert(offsetof(GBHostConfiguration, minimum) == 144);
static_assert(offsetof(GBHostConfiguration, maximum) == 148);
static_assert(offsetof(GBHostConfiguration, sha256) == 152);
static_assert(offsetof(GBHostConfiguration, pad) == 217);

struct GBHostConfigurationService {
  uint32_t abi;            // 1
  const char* schema;
  uint32_t version;
  const char* policy_id;
  int32_t offset_min;
  int32_t offset_max;
  uint32_t minimum_floor;
  uint32_t maximum_ceiling;
};

static_assert(sizeof(GBHostConfigurationService) == 48);
static_assert(offsetof(GBHostConfigurationService, schema) == 8);
static_assert(offsetof(GBHostConfigurationService, version) == 16);
static_assert(offsetof(GBHostConfigurationService, policy_id) == 24);
static_assert(offsetof(GBHostConfigurationService, offset_min) == 32);
static_assert(offsetof(GBHostConfigurationService, offset_max) == 36);
static_assert(offsetof(GBHostConfigurationService, minimum_floor) == 40);
static_assert(offsetof(GBHostConfigurationService, maximum_ceiling) == 44);

// The file holds exactly one line, the canonical form
//   {"schema":"S","version":V,"policy_id":"P","applied":B,"enabled":B,"offset":O,"minimum":N,"maximum":X}
// and a line feed: keys in that order, no spaces, decimal numbers without
// leading zeros or plus signs, at most 511 bytes in all. Identifiers hold
// 1-63 of A-Z, a-z, 0-9, "-", "." and "_".
enum GBHostConfigurationStatus : int {
  GB_HOST_CONFIGURATION_OK = 0,
  GB_HOST_CONFIGURATION_MISSING = 1,
  GB_HOST_CONFIGURATION_IO_ERROR = 2,
  GB_HOST_CONFIGURATION_TOO_LARGE = 3,
  GB_HOST_CONFIGURATION_MALFORMED = 4,
  GB_HOST_CONFIGURATION_NON_CANONICAL = 5,
  GB_HOST_CONFIGURATION_ABI_MISMATCH = 6,
  GB_HOST_CONFIGURATION_SCHEMA_MISMATCH = 7,
  GB_HOST_CONFIGURATION_POLICY_MISMATCH = 8,
  GB_HOST_CONFIGURATION_OUT_OF_RANGE = 9,
  GB_HOST_CONFIGURATION_WRITE_ERROR = 10,
};

enum : uint32_t {
  GB_HOST_CONFIGURATION_ABI = 1,
  GB_HOST_CONFIGURATION_MAX_LINE = 511,
};

extern "C" {

// The canonical line of a checked record into `buffer` (zero-terminated);
// its length without the zero in `length`.
int gbrt_host_configuration_serialize(const GBHostConfiguration* record, char* buffer, size_t size,
                                      size_t* length);
// Accepts only the canonical line, checked against the service. `out` is
// zeroed first and filled only on success, with the line's SHA-256.
int gbrt_host_configuration_parse(const char* text, size_t length, const GBHostConfigurationService* service,
                                  GBHostConfiguration* out);
// Reads and parses the file; applies nothing.
int gbrt_host_configuration_load_file(const char* path, const GBHostConfigurationService* service,
                                      GBHostConfiguration* out);
// Replaces the file with the record's line through a stage (PATH.tmp-v1):
// 0, or 10 with the old file kept.
int gbrt_host_configuration_write_file(const char* path, const GBHostConfiguration* record);
const char* gbrt_host_configuration_status_string(int status);

// The service handed to port modules: `holder` is a record whose first
// member is the context. The record is checked against the context's
// service, must be marked applied, and is written to the context's file
// before it becomes the context's applied record.
int apply_host_configuration(void* holder, const GBHostConfiguration* record);

}  // extern "C"
