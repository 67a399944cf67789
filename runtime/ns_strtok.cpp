/*
 * Cuts one token per call out of the caller's own buffer by writing a NUL over the delimiter that
 * ends it.
 */
#include "runtime/ns_strtok.h"

#include <stddef.h>
#include <string.h>

char* ns_strtok_r(char* text, const char* delimiters, char** save) {
    char* p = text != NULL ? text : *save;
    if (p == NULL || *p == '\0') {
        *save = p;
        return NULL;
    }
    char* q = p;
    while (*q != '\0' && strchr(delimiters, *q) == NULL) q++;
    if (*q != '\0') {
        *q = '\0';
        *save = q + 1;
    } else {
        *save = q;
    }
    return p;
}
