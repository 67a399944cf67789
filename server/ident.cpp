#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "directory/domain.h"
#include "runtime/event.h"
#include "runtime/log.h"
#include "runtime/plainfile.h"
#include "runtime/properties.h"
#include "runtime/qibrane_os.h"
#include "server/dirserv.h"
#include "server/ha.h"
#include "server/qibrane.h"

#define DOMLOG(level, ...) log(_debug_domain, level, 0, 0, __VA_ARGS__)

// ---------------------------------------------------------------- identification list

int (*Qibrane::_identSender)(X509* cert, EVP_PKEY* key, X509* serverCert, const char* domain,
                             const char* host, const char* port, int discover, const char* asset,
                             const char* agentHost, const char* agentPort, const char* ftPort,
                             const char* description, const char* agentId) = Domain::identify;

void Qibrane::addIdentList(int kind, char* value) {
    if (!value) return;
    std::string copy(value);
    char* save = nullptr;
    for (char* item = strtok_r(&copy[0], "; \t\n", &save); item; item = strtok_r(nullptr, "; \t\n", &save)) {
        char* parts[3] = {nullptr, nullptr, nullptr};
        int n = 0;
        char* save2 = nullptr;
        for (char* p = strtok_r(item, ", \t", &save2); p && n < 3; p = strtok_r(nullptr, ", \t", &save2))
            parts[n++] = p;
        if (n < 3) {
            log(0,
                "Error: expected domain,host,port to be specified in 'update' or 'discover' configuration");
            return;
        }
        _Identify* e = new _Identify();
        e->kind = kind == IDENT_DISCOVER ? 1 : 0;
        e->domain = strdup(parts[0]);
        e->host = strdup(parts[1]);
        e->port = strdup(parts[2]);
        CriticalSection cs(_identBlock);
        e->next = _identList;
        _identList = e;
    }
}

void Qibrane::freeIdentList() {
    CriticalSection cs(_identBlock);
    while (_identList) {
        _Identify* e = _identList;
        _identList = e->next;
        free(e->domain);
        free(e->host);
        free(e->port);
        delete e;
    }
}

void Qibrane::armIdentTimer(int ms) {
    _identLastDelayMs = ms;
    if (_identTimer) _identTimer->set(qibScaledMs(ms));
}

int Qibrane::identRateMs() {
    int rate = 120000;
    std::shared_ptr<const Properties> props = s_getQibraneProperties();
    if (props) props->intFromProperty("ident_rate", "qibrane.properties", false, rate, 120000);
    return rate < 1000 ? 1000 : rate;
}

int Qibrane::cutRetryMs(int cuts) {
    long long base = kCutRetryMs;
    for (int i = 1; i < cuts && base < kCutRetryMostMs; i++) base *= 2;
    if (base > kCutRetryMostMs) base = kCutRetryMostMs;
    // Agents cut by one flood do not all come back at the same moment.
    thread_local std::minstd_rand rng(std::random_device{}());
    return (int)(base / 2 + std::uniform_int_distribution<long long>(0, base / 2)(rng));
}

namespace {
// An identification that got no answer at all: its link could not be made, or was lost or closed
// before one came (Domain::identify), or none came in time. Not the server's word.
bool unanswered(int rc) { return rc == 11 || rc == 19; }
}  // namespace

void Qibrane::runIdent() {
    const char* asset = _discoverName && *_discoverName ? _discoverName : _hostname;
    const char* description = _discoverDescription ? _discoverDescription : "";
    int rate = identRateMs();
    DOMLOG(TRACE, "Domain: ident rate set to %d", rate);

    // The due entries are copied out under the lock and sent without it: an identification waits for
    // its server, and a lost connection must be able to mark entries meanwhile.
    struct Due {
        _Identify* entry;
        int kind;
        std::string domain, host, port;
        X509* serverCert;
    };
    std::vector<Due> due;
    bool pending = false;
    time_t now = time(NULL);
    long long nowMs = qib_monotonic_ms();
    // The nearest time an entry that waits (a refused call home, or failures waiting for the rate)
    // is due, -1 when none waits.
    long long waitLeft = -1;
    {
        CriticalSection cs(_identBlock);
        for (_Identify* e = _identList; e; e = e->next) {
            bool more = now - e->lastAttempt > rate / 1000 - 2;
            if (!e->done) pending = true;
            DOMLOG(DEBUG, "Domain: %s, done = %d, failures = %d, last = %d, more = %d", e->domain,
                   e->done ? 1 : 0, e->failures, (int)e->lastAttempt, more ? 1 : 0);
            if (e->done || e->sending) continue;
            if (e->notBeforeMs > nowMs) {
                long long left = e->notBeforeMs - nowMs;
                if (waitLeft < 0 || left < waitLeft) waitLeft = left;
                continue;
            }
            if (!(e->failures <= 2 || e->lastAttempt == 0 || more)) {
                // Due once the rate less 2 s has passed since its last attempt: the timer is armed
                // for then at the latest, so that no other wake-up pushes it further off.
                long long left = ((long long)e->lastAttempt + rate / 1000 - 2 - (long long)now + 1) * 1000;
                if (left < 0) left = 0;
                if (waitLeft < 0 || left < waitLeft) waitLeft = left;
                continue;
            }
            if (_serves && strcmp(e->domain, _serves) == 0) {
                log(0, "suppressed discover to same domain");
                e->failures = 3;
                continue;
            }
            X509* cert = findCert(e->domain);
            if (!cert) {
                log(0, "Cannot send discovery for domain, %s. No certificate is available", e->domain);
                e->failures = 3;
                continue;
            }
            e->lastAttempt = now;
            e->sending = true;
            due.push_back(Due{e, e->kind, e->domain, e->host, e->port, cert});
        }
    }
    bool quickRetry = false;
    // The nearest wait of an entry cut this pass, -1 for none.
    long long cutWait = -1;
    for (Due& d : due) {
        log(0, "Sending %s for domain, %s (host = %s, port = %s)", d.kind ? "Discover" : "Update",
            d.domain.c_str(), d.host.c_str(), d.port.c_str());
        int rc = _identSender(_agentCert, _agentKey, d.serverCert, d.domain.c_str(), d.host.c_str(),
                              d.port.c_str(), d.kind, asset, _dirPort, _ftPort, description, _agentPubKeyText,
                              _agentId);
        DOMLOG(DEBUG, "Domain: %s, return was = %d", d.domain.c_str(), rc);
        X509_free(d.serverCert);
        bool discovered = false;
        {
            CriticalSection cs(_identBlock);
            d.entry->sending = false;
            if (unanswered(rc)) {
                // Cut by the network or a crowd at the server: tried again soon, not counted as the
                // server turning it down.
                int wait = cutRetryMs(++d.entry->cuts);
                d.entry->notBeforeMs = qib_monotonic_ms() + wait;
                if (cutWait < 0 || wait < cutWait) cutWait = wait;
            } else if (rc != 0) {
                d.entry->cuts = 0;
                d.entry->failures++;
                if (d.entry->failures < 3) quickRetry = true;
            } else {
                d.entry->failures = 0;
                d.entry->cuts = 0;
                if (d.kind == 1) {
                    d.entry->done = true;
                    discovered = true;
                }
            }
        }
        if (discovered) completeDiscovery(d.entry);
    }
    if (pending) {
        int next = quickRetry ? 2000 : rate;
        if (waitLeft >= 0 && waitLeft + 5 < next) next = (int)waitLeft + 5;
        if (cutWait >= 0 && cutWait + 5 < next) next = (int)cutWait + 5;
        armIdentTimer(next);
    }
}

void Qibrane::completeDiscovery(_Identify* entry) {
    DOMLOG(INFO, "Domain: Starting directory services...");
    if (!entry->dirServ) {
        entry->dirServ = new DirServ(entry->host, entry->port);
        _dirServs.push_back(entry->dirServ);
    }
    entry->dirServ->fireTimer();
}

void Qibrane::fireDirServTimers() {
    {
        // Every check below arms again for what its proof has left; the nearest of those stands.
        CriticalSection cs(_dirServTimerLock);
        _dirServDue = 0;
    }
    for (DirServ* d : _dirServs) d->fireTimer();
}

void Qibrane::armDirServTimer(int ms) {
    CriticalSection cs(_dirServTimerLock);
    if (!_dirServTimer) return;
    long long due = qib_monotonic_ms() + ms;
    // An earlier deadline already set stands: the servers' checks re-arm for what is left. Set from
    // the timer's own pass, the timer is not scheduled until the pass ends, so the deadline decides.
    if (_dirServDue && _dirServDue <= due) return;
    _dirServDue = due;
    _dirServTimer->set(ms);
}

void Qibrane::notifyHostDisconnected(const char* host) {
    log(0, "Notify host disconnected: %s", host ? host : "null");
    if (!host) return;
    bool any = false;
    {
        CriticalSection cs(_identBlock);
        for (_Identify* e = _identList; e; e = e->next) {
            if (e->done && strcmp(e->host, host) == 0) {
                e->done = false;
                any = true;
            }
        }
    }
    (void)any;
    armIdentTimer(5);
}

void Qibrane::notifyCallHomeRefused(DirServ* d, int waitMs) {
    {
        CriticalSection cs(_identBlock);
        for (_Identify* e = _identList; e; e = e->next) {
            if (e->dirServ != d) continue;
            e->done = false;
            e->notBeforeMs = qib_monotonic_ms() + waitMs;
        }
    }
    armIdentTimer(waitMs + 5);
}

// ---------------------------------------------------------------- domain membership

namespace {

const char SERVER_MARKER[] = "OU=ServerCert/CN=";

// The domain a server certificate names, or "" when it is not one or the name could not be a file name.
std::string certDomain(X509* cert) {
    if (!cert) return "";
    char subject[1024];
    if (!X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject)) return "";
    const char* at = strstr(subject, SERVER_MARKER);
    if (!at) return "";
    std::string d(at + sizeof SERVER_MARKER - 1);
    if (d.empty() || d == "." || d == "..") return "";
    // The one-line form escapes control characters as "\\xx".
    for (char c : d)
        if (c == '/' || c == '\\' || (unsigned char)c < 0x20 || c == 0x7f) return "";
    return d;
}

std::string pemText(X509* cert) {
    std::string s;
    BIO* b = BIO_new(BIO_s_mem());
    if (b && PEM_write_bio_X509(b, cert) == 1) {
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        if (n > 0) s.assign(p, (size_t)n);
    }
    BIO_free(b);
    return s;
}

// The agent public key text, as lines of at most 131 characters, cut to 2047 characters.
void copyPublicKey(const char* install, char* out) {
    if (!out) return;
    out[0] = 0;
    std::string path = std::string(install) + "/security/agent-pub-key.pem";
    std::string why;
    FILE* f = openRegularForRead(path.c_str(), &why);
    if (!f) return;
    char line[132];
    size_t used = 0;
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        if (used + n > 2047) n = 2047 - used;
        memcpy(out + used, line, n);
        used += n;
        out[used] = 0;
        if (used >= 2047) break;
    }
    fclose(f);
}

void setError(char* errorOut, const char* text) {
    if (errorOut) snprintf(errorOut, 35, "%s", text);
}

}  // namespace

std::string Qibrane::domainOfServerCert(X509* cert) { return certDomain(cert); }

int Qibrane::addNewDomain(X509* serverCert, char* publicKeyOut, char* errorOut) {
    std::string domain = certDomain(serverCert);
    if (domain.empty()) {
        log(0, "Request to add domain ignored because of bad certificate");
        setError(errorOut, "Bad certificate");
        return 1;
    }
    log(0, "Request to add domain: %s", domain.c_str());
    std::string rel = "security/servers/" + domain + ".pem";
    std::string path = std::string(_installDir) + "/" + rel;
    std::string dir = std::string(_installDir) + "/security/servers";
    mkdir(dir.c_str(), 0755);
    // Written whole: a join cut short leaves only a temporary, which is never loaded.
    std::string pem = pemText(serverCert);
    if (pem.empty() || writeWholeFile(AT_FDCWD, path.c_str(), pem.data(), pem.size(), 0600) != 0) {
        log(errno, "Unable to write agent certificate");
        setError(errorOut, "Unable to write agent certificate");
        return 1;
    }
    PrimaryHaMgr::sendFile(rel.c_str(), 0600);
    log(0, "Important: new server certificate will be written for domain: %s\n", domain.c_str());
    loadServerCerts();
    copyPublicKey(_installDir, publicKeyOut);
    return 0;
}

int Qibrane::verifyDomain(X509* serverCert, char* publicKeyOut) {
    loadServerCerts();
    std::string domain = certDomain(serverCert);
    if (domain.empty()) {
        log(0, "Request to verify domain ignored because of bad certificate");
        return 1;
    }
    log(0, "Request to verify domain: %s", domain.c_str());
    std::string path = std::string(_installDir) + "/security/servers/" + domain + ".pem";
    std::string why;
    FILE* f = openRegularForRead(path.c_str(), &why);
    if (!f) {
        log(0, "Unable to find/read staged server certificate: %s",
            why.empty() ? "it is missing" : why.c_str());
        return 1;
    }
    X509* held = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!held) {
        log(0, "Unable to read server certificate");
        return 1;
    }
    bool same = X509_cmp(held, serverCert) == 0;
    X509_free(held);
    if (!same) {
        log(0, "Existing cert and cert being verified are different");
        return 1;
    }
    copyPublicKey(_installDir, publicKeyOut);
    return 0;
}

int Qibrane::removeDomain(X509* serverCert) {
    std::string domain = certDomain(serverCert);
    if (domain.empty()) {
        log(0, "Request to add remove certificate ignored because of bad certificate");
        return 1;
    }
    log(0, "Request to remove domain: %s", domain.c_str());
    std::string dir = std::string(_installDir) + "/security/servers";
    int dfd = openOwnDir(AT_FDCWD, dir.c_str());
    bool ok = dfd >= 0 || errno == ENOENT;
    if (dfd >= 0) {
        // The certificate, and what a join cut short left of it: the "<domain>.pem.tmpXXXXXX" of
        // earlier versions and the temporaries of ended processes.
        std::string whole = domain + ".pem";
        std::vector<std::string> names;
        if (DIR* d = fdopendir(dup(dfd))) {
            while (struct dirent* e = readdir(d)) {
                std::string n = e->d_name;
                bool legacy = n.size() == whole.size() + 10 && n.compare(0, whole.size(), whole) == 0 &&
                              n.compare(whole.size(), 4, ".tmp") == 0;
                if (n == whole || legacy) names.push_back(n);
            }
            closedir(d);
        }
        for (const std::string& n : names) {
            if (unlinkat(dfd, n.c_str(), 0) != 0 && errno != ENOENT) {
                log(errno, "Unable to remove %s/%s", dir.c_str(), n.c_str());
                ok = false;
            }
        }
        ::removeDeadTemporaries(dfd, ("." + whole + ".tmp-").c_str());
        if (syncDir(dfd) != 0) ok = false;
        close(dfd);
    } else if (!ok) {
        log(errno, "Unable to open %s", dir.c_str());
    }
    loadServerCerts();
    // The answer says whether the domain is still trusted, whatever file holds its certificate.
    X509* left = findCert(domain.c_str());
    if (left) {
        X509_free(left);
        log(0, "Error: domain %s is still trusted after its removal", domain.c_str());
        ok = false;
    }
    return ok ? 0 : 1;
}

int _domAuthUpdaterImpl(X509* cert) {
    char publicKey[2048];
    char error[64];
    return Qibrane::instance()->addNewDomain(cert, publicKey, error);
}
