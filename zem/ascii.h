// Character classes of the C locale, whatever locale the process runs in: script syntax and the
// string members must not change meaning with the host's language settings.
#ifndef QIB_ZEM_ASCII_H
#define QIB_ZEM_ASCII_H

inline bool asciiIsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool asciiIsDigit(int c) { return c >= '0' && c <= '9'; }
inline bool asciiIsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool asciiIsPunct(int c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}
inline int asciiToLower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
inline int asciiToUpper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

#endif
