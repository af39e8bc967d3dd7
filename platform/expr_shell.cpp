// Expression shell: the console line read as one C-style call of a listed
// function, e.g. `pinWrite(21, 1)` or `set_date(2026, 12, 24);`. Arguments
// are integers (decimal, or hexadecimal after 0x, with an optional sign) and
// double-quoted strings (escapes \" \\ \n \t). Each call prints its integer
// result; a line that does not make a call says why and runs nothing.
#include <string.h>
#include <time.h>

#include "rt_clock.h"
#include "rt_device.h"
#include "rt_shell.h"

namespace {

// Parses one console line into a name and a list of typed values, looks the name up in a constant
// table, and calls the matching handler. Parser walks the line once with a single cursor and
// decodes strings inside the line buffer itself, so text arguments stay valid just as long as that
// buffer does. Checks run in a fixed order: unknown name, then syntax, then argument count and
// kinds, then the handler's own ranges. Handlers rely on that order and index their arguments
// without checking count or kind again. A handler's result is printed when it returns true.
constexpr int kMaxArgs = 6;
constexpr long long kLowest = -2147483647LL - 1;  // numbers are 32-bit words, read signed
constexpr long long kHighest = 4294967295LL;      // or unsigned
constexpr long long kLastChannel = 2147483647LL;  // the driver says which it brings out
constexpr rt_base_t kLastPin = GET_PIN(G, 15);    // ports A to G

// The number is 64 bits wide so that it can hold both the signed and the unsigned reading of a
// 32-bit word. Handlers check its range before narrowing it.
struct Value {
    bool is_text;
    long long number;
    const char *text;  // inside the line, escapes decoded
};

// The length of params is also the required argument count, so a handler may read exactly that
// many entries of args.
struct Function {
    const char *name;
    const char *params;  // one letter per argument: 'i' integer, 's' string
    const char *usage;
    const char *desc;
    // Returns false, having said why, when an argument is out of its range.
    bool (*call)(const Value *args, rt_base_t *result);
};

// Compares in 64 bits, before any cast. A pin given as 4294967295 is refused here, whereas a cast
// to a signed 32-bit type first would turn it into -1.
bool in_range(const Value &v, long long lo, long long hi, const char *fn, const char *what) {
    if (v.number >= lo && v.number <= hi) return true;
    rt_kprintf("%s: %s %lld is out of range (%lld to %lld)\n", fn, what, v.number, lo, hi);
    return false;
}

bool pin_arg(const Value &v, const char *fn) { return in_range(v, 0, kLastPin, fn, "pin"); }

// PWM devices are named by their timer ("pwm3", "pwm8"); any other device
// has no PWM operations behind it.
struct rt_device_pwm *pwm_arg(const Value &v, const char *fn) {
    // The prefix test comes before the lookup because the cast below is right just for PWM
    // devices: "uart1" is refused even if such a device is registered. v.text is not null here,
    // since arguments_fit has matched the 's' in params.
    rt_device_t d = strncmp(v.text, "pwm", 3) == 0 ? rt_device_find(v.text) : RT_NULL;
    if (!d) rt_kprintf("%s: no PWM device \"%s\"\n", fn, v.text);
    return reinterpret_cast<struct rt_device_pwm *>(d);
}

// Declared ahead because the table names list_fn while list_fn walks the table.
bool list_fn(const Value *, rt_base_t *result);

bool list_mem_fn(const Value *, rt_base_t *result) {
    list_mem();
    *result = 0;
    return true;
}

bool hello_fn(const Value *, rt_base_t *result) {
    rt_kprintf("Hello from the spore trap controller!\n");
    *result = 0;
    return true;
}

bool msh_fn(const Value *, rt_base_t *result) {
    finsh_set_mode(FINSH_MODE_COMMAND);
    *result = 0;
    return true;
}

// set_date and set_time: three fields, each a 32-bit unsigned word.
bool set_clock(const Value *a, const char *fn, const char *const what[3],
               rt_err_t (*set)(rt_uint32_t, rt_uint32_t, rt_uint32_t), rt_base_t *result) {
    // Refuses negative fields before the cast to unsigned, where -1 would become 4294967295.
    // Whether a month or an hour makes sense is left to set, whose return code becomes the printed
    // result.
    for (int i = 0; i < 3; ++i)
        if (!in_range(a[i], 0, kHighest, fn, what[i])) return false;
    *result = set(static_cast<rt_uint32_t>(a[0].number), static_cast<rt_uint32_t>(a[1].number),
                  static_cast<rt_uint32_t>(a[2].number));
    return true;
}

bool set_date_fn(const Value *a, rt_base_t *result) {
    static const char *const what[3] = {"year", "month", "day"};
    return set_clock(a, "set_date", what, set_date, result);
}

bool set_time_fn(const Value *a, rt_base_t *result) {
    static const char *const what[3] = {"hour", "minute", "second"};
    return set_clock(a, "set_time", what, set_time, result);
}

bool list_date_fn(const Value *, rt_base_t *result) {
    time_t now = time(RT_NULL);
    struct tm t;
    // The _r form fills the local t instead of a buffer shared between callers.
    localtime_r(&now, &t);
    // struct tm counts years from 1900 and months from 0, so December 2026 is held as 126 and 11
    // and prints as 2026-12.
    rt_kprintf("%04d-%02d-%02d %02d:%02d:%02d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
               t.tm_sec);
    *result = 0;
    return true;
}

bool pin_mode_fn(const Value *a, rt_base_t *result) {
    // The || chain stops at the first bad argument, so one message is printed and the pin is left
    // untouched.
    if (!pin_arg(a[0], "pinMode") || !in_range(a[1], PIN_MODE_OUTPUT, PIN_MODE_OUTPUT_OD, "pinMode", "mode"))
        return false;
    rt_pin_mode(static_cast<rt_base_t>(a[0].number), static_cast<rt_base_t>(a[1].number));
    *result = 0;
    return true;
}

bool pin_read_fn(const Value *a, rt_base_t *result) {
    if (!pin_arg(a[0], "pinRead")) return false;
    *result = rt_pin_read(static_cast<rt_base_t>(a[0].number));
    return true;
}

bool pin_write_fn(const Value *a, rt_base_t *result) {
    if (!pin_arg(a[0], "pinWrite") || !in_range(a[1], PIN_LOW, PIN_HIGH, "pinWrite", "level")) return false;
    rt_pin_write(static_cast<rt_base_t>(a[0].number), static_cast<rt_base_t>(a[1].number));
    *result = 0;
    return true;
}

bool pwm_set_fn(const Value *a, rt_base_t *result) {
    struct rt_device_pwm *d = pwm_arg(a[0], "pwm_set");
    // A missing device ends the chain first, pwm_arg having reported it already. The channel limit
    // is the largest int, which keeps the cast below exact; period and pulse may use the full
    // unsigned range.
    if (!d || !in_range(a[1], 0, kLastChannel, "pwm_set", "channel") ||
        !in_range(a[2], 0, kHighest, "pwm_set", "period") || !in_range(a[3], 0, kHighest, "pwm_set", "pulse"))
        return false;
    *result = rt_pwm_set(d, static_cast<int>(a[1].number), static_cast<rt_uint32_t>(a[2].number),
                         static_cast<rt_uint32_t>(a[3].number));
    return true;
}

bool pwm_enable_fn(const Value *a, rt_base_t *result) {
    struct rt_device_pwm *d = pwm_arg(a[0], "pwm_enable");
    if (!d || !in_range(a[1], 0, kLastChannel, "pwm_enable", "channel")) return false;
    *result = rt_pwm_enable(d, static_cast<int>(a[1].number));
    return true;
}

// To add a function, keep params in step with the indexes its handler reads: pwm_set has "siii"
// because it takes text from a[0] and numbers from a[1] to a[3]. More than kMaxArgs letters could
// never be matched, as the parser stops there.
const Function kFunctions[] = {
    {"list", "", "list()", "list the functions of this shell", list_fn},
    {"list_mem", "", "list_mem()", "show the kernel heap usage", list_mem_fn},
    {"hello", "", "hello()", "say hello", hello_fn},
    {"msh", "", "msh()", "return to the command shell", msh_fn},
    {"set_date", "iii", "set_date(year, month, day)", "set the date of the clock", set_date_fn},
    {"set_time", "iii", "set_time(hour, minute, second)", "set the time of the clock (99 keeps a field)", set_time_fn},
    {"list_date", "", "list_date()", "show the date and time", list_date_fn},
    {"pinMode", "ii", "pinMode(pin, mode)",
     "set a pin's mode (0 output, 1 input, 2 pull-up, 3 pull-down, 4 open drain)", pin_mode_fn},
    {"pinRead", "i", "pinRead(pin)", "read a pin's level", pin_read_fn},
    {"pinWrite", "ii", "pinWrite(pin, level)", "drive a pin low (0) or high (1)", pin_write_fn},
    {"pwm_set", "siii", "pwm_set(device, channel, period_ns, pulse_ns)", "set a PWM channel's period and pulse",
     pwm_set_fn},
    {"pwm_enable", "si", "pwm_enable(device, channel)", "enable a PWM channel", pwm_enable_fn},
};

bool list_fn(const Value *, rt_base_t *result) {
    rt_kprintf("--Function List:\n");
    // The width of 45 is exactly the length of the pwm_set usage, the longest in the table; a
    // longer one would push its description out of the column.
    for (const Function &f : kFunctions) rt_kprintf("%-45s -- %s\n", f.usage, f.desc);
    *result = 0;
    return true;
}

// The name is a slice of the line with no terminator, hence the explicit length. Comparing lengths
// as well keeps "list" from matching the first four letters of "list_mem".
const Function *find_function(const char *name, rt_size_t n) {
    for (const Function &f : kFunctions)
        if (strlen(f.name) == n && strncmp(f.name, name, n) == 0) return &f;
    return RT_NULL;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Returns -1 for anything that is not a hexadecimal digit, including the '\0' that peek gives at
// the end, which is what ends the digit loop in number.
int hex_digit(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one line left to right; the first fault found is the one reported.
struct Parser {
    char *line;
    rt_size_t length;
    rt_size_t pos;
    const char *fault;
    rt_size_t fault_pos;

    // The '\0' at the end belongs to no character class and equals no punctuation tested for, so
    // the scanning loops stop there without a length test of their own.
    char peek() const { return pos < length ? line[pos] : '\0'; }
    void skip_spaces() {
        while (pos < length && is_space(line[pos])) ++pos;
    }
    // Returns false so that a caller can record the fault and leave in one statement. Positions
    // are kept from 0; the report adds 1.
    bool fail(const char *why, rt_size_t at) {
        if (!fault) {
            fault = why;
            fault_pos = at;
        }
        return false;
    }

    // Accepts -2147483648 to 4294967295. For example, -0x10 sets negative, skips "0x", collects n
    // = 16 and stores -16.
    bool number(Value *v) {
        rt_size_t start = pos;
        bool negative = false;
        if (peek() == '-' || peek() == '+') {
            negative = peek() == '-';
            ++pos;
        }
        if (!is_digit(peek())) return fail("a number expected", start);
        unsigned long long n = 0;
        // Sticky on purpose: a long run of digits can wrap n round to a small value, but the flag
        // was set when n first passed the limit. The loop still consumes the remaining digits.
        bool too_big = false;
        if (peek() == '0' && pos + 1 < length && (line[pos + 1] == 'x' || line[pos + 1] == 'X')) {
            pos += 2;
            if (hex_digit(peek()) < 0) return fail("hexadecimal digits expected", pos);
            for (int d; (d = hex_digit(peek())) >= 0; ++pos) {
                n = n * 16 + static_cast<unsigned>(d);
                too_big = too_big || n > static_cast<unsigned long long>(kHighest);
            }
        } else {
            for (; is_digit(peek()); ++pos) {
                n = n * 10 + static_cast<unsigned>(peek() - '0');
                too_big = too_big || n > static_cast<unsigned long long>(kHighest);
            }
        }
        // Catches digits that run into a name, such as 12ab or 0x1g, instead of reading 12 and
        // complaining about what follows.
        if (is_name_char(peek())) return fail("a number expected", start);
        // Must come before the negation: it guarantees that n fits in a signed 64-bit value.
        if (too_big) return fail("the number does not fit in 32 bits", start);
        long long value = negative ? -static_cast<long long>(n) : static_cast<long long>(n);
        // The positive limit is about twice the negative one, so -3000000000 passes the test above
        // and is refused here.
        if (value < kLowest) return fail("the number does not fit in 32 bits", start);
        *v = Value{false, value, RT_NULL};
        return true;
    }

    // Decodes the string in place: the text ends where its closing quote was.
    bool string(Value *v) {
        // Steps over the opening quote but remembers it, so that a missing closing quote is
        // reported where the string began.
        rt_size_t start = pos++;
        // The write position can't overtake the read position, because an escape reads two
        // characters and writes one: a\tb takes four characters in the line and three once
        // decoded. The terminator therefore lands on the closing quote or before it.
        char *out = line + pos;
        v->is_text = true;
        v->number = 0;
        v->text = out;
        while (pos < length && line[pos] != '"') {
            char c = line[pos++];
            if (c == '\\') {
                // If the backslash is the last character of the line, peek gives '\0' and this is
                // reported as an unknown escape.
                char e = peek();
                if (e == '"' || e == '\\')
                    c = e;
                else if (e == 'n')
                    c = '\n';
                else if (e == 't')
                    c = '\t';
                else
                    return fail("an unknown escape in the string", pos - 1);
                ++pos;
            }
            *out++ = c;
        }
        if (pos >= length) return fail("the string has no closing quote", start);
        *out = '\0';
        ++pos;
        return true;
    }

    bool argument(Value *v) {
        if (peek() == '"') return string(v);
        if (is_digit(peek()) || peek() == '-' || peek() == '+') return number(v);
        return fail("an argument expected (a number or a \"string\")", pos);
    }

    // name ( [argument {, argument}] ) [;]
    bool call(rt_size_t *name_at, rt_size_t *name_len, Value *args, int *argc) {
        skip_spaces();
        *name_at = pos;
        if (!is_name_start(peek())) return fail("a function name expected", pos);
        while (is_name_char(peek())) ++pos;
        *name_len = pos - *name_at;
        skip_spaces();
        if (peek() != '(') return fail("'(' expected after the name", pos);
        ++pos;
        skip_spaces();
        *argc = 0;
        if (peek() != ')') {
            for (;;) {
                skip_spaces();
                // Tested before the slot is used, which keeps writes inside the caller's array of
                // kMaxArgs.
                if (*argc == kMaxArgs) return fail("too many arguments", pos);
                if (!argument(&args[(*argc)++])) return false;
                skip_spaces();
                if (peek() == ')') break;
                if (peek() != ',') return fail("',' or ')' expected", pos);
                // After a comma the loop goes back to argument, so a trailing comma as in f(1,) is
                // a fault, not an empty argument.
                ++pos;
            }
        }
        ++pos;
        skip_spaces();
        if (peek() == ';') ++pos;
        skip_spaces();
        if (pos < length) return fail("nothing may follow the call", pos);
        return true;
    }
};

bool blank(const char *line, rt_size_t length) {
    for (rt_size_t i = 0; i < length; ++i)
        if (!is_space(line[i])) return false;
    return true;
}

// The count is compared first, which keeps the loop inside both params and the filled part of
// args.
bool arguments_fit(const Function &f, const Value *args, int argc) {
    if (static_cast<rt_size_t>(argc) != strlen(f.params)) return false;
    for (int i = 0; i < argc; ++i)
        if (args[i].is_text != (f.params[i] == 's')) return false;
    return true;
}

}  // namespace

// Returns RT_EOK for a blank line or a call that was made, and -RT_ERROR otherwise. The line must
// be writable, since strings are decoded in it; the name survives because it lies before them.
extern "C" rt_err_t finsh_expr_exec(char *line, rt_size_t length) {
    if (blank(line, length)) return RT_EOK;
    Parser p{line, length, 0, RT_NULL, 0};
    rt_size_t name_at = 0, name_len = 0;
    Value args[kMaxArgs];
    int argc = 0;
    bool parsed = p.call(&name_at, &name_len, args, &argc);
    // A known name is worth its usage even when the call around it is wrong.
    const Function *f = name_len ? find_function(line + name_at, name_len) : RT_NULL;
    if (name_len && !f) {
        rt_kprintf("%.*s: no such function; list() shows them\n", static_cast<int>(name_len), line + name_at);
        return -RT_ERROR;
    }
    if (!parsed) {
        rt_kprintf("syntax error at column %u: %s\n", static_cast<unsigned>(p.fault_pos + 1), p.fault);
        if (f) rt_kprintf("usage: %s\n", f->usage);
        return -RT_ERROR;
    }
    // f is not null here: a successful parse implies a name, and an unknown name has returned
    // above.
    if (!arguments_fit(*f, args, argc)) {
        rt_kprintf("usage: %s\n", f->usage);
        return -RT_ERROR;
    }
    rt_base_t result = 0;
    if (!f->call(args, &result)) return -RT_ERROR;
    // The hexadecimal form is cut to 32 bits so that a negative result keeps eight digits even
    // where long is wider: -1 prints as -1, 0xffffffff.
    rt_kprintf("\t%ld, 0x%08lx\n", static_cast<long>(result),
               static_cast<unsigned long>(static_cast<rt_uint32_t>(result)));
    return RT_EOK;
}
