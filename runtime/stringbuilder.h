// Growable NUL-terminated text buffer.
#ifndef QIB_RUNTIME_STRINGBUILDER_H
#define QIB_RUNTIME_STRINGBUILDER_H

#include <stddef.h>

// Not thread-safe: one owner at a time.
class StringBuilder {
public:
    StringBuilder() : length(0), capacity(0), buffer(NULL) {}
    ~StringBuilder();
    StringBuilder(const StringBuilder&) = delete;
    StringBuilder& operator=(const StringBuilder&) = delete;

    // Appends len bytes of text ((size_t)-1: up to its NUL) and returns the new length. When the
    // buffer cannot grow, nothing is appended (logged) and the old length is returned.
    size_t append(const char* text, size_t len);
    size_t append(const char* text) { return append(text, (size_t)-1); }
    // The text, NULL while nothing was appended; the builder keeps it.
    const char* get() const { return buffer; }
    // Hands the text to the caller, who frees it, and empties the builder.
    char* take();
    // Frees the text and empties the builder.
    void clear();

    size_t length;    // characters held, without the NUL
    size_t capacity;  // bytes allocated
    char* buffer;
};

#endif
