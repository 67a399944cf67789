/*
 * Turns text in other character sets into UTF-8 and works on UTF-8 strings by character.
 * EncodingConverter opens its ICU converters first, or waits for the first piece of data to guess
 * the source set; each append then runs bytes from _in through the pivot to _out and hands them to
 * the EncodingOutput, which also receives the errors. Unread bytes and ICU's own state carry over
 * between calls, so pieces must arrive in stream order. The u8_ functions share no state: they
 * decode by summing shifted bytes and subtracting an offset, and encode through u8_wc_toutf8.
 */
#include "runtime/textconv.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/ucsdet.h>
#include <unicode/utypes.h>
#include <wchar.h>

#include "runtime/log.h"

namespace {

// Indexed by the number of continuation bytes, each entry is the sum the marker bits leave once
// the bytes are shifted together. For two bytes that is (0xC0 << 6) + 0x80 = 0x3080, so C3 A9 sums
// to 0x3169 and gives 0xE9.
const unsigned kOffsetsFromUTF8[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                      0x03C82080UL, 0xFA082080UL, 0x82082080UL};

// Judges by the lead byte alone. A continuation byte (0x80 to 0xBF) gives 0, so a stray one is
// taken as a character of its own.
int trailingBytes(unsigned char c) {
    if (c < 0xC0) return 0;
    if (c < 0xE0) return 1;
    if (c < 0xF0) return 2;
    if (c < 0xF8) return 3;
    if (c < 0xFC) return 4;
    return 5;
}

// Not a continuation byte: the start of a character, or the terminator.
bool isutf(char c) { return (c & 0xC0) != 0x80; }

}  // namespace

// A failed open is reported through output and leaves that converter NULL; the object still
// exists, so the caller learns of the failure only from encodingError.
EncodingConverter::EncodingConverter(EncodingOutput* output, const char* encoding)
    : _source(_in),
      _sourceLimit(_in),
      _target(_out),
      _targetLimit(_out + BUF_SIZE),
      _pending(0),
      _sourceCnv(NULL),
      _utf8Cnv(NULL),
      _lastOutLen(0),
      _detect(false),
      _pivotSource(_pivot),
      _pivotTarget(_pivot),
      _pivotLimit(_pivot + BUF_SIZE),
      _output(output) {
    char msg[512];
    if (strcmp(encoding, "*") == 0) {
        // _sourceCnv stays NULL until append has data to guess from.
        _detect = true;
    } else {
        UErrorCode err = U_ZERO_ERROR;
        _sourceCnv = ucnv_open(encoding, &err);
        if (U_FAILURE(err)) {
            _sourceCnv = NULL;
            snprintf(msg, sizeof msg, "Invalid encoding. Cannot create ucnv converter for %s, %s", encoding,
                     u_errorName(err));
            _output->encodingError(msg);
            return;
        }
    }
    // Opened in detection mode too, since the target is UTF-8 whatever the source turns out to be.
    UErrorCode err = U_ZERO_ERROR;
    _utf8Cnv = ucnv_open("UTF-8", &err);
    if (U_FAILURE(err)) {
        _utf8Cnv = NULL;
        snprintf(msg, sizeof msg, "Invalid encoding. Cannot create ucnv converter for UTF-8, %s",
                 u_errorName(err));
        _output->encodingError(msg);
        return;
    }
    _pending = 0;
    // An empty pivot has both pointers at its start. append never resets them, because text may
    // wait there between calls.
    _pivotSource = _pivotTarget = _pivot;
}

// Either converter may be NULL here: an open failed, or detection never had data.
EncodingConverter::~EncodingConverter() {
    if (_sourceCnv != NULL) ucnv_close(_sourceCnv);
    if (_utf8Cnv != NULL) ucnv_close(_utf8Cnv);
}

// Picks the source converter from one piece of data. If no match or no name is found, _detect
// stays set, so the next append guesses again from its own bytes. A set that ICU names but cannot
// open falls back to UTF-8.
bool EncodingConverter::detect(const char* data, size_t len) {
    long long id = (long long)(intptr_t)_output;
    log(_debug_io, INFO, 0, id, "Converter: detection will be used to pick an encoding");
    UErrorCode err = U_ZERO_ERROR;
    UCharsetDetector* det = ucsdet_open(&err);
    const UCharsetMatch* match = NULL;
    if (U_SUCCESS(err)) {
        // ICU takes a 32-bit length, so a longer piece is judged by its first INT32_MAX bytes;
        // append still converts the whole piece.
        ucsdet_setText(det, data, len > INT32_MAX ? INT32_MAX : (int32_t)len, &err);
        if (U_SUCCESS(err)) match = ucsdet_detect(det, &err);
    }
    if (U_FAILURE(err) || match == NULL) {
        if (det != NULL) ucsdet_close(det);
        _output->encodingError("Encoding converter could not determine character set given this input");
        return false;
    }
    char msg[512];
    const char* name = ucsdet_getName(match, &err);
    if (U_FAILURE(err) || name == NULL) {
        snprintf(msg, sizeof msg, "Converter: encoding not recognized. error = %s", u_errorName(err));
        ucsdet_close(det);
        _output->encodingError(msg);
        return false;
    }
    int confidence = ucsdet_getConfidence(match, &err);
    log(_debug_io, INFO, 0, id, "Converter: detection believes the character set is %s with confidence %d%%",
        name, confidence);
    // From here the choice stands, and later pieces go straight to conversion.
    _detect = false;
    err = U_ZERO_ERROR;
    _sourceCnv = ucnv_open(name, &err);
    if (U_FAILURE(err)) {
        _sourceCnv = NULL;
        log(_debug_io, INFO, 0, id,
            "Cannot create ucnv converter. detected = %s, error = %s. Will fallback to UTF-8", name,
            u_errorName(err));
        UErrorCode err2 = U_ZERO_ERROR;
        _sourceCnv = ucnv_open("UTF-8", &err2);
        if (U_FAILURE(err2)) {
            _sourceCnv = NULL;
            snprintf(msg, sizeof msg,
                     "Invalid encoding. Cannot create ucnv converter. detected = %s, error = %s", name,
                     u_errorName(err2));
            ucsdet_close(det);
            _output->encodingError(msg);
            return false;
        }
    }
    // The match and its name belong to the detector, so it is closed only after the last use of
    // name.
    ucsdet_close(det);
    return true;
}

// Feeds data through _in in portions that fit behind the bytes still pending. When detection
// fails, the piece is dropped, not kept for a later try.
void EncodingConverter::append(const char* data, size_t len) {
    if (_detect && !detect(data, len)) return;
    size_t done = 0;
    while (done < len) {
        // With 3 bytes pending, at most BUF_SIZE - 3 new ones fit; the outer loop comes back for
        // the rest.
        size_t room = BUF_SIZE - (size_t)_pending;
        size_t n = len - done < room ? len - done : room;
        memcpy(_in + _pending, data + done, n);
        done += n;
        _source = _in;
        _sourceLimit = _in + _pending + n;
        UErrorCode err;
        do {
            // Each round starts with an empty _out, while _source and the pivot pointers keep
            // their places, so an overflow resumes where the last round stopped.
            _target = _out;
            _targetLimit = _out + BUF_SIZE;
            err = U_ZERO_ERROR;
            // The two false arguments are reset and flush. No reset keeps the state from earlier
            // pieces, and no flush means a character cut off at the end of a piece waits for its
            // remaining bytes instead of counting as an error.
            ucnv_convertEx(_utf8Cnv, _sourceCnv, &_target, _targetLimit, &_source, _sourceLimit, _pivot,
                           &_pivotSource, &_pivotTarget, _pivotLimit, false, false, &err);
            // The length can be 0, as when a piece holds only the start of a character, so the
            // output must accept empty calls.
            _lastOutLen = (int)(_target - _out);
            _output->fromConverter(_out, _lastOutLen);
        } while (err == U_BUFFER_OVERFLOW_ERROR);
        if (U_FAILURE(err)) {
            char msg[256];
            snprintf(msg, sizeof msg, "Error converting character set: %s", u_errorName(err));
            _output->encodingError(msg);
            return;
        }
        _pending = (int)(_sourceLimit - _source);
        // A full buffer of unread bytes would leave no room for the next piece.
        if (_pending >= BUF_SIZE) {
            _pending = 0;
            _output->encodingError("Error converting character set: U_BUFFER_OVERFLOW_ERROR");
            return;
        }
        // The unread tail may overlap the front of the same buffer, which rules out memcpy.
        memmove(_in, _source, (size_t)_pending);
    }
}

// The length the lead byte promises, from 1 to 6; the bytes after it are not looked at.
int u8_seqlen(const char* s) { return trailingBytes((unsigned char)*s) + 1; }

// Decodes into dest, which has sz slots with one kept for the closing 0, and returns the number of
// characters. A negative srcsz means src ends at its terminator.
int u8_toucs(unsigned* dest, int sz, const char* src, int srcsz) {
    if (sz <= 0) return 0;
    const char* end = srcsz < 0 ? NULL : src + srcsz;
    int i = 0;
    while (i < sz - 1) {
        int nb = trailingBytes((unsigned char)*src);
        // Sequences longer than four bytes are not decoded as such: the lead byte stands alone.
        if (nb > 3) nb = 0;
        if (end == NULL) {
            if (*src == 0) break;
            // A sequence cut short by the terminator ends the decoding.
            bool cut = false;
            // Checking in order and stopping at the first zero keeps the look-ahead from passing
            // the terminator.
            for (int k = 1; k <= nb; k++) {
                if (src[k] == 0) {
                    cut = true;
                    break;
                }
            }
            if (cut) break;
        } else if (src + nb >= end) {
            // A sequence that does not fit whole in srcsz is left out: for E2 82 with srcsz 2, nb
            // is 2 and nothing is decoded.
            break;
        }
        unsigned ch = 0;
        for (int k = 0; k <= nb; k++) {
            ch <<= 6;
            ch += (unsigned char)*src++;
        }
        dest[i++] = ch - kOffsetsFromUTF8[nb];
    }
    dest[i] = 0;
    return i;
}

// Writes one to four bytes without a terminator, so dest needs room for four. U+20AC becomes E2 82
// AC. Values above 0x10FFFF write nothing and return 0; surrogates are not singled out and take
// three bytes.
int u8_wc_toutf8(char* dest, unsigned ch) {
    if (ch < 0x80) {
        dest[0] = (char)ch;
        return 1;
    }
    if (ch < 0x800) {
        dest[0] = (char)((ch >> 6) | 0xC0);
        dest[1] = (char)((ch & 0x3F) | 0x80);
        return 2;
    }
    if (ch < 0x10000) {
        dest[0] = (char)((ch >> 12) | 0xE0);
        dest[1] = (char)(((ch >> 6) & 0x3F) | 0x80);
        dest[2] = (char)((ch & 0x3F) | 0x80);
        return 3;
    }
    if (ch < 0x110000) {
        dest[0] = (char)((ch >> 18) | 0xF0);
        dest[1] = (char)(((ch >> 12) & 0x3F) | 0x80);
        dest[2] = (char)(((ch >> 6) & 0x3F) | 0x80);
        dest[3] = (char)((ch & 0x3F) | 0x80);
        return 4;
    }
    return 0;
}

namespace {

// Shared body of u8_toutf8 and u8_toutf8n. One byte is always kept for the terminator.
int toutf8(char* dest, int sz, const unsigned* src, int srcsz, int* consumed) {
    int used = 0;
    int i = 0;
    if (sz > 0) {
        // With a count given, a 0 in src is an ordinary character and is written as a zero byte;
        // only a negative srcsz makes it the end.
        for (; srcsz < 0 ? src[i] != 0 : i < srcsz; i++) {
            char tmp[4];
            int n = u8_wc_toutf8(tmp, src[i]);
            // Characters go in whole or not at all: with sz 4 and one byte used, two are left, so
            // a three-byte character ends the loop.
            if (n > sz - 1 - used) break;
            memcpy(dest + used, tmp, (size_t)n);
            used += n;
        }
        dest[used] = 0;
    }
    *consumed = i;
    return used;
}

}  // namespace

// Returns the characters taken from src, so a result below a given srcsz tells the caller that
// dest was too small.
int u8_toutf8(char* dest, int sz, const unsigned* src, int srcsz) {
    int consumed;
    toutf8(dest, sz, src, srcsz, &consumed);
    return consumed;
}

// Same conversion, but returns the bytes written, without the terminator.
int u8_toutf8n(char* dest, int sz, const unsigned* src, int srcsz) {
    int consumed;
    return toutf8(dest, sz, src, srcsz, &consumed);
}

// Byte offset of character charnum, or of the terminator if the string is shorter. The chain of
// isutf tests steps to the next non-continuation byte, four bytes at most; the terminator passes
// isutf, so it is not overrun.
size_t u8_offset(const char* s, size_t charnum) {
    size_t offs = 0;
    while (charnum > 0 && s[offs]) {
        (void)(isutf(s[++offs]) || isutf(s[++offs]) || isutf(s[++offs]) || ++offs);
        charnum--;
    }
    return offs;
}

// The reverse of u8_offset. An offset inside a character counts that character: offset 1 in C3 A9
// gives 1.
size_t u8_charnum(const char* s, size_t offset) {
    size_t charnum = 0;
    size_t offs = 0;
    while (offs < offset && s[offs]) {
        (void)(isutf(s[++offs]) || isutf(s[++offs]) || isutf(s[++offs]) || ++offs);
        charnum++;
    }
    return charnum;
}

// Decodes the character at *i and moves *i past it. The length comes from the continuation bytes
// that follow, not from the lead byte, so a lone C3 before an ASCII letter yields 0xC3. One byte
// is consumed before any test, so *i must not be at the terminator.
unsigned u8_nextchar(const char* s, size_t* i) {
    unsigned ch = 0;
    int sz = 0;
    // At most six bytes: a longer run of continuation bytes starts the next character.
    do {
        ch <<= 6;
        ch += (unsigned char)s[(*i)++];
        sz++;
    } while (sz < 6 && s[*i] && !isutf(s[*i]));
    return ch - kOffsetsFromUTF8[sz - 1];
}

size_t u8_strlen(const char* s) {
    size_t count = 0;
    size_t i = 0;
    while (s[i] != 0) {
        u8_nextchar(s, &i);
        count++;
    }
    return count;
}

void u8_inc(const char* s, size_t* i) {
    if (s[*i] == 0) return;
    (void)(isutf(s[++(*i)]) || isutf(s[++(*i)]) || isutf(s[++(*i)]) || ++(*i));
}

// Moves back to the start of the previous character, by four bytes at most, and stays put at 0.
void u8_dec(const char* s, size_t* i) {
    for (int k = 0; k < 4 && *i > 0; k++) {
        if (isutf(s[--(*i)])) return;
    }
}

bool octal_digit(char c) { return c >= '0' && c <= '7'; }

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Reads the escape whose backslash precedes s and returns the bytes used, which is 0 only at the
// terminator. An unknown letter stands for itself, as ch already holds it.
int u8_read_escape_sequence(const char* s, unsigned* dest) {
    // Room for the eight digits of a \U escape and the zero that ends them for strtoul.
    char digs[9] = {0};
    int dno = 0;
    int i = 1;
    unsigned ch = (unsigned char)s[0];
    switch (s[0]) {
        case 0:
            *dest = 0;
            return 0;
        case 'n':
            ch = '\n';
            break;
        case 't':
            ch = '\t';
            break;
        case 'r':
            ch = '\r';
            break;
        case 'b':
            ch = '\b';
            break;
        case 'f':
            ch = '\f';
            break;
        case 'v':
            ch = '\v';
            break;
        case 'a':
            ch = '\a';
            break;
        case 'x':
        case 'u':
        case 'U': {
            int max = s[0] == 'x' ? 2 : s[0] == 'u' ? 4 : 8;
            while (dno < max && hex_digit(s[i])) digs[dno++] = s[i++];
            // Without a digit the letter itself is the result: x41 gives 0x41 and uses 3 bytes,
            // while xg gives 'x' and uses 1.
            if (dno > 0) ch = (unsigned)strtoul(digs, NULL, 16);
            break;
        }
        default:
            if (octal_digit(s[0])) {
                // The first digit is s[0] itself, so reading restarts there: 101 gives 0x41.
                i = 0;
                do {
                    digs[dno++] = s[i++];
                } while (dno < 3 && octal_digit(s[i]));
                ch = (unsigned)strtoul(digs, NULL, 8);
            } else if ((unsigned char)s[0] >= 0x80) {
                // An escaped multi-byte character stands for itself as a whole.
                size_t at = 0;
                ch = u8_nextchar(s, &at);
                i = (int)at;
            }
            break;
    }
    *dest = ch;
    return i;
}

// Returns the bytes written, without the terminator. An escaped zero such as \0 puts a zero byte
// in buf and is counted, so the result can exceed strlen(buf).
int u8_unescape(char* buf, int sz, const char* src) {
    if (sz <= 0) return 0;
    int c = 0;
    while (*src) {
        char temp[6];
        int amt;
        if (*src == '\\') {
            // A backslash at the very end escapes nothing and is dropped.
            if (src[1] == 0) break;
            unsigned ch;
            src += 1 + u8_read_escape_sequence(src + 1, &ch);
            amt = u8_wc_toutf8(temp, ch);
        } else if ((unsigned char)*src >= 0x80) {
            // Bytes of multi-byte characters are copied as they stand, a character at a time.
            amt = 0;
            temp[amt++] = *src++;
            while (amt < 6 && *src != 0 && !isutf(*src)) temp[amt++] = *src++;
        } else {
            temp[0] = *src++;
            amt = 1;
        }
        if (amt > sz - 1 - c) break;
        memcpy(buf + c, temp, (size_t)amt);
        c += amt;
    }
    buf[c] = 0;
    return c;
}

// Returns snprintf's count, the length the escape needs even if buf was too small, so callers must
// compare it with sz.
int u8_escape_wchar(char* buf, int sz, unsigned ch) {
    size_t n = sz > 0 ? (size_t)sz : 0;
    if (ch == L'\n') return snprintf(buf, n, "\\n");
    if (ch == L'\t') return snprintf(buf, n, "\\t");
    if (ch == L'\r') return snprintf(buf, n, "\\r");
    if (ch == L'\b') return snprintf(buf, n, "\\b");
    if (ch == L'\f') return snprintf(buf, n, "\\f");
    if (ch == L'\v') return snprintf(buf, n, "\\v");
    if (ch == L'\a') return snprintf(buf, n, "\\a");
    if (ch == L'\\') return snprintf(buf, n, "\\\\");
    if (ch < 32 || ch == 0x7F) return snprintf(buf, n, "\\x%hhX", (unsigned char)ch);
    if (ch > 0xFFFF) return snprintf(buf, n, "\\U%.8X", ch);
    if (ch >= 0x80) return snprintf(buf, n, "\\u%.4hX", (unsigned short)ch);
    return snprintf(buf, n, "%c", (char)ch);
}

int u8_escape(char* buf, int sz, const char* src, int escape_quotes) {
    if (sz <= 0) return 0;
    int c = 0;
    size_t i = 0;
    while (src[i]) {
        // The longest escape, \U with eight digits, takes 10 characters and a terminator.
        char temp[16];
        int amt;
        if (escape_quotes && src[i] == '"') {
            amt = snprintf(temp, sizeof temp, "\\\"");
            i++;
        } else {
            amt = u8_escape_wchar(temp, sizeof temp, u8_nextchar(src, &i));
        }
        // Only whole escapes go in, with room left for the terminator.
        if (amt > sz - 1 - c) break;
        memcpy(buf + c, temp, (size_t)amt);
        c += amt;
    }
    buf[c] = 0;
    return c;
}

// Returns the first byte of the match and sets *charn to its character index; without a match,
// *charn is the number of characters passed. Finding b in "a", C3 A9, "b" gives byte 3 and index
// 2.
char* u8_strchr(char* s, unsigned ch, int* charn) {
    size_t i = 0;
    size_t lasti = 0;
    *charn = 0;
    while (s[i]) {
        unsigned c = u8_nextchar(s, &i);
        if (c == ch) return &s[lasti];
        lasti = i;
        (*charn)++;
    }
    return NULL;
}

// Like u8_strchr but bounded by sz, so zero bytes are ordinary data and ch may be 0.
char* u8_memchr(char* s, unsigned ch, size_t sz, int* charn) {
    size_t i = 0;
    size_t lasti = 0;
    *charn = 0;
    while (i < sz) {
        unsigned c = 0;
        int csz = 0;
        // Decoded here because u8_nextchar knows no bound and would look beyond sz.
        do {
            c <<= 6;
            c += (unsigned char)s[i++];
            csz++;
        } while (csz < 6 && i < sz && !isutf(s[i]));
        c -= kOffsetsFromUTF8[csz - 1];
        if (c == ch) return &s[lasti];
        lasti = i;
        (*charn)++;
    }
    return NULL;
}

bool u8_is_locale_utf8(const char* locale) {
    for (const char* cp = locale; *cp != 0 && *cp != '@' && *cp != '+' && *cp != ','; cp++) {
        if (*cp == '.') {
            const char* encoding = ++cp;
            while (*cp != 0 && *cp != '@' && *cp != '+' && *cp != ',') cp++;
            size_t n = (size_t)(cp - encoding);
            // The length is compared as well, so a longer name that begins with UTF-8 does not
            // match; other spellings, such as utf-8, give false.
            return (n == 5 && strncmp(encoding, "UTF-8", 5) == 0) ||
                   (n == 4 && strncmp(encoding, "utf8", 4) == 0);
        }
    }
    return false;
}

// Returns the number of characters, not bytes, and 0 when formatting fails.
int u8_vprintf(const char* fmt, va_list ap) {
    char small[512];
    char* buf = small;
    va_list again;
    va_copy(again, ap);
    int cnt = vsnprintf(small, sizeof small, fmt, ap);
    if (cnt < 0) {
        va_end(again);
        return 0;
    }
    // 511 bytes still fit with the terminator. The second pass needs the copy in again, since the
    // first has used up ap.
    if ((size_t)cnt >= sizeof small) {
        buf = (char*)malloc((size_t)cnt + 1);
        vsnprintf(buf, (size_t)cnt + 1, fmt, again);
    }
    va_end(again);
    // No character takes less than a byte, so cnt + 1 slots hold the decoded text and its closing
    // 0.
    unsigned* wcs = (unsigned*)malloc(((size_t)cnt + 1) * sizeof(unsigned));
    cnt = u8_toucs(wcs, cnt + 1, buf, cnt);
    // wchar_t is a 32-bit code point on this platform.
    printf("%ls", (wchar_t*)wcs);
    free(wcs);
    if (buf != small) free(buf);
    return cnt;
}

int u8_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int cnt = u8_vprintf(fmt, ap);
    va_end(ap);
    return cnt;
}
