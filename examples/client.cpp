// A directory client of the daemon that scripts/run.sh starts: it logs in, lists, searches, reads
// attributes, runs an execute on the daemon's host by its host name and copies a file there with a
// file-transfer job. The README's "Use" section walks through it; a test runs it against a daemon.
//
//   client <user> <password> <bus-port> <ft-port> <file> [<remote directory>] [<domain>] [<host port>]
//
// The remote directory (/tmp by default) must be writable by the user; the domain is run.local by
// default. The host read, run on and copied to is the daemon at the login's bus port, or the one
// whose message-bus port is <host port> (an agent of the domain, say), with <ft-port> its file
// transfer port. Exits 0 when every step worked, 1 otherwise, with the failing step's error code and
// text (for the transfer, the listener's text).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/principal.h"
#include "filetransfer/ft.h"
#include "runtime/direrror.h"
#include "zem/any.h"

namespace {

int fail(const char* step, int code) {
    fprintf(stderr, "%s: error %d (%s)\n", step, code, DirError::getErrorDescription(code));
    return 1;
}

// A name from its text; NULL (and *err) when the text is no name.
DirName* nameOf(const std::string& text, int* err) { return DirName::createFromString(text.c_str(), err); }

// Prints the classes a name lists.
int listClasses(Directory* dir, const std::string& text) {
    int err = 0;
    DirName* name = nameOf(text, &err);
    ClassEnumeration* classes = name ? dir->list(name, &err) : nullptr;
    delete name;
    if (!classes) return fail("list", err);
    printf("list %s:", text.c_str());
    while (classes->next()) printf(" %s", classes->getClass());
    printf("\n");
    delete classes;
    return 0;
}

// Hears how a transfer job goes; the job runs on the calling thread. Only onComplete without a
// source is the job's success; the first error is kept, since it names the cause.
class Progress : public FtListener {
public:
    void onUpdate(const char*, const char*, const char*, long long, long long, long long, long long) override {}
    void onError(const char* src, const char*, const char* message, const char* detail) override {
        if (!failed) {
            error = std::string(src ? src : "job") + ": " + (message ? message : "");
            // The detail, "(errno) text" when the failure has a system error.
            if (detail && *detail) error = error + " " + detail;
        }
        failed = true;
    }
    void onComplete(const char* src, const char*, long long bytesDone, long long) override {
        if (!src) done = true, bytes = bytesDone;
    }
    // What the server kept beside the copy rather than replace it: the user is told, the copy stands.
    void onWarning(const char* text) override { printf("transfer warning: %s\n", text ? text : ""); }
    bool failed = false;
    bool done = false;
    long long bytes = 0;
    std::string error;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr,
                "usage: client <user> <password> <bus-port> <ft-port> <file> [<remote directory>] [<domain>] "
                "[<host port>]\n");
        return 2;
    }
    const char* user = argv[1];
    const char* password = argv[2];
    const char* busPort = argv[3];
    const char* ftPort = argv[4];
    const char* file = argv[5];
    const char* remoteDir = argc > 6 ? argv[6] : "/tmp";
    const char* domain = argc > 7 ? argv[7] : "run.local";
    const char* hostPort = argc > 8 ? argv[8] : busPort;

    // 1. The core's registrations (message translators, the network provider): once per process.
    Directory::init();

    // 2. Log in: a fresh key pair, a certificate from the login service, a directory over the bus.
    int err = 0;
    Directory* dir = Directory::authenticate(domain, "127.0.0.1", busPort, user, password, nullptr, &err);
    if (!dir) return fail("login", err);
    printf("logged in to %s as %s\n", domain, user);

    // 3. Names: "/" is the domain the login serves; "//temp:hostname=H,port=P" is a host by its
    // host name and message-bus port.
    std::string host = std::string("//temp:hostname=127.0.0.1,port=") + hostPort;
    if (listClasses(dir, "/") != 0 || listClasses(dir, host) != 0) return 1;

    // 4. Search: the last component names the class searched for, here the host's user accounts.
    DirName* name = nameOf(host + "/nativeUser:", &err);
    DirectoryEnumeration* found = name ? dir->search(name, nullptr, &err) : nullptr;
    delete name;
    if (!found) return fail("search", err);
    printf("search found %d users\n", found->getCount());
    while (found->next()) {
        const char* account = found->getName()->getStringAttributeValue("name");
        if (account && strcmp(account, user) == 0) {
            char* text = found->getName()->toString(nullptr);
            printf("found %s\n", text ? text : "");
            free(text);
        }
    }
    delete found;

    // 5. Attributes of the host.
    name = nameOf(host, &err);
    Attributes* attributes = name ? dir->getAttributes(name, &err) : nullptr;
    if (!attributes) return fail("attributes", err);
    const char* version = attributes->getStringAttribute("agent-version");
    printf("agent-version %s\n", version ? version : "");
    delete attributes;

    // 6. An execute: the result comes back at once and completes later; wait for it (ms).
    Any* args[] = {nullptr};
    FutureResult* r = dir->execute(name, nullptr, "getVersion", args);
    delete name;
    if (!r->waitComplete(30000)) return fail("execute", 13);
    if (r->failed) return fail("execute", r->errorCode);
    printf("getVersion %s\n", r->value && r->value->getText() ? r->value->getText() : "");
    FutureResult::destroy(r);

    // 7. A file-transfer job: the file goes into the remote directory, signed by the login's key.
    Principal* me = Principal::createFromCertificate(dir->cert);
    Ft* job = new Ft();
    job->add(new FtTransaction(file, remoteDir));
    Progress progress;
    job->preCopy(&progress);
    progress.done = false;
    if (!progress.failed) job->copyTo(me, "127.0.0.1", ftPort, dir->cert, dir->key, &progress, nullptr);
    delete job;
    delete me;
    if (progress.failed) {
        fprintf(stderr, "transfer: %s\n", progress.error.c_str());
        return 1;
    }
    if (!progress.done) return fail("transfer", 28);
    printf("copied %s to %s (%lld bytes)\n", file, remoteDir, progress.bytes);

    Directory::dispose(dir);
    return 0;
}
