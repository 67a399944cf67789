// The record of one remote file read or write (the reply of a "readBytes" among them).
#ifndef QIB_DIRECTORY_FILEIO_H
#define QIB_DIRECTORY_FILEIO_H

#include "runtime/translatable.h"

class MessageBase;

enum { OBJ_FILEIO_ID = 2996 };

// kind 0 on success (data, dataLength, value1 the file size), else a directory error code with its
// text in name. Keeps every Translatable default, so writers name 2996 explicitly.
class FileIo : public Translatable {
public:
    // kind 0, name NULL, code 0; the record takes data (malloc'd, NULL allowed).
    FileIo(long long value1, long long value2, int dataLength, char* data);
    // name copied; numbers, data and code zero.
    FileIo(int kind, const char* name);
    ~FileIo() override;

    int kind;
    char* name;
    long long value1;
    long long value2;
    char* data;
    int dataLength;
    int code;
};

// 1 int32 kind; 2 string name; 3 int64 value1; 4 int64 value2; 5 bytes data; 6 int32 code.
// All required.
int FileIoXlatorFn(MessageBase* m, Translatable** obj, int direction);

#endif
