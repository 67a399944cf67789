// Stands in for the server's Java side of high availability. "ha-role: primary" makes the primary
// manager and, for every standby that joined, replicates the trees named by "ha-tree" (install
// relative, comma separated) through the connection's sends, then a checkpoint; "ha-hold" names a
// file of which only the opening and the first piece are sent, the rest never (a primary dying
// mid-file). "ha-evil" lists names that lead out of a replica: every standby connection gets a
// removal of each, then an open, a piece and a close of the next one in turn (a failed open drops the
// connection). Writing a relative path into <install>/ha-resend sends that file once more.
// "ha-trust-any-agent: on" takes every agent key as known (a server posing as the primary).
// "ha-role: standby" makes the standby manager.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "directory/resolve.h"
#include "runtime/log.h"
#include "runtime/properties.h"
#include "server/ha.h"

namespace {

// The daemon asks about an agent key as PEM text without its final line end; the server's side
// compares keys as agents sent them, with it.
class KeyTrimmingMapper : public AssetMapper {
public:
    explicit KeyTrimmingMapper(AssetMapper* inner) : _inner(inner) {}
    Asset* getAsset(const char* id) override { return _inner->getAsset(id); }
    Endpoint* getEndpoint(const char* id) override { return _inner->getEndpoint(id); }
    bool isKnownAgentKey(const char* pem) override {
        return _inner->isKnownAgentKey(pem) ||
               (pem && _inner->isKnownAgentKey((std::string(pem) + "\n").c_str()));
    }

private:
    AssetMapper* _inner;
};
KeyTrimmingMapper* trimming = nullptr;

class TrustingMapper : public AssetMapper {
public:
    Asset* getAsset(const char*) override { return nullptr; }
    Endpoint* getEndpoint(const char*) override { return nullptr; }
    bool isKnownAgentKey(const char*) override { return true; }
};
bool trustAny = false;

std::vector<std::string> trees;
std::vector<std::string> evil;
size_t nextEvil = 0;
std::string hold;

std::vector<std::string> splitList(const char* text) {
    std::vector<std::string> out;
    std::string list = text ? text : "";
    for (size_t at = 0; at < list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        if (comma > at) out.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

void sendEvil(PrimaryHaConnection* c) {
    if (evil.empty()) return;
    for (const std::string& n : evil) c->sendRemove(n.c_str());
    const std::string& n = evil[nextEvil++ % evil.size()];
    c->sendOpenFile(n.c_str(), 3000, nextEvil > evil.size(), 0644, true);
    c->sendFileBytes(3000, 0, "evil", 4);
    c->sendCloseFile(3000);
    log(0, "testha: sent %s", n.c_str());
}

// Directories, then files, below rel (relative to the working directory, the install tree).
void replicateTree(PrimaryHaConnection* c, const std::string& rel) {
    struct stat st;
    if (stat(rel.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        c->sendFile(rel.c_str(), (int)(st.st_mode & 07777));
        return;
    }
    c->sendMkdir(rel.c_str(), (int)(st.st_mode & 07777));
    DIR* d = opendir(rel.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) replicateTree(c, rel + "/" + n);
}

long long nowMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

void sendHeld(PrimaryHaConnection* c) {
    int fd = open(hold.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    c->sendOpenFile(hold.c_str(), 1000, false, 0644, true);
    if (n > 0) c->sendFileBytes(1000, 0, buf, (int)n);
    log(0, "testha: held %s after its first piece", hold.c_str());
}

void* replicator(void*) {
    std::set<PrimaryHaConnection*> done;
    for (;;) {
        usleep(200000);
        // Kept so, whatever another module installs.
        static TrustingMapper* trusting = new TrustingMapper();
        if (trustAny && assetMapper != trusting) assetMapper = trusting;
        if (!trustAny && assetMapper && !trimming) assetMapper = trimming = new KeyTrimmingMapper(assetMapper);
        PrimaryHaMgr* m = primaryMgr;
        if (!m) continue;
        std::set<PrimaryHaConnection*> now;
        {
            CriticalSection cs(m->block);
            for (PrimaryHaConnection* c = m->head; c; c = c->next) {
                now.insert(c);
                if (done.count(c)) continue;
                for (const std::string& t : trees) replicateTree(c, t);
                long long ms = nowMs();
                c->sendTimestamp(ms);
                log(0, "testha: replicated, checkpoint %lld", ms);
                if (!hold.empty()) sendHeld(c);
                sendEvil(c);
            }
        }
        done = now;
        char path[1024] = {0};
        FILE* f = fopen("ha-resend", "r");
        if (f) {
            if (fgets(path, sizeof path, f)) path[strcspn(path, "\n")] = 0;
            fclose(f);
            unlink("ha-resend");
            struct stat st;
            if (path[0] && stat(path, &st) == 0) {
                PrimaryHaMgr::sendFile(path, (int)(st.st_mode & 07777));
                m->sendTimestamp(nowMs());
                log(0, "testha: resent %s", path);
            }
        }
    }
    return nullptr;
}

}  // namespace

extern "C" void moduleMain(Properties* p) {
    const char* role = p ? p->getProperty("ha-role") : nullptr;
    if (role && strcmp(role, "standby") == 0) {
        new StandbyHaMgr();
        log(0, "testha: standby manager made");
        return;
    }
    if (!role || strcmp(role, "primary") != 0) return;
    trees = splitList(p->getProperty("ha-tree"));
    evil = splitList(p->getProperty("ha-evil"));
    const char* h = p->getProperty("ha-hold");
    hold = h ? h : "";
    const char* t = p->getProperty("ha-trust-any-agent");
    trustAny = t && strcmp(t, "on") == 0;
    new PrimaryHaMgr();
    pthread_t th;
    pthread_create(&th, nullptr, replicator, nullptr);
    pthread_detach(th);
    log(0, "testha: primary manager made");
}
