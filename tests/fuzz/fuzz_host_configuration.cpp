// Host configuration lines, and records as a restored save state may hold
// them: a line is accepted only as its own canonical form, inside the
// service's ranges; a refused line leaves the record zero; a record is read
// only inside its fields.
#include <cstring>
#include <string>

#include "extensions/gbrt_host_configuration.h"
#include "fuzz_target.h"

namespace {
const GBHostConfigurationService kService = {1, "kelvo.host", 2, "default", -100, 100, 1, 1000};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  GBHostConfiguration out;
  std::memset(&out, 0x5A, sizeof out);
  const int status = gbrt_host_configuration_parse(text, size, &kService, &out);
  char line[512];
  size_t length = 0;
  if (status == 0) {
    FUZZ_CHECK(gbrt_host_configuration_serialize(&out, line, sizeof line, &length) == 0);
    FUZZ_CHECK(length == size && std::memcmp(line, data, size) == 0);
    FUZZ_CHECK(out.offset >= kService.offset_min && out.offset <= kService.offset_max);
    FUZZ_CHECK(out.minimum >= kService.minimum_floor && out.maximum <= kService.maximum_ceiling);
    FUZZ_CHECK(out.minimum <= out.maximum);
  } else {
    const GBHostConfiguration zero{};
    FUZZ_CHECK(std::memcmp(&out, &zero, sizeof out) == 0);
  }
  // The same bytes as a stored record: its line, when it has one, parses
  // back to it.
  if (size >= sizeof(GBHostConfiguration)) {
    GBHostConfiguration record;
    std::memcpy(&record, data, sizeof record);
    if (gbrt_host_configuration_serialize(&record, line, sizeof line, &length) == 0) {
      const GBHostConfigurationService own = {1, record.schema, record.version, record.policy_id,
                                              INT32_MIN,  INT32_MAX,     0,              UINT32_MAX};
      GBHostConfiguration back;
      const int parsed = gbrt_host_configuration_parse(line, length, &own, &back);
      FUZZ_CHECK(parsed == 0 || (parsed == 9 && record.maximum < record.minimum));
    }
  }
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  const std::string lines[] = {
      "{\"schema\":\"kelvo.host\",\"version\":2,\"policy_id\":\"default\",\"applied\":true,\"enabled\":false,"
      "\"offset\":-5,\"minimum\":10,\"maximum\":20}\n",
      "{\"schema\":\"kelvo.host\",\"version\":007,\"policy_id\":\"default\",\"applied\":TRUE,\"enabled\":false,"
      "\"offset\":+5,\"minimum\":-1,\"maximum\":4294967296}\n",
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (const std::string& l : lines) seeds.emplace_back(l.begin(), l.end());
  GBHostConfiguration record{};
  record.abi = 1;
  std::strcpy(record.schema, "kelvo.host");
  std::strcpy(record.policy_id, "default");
  record.maximum = 3;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  seeds.emplace_back(bytes, bytes + sizeof record);
  return seeds;
}
