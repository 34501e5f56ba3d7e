// Records the entry points a run reaches (the runtime's entry trace), once
// each, and writes them as "bank:address" lines for the translator.
#pragma once
#include <string>

struct GBContext;

// Starts recording on the context's entry trace.
bool gb_entry_list_start(GBContext* ctx, std::string* error);
// Stops recording and writes the sorted list; prints how many were written.
bool gb_entry_list_finish(GBContext* ctx, const std::string& path, std::string* error);
