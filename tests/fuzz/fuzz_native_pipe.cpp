// The native helper pipes at both ends. Input: a mode byte, then
//  - mode bit 0 set (helper side): the bytes of the request pipe, served by the helper's loop
//    against a provider that answers every call;
//  - otherwise (daemon side): an operation byte (resolve, search, execute, get attributes, get ACL,
//    list), a reply type byte and the reply's payload after its request id. The daemon makes the
//    call on a thread of its own; the reply is framed with the id the call asked under (or, with
//    mode bit 1, the bytes go into the reply pipe as they are) and read through the pump's step.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/principal.h"
#include "server/nativespi.h"
#include "tests/fuzz/fuzz_daemon.h"
#include "zem/any.h"

namespace {

// Answers every call with a small well-formed result.
class AnsweringSPI : public DirectorySPI {
public:
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, const DirNameEntry*,
                DirectoryObject*& out) override {
        out = new DirectoryObject("H", new Any("host-1"));
        return 0;
    }
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, const DirNameEntry*, char*,
               DirectoryEnumeration* out) override {
        out->append(new DirNameEntry("file", "name", "a"), nullptr, nullptr);
        return 0;
    }
    int execute(const Principal*, DirectoryObject*, const char*, Any**, FutureResult* r) override {
        r->value = new Any(1);
        r->makeComplete();
        return 0;
    }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*& out) override {
        out = new Attributes();
        out->setAttribute("size", 10);
        return 0;
    }
    int getAcl(const Principal*, DirectoryObject*, Acl*& out) override {
        out = new Acl("u:r");
        return 0;
    }
};

void helperSide(const uint8_t* data, size_t size) {
    static AnsweringSPI* spi = new AnsweringSPI();
    static int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The pipe holds 64 KiB; longer inputs are cut.
    size_t n = size > 60000 ? 60000 : size;
    bool written = n == 0 || write(fds[1], data, n) == (ssize_t)n;
    close(fds[1]);
    if (written) NativeHelper::serve(spi, fds[0], sink);
    close(fds[0]);
}

// Reads one whole request frame from fd: its type and request id.
bool readRequest(int fd, long long& id) {
    uint32_t len = 0;
    if (read(fd, &len, 4) != 4 || len > 1 << 20) return false;
    std::string body(len, 0);
    size_t got = 0;
    while (got < len) {
        ssize_t r = read(fd, &body[got], len - got);
        if (r <= 0) return false;
        got += (size_t)r;
    }
    Message m;
    size_t left = body.size();
    if (m.read((const unsigned char*)body.data(), left) != 1) return false;
    return m.readInt64(id) == 0;
}

void daemonSide(const uint8_t* data, size_t size, bool raw) {
    if (size < 2) return;
    int op = data[0] % 6;
    int replyType = data[1];
    int req[2], rep[2];
    if (pipe2(req, O_CLOEXEC) != 0) return;
    if (pipe2(rep, O_CLOEXEC) != 0) {
        close(req[0]);
        close(req[1]);
        return;
    }
    NativeHelper* h = new NativeHelper("fuzz", "user", "svc", 0, req[1], rep[0]);
    std::thread caller([h, op] {
        Principal p("1`user,", "dom1", "sig", 1);
        DirectoryObject o("H", new Any("host-1"));
        DirNameEntry entry("file", "name", "a");
        switch (op) {
            case 0: {
                DirectoryObject* out = nullptr;
                h->resolve(nullptr, &p, &o, &entry, out);
                delete out;
                break;
            }
            case 1: {
                DirectoryEnumeration out;
                h->search(nullptr, &p, nullptr, &o, &entry, nullptr, &out);
                break;
            }
            case 2: {
                Any* args[] = {new Any(3), nullptr};
                FutureResult* r = new FutureResult(nullptr);
                h->execute(&p, &o, "run", args, r);
                FutureResult::destroy(r);
                delete args[0];
                break;
            }
            case 3: {
                Attributes* out = nullptr;
                h->getAttributes(&p, &o, out);
                delete out;
                break;
            }
            case 4: {
                Acl* out = nullptr;
                h->getAcl(&p, &o, out);
                delete out;
                break;
            }
            default: {
                ClassEnumeration out;
                h->list(&p, &o, &out);
                break;
            }
        }
    });
    long long id = 0;
    bool asked = readRequest(req[0], id);
    if (asked && raw) {
        size_t n = size - 1 > 60000 ? 60000 : size - 1;
        if (write(rep[1], data + 1, n) != (ssize_t)n) asked = false;
    } else if (asked) {
        Message r(replyType);
        r.writeInt64(id);
        r.appendBytes(data + 2, size - 2 > 60000 ? 60000 : size - 2);
        asked = NativeHelper::reply(rep[1], &r) == 0;
    }
    close(rep[1]);
    // What the pump does while the pipe is readable, until the end of the pipe.
    while (asked && h->dataAvailable() == 0) {
    }
    // A call still waiting (its reply never came) ends as when the helper dies.
    h->markDead();
    caller.join();
    delete h;
    close(req[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzd::daemon();
    if (size < 1) return 0;
    if (data[0] & 1)
        helperSide(data + 1, size - 1);
    else
        daemonSide(data + 1, size - 1, data[0] & 2);
    return 0;
}
