#include "translator.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "runtime/gbrt_hash.h"

namespace {

// ---------------------------------------------------------------------------
// Code spaces. ROM code is keyed by the bank that maps it (bank 0 at
// 0000-3FFF, bank b >= 1 at 4000-7FFF). The HRAM DMA routine, rebuilt from
// the page operand found in the image, is a space of its own at FF80-FF89.

constexpr int kHramSpace = 0x1000;
constexpr uint16_t kHramBase = 0xFF80;
constexpr int kHramLength = 10;
// Longest quiet run, in cycles. A run is all or nothing: when its test fails
// (an LCD controller change or a sound sample falls inside it) every one of
// its instructions commits on its own, so long runs are cut into pieces that
// usually fit.
constexpr int kRunCycleCap = 96;
// A run goes on past a conditional transfer only while its longest way stays
// this short: its test covers that way, not the one mostly taken.
constexpr int kGoOnCycleCap = 48;

struct Insn {
  uint16_t addr = 0;
  uint8_t len = 0;
  uint8_t op = 0, b1 = 0, b2 = 0;
};

struct Image {
  const std::vector<uint8_t>* data = nullptr;
  int banks = 0;           // size / 16 KiB, as the bus counts them
  uint8_t mbc_type = 0;
  bool has_hram_routine = false;
  uint8_t hram[kHramLength] = {};

  bool mbc1() const { return mbc_type >= 1 && mbc_type <= 3; }
  bool no_mapper() const { return mbc_type == 0 || mbc_type == 8 || mbc_type == 9; }

  // Lowest and highest address code of this space may occupy.
  static uint16_t space_lo(int space) {
    return space == kHramSpace ? kHramBase : space == 0 ? 0x0000 : 0x4000;
  }
  static uint16_t space_hi(int space) {
    return space == kHramSpace ? kHramBase + kHramLength - 1 : space == 0 ? 0x3FFF : 0x7FFF;
  }

  // Byte of the space at an address, or -1 where the image has none.
  int byte(int space, uint32_t addr) const {
    if (addr < space_lo(space) || addr > space_hi(space)) return -1;
    if (space == kHramSpace) return hram[addr - kHramBase];
    uint64_t off = uint64_t(space) * 0x4000 + (addr & 0x3FFF);
    if (!data || off >= data->size()) return -1;
    return (*data)[off];
  }
};

bool is_unused_opcode(uint8_t op) {
  switch (op) {
    case 0xD3: case 0xDB: case 0xDD: case 0xE3: case 0xE4: case 0xEB:
    case 0xEC: case 0xED: case 0xF4: case 0xFC: case 0xFD: return true;
    default: return false;
  }
}

int insn_length(uint8_t op) {
  if (op == 0xCB) return 2;
  switch (op) {
    case 0x01: case 0x11: case 0x21: case 0x31: case 0x08:
    case 0xC2: case 0xC3: case 0xC4: case 0xCA: case 0xCC: case 0xCD:
    case 0xD2: case 0xD4: case 0xDA: case 0xDC: case 0xEA: case 0xFA: return 3;
    case 0x06: case 0x0E: case 0x16: case 0x1E: case 0x26: case 0x2E: case 0x36: case 0x3E:
    case 0x18: case 0x20: case 0x28: case 0x30: case 0x38:
    case 0xC6: case 0xCE: case 0xD6: case 0xDE: case 0xE6: case 0xEE: case 0xF6: case 0xFE:
    case 0xE0: case 0xF0: case 0xE8: case 0xF8: case 0x10: return 2;
    default: return 1;
  }
}

// Instructions after which control never reaches the next address directly.
bool ends_flow(uint8_t op) {
  switch (op) {
    case 0x18: case 0xC3: case 0xE9: case 0xC9: case 0xD9: return true;
    default: return false;
  }
}

// Instructions whose code leaves the function (the next address is only
// reached again through the dispatcher): chains end after them.
bool ends_chain(uint8_t op) {
  return ends_flow(op) || op == 0x76 || op == 0x10 || op == 0xCD || (op & 0xC7) == 0xC7;
}

bool has_constant_target(const Insn& i, uint16_t& target) {
  uint8_t op = i.op;
  if (op == 0x18 || op == 0x20 || op == 0x28 || op == 0x30 || op == 0x38) {
    target = uint16_t(i.addr + 2 + int8_t(i.b1));
    return true;
  }
  if (op == 0xC3 || op == 0xC2 || op == 0xCA || op == 0xD2 || op == 0xDA || op == 0xCD ||
      op == 0xC4 || op == 0xCC || op == 0xD4 || op == 0xDC) {
    target = uint16_t(i.b1 | (i.b2 << 8));
    return true;
  }
  if ((op & 0xC7) == 0xC7) {
    target = op & 0x38;
    return true;
  }
  return false;
}

using SpaceAddr = std::pair<int, uint16_t>;

// ---------------------------------------------------------------------------
// Analysis: recursive descent from the known entries.

struct Analysis {
  Image img;
  std::map<int, std::map<uint16_t, Insn>> code;  // space -> address -> instruction
  std::map<int, std::set<uint16_t>> starts;      // routine starts (entry symbols)
};

void find_hram_routine(Image& img) {
  // The game copies LD A,page; LDH (46),A; LD A,28; DEC A; JR NZ,-3; RET
  // into HRAM. Take the page operand from the first copy in the image.
  if (!img.data) return;
  const auto& d = *img.data;
  static const uint8_t tail[] = {0xE0, 0x46, 0x3E, 0x28, 0x3D, 0x20, 0xFD, 0xC9};
  for (size_t i = 0; i + 10 <= d.size(); ++i) {
    if (d[i] != 0x3E || !std::equal(tail, tail + 8, d.begin() + i + 2)) continue;
    img.has_hram_routine = true;
    img.hram[0] = 0x3E;
    img.hram[1] = d[i + 1];
    std::copy(tail, tail + 8, img.hram + 2);
    return;
  }
}

bool decode(const Image& img, int space, uint16_t addr, Insn& out) {
  int op = img.byte(space, addr);
  if (op < 0 || is_unused_opcode(uint8_t(op))) return false;
  int len = insn_length(uint8_t(op));
  if (uint32_t(addr) + len - 1 > Image::space_hi(space)) return false;
  out.addr = addr;
  out.len = uint8_t(len);
  out.op = uint8_t(op);
  if (len > 1) {
    int b = img.byte(space, addr + 1);
    if (b < 0) return false;
    out.b1 = uint8_t(b);
  }
  if (len > 2) {
    int b = img.byte(space, addr + 2);
    if (b < 0) return false;
    out.b2 = uint8_t(b);
  }
  return true;
}

// Spaces a constant target may run in, seen from code of `space`.
std::vector<int> target_spaces(const Image& img, int space, uint16_t target, bool speculate) {
  std::vector<int> out;
  if (target < 0x4000) {
    out.push_back(0);
  } else if (target < 0x8000) {
    if (space != 0 && space != kHramSpace) {
      out.push_back(space);
    } else if (img.banks >= 2) {
      if (img.no_mapper() || img.banks == 2 || !speculate) {
        out.push_back(1);
      } else {
        for (int b = 1; b < img.banks; ++b) out.push_back(b);
      }
    }
  } else if (img.has_hram_routine && target >= kHramBase && target < kHramBase + kHramLength) {
    out.push_back(kHramSpace);
  }
  return out;
}

void analyse(Analysis& a, const GbtOptions& opt) {
  std::vector<SpaceAddr> work;
  auto add_start = [&](int space, uint16_t addr) {
    if (addr < Image::space_lo(space) || addr > Image::space_hi(space)) return;
    if (space != kHramSpace && space >= a.img.banks) return;
    if (a.starts[space].insert(addr).second) work.push_back({space, addr});
  };
  if (a.img.banks > 0) {
    add_start(0, 0x0100);
    for (uint16_t v = 0; v <= 0x38; v += 8) add_start(0, v);
    for (uint16_t v = 0x40; v <= 0x60; v += 8) add_start(0, v);
  }
  if (a.img.has_hram_routine) add_start(kHramSpace, kHramBase);
  for (auto [bank, addr] : opt.entries) {
    if (addr < 0x4000 && bank == 0) add_start(0, addr);
    else if (addr >= 0x4000 && addr < 0x8000 && bank >= 1) add_start(bank, addr);
    else if (addr >= kHramBase && addr < kHramBase + kHramLength && a.img.has_hram_routine)
      add_start(kHramSpace, addr);
  }
  while (!work.empty()) {
    auto [space, addr] = work.back();
    work.pop_back();
    auto& code = a.code[space];
    uint32_t pc = addr;
    const Insn* prev = nullptr;
    while (pc <= Image::space_hi(space) && !code.count(uint16_t(pc))) {
      Insn in;
      if (!decode(a.img, space, uint16_t(pc), in)) break;
      Insn& stored = code[uint16_t(pc)];
      stored = in;
      uint16_t target;
      if (has_constant_target(in, target)) {
        for (int ts : target_spaces(a.img, space, target, opt.speculate_banks)) add_start(ts, target);
      }
      // LD HL,nn straight before JP (HL): a constant target after all.
      if (in.op == 0xE9 && prev && prev->op == 0x21) {
        target = uint16_t(prev->b1 | (prev->b2 << 8));
        for (int ts : target_spaces(a.img, space, target, opt.speculate_banks)) add_start(ts, target);
      }
      if (ends_flow(in.op)) break;
      uint32_t next = pc + in.len;
      // RST 38 followed by FF is what erased or padded ROM decodes to: no
      // code is looked for after it.
      if (in.op == 0xFF && a.img.byte(space, next) == 0xFF) break;
      // Code after a call, RST, HALT or STOP is entered again through the
      // dispatcher; it is a routine start of its own.
      if (ends_chain(in.op) && next <= Image::space_hi(space)) {
        add_start(space, uint16_t(next));
        break;
      }
      prev = &stored;
      pc = next;
    }
  }
  for (auto it = a.code.begin(); it != a.code.end();) {
    if (it->second.empty()) it = a.code.erase(it);
    else ++it;
  }
  // Starts where nothing could be decoded keep no entry symbol.
  for (auto& [space, set] : a.starts) {
    for (auto it = set.begin(); it != set.end();) {
      if (!a.code[space].count(*it)) it = set.erase(it);
      else ++it;
    }
  }
}

// ---------------------------------------------------------------------------
// Layout: chains of fall-through instructions, grouped into bodies.

struct Body {
  int space = 0;
  std::vector<std::vector<uint16_t>> chains;  // instruction addresses in order
  std::set<uint16_t> addrs;
  uint16_t first = 0;
  int file = 0;
};

struct Layout {
  std::vector<Body> bodies;
  std::map<SpaceAddr, int> owner;  // instruction -> body index
};

Layout layout(const Analysis& a, const GbtOptions& opt) {
  Layout lay;
  for (const auto& [space, code] : a.code) {
    std::map<uint16_t, int> preds;
    for (const auto& [addr, in] : code) {
      if (ends_chain(in.op)) continue;
      uint32_t next = uint32_t(addr) + in.len;
      if (next <= 0xFFFF && code.count(uint16_t(next))) preds[uint16_t(next)]++;
    }
    std::vector<std::vector<uint16_t>> chains;
    std::set<uint16_t> assigned;
    for (const auto& [addr, in] : code) {
      if (assigned.count(addr)) continue;
      auto p = preds.find(addr);
      if (p != preds.end() && p->second == 1) continue;  // reached from its predecessor
      std::vector<uint16_t> chain;
      uint16_t cur = addr;
      for (;;) {
        chain.push_back(cur);
        assigned.insert(cur);
        const Insn& ci = code.at(cur);
        if (ends_chain(ci.op)) break;
        uint32_t next = uint32_t(cur) + ci.len;
        if (next > 0xFFFF || !code.count(uint16_t(next))) break;
        auto np = preds.find(uint16_t(next));
        if (np == preds.end() || np->second != 1 || assigned.count(uint16_t(next))) break;
        if (int(chain.size()) >= opt.body_limit) break;
        cur = uint16_t(next);
      }
      chains.push_back(std::move(chain));
    }
    // Anything left (only possible when a chain was cut) becomes a chain.
    for (const auto& [addr, in] : code) {
      if (!assigned.count(addr)) {
        chains.push_back({addr});
        assigned.insert(addr);
      }
    }
    std::sort(chains.begin(), chains.end());
    Body cur;
    size_t count = 0;
    uint32_t last_end = 0;
    auto flush = [&]() {
      if (cur.chains.empty()) return;
      cur.space = space;
      cur.first = cur.chains.front().front();
      int idx = int(lay.bodies.size());
      for (auto& ch : cur.chains)
        for (uint16_t x : ch) {
          cur.addrs.insert(x);
          lay.owner[{space, x}] = idx;
        }
      lay.bodies.push_back(std::move(cur));
      cur = Body();
      count = 0;
    };
    for (auto& ch : chains) {
      uint32_t start = ch.front();
      if (!cur.chains.empty() &&
          (count + ch.size() > size_t(opt.body_limit) || start > last_end + 0x100)) {
        flush();
      }
      const Insn& tail = code.at(ch.back());
      last_end = std::max<uint32_t>(cur.chains.empty() ? 0 : last_end, ch.back() + tail.len);
      count += ch.size();
      cur.chains.push_back(std::move(ch));
    }
    flush();
  }
  return lay;
}

// ---------------------------------------------------------------------------
// Emission helpers

std::string hex(unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  return buf;
}

std::string chex(unsigned v) {  // C literal
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

bool rom_space(int space) { return space != kHramSpace; }

std::string body_name(const Body& b) {
  if (b.space == 0 || b.space == kHramSpace) return "body_" + hex(b.first, 4);
  return "body_" + hex(unsigned(b.space), 2) + "_" + hex(b.first, 4);
}

std::string entry_name(int space, uint16_t addr) {
  if (space == 0) {
    if (addr <= 0x38 && addr % 8 == 0) return "rst_" + hex(addr, 2);
    switch (addr) {
      case 0x40: return "int_vblank";
      case 0x48: return "int_lcd_stat";
      case 0x50: return "int_timer";
      case 0x58: return "int_serial";
      case 0x60: return "int_joypad";
      case 0x100: return "gb_main";
      default: break;
    }
  }
  if (space == 0 || space == kHramSpace) return "func_" + hex(addr, 4);
  return "func_" + hex(unsigned(space), 2) + "_" + hex(addr, 4);
}

int space_bank(int space) { return space == kHramSpace ? 0 : space; }

const char* r8_name(int r) {
  static const char* names[] = {"b", "c", "d", "e", "h", "l", "(hl)", "a"};
  return names[r];
}

std::string reg(int r) { return std::string("ctx->") + r8_name(r); }

const char* cond_expr(int cc) {
  switch (cc) {
    case 0: return "!ctx->flag_z";
    case 1: return "ctx->flag_z";
    case 2: return "!ctx->flag_c";
    default: return "ctx->flag_c";
  }
}

const char* alu_name(int k) {
  static const char* names[] = {"gbrt_alu_add8", "gbrt_alu_adc8", "gbrt_alu_sub8", "gbrt_alu_sbc8",
                                "gbrt_alu_and8", "gbrt_alu_xor8", "gbrt_alu_or8", "gbrt_alu_cp8"};
  return names[k];
}

const char* cb_name(int k) {
  static const char* names[] = {"gbrt_alu_rlc", "gbrt_alu_rrc", "gbrt_alu_rl", "gbrt_alu_rr",
                                "gbrt_alu_sla", "gbrt_alu_sra", "gbrt_alu_swap", "gbrt_alu_srl"};
  return names[k];
}

const char* pair_name(int p) {  // 0 BC, 1 DE, 2 HL, 3 SP
  static const char* names[] = {"ctx->bc", "ctx->de", "ctx->hl", "ctx->sp"};
  return names[p];
}

// ---------------------------------------------------------------------------
// Emitter

struct Emitter {
  const Analysis& a;
  const Layout& lay;
  const GbtOptions& opt;
  std::string pfx;
  // Per body being emitted: the instructions a quiet run may enter after
  // their first commit (label A_), with that commit's cycles.
  mutable std::map<uint16_t, int> entry_pre_;
  // Largest commit the quiet run being emitted can make.
  mutable int span_max_ = 0;
  // Per body: instructions where a quiet run starts, and those among them
  // other runs go on into (their check at Q_, with acc_).
  mutable std::set<uint16_t> run_starts_, carried_into_;
  // Whether the run being emitted starts at a Q_ label, where acc_ holds the
  // cycles of the runs before it that went on into it without committing.
  mutable bool with_acc_ = false;
  // Per body, found by the first of its two passes: the cycles before each
  // instruction in each run holding it, each run's largest commit, the runs
  // an exact access's last cycle goes on into (entered in the middle at M_),
  // and those M_ labels.
  mutable std::map<std::pair<uint16_t, uint16_t>, int> run_of_;  // (run start, address) -> cycles before
  mutable std::map<uint16_t, int> run_max_;
  mutable std::set<uint16_t> tail_into_;
  mutable std::set<std::pair<uint16_t, uint16_t>> mid_labels_;  // (run start, address)
  // Per body: the polling loops, by the address of their read (see find_poll).
  struct PollLoop {
    uint16_t address = 0;  // the LCD register read
    int pre = 0;           // cycles before the read
    int period = 0;        // one turn, the jump back taken
    int exit_cycles = 0;   // one turn, the jump not taken
    uint16_t exit_pc = 0;
    std::string effect;    // what the operations after the read do
    std::string cond;      // the jump back's condition
  };
  mutable std::map<uint16_t, PollLoop> polls_;
  // Every address some instruction of the module names as its constant
  // target, and the routine starts: a quiet run starts at each one inside a
  // body, wherever the jump comes from.
  std::set<uint16_t> named_targets;

  // Going on at ctx->pc through the dispatcher's own test and page dispatch
  // without returning to it (see pfx_chain).
  std::string chain() const { return "GB_TAIL(" + pfx + "_chain);"; }

  // Symbol naming the code that holds (space, addr), for other functions and
  // the dispatchers: the address's own entry, else its body's first entry.
  std::string symbol_for(int space, uint16_t addr) const {
    auto st = a.starts.find(space);
    if (st != a.starts.end() && st->second.count(addr)) return entry_name(space, addr);
    const Body& b = lay.bodies[lay.owner.at({space, addr})];
    return entry_name(space, b.first);
  }

  // Entry symbols a body provides: its first address and every routine start
  // it holds.
  std::vector<uint16_t> body_entries(const Body& b) const {
    std::vector<uint16_t> out;
    auto st = a.starts.find(b.space);
    for (uint16_t x : b.addrs) {
      if (x == b.first || (st != a.starts.end() && st->second.count(x))) out.push_back(x);
    }
    return out;
  }

  // The bank mapping `addr` (below 8000): below 4000 only a mapper mode other
  // than 0 can make it another than 0, so the call is spared there.
  static std::string bank_of(uint16_t addr) {
    const std::string call = "gb_resolve_rom_bank(ctx, " + chex(addr) + ")";
    return addr < 0x4000 ? "(ctx->mbc_mode ? " + call + " : 0)" : call;
  }

  // Expected bank test for entering (target space) from code; empty when the
  // mapping there cannot change.
  std::string bank_test(int tspace, uint16_t target) const {
    if (tspace == kHramSpace) return "";
    if (tspace == 0) {
      if (!a.img.mbc1()) return "";  // only MBC1 mode 1 maps another bank at 0000
      return bank_of(target) + " == 0";
    }
    if (a.img.no_mapper()) return "";
    return bank_of(target) + " == " + std::to_string(tspace);
  }

  // Control transfer to a constant target after its timed operation.
  int target_space(const Body& body, uint16_t target) const {
    int space = body.space;
    if (target < 0x4000) return 0;
    if (target < 0x8000) return (space == 0 || space == kHramSpace) ? -1 : space;
    if (target >= kHramBase && target < kHramBase + kHramLength && a.img.has_hram_routine) return kHramSpace;
    return -1;
  }

  // A constant target reached with a goto inside the body.
  bool local_target(const Body& body, uint16_t target) const {
    return target_space(body, target) == body.space && body.addrs.count(target);
  }

  void transfer(std::ostringstream& o, const Body& body, uint16_t target,
                std::set<std::string>& externs, const std::string& ind) const {
    int space = body.space;
    int tspace = target_space(body, target);
    if (tspace == space && body.addrs.count(target)) {
      o << ind << "goto L_" << hex(target, 4) << ";\n";
      return;
    }
    if (tspace < 0 || !lay.owner.count({tspace, target})) {
      o << ind << chain() << "\n";
      return;
    }
    // Code of this space runs only while its bank is mapped (a store that
    // may switch it leaves for the dispatcher), so a jump within the space
    // needs no test, as a goto inside the body has none.
    std::string test = tspace == space ? "" : bank_test(tspace, target);
    std::string callee = call_target(body, tspace, target, externs);
    if (test.empty()) {
      o << ind << "GB_TAIL(" << callee << ");\n";
    } else {
      o << ind << "if (" << test << ") GB_TAIL(" << callee << ");\n" << ind << chain() << "\n";
    }
  }

  std::string call_target(const Body& from, int tspace, uint16_t target,
                          std::set<std::string>& externs) const {
    const Body& tb = lay.bodies[lay.owner.at({tspace, target})];
    if (tb.file == from.file) return body_name(tb);
    std::string s = symbol_for(tspace, target);
    externs.insert(s);
    return s;
  }

  // Fall-through into the next address where the block does not end itself.
  void fallthrough(std::ostringstream& o, const Body& body, uint16_t next, bool next_is_adjacent,
                   std::set<std::string>& externs) const {
    if (next_is_adjacent) return;
    if (body.addrs.count(next)) {
      o << "  goto L_" << hex(next, 4) << ";\n";
      return;
    }
    if (lay.owner.count({body.space, next})) {
      o << "  GB_TAIL(" << call_target(body, body.space, next, externs) << ");\n";
      return;
    }
    o << "  return;\n";  // end of the decoding: pc names the first untranslated byte
  }

  // An instruction whose one memory access happens at its exact cycle: `pre`
  // cycles, the access, one more cycle. `addr` (when set) is read into t after
  // the first commit (no commit changes a register); `recheck` when a store
  // through t may reach a bank register.
  struct AccessForm {
    int pre = 0;
    std::string addr;
    std::string stmt;
    bool recheck = false;
  };

  // The read of a byte at a constant address: the LCD registers the polling
  // loops read take their own way.
  std::string read_at(uint16_t address) const {
    const bool lcd = address >= 0xFF40 && address <= 0xFF4B;
    return pfx + (lcd ? "_lcd_read8(ctx, " : "_fast_read8(ctx, ") + chex(address) + ")";
  }

  bool exact_access(const Body& body, const Insn& in, AccessForm& f) const {
    const uint8_t op = in.op;
    const uint16_t nn = uint16_t(in.b1 | (in.b2 << 8));
    const std::string rd = pfx + "_fast_read8(ctx, ";
    const std::string wr = pfx + "_fast_write8(ctx, ";
    auto store = [&](int pre, const std::string& addr, const std::string& value) {
      f.pre = pre;
      f.addr = addr;
      f.stmt = wr + "t, " + value + ");";
      f.recheck = rom_space(body.space);
      return true;
    };
    auto direct = [&](int pre, const std::string& stmt) {
      f.pre = pre;
      f.stmt = stmt;
      return true;
    };
    if (op >= 0x40 && op < 0x80 && op != 0x76) {
      int d = (op >> 3) & 7, s = op & 7;
      if (s == 6) return direct(7, reg(d) + " = " + rd + "ctx->hl);");
      if (d == 6) return store(7, "ctx->hl", reg(s));
      return false;
    }
    if (op >= 0x80 && op < 0xC0 && (op & 7) == 6)
      return direct(7, std::string(alu_name((op >> 3) & 7)) + "(ctx, " + rd + "ctx->hl));");
    switch (op) {
      case 0x36: return store(11, "ctx->hl", chex(in.b1));
      case 0x02: case 0x12: return store(7, op == 0x02 ? "ctx->bc" : "ctx->de", "ctx->a");
      case 0x0A: case 0x1A: return direct(7, "ctx->a = " + rd + (op == 0x0A ? "ctx->bc" : "ctx->de") + ");");
      case 0xE0: return direct(11, wr + chex(0xFF00 + in.b1) + ", ctx->a);");
      case 0xF0: return direct(11, "ctx->a = " + read_at(uint16_t(0xFF00 + in.b1)) + ";");
      case 0xE2: return direct(7, wr + "(uint16_t)(0xFF00 + ctx->c), ctx->a);");
      case 0xF2: return direct(7, "ctx->a = " + rd + "(uint16_t)(0xFF00 + ctx->c));");
      case 0xEA:
        if (nn < 0x8000 && rom_space(body.space)) return false;  // a bank register: leaves the old form
        return direct(15, wr + chex(nn) + ", ctx->a);");
      case 0xFA: return direct(15, "ctx->a = " + read_at(nn) + ";");
      default: return false;
    }
  }

  // An exact access: its first commit, the entry A_ quiet runs use after
  // making that commit themselves, the access, then `tail` (the quiet run
  // that may take the last cycle with the instructions after it, T_ when it
  // cannot) and the last cycle.
  void emit_access(std::ostringstream& o, const Body& body, const Insn& in, const AccessForm& f,
                   const char* label, const std::string& tail) const {
    const uint16_t N = uint16_t(in.addr + in.len);
    o << "  gbrt_commit(ctx, " << f.pre << ");\n";
    if (std::string(label) == "L_") o << "A_" << hex(in.addr, 4) << ":\n";
    o << "  {\n";
    if (!f.addr.empty()) o << "    uint16_t t = " << f.addr << ";\n";
    o << "    " << f.stmt << "\n";
    if (!tail.empty()) o << tail << "T_" << hex(in.addr, 4) << ":\n";
    // The stop test only after gb_tick's way (see GB_COMMIT_STOP).
    o << "    const bool quick_ = gbrt_commit_quick(ctx, 1);\n    if (!quick_) gb_tick(ctx, 1);\n    ctx->pc = "
      << chex(N) << ";\n";
    if (f.recheck)
      o << "    if ((t) < 0x8000 && " << bank_of(N) << " != " << space_bank(body.space)
        << ") return;\n";
    o << "    if (!quick_) GB_STOP_TEST();\n  }\n";
  }

  // Operations a polling loop may make after its read: they read A (and
  // constants) only, and write A, other registers from A, or flags, so a turn
  // leaves the same state whenever it reads the same byte.
  static bool poll_operation(const Insn& in) {
    switch (in.op) {
      case 0xE6: case 0xF6: case 0xEE: case 0xFE: case 0xA7: case 0xB7: case 0xAF: case 0xBF:
      case 0x3C: case 0x3D: case 0x2F: case 0x07: case 0x0F:
      case 0x47: case 0x4F: case 0x57: case 0x5F: case 0x67: case 0x6F:
        return true;
      case 0xCB: {
        const int k = in.b1 >> 6, kind = (in.b1 >> 3) & 7;
        // BIT b,A, and the rotates and shifts of A that take no carry in.
        return (in.b1 & 7) == 7 && (k == 1 || (k == 0 && kind != 2 && kind != 3));
      }
      default: return false;
    }
  }

  // A polling loop at `head`: the read of an LCD register into A, operations
  // from poll_operation, and a conditional jump back to the read.
  bool find_poll(const Body& body, const std::map<uint16_t, Insn>& code, uint16_t head, PollLoop& out) const {
    const Insn& rd = code.at(head);
    const uint16_t nn = uint16_t(rd.b1 | (rd.b2 << 8));
    if (rd.op == 0xF0 && rd.b1 >= 0x40 && rd.b1 <= 0x4B) {
      out.address = uint16_t(0xFF00 + rd.b1);
      out.pre = 11;
    } else if (rd.op == 0xFA && nn >= 0xFF40 && nn <= 0xFF4B) {
      out.address = nn;
      out.pre = 15;
    } else {
      return false;
    }
    int cycles = out.pre + 1;
    std::string effect;
    uint32_t at = uint32_t(head) + rd.len;
    for (int n = 0; n < 6 && at <= 0xFFFF && body.addrs.count(uint16_t(at)); ++n) {
      const Insn& in = code.at(uint16_t(at));
      uint16_t target = 0;
      const bool jr = in.op == 0x20 || in.op == 0x28 || in.op == 0x30 || in.op == 0x38;
      const bool jp = in.op == 0xC2 || in.op == 0xCA || in.op == 0xD2 || in.op == 0xDA;
      if ((jr || jp) && has_constant_target(in, target)) {
        if (target != head || !local_target(body, target)) return false;
        out.cond = cond_expr((in.op >> 3) & 3);
        out.period = cycles + (jr ? 12 : 16);
        out.exit_cycles = cycles + (jr ? 8 : 12);
        out.exit_pc = uint16_t(at + in.len);
        out.effect = effect;
        return true;
      }
      std::string text;
      int c = 0;
      if (!poll_operation(in) || !span_plain(in, "", text, c)) return false;
      effect += text;
      cycles += c;
      at += in.len;
    }
    return false;
  }

  // The test at a polling loop's head: the turns that can only read the same
  // byte as this one are committed at once, and the read after them (R_) is
  // the first the test could not let through; the turn that leaves the loop
  // makes its own cycles.
  void emit_poll(std::ostringstream& o, const Body& body, uint16_t head, std::set<std::string>& externs) const {
    auto it = polls_.find(head);
    if (it == polls_.end()) return;
    const PollLoop& p = it->second;
    o << "  {\n    uint8_t pv_ = 0;\n    if (const uint32_t k_ = gbrt_poll_turns(ctx, " << chex(p.address) << ", "
      << p.pre << ", " << p.period << ", &pv_)) {\n      ctx->a = pv_;\n"
      << p.effect << "      if (" << p.cond << ") {\n        ctx->pc = " << chex(head)
      << ";\n        gbrt_span_commit(ctx, k_ * " << p.period << "u);\n        goto R_" << hex(head, 4)
      << ";\n      }\n      ctx->pc = " << chex(p.exit_pc) << ";\n      gbrt_span_commit(ctx, " << p.exit_cycles
      << ");\n";
    fallthrough_in(o, body, p.exit_pc, externs, "      ");
    o << "    }\n  }\nR_" << hex(head, 4) << ":\n";
  }

  void emit_insn(std::ostringstream& o, const Body& body, const Insn& in, bool next_adjacent,
                 std::set<std::string>& externs, const char* label = "L_", const std::string& tail = "") const {
    const uint16_t A = in.addr;
    const uint16_t N = uint16_t(A + in.len);
    const std::string PC = "  ctx->pc = " + chex(N) + ";\n";
    const std::string STOP = "  GB_STOP_TEST();\n";
    const uint8_t op = in.op;
    const uint16_t nn = uint16_t(in.b1 | (in.b2 << 8));
    const bool rom = rom_space(body.space);
    const std::string bank = std::to_string(space_bank(body.space));
    // After a store that may reach a bank register: leave when the bank that
    // maps the next instruction is no longer this code's bank.
    auto recheck_var = [&](const std::string& addr_expr) {
      if (!rom) return;
      o << "  if ((" << addr_expr << ") < 0x8000 && " << bank_of(N) << " != " << bank << ") return;\n";
    };
    auto recheck_const = [&](uint16_t addr) {
      if (!rom || addr >= 0x8000) return;
      o << "  if (" << bank_of(N) << " != " << bank << ") return;\n";
    };
    auto tick = [&](int n) { o << "  gbrt_commit(ctx, " << n << ");\n"; };
    auto simple = [&](const std::string& effect, int cycles) {
      o << effect << PC << "  GB_COMMIT_STOP(" << cycles << ");\n";
    };

    o << label << hex(A, 4) << ":\n";
    if (std::string(label) == "L_") emit_poll(o, body, A, externs);
    AccessForm access;
    if (exact_access(body, in, access)) {
      emit_access(o, body, in, access, label, tail);
      fallthrough(o, body, N, next_adjacent, externs);
      return;
    }
    if (op == 0xCB) {
      int k = in.b1 >> 6, bit = (in.b1 >> 3) & 7, r = in.b1 & 7;
      if (r != 6) {
        std::string R = reg(r);
        if (k == 0) simple("  " + R + " = " + cb_name(bit) + "(ctx, " + R + ");\n", 8);
        else if (k == 1) simple("  gbrt_alu_bit(ctx, " + std::to_string(bit) + ", " + R + ");\n", 8);
        else if (k == 2)
          simple("  " + R + " = (uint8_t)(" + R + " & ~" + std::to_string(1 << bit) + ");\n", 8);
        else simple("  " + R + " = (uint8_t)(" + R + " | " + std::to_string(1 << bit) + ");\n", 8);
      } else if (k == 1) {
        o << "  gbrt_alu_bit(ctx, " << bit << ", gb_module_timed_read8(ctx, ctx->hl, 11));\n" << PC << STOP;
      } else {
        o << "  {\n    uint16_t t = ctx->hl;\n    uint8_t v = gb_module_timed_read8(ctx, t, 11);\n";
        if (k == 0) o << "    v = " << cb_name(bit) << "(ctx, v);\n";
        else if (k == 2) o << "    v = (uint8_t)(v & ~" << (1 << bit) << ");\n";
        else o << "    v = (uint8_t)(v | " << (1 << bit) << ");\n";
        o << "    gb_write8(ctx, t, v);\n    gbrt_commit(ctx, 4);\n  " << PC;
        recheck_var("t");
        o << "  }\n" << STOP;
      }
      fallthrough(o, body, N, next_adjacent, externs);
      return;
    }
    // 40-7F: LD r,r' and HALT
    if (op >= 0x40 && op < 0x80 && op != 0x76) {
      int d = (op >> 3) & 7, s = op & 7;
      if (op == 0x40) {
        o << PC << "  if (gbrt_test_breakpoint_enabled) { gbrt_stop_run(ctx); return; }\n";
        tick(4);
        o << STOP;
      } else if (s == 6) {
        o << "  gbrt_commit(ctx, 7);\n  " << reg(d) << " = " << pfx << "_fast_read8(ctx, ctx->hl);\n";
        tick(1);
        o << PC << STOP;
      } else if (d == 6) {
        o << "  {\n    uint16_t t = ctx->hl;\n    gbrt_commit(ctx, 7);\n    " << pfx
          << "_fast_write8(ctx, t, " << reg(s) << ");\n    gbrt_commit(ctx, 1);\n  " << PC;
        recheck_var("t");
        o << "  }\n" << STOP;
      } else {
        simple(d == s ? "" : "  " + reg(d) + " = " + reg(s) + ";\n", 4);
      }
      fallthrough(o, body, N, next_adjacent, externs);
      return;
    }
    // 80-BF: ALU A,r
    if (op >= 0x80 && op < 0xC0) {
      int k = (op >> 3) & 7, s = op & 7;
      if (s == 6) {
        o << "  gbrt_commit(ctx, 7);\n  " << alu_name(k) << "(ctx, " << pfx
          << "_fast_read8(ctx, ctx->hl));\n";
        tick(1);
        o << PC << STOP;
      } else {
        simple("  " + std::string(alu_name(k)) + "(ctx, " + reg(s) + ");\n", 4);
      }
      fallthrough(o, body, N, next_adjacent, externs);
      return;
    }
    // 00-3F column forms
    if (op < 0x40) {
      int r = (op >> 3) & 7, p = (op >> 4) & 3;
      switch (op & 7) {
        case 4:  // INC r
        case 5: {  // DEC r
          const char* fn = (op & 7) == 4 ? "gbrt_alu_inc8" : "gbrt_alu_dec8";
          if (r == 6) {
            o << "  {\n    uint16_t t = ctx->hl;\n    uint8_t v = gb_module_timed_read8(ctx, t, 7);\n"
              << "    v = " << fn << "(ctx, v);\n    gb_write8(ctx, t, v);\n    gbrt_commit(ctx, 4);\n  "
              << PC;
            recheck_var("t");
            o << "  }\n" << STOP;
          } else {
            simple("  " + reg(r) + " = " + fn + "(ctx, " + reg(r) + ");\n", 4);
          }
          fallthrough(o, body, N, next_adjacent, externs);
          return;
        }
        case 6:  // LD r,n
          if (r == 6) {
            o << "  {\n    uint16_t t = ctx->hl;\n    gbrt_commit(ctx, 11);\n    " << pfx
              << "_fast_write8(ctx, t, " << chex(in.b1) << ");\n    gbrt_commit(ctx, 1);\n  " << PC;
            recheck_var("t");
            o << "  }\n" << STOP;
          } else {
            simple("  " + reg(r) + " = " + chex(in.b1) + ";\n", 8);
          }
          fallthrough(o, body, N, next_adjacent, externs);
          return;
        default: break;
      }
      switch (op) {
        case 0x00: simple("", 4); break;
        case 0x01: case 0x11: case 0x21: case 0x31:
          simple("  " + std::string(pair_name(p)) + " = " + chex(nn) + ";\n", 12);
          break;
        case 0x02: case 0x12: {
          const char* pr = op == 0x02 ? "ctx->bc" : "ctx->de";
          o << "  {\n    uint16_t t = " << pr << ";\n    gbrt_commit(ctx, 7);\n    " << pfx
            << "_fast_write8(ctx, t, ctx->a);\n    gbrt_commit(ctx, 1);\n  " << PC;
          recheck_var("t");
          o << "  }\n" << STOP;
          break;
        }
        case 0x0A: case 0x1A:
          o << "  gbrt_commit(ctx, 7);\n  ctx->a = " << pfx << "_fast_read8(ctx, "
            << (op == 0x0A ? "ctx->bc" : "ctx->de") << ");\n";
          tick(1);
          o << PC << STOP;
          break;
        case 0x22: case 0x32:
          o << "  {\n    uint16_t t = ctx->hl;\n    gbrt_timed_hl_write_auto(ctx, ctx->a, "
            << (op == 0x22 ? "1" : "-1") << ");\n  " << PC;
          recheck_var("t");
          o << "  }\n" << STOP;
          break;
        case 0x2A: case 0x3A:
          o << "  ctx->a = gbrt_timed_hl_read_auto(ctx, " << (op == 0x2A ? "1" : "-1") << ");\n"
            << PC << STOP;
          break;
        case 0x03: case 0x13: case 0x23: case 0x33:
          // Counters only when the step is outside the OAM page and the commit
          // is quiet; the timed operation otherwise.
          o << "  if ((" << pair_name(p) << " & 0xFF00) != 0xFE00 && gbrt_commit_quick(ctx, 8)) {\n    "
            << pair_name(p) << " = (uint16_t)(" << pair_name(p) << " + 1);\n  " << PC << "  } else {\n    gbrt_timed_inc16(ctx, &"
            << pair_name(p) << ");\n  " << PC << "  " << STOP << "  }\n";
          break;
        case 0x0B: case 0x1B: case 0x2B: case 0x3B:
          // Counters only when the step is outside the OAM page and the commit
          // is quiet; the timed operation otherwise.
          o << "  if ((" << pair_name(p) << " & 0xFF00) != 0xFE00 && gbrt_commit_quick(ctx, 8)) {\n    "
            << pair_name(p) << " = (uint16_t)(" << pair_name(p) << " - 1);\n  " << PC << "  } else {\n    gbrt_timed_dec16(ctx, &"
            << pair_name(p) << ");\n  " << PC << "  " << STOP << "  }\n";
          break;
        case 0x09: case 0x19: case 0x29: case 0x39:
          simple("  gbrt_alu_add16(ctx, " + std::string(pair_name(p)) + ");\n", 8);
          break;
        case 0x07: simple("  gbrt_alu_rlca(ctx);\n", 4); break;
        case 0x0F: simple("  gbrt_alu_rrca(ctx);\n", 4); break;
        case 0x17: simple("  gbrt_alu_rla(ctx);\n", 4); break;
        case 0x1F: simple("  gbrt_alu_rra(ctx);\n", 4); break;
        case 0x27: simple("  gbrt_alu_daa(ctx);\n", 4); break;
        case 0x2F:
          simple("  ctx->a = (uint8_t)~ctx->a;\n  ctx->flag_n = 1;\n  ctx->flag_h = 1;\n", 4);
          break;
        case 0x37: simple("  ctx->flag_c = 1;\n  ctx->flag_n = 0;\n  ctx->flag_h = 0;\n", 4); break;
        case 0x3F:
          simple("  ctx->flag_c = (uint8_t)!ctx->flag_c;\n  ctx->flag_n = 0;\n  ctx->flag_h = 0;\n", 4);
          break;
        case 0x08:
          o << "  gb_write16(ctx, " << chex(nn) << ", ctx->sp);\n" << PC;
          tick(20);
          recheck_const(nn);
          o << STOP;
          break;
        case 0x10:  // STOP: skips its operand byte
          o << "  ctx->pc = " << chex(uint16_t(A + 2)) << ";\n  gb_stop(ctx);\n  gb_tick(ctx, 4);\n"
            << "  return;\n";
          return;
        case 0x18: {
          uint16_t t = uint16_t(N + int8_t(in.b1));
          o << "  GB_JUMP(" << chex(t) << ", 12);\n";
          transfer(o, body, t, externs, "  ");
          return;
        }
        case 0x20: case 0x28: case 0x30: case 0x38: {
          uint16_t t = uint16_t(N + int8_t(in.b1));
          o << "  if (" << cond_expr((op >> 3) & 3) << ") {\n    GB_JUMP(" << chex(t)
            << ", 12);\n";
          transfer(o, body, t, externs, "    ");
          o << "  }\n  GB_JUMP(" << chex(N) << ", 8);\n";
          break;
        }
        default: break;
      }
      fallthrough(o, body, N, next_adjacent, externs);
      return;
    }
    // C0-FF
    int cc = (op >> 3) & 3;
    switch (op) {
      case 0x76:
        o << "  gbrt_execute_halt(ctx, " << chex(N) << ", 4);\n  return;\n";
        return;
      case 0xC0: case 0xC8: case 0xD0: case 0xD8:
        o << "  if (" << cond_expr(cc) << ") {\n    gbrt_timed_ret_cc(ctx);\n    " << chain() << "\n  }\n"
          << "  GB_JUMP(" << chex(N) << ", 8);\n";
        break;
      case 0xC9: o << "  gbrt_timed_ret(ctx);\n  " << chain() << "\n"; return;
      case 0xD9: o << "  gbrt_timed_reti(ctx);\n  " << chain() << "\n"; return;
      case 0xE9: o << "  gbrt_timed_jump(ctx, ctx->hl, 4);\n  " << chain() << "\n"; return;
      case 0xC3:
        o << "  GB_JUMP(" << chex(nn) << ", 16);\n";
        transfer(o, body, nn, externs, "  ");
        return;
      case 0xC2: case 0xCA: case 0xD2: case 0xDA:
        o << "  if (" << cond_expr(cc) << ") {\n    GB_JUMP(" << chex(nn)
          << ", 16);\n";
        transfer(o, body, nn, externs, "    ");
        o << "  }\n  GB_JUMP(" << chex(N) << ", 12);\n";
        break;
      case 0xCD:
        o << "  gbrt_timed_call(ctx, " << chex(nn) << ", " << chex(N) << ");\n" << STOP;
        transfer(o, body, nn, externs, "  ");
        return;
      case 0xC4: case 0xCC: case 0xD4: case 0xDC:
        o << "  if (" << cond_expr(cc) << ") {\n    gbrt_timed_call(ctx, " << chex(nn) << ", "
          << chex(N) << ");\n    GB_STOP_TEST();\n";
        transfer(o, body, nn, externs, "    ");
        o << "  }\n  GB_JUMP(" << chex(N) << ", 12);\n";
        break;
      case 0xC1: case 0xD1: case 0xE1:
        o << "  " << pair_name((op >> 4) & 3) << " = gbrt_timed_pop16(ctx);\n" << PC << STOP;
        break;
      case 0xF1:
        o << "  {\n    uint16_t v = gbrt_timed_pop16(ctx);\n    ctx->a = (uint8_t)(v >> 8);\n"
          << "    ctx->f = (uint8_t)(v & 0xF0);\n    ctx->flag_z = (v >> 7) & 1;\n"
          << "    ctx->flag_n = (v >> 6) & 1;\n    ctx->flag_h = (v >> 5) & 1;\n"
          << "    ctx->flag_c = (v >> 4) & 1;\n  }\n" << PC << STOP;
        break;
      case 0xC5: case 0xD5: case 0xE5:
        o << "  gbrt_timed_push16(ctx, " << pair_name((op >> 4) & 3) << ");\n" << PC << STOP;
        break;
      case 0xF5:
        o << "  ctx->f = (uint8_t)((ctx->flag_z << 7) | (ctx->flag_n << 6) | (ctx->flag_h << 5) | "
             "(ctx->flag_c << 4));\n  gbrt_timed_push16(ctx, ctx->af);\n" << PC << STOP;
        break;
      case 0xC6: case 0xCE: case 0xD6: case 0xDE: case 0xE6: case 0xEE: case 0xF6: case 0xFE:
        simple("  " + std::string(alu_name(cc | ((op >> 3) & 4))) + "(ctx, " + chex(in.b1) + ");\n", 8);
        break;
      case 0xE0:
        o << "  gbrt_commit(ctx, 11);\n  " << pfx << "_fast_write8(ctx, " << chex(0xFF00 + in.b1)
          << ", ctx->a);\n";
        tick(1);
        o << PC << STOP;
        break;
      case 0xF0:
        o << "  gbrt_commit(ctx, 11);\n  ctx->a = " << read_at(uint16_t(0xFF00 + in.b1)) << ";\n";
        tick(1);
        o << PC << STOP;
        break;
      case 0xE2:
        o << "  gbrt_commit(ctx, 7);\n  " << pfx << "_fast_write8(ctx, (uint16_t)(0xFF00 + ctx->c), ctx->a);\n";
        tick(1);
        o << PC << STOP;
        break;
      case 0xF2:
        o << "  gbrt_commit(ctx, 7);\n  ctx->a = " << pfx << "_fast_read8(ctx, (uint16_t)(0xFF00 + ctx->c));\n";
        tick(1);
        o << PC << STOP;
        break;
      case 0xEA:
        o << "  gbrt_commit(ctx, 15);\n  " << pfx << "_fast_write8(ctx, " << chex(nn) << ", ctx->a);\n";
        tick(1);
        o << PC;
        recheck_const(nn);
        o << STOP;
        break;
      case 0xFA:
        o << "  gbrt_commit(ctx, 15);\n  ctx->a = " << read_at(nn) << ";\n";
        tick(1);
        o << PC << STOP;
        break;
      case 0xE8: case 0xF8: {
        // Inline while the commit is counters-only and the operand is the
        // translated byte (no data mod); the timed operation otherwise.
        const char* target = op == 0xE8 ? "ctx->sp" : "ctx->hl";
        const std::string slow = std::string(op == 0xE8 ? "gbrt_timed_add_sp" : "gbrt_timed_ld_hl_sp_n") + "(ctx, " +
                                 chex(uint16_t(A + 1)) + ");\n";
        if (rom) {
          o << "  if (!ctx->data_mod && gbrt_commit_quick(ctx, " << (op == 0xE8 ? 16 : 12) << ")) {\n    " << target
            << " = gbrt_alu_sp_plus(ctx, (int8_t)" << chex(in.b1) << ");\n  " << PC << "  } else {\n    " << slow
            << "  " << PC << "  " << STOP << "  }\n";
        } else {
          o << "  " << slow << PC << STOP;
        }
        break;
      }
      case 0xF9: simple("  ctx->sp = ctx->hl;\n", 8); break;
      case 0xF3: simple("  ctx->ime = 0;\n  ctx->ime_pending = 0;\n", 4); break;
      case 0xFB:  // interrupts enabled at the end of the next instruction's first commit
        o << PC << "  gb_tick(ctx, 4);\n  gbrt_enable_interrupts_delayed(ctx);\n" << STOP;
        break;
      default:
        if ((op & 0xC7) == 0xC7) {  // RST: bank-tested like any other entry
          o << "  gbrt_timed_rst(ctx, " << chex(op & 0x38) << ", " << chex(N) << ");\n" << STOP;
          transfer(o, body, uint16_t(op & 0x38), externs, "  ");
          return;
        }
        break;
    }
    fallthrough(o, body, N, next_adjacent, externs);
  }


  // ---- Quiet runs ---------------------------------------------------------
  // A run of instructions that only touch registers, work RAM, high RAM and
  // ROM reads gets a second form: when gbrt_span_quiet says its cycles can be
  // committed at once, its effects run without the per-instruction commits
  // and stop tests and one commit follows. An access that turns out to reach
  // anything else leaves for the per-instruction code of that instruction,
  // after committing the cycles of the instructions before it.

  // Read of a byte at `addr` into the local v_ (ROM through the bus, which
  // cannot tell the cycle without an OAM DMA); `bail` when elsewhere.
  static std::string span_read(const std::string& addr, const std::string& bail) {
    return "    {\n      uint16_t t_ = " + addr + ";\n      uint8_t* p_ = gbrt_span_ram(ctx, t_);\n"
           "      if (p_) v_ = *p_;\n      else if (t_ < 0x8000) v_ = gbrt_span_rom(ctx, t_);\n"
           "      else " + bail + "\n    }\n";
  }
  // Pointer p_ to a RAM byte at `addr`, `bail` when not RAM.
  static std::string span_ram(const std::string& addr, const std::string& bail) {
    return "    p_ = gbrt_span_ram(ctx, (uint16_t)(" + addr + "));\n    if (!p_) " + bail + "\n";
  }

  // Effect of a plain (non-transfer) instruction inside a quiet run, or false
  // when the instruction cannot be part of one.
  bool span_plain(const Insn& in, const std::string& bail, std::string& code, int& cycles) const {
    const uint8_t op = in.op;
    const uint16_t nn = uint16_t(in.b1 | (in.b2 << 8));
    std::ostringstream o;
    if (op == 0xCB) {
      int k = in.b1 >> 6, bit = (in.b1 >> 3) & 7, r = in.b1 & 7;
      std::string m = std::to_string(1 << bit);
      if (r != 6) {
        std::string R = reg(r);
        if (k == 0) o << "    " << R << " = " << cb_name(bit) << "(ctx, " << R << ");\n";
        else if (k == 1) o << "    gbrt_alu_bit(ctx, " << bit << ", " << R << ");\n";
        else if (k == 2) o << "    " << R << " = (uint8_t)(" << R << " & ~" << m << ");\n";
        else o << "    " << R << " = (uint8_t)(" << R << " | " << m << ");\n";
        cycles = 8;
      } else if (k == 1) {
        o << span_read("ctx->hl", bail) << "    gbrt_alu_bit(ctx, " << bit << ", v_);\n";
        cycles = 12;
      } else {
        o << span_ram("ctx->hl", bail);
        if (k == 0) o << "    *p_ = " << cb_name(bit) << "(ctx, *p_);\n";
        else if (k == 2) o << "    *p_ = (uint8_t)(*p_ & ~" << m << ");\n";
        else o << "    *p_ = (uint8_t)(*p_ | " << m << ");\n";
        cycles = 16;
      }
      code = o.str();
      return true;
    }
    if (op >= 0x40 && op < 0x80) {
      if (op == 0x76 || op == 0x40) return false;  // HALT; LD B,B is the breakpoint
      int d = (op >> 3) & 7, sr = op & 7;
      if (sr == 6) {
        o << span_read("ctx->hl", bail) << "    " << reg(d) << " = v_;\n";
        cycles = 8;
      } else if (d == 6) {
        o << span_ram("ctx->hl", bail) << "    *p_ = " << reg(sr) << ";\n";
        cycles = 8;
      } else {
        if (d != sr) o << "    " << reg(d) << " = " << reg(sr) << ";\n";
        cycles = 4;
      }
      code = o.str();
      return true;
    }
    if (op >= 0x80 && op < 0xC0) {
      int k = (op >> 3) & 7, sr = op & 7;
      if (sr == 6) {
        o << span_read("ctx->hl", bail) << "    " << alu_name(k) << "(ctx, v_);\n";
        cycles = 8;
      } else {
        o << "    " << alu_name(k) << "(ctx, " << reg(sr) << ");\n";
        cycles = 4;
      }
      code = o.str();
      return true;
    }
    if (op < 0x40) {
      int r = (op >> 3) & 7, p = (op >> 4) & 3;
      switch (op & 7) {
        case 4: case 5: {
          const char* fn = (op & 7) == 4 ? "gbrt_alu_inc8" : "gbrt_alu_dec8";
          if (r == 6) {
            o << span_ram("ctx->hl", bail) << "    *p_ = " << fn << "(ctx, *p_);\n";
            cycles = 12;
          } else {
            o << "    " << reg(r) << " = " << fn << "(ctx, " << reg(r) << ");\n";
            cycles = 4;
          }
          code = o.str();
          return true;
        }
        case 6:
          if (r == 6) {
            o << span_ram("ctx->hl", bail) << "    *p_ = " << chex(in.b1) << ";\n";
            cycles = 12;
          } else {
            o << "    " << reg(r) << " = " << chex(in.b1) << ";\n";
            cycles = 8;
          }
          code = o.str();
          return true;
        default: break;
      }
      switch (op) {
        case 0x00: cycles = 4; break;
        case 0x01: case 0x11: case 0x21: case 0x31:
          o << "    " << pair_name(p) << " = " << chex(nn) << ";\n";
          cycles = 12;
          break;
        case 0x02: case 0x12:
          o << span_ram(op == 0x02 ? "ctx->bc" : "ctx->de", bail) << "    *p_ = ctx->a;\n";
          cycles = 8;
          break;
        case 0x0A: case 0x1A:
          o << span_read(op == 0x0A ? "ctx->bc" : "ctx->de", bail) << "    ctx->a = v_;\n";
          cycles = 8;
          break;
        case 0x22: case 0x32:
          o << span_ram("ctx->hl", bail) << "    *p_ = ctx->a;\n    ctx->hl = (uint16_t)(ctx->hl "
            << (op == 0x22 ? "+" : "-") << " 1);\n";
          cycles = 8;
          break;
        case 0x2A: case 0x3A:
          o << span_read("ctx->hl", bail) << "    ctx->a = v_;\n    ctx->hl = (uint16_t)(ctx->hl "
            << (op == 0x2A ? "+" : "-") << " 1);\n";
          cycles = 8;
          break;
        case 0x03: case 0x13: case 0x23: case 0x33:
        case 0x0B: case 0x1B: case 0x2B: case 0x3B:
          // The OAM corruption of 16-bit steps through FE00-FEFF keeps its own path.
          o << "    if ((" << pair_name(p) << " & 0xFF00) == 0xFE00) " << bail << "\n    " << pair_name(p)
            << " = (uint16_t)(" << pair_name(p) << ((op & 8) ? " - 1" : " + 1") << ");\n";
          cycles = 8;
          break;
        case 0x09: case 0x19: case 0x29: case 0x39:
          o << "    gbrt_alu_add16(ctx, " << pair_name(p) << ");\n";
          cycles = 8;
          break;
        case 0x07: o << "    gbrt_alu_rlca(ctx);\n"; cycles = 4; break;
        case 0x0F: o << "    gbrt_alu_rrca(ctx);\n"; cycles = 4; break;
        case 0x17: o << "    gbrt_alu_rla(ctx);\n"; cycles = 4; break;
        case 0x1F: o << "    gbrt_alu_rra(ctx);\n"; cycles = 4; break;
        case 0x27: o << "    gbrt_alu_daa(ctx);\n"; cycles = 4; break;
        case 0x2F: o << "    ctx->a = (uint8_t)~ctx->a;\n    ctx->flag_n = 1;\n    ctx->flag_h = 1;\n"; cycles = 4; break;
        case 0x37: o << "    ctx->flag_c = 1;\n    ctx->flag_n = 0;\n    ctx->flag_h = 0;\n"; cycles = 4; break;
        case 0x3F:
          o << "    ctx->flag_c = (uint8_t)!ctx->flag_c;\n    ctx->flag_n = 0;\n    ctx->flag_h = 0;\n";
          cycles = 4;
          break;
        default: return false;
      }
      code = o.str();
      return true;
    }
    switch (op) {
      case 0xC1: case 0xD1: case 0xE1: case 0xF1:
        o << "    p_ = gbrt_span_ram2(ctx, ctx->sp);\n    if (!p_) " << bail << "\n";
        if (op == 0xF1) {
          o << "    ctx->a = p_[1];\n    ctx->f = (uint8_t)(*p_ & 0xF0);\n    ctx->flag_z = (*p_ >> 7) & 1;\n"
            << "    ctx->flag_n = (*p_ >> 6) & 1;\n    ctx->flag_h = (*p_ >> 5) & 1;\n"
            << "    ctx->flag_c = (*p_ >> 4) & 1;\n";
        } else {
          o << "    " << pair_name((op >> 4) & 3) << " = (uint16_t)(*p_ | (p_[1] << 8));\n";
        }
        o << "    ctx->sp = (uint16_t)(ctx->sp + 2);\n";
        cycles = 12;
        break;
      case 0xC5: case 0xD5: case 0xE5: case 0xF5: {
        // Pair 3 is SP elsewhere; PUSH AF pushes A and the flags.
        const std::string pair = op == 0xF5 ? "ctx->af" : pair_name((op >> 4) & 3);
        o << "    p_ = gbrt_span_ram2(ctx, (uint16_t)(ctx->sp - 2));\n    if (!p_) " << bail << "\n";
        if (op == 0xF5) {
          o << "    ctx->f = (uint8_t)((ctx->flag_z << 7) | (ctx->flag_n << 6) | (ctx->flag_h << 5) | "
               "(ctx->flag_c << 4));\n";
        }
        o << "    p_[1] = (uint8_t)(" << pair << " >> 8);\n    *p_ = (uint8_t)" << pair
          << ";\n    ctx->sp = (uint16_t)(ctx->sp - 2);\n";
        cycles = 16;
        break;
      }
      case 0xC6: case 0xCE: case 0xD6: case 0xDE: case 0xE6: case 0xEE: case 0xF6: case 0xFE:
        o << "    " << alu_name(((op >> 3) & 3) | ((op >> 3) & 4)) << "(ctx, " << chex(in.b1) << ");\n";
        cycles = 8;
        break;
      case 0xE0: case 0xF0:
        if (in.b1 < 0x80 || in.b1 == 0xFF) return false;  // I/O and IE take the bus
        if (op == 0xE0) o << "    ctx->hram[" << chex(in.b1 - 0x80) << "] = ctx->a;\n";
        else o << "    ctx->a = ctx->hram[" << chex(in.b1 - 0x80) << "];\n";
        cycles = 12;
        break;
      case 0xE2:
        o << span_ram("0xFF00 + ctx->c", bail) << "    *p_ = ctx->a;\n";
        cycles = 8;
        break;
      case 0xF2:
        o << span_ram("0xFF00 + ctx->c", bail) << "    ctx->a = *p_;\n";
        cycles = 8;
        break;
      case 0xEA:
        if (!((nn >= 0xC000 && nn < 0xE000) || (nn >= 0xFF80 && nn < 0xFFFF))) return false;
        o << span_ram(chex(nn), bail) << "    *p_ = ctx->a;\n";
        cycles = 16;
        break;
      case 0xFA:
        if (!((nn >= 0xC000 && nn < 0xE000) || (nn >= 0xFF80 && nn < 0xFFFF) || nn < 0x8000)) return false;
        o << span_read(chex(nn), bail) << "    ctx->a = v_;\n";
        cycles = 16;
        break;
      case 0xE8: case 0xF8: {
        // The operand is code: ROM or the HRAM routine, read the same at any
        // cycle. In ROM it is the byte translated unless a data mod may
        // replace it.
        const std::string at = chex(uint16_t(in.addr + 1));
        std::string e = "gb_read8(ctx, " + at + ")";
        if (in.addr < 0x8000) e = "(ctx->data_mod ? " + e + " : " + chex(in.b1) + ")";
        o << "    " << (op == 0xE8 ? "ctx->sp" : "ctx->hl") << " = gbrt_alu_sp_plus(ctx, (int8_t)" << e << ");\n";
        cycles = op == 0xE8 ? 16 : 12;
        break;
      }
      case 0xF9: o << "    ctx->sp = ctx->hl;\n"; cycles = 8; break;
      case 0xF3: o << "    ctx->ime = 0;\n    ctx->ime_pending = 0;\n"; cycles = 4; break;
      default: return false;
    }
    code = o.str();
    return true;
  }

  // Transfers that may end a quiet run: the longest cycle count they take.
  static bool span_terminator(const Insn& in, int& max_cycles) {
    switch (in.op) {
      case 0x18: case 0x20: case 0x28: case 0x30: case 0x38: max_cycles = 12; return true;
      case 0xC3: case 0xC2: case 0xCA: case 0xD2: case 0xDA: max_cycles = 16; return true;
      case 0xCD: case 0xC4: case 0xCC: case 0xD4: case 0xDC: max_cycles = 24; return true;
      case 0xC9: max_cycles = 16; return true;
      case 0xC0: case 0xC8: case 0xD0: case 0xD8: max_cycles = 20; return true;
      case 0xE9: max_cycles = 4; return true;
      default:
        if ((in.op & 0xC7) == 0xC7) {
          max_cycles = 16;
          return true;
        }
        return false;
    }
  }

  // The end of a quiet run: pc, the one commit of `cycles`, the stop test.
  std::string span_commit(uint16_t pc, int cycles, const std::string& ind) const {
    return ind + "ctx->pc = " + chex(pc) + ";\n" + span_commit_only(cycles, ind);
  }
  // The one commit itself, with the cycles acc_ carries in.
  std::string span_commit_only(int cycles, const std::string& ind) const {
    span_max_ = std::max(span_max_, cycles);
    return ind + "gbrt_span_commit(ctx, " + acc_plus() + std::to_string(cycles) + ");\n";
  }
  std::string acc_plus() const { return with_acc_ ? "acc_ + " : ""; }

  // The end of a quiet run going on at `target`: when that is an exact
  // access of this body, its first commit joins the run's and the access
  // follows at A_.
  void commit_to(std::ostringstream& o, const Body& body, uint16_t target, int cycles, bool local,
                 std::set<std::string>& externs, const std::string& ind) const {
    auto pre = entry_pre_.find(target);
    if (local && polls_.count(target)) {
      // A polling loop's head: its test first.
      o << span_commit(target, cycles, ind) << ind << "goto L_" << hex(target, 4) << ";\n";
      return;
    }
    if (local && run_starts_.count(target)) {
      // Into the run starting there without a commit: its check covers
      // these cycles and its own, and its commit makes both.
      carried_into_.insert(target);
      span_max_ = std::max(span_max_, cycles);
      o << ind << "ctx->pc = " << chex(target) << ";\n"
        << ind << "acc_ = " << acc_plus() << cycles << ";\n"
        << ind << "goto Q_" << hex(target, 4) << ";\n";
      return;
    }
    if (local && pre != entry_pre_.end()) {
      o << span_commit(target, cycles + pre->second, ind) << ind << "goto A_" << hex(target, 4) << ";\n";
      return;
    }
    o << span_commit(target, cycles, ind);
    if (local) o << ind << "goto L_" << hex(target, 4) << ";\n";
    else transfer(o, body, target, externs, ind);
  }

  // ... at a constant transfer's target, and at the next instruction.
  void commit_jump(std::ostringstream& o, const Body& body, uint16_t target, int cycles,
                   std::set<std::string>& externs, const std::string& ind) const {
    commit_to(o, body, target, cycles, local_target(body, target), externs, ind);
  }
  void commit_next(std::ostringstream& o, const Body& body, uint16_t next, int cycles,
                   std::set<std::string>& externs, const std::string& ind) const {
    if (body.addrs.count(next)) {
      commit_to(o, body, next, cycles, true, externs, ind);
      return;
    }
    o << span_commit(next, cycles, ind);
    fallthrough_in(o, body, next, externs, ind);
  }

  // Conditional transfers a quiet run goes on after when they are not taken:
  // the cycles they take then.
  static bool span_goes_on(const Insn& in, int& not_taken) {
    switch (in.op) {
      case 0x20: case 0x28: case 0x30: case 0x38: case 0xC0: case 0xC8: case 0xD0: case 0xD8:
        not_taken = 8;
        return true;
      case 0xC2: case 0xCA: case 0xD2: case 0xDA: case 0xC4: case 0xCC: case 0xD4: case 0xDC:
        not_taken = 12;
        return true;
      default: return false;
    }
  }

  // The run's transfer with the cycles of the instructions before it. With
  // `go_on` (a conditional transfer inside the run) only the way it is
  // taken; the run goes on after it.
  void span_transfer(std::ostringstream& o, const Body& body, const Insn& in, int before,
                     const std::string& bail, std::set<std::string>& externs, bool go_on = false) const {
    const uint16_t N = uint16_t(in.addr + in.len);
    const uint8_t op = in.op;
    const uint16_t nn = uint16_t(in.b1 | (in.b2 << 8));
    const int cc = (op >> 3) & 3;
    auto not_taken = [&](int c) {
      if (!go_on) commit_next(o, body, N, before + c, externs, "    ");
    };
    auto push_return = [&](const std::string& ind) {
      o << ind << "p_ = gbrt_span_ram2(ctx, (uint16_t)(ctx->sp - 2));\n" << ind << "if (!p_) " << bail << "\n"
        << ind << "p_[1] = " << chex(N >> 8) << ";\n" << ind << "*p_ = " << chex(N & 0xFF) << ";\n" << ind
        << "ctx->sp = (uint16_t)(ctx->sp - 2);\n";
    };
    auto pop_pc = [&](const std::string& ind) {
      o << ind << "p_ = gbrt_span_ram2(ctx, ctx->sp);\n" << ind << "if (!p_) " << bail << "\n"
        << ind << "ctx->pc = (uint16_t)(*p_ | (p_[1] << 8));\n" << ind << "ctx->sp = (uint16_t)(ctx->sp + 2);\n";
    };
    switch (op) {
      case 0x18: case 0xC3: {
        uint16_t t = op == 0x18 ? uint16_t(N + int8_t(in.b1)) : nn;
        commit_jump(o, body, t, before + (op == 0x18 ? 12 : 16), externs, "    ");
        return;
      }
      case 0x20: case 0x28: case 0x30: case 0x38:
      case 0xC2: case 0xCA: case 0xD2: case 0xDA: {
        bool jr = op < 0x40;
        uint16_t t = jr ? uint16_t(N + int8_t(in.b1)) : nn;
        o << "    if (" << cond_expr(cc) << ") {\n";
        commit_jump(o, body, t, before + (jr ? 12 : 16), externs, "      ");
        o << "    }\n";
        not_taken(jr ? 8 : 12);
        return;
      }
      case 0xCD:
        push_return("    ");
        commit_jump(o, body, nn, before + 24, externs, "    ");
        return;
      case 0xC4: case 0xCC: case 0xD4: case 0xDC:
        o << "    if (" << cond_expr(cc) << ") {\n";
        push_return("      ");
        commit_jump(o, body, nn, before + 24, externs, "      ");
        o << "    }\n";
        not_taken(12);
        return;
      case 0xC9:
        pop_pc("    ");
        o << span_commit_only(before + 16, "    ") << "    " << chain() << "\n";
        return;
      case 0xC0: case 0xC8: case 0xD0: case 0xD8:
        o << "    if (" << cond_expr(cc) << ") {\n";
        pop_pc("      ");
        o << span_commit_only(before + 20, "      ") << "      " << chain() << "\n    }\n";
        not_taken(8);
        return;
      case 0xE9:
        o << "    ctx->pc = ctx->hl;\n" << span_commit_only(before + 4, "    ") << "    " << chain() << "\n";
        return;
      default: {  // RST
        uint16_t v = uint16_t(op & 0x38);
        push_return("    ");
        commit_jump(o, body, v, before + 16, externs, "    ");
        return;
      }
    }
  }

  // Continue at `next` from inside a block (never falls through).
  void fallthrough_in(std::ostringstream& o, const Body& body, uint16_t next, std::set<std::string>& externs,
                      const std::string& ind) const {
    if (body.addrs.count(next)) {
      o << ind << "goto L_" << hex(next, 4) << ";\n";
    } else if (lay.owner.count({body.space, next})) {
      o << ind << "GB_TAIL(" << call_target(body, body.space, next, externs) << ");\n";
    } else {
      o << ind << "return;\n";
    }
  }

  // The quiet form of the run `run` (instruction addresses of one chain),
  // which goes on at `next` when it does not end in a transfer. `start`
  // cycles are committed with it (the rest of an exact access before it);
  // `first_bail` leaves for the per-instruction code when the first
  // instruction cannot run quietly; `guard` is a further condition. A run
  // that goes on into another run of the body (a loop, say) does not commit:
  // it adds its cycles to acc_ and jumps to that run's check, which covers
  // them with its own cycles, so one commit serves both; every commit of a
  // run entered that way adds acc_ (with_acc_).
  void emit_span(std::ostringstream& o, const Body& body, const std::vector<const Insn*>& run, uint16_t next,
                 int start, const std::string& first_bail, const std::string& guard,
                 std::set<std::string>& externs) const {
    std::ostringstream fast;
    span_max_ = 0;
    int before = start;
    for (size_t j = 0; j < run.size(); ++j) {
      const Insn& in = *run[j];
      run_of_[{run.front()->addr, in.addr}] = before;
      if (mid_labels_.count({run.front()->addr, in.addr})) fast << "M_" << hex(in.addr, 4) << ":\n";
      std::string bail = j == 0 ? first_bail
                                : "{ ctx->pc = " + chex(in.addr) + "; gbrt_commit(ctx, " + acc_plus() + std::to_string(before) +
                                      "); GB_STOP_TEST(); goto L_" + hex(in.addr, 4) + "; }";
      int c = 0;
      std::string code;
      if (span_plain(in, bail, code, c)) {
        fast << code;
        before += c;
        continue;
      }
      span_terminator(in, c);
      int go_on = 0;
      if (j + 1 < run.size() && span_goes_on(in, go_on)) {
        span_transfer(fast, body, in, before, bail, externs, true);
        before += go_on;
        continue;
      }
      span_transfer(fast, body, in, before, bail, externs);
      before = -1;  // ended by the transfer
    }
    if (before >= 0) commit_next(fast, body, next, before, externs, "    ");
    if (!run.empty()) run_max_[run.front()->addr] = span_max_;
    // v_ and p_ are the body's (declared at its top): an exact access's last
    // cycle may enter the block at an M_ label.
    o << "  if (" << guard << "gbrt_span_quiet(ctx, " << acc_plus() << span_max_ << ")) {\n" << fast.str()
      << "  }\n";
  }

  // End (chain index) of the longest quiet run from chain index i. Runs go
  // on through jump targets (a target inside one starts a run of its own)
  // and past conditional transfers not taken.
  size_t run_end(const std::vector<uint16_t>& chain, size_t i, const std::map<uint16_t, Insn>& code) const {
    size_t j = i;
    int total = 0;
    bool went_on = false;
    while (j < chain.size()) {
      const Insn& in = code.at(chain[j]);
      std::string code_text;
      int c = 0;
      bool plain = span_plain(in, "", code_text, c);
      if (!plain && !span_terminator(in, c)) break;
      if (j > i && total + c > (went_on ? kGoOnCycleCap : kRunCycleCap)) break;
      ++j;
      int go_on = 0;
      if (!plain && !span_goes_on(in, go_on)) break;
      if (!plain) {
        if (total + c > kGoOnCycleCap) break;
        went_on = true;
      }
      total += plain ? c : go_on;
    }
    return j;
  }

  // Whether the quiet form of this one instruction beats its own code: a
  // transfer or memory access there is a call; a register operation there
  // is already an inline commit.
  bool worth_alone(const Insn& in) const {
    std::string code_text;
    int c = 0;
    if (!span_plain(in, "", code_text, c)) return true;  // a transfer
    if ((in.op & 0xC7) == 0x03) return true;             // 16-bit INC/DEC
    for (const char* costly : {"p_", "gb_", "hram", "sp_plus"})
      if (code_text.find(costly) != std::string::npos) return true;
    return false;
  }

  // Splits a chain into quiet runs: consecutive instructions of a kind that
  // can be in one, at most one transfer (the last). A run starts at the
  // chain's start, at every jump target and after every run or instruction
  // that cannot be in one. Returns, per chain index, the length of the run
  // starting there.
  std::vector<size_t> chain_runs(const std::vector<uint16_t>& chain, const std::map<uint16_t, Insn>& code,
                                 const std::set<uint16_t>& targets) const {
    std::vector<size_t> runs(chain.size(), 0);
    size_t i = 0;
    while (i < chain.size()) {
      size_t j = run_end(chain, i, code);
      size_t next = std::max(j, i + 1);
      if (j - i >= 2 || (j - i == 1 && worth_alone(code.at(chain[i])))) {
        runs[i] = j - i;
        for (size_t k = i + 1; k < j; ++k) {
          if (targets.count(chain[k])) {
            next = k;
            break;
          }
        }
      }
      i = next;
    }
    return runs;
  }

  // Chain index where the run holding chain index k starts, or -1: of runs
  // that overlap, the one that starts last (it reaches furthest).
  static long run_holding(const std::vector<size_t>& runs, size_t k) {
    for (size_t s = k + 1; s-- > 0;) {
      if (runs[s]) return s + runs[s] > k ? long(s) : -1;
    }
    return -1;
  }

  // After the access of the exact access at chain index i: its last cycle
  // committed with the rest of the quiet run holding the next instruction
  // (entered there at M_, acc_ set so that the run's commits come out as
  // that cycle and the run's cycles after the entry), else with a quiet run
  // of the instructions after it or the next exact access's first commit;
  // empty when there is none of these.
  std::string access_tail(const Body& b, const std::vector<uint16_t>& chain, size_t i,
                          const std::vector<size_t>& runs, const std::map<uint16_t, Insn>& code,
                          std::set<std::string>& externs) const {
    const Insn& in = code.at(chain[i]);
    AccessForm f;
    if (!exact_access(b, in, f)) return "";
    const uint16_t N = uint16_t(in.addr + in.len);
    const std::string guard = f.recheck ? "t >= 0x8000 && " : "";
    std::ostringstream o;
    const long s = run_holding(runs, i + 1);
    if (s >= 0) {
      tail_into_.insert(chain[size_t(s)]);
      mid_labels_.insert({chain[size_t(s)], N});
      auto at = run_of_.find({chain[size_t(s)], N});
      auto mx = run_max_.find(chain[size_t(s)]);
      if (at == run_of_.end() || mx == run_max_.end()) return "";  // first pass: the run is not made yet
      const int before = at->second;
      o << "  if (" << guard << "gbrt_span_quiet(ctx, " << 1 + std::max(0, mx->second - before) << ")) {\n"
        << "    ctx->pc = " << chex(N) << ";\n    acc_ = (uint32_t)" << 1 - before << ";\n    goto M_" << hex(N, 4)
        << ";\n  }\n";
      return o.str();
    }
    // No run holds it (too short to stand alone): a run of its own here.
    std::vector<const Insn*> run;
    for (size_t j = i + 1, end = run_end(chain, i + 1, code); j < end; ++j) run.push_back(&code.at(chain[j]));
    if (run.empty() && !entry_pre_.count(N)) return "";
    const uint16_t next = run.empty() ? N : uint16_t(run.back()->addr + run.back()->len);
    emit_span(o, b, run, next, 1, "goto T_" + hex(in.addr, 4) + ";", guard, externs);
    return o.str();
  }

  // The body's code. It is made twice: the first time finds the runs other
  // runs go on into, and only those get the carry.
  std::string emit_body(const Body& b, std::set<std::string>& externs) const {
    run_of_.clear();
    run_max_.clear();
    tail_into_.clear();
    mid_labels_.clear();
    emit_body_pass(b, externs, nullptr);
    std::set<uint16_t> into = carried_into_;
    into.insert(tail_into_.begin(), tail_into_.end());
    return emit_body_pass(b, externs, &into);
  }

  // The body was compiled from the image bytes its instructions span: where a
  // data mod replaces any of them, the interpreter runs the new bytes instead.
  void emit_overlay_test(std::ostringstream& o, const Body& b, const std::map<uint16_t, Insn>& code) const {
    uint32_t lo = 0xFFFF, hi = 0;
    for (uint16_t x : b.addrs) {
      lo = std::min<uint32_t>(lo, x);
      hi = std::max<uint32_t>(hi, uint32_t(x) + code.at(x).len);
    }
    const uint64_t offset = b.space == 0 ? lo : uint64_t(b.space) * 0x4000 + (lo - 0x4000);
    o << "  if (ctx->data_mod && gbrt_data_mod_overlaps(ctx, " << chex(unsigned(offset)) << ", " << (hi - lo)
      << ")) {\n    gbrt_execute_dispatch_fallback(ctx, " << space_bank(b.space) << ", ctx->pc, 1, 0);\n"
      << "    return;\n  }\n";
  }

  // `into`: the runs that get the carry; all run starts when null.
  std::string emit_body_pass(const Body& b, std::set<std::string>& externs, const std::set<uint16_t>* into) const {
    std::ostringstream o;
    const auto& code = a.code.at(b.space);
    // Addresses code jumps to, from this body or another: quiet runs start there.
    std::set<uint16_t> targets;
    for (uint16_t x : b.addrs)
      if (named_targets.count(x)) targets.insert(x);
    for (const auto& chain : b.chains) {
      const Insn& tail = code.at(chain.back());
      targets.insert(uint16_t(tail.addr + tail.len));
    }
    std::vector<std::vector<size_t>> chain_run_lengths;
    std::set<uint16_t> run_starts;
    for (const auto& chain : b.chains) {
      chain_run_lengths.push_back(chain_runs(chain, code, targets));
      for (size_t i = 0; i < chain.size(); ++i)
        if (chain_run_lengths.back()[i]) run_starts.insert(chain[i]);
    }
    run_starts_ = into ? *into : run_starts;
    carried_into_.clear();
    polls_.clear();
    for (uint16_t x : b.addrs) {
      PollLoop p;
      if (!run_starts.count(x) && find_poll(b, code, x, p)) polls_[x] = p;
    }
    o << "static void " << body_name(b) << "(GBContext* ctx) {\n";
    if (rom_space(b.space)) emit_overlay_test(o, b, code);
    // acc_: cycles of quiet runs that went on into the next run without
    // their commit. Kept in memory: as a register value each of the resume
    // switch's many entries would need its own copy set up on every call.
    if (!run_starts_.empty()) o << "  volatile uint32_t acc_ = 0;\n";
    if (!run_starts.empty()) o << "  uint8_t v_ = 0, *p_ = nullptr;\n  (void)v_;\n  (void)p_;\n";
    // Resume switch: every instruction of the body can be entered.
    o << "  switch (ctx->pc) {\n";
    for (uint16_t x : b.addrs) o << "    case " << chex(x) << ": goto L_" << hex(x, 4) << ";\n";
    o << "    default:\n"
      << "      gbrt_execute_dispatch_fallback(ctx, gb_resolve_rom_bank(ctx, ctx->pc), ctx->pc, 1, 0);\n"
      << "      return;\n  }\n";
    entry_pre_.clear();
    for (uint16_t x : b.addrs) {
      AccessForm f;
      if (!run_starts.count(x) && exact_access(b, code.at(x), f)) entry_pre_[x] = f.pre;
    }
    for (size_t ci = 0; ci < b.chains.size(); ++ci) {
      const auto& chain = b.chains[ci];
      const std::vector<size_t>& runs = chain_run_lengths[ci];
      for (size_t i = 0; i < chain.size(); ++i) {
        const Insn& in = code.at(chain[i]);
        bool adjacent = i + 1 < chain.size();
        std::string tail = adjacent ? access_tail(b, chain, i, runs, code, externs) : "";
        if (runs[i]) {
          std::vector<const Insn*> run;
          for (size_t j = i; j < i + runs[i]; ++j) run.push_back(&code.at(chain[j]));
          const Insn& last = *run.back();
          const std::string x = hex(in.addr, 4);
          if (!run_starts_.count(in.addr)) {
            o << "L_" << x << ":\n";
            emit_span(o, b, run, uint16_t(last.addr + last.len), 0, "goto S_" + x + ";", "", externs);
            emit_insn(o, b, in, adjacent, externs, "S_", tail);
            continue;
          }
          // Entered at L_ with nothing carried; runs going on into this one
          // enter at Q_. When the check fails, what acc_ carries is
          // committed first (the check of the run before covered it) and the
          // check is made again for this run alone.
          o << "L_" << x << ":\n  acc_ = 0;\nQ_" << x << ":\n";
          with_acc_ = true;
          emit_span(o, b, run, uint16_t(last.addr + last.len), 0,
                    "{ if (acc_) gbrt_span_commit(ctx, acc_); goto S_" + x + "; }", "", externs);
          with_acc_ = false;
          o << "  if (acc_) {\n    gbrt_span_commit(ctx, acc_);\n    goto L_" << x << ";\n  }\n";
          emit_insn(o, b, in, adjacent, externs, "S_", tail);
        } else {
          emit_insn(o, b, in, adjacent, externs, "L_", tail);
        }
      }
    }
    o << "}\n\n";
    return o.str();
  }
};

// ---------------------------------------------------------------------------
// Fixed file texts

std::string internal_header(const std::string& pfx, const char* slot_type) {
  std::ostringstream o;
  o << "// Generated by the translator: shared declarations of module " << pfx << ".\n"
    << "#pragma once\n#include <cstdint>\n\n#include \"generated/gb_module_support.h\"\n\n";
  o << "// Memory fast paths: WRAM and HRAM are read and written directly while no\n"
    << "// OAM DMA holds the bus; everything else goes through the bus.\n";
  o << "static inline uint8_t " << pfx << "_fast_read8(GBContext* ctx, uint16_t address) {\n"
    << "  if (ctx->dma.active || address < 0x8000) return gb_read8(ctx, address);\n"
    << "  if (address >= 0xC000 && address <= 0xCFFF) return ctx->wram[address - 0xC000];\n"
    << "  if (address >= 0xD000 && address <= 0xDFFF)\n"
    << "    return ctx->wram[ctx->wram_bank * 4096u + (address - 0xD000u)];\n"
    << "  if (address >= 0xFF80 && address <= 0xFFFE) return ctx->hram[address - 0xFF80];\n"
    << "  if (gbrt_benchmark_fast_tick_enabled) {\n"
    << "    if (address == 0xFF44) return ctx->io[0x44];\n"
    << "    if (address >= 0xFF40 && address <= 0xFF4B) return ctx->io[address - 0xFF00];\n"
    << "    if (address == 0xFF04) return (uint8_t)(ctx->div_counter >> 8);\n"
    << "  }\n  return gb_read8(ctx, address);\n}\n\n";
  o << "// An LCD register (FF40-FF4B) at a constant address.\n"
    << "static inline uint8_t " << pfx << "_lcd_read8(GBContext* ctx, uint16_t address) {\n"
    << "  if (gbrt_benchmark_fast_tick_enabled) return " << pfx << "_fast_read8(ctx, address);\n"
    << "  return gbrt_lcd_read8(ctx, address);\n}\n\n";
  o << "static inline void " << pfx << "_fast_write8(GBContext* ctx, uint16_t address, uint8_t value) {\n"
    << "  if (address >= 0x8000 && !ctx->dma.active) {\n"
    << "    if (address >= 0xC000 && address <= 0xCFFF) { ctx->wram[address - 0xC000] = value; return; }\n"
    << "    if (address >= 0xD000 && address <= 0xDFFF) {\n"
    << "      ctx->wram[ctx->wram_bank * 4096u + (address - 0xD000u)] = value;\n      return;\n    }\n"
    << "    if (address >= 0xFF80 && address <= 0xFFFE) { ctx->hram[address - 0xFF80] = value; return; }\n"
    << "  }\n  gb_write8(ctx, address, value);\n}\n\n";
  o << "// After every instruction: back to the dispatcher on a stop, a single step,\n"
    << "// or an OAM DMA that may take the bus away from instruction fetches.\n"
    << "#define GB_STOP_TEST() \\\n"
    << "  do { \\\n"
    << "    if (ctx->stopped | ctx->single_step | ctx->dma.active | ctx->dma.start_pending) return; \\\n"
    << "  } while (0)\n\n";
  o << "// A commit and the stop test, which only gb_tick's way needs: the inline\n"
    << "// commit runs only while nothing is stopped, stepped or held by OAM DMA.\n"
    << "#define GB_COMMIT_STOP(n) \\\n"
    << "  do { \\\n"
    << "    if (!gbrt_commit_quick(ctx, n)) { \\\n"
    << "      gb_tick(ctx, n); \\\n"
    << "      GB_STOP_TEST(); \\\n"
    << "    } \\\n"
    << "  } while (0)\n\n";
  o << "// A jump's commit: counters only when quiet (nothing stops the run then),\n"
    << "// the timed jump and the stop test otherwise.\n"
    << "#define GB_JUMP(t, n) \\\n"
    << "  do { \\\n"
    << "    if (gbrt_commit_quick(ctx, n)) { \\\n"
    << "      ctx->pc = (t); \\\n"
    << "    } else { \\\n"
    << "      gbrt_timed_jump(ctx, (t), n); \\\n"
    << "      GB_STOP_TEST(); \\\n"
    << "    } \\\n"
    << "  } while (0)\n\n";
  o << "void " << pfx << "_fallback(GBContext* ctx, uint16_t address, uint16_t bank, uint32_t reason,\n"
    << "    uint16_t candidates);\n";
  o << "void " << pfx << "_dispatch(GBContext* ctx, uint16_t address);\n";
  o << "void " << pfx << "_chain(GBContext* ctx);\n";
  o << "extern const GBModuleInfo " << pfx << "_info;\n\n";
  o << "// Dispatch tables (see the chunk files): an entry and an entry's index.\n"
    << "using " << pfx << "_entry = void (*)(GBContext*);\nusing " << pfx << "_slot = " << slot_type << ";\n";
  return o.str();
}

}  // namespace

// ---------------------------------------------------------------------------

uint64_t gbt_fnv1a64(const uint8_t* data, size_t size) { return gbrt_fnv1a64(data, size); }

int gbt_default_function_files(uint64_t size) {
  uint64_t banks = size / 0x4000;
  uint64_t n = banks * 2;
  if (n < 1) n = 1;
  if (n > 256) n = 256;
  return int(n);
}

int gbt_default_chunk_files(uint64_t size) { return size >= 0x40000 ? 8 : size > 0 ? 4 : 1; }

std::vector<std::string> gbt_module_file_names(const std::string& prefix, int function_files,
                                               int chunk_files) {
  std::vector<std::string> out = {prefix + ".cpp", prefix + "_internal.h"};
  for (int i = 0; i < chunk_files; ++i) out.push_back(prefix + "_dispatch_chunk_" + std::to_string(i) + ".cpp");
  for (int i = 0; i < function_files; ++i) out.push_back(prefix + "_funcs_" + std::to_string(i) + ".cpp");
  return out;
}

size_t gbt_parse_entry_trace(const std::string& text,
                             std::vector<std::pair<uint16_t, uint16_t>>& out) {
  std::istringstream in(text);
  std::string line;
  size_t kept = 0;
  while (std::getline(in, line)) {
    unsigned bank = 0, addr = 0;
    char extra = 0;
    if (std::sscanf(line.c_str(), "%u:%x%c", &bank, &addr, &extra) < 2) continue;
    if (extra != 0 && extra != '\r' && extra != ' ') continue;
    if (bank > 0x1FF || addr > 0xFFFF) continue;
    out.push_back({uint16_t(bank), uint16_t(addr)});
    ++kept;
  }
  return kept;
}

GbtModule gbt_translate(const std::vector<uint8_t>* image, const GbtOptions& options) {
  GbtOptions opt = options;
  if (opt.body_limit < 16) opt.body_limit = 16;
  const uint64_t size = image ? image->size() : 0;
  const int nfunc = opt.function_files > 0 ? opt.function_files : gbt_default_function_files(size);
  const int nchunk = opt.chunk_files > 0 ? opt.chunk_files : gbt_default_chunk_files(size);
  const std::string& pfx = opt.prefix;

  Analysis a;
  a.img.data = image;
  if (image) {
    a.img.banks = int(std::min<uint64_t>(size / 0x4000, 0x200));
    a.img.mbc_type = size > 0x147 ? (*image)[0x147] : 0;
    find_hram_routine(a.img);
    analyse(a, opt);
  }
  Layout lay = layout(a, opt);

  // Function files: bodies in space order, balanced by instruction count.
  uint64_t total = 0;
  for (auto& b : lay.bodies) total += b.addrs.size();
  {
    uint64_t acc = 0;
    for (auto& b : lay.bodies) {
      b.file = total ? int(std::min<uint64_t>(acc * nfunc / total, uint64_t(nfunc - 1))) : 0;
      acc += b.addrs.size();
    }
  }
  Emitter em{a, lay, opt, pfx, {}, 0, {}, {}, false, {}, {}, {}, {}, {}, {}};
  for (const auto& [space, code] : a.code) {
    for (const auto& [addr, in] : code) {
      uint16_t t;
      if (has_constant_target(in, t)) em.named_targets.insert(t);
    }
  }
  for (const auto& [space, st] : a.starts) em.named_targets.insert(st.begin(), st.end());

  GbtModule mod;
  mod.stats.instructions = total;
  mod.stats.bodies = lay.bodies.size();
  std::set<int> banks_with_code;
  for (auto& [space, code] : a.code) banks_with_code.insert(space_bank(space));
  mod.stats.banks_with_code = banks_with_code.size();

  const std::string include_internal = "#include \"" + pfx + "_internal.h\"\n\n";
  const std::string ns_open = "namespace " + pfx + "_code {\n\n";
  const std::string ns_close = "}  // namespace " + pfx + "_code\n";

  // Function files.
  std::vector<std::ostringstream> funcs(nfunc);
  std::vector<std::set<std::string>> fexterns(nfunc);
  std::vector<std::ostringstream> fentries(nfunc);
  std::vector<std::ostringstream> fbodies(nfunc);
  std::vector<std::ostringstream> fdecls(nfunc);
  for (const auto& b : lay.bodies) {
    fdecls[b.file] << "static void " << body_name(b) << "(GBContext* ctx);\n";
    fbodies[b.file] << em.emit_body(b, fexterns[b.file]);
    for (uint16_t e : em.body_entries(b)) {
      std::string name = entry_name(b.space, e);
      fentries[b.file] << "void " << name << "(GBContext* ctx) { GB_ENTER(" << body_name(b) << "); }\n";
      mod.stats.entries++;
    }
  }
  for (int i = 0; i < nfunc; ++i) {
    std::ostringstream& o = funcs[i];
    o << "// Generated by the translator: function file " << i << " of module " << pfx << ".\n"
      << include_internal << ns_open;
    for (const auto& s : fexterns[i]) o << "void " << s << "(GBContext* ctx);\n";
    o << fdecls[i].str() << "\n" << fbodies[i].str() << fentries[i].str() << "\n" << ns_close;
  }

  // Dispatch tables: per (bank, page) with code, the entry that holds each
  // address (0: none), as an index into the entry table of the chunk file
  // that holds the page's table. Bank 0 has the pages below 4000 and the
  // HRAM page; the switchable banks the pages 4000-7FFF.
  using TableKey = std::pair<int, int>;  // (bank, page)
  std::map<TableKey, std::map<uint16_t, std::string>> tables;
  for (const auto& [space, code] : a.code) {
    for (const auto& [addr, in] : code) tables[{space_bank(space), addr >> 8}][addr] = em.symbol_for(space, addr);
  }
  std::vector<std::ostringstream> chunks(nchunk);
  std::map<TableKey, std::pair<int, size_t>> table_at;  // chunk, block index there
  std::vector<std::vector<TableKey>> chunk_tables(nchunk);
  std::vector<std::map<std::string, size_t>> chunk_entries(nchunk);
  int high_banks = 0;
  bool low_pages = false;
  {
    uint64_t total_cases = 0;
    for (auto& [k, t] : tables) total_cases += t.size();
    mod.stats.cases = total_cases;
    uint64_t acc = 0;
    for (auto& [k, t] : tables) {
      const int c = int(std::min<uint64_t>(acc * nchunk / total_cases, uint64_t(nchunk - 1)));
      acc += t.size();
      table_at[k] = {c, chunk_tables[c].size()};
      chunk_tables[c].push_back(k);
      for (auto& [ad, sym] : t) chunk_entries[c].emplace(sym, 0);
      if (k.second >= 0x40 && k.second < 0x80) high_banks = std::max(high_banks, k.first + 1);
      if (k.second < 0x40) low_pages = true;
    }
  }
  size_t most_entries = 0;
  for (auto& e : chunk_entries) {
    size_t n = 0;
    for (auto& [sym, idx] : e) idx = ++n;
    most_entries = std::max(most_entries, n);
  }
  const char* slot_type = most_entries < 0xFFFF ? "uint16_t" : "uint32_t";
  for (int i = 0; i < nchunk; ++i) {
    std::ostringstream& o = chunks[i];
    o << "// Generated by the translator: dispatch tables, chunk " << i << " of module " << pfx << ".\n"
      << include_internal;
    if (chunk_tables[i].empty()) continue;
    o << ns_open;
    for (const auto& [sym, idx] : chunk_entries[i]) o << "void " << sym << "(GBContext* ctx);\n";
    o << "\n" << ns_close << "\n";
    const std::string entries = pfx + "_entries_" + std::to_string(i);
    const std::string blocks = pfx + "_blocks_" + std::to_string(i);
    o << "extern const " << pfx << "_entry " << entries << "[];\nconst " << pfx << "_entry " << entries
      << "[] = {\n  nullptr,\n";
    for (const auto& [sym, idx] : chunk_entries[i]) o << "  " << pfx << "_code::" << sym << ",\n";
    o << "};\n\nextern const " << pfx << "_slot " << blocks << "[][256];\nconst " << pfx << "_slot " << blocks
      << "[][256] = {\n";
    for (const TableKey& k : chunk_tables[i]) {
      std::vector<size_t> slots(256, 0);
      for (const auto& [ad, sym] : tables[k]) slots[ad & 0xFF] = chunk_entries[i].at(sym);
      size_t n = 256;
      while (n > 0 && !slots[n - 1]) --n;
      o << "  {";
      for (size_t j = 0; j < n; ++j) o << (j ? "," : "") << slots[j];
      o << "},  // bank " << k.first << ", page " << hex(unsigned(k.second), 2) << "\n";
    }
    o << "};\n";
  }

  // Main file.
  std::ostringstream m;
  const uint64_t hash = image ? gbt_fnv1a64(image->data(), image->size()) : 0;
  m << "// Generated by the translator: main file of module " << pfx << ".\n" << include_internal;
  m << "\nvoid " << pfx << "_fallback(GBContext* ctx, uint16_t address, uint16_t bank, uint32_t reason,\n"
    << "    uint16_t candidates) {\n"
    << "  gbrt_execute_dispatch_fallback(ctx, bank, address, reason, candidates);\n}\n\n";
  m << "using GBPageDispatch = void (*)(GBContext*);\n\n";
  for (int i = 0; i < nchunk; ++i) {
    if (chunk_tables[i].empty()) continue;
    m << "extern const " << pfx << "_entry " << pfx << "_entries_" << i << "[];\n"
      << "extern const " << pfx << "_slot " << pfx << "_blocks_" << i << "[][256];\n";
  }
  const std::string table = pfx + "_table";
  auto table_ref = [&](int bank, int page) -> std::string {
    auto it = table_at.find({bank, page});
    if (it == table_at.end()) return "{nullptr, nullptr}";
    const std::string c = std::to_string(it->second.first);
    return "{" + pfx + "_blocks_" + c + "[" + std::to_string(it->second.second) + "], " + pfx + "_entries_" + c + "}";
  };
  m << "\n// A page's dispatch table: each address's entry index (0: none) and the\n"
    << "// entries it indexes.\nstruct " << table << " {\n  const " << pfx << "_slot* slots;\n  const " << pfx
    << "_entry* entries;\n};\n\n"
    << "// Bank 0's tables: pages 00-3F, then the HRAM page.\nstatic const " << table << " s_low[65] = {\n";
  for (int page = 0; page <= 0x40; ++page) m << "  " << table_ref(0, page == 0x40 ? 0xFF : page) << ",\n";
  m << "};\n\n";
  if (high_banks > 0) {
    m << "// The switchable banks' tables: pages 40-7F.\nstatic const " << table << " s_high[" << high_banks
      << "][64] = {\n";
    for (int bank = 0; bank < high_banks; ++bank) {
      m << "  {";
      for (int page = 0x40; page < 0x80; ++page) m << (page > 0x40 ? ", " : "") << table_ref(bank, page);
      m << "},\n";
    }
    m << "};\n\n";
  }
  // Only a mapper mode other than 0 maps another bank than 0 at 0000-3FFF
  // (the empty module runs on any image); nothing maps HRAM.
  if (low_pages) {
    // The usual case (mode 0, code there) without a call, so without a
    // frame; everything else in a function of its own.
    m << "__attribute__((noinline)) static void " << pfx << "_page_low_rest(GBContext* ctx) {\n  const uint16_t address = ctx->pc;\n"
      << "  const uint16_t bank = ctx->mbc_mode ? gb_resolve_rom_bank(ctx, address) : 0;\n"
      << "  const " << table << "& t = s_low[address >> 8];\n"
      << "  if (const " << pfx << "_slot e = t.slots[address & 0xFF]) {\n"
      << "    if (bank == 0) GB_ENTER(t.entries[e]);\n"
      << "    " << pfx << "_fallback(ctx, address, bank, 2, 1);\n    return;\n  }\n"
      << "  " << pfx << "_fallback(ctx, address, bank, 1, 0);\n}\n\n"
      << "static void " << pfx << "_page_low(GBContext* ctx) {\n  const uint16_t address = ctx->pc;\n"
      << "  const " << table << "& t = s_low[address >> 8];\n"
      << "  const " << pfx << "_slot e = t.slots[address & 0xFF];\n"
      << "  if (e && !ctx->mbc_mode) GB_ENTER(t.entries[e]);\n"
      << "  GB_ENTER(" << pfx << "_page_low_rest);\n}\n\n";
  }
  if (high_banks > 0) {
    m << "__attribute__((noinline)) static void " << pfx << "_page_high_rest(GBContext* ctx) {\n  const uint16_t address = ctx->pc;\n"
      << "  const uint16_t bank = gb_resolve_rom_bank(ctx, address);\n"
      << "  const unsigned page = (address >> 8) - 0x40u, at = address & 0xFFu;\n"
      << "  // Not in this bank: how many banks have code there.\n  uint16_t candidates = 0;\n"
      << "  for (unsigned b = 0; b < " << high_banks << "; ++b)\n"
      << "    if (s_high[b][page].slots && s_high[b][page].slots[at]) ++candidates;\n"
      << "  " << pfx << "_fallback(ctx, address, bank, candidates ? 2 : 1, candidates);\n}\n\n"
      << "static void " << pfx << "_page_high(GBContext* ctx) {\n  const uint16_t address = ctx->pc;\n"
      << "  const uint16_t bank = gb_resolve_rom_bank(ctx, address);\n"
      << "  if (bank < " << high_banks << ") {\n"
      << "    const " << table << "& t = s_high[bank][(address >> 8) - 0x40u];\n"
      << "    if (t.slots && t.slots[address & 0xFF]) GB_ENTER(t.entries[t.slots[address & 0xFF]]);\n  }\n"
      << "  GB_ENTER(" << pfx << "_page_high_rest);\n}\n\n";
  }
  m << "static void " << pfx << "_page_ff(GBContext* ctx) {\n  const uint16_t address = ctx->pc;\n"
    << "  const " << table << "& t = s_low[64];\n"
    << "  if (t.slots && t.slots[address & 0xFF]) GB_ENTER(t.entries[t.slots[address & 0xFF]]);\n"
    << "  " << pfx << "_fallback(ctx, address, 0, 1, 0);\n}\n\n";
  std::set<int> code_pages;
  for (auto& [k, t] : tables) code_pages.insert(k.second);
  m << "// Pages without code go to the interpreter from the dispatcher itself.\n"
    << "static const GBPageDispatch s_pages[256] = {\n";
  for (int p = 0; p < 256; ++p) {
    if (p == 0xFF) m << "  " << pfx << "_page_ff,\n";
    else if (p < 0x80 && code_pages.count(p)) m << "  " << pfx << (p < 0x40 ? "_page_low" : "_page_high") << ",\n";
    else m << "  nullptr,\n";
  }
  m << "};\n\n";
  // HRAM routine test.
  m << "// The HRAM DMA routine compiled from the image; its code may run only while\n"
    << "// HRAM holds exactly these bytes.\n";
  if (a.img.has_hram_routine) {
    m << "static const uint8_t s_hram_routine[10] = {";
    for (int i = 0; i < kHramLength; ++i) m << (i ? ", " : "") << chex(a.img.hram[i]);
    m << "};\n\n";
  }
  m << "static void " << pfx << "_hram_routine(GBContext* ctx, uint16_t address, uint16_t bank) {\n";
  if (a.img.has_hram_routine) {
    m << "  for (int i = 0; i < 10; ++i) {\n"
      << "    uint8_t v = ctx->dma.active ? gb_read8(ctx, (uint16_t)(0xFF80 + i)) : ctx->hram[i];\n"
      << "    if (v != s_hram_routine[i]) {\n"
      << "      " << pfx << "_fallback(ctx, address, bank, 4, 0);\n      return;\n    }\n  }\n"
      << "  if (address == 0xFF85) {\n    " << pfx << "_fallback(ctx, address, bank, 4, 0);\n"
      << "    return;\n  }\n  " << pfx << "_page_ff(ctx);\n";
  } else {
    m << "  " << pfx << "_fallback(ctx, address, bank, 4, 0);\n";
  }
  m << "}\n\n";
  m << "void " << pfx << "_dispatch(GBContext* ctx, uint16_t address) {\n"
    << "  ctx->pc = address;\n"
    << "  if (ctx->halted || ctx->stopped) return;\n"
    << "  for (;;) {\n"
    << "    // The page dispatchers find the bank themselves; nothing else above\n"
    << "    // 7FFF is banked.\n"
    << "    const uint16_t bank = address < 0x8000 && (ctx->entry_trace_enabled || gbrt_trace_enabled)\n"
    << "        ? gb_resolve_rom_bank(ctx, address) : 0;\n"
    << "    if (gbrt_instruction_limit != 0) {\n"
    << "      if (gbrt_instruction_count >= gbrt_instruction_limit) {\n"
    << "        std::fprintf(stderr, \"[LIMIT] Reached instruction limit %llu\\n\",\n"
    << "                     (unsigned long long)gbrt_instruction_limit);\n"
    << "        std::exit(0);\n      }\n"
    << "      gbrt_instruction_count++;\n    }\n"
    << "    if (ctx->entry_trace_enabled) gbrt_log_trace(ctx, bank, address);\n"
    << "    if (gbrt_trace_enabled)\n"
    << "      std::fprintf(stderr, \"[TRACE] Dispatch 0x%04X (Bank %d)\\n\", address, (int)bank);\n"
    << "    // The executors take nothing below C000.\n"
    << "    if (address < 0xC000 || (!gbrt_try_execute_hram_stub(ctx, address) &&\n"
    << "        !gbrt_try_execute_highmem_stub(ctx, address) && !gbrt_try_execute_ram_stub(ctx, address))) {\n"
    << "      if (address >= 0xFF80 && address <= 0xFF89) {\n"
    << "        " << pfx << "_hram_routine(ctx, address, bank);\n"
    << "      } else if (address >= 0xFF8A && address <= 0xFFFE) {\n"
    << "        " << pfx << "_fallback(ctx, address, bank, 4, 0);\n"
    << "      } else if (address < 0xFF80 && (ctx->dma.active | ctx->dma.start_pending)) {\n"
    << "        // OAM DMA holds or is about to take the bus: fetches may not see the image's bytes.\n"
    << "        " << pfx << "_fallback(ctx, address, gb_resolve_rom_bank(ctx, address), 1, 0);\n"
    << "      } else if (GBPageDispatch page = s_pages[address >> 8]) {\n"
    << "        page(ctx);\n"
    << "      } else if (address < 0x8000) {\n"
    << "        " << pfx << "_fallback(ctx, address, gb_resolve_rom_bank(ctx, address), 1, 0);\n"
    << "      } else {\n"
    << "        " << pfx << "_fallback(ctx, address, bank, 3, 0);\n"
    << "      }\n    }\n"
    << "    if (ctx->single_step || ctx->halted || ctx->stopped) return;\n"
    << "    address = ctx->pc;\n  }\n}\n\n";
  m << "// The dispatcher's next turn from generated code (RET, JP (HL), a jump into\n"
    << "// another bank), by tail call so the host stack stays bounded: its test\n"
    << "// and its page dispatch. Anything more it would do (stops, limits,\n"
    << "// traces, the executors, OAM DMA, no page) goes back to it, which then\n"
    << "// does it as before.\n"
    << "void " << pfx << "_chain(GBContext* ctx) {\n"
    << "  const uint16_t address = ctx->pc;\n"
    << "  if ((ctx->single_step | ctx->halted | ctx->stopped | ctx->dma.active | ctx->dma.start_pending |\n"
    << "       ctx->entry_trace_enabled | gbrt_trace_enabled) || gbrt_instruction_limit != 0 || address >= 0x8000)\n"
    << "    return;\n"
    << "  const GBPageDispatch page = s_pages[address >> 8];\n"
    << "  if (!page) return;\n"
    << "  GB_TAIL(page);\n}\n\n";
  m << "static const GBConfig s_default_config = [] {\n"
    << "  GBConfig c{};\n  c.model = 1;\n  c.preferred_model = 1;\n  c.reserved_6 = 1;\n"
    << "  c.audio_enabled = 1;\n  c.serial_enabled = 1;\n  c.reserved_12 = 100;\n  return c;\n}();\n\n"
    << "const GBConfig* " << pfx << "_default_config(void) { return &s_default_config; }\n\n";
  m << "// The module holds no image: init uses the one already loaded in the context.\n"
    << "void " << pfx << "_init(GBContext* ctx) {\n"
    << "  if (!ctx) return;\n"
    << "  if (ctx->rom && ctx->rom_size > 0x147) ctx->mbc_type = ctx->rom[0x147];\n"
    << "  gb_context_reset(ctx, true);\n}\n\n"
    << "void " << pfx << "_run(GBContext* ctx) { " << pfx << "_dispatch(ctx, ctx->pc); }\n\n";
  char hashbuf[32];
  std::snprintf(hashbuf, sizeof hashbuf, "0x%016llXull", (unsigned long long)hash);
  m << "// Identity of the image this module was translated from (none: the empty\n"
    << "// module, which has no code and runs on any image).\n"
    << "const GBModuleInfo " << pfx << "_info = {\"" << pfx << "\", " << (image ? 1 : 0) << ", "
    << size << "ull, " << hashbuf << ", " << mod.stats.instructions << "ull};\n\n";
  m << "#ifndef GB_MODULE_NO_GLOBAL_ENTRIES\n"
    << "void gb_dispatch(GBContext* ctx, uint16_t address) { " << pfx << "_dispatch(ctx, address); }\n"
    << "void gb_dispatch_call(GBContext* ctx, uint16_t address) { gb_dispatch(ctx, address); }\n"
    << "const GBModuleInfo* gb_module_info(void) { return &" << pfx << "_info; }\n"
    << "#endif\n";

  mod.files.push_back({pfx + ".cpp", m.str()});
  mod.files.push_back({pfx + "_internal.h", internal_header(pfx, slot_type)});
  for (int i = 0; i < nchunk; ++i)
    mod.files.push_back({pfx + "_dispatch_chunk_" + std::to_string(i) + ".cpp", chunks[i].str()});
  for (int i = 0; i < nfunc; ++i)
    mod.files.push_back({pfx + "_funcs_" + std::to_string(i) + ".cpp", funcs[i].str()});
  return mod;
}
