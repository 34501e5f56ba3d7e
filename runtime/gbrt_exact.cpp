/*
 * Holds the process-wide switches and a table that ties each switch's name to its field through a
 * member pointer. Parsing, listing and the "all" case walk that table, so a new switch needs only
 * its field and its entry there.
 */
#include "runtime/gbrt_exact.h"

#include <cstring>

GBExactPaths gbrt_exact = {};

#define GB_EXACT_SWITCH(name) {#name, &GBExactPaths::name}
const GBExactSwitch gbrt_force_switches[] = {
    GB_EXACT_SWITCH(eager_audio),       GB_EXACT_SWITCH(stepped_samples),  GB_EXACT_SWITCH(eager_ppu),
    GB_EXACT_SWITCH(short_halt),        GB_EXACT_SWITCH(split_ticks),      GB_EXACT_SWITCH(dot_ppu),
    GB_EXACT_SWITCH(event_ppu),         GB_EXACT_SWITCH(line_by_line),     GB_EXACT_SWITCH(general_catch_up),
    GB_EXACT_SWITCH(scalar_timer),      GB_EXACT_SWITCH(edge_ticks),       GB_EXACT_SWITCH(full_tick),
    GB_EXACT_SWITCH(stepped_dma),       GB_EXACT_SWITCH(uncached_sessions), GB_EXACT_SWITCH(uncached_lines),
    GB_EXACT_SWITCH(synced_lcd_reads),  GB_EXACT_SWITCH(stat_horizon),     GB_EXACT_SWITCH(transfer_horizon),
    GB_EXACT_SWITCH(fresh_horizon),     GB_EXACT_SWITCH(late_write_horizon), GB_EXACT_SWITCH(polled_reads),
};
#undef GB_EXACT_SWITCH
const size_t gbrt_force_switch_count = sizeof gbrt_force_switches / sizeof gbrt_force_switches[0];
// Every field has its name: a switch added to the record and not here fails to build.
static_assert(sizeof(GBExactPaths) == sizeof gbrt_force_switches / sizeof gbrt_force_switches[0]);

bool gbrt_exact_enable(const char* list, GBExactPaths* paths, std::string* error) {
  // "all" counts only as the whole list; in "all,eager_ppu" it is looked up as a name and refused.
  if (!std::strcmp(list, "all")) {
    for (const GBExactSwitch& s : gbrt_force_switches) paths->*s.on = true;
    return true;
  }
  // All names are checked before any switch is turned on.
  GBExactPaths chosen = {};
  const char* p = list;
  for (;;) {
    const char* end = std::strchr(p, ',');
    const size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
    const GBExactSwitch* found = nullptr;
    for (const GBExactSwitch& s : gbrt_force_switches) {
      // Comparing lengths too keeps a prefix such as "stepped" from matching "stepped_dma".
      if (std::strlen(s.name) == length && !std::strncmp(s.name, p, length)) found = &s;
    }
    // An empty list, a doubled comma and a trailing comma all arrive here with length 0.
    if (!found) {
      *error = length ? "no exact path is called '" + std::string(p, length) + "' (known: " + gbrt_exact_names() + ")"
                      : "an empty exact path name in '" + std::string(list) + "'";
      return false;
    }
    chosen.*found->on = true;
    if (!end) break;
    p = end + 1;
  }
  // Switches are only added: one that was already on in paths stays on, even when the list leaves
  // it out.
  for (const GBExactSwitch& s : gbrt_force_switches) paths->*s.on |= chosen.*s.on;
  return true;
}

std::string gbrt_exact_names() {
  std::string names;
  for (const GBExactSwitch& s : gbrt_force_switches) {
    if (!names.empty()) names += ',';
    names += s.name;
  }
  return names;
}
