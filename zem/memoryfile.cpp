/*
 * Collects written bytes in a buffer created by the first non-empty write and freed with the file.
 */
#include "zem/memoryfile.h"

#include "runtime/stringbuilder.h"

MemoryFile::~MemoryFile() { delete textBuffer; }

int MemoryFile::write(const char* data, int len) {
    if (len < 1 || data == NULL) return 0;
    if (textBuffer == NULL) textBuffer = new StringBuilder();
    textBuffer->append(data, (size_t)len);
    return len;
}

int MemoryFile::read(char*, int) { return -1; }
