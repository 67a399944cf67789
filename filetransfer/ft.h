// The client side of a tree transfer: a job of transactions, prepared once and run over one
// file-transfer stream, and the records that carry a job between programs.
#ifndef QIB_FILETRANSFER_FT_H
#define QIB_FILETRANSFER_FT_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>

#include "filetransfer/fttransaction.h"
#include "runtime/translatable.h"

class Asset;
class Endpoint;
class FtSession;
class MessageBase;
class Principal;
class Qfs;

// How the program running a job learns of its progress. Called on the job's thread, except
// onUpdate for the server's progress replies, which comes from the session's reply reader.
class FtListener {
public:
    virtual ~FtListener() {}
    virtual void onUpdate(const char* src, const char* dest, const char* entry, long long bytesDone,
                          long long totalBytes, long long entryBytes, long long entrySize) = 0;
    // src and dest may be NULL.
    virtual void onError(const char* src, const char* dest, const char* message, const char* detail) = 0;
    // src and dest are NULL for the end of the whole job.
    virtual void onComplete(const char* src, const char* dest, long long bytesDone, long long totalBytes) = 0;
    // What the destination kept aside rather than replace (another user may have put it there),
    // one line each, told on the job's thread just before the job's end is.
    virtual void onWarning(const char* text) { (void)text; }
};

// A transfer job. Made, filled, prepared by preCopy once and run by copyTo on one thread; only
// `canceled` may be set from another thread.
class Ft : public Translatable {
public:
    Ft();
    ~Ft() override;
    Ft(const Ft&) = delete;
    Ft& operator=(const Ft&) = delete;

    int getObjectID() const override { return 2109; }

    // Inserts t at the head of the list; the job owns it.
    void add(FtTransaction* t);
    // Expands and totals the sources; the result goes to the listener (onError or onComplete).
    void preCopy(FtListener* l);
    // Adds the regular files under the held top (path names it) to totalBytes. 0, or -1 with message
    // and detail set.
    int preview(FtTransaction* t, const QfsTop& top, const char* relative, const char* path);
    // Runs the job against host:port with protocol 1. Every outcome reaches the listener.
    void copyTo(const Principal* p, const char* host, const char* port, X509* cert, EVP_PKEY* key,
                FtListener* l, const char* reportPath);
    // Runs the job against the asset's address and file-transfer port; protocol 2 unless the
    // asset's product version is below 10701. The server must hold the asset's public key.
    void copyTo(const Principal* p, const Asset* asset, const Endpoint* endpoint, X509* cert, EVP_PKEY* key,
                const char* fallbackTag, FtListener* l, const char* reportPath);
    void _copyTo(const Principal* p, const Asset* asset, const Endpoint* endpoint, const char* host,
                 const char* port, X509* cert, EVP_PKEY* key, const char* fallbackTag, FtListener* l,
                 const char* reportPath);
    // detail = "(%d) %s" of the file system's last error.
    void setErrorFromFs(Qfs* fs);
    // After a move: removes what t sent whole beneath its held top (named top, the adjusted src);
    // the number of failures.
    int removeSent(FtSession* s, FtTransaction* t, const char* top);

    // Lowered by the job's thread as files are skipped, read by the session's reader for progress.
    std::atomic<long long> totalBytes;
    FtTransaction* transactions;
    unsigned char prepared;
    unsigned char failed;
    char message[4096];
    char detail[132];
    bool keepFallbacks;
    char* fallbackName;
    int fallbackCount;
    int fallbackDays;
    std::atomic<bool> canceled;
    Qfs* fileSystem;

    // Test-only factor on the job's fixed real-time waits (the pause before verification, the
    // index poll and the wait for a block digest); 1 by default.
    static double _timeFactor;
    // Test-only: called by a walk once it opened a directory (relative NULL: the top) and before it
    // reads what is in it. NULL in the product.
    static void (*_walkHook)(const char* relative);
};

// A status record carried for the programs that run jobs; no field is interpreted here.
class FtStatus : public Translatable {
public:
    FtStatus();
    ~FtStatus() override;
    FtStatus(const FtStatus&) = delete;
    FtStatus& operator=(const FtStatus&) = delete;
    int getObjectID() const override { return 2110; }

    bool flag1;
    bool flag2;
    char* text3;
    char* text4;
    char* text5;
    char* text6;
    char* text7;
    long long value8;
    long long value9;
    long long value10;
    long long value11;
    char* text12;
};

int FtTransactionXlator(MessageBase* m, Translatable** obj, int direction);
int FtXactXlatorU(MessageBase* m, Translatable** obj, int direction);
int FtXactXlatorG(MessageBase* m, Translatable** obj, int direction);
int FtXactXlatorM(MessageBase* m, Translatable** obj, int direction);
int FtXactLXlatorU(MessageBase* m, Translatable** obj, int direction);
int FtXactLXlatorG(MessageBase* m, Translatable** obj, int direction);
int FtXactLXlatorM(MessageBase* m, Translatable** obj, int direction);
int FtTransactionLXlator(MessageBase* m, Translatable** obj, int direction);
int FtXlator(MessageBase* m, Translatable** obj, int direction);
int FtStatusXlator(MessageBase* m, Translatable** obj, int direction);
int FtFilterLXlator(MessageBase* m, Translatable** obj, int direction);
int FtFilterXlator(MessageBase* m, Translatable** obj, int direction);

// Registers the twelve translators (2101-2112) and installs the remote get and put makers behind
// FileCopy::create and RemoteWriter::create. Called by Directory::init.
void ftClientInit();

#endif
