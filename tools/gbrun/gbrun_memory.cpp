/*
 * Parses memory read requests, lays a data mod over a context's image and prints the requested
 * bytes. take_field splits a request one field per call, with a single cursor moving along the
 * string. The parsed structs then go to gbrun_print_peeks, which makes one reader for the whole
 * list; the reader and its reads are given the same digest and source, worked out once before the
 * loop.
 */
#include "tools/gbrun/gbrun_memory.h"

#include <cerrno>
#include <cstdlib>

#include "extensions/gbrt_data_mod.h"
#include "extensions/gbrt_semantic.h"
#include "runtime/gbrt_hash.h"

namespace {

// A whole field of `text` up to `stop` (or the end) as a number no larger
// than `max`; advances `text` past the field and its separator.
bool take_field(const char** text, char stop, int base, uint64_t max, uint64_t* out) {
    const char* p = *text;
    // strtoull would skip leading blanks and accept a sign, so the first character has to be a
    // digit already; this also refuses an empty field.
    if (!((*p >= '0' && *p <= '9') || (base == 16 && ((*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))))) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, base);
    // errno catches a value beyond 64 bits, and the separator test refuses trailing text: with
    // stop ':' the field "12x:" ends at 'x' and fails.
    if (errno || v > max || *end != stop) return false;
    *out = v;
    *text = stop ? end + 1 : end;
    return true;
}

}  // namespace

bool gbrun_load_data_mod(GBContext* ctx, const std::string& path, std::string* error) {
    const int status = gbrt_data_mod_load_file(ctx, path.c_str());
    if (status == GB_DATA_MOD_OK) return true;
    *error = "data mod '" + path + "' refused: " + gbrt_data_mod_status_string(status);
    return false;
}

bool gbrun_parse_peek(const char* text, GbrunPeek* out, std::string* error) {
    // "0:1:C000:16" gives space 0, bank 1, address 0xC000 and length 16; `out` is written only
    // after all four fields pass.
    const char* p = text;
    uint64_t space = 0, bank = 0, address = 0, length = 0;
    // No read can reach past FFFF, so longer lengths are no requests at all.
    if (!take_field(&p, ':', 10, 0xFFFFFFFFu, &space) || !take_field(&p, ':', 10, 0xFFFF, &bank) ||
        !take_field(&p, ':', 16, 0xFFFF, &address) || !take_field(&p, '\0', 10, 0x10000, &length)) {
        *error = std::string("--peek takes SPACE:BANK:ADDRESS:LENGTH (address in hex, length at most 65536), not '") +
                 text + "'";
        return false;
    }
    *out = GbrunPeek{text, uint32_t(space), uint16_t(bank), uint16_t(address), uint32_t(length)};
    return true;
}

void gbrun_print_peeks(GBContext* ctx, const std::vector<GbrunPeek>& peeks, bool original, FILE* out) {
    if (peeks.empty()) return;
    // The identity a tool would present: the image's digest in hex.
    char identity[65];
    gbrt_sha256_hex(ctx->rom, ctx->rom ? static_cast<size_t>(ctx->rom_size) : 0, identity);
    GBSemanticReader reader{};
    const int made = original ? gbrt_semantic_reader_init_live_original(&reader, ctx, identity)
                              : gbrt_semantic_reader_init_live(&reader, ctx, identity);
    const uint32_t source = original ? GB_SEMANTIC_SOURCE_LIVE_ORIGINAL : GB_SEMANTIC_SOURCE_LIVE;
    std::vector<uint8_t> bytes;
    for (const GbrunPeek& peek : peeks) {
        // A zero length still gets one byte of storage, so data() points at a real element.
        bytes.assign(peek.length ? peek.length : 1, 0);
        // If the reader could not be made, every request is refused without a read, which keeps
        // one output line per request.
        const bool ok = made == 0 && gbrt_semantic_read(&reader, identity, source, peek.space, peek.bank, peek.address,
                                                        bytes.data(), peek.length) == GB_SEMANTIC_READ_OK;
        std::fprintf(out, "%s ", peek.text.c_str());
        if (!ok) {
            std::fputs("refused\n", out);
            continue;
        }
        for (uint32_t i = 0; i < peek.length; ++i) std::fprintf(out, "%02x", bytes[i]);
        std::fputc('\n', out);
    }
}
