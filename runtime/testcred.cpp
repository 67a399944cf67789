// The credential helper child: one request on standard input, one answer on standard output.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/fdwalk.h"
#include "runtime/log.h"
#include "runtime/unix_creds.h"

namespace {

const char* kTraceFile = "/tmp/qibrane-testcred.out";
const size_t kMaxBuffer = 1 << 20;

FILE* _trace = NULL;

void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...) {
    if (_trace == NULL) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(_trace, fmt, ap);
    va_end(ap);
    fflush(_trace);
}

// The file name is fixed and /tmp is shared: never follow a link, never append to a file someone
// else owns or that has other names, and never wait at the open on a FIFO someone left there. The
// name is opened in the folder held and looked at, one whose entries (and those of the folders above
// it) no other user may rename.
void openTrace() {
    std::string leaf, why;
    int dir = fdwalk::openTrustedParent(kTraceFile, false, &leaf, &why);
    if (dir < 0) return;
    if (leaf == "." || fdwalk::renamableToRoot(dir) != 0) {
        close(dir);
        return;
    }
    int fd =
        openat(dir, leaf.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    close(dir);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        !fdwalk::clearNonBlock(fd)) {
        close(fd);
        return;
    }
    _trace = fdopen(fd, "a");
    if (_trace == NULL) close(fd);
}

void endChild(int code) {
    if (_trace) fclose(_trace);
    exit(code);
}

// Replies are gathered and written at the end (streams flush on the way); a failed write ends the
// child with 1.
struct Reply {
    int fd;
    std::string buf;
    void int32(int32_t v) { buf.append((const char*)&v, sizeof v); }
    void byte(uint8_t v) { buf.append((const char*)&v, 1); }
    void text(const char* t) {
        size_t n = strlen(t);
        if (n > (size_t)kCredMaxText) n = kCredMaxText;
        int32(n);
        buf.append(t, n);
    }
    void flush() {
        if (!credWriteFull(fd, buf.data(), buf.size())) {
            if (_trace) fclose(_trace);
            exit(1);
        }
        buf.clear();
        if (buf.capacity() > 65536) buf.shrink_to_fit();
    }
    void flushIfLarge() {
        if (buf.size() > 65536) flush();
    }
};

bool readInt(int fd, int32_t* v) { return credReadFull(fd, v, sizeof *v); }

bool readText(int fd, std::string* out) {
    int32_t n;
    if (!readInt(fd, &n) || n < 0 || n > kCredMaxText) return false;
    out->resize((size_t)n);
    return n == 0 || credReadFull(fd, &(*out)[0], (size_t)n);
}

size_t initialSize(int which) {
    if (_creds_bufsize > 0) return (size_t)_creds_bufsize;
    long n = sysconf(which);
    return n > 0 ? (size_t)n : 4096;
}

// The system's suggested size is only a hint: a larger record is retried with a larger buffer. A size
// the administrator set is used as it is.
bool mayGrow(int rc, size_t* size) {
    if (rc != ERANGE || _creds_bufsize > 0 || *size >= kMaxBuffer) return false;
    *size *= 2;
    return true;
}

struct PamData {
    const char* password;
    const char* user;
};

extern "C" int _pam_fn(int n, const struct pam_message** messages, struct pam_response** responses,
                       void* appdata) {
    if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    PamData* d = (PamData*)appdata;
    struct pam_response* r = (struct pam_response*)calloc((size_t)n, sizeof *r);
    if (r == NULL) return PAM_BUF_ERR;
    for (int i = 0; i < n; i++) {
        const struct pam_message* m = messages[i];
        if (m->msg_style == PAM_PROMPT_ECHO_OFF && m->msg && strncmp(m->msg, "Passw", 5) == 0) {
            trace("PAM asks, '%s'\n", m->msg);
            // The trace file may be read by others than the daemon: the password never goes there.
            trace("We reply with: '%s'\n", "********");
            r[i].resp = strdup(d->password);
        } else if (m->msg_style == PAM_ERROR_MSG) {
            trace("PAM replies with an error: %s\n", m->msg ? m->msg : "");
        }
    }
    *responses = r;
    return PAM_SUCCESS;
}

// The wait a module asks for after a wrong password is not slept here: it would hold the caller's
// thread (a login worker of two) for seconds per guess, so that a flood of first guesses from
// addresses never seen before would keep a right password behind theirs. The daemon's own limit on
// guessing slows the addresses that guess.
extern "C" void _pam_no_delay(int, unsigned, void*) {}

// What the host's modules answer when they failed as on a host error and checked nothing: no
// refusal. "Information unavailable" stays one: a daemon that is not root gets it for every other
// user's password, which no later try would check, and a stack may answer it after a module before
// it refused the password.
bool notChecked(int rc) {
    switch (rc) {
        case PAM_SYSTEM_ERR:
        case PAM_BUF_ERR:
        case PAM_CONV_ERR:
        case PAM_ABORT:
        case PAM_SERVICE_ERR:
        case PAM_MODULE_UNKNOWN:
        case PAM_SYMBOL_ERR:
            return true;
        default:
            return false;
    }
}

// 0 accepted, 2 refused, 3 not checked (see notChecked), 99 PAM did not start.
int pamCheck(const std::string& user, const std::string& password, const std::string& service) {
    PamData d = {password.c_str(), user.c_str()};
    struct pam_conv conv = {_pam_fn, &d};
    pam_handle_t* h = NULL;
    int rc = pam_start(service.c_str(), user.c_str(), &conv, &h);
    if (rc != PAM_SUCCESS || h == NULL) {
        if (h != NULL) {
            trace("PAM start failed: '%s'\n", pam_strerror(h, rc));
            pam_end(h, rc);
        } else {
            trace("PAM start failed. No handle returned\n");
        }
        return 99;
    }
    pam_set_item(h, PAM_FAIL_DELAY, (const void*)_pam_no_delay);
    // A right password is not enough: expired or locked accounts are refused by the account stage,
    // and an account without a password is never accepted from the network.
    rc = pam_authenticate(h, PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(h, PAM_DISALLOW_NULL_AUTHTOK);
    if (rc != PAM_SUCCESS) {
        trace("PAM session failed: '%s'\n", pam_strerror(h, rc));
        pam_end(h, rc);
        return notChecked(rc) ? 3 : 2;
    }
    pam_end(h, rc);
    return 0;
}

void replyUser(Reply& out, int op, const std::string& name, int32_t id) {
    size_t size = initialSize(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf;
    struct passwd pw, *res = NULL;
    int rc;
    do {
        buf.resize(size);
        res = NULL;
        rc = op == OP_GET_USER_BY_ID ? getpwuid_r((uid_t)id, &pw, buf.data(), buf.size(), &res)
                                     : getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    } while (res == NULL && mayGrow(rc, &size));
    if (res == NULL) {
        trace("getpwX failed.\n");
        out.int32(1);
        return;
    }
    trace("getpwX OK.\n");
    out.int32(0);
    out.int32((int32_t)pw.pw_uid);
    out.int32((int32_t)pw.pw_gid);
    out.text(pw.pw_name);
    out.text(pw.pw_dir ? pw.pw_dir : "");
    // Every group of the user, however many: a cut list would hide memberships from the group rule.
    int n = 64;
    std::vector<gid_t> groups;
    int got = -1;
    for (int tries = 0; tries < 8 && got < 0; tries++) {
        groups.resize((size_t)n);
        int want = n;
        got = getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &want);
        if (got < 0) n = want > n ? want : n * 2;
        if (n > kCredMaxGroups) break;
    }
    if (got < 0 || got > kCredMaxGroups) got = 0;
    out.int32(got);
    for (int i = 0; i < got; i++) out.int32((int32_t)groups[(size_t)i]);
}

void replyGroup(Reply& out, int op, const std::string& name, int32_t id) {
    size_t size = initialSize(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf;
    struct group gr, *res = NULL;
    int rc;
    do {
        buf.resize(size);
        memset(&gr, 0, sizeof gr);
        res = NULL;
        rc = op == OP_GET_GROUP_BY_ID ? getgrgid_r((gid_t)id, &gr, buf.data(), buf.size(), &res)
                                      : getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
    } while (res == NULL && mayGrow(rc, &size));
    // Some directory services fail the call for a large group after filling in what was asked.
    if (res == NULL && _nss_creds_fix && op == OP_GET_GROUP_BY_ID && rc == ERANGE && gr.gr_gid == (gid_t)id &&
        gr.gr_name != NULL)
        res = &gr;
    if (res == NULL) {
        trace("getgrX failed.\n");
        out.int32(1);
        return;
    }
    trace("getgrX OK.\n");
    out.int32(0);
    out.int32((int32_t)gr.gr_gid);
    out.text(gr.gr_name);
}

// An enumeration cannot skip a record: the system hands the same one again until it fits. So a record
// larger than the buffer grows it, even past a size the administrator set, and a list that cannot be
// read to its end gets no close byte: the parent then sees a failed look-up, never a short list as
// the whole one.
bool growForEnumeration(int rc, size_t* size) {
    if (rc != ERANGE || *size >= kMaxBuffer) return false;
    *size *= 2;
    trace("Record larger than the buffer, growing it to %zu bytes\n", *size);
    return true;
}

// The end of an enumeration: true when the list was read whole.
bool enumerationEnded(int rc, const char* what) {
    if (rc == 0 || rc == ENOENT) return true;
    trace("%s enumeration failed: %s\n", what, strerror(rc));
    return false;
}

void replyAllGroups(Reply& out) {
    trace("OP_GET_ALL_GROUPS collecting all groups.\n");
    size_t size = initialSize(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(size);
    setgrent();
    int rc;
    for (;;) {
        struct group gr, *res = NULL;
        rc = getgrent_r(&gr, buf.data(), buf.size(), &res);
        if (rc == ERANGE && growForEnumeration(rc, &size)) {
            buf.resize(size);
            continue;
        }
        if (rc != 0 || res == NULL) break;
        out.byte(1);
        out.int32((int32_t)gr.gr_gid);
        out.text(gr.gr_name);
        out.flushIfLarge();
    }
    endgrent();
    if (!enumerationEnded(rc, "Group")) endChild(1);
    trace("Sending close byte\n");
    out.byte(0);
}

void replyAllUsers(Reply& out) {
    size_t size = initialSize(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size);
    setpwent();
    int rc;
    for (;;) {
        struct passwd pw, *res = NULL;
        rc = getpwent_r(&pw, buf.data(), buf.size(), &res);
        if (rc == ERANGE && growForEnumeration(rc, &size)) {
            buf.resize(size);
            continue;
        }
        if (rc != 0 || res == NULL) break;
        out.byte(1);
        out.int32((int32_t)pw.pw_uid);
        out.int32((int32_t)pw.pw_gid);
        out.text(pw.pw_name);
        out.flushIfLarge();
    }
    endpwent();
    if (!enumerationEnded(rc, "User")) endChild(1);
    trace("Sending close byte\n");
    out.byte(0);
}

void replyHost(Reply& out, const std::string& name) {
    size_t size = 4096;
    std::vector<char> buf;
    struct hostent he, *res = NULL;
    int herr = 0, rc;
    do {
        buf.resize(size);
        res = NULL;
        rc = gethostbyname_r(name.c_str(), &he, buf.data(), buf.size(), &res, &herr);
    } while (rc == ERANGE && size < kMaxBuffer && (size *= 2));
    trace("gethostname_r returns %p\n", (void*)res);
    trace("gethostname error is %d (should be zero)\n", herr);
    if (res == NULL || res->h_addrtype != AF_INET || res->h_length != 4 || res->h_addr_list[0] == NULL) {
        out.int32(1);
        return;
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, res->h_addr_list[0], text, sizeof text);
    trace("address is: %s\n", text);
    out.int32(0);
    out.buf.append(res->h_addr_list[0], 4);
}

}  // namespace

void testcred() {
    // Standard output is the reply pipe. Anything else in this process that writes there (a log line
    // going to stdout) would corrupt the reply, so the reply gets its own descriptor and stdout is
    // sent to /dev/null.
    int replyFd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (replyFd < 0) exit(1);
    int dn = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (dn >= 0) {
        dup2(dn, 1);
        if (dn != 1) close(dn);
    }
    if (_debug_creds == TRACE) openTrace();
    trace("----\nSession started\n");
    if (_nss_creds_fix) trace("lib-nss workaround is on\n");
    trace("creds_buffer_size is: %d\n", _creds_bufsize);

    int32_t op;
    if (!readInt(0, &op)) endChild(11);
    trace("Operation: %d\n", op);
    std::string name, password, service;
    int32_t id = -1;
    if (op == OP_VERIFY_LOGIN || op == OP_GET_USER_BY_NAME || op == OP_GET_GROUP_BY_NAME ||
        op == OP_GET_HOST_BY_NAME) {
        if (!readText(0, &name)) endChild(11);
        trace("Name: %s\n", name.c_str());
    }
    if (op == OP_VERIFY_LOGIN) {
        if (!readText(0, &password) || !readText(0, &service)) endChild(11);
        trace("Service: %s\n", service.c_str());
    }
    if (op == OP_GET_USER_BY_ID || op == OP_GET_GROUP_BY_ID) {
        if (!readInt(0, &id)) endChild(11);
        trace("Id: %d\n", id);
    }
    std::vector<int32_t> ids;
    if (op == OP_GET_GROUPS_BY_ID) {
        int32_t count;
        if (!readInt(0, &count) || count < 0 || count > kCredMaxGroups) endChild(11);
        ids.resize((size_t)count);
        if (count > 0 && !credReadFull(0, ids.data(), sizeof(int32_t) * (size_t)count)) endChild(11);
        trace("Ids: %d\n", count);
    }

    Reply out = {replyFd, std::string()};
    switch (op) {
        case OP_VERIFY_LOGIN: {
            int status = pamCheck(name, password, service);
            // Wipe the password before anything else runs in this process; explicit_bzero is never
            // dropped as a store to memory about to be freed.
            if (!password.empty()) explicit_bzero(&password[0], password.size());
            if (status != 0) {
                out.int32(status);
                break;
            }
            replyUser(out, OP_GET_USER_BY_NAME, name, id);
            break;
        }
        case OP_GET_USER_BY_ID:
        case OP_GET_USER_BY_NAME:
            replyUser(out, op, name, id);
            break;
        case OP_GET_GROUP_BY_ID:
        case OP_GET_GROUP_BY_NAME:
            replyGroup(out, op, name, id);
            break;
        case OP_GET_ALL_GROUPS:
            replyAllGroups(out);
            break;
        case OP_GET_GROUPS_BY_ID:
            out.int32((int32_t)ids.size());
            for (int32_t g : ids) {
                out.int32(g);
                replyGroup(out, OP_GET_GROUP_BY_ID, "", g);
                out.flushIfLarge();
            }
            break;
        case OP_GET_ALL_USERS:
            replyAllUsers(out);
            break;
        case OP_GET_HOST_BY_NAME:
            replyHost(out, name);
            break;
        default:
            break;
    }
    out.flush();
    close(replyFd);
    if (_trace) {
        fclose(_trace);
        _trace = NULL;
    }
}
