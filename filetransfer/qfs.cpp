#include "filetransfer/qfs.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "filetransfer/unixqfs.h"

namespace {

std::string beneath(const char* top, const char* relative) {
    std::string p = top ? top : "";
    if (relative) p += std::string("/") + relative;
    return p;
}

bool sameEntry(const struct stat& a, const struct stat* walked) {
    return !walked || (a.st_dev == walked->st_dev && a.st_ino == walked->st_ino);
}

}  // namespace

bool qfsUnchangedSince(const struct stat& now, const struct stat& then) {
    if ((now.st_mode & S_IFMT) != (then.st_mode & S_IFMT) || now.st_dev != then.st_dev ||
        now.st_ino != then.st_ino)
        return false;
    if (!S_ISREG(now.st_mode)) return true;
    return now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

namespace {}  // namespace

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

// The defaults below serve file systems that modules register, which offer paths only: they check
// what a path names and then use it by name. UnixQfs, the host's own, walks by descriptor instead.
int Qfs::holdTop(const char* path, QfsTop* top) {
    top->release();
    top->path = path ? path : "";
    top->refusal.clear();
    return stat(top->path.c_str(), &top->st, false);
}

int Qfs::lstatBeneath(const QfsTop& top, const char* relative, struct stat* st) {
    std::string p = beneath(top.path.c_str(), relative);
    return relative ? lstat(p.c_str(), st, false) : stat(p.c_str(), st, false);
}

int Qfs::readLinkBeneath(const QfsTop& top, const char* relative, char* out, size_t len) {
    return readLink(beneath(top.path.c_str(), relative).c_str(), out, len, false);
}

int Qfs::opendirBeneath(const QfsTop& top, const char* relative, const struct stat* walked,
                        QfsDirectory** out) {
    struct stat st;
    if (lstatBeneath(top, relative, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode) || !sameEntry(st, walked)) {
        errno = ESTALE;
        return -1;
    }
    return opendir(beneath(top.path.c_str(), relative).c_str(), out, false);
}

int Qfs::openBeneath(const QfsTop& top, const char* relative, const struct stat* walked, QfsFile** out,
                     struct stat* st) {
    if (walked && !S_ISREG(walked->st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (lstatBeneath(top, relative, st) != 0) return -1;
    if (!S_ISREG(st->st_mode) || !sameEntry(*st, walked)) {
        errno = walked ? ESTALE : EINVAL;
        return -1;
    }
    return open(beneath(top.path.c_str(), relative).c_str(), out, O_RDONLY, 0, false);
}

int Qfs::removeBeneath(const QfsTop& top, const char* relative, const struct stat* expected) {
    struct stat st;
    if (lstatBeneath(top, relative, &st) != 0) return -1;
    if (expected && !qfsUnchangedSince(st, *expected)) {
        errno = ESTALE;
        return -1;
    }
    std::string p = beneath(top.path.c_str(), relative);
    if (!S_ISDIR(st.st_mode)) return unlink(p.c_str(), false);
    // removePath takes a whole tree: only an empty directory goes here.
    QfsDirectory* d = nullptr;
    if (opendir(p.c_str(), &d, false) != 0 || !d) return -1;
    bool empty = true;
    for (const char* n; empty && (n = d->readNext()) != nullptr;)
        if (strcmp(n, ".") != 0 && strcmp(n, "..") != 0) empty = false;
    delete d;
    if (!empty) {
        errno = ENOTEMPTY;
        return -1;
    }
    return removePath(p.c_str(), false);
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
