#include "filetransfer/qfs.h"

#include "filetransfer/unixqfs.h"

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
