#include "filetransfer/qfs.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "filetransfer/unixqfs.h"

bool qfsUnchangedSince(const struct stat& now, const struct stat& then) {
    if ((now.st_mode & S_IFMT) != (then.st_mode & S_IFMT) || now.st_dev != then.st_dev ||
        now.st_ino != then.st_ino)
        return false;
    if (!S_ISREG(now.st_mode)) return true;
    return now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

CriticalBlock qfsLock;

void Qfs::addLock() {
    qfsLock.enter();
    _count++;
    qfsLock.exit();
}

void Qfs::dispose(Qfs* fs) {
    if (fs == NULL) return;
    qfsLock.enter();
    bool last = --fs->_count == 0;
    qfsLock.exit();
    if (last) delete fs;
}

void Qfs::dispose(QfsFile* file) { delete file; }

void QfsTop::release() {
    if (fd >= 0) close(fd);
    if (parentFd >= 0) close(parentFd);
    fd = parentFd = -1;
}

// A file system that offers paths only cannot keep a walk beneath its top: every step would resolve
// the path again, through whatever another user put there meanwhile. It is no job's source.
int Qfs::holdTop(const char* path, QfsTop* top) {
    top->release();
    top->path = path ? path : "";
    top->refusal = "its file system cannot hold it while the job reads it";
    errno = ENOTSUP;
    return -1;
}

int Qfs::lstatBeneath(const QfsTop&, const char*, struct stat*) {
    errno = ENOTSUP;
    return -1;
}

int Qfs::readLinkBeneath(const QfsTop&, const char*, char*, size_t) {
    errno = ENOTSUP;
    return -1;
}

int Qfs::opendirBeneath(const QfsTop&, const char*, const struct stat*, QfsDirectory**) {
    errno = ENOTSUP;
    return -1;
}

int Qfs::openBeneath(const QfsTop&, const char*, const struct stat*, QfsFile**, struct stat*) {
    errno = ENOTSUP;
    return -1;
}

int Qfs::resolveLinkBeneath(const QfsTop&, const char*, const char*, QfsLinkEnd*) {
    errno = ENOTSUP;
    return -1;
}

int Qfs::removeBeneath(const QfsTop&, const char*, const struct stat*) {
    errno = ENOTSUP;
    return -1;
}

Qfs* getNativeFileSystem() {
    // Made once whatever the threads; the process keeps a reference of its own so that holders
    // releasing theirs can never delete the instance this function goes on handing out.
    static Qfs* native = [] {
        Qfs* fs = new UnixQfs();
        fs->addLock();
        return fs;
    }();
    native->addLock();
    return native;
}
