// TEMPORARY until the codec lands.
#include "zem/anycodec.h"
#include "zem/any.h"
#include <stdlib.h>
#include <string.h>
char* dupOpaqueBuffer(const char* buf, size_t len) { char* c = (char*)malloc(len ? len : 1); memcpy(c, buf, len); return c; }
void freeOpaqueBuffer(char* buf) { free(buf); }
int decodeOpaque(int, const char*, size_t, Translatable**) { return -1; }
Translatable* copyThroughCodec(int, const Translatable*) { return NULL; }
int AnyXlator(MessageBase*, Translatable**, int) { return -1; }
int AnyArrayXlator(MessageBase*, Translatable**, int) { return -1; }
