// The kernel's text formatting: the C library's rules for the integer,
// character and string conversions, in a few dozen bytes of stack, so that
// threads with small stacks can print. A format with any other conversion
// (floating point, pointers) is handed to the C library whole.
#include <stdio.h>
#include <string.h>

#include "kernel_core.h"

namespace {

// Output into a buffer of `size`, counting what would not fit.
struct Out {
    char *buf;
    size_t size;
    // Total length asked for, so it may run past size. Both writers test len + 1 < size before
    // touching buf, which keeps the last byte for the terminator and lets size 0 write nothing.
    size_t len;
    void put(char c) {
        if (len + 1 < size) buf[len] = c;
        ++len;
    }
    void repeat(char c, int n) {
        for (; n > 0; --n) put(c);
    }
    void text(const char *s, size_t n) {
        // The test also keeps the subtraction below from wrapping. With size 8 and len 5, room is
        // 2, so a text of 6 stores 2 characters and len becomes 11.
        if (len + 1 < size) {
            size_t room = size - 1 - len;
            memcpy(buf + len, s, n < room ? n : room);
        }
        len += n;
    }
};

enum Length : uint8_t { kInt, kChar, kShort, kLong, kLongLong, kSize, kMax, kPtrdiff };

// One parsed conversion: format() fills it afresh for each '%' and put_number() resolves flags
// that conflict, such as left against zero.
struct Spec {
    bool left, plus, space, alt, zero;
    int width;
    int precision;  // -1: none
    Length length;
};

bool is_flag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool is_width(char c) { return (c >= '0' && c <= '9') || c == '*'; }
bool is_length(char c) { return c == 'h' || c == 'l' || c == 'j' || c == 'z' || c == 't'; }
// Each letter accepted here needs its own case in format(), whose default prints a '%' and takes
// no argument.
bool is_conversion(char c) {
    switch (c) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c': case 's': case '%': return true;
    default: return false;
    }
}

// Everything this formatter takes; false sends the format to the C library.
bool supported(const char *fmt) {
    // After a conversion p rests on its last character and ++p steps past it, so the second '%' of
    // "%%" does not open another conversion.
    for (const char *p = fmt; (p = strchr(p, '%')) != nullptr; ++p) {
        ++p;
        while (is_flag(*p)) ++p;
        while (is_width(*p)) ++p;
        if (*p == '.') {
            ++p;
            while (is_width(*p)) ++p;
        }
        while (is_length(*p)) ++p;
        // A format that ends inside a conversion fails here too, since '\0' is no conversion;
        // format() therefore never meets one and cannot step past the terminator.
        if (!is_conversion(*p)) return false;
    }
    return true;
}

// Writes the magnitude v as padding, sign, prefix, zeros and digits. All the lengths are worked
// out first, because the padding on the left goes out before anything else.
void put_number(Out &o, const Spec &s, unsigned long long v, bool negative, unsigned base, bool upper, bool is_signed) {
    // The digits laid out from the end of the buffer, most significant first.
    char digits[24];
    char *end = digits + sizeof digits, *first = end;
    if (base == 10) {
        // The common case, with a constant divisor.
        for (; v; v /= 10) *--first = static_cast<char>('0' + v % 10);
    } else {
        const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        for (; v; v /= base) *--first = set[v % base];
    }
    int n = static_cast<int>(end - first);
    int precision = s.precision;
    // Without a precision at least one digit is due, so 0 prints as "0", while "%.0d" of 0 prints
    // nothing.
    if (precision < 0) precision = 1;
    int zeros = precision > n ? precision - n : 0;
    // Octal '#' asks for a leading 0 only where the precision has not supplied one: 8 gives "010",
    // 0 stays "0". Testing n first avoids reading past the end of digits.
    if (s.alt && base == 8 && zeros == 0 && (n == 0 || *first != '0')) zeros = 1;
    char sign = 0;
    if (is_signed) sign = negative ? '-' : s.plus ? '+' : s.space ? ' ' : 0;
    bool prefixed = s.alt && base == 16 && n > 0;
    int prefix_len = prefixed ? 2 : 0;
    int body = (sign ? 1 : 0) + prefix_len + zeros + n;
    int pad = s.width > body ? s.width - body : 0;
    // A precision or '-' switches zero padding off. "%05d" of -42 has body 3 and pad 2 and gives
    // "-0042", the zeros after the sign; "%05.3d" of 7 gives two spaces and "007".
    bool zero_pad = s.zero && !s.left && s.precision < 0;
    if (!s.left && !zero_pad) o.repeat(' ', pad);
    if (sign) o.put(sign);
    if (prefixed) o.text(upper ? "0X" : "0x", 2);
    if (zero_pad) o.repeat('0', pad);
    o.repeat('0', zeros);
    o.text(first, static_cast<size_t>(n));
    if (s.left) o.repeat(' ', pad);
}

// Arguments are taken strictly in the order width, precision, value, each with the type its length
// modifier names; a wrong type would misread those after it.
int format(char *buf, size_t size, const char *fmt, va_list ap) {
    Out o{buf, size, 0};
    for (const char *p = fmt; *p; ++p) {
        if (*p != '%') {
            const char *run = p;
            while (p[1] && p[1] != '%') ++p;
            // p stays on the last character of the run, as the loop's own ++p moves on to the '%'
            // or the end.
            o.text(run, static_cast<size_t>(p - run + 1));
            continue;
        }
        Spec s{};
        s.precision = -1;
        // Flags come in any order and may repeat. A leading 0 is used up here, so "%08d" means
        // zero flag and width 8.
        for (++p;; ++p) {
            if (*p == '-') s.left = true;
            else if (*p == '+') s.plus = true;
            else if (*p == ' ') s.space = true;
            else if (*p == '#') s.alt = true;
            else if (*p == '0') s.zero = true;
            else break;
        }
        if (*p == '*') {
            s.width = va_arg(ap, int);
            if (s.width < 0) {
                // A negative '*' width means left-aligned: -6 with the value 42 gives "42" and
                // four spaces.
                s.left = true;
                s.width = -s.width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') s.width = s.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            // A '.' with no digits after it means precision 0, not none.
            s.precision = 0;
            if (*p == '*') {
                s.precision = va_arg(ap, int);
                if (s.precision < 0) s.precision = -1;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') s.precision = s.precision * 10 + (*p++ - '0');
            }
        }
        s.length = kInt;
        if (*p == 'h') {
            s.length = p[1] == 'h' ? kChar : kShort;
            p += p[1] == 'h' ? 2 : 1;
        } else if (*p == 'l') {
            s.length = p[1] == 'l' ? kLongLong : kLong;
            p += p[1] == 'l' ? 2 : 1;
        } else if (*p == 'z') {
            s.length = kSize;
            ++p;
        } else if (*p == 'j') {
            s.length = kMax;
            ++p;
        } else if (*p == 't') {
            s.length = kPtrdiff;
            ++p;
        }
        char c = *p;
        switch (c) {
        case 'd':
        case 'i': {
            long long v;
            switch (s.length) {
            // Arguments this short arrive promoted to int and are cut back here: "%hhd" of 300
            // prints 44.
            case kChar: v = static_cast<signed char>(va_arg(ap, int)); break;
            case kShort: v = static_cast<short>(va_arg(ap, int)); break;
            case kLong: v = va_arg(ap, long); break;
            case kLongLong: v = va_arg(ap, long long); break;
            case kSize: v = static_cast<long long>(va_arg(ap, size_t)); break;
            case kMax: v = va_arg(ap, intmax_t); break;
            case kPtrdiff: v = va_arg(ap, ptrdiff_t); break;
            default: v = va_arg(ap, int); break;
            }
            // Negating in unsigned arithmetic also holds for the smallest long long, whose
            // magnitude has no signed counterpart.
            unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            put_number(o, s, mag, v < 0, 10, false, true);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v;
            switch (s.length) {
            case kChar: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
            case kShort: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
            case kLong: v = va_arg(ap, unsigned long); break;
            case kLongLong: v = va_arg(ap, unsigned long long); break;
            case kSize: v = va_arg(ap, size_t); break;
            case kMax: v = va_arg(ap, uintmax_t); break;
            case kPtrdiff: v = static_cast<unsigned long long>(va_arg(ap, ptrdiff_t)); break;
            default: v = va_arg(ap, unsigned); break;
            }
            put_number(o, s, v, false, c == 'u' ? 10 : c == 'o' ? 8 : 16, c == 'X', false);
            break;
        }
        case 'c': {
            char ch = static_cast<char>(va_arg(ap, int));
            // A width of 0 or 1 makes the count zero or less, and repeat() then writes nothing.
            if (!s.left) o.repeat(' ', s.width - 1);
            o.put(ch);
            if (s.left) o.repeat(' ', s.width - 1);
            break;
        }
        case 's': {
            const char *str = va_arg(ap, const char *);
            if (!str) str = "(null)";
            // The precision is tested before str[n] is read, so "%.4s" may be given four
            // characters without a terminator.
            size_t n = 0;
            while ((s.precision < 0 || n < static_cast<size_t>(s.precision)) && str[n]) ++n;
            int pad = s.width > static_cast<int>(n) ? s.width - static_cast<int>(n) : 0;
            if (!s.left) o.repeat(' ', pad);
            o.text(str, n);
            if (s.left) o.repeat(' ', pad);
            break;
        }
        default: o.put('%'); break;  // "%%"
        }
    }
    // With size 8 and a length of 12 the terminator goes to buf[7] and 12 is returned, so a result
    // of size or more tells the caller the text was cut.
    if (size) buf[o.len < size ? o.len : size - 1] = '\0';
    return static_cast<int>(o.len);
}

}  // namespace

namespace kern {

int vformat(char *buf, size_t size, const char *fmt, va_list ap) {
    if (!fmt) return -1;
    // The check reads only the format and leaves ap untouched, so the C library can still take
    // every argument from the first.
    if (!supported(fmt)) return kport_libc_vsnprintf(buf, size, fmt, ap);
    return format(buf, size, fmt, ap);
}

}  // namespace kern
