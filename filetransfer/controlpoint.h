// Control points: what a versioned install left behind (the version information a client declared,
// when the install finished, and the transactions it held), and the store that keeps them in a text
// file, one record line and its file lines after another.
#ifndef QIB_FILETRANSFER_CONTROLPOINT_H
#define QIB_FILETRANSFER_CONTROLPOINT_H

#include "runtime/mesg.h"
#include "runtime/translatable.h"

enum {
    OBJ_CONTROLPOINT_FILE_ID = 598000,
    OBJ_CONTROLPOINT_RECORD_ID = 598001,
    OBJ_CONTROLPOINT_FILE_LIST_ID = 598002,
};

// One transaction of a control point. Owns its three strings; the record owns the list.
class ControlPointFile : public Translatable {
public:
    // Copies the strings (NULL stays NULL).
    ControlPointFile(const char* name, const char* path, const char* third);
    ~ControlPointFile() override;
    int getObjectID() const override { return OBJ_CONTROLPOINT_FILE_ID; }

    char* name;   // source name of the transaction
    char* path;   // destination directory of the transaction
    char* third;  // the source name again, as the server writes it
    ControlPointFile* next;
};

// One control point. A Translatable so that the codec's translator can carry it to the store's
// owner; nothing else of the base is used.
class ControlPointRecord : public Translatable {
public:
    // Copies the strings (note: key before name) and takes ownership of the list files.
    ControlPointRecord(int kind, const char* guid, const char* key, const char* name, int number1,
                       int number2, long time, ControlPointFile* files);
    ~ControlPointRecord() override;
    int getObjectID() const override { return OBJ_CONTROLPOINT_RECORD_ID; }

    int kind;
    char* guid;
    char* name;
    char* key;
    int number1;
    int number2;
    long time;
    ControlPointFile* files;
    ControlPointRecord* next;
};

// The store: records newest first, loaded from and saved to one file. One owner thread.
class ControlPointInfo {
public:
    // Copies the path and loads the file.
    explicit ControlPointInfo(const char* path);
    ~ControlPointInfo();
    ControlPointInfo(const ControlPointInfo&) = delete;
    ControlPointInfo& operator=(const ControlPointInfo&) = delete;

    // Replaces the store by the file's records. An absent or empty file is an empty store; a
    // corrupted one is too (logged), and is marked so that the next save first moves it aside to
    // "<file>.bad" instead of overwriting it. 0, or -1 for a corrupted file.
    int load();
    // Writes the whole store to a temporary beside the file (mode 0600), syncs it, renames it over
    // the file and syncs the directory, so a crash leaves either the old or the new store and a
    // store saved stays saved. 0, or -1 with errno.
    int save();
    // The first record with that guid, or NULL. The store keeps it.
    ControlPointRecord* findByGuid(const char* guid);
    // Takes the record. One with the same name and key is replaced in place (and deleted);
    // otherwise the record becomes the head.
    void addOrReplace(ControlPointRecord* record);
    void cleanup() {}

    char* path;
    ControlPointRecord* head;

private:
    void clear();
    bool _corrupted;
};

// The record line and the file lines of one record, as the file holds them. Commas and percent
// signs in the strings are written %2C and %25. The caller frees the result.
char* controlPointText(const ControlPointRecord* r);

// Translators of the three object types; registered by whoever carries control points.
int ControlPointFileXlator(MessageBase* m, Translatable** obj, int direction);
int ControlPointRecordXlator(MessageBase* m, Translatable** obj, int direction);
int ControlPointFileListXlator(MessageBase* m, Translatable** obj, int direction);
void registerControlPointXlators();

#endif
