// An in-memory output file: what a parser writes into it (output statements, printing built-ins,
// traces) is collected as text for whoever created it.
#ifndef QIB_ZEM_MEMORYFILE_H
#define QIB_ZEM_MEMORYFILE_H

#include "filetransfer/qfs.h"

class StringBuilder;

// One thread at a time, like every QfsFile.
class MemoryFile : public QfsFile {
public:
    MemoryFile() : textBuffer(NULL) {}
    ~MemoryFile() override;

    // Appends the bytes; returns len (0 for len < 1).
    int write(const char* data, int len) override;
    // Nothing written can be read back: always -1.
    int read(char* buf, int len) override;
    int close() override { return 0; }
    int md5sum(int, char*) override { return 0; }
    int seek(long long) override { return 0; }
    int getFd() override { return 0; }
    int getObjectID() const override { return -1; }

    // NULL until the first write; the creator takes the text out before deleting the file.
    StringBuilder* textBuffer;
};

#endif
