#include "server/fsspi.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/fileio.h"
#include "directory/future.h"
#include "runtime/direrror.h"
#include "runtime/message.h"
#include "server/dirserv.h"
#include "server/hostspi.h"
#include "server/qibrane.h"
#include "zem/any.h"

namespace {

// The value of an answer: the FileIo travels encoded, so that the value carries its type id.
Any* fileIoValue(FileIo* f) {
    Message m(1);
    m.writeObject(OBJ_FILEIO_ID, f);
    m.switchToRead();
    int ignored = 0;
    char* buf = nullptr;
    size_t len = 0;
    Any* v = m.readOpaqueObjectField(-1, &ignored, &buf, &len) == 0 ? Any::newEncoded(OBJ_FILEIO_ID, buf, len)
                                                                    : nullptr;
    delete f;
    return v;
}

FileIo* failure(int code) { return new FileIo(code, DirError::getErrorDescription(code)); }

// One piece of path from offset, read as p.
FileIo* readPiece(const Principal* p, const char* path, long long offset) {
    if (!Qibrane::instance()->isAuthentic(p)) return failure(23);
    int fd = -1;
    int rc = DirServ::openAsPrincipal(p, path, fd);
    if (rc != 0) return failure(rc);
    struct stat st;
    // Only plain files: a device or pipe has no size to report and may never end.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return failure(15);
    }
    char* data = nullptr;
    ssize_t n = 0;
    if (offset < st.st_size) {
        long long want = st.st_size - offset;
        if (want > FileSystemSPI::CHUNK) want = FileSystemSPI::CHUNK;
        data = (char*)malloc((size_t)want);
        do {
            n = pread(fd, data, (size_t)want, (off_t)offset);
        } while (n < 0 && errno == EINTR);
    }
    close(fd);
    if (n < 0) {
        free(data);
        return failure(15);
    }
    if (n == 0) {
        free(data);
        data = nullptr;
    }
    return new FileIo(st.st_size, 0, (int)n, data);
}

}  // namespace

FileSystemSPI::FileSystemSPI() { HostSPI::federate("filesystem", false, this); }

int FileSystemSPI::resolve(const Endpoint*, const Principal*, DirectoryObject* current,
                           const DirNameEntry* entry, DirectoryObject*& out) {
    out = nullptr;
    if (!entry || !entry->className) return 15;
    bool below =
        current && current->domainId && getDomainGuid() && strcmp(current->domainId, getDomainGuid()) == 0;
    if (!below) {
        if (strcmp(entry->className, "filesystem") != 0) return 15;
        out = new DirectoryObject(getDomainGuid(), nullptr);
        return 0;
    }
    // Below the file system each component names one file by its "name", whatever its class, as a
    // reader joins them. A name that is no single file name would not denote the file it reads as.
    const char* name = entry->getStringAttributeValue("name");
    if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 15;
    const Any* parent = current->objectId;
    std::string path =
        parent && parent->getType() == ANY_STRING && parent->getText() ? parent->getText() : "";
    path += "/";
    path += name;
    out = new DirectoryObject(getDomainGuid(), new Any(path.c_str()));
    return 0;
}

int FileSystemSPI::execute(const Principal* p, DirectoryObject*, const char* operation, Any** args,
                           FutureResult* result) {
    if (!operation || !result) return 24;
    if (strcmp(operation, "readBytes") != 0) return 21;
    const Any* path = args ? args[0] : nullptr;
    const Any* offset = path ? args[1] : nullptr;
    FileIo* f;
    if (!path || path->getType() != ANY_STRING || !path->getText() || !offset ||
        (offset->getType() != ANY_INT64 && offset->getType() != ANY_INT32))
        f = failure(24);
    else {
        long long at = offset->getType() == ANY_INT64 ? offset->getInt64() : offset->getInt32();
        f = at < 0 ? failure(24) : readPiece(p, path->getText(), at);
    }
    Any* v = fileIoValue(f);
    if (!v) return 14;
    delete result->value;
    result->value = v;
    result->makeComplete();
    return 0;
}
