// gbrun's look into game memory: a data mod laid over the image before the
// run, and reads by space, bank and address after it (--data-mod, --peek).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/gbrt.h"

// Loads the data mod into the context; false with the one-line reason
// ("data mod 'FILE' refused: <status text>") otherwise.
bool gbrun_load_data_mod(GBContext* ctx, const std::string& path, std::string* error);

// One read request, SPACE:BANK:ADDRESS:LENGTH (address in hex, the rest
// decimal), as given.
struct GbrunPeek {
    std::string text;
    uint32_t space = 0;
    uint16_t bank = 0;
    uint16_t address = 0;
    uint32_t length = 0;
};

// False with a message when `text` is not a request.
bool gbrun_parse_peek(const char* text, GbrunPeek* out, std::string* error);

// One line per request through a live reader (past the overlay when
// `original`): the request, then its bytes as lower-case hex digits, or
// "refused".
void gbrun_print_peeks(GBContext* ctx, const std::vector<GbrunPeek>& peeks, bool original, FILE* out);
