// The one table of member and field names that the built-in classes compare against. Member lists of
// the prototype registry are 0-terminated index lists into it, so index 0 can never be listed.
#ifndef QIB_ZEM_STRINGS_H
#define QIB_ZEM_STRINGS_H

enum { ZEM_STRING_COUNT = 80 };
extern const char* const _strings[ZEM_STRING_COUNT];

#endif
