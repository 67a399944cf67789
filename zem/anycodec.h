// What values need from the message codec: encoded buffers, decoding them, copying held objects.
#ifndef QIB_ZEM_ANYCODEC_H
#define QIB_ZEM_ANYCODEC_H

#include <stddef.h>

class Translatable;

// Heap copy of an encoded object buffer; freed with freeOpaqueBuffer (NULL ignored).
char* dupOpaqueBuffer(const char* buf, size_t len);
void freeOpaqueBuffer(char* buf);
// Decodes one encoded object of type id into a new object the caller owns; 0 on success.
int decodeOpaque(int typeId, const char* buf, size_t len, Translatable** out);
// A copy of obj made by writing it under its type id and reading it back; NULL when no translator
// serves the id or the read fails.
Translatable* copyThroughCodec(int typeId, const Translatable* obj);

// Points Translatable's script-language hooks at zem; every Parser and Directory::init call it.
void installAnyHooks();

#endif
