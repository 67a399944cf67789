// A transfer transaction: one local source copied to one remote destination within a job, with
// its options, path filters and the owner, group and mode entries it carries.
#ifndef QIB_FILETRANSFER_FTTRANSACTION_H
#define QIB_FILETRANSFER_FTTRANSACTION_H

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filetransfer/qfs.h"
#include "runtime/translatable.h"

class Ft;
class FtSession;
class Qfs;
class QfsFile;

class FtTransaction : public Translatable {
public:
    // One path filter. The list order is the order of evaluation. Plain record: the owner of the
    // list frees the pattern texts and the entries.
    struct FilterEntry {
        char* pattern;
        int type;  // PAT_INCLUDE, PAT_EXCLUDE or PAT_PROTECT: the answer when the pattern applies
        FilterEntry* next;
    };

    // An owner (kind 1), group (kind 2) or mode (kind 3) entry. Carried, never interpreted here.
    struct Xact {
        char* pattern;
        char* name;  // owner or group
        int mode;
        int kind;
        Xact* next;
    };

    // A regular file to compare by MD5 after the transfer, in order of sending.
    struct VerifyEntry {
        char* path;
        char* relative;
        int algorithm;
        char remoteMd5[33];
        char localMd5[33];
        VerifyEntry* next;
    };

    FtTransaction();
    // Copies src and dest (NULL allowed).
    FtTransaction(const char* src, const char* dest);
    ~FtTransaction() override;
    FtTransaction(const FtTransaction&) = delete;
    FtTransaction& operator=(const FtTransaction&) = delete;

    int getObjectID() const override { return 2101; }

    // Each puts a new entry at the head of its list; the texts are copied.
    void setOwner(const char* pattern, const char* name);
    void setGroup(const char* pattern, const char* name);
    void setMode(const char* pattern, int mode);
    // Appends a filter (evaluation order is the order of calls); the pattern is copied.
    void addFilter(int type, const char* pattern);

    // Sending (caller's thread of the job). See ftcopy.cpp.
    int copyPart(FtSession* s, Ft* ft, Qfs* fs, const char* path, const char* relative);
    int copyFile(FtSession* s, Ft* ft, Qfs* fs, const char* path, const char* relative, struct stat* st,
                 int algorithm);
    // file: the open source file (the caller's), whose status st is.
    int syncFileAlg1(FtSession* s, Ft* ft, Qfs* fs, const char* path, const char* relative,
                     const char* displayName, struct stat* st, int unused, long long remoteSize,
                     long long remoteMtime, QfsFile* file);
    int syncFileAlg2(FtSession* s, Ft* ft, Qfs* fs, const char* path, const char* relative,
                     const char* displayName, struct stat* st, int unused, long long remoteSize,
                     long long remoteMtime, QfsFile* file);
    int deflateOut(FtSession* s, Ft* ft, Qfs* fs, QfsFile* file, long long offset, long long length,
                   const char* path, const char* relative, const char* displayName);
    void runRetries(FtSession* s, Ft* ft, Qfs* fs);
    // The body of a link entry (linkLen -1: unreadable, -2: too long to send); relative names it
    // beneath the held top.
    int sendLink(FtSession* s, Qfs* fs, const char* path, const char* relative, const char* display,
                 struct stat* st, int linkLen, const char* target);
    // The body of a regular file after its header: a block sync or the full copy of file.
    int sendBody(FtSession* s, Ft* ft, Qfs* fs, std::unique_ptr<QfsFile>& file, const char* path,
                 const char* relative, const char* display, struct stat* st, int alg, int marker,
                 long long remoteSize, long long remoteMtime);
    // The whole of the open file f (the caller's) as one deflate stream.
    int fullCopy(FtSession* s, Ft* ft, Qfs* fs, QfsFile* f, const char* path, const char* display,
                 struct stat* st);
    // The end of a synced file: the report line and the count, or the cancel failure.
    int finishSync(FtSession* s, Ft* ft, const char* path, const char* displayName, struct stat* st);
    // 0 when [0, length) of the destination equals the local file, piece by piece.
    int verifyRanges(FtSession* s, QfsFile* f, long long length, const char* path);
    // Writes FT_RETRY_CKSUMS with every listed name and the closing null string.
    void requestRetryCksums(FtSession* s, Ft* ft);
    // Stores md5 as the remote sum of every listed entry named name; takes over both strings.
    void addRemoteCksum(char* name, char* md5);
    // Appends a file to the verify list.
    void addVerify(const char* path, const char* relative, int algorithm);
    void freeVerifyList();
    // Deflate level of a file from the table of extensions; also stored as currentLevel.
    int levelFor(const char* path);

    char* src;
    char* dest;
    int level;
    bool preserveOwner;
    char* targetName;
    Xact* modes;
    Xact* owners;
    Xact* groups;
    bool modifiedOnly;
    bool deleteMissing;
    bool contents;
    bool createDest;
    bool carried13;
    char* indexName;
    float bandwidth;
    int bandwidthUnit;
    FilterEntry* filters;
    bool copyLinks;
    bool linksInTree;
    bool linksSameFs;
    bool allowChanges;
    bool move;
    bool noBackups;
    int algorithm;
    bool md5Index;
    bool verify;

    int currentLevel;
    VerifyEntry* verifyList;
    // What a move may remove once the job is through, kept only with move: every entry sent whole,
    // by relative name ("" for the top) with the status it was sent with, and the names left out
    // (excluded, unchanged, refused links, files that changed while they were read).
    std::map<std::string, struct stat> sentEntries;
    std::vector<std::string> leftOut;
    // Set by the body of a regular file that went whole and unchanged.
    bool entryWhole;
    // The source's top, held from the start of the transaction's walk to the end of the job: every
    // entry is read, sent and removed beneath it.
    QfsTop top;
    FtTransaction* next;

    // Frees a list of entries with their texts.
    static void freeXacts(Xact* x);
    static void freeFilters(FilterEntry* f);
};

#endif
