// Field helpers shared by the translators and copies of the management records.
#ifndef QIB_DIRECTORY_RECORDIO_H
#define QIB_DIRECTORY_RECORDIO_H

#include <stdlib.h>
#include <string.h>

#include "runtime/mesg.h"

namespace recordio {

inline char* dup(const char* s) { return s ? strdup(s) : NULL; }

// Replaces *slot by a copy of s.
inline void assign(char*& slot, const char* s) {
    char* c = dup(s);
    free(slot);
    slot = c;
}

// Reads field n into slot (freeing what it held). 0, or -1 with slot untouched.
inline int readStr(MessageBase* m, int n, char*& slot) {
    char* s = NULL;
    if (m->readStringField(n, s) != 0) {
        MessageBase::freeString(s);
        return -1;
    }
    free(slot);
    slot = s;
    return 0;
}

// As readStr for a field that may be absent or unreadable: the message's error is cleared.
inline bool optStr(MessageBase* m, int n, char*& slot) {
    if (readStr(m, n, slot) == 0) return true;
    m->recover();
    return false;
}

template <class T, class F>
inline bool optField(MessageBase* m, F read, int n, T& out) {
    T v = out;
    if ((m->*read)(n, v) == 0) {
        out = v;
        return true;
    }
    m->recover();
    return false;
}

inline char** dupList(char** a) {
    if (!a) return NULL;
    size_t n = 0;
    while (a[n]) n++;
    char** out = (char**)calloc(n + 1, sizeof(char*));
    for (size_t i = 0; i < n; i++) out[i] = strdup(a[i]);
    return out;
}

inline void freeList(char** a) {
    if (!a) return;
    for (char** p = a; *p; p++) free(*p);
    free(a);
}

}  // namespace recordio

#endif
