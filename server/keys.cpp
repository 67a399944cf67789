// Agent identity, the agent and server key pairs with their certificates, and the trust in the
// certificates of domain servers.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <string>

#include "directory/domain.h"
#include "directory/principal.h"
#include "directory/resolve.h"
#include "runtime/guid_mac.h"
#include "runtime/log.h"
#include "runtime/plainfile.h"
#include "runtime/sem.h"
#include "server/lpc.h"
#include "server/qibrane.h"

extern CriticalBlock _storeReload;

namespace {

const long kCertLifetime = 788400000L;  // 25 years of 365 days

std::string secPath(const char* install, const std::string& rel) {
    return std::string(install) + "/security/" + rel;
}

void fatal(const char* text) {
    log(0, "%s", text);
    // Also for a watchdog that says why its child ended at its start.
    fprintf(stderr, "\nError: %s; see the log.\n", text);
    exit(1);
}

// A file that could not be written, with the write's errno (0: no reason known): said where the
// starter sees it too, since a full disk keeps it out of the log.
void fatalWrite(const char* text, const std::string& path, int e) {
    if (e == 0) fatal(text);
    char et[256];
    s_strerror(e, et, sizeof et);
    log(0, "%s %s: %s", text, path.c_str(), et);
    fprintf(stderr, "\nError: %s %s: %s\n", text, path.c_str(), et);
    exit(1);
}

// A key or certificate file is read whole; anything larger is not one the daemon wrote.
const size_t kPemFileMax = 65536;

// The PEM text emit writes, as the whole of p: a crash leaves the old file or none, never a part.
// Private keys pass through a buffer that is cleared when it is freed.
template <typename Emit>
bool writePem(const std::string& p, mode_t mode, bool secret, Emit emit) {
    BIO* b = BIO_new(secret ? BIO_s_secmem() : BIO_s_mem());
    bool ok = b && emit(b) == 1;
    char* data = nullptr;
    long n = ok ? BIO_get_mem_data(b, &data) : 0;
    // The write's own errno is kept for whoever says why (a full disk, say); 0 for a failed encoding.
    int e = 0;
    if (ok && n > 0 && writeWholeFile(AT_FDCWD, p.c_str(), data, (size_t)n, mode) != 0) {
        e = errno;
        ok = false;
    }
    ok = ok && n > 0;
    BIO_free(b);
    errno = e;
    return ok;
}

bool writePrivateKey(const std::string& p, EVP_PKEY* key) {
    return writePem(p, 0400, true,
                    [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, NULL, NULL, 0, NULL, NULL); });
}

bool writePublicKey(const std::string& p, EVP_PKEY* key) {
    return writePem(p, 0444, false, [&](BIO* b) { return PEM_write_bio_PUBKEY(b, key); });
}

bool writeCert(const std::string& p, X509* cert, mode_t mode) {
    return writePem(p, mode, false, [&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

// What a key or certificate file held. Missing, and damaged (refused as not a regular file, a link at
// its name, or text that does not parse), are said by the file itself. An error that may pass (out of
// descriptors or memory, a failed read) says nothing of it, and neither does a way to it that is
// refused (a link on the way another user may have put there): unreadable.
enum PemState { kPemRead, kPemMissing, kPemPassing, kPemDamaged, kPemUnreadable };
enum PemKind { kPemCert, kPemPrivateKey, kPemPublicKey };

struct PemFile {
    PemState state = kPemMissing;
    int err = 0;  // of a read that failed
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::string text;  // the file as read; kept for a public key only
    std::string why;   // of an unreadable one
    PemFile() = default;
    PemFile(const PemFile&) = delete;
    PemFile& operator=(const PemFile&) = delete;
    ~PemFile() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    X509* takeCert() {
        X509* c = cert;
        cert = nullptr;
        return c;
    }
    EVP_PKEY* takeKey() {
        EVP_PKEY* k = key;
        key = nullptr;
        return k;
    }
};

// Reads a key or certificate file whole, through the same trusted open as every file of the folders
// the lock user may write, and parses it as kind.
void readPem(const std::string& p, PemKind kind, PemFile* out) {
    std::string why;
    FILE* f = openRegularForRead(p.c_str(), &why);
    if (!f) {
        int e = errno;
        out->err = e;
        if (e == ENOENT) {
            out->state = kPemMissing;
        } else if (Qibrane::passingErrno(e)) {
            out->state = kPemPassing;
        } else if (e == EINVAL || e == ELOOP || e == ENXIO || e == EISDIR || e == EOPNOTSUPP) {
            log(0, "Warning: %s is not read: %s", p.c_str(), why.c_str());
            out->state = kPemDamaged;
        } else {
            out->why = why;
            out->state = kPemUnreadable;
        }
        return;
    }
    // Cleared when freed: it may hold a private key.
    std::string buf(kPemFileMax + 1, '\0');
    size_t n = fread(&buf[0], 1, buf.size(), f);
    int e = ferror(f) ? (errno ? errno : EIO) : 0;
    fclose(f);
    if (e != 0) {
        OPENSSL_cleanse(&buf[0], buf.size());
        out->err = e;
        out->state = Qibrane::passingErrno(e) ? kPemPassing : kPemDamaged;
        if (out->state == kPemDamaged) log(e, "Warning: unable to read %s", p.c_str());
        return;
    }
    BIO* b = n <= kPemFileMax ? BIO_new_mem_buf(buf.data(), (int)n) : nullptr;
    ERR_clear_error();
    if (b && kind == kPemCert) out->cert = PEM_read_bio_X509(b, NULL, NULL, NULL);
    if (b && kind == kPemPrivateKey) out->key = PEM_read_bio_PrivateKey(b, NULL, NULL, NULL);
    if (b && kind == kPemPublicKey) out->key = PEM_read_bio_PUBKEY(b, NULL, NULL, NULL);
    bool parsed = out->cert || out->key;
    bool noMemory = n <= kPemFileMax && (!b || ERR_GET_REASON(ERR_peek_last_error()) == ERR_R_MALLOC_FAILURE);
    BIO_free(b);
    if (parsed && kind == kPemPublicKey) out->text.assign(buf.data(), n);
    OPENSSL_cleanse(&buf[0], buf.size());
    ERR_clear_error();
    out->state = parsed ? kPemRead : noMemory ? kPemPassing : kPemDamaged;
    if (noMemory && !parsed) out->err = ENOMEM;
}

X509* readCert(const std::string& p) {
    PemFile f;
    readPem(p, kPemCert, &f);
    return f.takeCert();
}

EVP_PKEY* readKey(const std::string& p) {
    PemFile f;
    readPem(p, kPemPrivateKey, &f);
    return f.takeKey();
}

// An id as makeGuid makes it: 36 characters, dashes after the 8th, 12th, 16th and 20th digit, each
// digit a hexadecimal one or the letter g-v that stands for it.
bool wellFormedId(const char* id) {
    if (!id || strlen(id) != 36) return false;
    for (int i = 0; i < 36; i++) {
        char c = id[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'))) return false;
    }
    return true;
}

// The agent id the certificate carries, or "" when it carries no well-formed one.
std::string certAgentId(X509* cert) {
    char* text = cert ? certExtensionText(cert, "1.1.1.3") : nullptr;
    std::string id = wellFormedId(text) ? text : "";
    free(text);
    return id;
}

// The agent id of security/agent-cert.pem under the install directory dfd, read as a plain file of its
// own (never through a link); "" when there is no sound certificate with one.
std::string installedCertId(int dfd) {
    int sfd = openat(dfd, "security", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sfd < 0) return "";
    std::string buf(kPemFileMax, '\0');
    ssize_t n = readPlainFile(sfd, "agent-cert.pem", &buf[0], buf.size());
    close(sfd);
    if (n <= 0) return "";
    X509* cert = Qibrane::certFromPem(buf.data(), (size_t)n);
    std::string id = certAgentId(cert);
    X509_free(cert);
    return id;
}

// A file of a key set that was once complete, and may have been handed out, is gone or damaged:
// making a new set would silently change who this daemon is, so the start stops and says why.
[[noreturn]] void stopForDamagedSet(const std::string& damaged, const std::string& whole, const char* what) {
    log(0, "Error: %s is missing or damaged, while %s, %s, is whole and may have been handed out",
        damaged.c_str(), whole.c_str(), what);
    log(0, "Qibrane cannot start until the file is restored, or the whole set is removed to make a new one");
    fprintf(stderr, "\nError: %s is missing or damaged; see the log.\n", damaged.c_str());
    // Ends at once with the code the watchdog does not restart on; the lines above are flushed already.
    _exit(Qibrane::kExitRefused);
}

// A key or certificate that could not be read says nothing of the file: new keys would give this
// daemon another identity. The start stops, to be made again when the reason may pass.
void stopIfUnreadable(const PemFile& f, const std::string& p) {
    if (f.state == kPemPassing) Qibrane::stopForUnreadable(p.c_str(), f.err);
    if (f.state != kPemUnreadable) return;
    log(f.err, "Error: unable to read %s: %s", p.c_str(), f.why.c_str());
    log(0, "Qibrane cannot start until it can be read");
    fprintf(stderr, "\nError: Unable to read %s: %s\n", p.c_str(), f.why.c_str());
    fflush(NULL);
    exit(Qibrane::kExitRefused);
}

// The agent-id extension: a DER UTF8String under object identifier 1.1.1.3, not critical.
bool addAgentIdExtension(X509* cert, const char* agentId) {
    ASN1_OBJECT* obj = OBJ_txt2obj("1.1.1.3", 1);
    ASN1_UTF8STRING* s = ASN1_UTF8STRING_new();
    ASN1_OCTET_STRING* der = ASN1_OCTET_STRING_new();
    bool ok = false;
    if (obj && s && der && ASN1_STRING_set(s, agentId, (int)strlen(agentId))) {
        unsigned char* buf = nullptr;
        int n = i2d_ASN1_UTF8STRING(s, &buf);
        if (n > 0 && ASN1_OCTET_STRING_set(der, buf, n)) {
            X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(NULL, obj, 0, der);
            if (ext) {
                ok = X509_add_ext(cert, ext, -1) == 1;
                X509_EXTENSION_free(ext);
            }
        }
        OPENSSL_free(buf);
    }
    ASN1_OBJECT_free(obj);
    ASN1_UTF8STRING_free(s);
    ASN1_OCTET_STRING_free(der);
    return ok;
}

// A self-signed certificate "/O=DrelSoftware/OU=<ou>/CN=<cn>": the agent's (with its id) or a
// domain's CA. NULL after the log lines when the name cannot be used.
X509* buildCertificate(EVP_PKEY* key, const char* ou, const char* cn, const char* agentId) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), (long)time(NULL));
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), kCertLifetime);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_NAME_new();
    bool ok = X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, (const unsigned char*)"DrelSoftware", -1,
                                         -1, 0) &&
              X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8, (const unsigned char*)ou, -1, -1, 0) &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, (const unsigned char*)cn, -1, -1, 0);
    if (!ok) {
        log(0, "Invalid certificate name: /O=DrelSoftware/OU=%s/CN=%s\n", ou, cn);
        log(0, "Contact technical support\n");
        X509_NAME_free(name);
        X509_free(cert);
        return nullptr;
    }
    X509_set_subject_name(cert, name);
    X509_set_issuer_name(cert, name);
    X509_NAME_free(name);
    if (agentId) {
        ok = addAgentIdExtension(cert, agentId);
    } else {
        ok = Qibrane::addCertExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
    }
    if (!ok || X509_sign(cert, key, EVP_sha384()) <= 0) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

bool isMd5Signed(const X509* cert) { return X509_get_signature_nid(cert) == NID_md5WithRSAEncryption; }

// Base64 in lines of 64 characters, without the final line end; the caller frees it.
char* base64Lines(const unsigned char* data, int len) {
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    BIO_push(b64, mem);
    BIO_write(b64, data, len);
    (void)BIO_flush(b64);
    char* p = nullptr;
    long n = BIO_get_mem_data(mem, &p);
    while (n > 0 && p[n - 1] == '\n') n--;
    char* out = (char*)malloc(n + 1);
    memcpy(out, p, n);
    out[n] = 0;
    BIO_free_all(b64);
    return out;
}

int certCallback(int ok, X509_STORE_CTX* ctx) {
    if (ok) return ok;
    X509* cur = X509_STORE_CTX_get_current_cert(ctx);
    char subject[512];
    if (cur)
        X509_NAME_oneline(X509_get_subject_name(cur), subject, sizeof subject);
    else
        snprintf(subject, sizeof subject, "<NA>");
    int err = X509_STORE_CTX_get_error(ctx);
    log(0, "Validation error: Depth %d, Subject: %s, Error: (%d) %s", X509_STORE_CTX_get_error_depth(ctx),
        subject, err, X509_verify_cert_error_string(err));
    return err == X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION;
}

bool verifyAgainst(X509_STORE* store, const X509* cert) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = ctx && X509_STORE_CTX_init(ctx, store, (X509*)cert, NULL) == 1 && X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    return ok;
}

}  // namespace

int _cert_callback(int ok, X509_STORE_CTX* ctx) { return certCallback(ok, ctx); }

// ---------------------------------------------------------------- agent id and keys

void Qibrane::stopForUnreadable(const char* path, int e) {
    log(e, "Error: unable to read %s; Qibrane stops and may be started again", path);
    fprintf(stderr, "\nError: Unable to read %s: %s\n", path, strerror(e));
    fflush(NULL);
    exit(kExitPassing);
}

void Qibrane::createOrLoadId() {
    // The install directory may belong to the lock user while this runs as root: the id is never read
    // through a link or from a FIFO, and a new one replaces the name whole.
    std::string p = std::string(_installDir) + "/qibrane.id";
    // The install directory itself is named by root's configuration; only what is in it may be planted.
    int dfd = open(_installDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 && passingErrno(errno)) stopForUnreadable(_installDir, errno);
    if (dfd < 0) {
        log(errno, "Warning: unable to open %s", _installDir);
        return;
    }
    char held[sizeof _agentId];
    ssize_t n = readPlainFile(dfd, "qibrane.id", held, sizeof held);
    if (n >= 0 && wellFormedId(held)) {
        snprintf(_agentId, sizeof _agentId, "%s", held);
        close(dfd);
        return;
    }
    // Out of descriptors or a read that failed for a moment says nothing of the file: a new id
    // would replace a good one.
    if (n < 0 && passingErrno(errno)) stopForUnreadable(p.c_str(), errno);
    struct stat st;
    int readErr = errno;
    bool found = false;
    if (n < 0 && readErr != ENOENT) {
        // Only an id that is truly gone is made anew: what cannot even be looked at may be a good one.
        found = fstatat(dfd, "qibrane.id", &st, AT_SYMLINK_NOFOLLOW) == 0;
        int statErr = errno;
        if (!found && statErr != ENOENT) {
            if (passingErrno(statErr)) stopForUnreadable(p.c_str(), statErr);
            log(readErr, "Error: unable to read %s", p.c_str());
            log(0, "Qibrane cannot start until it can be read");
            fprintf(stderr, "\nError: Unable to read %s: %s\n", p.c_str(), strerror(readErr));
            exit(kExitRefused);
        }
    }
    // A file of its own that cannot be read (its mode, say) is said as that.
    if (found && S_ISREG(st.st_mode) && readErr != ELOOP && readErr != EINVAL) {
        log(readErr, "Error: unable to read %s", p.c_str());
        log(0, "Qibrane cannot start until it can be read");
        fprintf(stderr, "\nError: Unable to read %s: %s\n", p.c_str(), strerror(readErr));
        exit(kExitRefused);
    }
    if (found) {
        char kb[64];
        const char* kind = entryKind(&st, kb, sizeof kb);
        log(0, "Error: %s is %s, not a file of its own; it is not read", p.c_str(), kind);
        log(0, "Qibrane cannot start until it is removed");
        fprintf(stderr, "\nError: %s is %s, not a file of its own.\n", p.c_str(), kind);
        exit(kExitRefused);
    }
    // The agent certificate carries the id this daemon has shown to others; it wins over a new one.
    // Without a sound one no id has been handed out, and a new one is as good as a lost one.
    std::string fromCert = installedCertId(dfd);
    if (!fromCert.empty())
        log(0, "Warning: %s %s; the id of the agent certificate is kept", p.c_str(),
            n >= 0 ? "holds no valid agent id" : "is missing");
    else if (n >= 0)
        log(0, "Warning: %s holds no valid agent id, and no agent certificate carries one; a new id is made",
            p.c_str());
    if (!fromCert.empty()) {
        snprintf(_agentId, sizeof _agentId, "%s", fromCert.c_str());
    } else {
        char* guid = makeGuid();
        snprintf(_agentId, sizeof _agentId, "%s", guid ? guid : "");
        if (guid) freeGuid(guid);
    }
    if (writeWholeFile(dfd, "qibrane.id", _agentId, strlen(_agentId), 0644) != 0)
        log(errno, "Warning: unable to write %s", p.c_str());
    close(dfd);
}

void Qibrane::checkAgentKeys() {
    std::string sec = std::string(_installDir) + "/security";
    bool forced = false;
    if (access(sec.c_str(), R_OK) != 0) {
        if (mkdir(sec.c_str(), 0700) != 0) {
            char et[256];
            s_strerror(errno, et, sizeof et);
            log(errno, "Unable to create 'security' directory: %s", et);
            fprintf(stderr, "\nError: Unable to create %s: %s\n", sec.c_str(), et);
            exit(1);
        }
        forced = true;
    }
    struct Dir {
        std::string path;
        const char* ownerText;
        const char* modeText;
    };
    const Dir dirs[] = {
        {sec, "Unable to set ownership of 'security' directory: %s",
         "Unable to set permissions of 'security' directory: %s"},
        {sec + "/servers", "Unable to set ownership of 'security/servers' directory: %s",
         "Unable to set permissions of 'security/servers' directory: %s"},
    };
    mkdir(dirs[1].path.c_str(), 0700);
    if (_lockUser[0] == 0 && !_noSetRoot) {
        for (const Dir& d : dirs) {
            char et[256];
            if (chown(d.path.c_str(), 0, 0) != 0) log(errno, d.ownerText, s_strerror(errno, et, sizeof et));
            if (chmod(d.path.c_str(), 0700) != 0) log(errno, d.modeText, s_strerror(errno, et, sizeof et));
        }
    }

    std::string certPath = sec + "/agent-cert.pem";
    std::string privPath = sec + "/agent-priv-key.pem";
    std::string pubPath = sec + "/agent-pub-key.pem";
    bool upgrading = false;
    for (;;) {
        // The certificate is written last and is what carries the id to others: without a sound one
        // the set is what an unfinished first start left, and is made again whole.
        bool make = forced;
        if (!make) {
            PemFile cert;
            readPem(certPath, kPemCert, &cert);
            stopIfUnreadable(cert, certPath);
            bool certSound = cert.state == kPemRead && !certAgentId(cert.cert).empty();
            if (!certSound) {
                make = true;
                if (access(certPath.c_str(), F_OK) == 0 || access(privPath.c_str(), F_OK) == 0 ||
                    access(pubPath.c_str(), F_OK) == 0)
                    log(0, "Warning: the agent keys in %s were never completed; they are made again",
                        sec.c_str());
            } else {
                PemFile key, pub;
                readPem(privPath, kPemPrivateKey, &key);
                stopIfUnreadable(key, privPath);
                if (key.state != kPemRead || X509_check_private_key(cert.cert, key.key) != 1)
                    stopForDamagedSet(privPath, certPath, "the agent certificate");
                readPem(pubPath, kPemPublicKey, &pub);
                stopIfUnreadable(pub, pubPath);
                if (pub.state != kPemRead) stopForDamagedSet(pubPath, certPath, "the agent certificate");
            }
        }
        if (make) {
            if (!upgrading) log(0, "Agent keys don't exist.  Must create them...");
            EVP_PKEY* key = EVP_RSA_gen(4096);
            if (!key) fatal("Unable to generate big number for keys");
            if (!writePrivateKey(privPath, key)) fatalWrite("Unable to write private RSA key", privPath, errno);
            if (!writePublicKey(pubPath, key)) fatalWrite("Unable to write public RSA key", pubPath, errno);
            X509* cert = buildCertificate(key, "AgentCert", _agentId, _agentId);
            if (!cert || !writeCert(certPath, cert, 0444)) fatal("Unable to write agent certificate");
            X509_free(cert);
            EVP_PKEY_free(key);
            log(0, "Agent Keys Created");
            forced = false;
        }
        PemFile cert, key, pub;
        readPem(certPath, kPemCert, &cert);
        stopIfUnreadable(cert, certPath);
        readPem(privPath, kPemPrivateKey, &key);
        stopIfUnreadable(key, privPath);
        if (cert.state != kPemRead || key.state != kPemRead) fatal("Unable to load agent keys");
        readPem(pubPath, kPemPublicKey, &pub);
        stopIfUnreadable(pub, pubPath);
        if (pub.state != kPemRead) fatal("Unable to read agent's pub key");
        _agentCert = cert.takeCert();
        _agentKey = key.takeKey();
        free(_agentPubKeyText);
        _agentPubKeyText = strdup(pub.text.c_str());

        if (!isMd5Signed(_agentCert)) break;
        log(0, "Important: The agent keys are not secure enough. Qibrane will upgrade them.");
        X509_free(_agentCert);
        EVP_PKEY_free(_agentKey);
        _agentCert = nullptr;
        _agentKey = nullptr;
        unlink(certPath.c_str());
        unlink(privPath.c_str());
        unlink(pubPath.c_str());
        upgrading = true;
    }
}

// ---------------------------------------------------------------- server keys

void Qibrane::checkServerKeys() {
    std::string d = _serves ? _serves : "";
    std::string cert = secPath(_installDir, d + "-cert.pem");
    std::string key = secPath(_installDir, d + "-priv-key.pem");
    // The certificate is written after its key: without one that parses the pair was never complete.
    PemFile heldFile, heldKeyFile;
    readPem(cert, kPemCert, &heldFile);
    stopIfUnreadable(heldFile, cert);
    if (heldFile.state == kPemRead) {
        readPem(key, kPemPrivateKey, &heldKeyFile);
        stopIfUnreadable(heldKeyFile, key);
    }
    X509* held = heldFile.takeCert();
    EVP_PKEY* heldKey = heldKeyFile.takeKey();
    if (!held) {
        log(0, "Server keys don't exist!  They will be created....");
        EVP_PKEY_free(heldKey);
        buildServerKeys();
        return;
    }
    if (!heldKey || X509_check_private_key(held, heldKey) != 1)
        stopForDamagedSet(key, cert, "the certificate of the domain");
    EVP_PKEY_free(heldKey);
    std::string copy = secPath(_installDir, "servers/" + d + ".pem");
    X509* copied = readCert(copy);
    if (!copied && !writeCert(copy, held, 0664))
        log(errno, "Warning: unable to fully write server certificate");
    X509_free(copied);
    X509_free(held);
}

void Qibrane::buildServerKeys() {
    std::string d = _serves ? _serves : "";
    std::string certPath = secPath(_installDir, d + "-cert.pem");
    std::string keyPath = secPath(_installDir, d + "-priv-key.pem");
    EVP_PKEY* key = EVP_RSA_gen(4096);
    if (!key) fatal("Unable to generate RSA keys");
    if (!writePrivateKey(keyPath, key)) fatalWrite("Unable to write private RSA key", keyPath, errno);
    X509* cert = buildCertificate(key, "ServerCert", d.c_str(), nullptr);
    if (!cert) exit(1);
    std::string copy = secPath(_installDir, "servers/" + d + ".pem");
    if (!writeCert(certPath, cert, 0444) || !writeCert(copy, cert, 0664))
        fatal("Unable to write server certificate");
    X509_free(cert);
    EVP_PKEY_free(key);
    log(0, "Server Key/Cert Created");
}

void Qibrane::readOldServerKeys() {
    std::string d = _serves ? _serves : "";
    std::string certPath = secPath(_installDir, d + "-cert-old.pem");
    std::string keyPath = secPath(_installDir, d + "-priv-key-old.pem");
    struct stat st;
    if (stat(certPath.c_str(), &st) != 0 || access(keyPath.c_str(), F_OK) != 0) return;
    if (time(NULL) - st.st_mtime > 2592000) {
        log(0, "Important: removing old key and cert");
        unlink(certPath.c_str());
        unlink(keyPath.c_str());
        return;
    }
    X509* cert = readCert(certPath);
    EVP_PKEY* key = readKey(keyPath);
    if (cert && key) Domain::setOldCertAndKey(cert, key);
}

void Qibrane::loadServerKeys() {
    if (!isPrimaryServer()) return;
    std::string d = _serves ? _serves : "";
    for (;;) {
        readOldServerKeys();
        std::string certPath = secPath(_installDir, d + "-cert.pem");
        std::string keyPath = secPath(_installDir, d + "-priv-key.pem");
        _serverCert = readCert(certPath);
        _serverKey = readKey(keyPath);
        if (!_serverCert || !_serverKey) fatal("Unable to load server keys");
        if (!isMd5Signed(_serverCert)) break;
        log(0, "Important: The server keys are not secure enough. Qibrane will upgrade them.");
        X509_free(_serverCert);
        EVP_PKEY_free(_serverKey);
        _serverCert = nullptr;
        _serverKey = nullptr;
        std::string oldCert = secPath(_installDir, d + "-cert-old.pem");
        std::string oldKey = secPath(_installDir, d + "-priv-key-old.pem");
        if (rename(certPath.c_str(), oldCert.c_str()) != 0) log(errno, "Unable to rename old certs");
        if (rename(keyPath.c_str(), oldKey.c_str()) != 0) log(errno, "Unable to rename old keys");
        utime(oldCert.c_str(), NULL);
        utime(oldKey.c_str(), NULL);
        buildServerKeys();
    }
    Domain::setNewCert(_serverCert);
}

// ---------------------------------------------------------------- trusted domain servers

void Qibrane::loadServerCerts() {
    clearAuthenticCache();
    CriticalSection cs(_storeReload);
    if (_store) X509_STORE_free(_store);
    while (_domainCerts) {
        DomainCert* e = _domainCerts;
        _domainCerts = e->next;
        X509_free(e->cert);
        free(e->domain);
        delete e;
    }
    _store = X509_STORE_new();
    X509_STORE_set_verify_cb(_store, certCallback);
    X509_STORE_add_lookup(_store, X509_LOOKUP_file());

    log(0, "Loading member domain certificates...");
    std::string dir = std::string(_installDir) + "/security/servers";
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* de = readdir(d)) {
        // Only a certificate written whole: a temporary of any form (a dot name, or "<x>.pem.tmpXXXXXX"
        // an earlier join left) was never finished, whatever it holds.
        if (!isServerCertName(de->d_name)) continue;
        std::string path = dir + "/" + de->d_name;
        X509* cert = readCert(path);
        if (!cert) continue;
        char subject[1024];
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        const char* marker = strstr(subject, "OU=ServerCert/CN=");
        if (!marker) {
            log(0, "bad certificate file: %s", path.c_str());
            X509_free(cert);
            continue;
        }
        DomainCert* e = new DomainCert{strdup(marker + strlen("OU=ServerCert/CN=")), cert, _domainCerts};
        _domainCerts = e;
        X509_STORE_add_cert(_store, cert);
        log(0, "    %s -- added successfully", de->d_name);
    }
    closedir(d);
}

bool Qibrane::isServerCertName(const char* name) {
    size_t n = name ? strlen(name) : 0;
    return n > 4 && name[0] != '.' && strcmp(name + n - 4, ".pem") == 0;
}

void Qibrane::removeDeadTemporaries() {
    struct Dir {
        std::string path;
        // Only temporaries of names starting so (NULL: any); the install directory holds others' files.
        const char* prefix;
    };
    const Dir dirs[] = {{std::string(_installDir) + "/security", nullptr},
                        {std::string(_installDir) + "/security/servers", nullptr},
                        {std::string(_installDir), ".qibrane.id.tmp-"},
                        {runPath(""), ".upgrade.tmp-"}};
    for (const Dir& d : dirs) {
        int fd = openOwnDir(AT_FDCWD, d.path.c_str());
        if (fd < 0) continue;
        int n = ::removeDeadTemporaries(fd, d.prefix);
        close(fd);
        if (n > 0) log(0, "Removed %d temporary file(s) that an ended process left in %s", n, d.path.c_str());
    }
}

// The certificate issued last wins when a domain has several, whatever order the directory
// listed them in.
X509* Qibrane::findCert(const char* domain) {
    CriticalSection cs(_storeReload);
    X509* best = nullptr;
    for (DomainCert* e = _domainCerts; e; e = e->next) {
        if (!domain || strcmp(e->domain, domain) != 0) continue;
        if (!best || ASN1_TIME_compare(X509_get0_notBefore(e->cert), X509_get0_notBefore(best)) > 0)
            best = e->cert;
    }
    if (best) X509_up_ref(best);
    return best;
}

bool Qibrane::isValidClientCert(const char* domain, const X509* cert) {
    if (_lpcClient) return domain ? _lpcClient->isValidClientCert(domain, cert) : false;
    if (!cert) return false;
    if (_lpc_debug) {
        log(0, "Qibrane::isValidCert() --");
        BIO* mem = BIO_new(BIO_s_mem());
        X509_print(mem, (X509*)cert);
        char* p = nullptr;
        long n = BIO_get_mem_data(mem, &p);
        log(0, "%.*s", (int)n, p);
        BIO_free(mem);
    }
    bool ok = false;
    if (domain) {
        // Only the named domain's own certificate may vouch for the peer.
        X509* anchor = findCert(domain);
        if (anchor) {
            X509_STORE* one = X509_STORE_new();
            X509_STORE_set_verify_cb(one, certCallback);
            X509_STORE_add_cert(one, anchor);
            ok = verifyAgainst(one, cert);
            X509_STORE_free(one);
            X509_free(anchor);
        }
    } else {
        CriticalSection cs(_storeReload);
        if (!_store) return false;
        ok = verifyAgainst(_store, cert);
    }
    log(0, "Certificate validation: %s", ok ? "Succeeded" : "Failed");
    return ok;
}

bool Qibrane::isValidAgentCert(const X509* cert) {
    if (!assetMapper || !cert) return false;
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key) return false;
    BIO* mem = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(mem, key);
    char* p = nullptr;
    long n = BIO_get_mem_data(mem, &p);
    std::string text(p, n > 0 ? n - 1 : 0);
    BIO_free(mem);
    return assetMapper->isKnownAgentKey(text.c_str());
}

std::string Qibrane::pemOf(const X509* cert) {
    std::string s;
    BIO* b = BIO_new(BIO_s_mem());
    if (b && cert && PEM_write_bio_X509(b, (X509*)cert) == 1) {
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        if (n > 0) s.assign(p, (size_t)n);
    }
    BIO_free(b);
    return s;
}

X509* Qibrane::certFromPem(const char* text, size_t len) {
    if (!text || !len) return nullptr;
    BIO* b = BIO_new_mem_buf(text, (int)len);
    X509* c = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return c;
}

bool Qibrane::addCertExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, NULL, NULL, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(NULL, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

Principal* Qibrane::makeServerPrincipal() {
    if (!isPrimaryServer() || !_serverKey) return new Principal();
    static const char name[] = "1``Administrator@qib-drel/u,,Administrators@qib-drel/g";
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    unsigned char* sig = nullptr;
    bool ok = md && EVP_DigestSignInit(md, NULL, EVP_sha1(), NULL, _serverKey) == 1 &&
              EVP_DigestSign(md, NULL, &len, (const unsigned char*)name, sizeof name - 1) == 1;
    if (ok) {
        sig = (unsigned char*)OPENSSL_malloc(len);
        ok = EVP_DigestSign(md, sig, &len, (const unsigned char*)name, sizeof name - 1) == 1;
    }
    EVP_MD_CTX_free(md);
    if (!ok) {
        OPENSSL_free(sig);
        return new Principal();
    }
    char* text = base64Lines(sig, (int)len);
    OPENSSL_free(sig);
    Principal* p = new Principal(name, _serves, text, 1);
    free(text);
    return p;
}
