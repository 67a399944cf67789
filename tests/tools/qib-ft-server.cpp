// qib-ft-server: the file-transfer port of a daemon, for tests. It listens on 127.0.0.1 and, as the
// daemon does, starts one child per accepted socket by executing itself again; the child serves the
// stream with ftServeStream. Standard output gets "PORT <n>" once and "CHILD <pid>" per stream.
//
//   qib-ft-server -cert F -key F [-ca F]... [-install DIR] [-services A,B] [-lockUser U]
//                 [-timefactor X] [-log FILE]
//
// -ca files are the trusted certificates of the peer check (a chain check; a domain CA must be the
// one of the principal's domain). Started again with -testcred it is the credential helper.
#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "directory/acl.h"
#include "filetransfer/ftserv.h"
#include "runtime/log.h"
#include "runtime/qibrane_os.h"
#include "runtime/unix_creds.h"

namespace {

struct Options {
    std::string cert, key, install, services, lockUser, log;
    std::vector<std::string> cas;
    double timeFactor = 1.0;
    int serveFd = -1;
};

X509_STORE* trusted = nullptr;

X509* readCert(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return c;
}

EVP_PKEY* readKey(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return k;
}

// The chain must verify against the trusted files; when it ends in a domain CA, that CA must be
// the principal's domain's.
bool chainCheck(const char* domain, X509* cert) {
    if (!trusted || !cert || !domain) return false;
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (!ctx || X509_STORE_CTX_init(ctx, trusted, cert, nullptr) != 1) {
        X509_STORE_CTX_free(ctx);
        return false;
    }
    bool ok = X509_verify_cert(ctx) == 1;
    if (ok) {
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
        X509* top = chain ? sk_X509_value(chain, sk_X509_num(chain) - 1) : nullptr;
        char subject[512] = "";
        if (top) X509_NAME_oneline(X509_get_subject_name(top), subject, sizeof subject);
        const char* marker = strstr(subject, "OU=ServerCert/CN=");
        if (marker) ok = strcmp(marker + strlen("OU=ServerCert/CN="), domain) == 0;
    }
    X509_STORE_CTX_free(ctx);
    return ok;
}

char** splitList(const std::string& text) {
    std::vector<std::string> items;
    size_t at = 0;
    while (at <= text.size() && !text.empty()) {
        size_t comma = text.find(',', at);
        std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!item.empty()) items.push_back(item);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    char** list = (char**)calloc(items.size() + 1, sizeof(char*));
    for (size_t i = 0; i < items.size(); i++) list[i] = strdup(items[i].c_str());
    return list;
}

int usage(const char* why) {
    fprintf(stderr, "\nError: %s\n", why);
    return 1;
}

[[noreturn]] void serve(const Options& o, char** argv0) {
    (void)argv0;
    setLog(o.log.empty() ? "/dev/null" : o.log.c_str());
    _debug_ft = TRACE;
    _ftTimeFactor = o.timeFactor;
    X509* cert = readCert(o.cert);
    EVP_PKEY* key = readKey(o.key);
    if (!cert || !key) {
        log(0, "qib-ft-server: unable to read certificate or key");
        _exit(1);
    }
    trusted = X509_STORE_new();
    for (const std::string& ca : o.cas) {
        X509* c = readCert(ca);
        if (c) {
            X509_STORE_add_cert(trusted, c);
            X509_free(c);
        }
    }
    static FtServConfig config;
    static std::string install = o.install, lockUser = o.lockUser;
    config.installDir = install.empty() ? nullptr : install.c_str();
    config.services = splitList(o.services);
    config.lockUser = lockUser.empty() ? nullptr : lockUser.c_str();
    config.clientCertOk = chainCheck;
    AclFactory::_as = config.services;
    struct sockaddr_in sa;
    socklen_t sl = sizeof sa;
    char peer[64] = "";
    if (getpeername(o.serveFd, (struct sockaddr*)&sa, &sl) == 0)
        inet_ntop(AF_INET, &sa.sin_addr, peer, sizeof peer);
    ftServeStream(o.serveFd, peer, cert, key, config);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "-testcred") == 0) {
            setLog("/dev/null");
            testcred();
            return 0;
        }
    Options o;
    std::vector<std::string> passOn;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        if (!hasValue) return usage(("option without value: " + a).c_str());
        std::string v = argv[++i];
        if (a == "-serve") {
            o.serveFd = atoi(v.c_str());
            continue;
        }
        if (a == "-cert")
            o.cert = v;
        else if (a == "-key")
            o.key = v;
        else if (a == "-ca")
            o.cas.push_back(v);
        else if (a == "-install")
            o.install = v;
        else if (a == "-services")
            o.services = v;
        else if (a == "-lockUser")
            o.lockUser = v;
        else if (a == "-timefactor")
            o.timeFactor = atof(v.c_str());
        else if (a == "-log")
            o.log = v;
        else
            return usage(("unknown option " + a).c_str());
        passOn.push_back(a);
        passOn.push_back(v);
    }
    char self[PATH_MAX] = {0};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return usage("cannot find own executable");
    self[n] = 0;
    snprintf(commandPath, sizeof commandPath, "%s", self);
    if (o.serveFd >= 0) serve(o, argv);
    if (o.cert.empty() || o.key.empty()) return usage("-cert and -key are required");

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(lfd, 16) != 0)
        return usage("cannot listen");
    socklen_t sl = sizeof sa;
    getsockname(lfd, (struct sockaddr*)&sa, &sl);
    // Children are not waited for: their end is what the tests watch.
    signal(SIGCHLD, SIG_IGN);
    printf("PORT %d\n", ntohs(sa.sin_port));
    fflush(stdout);
    for (;;) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) continue;
        pid_t pid = fork();
        if (pid == 0) {
            close(lfd);
            signal(SIGCHLD, SIG_DFL);
            std::string fdText = std::to_string(fd);
            std::vector<char*> args;
            args.push_back((char*)"qib-ft-child");
            for (std::string& s : passOn) args.push_back((char*)s.c_str());
            args.push_back((char*)"-serve");
            args.push_back((char*)fdText.c_str());
            args.push_back(nullptr);
            execv(self, args.data());
            _exit(18);
        }
        close(fd);
        if (pid > 0) {
            printf("CHILD %d\n", (int)pid);
            fflush(stdout);
        }
    }
}
