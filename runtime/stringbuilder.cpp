/*
 * Copies appended text into one heap buffer, grown by realloc and kept NUL-terminated, until it is
 * handed over or freed.
 */
#include "runtime/stringbuilder.h"

#include <stdlib.h>
#include <string.h>

#include "runtime/log.h"

StringBuilder::~StringBuilder() { free(buffer); }

size_t StringBuilder::append(const char* text, size_t len) {
    if (text == NULL) return length;
    if (len == (size_t)-1) len = strlen(text);
    const size_t GROWTH = 1025;
    if (len > (size_t)-1 - GROWTH - capacity || length + len + 1 < length) {
        log(0, "StringBuilder: cannot append %zu bytes to %zu", len, length);
        return length;
    }
    // A first append of 3 bytes allocates 0 + 3 + 1025 = 1028; an empty text allocates too, so
    // get() then gives "" instead of NULL.
    if (length + len + 1 >= capacity) {
        size_t newCapacity = capacity + len + GROWTH;
        // Held in p first: a failed realloc leaves the old buffer valid and still owned here.
        char* p = (char*)realloc(buffer, newCapacity);
        if (p == NULL) {
            log(0, "StringBuilder: cannot grow to %zu bytes", newCapacity);
            return length;
        }
        buffer = p;
        capacity = newCapacity;
    }
    memcpy(buffer + length, text, len);
    length += len;
    buffer[length] = '\0';
    return length;
}

char* StringBuilder::take() {
    char* p = buffer;
    buffer = NULL;
    length = 0;
    capacity = 0;
    return p;
}

void StringBuilder::clear() { free(take()); }
