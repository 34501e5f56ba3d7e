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
