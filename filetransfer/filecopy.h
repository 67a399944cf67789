// The file-transfer jobs behind remote streams: a remote file get that feeds an Input, and a remote
// file write that an Output drives. The directory client only makes, starts and ends them; the
// file-transfer client supplies the working classes through the two factories below.
#ifndef QIB_FILETRANSFER_FILECOPY_H
#define QIB_FILETRANSFER_FILECOPY_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "runtime/translatable.h"

class InputFeeder;
class Output;
class Principal;

// A remote get of path from the file-transfer service at host and port, presenting cert and key and
// the identity of p. Owned by the Input it feeds, which deletes it after cancel.
class FileCopy : public Translatable {
public:
    typedef FileCopy* (*Factory)(const char* host, const char* port, const char* path, const Principal* p,
                                 X509* cert, EVP_PKEY* key, InputFeeder* feeder);
    // A new copy that keeps feeder (not owned) and does nothing until started; NULL while no
    // file-transfer client is built in. The texts and p are copied, cert and key stay the caller's
    // and must outlive the copy.
    static FileCopy* create(const char* host, const char* port, const char* path, const Principal* p, X509* cert,
                            EVP_PKEY* key, InputFeeder* feeder);
    // The maker behind create; NULL until the file-transfer client sets it.
    static Factory factory;

    ~FileCopy() override {}
    // Starts the copy's own thread. Every block arrives as feeder->appendData(bytes, total size,
    // count); a failure as feeder->handleError(code, text): 11 when the service cannot be reached,
    // the service's code, or 14 for its failure command. Any thread.
    virtual void start() = 0;
    // Logs "FileCopy: cancel() called", tells the service to stop unless already cancelled, and
    // returns at once; the feeder hears nothing more once the object is deleted. Any thread.
    virtual void cancel() = 0;
};

// A remote write of path with file mode mode. Owned by its Output.
class RemoteWriter : public Translatable {
public:
    typedef RemoteWriter* (*Factory)(const char* host, const char* port, const char* path, const Principal* p,
                                     X509* cert, EVP_PKEY* key, int mode);
    // Does nothing until started; NULL while no file-transfer client is built in.
    static RemoteWriter* create(const char* host, const char* port, const char* path, const Principal* p,
                                X509* cert, EVP_PKEY* key, int mode);
    static Factory factory;

    ~RemoteWriter() override {}
    // From now on failures go into o (Output::setError); an error kept from an earlier start is
    // handed over at once.
    virtual void setOutput(Output* o) = 0;
    // Connects and opens the remote file: 0, 11 when the service cannot be reached ("Unable to
    // connect: %s"), 14 when the reply cannot be read, or the service's status (its text into the
    // output).
    virtual int start() = 0;
    // Sends len bytes for offset: len, or -1 after putting the failure into the output.
    virtual int write(long long offset, unsigned char* data, int len) = 0;
    // Sends the end mark and reads the final status: the status, or -1 with 14 "I/O Error writing
    // bytes" in the output when the status cannot be read. The connection is gone afterwards.
    virtual int close() = 0;
};

#endif
