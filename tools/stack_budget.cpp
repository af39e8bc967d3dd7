// Worst-case stack of Cortex-M3 code, read from the linked image.
//
//   stack_budget IMAGE.elf CONFIG [NAME=FUNCTION_OR_0xADDRESS ...]
//
// Each function's frame is what its code pushes and subtracts from sp (the
// running sum over its instructions, so shrink-wrapped prologues count as
// well); its calls are its bl instructions and its branches into other
// functions (tail calls). A function's need is its frame plus the largest
// need among its callees. Calls through a register are followed where the
// CONFIG names their targets:
//
//   # calls FUNCTION (demangled, without its parameters)  TARGETS
//   calls rt_device_write  table:{anonymous}::kUartOps    # function addresses held in a data object
//   calls msh_exec         range:__start_rt_shell_table:__stop_rt_shell_table
//   calls hatch_run        ctr_cangmen_up ctr_cangmen_down
//
// and are listed as not followed otherwise. Paths that the code has but a
// thread never takes are cut by name, with the reason next to them:
//
//   never __assert_func                                # everywhere
//   under rt_log_voutput never kport_libc_vsnprintf    # anywhere below that function
//   skip  mb_master_poll  kern::vformat kport_libc_vsnprintf   # from that entry on
//
// Recursion is cut at its second visit and listed. For every NAME=ENTRY it
// prints the need from that entry and the deepest chain. Reads the image
// with arm-none-eabi-objdump.
#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Function {
    uint32_t start = 0, end = 0;
    std::string symbol, name, full;  // mangled, demangled without parameters, demangled
    int frame = 0;
    bool dynamic = false;          // sp moved by a register amount
    std::set<uint32_t> calls;      // callee start addresses
    int indirect_sites = 0;
};

std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string demangled(const std::string &symbol) {
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> d(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), free);
    std::string s = status == 0 && d ? d.get() : symbol;
    // One word, as GCC writes it: a name holds no blank but in its parameters.
    for (size_t at; (at = s.find("(anonymous namespace)")) != std::string::npos;) s.replace(at, 21, "{anonymous}");
    return s;
}

std::string demangled_name(const std::string &symbol) {
    std::string s = demangled(symbol);
    return s.substr(0, s.find('('));  // without the parameter list
}

int register_count(const std::string &list) {
    // "{r4, r5, r6, lr}" or "{r4-r11}"
    int n = 0;
    std::string body = list.substr(list.find('{') + 1);
    body = body.substr(0, body.find('}'));
    std::stringstream ss(body);
    std::string item;
    while (std::getline(ss, item, ',')) {
        size_t dash = item.find('-');
        if (dash == std::string::npos) {
            ++n;
            continue;
        }
        int a = atoi(item.c_str() + item.find('r') + 1), b = atoi(item.c_str() + item.find('r', dash) + 1);
        n += b - a + 1;
    }
    return n;
}

int immediate(const std::string &ops) {
    size_t hash = ops.rfind('#');
    return hash == std::string::npos ? 0 : static_cast<int>(strtol(ops.c_str() + hash + 1, nullptr, 0));
}

struct Image {
    std::map<uint32_t, Function> functions;  // by start
    std::map<std::string, std::pair<uint32_t, uint32_t>> objects;  // data symbol: address, size
    std::map<std::string, uint32_t> symbols;                        // every symbol's address
    std::map<uint32_t, uint32_t> words;                             // every aligned word of the image's sections

    const Function *at(uint32_t address) const {
        auto it = functions.upper_bound(address);
        if (it == functions.begin()) return nullptr;
        --it;
        return address < it->second.end ? &it->second : nullptr;
    }
};

void load(Image &img, const std::string &objdump, const std::string &elf) {
    // Symbols: functions with their sizes, data objects.
    std::istringstream syms(run(objdump + " -t '" + elf + "'"));
    std::string line;
    while (std::getline(syms, line)) {
        // "0000df2e g     F .text	00000018 rt_device_write"
        if (line.size() < 20 || !isxdigit(static_cast<unsigned char>(line[0]))) continue;
        uint32_t addr = static_cast<uint32_t>(strtoul(line.substr(0, 8).c_str(), nullptr, 16));
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::istringstream rest(line.substr(tab + 1));
        std::string size_hex, name;
        rest >> size_hex >> name;
        if (name.empty()) continue;
        uint32_t size = static_cast<uint32_t>(strtoul(size_hex.c_str(), nullptr, 16));
        img.symbols[name] = addr;
        char kind = line[15];  // 'F' function, 'O' object
        if (kind == 'F' && size) {
            Function &f = img.functions[addr & ~1u];
            f.start = addr & ~1u;
            f.end = f.start + size;
            f.symbol = name;
            f.name = demangled_name(name);
            f.full = demangled(name);
        } else if (kind == 'O') {
            img.objects[name] = {addr, size};
            img.objects[demangled(name)] = {addr, size};
        }
    }
    // Every word of the loaded sections, for the tables of function addresses.
    std::istringstream dump(run(objdump + " -s '" + elf + "'"));
    bool loaded = false;  // debug sections are numbered from 0, not by address
    while (std::getline(dump, line)) {
        if (line.rfind("Contents of section ", 0) == 0) {
            std::string section = line.substr(20, line.size() - 21);
            loaded = section.rfind(".debug", 0) != 0 && section != ".comment" && section != ".ARM.attributes";
            continue;
        }
        if (!loaded) continue;
        // " 1a2b0 2dea0000 51df0000 ...  ascii"
        if (line.size() < 10 || line[0] != ' ' || !isxdigit(static_cast<unsigned char>(line[1]))) continue;
        std::istringstream ls(line);
        std::string a;
        ls >> a;
        uint32_t base = static_cast<uint32_t>(strtoul(a.c_str(), nullptr, 16));
        for (int i = 0; i < 4; ++i) {
            std::string w;
            if (!(ls >> w) || w.size() != 8) break;
            // Bytes in memory order, little-endian.
            uint32_t v = 0;
            for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<uint32_t>(strtoul(w.substr(2 * b, 2).c_str(), nullptr, 16));
            img.words[base + 4 * static_cast<uint32_t>(i)] = v;
        }
    }
    // Code: frames and calls.
    std::istringstream dis(run(objdump + " -d --no-show-raw-insn '" + elf + "'"));
    Function *cur = nullptr;
    int depth = 0;
    while (std::getline(dis, line)) {
        if (line.size() > 10 && isxdigit(static_cast<unsigned char>(line[0])) && line.back() == ':') {
            uint32_t addr = static_cast<uint32_t>(strtoul(line.c_str(), nullptr, 16));
            auto it = img.functions.find(addr);
            cur = it == img.functions.end() ? nullptr : &it->second;
            depth = 0;
            continue;
        }
        if (!cur) continue;
        size_t colon = line.find(":\t");
        if (colon == std::string::npos) continue;
        std::string insn = line.substr(colon + 2);
        std::string mnem = insn.substr(0, insn.find('\t'));
        std::string ops = insn.find('\t') == std::string::npos ? "" : insn.substr(insn.find('\t') + 1);
        ops = ops.substr(0, ops.find('@'));
        if (mnem == "push" || mnem == "push.w" || ((mnem == "stmdb" || mnem == "stmdb.w") && ops.rfind("sp!", 0) == 0)) {
            depth += 4 * register_count(ops);
        } else if (mnem == "pop" || mnem == "pop.w" || ((mnem == "ldmia" || mnem == "ldmia.w") && ops.rfind("sp!", 0) == 0)) {
            depth -= 4 * register_count(ops);
        } else if ((mnem == "sub" || mnem == "sub.w" || mnem == "subw") && ops.rfind("sp, ", 0) == 0) {
            if (ops.find('#') != std::string::npos) depth += immediate(ops);
            else cur->dynamic = true;
        } else if ((mnem == "add" || mnem == "add.w" || mnem == "addw") && ops.rfind("sp, ", 0) == 0 &&
                   ops.find('#') != std::string::npos) {
            depth -= immediate(ops);
        } else if (mnem.rfind("str", 0) == 0 && ops.find("[sp, #-") != std::string::npos && ops.find("]!") != std::string::npos) {
            depth += -immediate(ops.substr(0, ops.find(']')));  // one register pushed: str rX, [sp, #-4]!
        } else if (mnem.rfind("ldr", 0) == 0 && ops.find("[sp], #") != std::string::npos) {
            depth -= immediate(ops);  // one register popped: ldr rX, [sp], #4
        } else if (mnem == "mov" && ops.rfind("sp, ", 0) == 0) {
            cur->dynamic = true;  // sp from a register: a frame of run-time size
        }
        if (depth < 0) depth = 0;
        cur->frame = std::max(cur->frame, depth);
        // Calls and tail calls.
        bool call = mnem == "bl";
        bool branch = !call && mnem[0] == 'b' && mnem != "bx" && mnem != "blx" && mnem != "bkpt" && mnem != "bic" &&
                      mnem.rfind("bic", 0) != 0 && mnem.rfind("bfi", 0) != 0 && mnem.rfind("bfc", 0) != 0;
        if (call || branch) {
            uint32_t target = static_cast<uint32_t>(strtoul(ops.c_str(), nullptr, 16));
            const Function *t = img.at(target);
            if (t && t != cur && (call || target == t->start)) cur->calls.insert(t->start);
        } else if ((mnem == "blx" || mnem == "bx") && ops.find("lr") == std::string::npos) {
            cur->indirect_sites++;
        }
    }
}

struct Rules {
    std::map<uint32_t, std::set<uint32_t>> indirect;  // resolved targets of a function's indirect calls
    std::set<uint32_t> never;                         // functions never entered
    // Below a function (first), a function never entered (second): at most 64.
    std::vector<std::pair<std::set<uint32_t>, std::set<uint32_t>>> under;
    std::map<uint32_t, std::set<std::pair<uint32_t, uint32_t>>> skips;  // entry: caller -> callee not taken
};

struct Budget {
    const Image &img;
    const Rules &rules;
    const std::set<std::pair<uint32_t, uint32_t>> *skip;
    std::set<std::string> unresolved, recursive, dynamic;
    std::map<std::pair<uint32_t, uint64_t>, int> memo;  // by function and the "under" rules in force
    std::map<std::pair<uint32_t, uint64_t>, uint32_t> deepest;  // next function on the deepest chain
    std::set<uint32_t> on_path;

    int need(uint32_t f, uint64_t active = 0) {
        for (size_t i = 0; i < rules.under.size(); ++i)
            if (rules.under[i].first.count(f)) active |= 1ull << i;
        auto m = memo.find({f, active});
        if (m != memo.end()) return m->second;
        const Function &fn = img.functions.at(f);
        if (on_path.count(f)) {
            recursive.insert(fn.name);
            return 0;
        }
        on_path.insert(f);
        std::set<uint32_t> callees = fn.calls;
        auto r = rules.indirect.find(f);
        if (r != rules.indirect.end()) callees.insert(r->second.begin(), r->second.end());
        else if (fn.indirect_sites) unresolved.insert(fn.name);
        if (fn.dynamic) dynamic.insert(fn.name);
        int best = 0;
        uint32_t via = 0;
        for (uint32_t c : callees) {
            if (rules.never.count(c) || (skip && skip->count({f, c}))) continue;
            bool cut = false;
            for (size_t i = 0; !cut && i < rules.under.size(); ++i)
                cut = (active >> i & 1) && rules.under[i].second.count(c);
            if (cut) continue;
            int n = need(c, active);
            if (n > best) {
                best = n;
                via = c;
            }
        }
        on_path.erase(f);
        deepest[{f, active}] = via;
        return memo[{f, active}] = fn.frame + best;
    }

    // The deepest chain from an entry, as "name frame > ...".
    std::string chain(uint32_t f) {
        std::string out;
        uint64_t active = 0;
        while (f) {
            for (size_t i = 0; i < rules.under.size(); ++i)
                if (rules.under[i].first.count(f)) active |= 1ull << i;
            if (!out.empty()) out += " > ";
            out += img.functions.at(f).name + " " + std::to_string(img.functions.at(f).frame);
            auto d = deepest.find({f, active});
            f = d == deepest.end() ? 0 : d->second;
        }
        return out;
    }
};

// A name: mangled, or demangled without its parameters (an anonymous
// namespace written {anonymous}), or like:PARTS with
// '*' between parts that the demangled name holds in that order.
bool matches(const Function &f, const std::string &name) {
    if (name.rfind("like:", 0) != 0) return f.name == name || f.symbol == name;
    size_t at = 0;
    std::string parts = name.substr(5) + "*";
    for (size_t star; (star = parts.find('*')) != std::string::npos; parts.erase(0, star + 1)) {
        std::string part = parts.substr(0, star);
        if (part.empty()) continue;
        at = f.full.find(part, at);
        if (at == std::string::npos) return false;
        at += part.size();
    }
    return true;
}

std::vector<uint32_t> find(const Image &img, const std::string &name) {
    std::vector<uint32_t> out;
    for (const auto &[a, f] : img.functions)
        if (matches(f, name)) out.push_back(a);
    return out;
}

void add_table(const Image &img, uint32_t from, uint32_t to, std::set<uint32_t> &targets) {
    for (uint32_t a = from & ~3u; a < to; a += 4) {
        auto w = img.words.find(a);
        if (w == img.words.end()) continue;
        const Function *f = img.at(w->second & ~1u);
        if (f && (w->second & 1) && f->start == (w->second & ~1u)) targets.insert(f->start);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: stack_budget IMAGE.elf CONFIG [NAME=FUNCTION_OR_0xADDRESS ...]\n");
        return 2;
    }
    const char *objdump = getenv("ARM_OBJDUMP") ? getenv("ARM_OBJDUMP") : "arm-none-eabi-objdump";
    Image img;
    load(img, objdump, argv[1]);
    if (img.functions.empty()) {
        fprintf(stderr, "stack_budget: no functions read from %s\n", argv[1]);
        return 1;
    }
    Rules rules;
    std::ifstream cfg(argv[2]);
    if (!cfg) {
        fprintf(stderr, "stack_budget: cannot read %s\n", argv[2]);
        return 1;
    }
    std::string line;
    int line_no = 0, errors = 0;
    auto functions = [&](const std::string &name) {
        std::vector<uint32_t> found = find(img, name);
        if (found.empty()) {
            fprintf(stderr, "%s:%d: no function %s\n", argv[2], line_no, name.c_str());
            ++errors;
        }
        return found;
    };
    while (std::getline(cfg, line)) {
        ++line_no;
        line = line.substr(0, line.find('#'));
        std::istringstream ls(line);
        std::string verb, fn, t;
        if (!(ls >> verb)) continue;
        if (verb == "never") {
            while (ls >> fn)
                for (uint32_t f : functions(fn)) rules.never.insert(f);
            continue;
        }
        if (verb == "under") {
            std::string below, word, callee;
            ls >> below >> word;
            std::pair<std::set<uint32_t>, std::set<uint32_t>> rule;
            for (uint32_t f : functions(below)) rule.first.insert(f);
            while (ls >> callee)
                for (uint32_t f : functions(callee)) rule.second.insert(f);
            if (word != "never" || rules.under.size() == 64) {
                fprintf(stderr, "%s:%d: expected: under FUNCTION never FUNCTION...\n", argv[2], line_no);
                ++errors;
            }
            rules.under.push_back(rule);
            continue;
        }
        if (verb == "skip") {
            std::string entry, caller, callee;
            ls >> entry >> caller >> callee;
            for (uint32_t e : functions(entry))
                for (uint32_t a : functions(caller))
                    for (uint32_t z : functions(callee)) rules.skips[e].insert({a, z});
            continue;
        }
        if (verb != "calls" || !(ls >> fn)) {
            fprintf(stderr, "%s:%d: expected calls, never, under or skip\n", argv[2], line_no);
            ++errors;
            continue;
        }
        std::set<uint32_t> targets;
        while (ls >> t) {
            if (t.rfind("table:", 0) == 0) {
                auto o = img.objects.find(t.substr(6));
                if (o == img.objects.end()) {
                    fprintf(stderr, "%s:%d: no data object %s\n", argv[2], line_no, t.c_str() + 6);
                    ++errors;
                    continue;
                }
                add_table(img, o->second.first, o->second.first + o->second.second, targets);
            } else if (t.rfind("range:", 0) == 0) {
                std::string a = t.substr(6, t.find(':', 6) - 6), z = t.substr(t.find(':', 6) + 1);
                if (!img.symbols.count(a) || !img.symbols.count(z)) {
                    fprintf(stderr, "%s:%d: no symbols %s\n", argv[2], line_no, t.c_str());
                    ++errors;
                    continue;
                }
                add_table(img, img.symbols[a], img.symbols[z], targets);
            } else {
                for (uint32_t f : functions(t)) targets.insert(f);
            }
        }
        for (uint32_t s : functions(fn)) rules.indirect[s].insert(targets.begin(), targets.end());
    }
    if (errors) return 1;

    std::set<std::string> unresolved, recursive, dynamic;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        size_t eq = arg.rfind('=');
        if (eq == std::string::npos) continue;
        std::string label = arg.substr(0, eq), what = arg.substr(eq + 1);
        std::vector<uint32_t> entry;
        if (what.rfind("0x", 0) == 0) {
            const Function *f = img.at(static_cast<uint32_t>(strtoul(what.c_str(), nullptr, 16)) & ~1u);
            if (f) entry.push_back(f->start);
        } else {
            entry = find(img, what);
        }
        if (entry.empty()) {
            printf("%s\t?\tno function %s\n", label.c_str(), what.c_str());
            continue;
        }
        int worst = -1;
        uint32_t from = entry[0];
        std::string chain;
        for (uint32_t e : entry) {
            auto sk = rules.skips.find(e);
            Budget b{img, rules, sk == rules.skips.end() ? nullptr : &sk->second, {}, {}, {}, {}, {}, {}};
            int n = b.need(e);
            if (n <= worst) continue;
            worst = n;
            from = e;
            chain = b.chain(from);
            unresolved.insert(b.unresolved.begin(), b.unresolved.end());
            recursive.insert(b.recursive.begin(), b.recursive.end());
            dynamic.insert(b.dynamic.begin(), b.dynamic.end());
        }
        printf("%s\t%d\t%s\n", label.c_str(), worst, chain.c_str());
    }
    for (const std::string &n : unresolved) printf("not followed: calls through a register in %s\n", n.c_str());
    for (const std::string &n : recursive) printf("recursion cut at %s\n", n.c_str());
    for (const std::string &n : dynamic) printf("frame of run-time size in %s\n", n.c_str());
    return 0;
}
