// Byte streams in any character set to UTF-8, and small helpers that walk UTF-8 text.
#ifndef QIB_RUNTIME_TEXTCONV_H
#define QIB_RUNTIME_TEXTCONV_H

#include <stdarg.h>
#include <stddef.h>
#include <unicode/ucnv.h>

// Receives what an EncodingConverter produces, on the thread that calls append.
class EncodingOutput {
public:
    virtual ~EncodingOutput() {}
    // Converted UTF-8 bytes; len may be 0. data is valid only during the call.
    virtual void fromConverter(const char* data, int len) = 0;
    // A conversion failure, as a text; valid only during the call.
    virtual void encodingError(const char* message) = 0;
};

// Converts a byte stream, chunk by chunk, to UTF-8. A multi-byte sequence split between chunks is
// kept until the next append completes it; nothing is flushed at the end. Not thread-safe: one
// feeder at a time. After construction reported an error the converter must not be fed.
class EncodingConverter {
public:
    // encoding is an ICU converter name, or "*" to detect the character set from the first chunk.
    // output is not owned and must outlive the converter.
    EncodingConverter(EncodingOutput* output, const char* encoding);
    virtual ~EncodingConverter();
    EncodingConverter(const EncodingConverter&) = delete;
    EncodingConverter& operator=(const EncodingConverter&) = delete;

    void append(const char* data, size_t len);

private:
    enum { BUF_SIZE = 4096 };

    char _in[BUF_SIZE];
    char _out[BUF_SIZE];
    const char* _source;
    const char* _sourceLimit;
    char* _target;
    char* _targetLimit;
    int _pending;
    UConverter* _sourceCnv;
    UConverter* _utf8Cnv;
    int _lastOutLen;
    bool _detect;
    UChar _pivot[BUF_SIZE];
    UChar* _pivotSource;
    UChar* _pivotTarget;
    UChar* _pivotLimit;
    EncodingOutput* _output;

    bool detect(const char* data, size_t len);
};

// UTF-8 helpers over NUL-terminated char buffers; a character is one UTF-8 sequence. None validates
// its input: bad sequences give garbage code points, never a read past the terminator. Every writer
// into a caller's buffer of sz bytes stays inside it and terminates it when sz > 0, cutting the output
// at a character boundary.
int u8_seqlen(const char* s);
// Decodes at most sz - 1 characters (up to the terminator when srcsz < 0, else within srcsz bytes),
// then writes 0. Returns the characters decoded.
int u8_toucs(unsigned* dest, int sz, const char* src, int srcsz);
// Encodes srcsz code points (up to a 0 when srcsz < 0); code points above 0x10FFFF are skipped.
// u8_toutf8 returns the code points consumed, u8_toutf8n the bytes written.
int u8_toutf8(char* dest, int sz, const unsigned* src, int srcsz);
int u8_toutf8n(char* dest, int sz, const unsigned* src, int srcsz);
// One code point into dest (room for 4 bytes), no terminator; 0 above 0x10FFFF.
int u8_wc_toutf8(char* dest, unsigned ch);
// Positions and counts are size_t: a text may be longer than an int counts.
size_t u8_offset(const char* s, size_t charnum);
size_t u8_charnum(const char* s, size_t offset);
size_t u8_strlen(const char* s);
// The code point at byte *i; *i moves past it.
unsigned u8_nextchar(const char* s, size_t* i);
// Neither moves past the terminator nor below 0.
void u8_inc(const char* s, size_t* i);
void u8_dec(const char* s, size_t* i);
bool octal_digit(char c);
bool hex_digit(char c);
// s points just after a backslash; returns the bytes consumed (0 at the terminator).
int u8_read_escape_sequence(const char* s, unsigned* dest);
// Copies src into buf replacing escapes; other bytes are copied as they are. Returns bytes written.
int u8_unescape(char* buf, int sz, const char* src);
int u8_escape_wchar(char* buf, int sz, unsigned ch);
int u8_escape(char* buf, int sz, const char* src, int escape_quotes);
char* u8_strchr(char* s, unsigned ch, int* charn);
char* u8_memchr(char* s, unsigned ch, size_t sz, int* charn);
bool u8_is_locale_utf8(const char* locale);
int u8_vprintf(const char* fmt, va_list ap);
int u8_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
