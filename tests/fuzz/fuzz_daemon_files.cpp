// The files the daemon reads back: the control-point store and the standby's standby.data. The
// first byte picks the file (bit 0 set: standby.data), the rest is its content. A store that loads
// must save and load again to the same text.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "tests/fuzz/fuzz_daemon.h"

namespace {

std::string readAll(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// The store as it saves now: its file after a save.
std::string saved(Qibrane* q, const std::string& path) {
    CriticalSection cs(q->_controlPointLock);
    if (!q->_controlPoints || q->_controlPoints->save() != 0) return "<unsaved>";
    return readAll(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Qibrane* q = fuzzd::daemon();
    static std::string store = std::string(q->installDir()) + "/controlpoints";
    if (size < 1) return 0;
    std::string content((const char*)data + 1, size - 1);
    if (data[0] & 1) {
        StandbyHaMgr* s = fuzzd::standby();
        fuzzd::writeFile(std::string(s->replicaDir) + "/standby.data", content);
        s->readCheckpoint();
        return 0;
    }
    fuzzd::writeFile(store, content);
    q->loadControlPoints();
    std::string first = saved(q, store);
    q->loadControlPoints();
    std::string second = saved(q, store);
    if (first != second) {
        fprintf(stderr, "control points changed between two saves:\n%s\n---\n%s\n", first.c_str(),
                second.c_str());
        abort();
    }
    unlink(store.c_str());
    unlink((store + ".bad").c_str());
    return 0;
}
