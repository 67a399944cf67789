/*
 * Builds, frees and translates the record of one remote file operation. The translator writes six
 * fields when direction is 1; otherwise it reads them into a new record, returning 0 with *obj set
 * or -1 with *obj NULL.
 */
#include "directory/fileio.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/mesg.h"

FileIo::FileIo(long long v1, long long v2, int len, char* d)
    : kind(0), name(NULL), value1(v1), value2(v2), data(d), dataLength(len), code(0) {}

FileIo::FileIo(int k, const char* n)
    : kind(k), name(n ? strdup(n) : NULL), value1(0), value2(0), data(NULL), dataLength(0), code(0) {}

FileIo::~FileIo() {
    free(name);
    free(data);
}

int FileIoXlatorFn(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const FileIo* f = static_cast<const FileIo*>(*obj);
        // A NULL block or a length of 0 or less goes out as an empty block, so a negative int is
        // not turned into a huge size_t.
        size_t len = (f->data && f->dataLength > 0) ? (size_t)f->dataLength : 0;
        m->writeInt32Field(1, f->kind);
        m->writeStringField(2, f->name);
        m->writeInt64Field(3, f->value1);
        m->writeInt64Field(4, f->value2);
        m->writeBytesField(5, len, f->data);
        m->writeInt32Field(6, f->code);
        return 0;
    }
    *obj = NULL;
    FileIo* f = new FileIo(0, NULL);
    size_t len = 0;
    // Reading stops at the first field that fails, and the delete below frees whatever name and
    // data had arrived. A block above INT_MAX is refused because dataLength is an int.
    if (m->readInt32Field(1, f->kind) != 0 || m->readStringField(2, f->name) != 0 ||
        m->readInt64Field(3, f->value1) != 0 || m->readInt64Field(4, f->value2) != 0 ||
        m->readBytesField(5, len, f->data) != 0 || len > (size_t)INT_MAX ||
        m->readInt32Field(6, f->code) != 0) {
        delete f;
        return -1;
    }
    f->dataLength = (int)len;
    *obj = f;
    return 0;
}
