// The file-transfer server against qib-ft-server, byte by byte.
#include <grp.h>
#include <openssl/md5.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "directory/acl.h"
#include "filetransfer/adler.h"
#include "filetransfer/controlpoint.h"
#include "filetransfer/ftat.h"
#include "filetransfer/ftserv.h"
#include "filetransfer/tests/ftneighbour.h"
#include "filetransfer/tests/ftserv_fixture.h"
#include "runtime/coms.h"
#include "tests/support/asuser.h"

namespace {

const char kDomain[] = "dom1";
const char kService[] = "U-LOCAL";

std::string principalFor(const std::string& user, const std::string& service = kService) {
    return "1`" + user + ",`" + user + "@qib-drel/u,`" + user + "@" + service + "/u,";
}

std::string md5Hex(const std::string& s) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    char out[33];
    md5_digestToString(d, out);
    return out;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::string s(n, 0);
    for (auto& c : s) c = (char)((seed = seed * 1103515245 + 12345) >> 16);
    return s;
}

bool haveRootAndUsers() { return geteuid() == 0 && getpwnam("qibt_u1") != nullptr && getgrnam("qibt_g2"); }

std::string currentUser() {
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// Identities shared by the tests of one process.
struct Identities {
    Pki ca = makeCert("ServerCert", kDomain, nullptr, true, "");
    Pki foreignCa = makeCert("ServerCert", "elsewhere", nullptr, true, "");
    Pki server = makeCert("AgentCert", "agent-under-test", nullptr, false, "");
    // A daemon of the domain: no user identity of its own.
    Pki domainAgent = makeCert("AgentCert", "agent-of-dom1", &ca, false, "");
    std::map<std::string, Pki> logins;

    const Pki& loginFor(const std::string& principal, const Pki* issuer = nullptr) {
        std::string key = principal + (issuer ? "#foreign" : "");
        auto it = logins.find(key);
        if (it == logins.end())
            it = logins.emplace(key, makeCert("LoginCert", "user", issuer ? issuer : &ca, false, principal))
                     .first;
        return it->second;
    }
};

Identities& ids() {
    static Identities* i = new Identities();
    return *i;
}

class FtServTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
        chmod(dir.c_str(), 0755);
        writePem(dir + "/server.pem", ids().server);
        writePem(dir + "/ca.pem", ids().ca);
        static char* services[] = {(char*)kService, nullptr};
        AclFactory::_as = services;
        lockUser = currentUser();
    }
    void TearDown() override {
        server.stop();
        removeTree(dir);
    }

    // Starts the server; lock empty runs it without a lock user.
    void startServer(const std::string& lock, double timeFactor = 0.05, std::vector<std::string> extra = {},
                     const std::vector<std::string>& env = {}, FtServerProcess* which = nullptr) {
        std::vector<std::string> args = {"-cert",       dir + "/server.pem",
                                         "-key",        dir + "/server.pem.key",
                                         "-ca",         dir + "/ca.pem",
                                         "-services",   kService,
                                         "-timefactor", std::to_string(timeFactor),
                                         "-log",        dir + "/ft.log"};
        if (!lock.empty()) args.insert(args.end(), {"-lockUser", lock});
        // Every server of a test shares the install lock file, as the children of one daemon do.
        args.insert(args.end(), {"-installlock", dir + "/install.lock"});
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE((which ? *which : server).start(args, env));
    }

    // Connects as the login of principal (or with cert when given) and writes the opening.
    int open(FtClient& c, int protocol, const std::string& principal, const Pki* cert = nullptr,
             bool streamType = true, bool noCert = false, FtServerProcess* via = nullptr) {
        const Pki* id = noCert ? nullptr : cert ? cert : &ids().loginFor(principal);
        FtServerProcess& to = via ? *via : server;
        EXPECT_TRUE(c.connect(to.port, id));
        int child = to.nextChild();
        Bytes b = streamType ? i32(FT_STREAM_TYPE) : Bytes();
        if (protocol == 1)
            b = b + i32(1) + str(kDomain) + str(principal);
        else
            b = b + i32(2) + principalItem(principal, kDomain, "c2lnbmF0dXJl") + i32(1) + endpointNull();
        c.send(b);
        return child;
    }

    // The command word of the protocol.
    static Bytes word(int protocol, int command) { return protocol >= 2 ? cmd(command) : i32(command); }

    std::string mkdirIn(const std::string& name, int mode = 0755) {
        std::string p = dir + "/" + name;
        mkdir(p.c_str(), (mode_t)mode);
        chmod(p.c_str(), (mode_t)mode);
        return p;
    }

    // A transaction header.
    static Bytes recvStart(int protocol, bool tree, const std::string& dest, const std::string& source,
                           bool keepOwner = false) {
        return word(protocol, tree ? FT_RECV_START2 : FT_RECV_START) + str(dest) + boolean(keepOwner) +
               str(source) + str("");
    }
    static Bytes nameItem(const char* name) { return name ? str(name) : nul(); }
    static Bytes fileEntry(const char* name, int mode, const std::string& content, long long mtime) {
        return i32(FT_RECV_PART2) + nameItem(name) + i32(0100000 | mode) + i64((long long)content.size()) +
               i64(mtime) + nul() + deflated(content);
    }
    static Bytes dirEntry(const char* name, int mode, long long mtime) {
        return i32(FT_RECV_PART2) + nameItem(name) + i32(040000 | mode) + i64(0) + i64(mtime) + nul();
    }
    static Bytes linkEntry(const char* name, const std::string& target) {
        return i32(FT_RECV_PART2) + nameItem(name) + i32(0120777) + i64(0) + i64(0) + nul() + boolean(true) +
               str(target);
    }
    // Marks the end of what was sent and waits for the acknowledgement: everything before it was
    // handled.
    static long long markComplete(FtClient& c, int protocol) {
        c.send(word(protocol, FT_MARK_COMPLETE));
        Reply r = c.next();
        EXPECT_EQ(r.word, FT_ACK_COMPLETE);
        return r.word == FT_ACK_COMPLETE && !r.items.empty() ? r.items[0].n : -1;
    }
    static void quit(FtClient& c, int protocol) {
        c.send(word(protocol, FT_QUIT));
        Reply r = c.next();
        EXPECT_EQ(r.raw, i32(FT_QUIT_ACK));
        if (protocol >= 2) c.send(cmd(FT_QUIT_ACK));
    }
    static std::string errorText(const Reply& r) { return r.items.size() >= 4 ? r.items[3].s : ""; }

    // The replies to an install, read on a thread of their own up to its acknowledgement or its
    // failure, so the test can step into the child meanwhile. Declare it after its client: it joins
    // before the client goes, and a read ends at the client's timeout at the latest.
    struct InstallReply {
        std::atomic<int> done{0};  // 1 acknowledged, -1 failed
        std::string error;         // the first FT_ERROR's text; read it after join()
        std::thread reader;

        void start(FtClient& c) {
            reader = std::thread([this, &c] {
                for (;;) {
                    Reply r = c.next();
                    if (r.word == FT_ERROR && error.empty()) error = errorText(r);
                    if (r.word == FT_ACK_COMPLETE || r.word == -1 || r.word == FT_ERROR) {
                        done = r.word == FT_ACK_COMPLETE ? 1 : -1;
                        return;
                    }
                }
            });
        }
        void join() {
            if (reader.joinable()) reader.join();
        }
        ~InstallReply() { join(); }
    };

    std::string dir;
    std::string lockUser;
    FtServerProcess server;
};

// ---------------------------------------------------------------- opening

TEST_F(FtServTest, MissingPrincipalGetsFtFailAndTheChildEndsAboutTenSecondsLater) {
    startServer(lockUser, 1.0);
    FtClient c;
    ASSERT_TRUE(c.connect(server.port, &ids().loginFor(principalFor(lockUser))));
    int child = server.nextChild();
    ASSERT_GT(child, 0);
    c.send(i32(FT_STREAM_TYPE) + i32(1) + i32(7));
    long long start = qib_monotonic_ms();
    Reply r = c.reply();
    EXPECT_EQ(r.raw, i32(FT_FAIL) + str("Unexpected stream state while reading principal"));
    ASSERT_TRUE(processGone(child, 20000));
    long long took = qib_monotonic_ms() - start;
    EXPECT_GE(took, 9000);
    EXPECT_LE(took, 14000);
}

TEST_F(FtServTest, OpeningWithAndWithoutTheStreamTypeWord) {
    startServer(lockUser);
    for (bool withType : {true, false}) {
        for (int protocol : {1, 2}) {
            SCOPED_TRACE(std::to_string(protocol) + (withType ? " with" : " without") + " the stream type");
            FtClient c;
            open(c, protocol, principalFor(lockUser), nullptr, withType);
            EXPECT_EQ(markComplete(c, protocol), 0);
            quit(c, protocol);
        }
    }
    // Without the stream type word, a missing principal is still answered.
    {
        FtClient c;
        ASSERT_TRUE(c.connect(server.port, &ids().loginFor(principalFor(lockUser))));
        server.nextChild();
        c.send(i32(1) + i32(7));
        EXPECT_EQ(c.reply().raw, i32(FT_FAIL) + str("Unexpected stream state while reading principal"));
    }
    // A first word that is neither the stream type nor a protocol ends the child without a word.
    FtClient c;
    ASSERT_TRUE(c.connect(server.port, &ids().loginFor(principalFor(lockUser))));
    int child = server.nextChild();
    c.send(i32(3) + i32(2));
    EXPECT_EQ(c.reply().word, -1);
    EXPECT_TRUE(processGone(child, 10000));
}

// Before it proved it may act for a principal, a peer's item is never longer than a login takes: one
// announced longer fails the opening at its length, before any of it is read.
TEST_F(FtServTest, AnItemLongerThanALoginBeforeTheProofFailsTheOpeningAtItsLength) {
    startServer(lockUser, 1.0);
    for (int protocol : {1, 2}) {
        SCOPED_TRACE(protocol);
        FtClient c;
        ASSERT_TRUE(c.connect(server.port, &ids().loginFor(principalFor(lockUser))));
        server.nextChild();
        Bytes opening = i32(FT_STREAM_TYPE) + i32(protocol);
        // Protocol 1 starts with the domain's name, 2 with the principal object's first string.
        if (protocol == 2) opening = opening + tag32(MT_OBJECT, 97) + Bytes{MT_FIELD, 1};
        c.send(opening + tag32(MT_STRING, (uint32_t)kMaxPayloadBeforeLogin + 1));
        EXPECT_EQ(c.reply().raw, i32(FT_FAIL) + str("Unexpected stream state while reading principal"));
    }
}

TEST_F(FtServTest, UnmappablePrincipalGetsItsFtFail) {
    startServer(lockUser);
    for (int protocol : {1, 2}) {
        FtClient c;
        open(c, protocol, principalFor(lockUser, "OTHER-SVC"));
        Bytes expect = {0x02, 0x00, 0x00, 0x02, 0x9A};
        EXPECT_EQ(c.reply().raw,
                  expect + str("Unable to find native identity for user to file copyoperation"));
    }
}

struct PeerCase {
    const char* what;
    int certKind;  // 0 none, 1 foreign CA, 2 another principal's login
};

TEST_F(FtServTest, PeerNotEntitledToThePrincipalGetsFtFailAndNoIdentityChange) {
    std::vector<std::string> locks = {lockUser};
    if (haveRootAndUsers()) locks.push_back("");  // identity change mode
    PeerCase cases[] = {{"no certificate", 0}, {"foreign CA", 1}, {"another principal's login", 2}};
    for (const std::string& lock : locks) {
        server.stop();
        startServer(lock, 0.5);
        std::string user = lock.empty() ? "qibt_u1" : lock;
        for (const PeerCase& pc : cases) {
            SCOPED_TRACE(std::string(pc.what) + (lock.empty() ? ", no lock user" : ", lock user"));
            std::string principal = principalFor(user);
            const Pki* cert = pc.certKind == 1   ? &ids().loginFor(principal, &ids().foreignCa)
                              : pc.certKind == 2 ? &ids().loginFor(principalFor("somebody-else"))
                                                 : nullptr;
            FtClient c;
            int child = open(c, 2, principal, cert, true, pc.certKind == 0);
            Reply r = c.reply();
            EXPECT_EQ(r.raw, i32(FT_FAIL) + str("Unable to authenticate principal for file copy operation"));
            // The child pauses after FT_FAIL still as it started.
            std::string uids = uidsOf(child);
            uid_t me = geteuid();
            EXPECT_EQ(uids, "Uid:\t" + std::to_string(me) + "\t" + std::to_string(me) + "\t" +
                                std::to_string(me) + "\t" + std::to_string(me));
        }
    }
}

TEST_F(FtServTest, DryRunTwinAndDomainDaemonsMayPresentThePrincipal) {
    startServer(lockUser);
    std::string principal = principalFor(lockUser);
    std::string twin = "1,T" + principal.substr(1);
    struct {
        const char* what;
        std::string presented;
        const Pki* cert;
    } cases[] = {
        {"dry-run twin of the login", twin, &ids().loginFor(principal)},
        {"daemon of the domain", principal, &ids().domainAgent},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        FtClient c;
        open(c, 2, k.presented, k.cert);
        EXPECT_EQ(markComplete(c, 2), 0);
        quit(c, 2);
    }
}

// ---------------------------------------------------------------- receiving

TEST_F(FtServTest, SingleFileIsStagedUnderItsHiddenName) {
    startServer(lockUser);
    std::string dest = mkdirIn("dest");
    FtClient c;
    open(c, 2, principalFor(lockUser));
    std::string content = randomBytes(70000, 3);
    long long before = time(nullptr);
    c.send(recvStart(2, false, dest, "name") + fileEntry(nullptr, 0640, content, 1500000000123LL) +
           i32(FT_RECV_END));
    EXPECT_EQ(markComplete(c, 2), (long long)content.size());
    std::vector<std::string> names = listDir(dest);
    ASSERT_EQ(names.size(), 1u);
    ASSERT_EQ(names[0].rfind(".name.", 0), 0u) << names[0];
    long long secs = atoll(names[0].c_str() + 6);
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, (long long)time(nullptr));
    std::string staged = dest + "/" + names[0];
    EXPECT_EQ(readFile(staged), content);
    struct stat st;
    ASSERT_EQ(stat(staged.c_str(), &st), 0);
    // Waiting for its install, it is its owner's alone; installed, it has the mode sent.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
    c.send(cmd(FT_INSTALL_FILE) + cmd(FT_MARK_COMPLETE));
    Reply r = c.next();
    while (r.word == FT_OUTPUT) r = c.next();
    EXPECT_EQ(r.word, FT_ACK_COMPLETE);
    ASSERT_EQ(stat((dest + "/name").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(readFile(dest + "/name"), content);
    quit(c, 2);
}

TEST_F(FtServTest, TreesKeepModesTimesLinksAndEmptyEntries) {
    startServer(lockUser);
    std::string dest = mkdirIn("dest");
    FtClient c;
    open(c, 2, principalFor(lockUser));
    std::string content = "file content\n";
    c.send(recvStart(2, true, dest, "tree") + dirEntry(nullptr, 0751, 1400000000000LL) +
           dirEntry("sub", 0750, 1400000001000LL) + fileEntry("sub/f", 0604, content, 1400000002500LL) +
           linkEntry("lnk", "sub/f") + fileEntry("empty", 0600, "", 1400000003000LL) + i32(FT_RECV_END));
    // An empty list is a valid transaction too.
    c.send(recvStart(2, false, dest, "nothing") + i32(FT_RECV_END));
    EXPECT_EQ(markComplete(c, 2), (long long)content.size());
    std::string tree;
    for (const std::string& n : listDir(dest))
        if (n.rfind(".tree.", 0) == 0) tree = dest + "/" + n;
    ASSERT_FALSE(tree.empty());
    struct stat st;
    ASSERT_EQ(lstat((tree + "/sub/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000002);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
    EXPECT_EQ(readFile(tree + "/sub/f"), content);
    ASSERT_EQ(lstat((tree + "/sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // The staging folder itself stays closed to other users whatever the top's mode: only its
    // entries are installed, each with its own mode.
    ASSERT_EQ(lstat(tree.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    char target[64] = {0};
    ASSERT_GT(readlink((tree + "/lnk").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "sub/f");
    ASSERT_EQ(lstat((tree + "/empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    quit(c, 2);
}

TEST_F(FtServTest, MissingDestinationFailsTheTransactionThenProtocolTwoGoesOnAndOneEnds) {
    startServer(lockUser);
    for (int protocol : {2, 1}) {
        SCOPED_TRACE(protocol);
        std::string dest = mkdirIn("dest" + std::to_string(protocol));
        FtClient c;
        open(c, protocol, principalFor(lockUser));
        c.send(recvStart(protocol, false, dir + "/absent", "a") + fileEntry(nullptr, 0644, "x", 0) +
               i32(FT_RECV_END) + recvStart(protocol, false, dest, "b") + fileEntry(nullptr, 0644, "y", 0) +
               i32(FT_RECV_END));
        Reply r = c.next();
        EXPECT_EQ(errorText(r), "Destination directory does not exist");
        EXPECT_EQ(r.raw, i32(FT_ERROR) + str(dir + "/absent") + nul() + str("") +
                             str("Destination directory does not exist") + i32(0) + str(""));
        if (protocol == 2) {
            EXPECT_TRUE(waitFor([&] { return listDir(dest).size() == 1; }, 10000));
            c.send(cmd(FT_QUIT));
            Reply q;
            do q = c.reply();
            while (q.word == FT_ERROR || q.word == FT_UPDATE);
            EXPECT_EQ(q.word, FT_QUIT_ACK);
        } else {
            Reply q;
            do q = c.reply();
            while (q.word == FT_ERROR || q.word == FT_UPDATE);
            EXPECT_EQ(q.word, FT_QUIT_ACK);
            EXPECT_EQ(c.reply().word, -1);
            EXPECT_TRUE(listDir(dest).empty());
        }
    }
}

TEST_F(FtServTest, PreserveOwnerTakesOwnerGroupAndModeFromTheAclOnlyWhenPrivileged) {
    Acl* acl = AclFactory::createUNIXAcl("qibt_u1", "qibt_g2", 0102640);
    ASSERT_NE(acl, nullptr);
    std::string aclText = acl->text;
    delete acl;
    auto entry = [&](const std::string& content) {
        return i32(FT_RECV_PART2) + nul() + i32(0102640) + i64((long long)content.size()) + i64(0) +
               str(aclText) + deflated(content);
    };
    if (haveRootAndUsers()) {
        startServer("root");
        std::string dest = mkdirIn("dest");
        FtClient c;
        open(c, 2, principalFor("root"));
        c.send(word(2, FT_INSTALL_IN_PLACE) + recvStart(2, false, dest, "owned", true) + entry("abc") +
               i32(FT_RECV_END));
        EXPECT_EQ(markComplete(c, 2), 3);
        struct stat st;
        ASSERT_EQ(stat((dest + "/owned").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, getpwnam("qibt_u1")->pw_uid);
        EXPECT_EQ(st.st_gid, getgrnam("qibt_g2")->gr_gid);
        EXPECT_EQ(st.st_mode & 07777, 02640u);
        quit(c, 2);
        server.stop();
    }
    // Not privileged: the user itself as the lock user, or the mapped qibt user when running as root.
    std::string user = geteuid() == 0 ? (haveRootAndUsers() ? "qibt_u1" : "") : lockUser;
    if (user.empty()) GTEST_SKIP() << "needs the qibt test users when run as root";
    startServer(geteuid() == 0 ? "" : lockUser);
    std::string dest = mkdirIn("unpriv", 0777);
    FtClient c;
    open(c, 2, principalFor(user));
    c.send(word(2, FT_INSTALL_IN_PLACE) + recvStart(2, false, dest, "owned", true) + entry("abc") +
           i32(FT_RECV_END));
    Reply r = c.next();
    EXPECT_EQ(r.word, FT_ERROR);
    EXPECT_EQ(errorText(r), "Unable to preserve ACL.  Not running as privileged user");
    EXPECT_FALSE(exists(dest + "/owned"));
}

TEST_F(FtServTest, FilesAreOwnedByTheMappedUser) {
    if (!haveRootAndUsers()) GTEST_SKIP() << "needs root and the qibt test users (scripts/test-users.sh)";
    startServer("");
    std::string dest = mkdirIn("dest");
    struct passwd* pw = getpwnam("qibt_u1");
    ASSERT_EQ(chown(dest.c_str(), pw->pw_uid, pw->pw_gid), 0);
    FtClient c;
    int child = open(c, 2, principalFor("qibt_u1"));
    c.send(word(2, FT_INSTALL_IN_PLACE) + recvStart(2, false, dest, "mine") +
           fileEntry(nullptr, 0644, "data", 0) + i32(FT_RECV_END));
    EXPECT_EQ(markComplete(c, 2), 4);
    std::string u = std::to_string(pw->pw_uid);
    EXPECT_EQ(uidsOf(child), "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
    struct stat st;
    ASSERT_EQ(stat((dest + "/mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_gid, pw->pw_gid);
    quit(c, 2);
}

// A destination the user may not search fails at the first staging name with the system's answer,
// said once (the text does not repeat what the error number says), and not as a taken name after a
// thousand tries; a writable folder of another owner takes the transfer.
TEST_F(FtServTest, AStagingNameThatCannotBeMadeIsReportedWithItsOwnError) {
    if (!haveRootAndUsers()) GTEST_SKIP() << "needs root and the qibt test users (scripts/test-users.sh)";
    startServer("");
    struct Case {
        const char* name;
        int mode;  // of the destination, owned by root
        bool tree;
        int code;  // of the error, 0 for none
    } cases[] = {
        {"closed-file", 0700, false, EACCES},
        {"closed-tree", 0700, true, EACCES},
        {"open-file", 0777, false, 0},
        {"open-tree", 0777, true, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string dest = mkdirIn(k.name, k.mode);
        FtClient c;
        open(c, 2, principalFor("qibt_u1"));
        Bytes entries = k.tree ? dirEntry(nullptr, 0755, 0) + fileEntry("x", 0644, "data", 0)
                               : fileEntry(nullptr, 0644, "data", 0);
        c.send(recvStart(2, k.tree, dest, "src") + entries + i32(FT_RECV_END) + word(2, FT_INSTALL_FILE));
        if (k.code != 0) {
            Reply r = c.next();
            ASSERT_EQ(r.word, FT_ERROR);
            ASSERT_EQ(r.items.size(), 6u);
            std::string text = r.items[3].s;
            EXPECT_EQ(r.items[4].n, k.code) << text;
            EXPECT_EQ(r.items[5].s, strerror(k.code)) << text;
            EXPECT_EQ(text.find(strerror(k.code)), std::string::npos) << text;
            EXPECT_TRUE(listDir(dest).empty());
            c.send(cmd(FT_QUIT));
            Reply q;
            do q = c.reply();
            while (q.word == FT_ERROR || q.word == FT_UPDATE);
            EXPECT_EQ(q.word, FT_QUIT_ACK);
            continue;
        }
        c.send(word(2, FT_MARK_COMPLETE));
        Reply r;
        do r = c.next();
        while (r.word == FT_OUTPUT);
        EXPECT_EQ(r.word, FT_ACK_COMPLETE) << errorText(r);
        EXPECT_EQ(readFile(dest + (k.tree ? "/x" : "/src")), "data");
        quit(c, 2);
    }
}

// ---------------------------------------------------------------- in place

TEST_F(FtServTest, KillingTheClientMidFileLeavesTheOldFileAndNothingElse) {
    startServer(lockUser);
    std::string dest = mkdirIn("dest");
    std::string old = "the old content\n";
    writeFile(dest + "/f", old);
    FtClient c;
    int child = open(c, 2, principalFor(lockUser));
    std::string content = randomBytes(400000, 9);
    Bytes data = deflated(content, 4096);
    Bytes half(data.begin(), data.begin() + (long)(data.size() / 2));
    c.send(word(2, FT_INSTALL_IN_PLACE) + recvStart(2, false, dest, "f") + i32(FT_RECV_PART2) + nul() +
           i32(0100644) + i64((long long)content.size()) + i64(0) + nul() + half);
    // The server is writing the new content when the client goes.
    EXPECT_TRUE(waitFor([&] { return c.reply().word == FT_UPDATE; }, 10000));
    c.abort();
    ASSERT_TRUE(processGone(child, 20000));
    EXPECT_EQ(readFile(dest + "/f"), old);
    EXPECT_EQ(listDir(dest), std::vector<std::string>{"f"});
}

TEST_F(FtServTest, InPlaceReplacesFilesAndDirectoriesOnlyWhenComplete) {
    startServer(lockUser);
    std::string dest = mkdirIn("dest");
    writeFile(dest + "/f", "old");
    mkdirIn("dest/d");
    writeFile(dest + "/d/inner", "x");
    mkdirIn("dest/keep", 0700);
    FtClient c;
    open(c, 2, principalFor(lockUser));
    c.send(word(2, FT_INSTALL_IN_PLACE) + recvStart(2, true, dest, "dest") + dirEntry(nullptr, 0755, 0) +
           fileEntry("f", 0644, "new", 0) + fileEntry("d", 0600, "file now", 0) + dirEntry("keep", 0755, 0) +
           i32(FT_RECV_END));
    EXPECT_EQ(markComplete(c, 2), 11);
    EXPECT_EQ(readFile(dest + "/f"), "new");
    EXPECT_EQ(readFile(dest + "/d"), "file now");
    struct stat st;
    ASSERT_EQ(stat((dest + "/keep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);  // an existing directory keeps its mode
    EXPECT_EQ(listDir(dest), (std::vector<std::string>{"d", "f", "keep"}));
    quit(c, 2);
}

// ---------------------------------------------------------------- block sync

class BlockSyncTest : public FtServTest {
protected:
    void SetUp() override {
        FtServTest::SetUp();
        startServer(lockUser);
        dest = mkdirIn("dest");
        original = randomBytes(10000, 17);
        writeFile(dest + "/f", original);
        struct timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};
        utimes((dest + "/f").c_str(), tv);
    }
    // In place, an FT_RECV_PART3 header for the top entry with the algorithm.
    Bytes part3(int algorithm, long long size, long long mtime) {
        return word(2, FT_INSTALL_IN_PLACE) + recvStart(2, false, dest, "f") + i32(FT_RECV_PART3) +
               i32(algorithm) + nul() + i32(0100644) + i64(size) + i64(mtime) + nul();
    }
    long long mtimeOfF() {
        struct stat st;
        stat((dest + "/f").c_str(), &st);
        return st.st_mtim.tv_sec;
    }
    std::string dest, original;
};

TEST_F(BlockSyncTest, DigestsIndexWritesAndShrinkOfATenThousandByteFile) {
    FtClient c;
    open(c, 2, principalFor(lockUser));
    c.send(part3(2, 6000, 1600000000000LL) + cmd(FT_SYNC_FIND_MD5) + i64(0) + i32(4096));
    Reply md5 = c.next();
    EXPECT_EQ(md5.raw, i32(FT_SYNC_FIND_MD5_REPLY) + i32(0) + str(md5Hex(original.substr(0, 4096))));

    c.send(cmd(FT_SYNC_BUILD_RDC_INDEX) + i64(0) + i64(-1) + i32(1024) + i32(35573));
    Reply index = c.next();
    ASSERT_EQ(index.word, FT_SYNC_BUILD_RDC_INDEX_REPLY);
    Bytes expect = i32(FT_SYNC_BUILD_RDC_INDEX_REPLY);
    adler_setSeed(35573);
    for (size_t s = 0; s < original.size(); s += 1024) {
        std::string block = original.substr(s, 1024);
        _ADLER a;
        adler_Init(&a);
        adler_Update(&a, (unsigned char*)block.data(), block.size());
        expect = expect + i32(0) + i32((int)adler_Final(&a)) + str(md5Hex(block));
    }
    adler_setSeed(0);
    expect = expect + i32(-1);
    EXPECT_EQ(index.raw, expect);
    EXPECT_EQ(index.items.size(), 31u);  // ten triples, the last over 784 bytes, and -1

    std::string tail = randomBytes(1000, 5);
    c.send(cmd(FT_SYNC_WRITE) + i64(5000) + i64(1000) + deflated(tail) + cmd(FT_SYNC_END) + i32(FT_RECV_END));
    EXPECT_EQ(markComplete(c, 2), 1000);
    EXPECT_EQ(readFile(dest + "/f"), original.substr(0, 5000) + tail);
    EXPECT_EQ(mtimeOfF(), 1600000000);
    EXPECT_EQ(listDir(dest), std::vector<std::string>{"f"});
    quit(c, 2);
}

TEST_F(BlockSyncTest, WritesWithoutTheEndCommandChangeNothing) {
    // Algorithm 2 writes to a copy; algorithm 1 appends to the file itself and takes it back.
    for (int algorithm : {2, 1}) {
        SCOPED_TRACE(algorithm);
        long long at = algorithm == 1 ? 10000 : 0;
        FtClient c;
        open(c, 2, principalFor(lockUser));
        c.send(part3(algorithm, 10100, 1600000000000LL) + cmd(FT_SYNC_WRITE) + i64(at) + i64(100) +
               deflated(randomBytes(100, 1)) + i32(FT_RECV_END));
        // The error comes only once the appended bytes are taken back.
        Reply r = c.next();
        EXPECT_EQ(r.word, FT_ERROR);
        c.abort();
        EXPECT_EQ(readFile(dest + "/f"), original);
        EXPECT_EQ(mtimeOfF(), 1000000000);
        EXPECT_EQ(listDir(dest), std::vector<std::string>{"f"});
    }
}

TEST_F(BlockSyncTest, AnEmptySyncFollowedByAFullCopyGivesOneCopyAndNoError) {
    for (int algorithm : {1, 2}) {
        SCOPED_TRACE(algorithm);
        writeFile(dest + "/f", original);
        FtClient c;
        open(c, 2, principalFor(lockUser));
        std::string shorter = randomBytes(3000, 40 + algorithm);
        // The remote file is newer and shorter: the client ends the sync at once and sends it whole.
        c.send(part3(algorithm, 3000, 1700000000000LL) + cmd(FT_SYNC_END) +
               fileEntry(nullptr, 0644, shorter, 1700000000000LL) + i32(FT_RECV_END));
        EXPECT_EQ(markComplete(c, 2), 3000);
        EXPECT_EQ(readFile(dest + "/f"), shorter);
        EXPECT_EQ(mtimeOfF(), 1700000000);
        quit(c, 2);
    }
}

TEST_F(BlockSyncTest, AlgorithmOneAppendsAndNeverOverwrites) {
    FtClient c;
    open(c, 2, principalFor(lockUser));
    std::string tail = randomBytes(2000, 77);
    c.send(part3(1, 12000, 1600000000000LL) + cmd(FT_SYNC_FIND_MD5) + i64(0) + i32(4096));
    EXPECT_EQ(c.next().raw, i32(FT_SYNC_FIND_MD5_REPLY) + i32(0) + str(md5Hex(original.substr(0, 4096))));
    c.send(cmd(FT_SYNC_WRITE) + i64(10000) + i64(2000) + deflated(tail) + cmd(FT_SYNC_END) +
           i32(FT_RECV_END));
    EXPECT_EQ(markComplete(c, 2), 2000);
    EXPECT_EQ(readFile(dest + "/f"), original + tail);
    quit(c, 2);

    FtClient d;
    open(d, 2, principalFor(lockUser));
    d.send(part3(1, 12000, 0) + cmd(FT_SYNC_WRITE) + i64(10) + i64(5) + deflated("XXXXX") + cmd(FT_SYNC_END) +
           i32(FT_RECV_END));
    EXPECT_EQ(d.next().word, FT_ERROR);
    EXPECT_EQ(readFile(dest + "/f"), original + tail);
}

TEST_F(BlockSyncTest, RetryChecksumsAnswerEachNameWithoutASecondPrefix) {
    FtClient c;
    open(c, 2, principalFor(lockUser));
    c.send(word(2, FT_INSTALL_IN_PLACE) + recvStart(2, true, dest, "dest") + i32(FT_RETRY_CKSUMS) + str("f") +
           str("missing") + str("../f") + nul() + i32(FT_RECV_END));
    Reply r = c.next();
    EXPECT_EQ(r.raw, i32(FT_RETRY_CKSUMS_REPLY) + str("f") + str(md5Hex(original)) + str("missing") +
                         str("") + str("../f") + str("") + nul());
    quit(c, 2);
}

// ---------------------------------------------------------------- refusals

TEST_F(FtServTest, NamesThatLeaveTheReceiveDirectoryAreRefused) {
    startServer(lockUser);
    std::string dest = mkdirIn("dest");
    std::string outside = mkdirIn("outside");
    struct Case {
        const char* what;
        bool inPlace;
        Bytes entries;
        std::string refused;
    } cases[] = {
        {"dot-dot", true, fileEntry("../outside/x", 0644, "x", 0), "../outside/x"},
        {"absolute", true, fileEntry((outside + "/x").c_str(), 0644, "x", 0), outside + "/x"},
        {"inner dot-dot", true, fileEntry("a/../../outside/x", 0644, "x", 0), "a/../../outside/x"},
        {"below a received link", false,
         dirEntry(nullptr, 0755, 0) + linkEntry("lnk", outside) + fileEntry("lnk/x", 0644, "x", 0), "lnk/x"},
        {"below a link in place", true, linkEntry("lnk2", outside) + dirEntry("lnk2/sub", 0755, 0),
         "lnk2/sub"},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        FtClient c;
        open(c, 2, principalFor(lockUser));
        Bytes start = k.inPlace ? word(2, FT_INSTALL_IN_PLACE) : Bytes();
        c.send(start + recvStart(2, true, dest, "t") + k.entries + i32(FT_RECV_END));
        Reply r = c.next();
        ASSERT_EQ(r.word, FT_ERROR);
        EXPECT_EQ(errorText(r), "Invalid path name: " + k.refused);
        EXPECT_EQ(r.items[4].n, EINVAL);
        EXPECT_TRUE(listDir(outside).empty());
    }
}

TEST_F(FtServTest, AChrootPrefixIsTheRootOfEveryDestination) {
    std::string install = mkdirIn("install");
    mkdirIn("install/security");
    std::string jail = mkdirIn("jail");
    mkdirIn("jail/d");
    ASSERT_EQ(symlink("/", (jail + "/escape").c_str()), 0);
    writeFile(install + "/security/chroot.conf", lockUser + ": " + jail + "\n");
    startServer(lockUser, 0.05, {"-install", install});
    struct {
        std::string dest;
        std::string lands;
    } cases[] = {{"/d", jail + "/d/a"}, {"/../../d", jail + "/d/b"}, {"/escape/d", jail + "/d/c"}};
    const char* names[] = {"a", "b", "c"};
    int i = 0;
    for (auto& k : cases) {
        SCOPED_TRACE(k.dest);
        FtClient c;
        open(c, 2, principalFor(lockUser));
        c.send(word(2, FT_INSTALL_IN_PLACE) + recvStart(2, false, k.dest, names[i++]) +
               fileEntry(nullptr, 0644, "jailed", 0) + i32(FT_RECV_END));
        EXPECT_EQ(markComplete(c, 2), 6);
        EXPECT_EQ(readFile(k.lands), "jailed");
        quit(c, 2);
    }
    EXPECT_FALSE(exists("/d/a"));
}

// ---------------------------------------------------------------- command words

TEST_F(FtServTest, QuitMarkCompleteAndIgnoredIds) {
    startServer(lockUser);
    FtClient c;
    int child = open(c, 2, principalFor(lockUser));
    c.send(cmd(0) + cmd(4) + cmd(102) + cmd(1000) + cmd(FT_MARK_COMPLETE));
    EXPECT_EQ(c.next().raw, i32(FT_ACK_COMPLETE) + i64(0));
    c.send(cmd(FT_TRANSACTION_SYNC));
    EXPECT_EQ(c.next().raw, i32(FT_TRANSACTION_SYNC));
    c.send(cmd(FT_KEEP_FALLBACKS) + str("a") + str("b") + i32(2) + i32(30) + cmd(FT_QUIT));
    Bytes quitAck = {0x02, 0x00, 0x00, 0x00, 0x37};
    EXPECT_EQ(c.next().raw, quitAck);
    // The child still reads the client's own FT_QUIT_ACK before it ends.
    usleep(300000);
    EXPECT_FALSE(processGone(child, 100));
    c.send({0x10, 0x00, 0x00, 0x00, 0x37});
    EXPECT_TRUE(processGone(child, 10000));

    FtClient p1;
    child = open(p1, 1, principalFor(lockUser));
    p1.send(i32(FT_QUIT));
    EXPECT_EQ(p1.next().raw, quitAck);
    EXPECT_TRUE(processGone(child, 10000));
}

// ---------------------------------------------------------------- install, index and file service

class FtServiceTest : public FtServTest {
protected:
    // FT_MARK_COMPLETE, then the replies up to its FT_ACK_COMPLETE; FT_OUTPUT texts go to *out and
    // an FT_ERROR's text to *error.
    static long long ack(FtClient& c, std::string* out = nullptr, std::string* error = nullptr) {
        c.send(word(2, FT_MARK_COMPLETE));
        for (;;) {
            Reply r = c.next();
            if (r.word == FT_OUTPUT && !r.items.empty()) {
                if (out) *out += r.items[0].s;
                continue;
            }
            if (r.word == FT_ERROR) {
                if (error && error->empty()) *error = errorText(r);
                // The error is repeated until the stream ends; an acknowledgement never comes.
                return -2;
            }
            return r.word == FT_ACK_COMPLETE && !r.items.empty() ? r.items[0].n : -1;
        }
    }
    // The directory-name text of a get or put for path ("fs:" and a host component first).
    static std::string nameText(const std::string& path) {
        std::string t = "fs:/host:id=1";
        size_t at = 1;
        while (at < path.size()) {
            size_t slash = path.find('/', at);
            std::string comp = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            t += "/file:name=\"" + comp + "\"";
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
        return t;
    }
    struct IndexEntry {
        int kind;
        std::string name;
        long long mtime, size;
        std::string extra;  // link target or MD5
        bool operator<(const IndexEntry& o) const { return name < o.name; }
    };
    // The index after its mark; *mark receives the mark word.
    static std::vector<IndexEntry> readIndex(FtClient& c, bool md5, int* mark) {
        std::vector<IndexEntry> v;
        Item it;
        Bytes raw;
        *mark = c.item(it, raw) ? (int)it.n : -1;
        // A read that timed out leaves the stream out of step: what follows would be misread.
        if (*mark == -1) return v;
        for (;;) {
            if (!c.item(it, raw) || it.tag != MT_INT32 || it.n == FT_INDEX_END) break;
            IndexEntry e;
            e.kind = (int)it.n;
            Item n, t, s, x;
            if (!c.item(n, raw) || !c.item(t, raw) || !c.item(s, raw)) break;
            e.name = n.s;
            e.mtime = t.n;
            e.size = s.n;
            if (e.kind == FT_KIND_LINK || (e.kind == FT_KIND_FILE && md5)) {
                if (!c.item(x, raw)) break;
                e.extra = x.s;
            }
            v.push_back(e);
        }
        std::sort(v.begin(), v.end());
        return v;
    }
    static long long mtimeMs(const std::string& p) {
        struct stat st;
        lstat(p.c_str(), &st);
        return (long long)st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000;
    }
    void indexCase(bool md5, long long bigSize, const std::string& bigMd5);
    void installTree(const std::string& dest, std::string* out);
    // A stream that receives z into dest in place; first it sweeps dest of staging entries left by
    // transfers that ended.
    void receiveInPlace(const std::string& dest) {
        FtClient c;
        open(c, 2, principalFor(lockUser));
        c.send(cmd(FT_INSTALL_IN_PLACE) + recvStart(2, false, dest, "z") + fileEntry(nullptr, 0644, "z", 0) +
               i32(FT_RECV_END));
        EXPECT_EQ(ack(c), 1);
        quit(c, 2);
    }
    // Names in dest that are staging paths of a transaction.
    static std::vector<std::string> staged(const std::string& dest) {
        std::vector<std::string> v;
        for (const std::string& n : listDir(dest))
            if (n[0] == '.' && n.find(".old") == std::string::npos) v.push_back(n);
        return v;
    }
};

TEST_F(FtServiceTest, CreateDestMakesMissingComponentsAndRefusesAFileOnTheWay) {
    startServer(lockUser);
    mkdirIn("a");
    FtClient c;
    open(c, 2, principalFor(lockUser));
    c.send(cmd(FT_CREATE_DEST) + str(dir + "/a/b/c"));
    EXPECT_EQ(ack(c), 0);
    for (const char* p : {"/a/b", "/a/b/c"}) {
        struct stat st;
        ASSERT_EQ(stat((dir + p).c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    quit(c, 2);

    writeFile(dir + "/a/file", "x");
    FtClient c2;
    open(c2, 2, principalFor(lockUser));
    c2.send(cmd(FT_CREATE_DEST) + str(dir + "/a/file/c"));
    std::string error;
    EXPECT_EQ(ack(c2, nullptr, &error), -2);
    EXPECT_EQ(error, "Component of dest path (" + dir + "/a/file) is not a directory");

    // A dry run reads the path and creates nothing; the stream goes on.
    std::string twin = "1,T" + principalFor(lockUser).substr(1);
    FtClient c3;
    open(c3, 2, twin, &ids().loginFor(principalFor(lockUser)));
    c3.send(cmd(FT_CREATE_DEST) + str(dir + "/dry/run"));
    EXPECT_EQ(ack(c3), 0);
    EXPECT_FALSE(exists(dir + "/dry"));
    quit(c3, 2);
}

TEST_F(FtServiceTest, InstallKeepsOneBackupUnlessToldNotTo) {
    startServer(lockUser);
    std::string dest = mkdirIn("dest");
    writeFile(dest + "/f", "v1");
    for (const char* content : {"v2", "v3"}) {
        FtClient c;
        open(c, 2, principalFor(lockUser));
        c.send(recvStart(2, false, dest, "f") + fileEntry(nullptr, 0644, content, 0) + i32(FT_RECV_END) +
               cmd(FT_INSTALL_FILE));
        std::string out;
        EXPECT_EQ(ack(c, &out), 2);
        EXPECT_EQ(out, "    installing: f -> " + dest + "\n");
        quit(c, 2);
    }
    EXPECT_EQ(readFile(dest + "/f"), "v3");
    EXPECT_EQ(readFile(dest + "/.f.old"), "v2");  // the older backup was replaced
    EXPECT_EQ(listDir(dest), (std::vector<std::string>{".f.old", "f"}));

    FtClient c;
    open(c, 2, principalFor(lockUser));
    c.send(cmd(FT_NO_KEEP_BACKUPS) + recvStart(2, false, dest, "f") + fileEntry(nullptr, 0644, "v4", 0) +
           i32(FT_RECV_END) + cmd(FT_INSTALL_FILE));
    EXPECT_EQ(ack(c), 2);
    quit(c, 2);
    EXPECT_EQ(readFile(dest + "/f"), "v4");
    EXPECT_EQ(listDir(dest), std::vector<std::string>{"f"});
}

// Installs the tree "t" (a, b, sub/x) into dest, which holds a and sub/y: the names it replaces go
// to .t.old. The install's output goes to *out.
void FtServiceTest::installTree(const std::string& dest, std::string* out) {
    writeFile(dest + "/a", "old a");
    mkdir((dest + "/sub").c_str(), 0755);
    writeFile(dest + "/sub/y", "old y");
    FtClient c;
    open(c, 2, principalFor(lockUser));
    c.send(recvStart(2, true, dest, "t") + dirEntry(nullptr, 0755, 0) + fileEntry("a", 0644, "new a", 0) +
           fileEntry("b", 0644, "new b", 0) + dirEntry("sub", 0755, 0) + fileEntry("sub/x", 0644, "x", 0) +
           i32(FT_RECV_END) + cmd(FT_INSTALL_FILE));
    std::string error;
    EXPECT_EQ(ack(c, out, &error), 11) << error;
    quit(c, 2);
    EXPECT_EQ(readFile(dest + "/a"), "new a");
    EXPECT_EQ(readFile(dest + "/b"), "new b");
    EXPECT_EQ(readFile(dest + "/sub/x"), "x");
    EXPECT_FALSE(exists(dest + "/sub/y"));
    EXPECT_EQ(readFile(dest + "/.t.old/a"), "old a");
    EXPECT_EQ(readFile(dest + "/.t.old/sub/y"), "old y");
}

TEST_F(FtServiceTest, TreeInstallMovesTopLevelNamesAndTheDisplacedOnes) {
    startServer(lockUser);
    std::string dest = mkdirIn("dest");
    writeFile(dest + "/keep", "kept");
    std::string out;
    installTree(dest, &out);
    EXPECT_EQ(readFile(dest + "/keep"), "kept");
    EXPECT_EQ(listDir(dest), (std::vector<std::string>{".t.old", "a", "b", "keep", "sub"}));
    EXPECT_NE(out.find("    renaming: " + dest + "/a -> " + dest + "/.t.old/a\n"), std::string::npos) << out;
}

// A file system whose renames take no flags (network and older ones): the server under a shim
// that fails every flagged rename as such a file system does. Files and trees still stage and
// install, new names and replaced ones alike, with their backups and nothing left beside them.
TEST_F(FtServiceTest, InstallsWorkWhereRenamesTakeNoFlags) {
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    // The shim is loaded ahead of the sanitizer's runtime.
    startServer(lockUser, 0.05, {},
                {std::string("LD_PRELOAD=") + QIB_NORENAMEFLAGS,
                 "ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0"});
    std::string dest = mkdirIn("dest"), tree = mkdirIn("tree");
    for (const char* content : {"v1", "v2", "v3"}) {
        SCOPED_TRACE(content);
        FtClient c;
        open(c, 2, principalFor(lockUser));
        c.send(recvStart(2, false, dest, "f") + fileEntry(nullptr, 0644, content, 0) + i32(FT_RECV_END) +
               cmd(FT_INSTALL_FILE));
        std::string error;
        EXPECT_EQ(ack(c, nullptr, &error), 2) << error;
        quit(c, 2);
        EXPECT_EQ(readFile(dest + "/f"), content);
    }
    EXPECT_EQ(readFile(dest + "/.f.old"), "v2");
    EXPECT_EQ(listDir(dest), (std::vector<std::string>{".f.old", "f"}));

    installTree(tree, nullptr);
    EXPECT_EQ(listDir(tree), (std::vector<std::string>{".t.old", "a", "b", "sub"}));
}

TEST_F(FtServiceTest, TheLastTransactionToATargetWins) {
    startServer(lockUser);
    std::string dest = mkdirIn("dest");
    FtClient c;
    open(c, 2, principalFor(lockUser));
    c.send(recvStart(2, false, dest, "f") + fileEntry(nullptr, 0644, "first", 0) + i32(FT_RECV_END) +
           recvStart(2, false, dest, "f") + fileEntry(nullptr, 0644, "second", 0) + i32(FT_RECV_END) +
           cmd(FT_INSTALL_FILE));
    EXPECT_EQ(ack(c), 11);
    quit(c, 2);
    EXPECT_EQ(readFile(dest + "/f"), "second");
    EXPECT_EQ(readFile(dest + "/.f.old"), "first");
}

TEST_F(FtServiceTest, AFailedInstallLeavesEachTargetWhollyOldOrNew) {
    if (!haveRootAndUsers()) GTEST_SKIP() << "needs root and the qibt test users (scripts/test-users.sh)";
    startServer("");
    struct passwd* pw = getpwnam("qibt_u1");
    std::string d1 = mkdirIn("d1"), d2 = mkdirIn("d2");
    for (const std::string& d : {d1, d2}) ASSERT_EQ(chown(d.c_str(), pw->pw_uid, pw->pw_gid), 0);
    writeFile(d2 + "/a", "old a");
    writeFile(d2 + "/c", "old c");
    // A directory of root's that the mapped user cannot move: displacing it fails.
    mkdirIn("d2/locked", 0755);
    writeFile(d2 + "/locked/z", "old z");
    FtClient c;
    int child = open(c, 2, principalFor("qibt_u1"));
    c.send(recvStart(2, false, d1, "one") + fileEntry(nullptr, 0644, "one", 0) + i32(FT_RECV_END) +
           recvStart(2, true, d2, "t") + dirEntry(nullptr, 0755, 0) + fileEntry("a", 0644, "new a", 0) +
           fileEntry("c", 0644, "new c", 0) + dirEntry("locked", 0755, 0) + i32(FT_RECV_END) +
           cmd(FT_INSTALL_FILE));
    std::string error;
    EXPECT_EQ(ack(c, nullptr, &error), -2);
    EXPECT_EQ(error, "Unable to rename " + d2 + "/locked to " + d2 + "/.t.old/locked");
    c.send(cmd(FT_QUIT));
    while (c.reply().word == FT_ERROR) {
    }
    c.send(cmd(FT_QUIT_ACK));
    EXPECT_TRUE(processGone(child, 10000));
    EXPECT_EQ(readFile(d1 + "/one"), "one");  // the earlier entry stays installed
    EXPECT_EQ(readFile(d2 + "/a"), "old a");
    EXPECT_EQ(readFile(d2 + "/c"), "old c");
    EXPECT_EQ(readFile(d2 + "/locked/z"), "old z");
    EXPECT_EQ(listDir(d2), (std::vector<std::string>{"a", "c", "locked"}));
}

TEST_F(FtServiceTest, StagingIsRemovedWhenTheStreamEndsWithoutInstall) {
    startServer(lockUser);
    std::string dest = mkdirIn("dest");
    enum { kQuit, kBreak, kFatalIndex, kKilled };
    for (int how : {kQuit, kBreak, kFatalIndex, kKilled}) {
        SCOPED_TRACE(how);
        FtClient c;
        int child = open(c, 2, principalFor(lockUser));
        c.send(recvStart(2, true, dest, "t") + dirEntry(nullptr, 0755, 0) + fileEntry("a", 0644, "a", 0) +
               i32(FT_RECV_END));
        EXPECT_EQ(ack(c), 1);
        EXPECT_EQ(staged(dest).size(), 1u);
        if (how == kQuit) quit(c, 2);
        if (how == kBreak) c.send(str("not a command"));
        if (how == kFatalIndex) c.send(cmd(FT_INDEX_START) + nul());
        if (how == kKilled) c.abort();
        EXPECT_TRUE(processGone(child, 20000));
        EXPECT_TRUE(listDir(dest).empty());
    }
}

// An index of a tree with a FIFO, a link and a sparse file of bigSize bytes (MD5 bigMd5), then a
// transaction that is received in place.
void FtServiceTest::indexCase(bool md5, long long bigSize, const std::string& bigMd5) {
    startServer(lockUser);
    std::string root = mkdirIn("root");
    mkdirIn("root/sub");
    writeFile(root + "/sub/f", "hello");
    ASSERT_EQ(symlink("sub/f", (root + "/lnk").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
    int big = ::open((root + "/big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(big, 0);
    ASSERT_EQ(ftruncate(big, bigSize), 0);
    ::close(big);
    FtClient c;
    ASSERT_TRUE(c.connect(server.port, &ids().loginFor(principalFor(lockUser))));
    server.nextChild();
    c.send(i32(FT_STREAM_TYPE) + i32(2) + principalItem(principalFor(lockUser), kDomain, "c2lnbmF0dXJl") +
           i32(1) + endpointNull());
    c.send(cmd(md5 ? FT_INDEX_START_MD5 : FT_INDEX_START) + str(root));
    // The index leaves once every file is summed: for the sparse 2 GiB some 14 s of a processor on
    // an idle machine, most of it the kernel filling page after page with zeros. The load may rise
    // while that goes on, so the wait is stretched as far as any.
    c.setTimeout(testwait::most(60000));
    int mark = 0;
    std::vector<IndexEntry> v = readIndex(c, md5, &mark);
    c.setTimeout(testwait::ms(15000));
    ASSERT_EQ(mark, md5 ? FT_INDEX_MARK_MD5 : FT_INDEX_MARK);
    ASSERT_EQ(v.size(), 5u);
    struct {
        int kind;
        std::string name;
        long long size;
        std::string extra;
    } want[] = {
        {FT_KIND_FILE, "big", bigSize, md5 ? bigMd5 : ""},
        {FT_KIND_FILE, "fifo", 0, ""},  // never opened: no sum, no wait for a writer
        {FT_KIND_LINK, "lnk", 5, "sub/f"},
        {FT_KIND_DIR, "sub", -1, ""},
        {FT_KIND_FILE, "sub/f", 5, md5 ? md5Hex("hello") : ""},
    };
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(v[i].kind, want[i].kind);
        EXPECT_EQ(v[i].name, want[i].name);
        if (want[i].size >= 0) {
            EXPECT_EQ(v[i].size, want[i].size);
        }
        EXPECT_EQ(v[i].mtime, mtimeMs(root + "/" + want[i].name));
        if (md5 || want[i].kind == FT_KIND_LINK) {
            EXPECT_EQ(v[i].extra, want[i].extra);
        }
    }
    // After an index the transaction is received in place.
    c.send(recvStart(2, true, root + "/sub", "sub") + dirEntry(nullptr, 0755, 0) +
           fileEntry("g", 0644, "g", 0) + i32(FT_RECV_END));
    EXPECT_EQ(ack(c), 1);
    EXPECT_EQ(readFile(root + "/sub/g"), "g");
    EXPECT_EQ(listDir(root + "/sub"), (std::vector<std::string>{"f", "g"}));
    quit(c, 2);
}

TEST_F(FtServiceTest, IndexListsKindsNamesTimesSizesAndLinks) { indexCase(false, 3LL << 30, ""); }

TEST_F(FtServiceTest, IndexWithSumsSumsFilesOfTwoGigabytesAndMoreWhole) {
    indexCase(true, (2LL << 30) + 4096, "91e157c7e944d12879069edad019ad5e");
}

TEST_F(FtServiceTest, GetSendsSizeAndDataPairsAndFollowsAGrowingFile) {
    startServer(lockUser);
    std::string f = dir + "/grows";
    std::string first = randomBytes(70000, 4);
    writeFile(f, first);
    FtClient c;
    int child = open(c, 1, principalFor(lockUser));
    c.send(i32(FT_GET_FILE) + str(nameText(f)));
    std::string got;
    auto readUntil = [&](size_t total) {
        long long end = qib_monotonic_ms() + testwait::ms(20000);
        while (got.size() < total && qib_monotonic_ms() < end) {
            Item size, data;
            Bytes raw;
            if (!c.item(size, raw) || !c.item(data, raw)) return;
            EXPECT_EQ(size.tag, MT_INT64);
            EXPECT_EQ(data.tag, MT_BYTES);
            EXPECT_LE(data.s.size(), 32768u);
            got += data.s;
            EXPECT_GE(size.n, (long long)got.size());
        }
    };
    readUntil(first.size());
    EXPECT_EQ(got, first);
    std::string more = randomBytes(1000, 5);
    {
        std::ofstream o(f, std::ios::app | std::ios::binary);
        o << more;
    }
    readUntil(first.size() + more.size());
    EXPECT_EQ(got, first + more);
    c.send(i32(0));
    // What was in flight, then the end of the stream.
    for (;;) {
        Item it;
        Bytes raw;
        if (!c.item(it, raw)) break;
        if (it.tag == MT_INT32) {
            EXPECT_EQ(it.n, FT_QUIT_ACK);
            break;
        }
    }
    EXPECT_TRUE(processGone(child, 10000));
}

TEST_F(FtServiceTest, GetAndPutRefuseBadPathsWithTheirCodes) {
    startServer(lockUser);
    writeFile(dir + "/secret", "s");
    struct {
        std::string text;
        int code;
        std::string message;
    } cases[] = {
        {nameText(dir + "/missing"), 15,
         "Unable to open file: " + dir + "/missing (No such file or directory)"},
        {nameText(dir) + "/file:name=../file:name=secret", 23, "Unable to access file: "},
        {nameText(dir) + "/file:name=\"x/../../secret\"", 23, "Unable to access file: "},
        {nameText(dir) + "/file:name=\".\"", 23, "Unable to access file: "},
        // Only regular files are sent: a device or a FIFO is not one to read.
        {nameText("/dev/zero"), 15, "Unable to open file: /dev/zero (Not a regular file)"},
        {nameText(dir + "/pipe"), 15, "Unable to open file: " + dir + "/pipe (Not a regular file)"},
        {nameText(dir), 15, "Unable to open file: " + dir + " (Not a regular file)"},
    };
    ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0644), 0);
    FtClient c;
    open(c, 1, principalFor(lockUser));
    for (auto& k : cases) {
        SCOPED_TRACE(k.text);
        c.send(i32(FT_GET_FILE) + str(k.text));
        Item a, b, m;
        Bytes raw;
        ASSERT_TRUE(c.item(a, raw) && c.item(b, raw) && c.item(m, raw));
        EXPECT_EQ(a.n, -1);
        EXPECT_EQ(b.n, k.code);
        EXPECT_EQ(m.s, k.message);
    }
    // Puts: a dot-dot name, then an existing file without the overwrite bit.
    c.send(i32(FT_WRITE_FILE) + str(nameText(dir) + "/file:name=..") + i32(1));
    Item code, text;
    Bytes raw;
    ASSERT_TRUE(c.item(code, raw) && c.item(text, raw));
    EXPECT_EQ(code.n, 23);
    c.send(i32(FT_WRITE_FILE) + str(nameText(dir + "/secret")) + i32(0));
    ASSERT_TRUE(c.item(code, raw) && c.item(text, raw));
    EXPECT_EQ(code.n, 33);
    EXPECT_EQ(text.s, "File already exists");
    EXPECT_EQ(readFile(dir + "/secret"), "s");
    EXPECT_EQ(listDir(dir + "/secret").size(), 0u);
    quit(c, 1);
}

TEST_F(FtServiceTest, PutReplacesOnlyWhenCompleteAndAnInterruptedOneLosesNothing) {
    startServer(lockUser);
    std::string f = dir + "/target";
    std::string old = "old content";
    writeFile(f, old);
    chmod(f.c_str(), 0640);
    std::string content = randomBytes(200000, 6);
    auto put = [&](FtClient& c, bool complete) {
        c.send(i32(FT_WRITE_FILE) + str(nameText(f)) + i32(1));
        Item code, raw0;
        Bytes raw;
        EXPECT_TRUE(c.item(code, raw));
        EXPECT_EQ(code.n, 0);
        size_t upto = complete ? content.size() : content.size() / 2;
        Bytes b;
        for (size_t at = 0; at < upto; at += 32768)
            b = b + i64((long long)at) + bytesItem(content.substr(at, std::min((size_t)32768, upto - at)));
        if (complete) b = b + i64(-1);
        c.send(b);
    };
    {
        FtClient c;
        int child = open(c, 1, principalFor(lockUser));
        put(c, false);
        usleep(200000);
        c.abort();
        ASSERT_TRUE(processGone(child, 20000));
    }
    EXPECT_EQ(readFile(f), old);
    std::vector<std::string> names = listDir(dir);
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.find("qibranetmp") != std::string::npos; }),
              0);
    FtClient c;
    int child = open(c, 1, principalFor(lockUser));
    put(c, true);
    Item code, text, ackw;
    Bytes raw;
    ASSERT_TRUE(c.item(code, raw) && c.item(text, raw));
    EXPECT_EQ(code.n, 0);
    EXPECT_EQ(text.tag, MT_STRING);
    EXPECT_EQ(text.s, "");
    EXPECT_TRUE(c.item(ackw, raw));
    EXPECT_EQ(ackw.n, FT_QUIT_ACK);
    EXPECT_TRUE(processGone(child, 10000));
    EXPECT_EQ(md5Hex(readFile(f)), md5Hex(content));
    EXPECT_EQ(readFile(f), content);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the file keeps its mode
}

TEST_F(FtServiceTest, AnInterruptedInPlaceTransferIsFollowedByAnIdenticalCompleteOne) {
    startServer(lockUser);
    std::string dest = mkdirIn("dest");
    writeFile(dest + "/f", "old");
    std::string content = randomBytes(300000, 12);
    Bytes data = deflated(content, 4096);
    for (bool complete : {false, true}) {
        FtClient c;
        int child = open(c, 2, principalFor(lockUser));
        Bytes head = word(2, FT_INSTALL_IN_PLACE) + recvStart(2, false, dest, "f") + i32(FT_RECV_PART2) +
                     nul() + i32(0100644) + i64((long long)content.size()) + i64(0) + nul();
        if (!complete) {
            c.send(head + Bytes(data.begin(), data.begin() + (long)(data.size() / 2)));
            EXPECT_TRUE(waitFor([&] { return c.reply().word == FT_UPDATE; }, 10000));
            c.abort();
            ASSERT_TRUE(processGone(child, 20000));
            EXPECT_EQ(readFile(dest + "/f"), "old");
        } else {
            c.send(head + data + i32(FT_RECV_END));
            EXPECT_EQ(ack(c), (long long)content.size());
            quit(c, 2);
        }
    }
    EXPECT_EQ(readFile(dest + "/f"), content);
    EXPECT_EQ(listDir(dest), std::vector<std::string>{"f"});
}

TEST_F(FtServiceTest, RemoveCreateAndIndexStayInsideTheRoot) {
    std::string outside = mkdirIn("outside");
    writeFile(outside + "/victim", "v");
    for (bool jailed : {false, true}) {
        SCOPED_TRACE(jailed ? "with a chroot prefix" : "without a prefix");
        server.stop();
        std::string install = mkdirIn(jailed ? "install-j" : "install");
        std::string jail = mkdirIn(jailed ? "jail" : "nojail");
        std::vector<std::string> extra;
        if (jailed) {
            mkdirIn("install-j/security");
            writeFile(install + "/security/chroot.conf", lockUser + ": " + jail + "\n");
            extra = {"-install", install};
            ASSERT_EQ(symlink("/", (jail + "/escape").c_str()), 0);
        }
        startServer(lockUser, 0.05, extra);
        // A link to the outside directory: removing it removes the link, an index does not enter it.
        ASSERT_EQ(symlink(outside.c_str(), (jail + "/lnk").c_str()), 0);
        std::string base = jailed ? "" : jail;
        FtClient c;
        open(c, 2, principalFor(lockUser));
        std::vector<std::string> removes = {base + "/lnk", base + "/lnk/.."};
        std::vector<std::string> creates;
        if (jailed) {
            removes.insert(removes.end(), {"../outside/victim", outside + "/victim",
                                           "/escape" + outside + "/victim", jail + "/../outside/victim"});
            creates = {"../outside/made", outside + "/made", "/escape" + outside + "/made2"};
        }
        Bytes b;
        for (auto& r : removes) b = b + cmd(FT_REMOVE) + str(r);
        for (auto& m : creates) b = b + cmd(FT_CREATE_DEST) + str(m);
        c.send(b);
        std::string out;
        EXPECT_EQ(ack(c, &out), 0);
        EXPECT_EQ(readFile(outside + "/victim"), "v");
        EXPECT_EQ(listDir(outside), std::vector<std::string>{"victim"});
        EXPECT_FALSE(exists(jail + "/lnk"));
        if (jailed) {
            EXPECT_TRUE(exists(jail + "/outside/made"));
            EXPECT_TRUE(exists(jail + outside + "/made"));
            EXPECT_TRUE(exists(jail + outside + "/made2"));
        }
        // Indexes of the same names list what lies inside the root only.
        ASSERT_EQ(symlink(outside.c_str(), (jail + "/lnk").c_str()), 0);
        std::vector<std::string> indexes = {base.empty() ? "/" : base};
        if (jailed) indexes.insert(indexes.end(), {"../outside", outside, "/escape" + outside});
        for (auto& p : indexes) {
            SCOPED_TRACE(p);
            c.send(cmd(FT_INDEX_START) + str(p));
            int mark = 0;
            std::vector<IndexEntry> v = readIndex(c, false, &mark);
            EXPECT_EQ(mark, FT_INDEX_MARK);
            for (auto& e : v) EXPECT_EQ(e.name.find("victim"), std::string::npos) << e.name;
        }
        quit(c, 2);
        unlink((jail + "/lnk").c_str());
    }
}

TEST_F(FtServiceTest, VersionedInstallsAreRecordedAndSurviveARestart) {
    std::string store = dir + "/cp";
    startServer(lockUser, 0.05, {"-controlpoints", store});
    std::string dest = mkdirIn("dest");
    std::string longDest =
        dest + "/" + std::string(100, 'd') + "/" + std::string(100, 'e') + "/" + std::string(100, 'f');
    ASSERT_EQ(system(("mkdir -p " + longDest).c_str()), 0);
    auto versioned = [&](const std::string& key, int n1) {
        FtClient c;
        open(c, 2, principalFor(lockUser));
        c.send(cmd(FT_VERSIONINFO) + str("app") + str(key) + i32(n1) + i32(4) +
               recvStart(2, false, dest, "f") + fileEntry(nullptr, 0644, key, 0) + i32(FT_RECV_END) +
               recvStart(2, false, longDest, "g") + fileEntry(nullptr, 0644, "g", 0) + i32(FT_RECV_END) +
               cmd(FT_INSTALL_FILE));
        std::string out;
        EXPECT_EQ(ack(c, &out), (long long)key.size() + 1);
        EXPECT_EQ(out.find("Unable to record"), std::string::npos) << out;
        quit(c, 2);
    };
    long long before = time(nullptr);
    versioned("k1", 3);
    EXPECT_EQ(readFile(dest + "/f"), "k1");
    std::string text = readFile(store);
    std::unique_ptr<ControlPointInfo> info(new ControlPointInfo(store.c_str()));
    ASSERT_NE(info->head, nullptr);
    ControlPointRecord* r = info->head;
    std::string guid = r->guid;
    ASSERT_EQ(guid.size(), 12u);
    EXPECT_EQ(strtoll(guid.substr(0, 8).c_str(), nullptr, 16) >= before, true);
    EXPECT_EQ(text, "2," + guid + ",app,k1,3,4," + std::to_string(r->time) + "\n\tf," + dest + ",f\n\tg," +
                        longDest + ",g\n");
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A restarted server keeps the store it finds.
    server.stop();
    startServer(lockUser, 0.05, {"-controlpoints", store});
    versioned("k2", 5);
    info.reset(new ControlPointInfo(store.c_str()));
    r = info->findByGuid(guid.c_str());
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->files, nullptr);
    ASSERT_NE(r->files->next, nullptr);
    EXPECT_EQ(std::string(r->files->next->path), longDest);
    EXPECT_STREQ(info->head->key, "k2");

    // The same name and key replace their record in place.
    usleep(20000);
    versioned("k1", 8);
    info.reset(new ControlPointInfo(store.c_str()));
    ASSERT_NE(info->head, nullptr);
    ASSERT_NE(info->head->next, nullptr);
    EXPECT_STREQ(info->head->key, "k2");
    EXPECT_STREQ(info->head->next->key, "k1");
    EXPECT_EQ(info->head->next->number1, 8);
    EXPECT_EQ(info->head->next->next, nullptr);
    EXPECT_EQ(info->findByGuid(guid.c_str()), nullptr);

    // Version information the store could not keep is refused.
    for (const std::string& bad :
         {std::string("a,b"), std::string(80, 'n'), std::string(""), std::string("t\tab")}) {
        SCOPED_TRACE(bad);
        FtClient c;
        open(c, 2, principalFor(lockUser));
        c.send(cmd(FT_VERSIONINFO) + str(bad) + str("k") + i32(1) + i32(2));
        std::string error;
        EXPECT_EQ(ack(c, nullptr, &error), -2);
        EXPECT_EQ(error, "Invalid version information");
    }
}

TEST_F(FtServiceTest, AControlPointThatCannotBeStoredLeavesTheInstallAndSaysSo) {
    startServer(lockUser, 0.05, {"-controlpoints", dir + "/no-such-dir/cp"});
    std::string dest = mkdirIn("dest");
    FtClient c;
    open(c, 2, principalFor(lockUser));
    c.send(cmd(FT_VERSIONINFO) + str("app") + str("k") + i32(1) + i32(2) + recvStart(2, false, dest, "f") +
           fileEntry(nullptr, 0644, "new", 0) + i32(FT_RECV_END) + cmd(FT_INSTALL_FILE));
    std::string out;
    EXPECT_EQ(ack(c, &out), 3);
    quit(c, 2);
    EXPECT_EQ(readFile(dest + "/f"), "new");
    size_t at = out.find("Unable to record control point ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string rest = out.substr(at + strlen("Unable to record control point "));
    EXPECT_EQ(rest.size(), 13u) << rest;  // the stamp and the line end
    EXPECT_FALSE(exists(dir + "/no-such-dir"));
}

// ---------------------------------------------------------------- files cut short, oversized data

// A deflate stream as its bytes items, so that a test can send a prefix of whole items.
std::vector<Bytes> deflatedItems(const std::string& content, size_t piece) {
    uLongf n = compressBound(content.size());
    std::string out(n, 0);
    compress2((Bytef*)&out[0], &n, (const Bytef*)content.data(), content.size(), 9);
    out.resize(n);
    std::vector<Bytes> items;
    for (size_t at = 0; at < out.size(); at += piece) items.push_back(bytesItem(out.substr(at, piece)));
    return items;
}

// The bytes of a whole deflate stream of size zero bytes: 64 MiB of them make about 65 KB.
const Bytes& zeroBomb() {
    static Bytes* b = nullptr;
    if (!b) {
        b = new Bytes();
        for (const Bytes& i : deflatedItems(std::string(64 << 20, '\0'), 32768)) *b = *b + i;
    }
    return *b;
}

// How each case sends the file: staged or in place, whole or inside a tree, or as a block-sync
// write.
enum CutKind { kStagedFile, kInPlaceFile, kStagedTree, kInPlaceTree, kSyncWrite, kAppendWrite };

const char* cutKindName(int k) {
    static const char* names[] = {"staged file",   "in-place file", "staged tree",
                                  "in-place tree", "sync write",    "append write"};
    return names[k];
}

class FtCutShortTest : public FtServiceTest {
protected:
    // The commands that send file "f" of announced size with data (deflate items) in the way of
    // kind; a tree also carries a complete file "g". The list ends, and a staged transaction is
    // installed.
    Bytes transaction(int kind, const std::string& dest, long long size, const Bytes& data) {
        bool inPlace = kind != kStagedFile && kind != kStagedTree;
        Bytes b = inPlace ? cmd(FT_INSTALL_IN_PLACE) : Bytes();
        Bytes header = i32(0100644) + i64(size) + i64(1600000000000LL) + nul();
        switch (kind) {
            case kStagedFile:
            case kInPlaceFile:
                b = b + recvStart(2, false, dest, "f") + i32(FT_RECV_PART2) + nul() + header + data;
                break;
            case kStagedTree:
            case kInPlaceTree:
                b = b + recvStart(2, true, dest, "t") + dirEntry(nullptr, 0755, 0) +
                    fileEntry("g", 0644, "whole g", 0) + i32(FT_RECV_PART2) + str("f") + header + data;
                break;
            case kSyncWrite:
            case kAppendWrite: {
                long long at = kind == kSyncWrite ? 0 : (long long)readFile(dest + "/f").size();
                b = b + recvStart(2, false, dest, "f") + i32(FT_RECV_PART3) +
                    i32(kind == kSyncWrite ? 2 : 1) + nul() + header + cmd(FT_SYNC_WRITE) + i64(at) +
                    i64(size - at) + data + cmd(FT_SYNC_END);
                break;
            }
        }
        b = b + i32(FT_RECV_END);
        if (!inPlace) b = b + cmd(FT_INSTALL_FILE);
        return b;
    }
};

TEST_F(FtCutShortTest, AFileWhoseDataEndedEarlyIsNeverCommitted) {
    startServer(lockUser);
    std::string content = randomBytes(200000, 23);
    std::vector<Bytes> items = deflatedItems(content, 4096);
    ASSERT_GT(items.size(), 8u);
    // Half the file's data, then the empty item of a client that gave up on it.
    Bytes cut;
    for (size_t i = 0; i < items.size() / 2; i++) cut = cut + items[i];
    cut = cut + bytesItem("");
    int n = 0;
    for (int kind : {kStagedFile, kInPlaceFile, kStagedTree, kInPlaceTree, kSyncWrite, kAppendWrite}) {
        for (bool tolerate : {true, false}) {
            for (bool existed : {true, false}) {
                if ((kind == kSyncWrite || kind == kAppendWrite) && !existed) continue;
                SCOPED_TRACE(std::string(cutKindName(kind)) + (tolerate ? ", tolerated" : ", not tolerated") +
                             (existed ? ", over an old file" : ", no old file"));
                std::string dest = mkdirIn("dest" + std::to_string(n++));
                if (existed) writeFile(dest + "/f", "old content of f");
                std::vector<std::string> before = listDir(dest);
                FtClient c;
                int child = open(c, 2, principalFor(lockUser));
                c.send((tolerate ? cmd(FT_TOLERATE_REMOVED) : Bytes()) +
                       transaction(kind, dest, (long long)content.size(), cut));
                std::string error;
                long long got = ack(c, nullptr, &error);
                bool tree = kind == kStagedTree || kind == kInPlaceTree;
                if (tolerate) {
                    EXPECT_GE(got, 0) << error;
                    quit(c, 2);
                    // The rest of a tree arrives; nothing of the dropped file is left anywhere (nor
                    // a backup of nothing: g was new there).
                    std::vector<std::string> expect = before;
                    if (tree) {
                        EXPECT_EQ(readFile(dest + "/g"), "whole g");
                        expect.push_back("g");
                    }
                    std::sort(expect.begin(), expect.end());
                    EXPECT_EQ(listDir(dest), expect);
                } else {
                    EXPECT_EQ(got, -2);
                    EXPECT_EQ(error, "File data ended early: " + dest + "/f");
                    c.abort();
                    ASSERT_TRUE(processGone(child, 20000));
                    for (const std::string& name : listDir(dest))
                        EXPECT_TRUE(name == "f" || name == "g" || name == ".t.old") << name;
                }
                if (existed)
                    EXPECT_EQ(readFile(dest + "/f"), "old content of f");
                else
                    EXPECT_FALSE(exists(dest + "/f"));
            }
        }
    }
}

TEST_F(FtCutShortTest, InflatedDataPastTheAnnouncedSizeFailsTheFileAndKeepsTheOldOne) {
    startServer(lockUser);
    struct Case {
        int kind;
        bool tolerate;
        long long announced;
        size_t sent;  // bytes of content; 0: the 64 MiB bomb
        bool arrives;
    } cases[] = {
        {kStagedFile, false, 10, 0, false},
        {kInPlaceFile, false, 10, 0, false},
        {kStagedTree, false, 10, 0, false},
        {kSyncWrite, false, 10, 0, false},
        {kAppendWrite, false, 26, 0, false},
        {kStagedFile, true, 10, 0, false},
        {kInPlaceFile, true, 10, 0, false},
        // A file that grew while the client read it: one read past its size arrives when changes
        // are tolerated, one byte more does not.
        {kInPlaceFile, true, 10000, 10000 + 32768, true},
        {kStagedFile, true, 10000, 10000 + 32768, true},
        {kInPlaceFile, true, 10000, 10000 + 32769, false},
        {kInPlaceFile, false, 10000, 10001, false},
        {kInPlaceFile, false, 10000, 10000, true},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(cutKindName(k.kind)) + (k.tolerate ? ", tolerated" : "") + ", announced " +
                     std::to_string(k.announced) + ", sent " + (k.sent ? std::to_string(k.sent) : "a bomb"));
        std::string dest = mkdirIn("dest" + std::to_string(n++));
        writeFile(dest + "/f", "old content of f");
        std::vector<std::string> before = listDir(dest);
        std::string content = k.sent ? randomBytes(k.sent, 31 + n) : std::string();
        Bytes data;
        if (k.sent)
            for (const Bytes& i : deflatedItems(content, 32768)) data = data + i;
        else
            data = zeroBomb();
        FtClient c;
        int child = open(c, 2, principalFor(lockUser));
        c.send((k.tolerate ? cmd(FT_TOLERATE_REMOVED) : Bytes()) +
               transaction(k.kind, dest, k.announced, data));
        std::string error;
        long long got = ack(c, nullptr, &error);
        if (k.arrives) {
            EXPECT_EQ(got, (long long)content.size()) << error;
            quit(c, 2);
            EXPECT_EQ(readFile(dest + "/f"), content);
            continue;
        }
        EXPECT_EQ(got, -2);
        long long limit = k.kind == kAppendWrite ? k.announced - 16 : k.announced + (k.tolerate ? 32768 : 0);
        EXPECT_EQ(error,
                  "File data is longer than announced (" + std::to_string(limit) + " bytes): " + dest + "/f");
        c.abort();
        ASSERT_TRUE(processGone(child, 20000));
        EXPECT_EQ(readFile(dest + "/f"), "old content of f");
        struct stat st;
        ASSERT_EQ(stat((dest + "/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 16);
        for (const std::string& name : listDir(dest))
            EXPECT_TRUE(name == "f" || name == "g" || name == ".t.old") << name;
    }
}

TEST_F(FtCutShortTest, ProtocolOneFilesMayCarryOneReadPastTheirSizeAndNoMore) {
    // Protocol 1 cannot say that changes are tolerated; its clients still send what they read past
    // the size.
    startServer(lockUser);
    for (long long extra : {32768LL, 32769LL}) {
        SCOPED_TRACE(extra);
        std::string dest = mkdirIn("dest" + std::to_string(extra));
        writeFile(dest + "/f", "old content of f");
        std::string content = randomBytes((size_t)(10000 + extra), 7);
        FtClient c;
        open(c, 1, principalFor(lockUser));
        c.send(word(1, FT_INSTALL_IN_PLACE) + recvStart(1, false, dest, "f") + i32(FT_RECV_PART2) + nul() +
               i32(0100644) + i64(10000) + i64(0) + nul() + deflated(content) + i32(FT_RECV_END) +
               word(1, FT_MARK_COMPLETE));
        Reply r = c.next();
        if (extra == 32768) {
            EXPECT_EQ(r.word, FT_ACK_COMPLETE);
            EXPECT_EQ(readFile(dest + "/f"), content);
            quit(c, 1);
        } else {
            EXPECT_EQ(r.word, FT_ERROR);
            EXPECT_EQ(errorText(r), "File data is longer than announced (42768 bytes): " + dest + "/f");
            EXPECT_EQ(readFile(dest + "/f"), "old content of f");
        }
    }
}

// ---------------------------------------------------------------- special files, crashes

// The next reply other than FT_UPDATE; word -1 when none came within ms stretched for the machine.
Reply nextWithin(FtClient& c, int ms) {
    long long end = qib_monotonic_ms() + testwait::ms(ms);
    for (;;) {
        Reply r = c.reply();
        if (r.word != FT_UPDATE) return r;
        if (qib_monotonic_ms() > end) return Reply();
    }
}

TEST_F(FtServiceTest, AFifoAtABlockSyncOrChecksumPathIsRefusedAndTheChildEndsWithItsClient) {
    startServer(lockUser);
    std::string dest = mkdirIn("dest");
    ASSERT_EQ(mkfifo((dest + "/p").c_str(), 0644), 0);
    writeFile(dest + "/f", "plain");
    Bytes syncHeader = i32(FT_RECV_PART3) + i32(2) + nul() + i32(0100644) + i64(100) + i64(0) + nul();
    struct {
        const char* what;
        Bytes send;
        Bytes reply;  // empty: an FT_ERROR
    } cases[] = {
        {"checksum retry",
         cmd(FT_INSTALL_IN_PLACE) + recvStart(2, true, dest, "dest") + i32(FT_RETRY_CKSUMS) + str("p") +
             str("f") + nul() + i32(FT_RECV_END),
         i32(FT_RETRY_CKSUMS_REPLY) + str("p") + str("") + str("f") + str(md5Hex("plain")) + nul()},
        {"block sync", cmd(FT_INSTALL_IN_PLACE) + recvStart(2, false, dest, "p") + syncHeader, Bytes()},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        FtClient c;
        int child = open(c, 2, principalFor(lockUser));
        c.send(k.send);
        Reply r = nextWithin(c, 15000);
        if (k.reply.empty()) {
            EXPECT_EQ(r.word, FT_ERROR);
            EXPECT_EQ(errorText(r), "Unable to open file: " + dest + "/p");
            EXPECT_EQ(r.items.size() >= 6 ? r.items[5].s : "", strerror(EINVAL));
        } else {
            EXPECT_EQ(r.raw, k.reply);
        }
        c.abort();
        EXPECT_TRUE(processGone(child, 20000));
        struct stat st;
        ASSERT_EQ(lstat((dest + "/p").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

// The state letter of a process ("R", "S", "T" ...), "" when it is gone.
std::string stateOf(int pid) {
    std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t p = s.rfind(')');
    return p != std::string::npos && p + 2 < s.size() ? s.substr(p + 2, 1) : "";
}

TEST_F(FtServiceTest, AnInstallKilledAtAnyStepLeavesEveryNameWhollyOldOrNew) {
    bool finished = false;
    for (int stopAt = 1; stopAt <= 30 && !finished; stopAt++) {
        SCOPED_TRACE("stopped after step " + std::to_string(stopAt));
        server.stop();
        startServer(lockUser, 0.05, {"-stopinstall", std::to_string(stopAt)});
        std::string d1 = mkdirIn("one" + std::to_string(stopAt)),
                    d2 = mkdirIn("tree" + std::to_string(stopAt));
        writeFile(d1 + "/f", "old f");
        writeFile(d1 + "/.f.old", "older f");
        writeFile(d2 + "/a", "old a");
        mkdirIn("tree" + std::to_string(stopAt) + "/sub");
        writeFile(d2 + "/sub/y", "old y");
        writeFile(d2 + "/keep", "kept");
        auto check = [&] {
            std::string f = readFile(d1 + "/f"), a = readFile(d2 + "/a");
            EXPECT_TRUE(f == "old f" || f == "new f") << f;
            EXPECT_TRUE(a == "old a" || a == "new a") << a;
            EXPECT_TRUE(!exists(d2 + "/b") || readFile(d2 + "/b") == "new b");
            bool oldSub = readFile(d2 + "/sub/y") == "old y", newSub = readFile(d2 + "/sub/x") == "x";
            EXPECT_TRUE(oldSub != newSub) << listDir(d2 + "/sub").size();
            EXPECT_EQ(readFile(d2 + "/keep"), "kept");
        };
        FtClient c;
        int child = open(c, 2, principalFor(lockUser));
        c.send(recvStart(2, false, d1, "f") + fileEntry(nullptr, 0644, "new f", 0) + i32(FT_RECV_END) +
               recvStart(2, true, d2, "t") + dirEntry(nullptr, 0755, 0) + fileEntry("a", 0644, "new a", 0) +
               fileEntry("b", 0644, "new b", 0) + dirEntry("sub", 0755, 0) +
               fileEntry("sub/x", 0644, "x", 0) + i32(FT_RECV_END) + cmd(FT_INSTALL_FILE) +
               cmd(FT_MARK_COMPLETE));
        InstallReply reply;
        reply.start(c);
        ASSERT_TRUE(waitFor([&] { return reply.done == 1 || stateOf(child) == "T" || stateOf(child) == "t"; },
                            30000));
        if (reply.done != 1) {
            check();
            kill(child, SIGKILL);
            EXPECT_TRUE(processGone(child, 20000));
            check();
        } else {
            finished = true;
            EXPECT_EQ(readFile(d1 + "/f"), "new f");
            EXPECT_EQ(readFile(d1 + "/.f.old"), "old f");
            EXPECT_EQ(readFile(d2 + "/b"), "new b");
            EXPECT_EQ(readFile(d2 + "/.t.old/sub/y"), "old y");
            check();
        }
        // The reader ends with the stream: acknowledged, or closed by the child's end.
        reply.join();
    }
    EXPECT_TRUE(finished);
}

// Every staging name of the next seconds taken ahead (by entries no clean-up takes): the
// transaction fails, saying that no free staging name was found; nothing is installed.
TEST_F(FtServiceTest, EveryStagingSuffixTakenIsReportedAsNoFreeStagingName) {
    startServer(lockUser);
    std::string dest = mkdirIn("dest");
    // Every name of each second from now until well past the next row's end is taken; the window
    // follows the test's own time (making 1001 names a second takes a while on a loaded machine).
    long takenUntil = (long)time(nullptr);
    auto takeNames = [&] {
        const long ahead = testwait::ms(10000) / 1000;
        for (; takenUntil <= (long)time(nullptr) + ahead; takenUntil++)
            for (int i = 0; i <= 1000; i++) {
                std::string n =
                    dest + "/.src." + std::to_string(takenUntil) + (i ? "." + std::to_string(i) : "");
                ASSERT_EQ(mkfifo(n.c_str(), 0600), 0) << n;
            }
    };
    for (bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "tree" : "file");
        takeNames();
        ASSERT_FALSE(HasFatalFailure());
        FtClient c;
        open(c, 2, principalFor(lockUser));
        c.send(recvStart(2, tree, dest, "src") +
               (tree ? dirEntry(nullptr, 0755, 0) + fileEntry("x", 0644, "data", 0)
                     : fileEntry(nullptr, 0644, "data", 0)) +
               i32(FT_RECV_END) + cmd(FT_INSTALL_FILE));
        std::string error;
        EXPECT_EQ(ack(c, nullptr, &error), -2);
        EXPECT_EQ(error, "No free staging name was found for " + dest + "/src (1001 names taken)");
        c.send(cmd(FT_QUIT));
        Reply q;
        do q = c.reply();
        while (q.word == FT_ERROR || q.word == FT_UPDATE);
        EXPECT_EQ(q.word, FT_QUIT_ACK);
        EXPECT_FALSE(exists(dest + "/src"));
        EXPECT_FALSE(exists(dest + "/x"));
    }
}

// A destination out of space. The error said "Unable to write to file: No space left on device" and
// the cause again beside it; now the text names the file and the cause comes once, beside it. Rows:
// a new file staged and in place, and a block sync whose copy of the old file does not fit.
TEST_F(FtServiceTest, AFullDestinationNamesTheFileAndItsCauseOnce) {
    std::string full = mkdirIn("full");
    if (geteuid() != 0 || mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{full};
    startServer(lockUser);
    // Bytes that do not compress: four times what the file system holds, and an old file that fits
    // once but not twice.
    auto noise = [](size_t n) {
        std::string b(n, 0);
        unsigned x = 12345;
        for (char& ch : b) ch = (char)((x = x * 1103515245 + 12345) >> 16);
        return b;
    };
    std::string big = noise(256 << 10);
    const size_t oldSize = 40 << 10;
    writeFile(full + "/old", noise(oldSize));
    struct {
        const char* what;
        const char* name;
        Bytes send;
    } rows[] = {
        {"staged", "big", recvStart(2, false, full, "big") + fileEntry(nullptr, 0644, big, 0)},
        {"in place", "big",
         cmd(FT_INSTALL_IN_PLACE) + recvStart(2, false, full, "big") + fileEntry(nullptr, 0644, big, 0)},
        {"block sync", "old",
         cmd(FT_INSTALL_IN_PLACE) + recvStart(2, false, full, "old") + i32(FT_RECV_PART3) + i32(2) + nul() +
             i32(0100644) + i64((long long)oldSize) + i64(0) + nul() + cmd(FT_SYNC_WRITE) + i64(0) + i64(4) +
             deflated("abcd")},
    };
    for (auto& k : rows) {
        SCOPED_TRACE(k.what);
        FtClient c;
        open(c, 2, principalFor(lockUser));
        c.send(k.send + i32(FT_RECV_END) + cmd(FT_MARK_COMPLETE));
        Reply r;
        do r = nextWithin(c, 15000);
        while (r.word == FT_OUTPUT || r.word == FT_UPDATE);
        ASSERT_EQ(r.word, FT_ERROR);
        ASSERT_GE(r.items.size(), 6u);
        EXPECT_EQ(errorText(r), "Unable to write to file: " + full + "/" + k.name);
        EXPECT_EQ(r.items[4].n, ENOSPC);
        EXPECT_EQ(r.items[5].s, strerror(ENOSPC));
        c.abort();
    }
}

TEST_F(FtServiceTest, StagingLeftByAKilledChildIsRemovedByTheNextTransactionThere) {
    startServer(lockUser);
    std::string dest = mkdirIn("dest");
    // Names the clean-up leaves: a backup, names that are not staging names, another user's entry.
    writeFile(dest + "/.f.old", "backup");
    writeFile(dest + "/.notes.12", "not a time");
    writeFile(dest + "/.f.1700000000.qibranetmp.1234567890", "a temporary");
    std::vector<std::string> kept = {".f.old", ".notes.12", ".f.1700000000.qibranetmp.1234567890"};
    if (haveRootAndUsers()) {
        writeFile(dest + "/.theirs.1700000000", "theirs");
        struct passwd* pw = getpwnam("qibt_u1");
        ASSERT_EQ(chown((dest + "/.theirs.1700000000").c_str(), pw->pw_uid, pw->pw_gid), 0);
        kept.push_back(".theirs.1700000000");
    }
    auto stagedNow = [&](const std::string& prefix) {
        std::vector<std::string> v;
        for (const std::string& n : listDir(dest))
            if (n.rfind(prefix, 0) == 0 && n != ".f.old" && n.find("qibranetmp") == std::string::npos)
                v.push_back(n);
        return v;
    };
    // A live stream with a transaction staged and not installed yet.
    FtClient live;
    open(live, 2, principalFor(lockUser));
    live.send(recvStart(2, true, dest, "live") + dirEntry(nullptr, 0755, 0) + fileEntry("x", 0644, "x", 0) +
              i32(FT_RECV_END));
    EXPECT_EQ(ack(live), 1);
    ASSERT_EQ(stagedNow(".live.").size(), 1u);
    // A stream that stages a file and a tree, then its child is killed.
    FtClient dead;
    int child = open(dead, 2, principalFor(lockUser));
    dead.send(recvStart(2, false, dest, "f") + fileEntry(nullptr, 0644, "new f", 0) + i32(FT_RECV_END) +
              recvStart(2, true, dest, "t") + dirEntry(nullptr, 0755, 0) + fileEntry("y", 0644, "y", 0) +
              i32(FT_RECV_END));
    EXPECT_EQ(ack(dead), 6);
    std::vector<std::string> left = stagedNow(".f.");
    for (const std::string& n : stagedNow(".t.")) left.push_back(n);
    ASSERT_EQ(left.size(), 2u);
    kill(child, SIGKILL);
    ASSERT_TRUE(processGone(child, 20000));
    for (const std::string& n : left) EXPECT_TRUE(exists(dest + "/" + n)) << n;

    // The next transaction to that destination, in place, removes only what the killed child left.
    receiveInPlace(dest);
    std::string log = readFile(dir + "/ft.log");
    for (const std::string& n : left) {
        EXPECT_FALSE(exists(dest + "/" + n)) << n;
        EXPECT_NE(log.find("Removed staging entry " + dest + "/" + n + " left by a transfer that ended"),
                  std::string::npos)
            << n;
    }
    for (const std::string& n : kept) EXPECT_TRUE(exists(dest + "/" + n)) << n;
    ASSERT_EQ(stagedNow(".live.").size(), 1u);
    // The live stream's transaction is still whole and installs.
    live.send(cmd(FT_INSTALL_FILE));
    EXPECT_EQ(ack(live), 1);
    quit(live, 2);
    EXPECT_EQ(readFile(dest + "/x"), "x");
    EXPECT_EQ(readFile(dest + "/z"), "z");
}

// Between the exchange and the removal of the staging name, the old version of a name stands under
// the staging name of the child installing it (and as the backup). Another child's clean-up at that
// moment leaves it: the install goes on to keep it as the backup.
TEST_F(FtServiceTest, TheCleanUpLeavesTheOldVersionAnInstallIsMovingToItsBackup) {
    // The installing child stops itself right after the exchange (the backup link comes first).
    startServer(lockUser, 0.05, {"-stopinstall", "2"});
    std::string dest = mkdirIn("dest");
    writeFile(dest + "/f", "old f");
    FtClient installing;
    int child = open(installing, 2, principalFor(lockUser));
    installing.send(recvStart(2, false, dest, "f") + fileEntry(nullptr, 0644, "new f", 0) + i32(FT_RECV_END) +
                    cmd(FT_INSTALL_FILE));
    ASSERT_TRUE(waitFor([&] { return stateOf(child) == "T" || stateOf(child) == "t"; }, 30000));
    std::vector<std::string> names = listDir(dest);
    names.erase(std::remove(names.begin(), names.end(), "f"), names.end());
    names.erase(std::remove(names.begin(), names.end(), ".f.old"), names.end());
    // The install's record of what it moves, kept until it is through.
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.rfind(".f.old.rec.", 0) == 0; }),
                names.end());
    ASSERT_EQ(names.size(), 1u);
    std::string staging = names[0];
    ASSERT_EQ(readFile(dest + "/" + staging), "old f");
    ASSERT_EQ(readFile(dest + "/.f.old"), "old f");

    // The next transaction there sweeps the destination.
    receiveInPlace(dest);
    EXPECT_EQ(readFile(dest + "/" + staging), "old f");
    EXPECT_EQ(readFile(dir + "/ft.log").find("Removed staging entry"), std::string::npos);

    ASSERT_EQ(kill(child, SIGCONT), 0);
    std::string error;
    EXPECT_EQ(ack(installing, nullptr, &error), 5) << error;
    quit(installing, 2);
    EXPECT_EQ(readFile(dest + "/f"), "new f");
    EXPECT_EQ(readFile(dest + "/.f.old"), "old f");
    EXPECT_EQ(listDir(dest), (std::vector<std::string>{".f.old", "f", "z"}));
}

// A child killed right after its install's exchange: the next transaction there puts back the
// version the client was last told is installed, as the install recorded it, and keeps the version
// it found at the name as the backup rather than deleting it.
TEST_F(FtServiceTest, ACleanUpPutsBackWhatAKilledInstallRecordedAndKeepsTheVersionItFinds) {
    startServer(lockUser, 0.05, {"-stopinstall", "2"});  // the backup link, then the exchange
    std::string dest = mkdirIn("putback");
    writeFile(dest + "/f", "acked f");
    FtClient c;
    int child = open(c, 2, principalFor(lockUser));
    c.send(recvStart(2, false, dest, "f") + fileEntry(nullptr, 0644, "new f", 0) + i32(FT_RECV_END) +
           cmd(FT_INSTALL_FILE));
    ASSERT_TRUE(waitFor([&] { return stateOf(child) == "T" || stateOf(child) == "t"; }, 30000));
    ASSERT_EQ(readFile(dest + "/f"), "new f");
    kill(child, SIGKILL);
    EXPECT_TRUE(processGone(child, 20000));
    c.abort();
    receiveInPlace(dest);
    EXPECT_EQ(readFile(dest + "/f"), "acked f");
    EXPECT_EQ(readFile(dest + "/.f.old"), "new f");
    EXPECT_EQ(listDir(dest), (std::vector<std::string>{".f.old", "f", "z"}));
}

// A client that reads its replies at the slowest rate it may set, as good as stopped, installs a
// tree into a folder: another client's install there takes its usual time and succeeds.
TEST_F(FtServiceTest, AClientThatAllButStopsReadingHoldsUpNoOtherInstallIntoItsFolder) {
    startServer(lockUser);
    std::string dest = mkdirIn("slow");
    auto copy = [&](const std::string& v) {
        FtClient c;
        open(c, 2, principalFor(lockUser));
        c.send(recvStart(2, false, dest, "f") + fileEntry(nullptr, 0644, v, 0) + i32(FT_RECV_END) +
               cmd(FT_INSTALL_FILE));
        std::string error;
        long long acked = ack(c, nullptr, &error);
        EXPECT_GE(acked, 0) << error;
        if (acked >= 0) quit(c, 2);
        c.abort();
        return acked;
    };
    ASSERT_GE(copy("f 1"), 0);
    long long t0 = qib_monotonic_ms();
    ASSERT_GE(copy("f 2"), 0);
    t0 = qib_monotonic_ms() - t0;

    // 8 kbit/s: the tree's lines of output take some 20 s to leave.
    double rate = 8;
    uint64_t bits;
    memcpy(&bits, &rate, sizeof bits);
    Bytes limit = i64((long long)bits);
    limit[0] = MT_DOUBLE;
    std::string longName(200, 'n');
    Bytes tree = cmd(FT_SET_BANDWIDTH) + limit + recvStart(2, true, dest, "t") + dirEntry(nullptr, 0755, 0);
    for (int i = 0; i < 40; i++) tree = tree + fileEntry((longName + std::to_string(i)).c_str(), 0644, "x", 0);
    FtClient slow;
    open(slow, 2, principalFor(lockUser));
    slow.send(tree + i32(FT_RECV_END) + cmd(FT_INSTALL_FILE));
    ASSERT_TRUE(waitFor([&] { return exists(dest + "/" + longName + "0"); }, 30000));

    long long t1 = qib_monotonic_ms();
    EXPECT_GE(copy("f 3"), 0);
    t1 = qib_monotonic_ms() - t1;
    EXPECT_EQ(readFile(dest + "/f"), "f 3");
    EXPECT_LE(t1, 4 * t0 + testwait::ms(1000)) << "the usual time is " << t0 << " ms";
    EXPECT_TRUE(waitFor([&] { return exists(dest + "/" + longName + "39"); }, 10000));
    slow.abort();
}

// The peak memory of process pid, in bytes.
long long peakMemory(int pid) {
    std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("VmHWM:");
    return at == std::string::npos ? -1 : atoll(s.c_str() + at + 6) * 1024;
}

// A tree of many entries installed deep down a long path: while the install moves its names it
// holds no line of output per entry; the child grows by less than the lines the client gets (held
// whole, they and their copy for the client took twice that).
TEST_F(FtServiceTest, ATreeInstallHoldsNoLinePerEntryWhileItMovesItsNames) {
    // Memory freed is used again at once, so that the peak counts what is held at one time.
    const char* asan = getenv("ASAN_OPTIONS");
    startServer(lockUser, 0.05, {}, {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0"});
    std::string dest = mkdirIn("deep");
    for (int i = 0; i < 14; i++) {
        dest += "/" + std::string(250, (char)('a' + i));
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    }
    const int entries = 3000;
    FtClient c;
    int child = open(c, 2, principalFor(lockUser));
    Bytes tree = recvStart(2, true, dest, "t") + dirEntry(nullptr, 0755, 0);
    for (int i = 0; i < entries; i++) {
        Bytes e = fileEntry((std::string(200, 'n') + std::to_string(i)).c_str(), 0644, "x", 0);
        tree.insert(tree.end(), e.begin(), e.end());
    }
    c.send(tree + i32(FT_RECV_END));
    // Everything received and staged before the install starts.
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& n : listDir(dest))
            if (n[0] == '.' && listDir(dest + "/" + n).size() == (size_t)entries) return true;
        return false;
    }, 60000));
    usleep(200 * 1000);
    long long before = peakMemory(child);
    std::string out, error;
    c.send(cmd(FT_INSTALL_FILE));
    EXPECT_GE(ack(c, &out, &error), 0) << error;
    long long grown = peakMemory(child) - before;
    EXPECT_TRUE(exists(dest + "/" + std::string(200, 'n') + std::to_string(entries - 1)));
    EXPECT_GT(out.size(), (size_t)entries * 7000);
    EXPECT_LT(grown, (long long)out.size()) << "lines told: " << out.size();
    quit(c, 2);
}

// A child killed once its install let go of its lock, before it removed the versions it no longer
// keeps (the older backup; the backup itself when told to keep none): the next transaction there
// keeps what the install left, and puts back none of those.
TEST_F(FtServiceTest, AnInstallKilledAfterItsLockPutsBackNoVersionItNoLongerKept) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "keeping a backup" : "keeping none");
        server.stop();
        startServer(lockUser, 0.05, {"-stopreleased", "1"});
        std::string dest = mkdirIn(keep ? "released1" : "released2");
        writeFile(dest + "/f", "f 1");
        writeFile(dest + "/.f.old", "f 0");
        FtClient c;
        int child = open(c, 2, principalFor(lockUser));
        c.send((keep ? Bytes() : cmd(FT_NO_KEEP_BACKUPS)) + recvStart(2, false, dest, "f") +
               fileEntry(nullptr, 0644, "f 2", 0) + i32(FT_RECV_END) + cmd(FT_INSTALL_FILE));
        ASSERT_TRUE(waitFor([&] { return stateOf(child) == "T" || stateOf(child) == "t"; }, 30000));
        kill(child, SIGKILL);
        EXPECT_TRUE(processGone(child, 20000));
        c.abort();
        receiveInPlace(dest);
        EXPECT_EQ(readFile(dest + "/f"), "f 2");
        if (keep) {
            EXPECT_EQ(readFile(dest + "/.f.old"), "f 1");
            EXPECT_EQ(listDir(dest), (std::vector<std::string>{".f.old", "f", "z"}));
        } else {
            EXPECT_EQ(listDir(dest), (std::vector<std::string>{"f", "z"}));
        }
    }
}

// What each kind of transaction of one name installs, for the tests of installs that meet: the
// names it sets (relative to the destination) with their content ("l:" and the target for a link),
// and where each keeps its backup.
struct NamedInstall {
    const char* what;
    bool tree;
    std::vector<std::string> names;  // a tree's entries; a single entry's name
};

const NamedInstall kNamedInstalls[] = {
    {"file", false, {"f"}},
    {"link", false, {"l"}},
    {"tree", true, {"a", "sub/x"}},
};

// Each kind, with and without renames that take flags.
class FtInstallRaceTest : public FtServiceTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {
protected:
    const NamedInstall& kind() const { return kNamedInstalls[std::get<0>(GetParam())]; }
    bool shim() const { return std::get<1>(GetParam()); }
    // The transaction of k carrying version v of its names, then the install.
    static Bytes transactionOf(const NamedInstall& k, const std::string& dest, const std::string& v) {
        Bytes b;
        if (k.tree)
            b = recvStart(2, true, dest, "t") + dirEntry(nullptr, 0755, 0) +
                fileEntry("a", 0644, "a " + v, 0) + dirEntry("sub", 0755, 0) +
                fileEntry("sub/x", 0644, "x " + v, 0);
        else if (k.names[0] == "l")
            b = recvStart(2, false, dest, "l") + linkEntry(nullptr, "target " + v);
        else
            b = recvStart(2, false, dest, "f") + fileEntry(nullptr, 0644, "f " + v, 0);
        return b + i32(FT_RECV_END) + cmd(FT_INSTALL_FILE);
    }
    // Whether the install reply reads is answered, or its child stopped after the step it is held at.
    static bool answeredOrHeld(const InstallReply& reply, int child) {
        return reply.done != 0 || stateOf(child) == "T" || stateOf(child) == "t";
    }
    // Client c of lockUser sends version v of k to dest and its install, whose replies reply reads;
    // back once the install is answered or held. The child's pid in *child.
    void openHeldInstall(FtClient& c, InstallReply& reply, const NamedInstall& k, const std::string& dest,
                         const std::string& v, int* child) {
        *child = open(c, 2, principalFor(lockUser));
        c.send(transactionOf(k, dest, v) + cmd(FT_MARK_COMPLETE));
        reply.start(c);
        ASSERT_TRUE(waitFor([&] { return answeredOrHeld(reply, *child); }, 30000));
    }
    // Version v of every name of k in dest (a tree's "sub" as a whole).
    static void place(const NamedInstall& k, const std::string& dest, const std::string& v) {
        if (k.tree) {
            writeFile(dest + "/a", "a " + v);
            mkdir((dest + "/sub").c_str(), 0755);
            writeFile(dest + "/sub/x", "x " + v);
        } else if (k.names[0] == "l") {
            symlink(("target " + v).c_str(), (dest + "/l").c_str());
        } else {
            writeFile(dest + "/f", "f " + v);
        }
    }
    // Version v of entry name as k installs it.
    static std::string versionOf(const NamedInstall& k, const std::string& name, const std::string& v) {
        if (k.tree) return (name == "a" ? "a " : "x ") + v;
        return k.names[0] == "l" ? "l:target " + v : "f " + v;
    }
    // What path holds: content, "l:" and a link's target, or "" when nothing is there.
    static std::string held(const std::string& path) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return "";
        if (S_ISLNK(st.st_mode)) {
            char t[4096];
            ssize_t n = readlink(path.c_str(), t, sizeof t);
            return "l:" + std::string(t, n > 0 ? (size_t)n : 0);
        }
        return readFile(path);
    }
    static std::string backupOf(const NamedInstall& k, const std::string& dest, const std::string& name) {
        return k.tree ? dest + "/.t.old/" + name : dest + "/." + name + ".old";
    }
    // Names dest may hold once every install there ended: the names, their backups and extra.
    static std::vector<std::string> settled(const NamedInstall& k, std::vector<std::string> extra) {
        if (k.tree) {
            extra.insert(extra.end(), {".t.old", "a", "sub"});
        } else {
            extra.push_back(k.names[0]);
            extra.push_back("." + k.names[0] + ".old");
        }
        std::sort(extra.begin(), extra.end());
        return extra;
    }
    // The environment of a server under the shim whose renames take no flags.
    static std::vector<std::string> noFlagsEnv(bool shim) {
        if (!shim) return {};
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        return {std::string("LD_PRELOAD=") + QIB_NORENAMEFLAGS,
                "ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0"};
    }
};

// Two installs of one name at once: job A is held after each step of its install in turn while
// job B stages and installs the same name whole. Whatever each reports, the destination agrees: a
// job that reported success has its version in place or, when the other one came later, as the
// backup; with no success the old version stands; nothing of either is left elsewhere.
TEST_P(FtInstallRaceTest, TwoInstallsOfOneNameNeverLoseAVersionTheyReported) {
    FtServerProcess other;
    int n = 0;
    const NamedInstall& k = kind();
    bool shim = this->shim();
    {
        {
            bool finished = false;
            for (int stopAt = 1; stopAt <= 12 && !finished; stopAt++) {
                SCOPED_TRACE(std::string(k.what) + (shim ? ", renames without flags" : "") +
                             ", A held after step " + std::to_string(stopAt));
                server.stop();
                other.stop();
                startServer(lockUser, 0.05, {"-stopinstall", std::to_string(stopAt)}, noFlagsEnv(shim));
                // B waits a short while for A's install before it gives up.
                startServer(lockUser, 0.02, {}, noFlagsEnv(shim), &other);
                std::string dest = mkdirIn("race" + std::to_string(n++));
                place(k, dest, "old");
                if (k.tree) writeFile(dest + "/keep", "kept");
                FtClient a;
                InstallReply replyA;
                int childA = 0;
                ASSERT_NO_FATAL_FAILURE(openHeldInstall(a, replyA, k, dest, "A", &childA));
                if (replyA.done != 0) finished = true;
                FtClient b;
                int childB = open(b, 2, principalFor(lockUser), nullptr, true, false, &other);
                b.send(transactionOf(k, dest, "B"));
                std::string errorB;
                bool okB = ack(b, nullptr, &errorB) >= 0;
                if (okB) quit(b, 2);
                b.abort();
                EXPECT_TRUE(processGone(childB, 20000));
                if (!finished) kill(childA, SIGCONT);
                replyA.join();
                bool okA = replyA.done == 1;
                if (okA) quit(a, 2);
                a.abort();
                EXPECT_TRUE(processGone(childA, 20000));
                std::string why = "A: " + (okA ? std::string("ok") : replyA.error) +
                                  "\nB: " + (okB ? std::string("ok") : errorB);
                for (const std::string& name : k.names) {
                    std::string now = held(dest + "/" + name), backup = held(backupOf(k, dest, name));
                    std::string va = versionOf(k, name, "A"), vb = versionOf(k, name, "B"),
                                old = versionOf(k, name, "old");
                    if (okA && okB) {
                        EXPECT_TRUE((now == va && backup == vb) || (now == vb && backup == va))
                            << name << " holds " << now << ", its backup " << backup << "\n"
                            << why;
                    } else if (okA || okB) {
                        EXPECT_EQ(now, okA ? va : vb) << name << "\n" << why;
                        EXPECT_EQ(backup, old) << name << "\n" << why;
                    } else {
                        EXPECT_EQ(now, old) << name << "\n" << why;
                    }
                }
                EXPECT_TRUE(okA || okB) << why;
                EXPECT_EQ(listDir(dest),
                          settled(k, k.tree ? std::vector<std::string>{"keep"} : std::vector<std::string>{}))
                    << why;
            }
            EXPECT_TRUE(finished) << k.what;
        }
    }
}

// A child killed after any step of an install, then the next transaction there: the version the
// client was last told is installed is in place, or is the backup once the new one went in; what
// the killed install had moved aside or left under its staging names is put back or removed, and
// nothing else is left. In a private folder the names hold that version and an older one as its
// backup, or nothing (a free name); in a folder others may write (sticky, and open to all) too,
// where the clean-up leaves under their own names what another user could have put at those names
// (a staging entry, an older backup moved aside): what it leaves there must be the job's own.
TEST_P(FtInstallRaceTest, AnInstallKilledAtAnyStepKeepsTheAcknowledgedVersion) {
    int n = 0;
    const NamedInstall& k = kind();
    bool shim = this->shim();
    struct Place {
        const char* what;
        int mode;    // of the destination
        bool taken;  // the names hold the acknowledged version, and their backups an older one
    } places[] = {
        {"a private folder", 0755, true},
        {"a free name", 0755, false},
        {"a sticky folder open to all", 01777, true},
        {"a free name in a sticky folder open to all", 01777, false},
        {"a folder open to all", 0777, true},
    };
    for (const Place& at : places) {
        bool shared = (at.mode & 0002) != 0;
        bool finished = false;
        for (int stopAt = 1; stopAt <= 12 && !finished; stopAt++) {
            SCOPED_TRACE(std::string(k.what) + (shim ? ", renames without flags" : "") + ", " + at.what +
                         ", killed after step " + std::to_string(stopAt));
            server.stop();
            std::string dest = mkdirIn("killed" + std::to_string(n++), at.mode);
            // The acknowledged version, and the older one as its backup. Where others may make
            // entries, only a backup an install recorded is taken for one: both are installed.
            if (at.taken && shared) {
                startServer(lockUser, 0.05, {}, noFlagsEnv(shim));
                for (const char* v : {"older", "acked"}) {
                    FtClient s;
                    open(s, 2, principalFor(lockUser));
                    s.send(transactionOf(k, dest, v));
                    std::string error;
                    ASSERT_GE(ack(s, nullptr, &error), 0) << error;
                    quit(s, 2);
                    s.abort();
                }
                server.stop();
            }
            startServer(lockUser, 0.05, {"-stopinstall", std::to_string(stopAt)}, noFlagsEnv(shim));
            if (at.taken && !shared) {
                place(k, dest, "acked");
                if (k.tree) {
                    mkdir((dest + "/.t.old").c_str(), 0700);
                    writeFile(dest + "/.t.old/a", "a older");
                } else if (k.names[0] == "l") {
                    symlink("target older", (dest + "/.l.old").c_str());
                } else {
                    writeFile(dest + "/.f.old", "f older");
                }
            }
            FtClient c;
            int child = open(c, 2, principalFor(lockUser));
            c.send(transactionOf(k, dest, "new") + cmd(FT_MARK_COMPLETE));
            InstallReply reply;
            reply.start(c);
            ASSERT_TRUE(waitFor(
                [&] { return reply.done == 1 || stateOf(child) == "T" || stateOf(child) == "t"; }, 30000));
            if (reply.done == 1) {
                finished = true;
                reply.join();
                quit(c, 2);
                continue;
            }
            kill(child, SIGKILL);
            EXPECT_TRUE(processGone(child, 20000));
            reply.join();
            // The next transaction there sweeps what the killed child left.
            receiveInPlace(dest);
            std::set<std::string> versions;
            for (const std::string& name : k.names) {
                std::string now = held(dest + "/" + name), backup = held(backupOf(k, dest, name));
                std::string acked = at.taken ? versionOf(k, name, "acked") : "",
                            fresh = versionOf(k, name, "new");
                versions.insert({fresh, versionOf(k, name, "acked"), versionOf(k, name, "older")});
                if (now == fresh) {
                    EXPECT_EQ(backup, acked) << name;
                } else if (now.empty() && shim && name.find('/') != std::string::npos) {
                    // Without the exchange a directory is displaced before the new one takes
                    // its name: it waits as the backup. A file or link is not.
                    EXPECT_EQ(backup, acked) << name;
                } else {
                    EXPECT_EQ(now, acked) << name;
                }
                // A single name the install did not get through with is wholly as it was, or
                // (stopped after its exchange) has the version the clean-up found there as its
                // backup.
                if (!k.tree && now != fresh && backup != fresh) {
                    EXPECT_EQ(backup, at.taken ? versionOf(k, name, "older") : "") << name;
                }
            }
            std::vector<std::string> expect = settled(k, {"z"}), left;
            for (const std::string& name : listDir(dest)) {
                // A staged link cannot be held: a clean-up cannot tell one a live child staged
                // from one a dead child left, and leaves them.
                if (name != "l" && name.rfind(".l.", 0) == 0 && name != ".l.old" &&
                    held(dest + "/" + name) == "l:target new")
                    continue;
                // Where another user may make entries, the job's staging entries and older
                // backups moved aside stay under their own names: what stands there must be
                // one of its versions, or (a tree's) a folder of root's only root may write. The
                // records of installs (".<name>.qibrane-installed", a backup's ".id") stay too.
                std::string prefix = k.tree ? ".t." : "." + k.names[0] + ".";
                struct stat st;
                bool own = lstat((dest + "/" + name).c_str(), &st) == 0 && st.st_uid == 0;
                if (shared && own && name.rfind(prefix, 0) == 0 && name != prefix + "old" &&
                    (S_ISDIR(st.st_mode) ? (st.st_mode & 022) == 0 : versions.count(held(dest + "/" + name)) > 0))
                    continue;
                if (shared && own && S_ISREG(st.st_mode) &&
                    (name.find(".qibrane-installed") != std::string::npos || name == prefix + "old.id"))
                    continue;
                left.push_back(name);
            }
            if (shim && k.tree && !exists(dest + "/sub"))
                expect.erase(std::find(expect.begin(), expect.end(), "sub"));
            if (!at.taken) {
                // Nothing was displaced, and nothing is kept: a name is there once the new version
                // is, and a tree's backup folder only as it was made, empty.
                expect = {"z"};
                for (const std::string& name : k.tree ? std::vector<std::string>{"a", "sub"} : k.names)
                    if (exists(dest + "/" + name)) expect.push_back(name);
                if (k.tree && exists(dest + "/.t.old")) {
                    EXPECT_TRUE(listDir(dest + "/.t.old").empty());
                    expect.push_back(".t.old");
                }
                std::sort(expect.begin(), expect.end());
            }
            EXPECT_EQ(left, expect) << ::testing::PrintToString(listDir(dest));
        }
        EXPECT_TRUE(finished) << k.what << ", " << at.what;
    }
}

// In a sticky folder open to all, no other user may take a name from a version an install
// displaces. An install is held after each of its steps in turn while qibt_u2 makes a file of his
// at each name it sets. Where renames take no flags, the displaced version left its name before the
// new one took it, and he took the name in between: the install failed, and his file stood where
// the acknowledged version had. A version of the job's user leaves no such moment. One of a third
// user (qibt_u1, who could move the new version onto his own name if it replaced his in one step)
// still does where renames take no flags: there qibt_u2 may make his file, but it is kept aside in
// the folder, neither replaced nor left at the name. So is a folder he makes there, which had kept
// the name and failed the install; one he takes away again as it is moved aside leaves the name
// free, which had failed it as well. A directory, which no second link can stand for, is displaced
// so wherever no exchange is to be had; only the names of files and links are tried.
TEST_P(FtInstallRaceTest, NoOtherUserTakesTheNameOfAVersionAnInstallDisplacesInAStickyFolder) {
    if (!haveRootAndUsers()) GTEST_SKIP() << "needs root and the qibt test users (scripts/test-users.sh)";
    const NamedInstall& k = kind();
    bool shim = this->shim();
    uid_t his = getpwnam("qibt_u2")->pw_uid;
    // Kept by value: every later getpwnam, asUser's too, writes over the one record it returns.
    const uid_t thirdUid = getpwnam("qibt_u1")->pw_uid;
    const gid_t thirdGid = getpwnam("qibt_u1")->pw_gid;
    struct Owner {
        const char* what;
        bool third;   // the versions in place are qibt_u1's, else the job user's
        bool folder;  // what qibt_u2 makes at a name is a folder, else a file
        bool away;    // he takes his folder away as it is being kept aside (under the shim)
    } owners[] = {
        {"the job user's versions", false, false, false},
        {"qibt_u1's versions", true, false, false},
        {"qibt_u1's versions, folders of qibt_u2's at the names", true, true, false},
        {"qibt_u1's versions, folders of qibt_u2's taken away as they are kept aside", true, true, true},
    };
    int n = 0;
    for (const Owner& owner : owners) {
        bool finished = false, tookAny = false, awayAny = false;
        for (int stopAt = 1; stopAt <= 12 && !finished; stopAt++) {
            SCOPED_TRACE(std::string(k.what) + (shim ? ", renames without flags" : "") + ", " + owner.what +
                         ", held after step " + std::to_string(stopAt));
            server.stop();
            std::string note = dir + "/kept" + std::to_string(n);
            std::vector<std::string> args = {"-stopinstall", std::to_string(stopAt)};
            // Stepped into before the plain rename that keeps a folder aside, to take it away.
            if (owner.away)
                args.insert(args.end(), {"-stopplainrename", k.names[0] + ".kept.", "-renamenote", note});
            startServer(lockUser, 0.05, args, noFlagsEnv(shim));
            std::string dest = mkdirIn("sticky" + std::to_string(n++), 01777);
            place(k, dest, "acked");
            for (const std::string& name : k.names) {
                if (owner.third && name.find('/') == std::string::npos) {
                    ASSERT_EQ(0, lchown((dest + "/" + name).c_str(), thirdUid, thirdGid)) << name;
                }
            }
            FtClient c;
            InstallReply reply;
            int child = 0;
            ASSERT_NO_FATAL_FAILURE(openHeldInstall(c, reply, k, dest, "new", &child));
            std::vector<std::string> taken;
            std::vector<ino_t> hisFiles;
            int tookAway = 0;
            if (reply.done != 0) {
                finished = true;
            } else {
                for (const std::string& name : k.names) {
                    if (name.find('/') != std::string::npos) continue;
                    std::string path = dest + "/" + name;
                    if (asUser("qibt_u2", [&] {
                            if (owner.folder) return mkdir(path.c_str(), 0755) == 0;
                            int h = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                            bool ok = h >= 0 && write(h, "his", 3) == 3;
                            if (h >= 0) close(h);
                            return ok;
                        })) {
                        taken.push_back(name);
                        struct stat st;
                        if (lstat(path.c_str(), &st) == 0) hisFiles.push_back(st.st_ino);
                    }
                }
                kill(child, SIGCONT);
                while (owner.away && !taken.empty() &&
                       waitFor([&] { return answeredOrHeld(reply, child); }, 30000) && reply.done == 0) {
                    for (const std::string& name : taken)
                        if (asUser("qibt_u2", [&] { return rmdir((dest + "/" + name).c_str()) == 0; }))
                            tookAway++;
                    kill(child, SIGCONT);
                    waitFor(
                        [&] { return reply.done != 0 || (stateOf(child) != "T" && stateOf(child) != "t"); },
                        10000);
                }
                waitFor([&] { return reply.done != 0; }, 30000);
            }
            reply.join();
            if (reply.done == 1) quit(c, 2);
            c.abort();
            if (!taken.empty()) tookAny = true;
            // Only where renames take no flags does a version of a third user's leave its name for a step.
            if (!owner.third || !shim) {
                EXPECT_TRUE(taken.empty()) << "qibt_u2 made " << ::testing::PrintToString(taken) << "\n"
                                           << reply.error;
            }
            for (const std::string& name : k.names) {
                if (name.find('/') != std::string::npos) continue;
                struct stat st;
                ASSERT_EQ(0, lstat((dest + "/" + name).c_str(), &st)) << name;
                EXPECT_NE(st.st_uid, his) << name << "\n" << reply.error;
                std::string now = held(dest + "/" + name);
                EXPECT_EQ(now, versionOf(k, name, reply.done == 1 ? "new" : "acked")) << name << "\n"
                                                                                      << reply.error;
            }
            // Taken away, his folder left the name free, and the install goes on.
            if (tookAway > 0) {
                EXPECT_EQ(reply.done, 1) << reply.error;
                awayAny = true;
                hisFiles.clear();
            }
            // What he made there is his still, kept aside in the folder under a name of its own.
            for (ino_t ino : hisFiles) {
                bool kept = false;
                for (const std::string& name : listDir(dest)) {
                    struct stat st;
                    if (std::find(k.names.begin(), k.names.end(), name) == k.names.end() &&
                        name.find(".kept.") != std::string::npos &&
                        lstat((dest + "/" + name).c_str(), &st) == 0 && st.st_ino == ino &&
                        st.st_uid == his &&
                        (owner.folder ? S_ISDIR(st.st_mode) : held(dest + "/" + name) == "his"))
                        kept = true;
                }
                EXPECT_TRUE(kept) << "a file of qibt_u2's, inode " << ino << ", is gone: "
                                  << ::testing::PrintToString(listDir(dest));
            }
        }
        EXPECT_TRUE(finished) << k.what << ", " << owner.what;
        // Else this row tried nothing: there is a step at which he could take a name.
        if (owner.third && shim) {
            EXPECT_TRUE(tookAny) << k.what << ", " << owner.what;
        }
        if (owner.away && shim) {
            EXPECT_TRUE(awayAny) << k.what << ", " << owner.what;
        }
    }
}

// Another user makes entries at the names of an install in a loop beside it (a process of his own,
// stopped between installs), for a fixed number of installs into a sticky folder open to all over
// versions of a third user's (qibt_u1's), which an install without rename flags empties for a step.
// A file or link takes its name past whatever he made there, in every install. A folder, which a
// rename puts only over an empty folder, takes it, or the install fails saying so in one line that
// names it, and the version before stays, at the name or as its backup. He makes files, or folders.
TEST_P(FtInstallRaceTest, AnotherUserMakingEntriesInALoopAtTheNamesAnInstallEmptiesKeepsNone) {
    if (!haveRootAndUsers()) GTEST_SKIP() << "needs root and the qibt test users (scripts/test-users.sh)";
    const NamedInstall& k = kind();
    bool shim = this->shim();
    const uid_t thirdUid = getpwnam("qibt_u1")->pw_uid;
    const gid_t thirdGid = getpwnam("qibt_u1")->pw_gid;
    const struct passwd him = *getpwnam("qibt_u2");
    const int kInstalls = 12;
    std::vector<std::string> tops = k.tree ? std::vector<std::string>{"a", "sub"} : k.names;
    startServer(lockUser, 0.05, {}, noFlagsEnv(shim));
    for (bool folders : {false, true}) {
        std::string what = std::string(k.what) + (shim ? ", renames without flags" : "") +
                           (folders ? ", he makes folders" : ", he makes files");
        SCOPED_TRACE(what);
        std::string dest = mkdirIn(std::string("spun-") + (folders ? "folders" : "files"), 01777);
        std::vector<std::string> paths;
        for (const std::string& t : tops) paths.push_back(dest + "/" + t);
        pid_t spinner = startMaking(&him, paths, folders);
        ASSERT_GT(spinner, 0);
        auto pause = [&] {
            kill(spinner, SIGSTOP);
            ASSERT_TRUE(waitFor([&] { return stateOf(spinner) == "T" || stateOf(spinner) == "t"; }, 30000));
        };
        ASSERT_NO_FATAL_FAILURE(pause());
        int inPlace = 0, failedSaid = 0, his = 0;
        for (int i = 0; i < kInstalls; i++) {
            std::string before = "v" + std::to_string(i), now = "v" + std::to_string(i + 1);
            SCOPED_TRACE("install " + std::to_string(i + 1));
            // The names hold the version before, qibt_u1's, whatever the last install left there.
            for (const std::string& p : paths) removeTree(p);
            removeTree(dest + "/.t.old");
            place(k, dest, before);
            for (const std::string& p : paths) ASSERT_EQ(0, lchown(p.c_str(), thirdUid, thirdGid)) << p;
            kill(spinner, SIGCONT);
            FtClient c;
            open(c, 2, principalFor(lockUser));
            c.send(transactionOf(k, dest, now));
            std::string error;
            bool ok = ack(c, nullptr, &error) >= 0;
            if (ok) quit(c, 2);
            c.abort();
            ASSERT_NO_FATAL_FAILURE(pause());
            bool hisAtAName = false;
            for (const std::string& p : paths) {
                struct stat st;
                if (lstat(p.c_str(), &st) == 0 && st.st_uid == him.pw_uid) hisAtAName = true;
            }
            if (hisAtAName) his++;
            if (ok) {
                inPlace++;
                EXPECT_FALSE(hisAtAName);
                for (const std::string& name : k.names)
                    EXPECT_EQ(held(dest + "/" + name), versionOf(k, name, now)) << name;
                continue;
            }
            // Only where renames take no flags, and only a folder or over one, may an install fail:
            // a rename puts no file over a folder, nor a folder over a file, and he fills the name
            // again between two steps. It says why.
            EXPECT_TRUE(shim && (k.tree || folders)) << error;
            if (error.find("another user kept taking the name") != std::string::npos &&
                error.find(dest + "/") != std::string::npos && error.find('\n') == std::string::npos)
                failedSaid++;
            else
                ADD_FAILURE() << "not said: " << error;
            for (const std::string& name : k.names) {
                std::string v = versionOf(k, name, before);
                EXPECT_TRUE(held(dest + "/" + name) == v || held(backupOf(k, dest, name)) == v)
                    << name << ": " << held(dest + "/" + name) << ", backup " << held(backupOf(k, dest, name));
            }
        }
        kill(spinner, SIGKILL);
        waitpid(spinner, nullptr, 0);
        // What he made there and was kept aside: where renames take flags, no name was ever empty.
        int kept = 0;
        for (const std::string& name : listDir(dest)) {
            struct stat st;
            if (name.find(".kept.") != std::string::npos && lstat((dest + "/" + name).c_str(), &st) == 0 &&
                st.st_uid == him.pw_uid)
                kept++;
        }
        std::cout << what << ": of " << kInstalls << " installs " << inPlace << " in place, " << failedSaid
                  << " failed and said so, " << his << " left an entry of his at a name; " << kept
                  << " of his kept aside\n";
        if (!shim) {
            EXPECT_EQ(kept, 0);
        } else {
            // Else this row tried nothing: he took an emptied name at least once.
            EXPECT_GT(kept, 0);
        }
        if (!shim || (!k.tree && !folders)) {
            EXPECT_EQ(inPlace, kInstalls);
        }
        EXPECT_EQ(inPlace + failedSaid, kInstalls);
    }
}

// Another user (or, without test users, another process) that can read the destination holds a
// lock on the directory itself, shared or exclusive, for the whole job: installs there take turns by
// a lock no one else can hold, so the job installs all the same.
TEST_P(FtInstallRaceTest, ALockHeldOnTheDestinationByAnotherUserDoesNotStopTheInstall) {
    const NamedInstall& k = kind();
    struct passwd* other = haveRootAndUsers() ? getpwnam("qibt_u1") : nullptr;
    uid_t uid = other ? other->pw_uid : geteuid();
    gid_t gid = other ? other->pw_gid : getegid();
    int n = 0;
    for (int how : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(std::string(k.what) + (shim() ? ", renames without flags" : "") +
                     (how == LOCK_EX ? ", exclusive" : ", shared") + (other ? ", held by qibt_u1" : ""));
        server.stop();
        startServer(lockUser, 0.05, {}, noFlagsEnv(shim()));
        std::string dest = mkdirIn("held" + std::to_string(n++));
        place(k, dest, "old");
        int ready[2], release[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(release), 0);
        pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            close(ready[0]);
            close(release[1]);
            char ok = '0';
            if (setgid(gid) == 0 && setuid(uid) == 0) {
                int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (fd >= 0 && flock(fd, how | LOCK_NB) == 0) ok = '1';
            }
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            char c;
            while (read(release[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        EXPECT_EQ(ok, '1') << "the holder could not lock " << dest;
        FtClient c;
        open(c, 2, principalFor(lockUser));
        c.send(transactionOf(k, dest, "new"));
        std::string error;
        long long acked = ack(c, nullptr, &error);
        EXPECT_GE(acked, 0) << error;
        if (acked >= 0) quit(c, 2);
        c.abort();
        close(release[1]);
        int status = 0;
        EXPECT_EQ(waitpid(holder, &status, 0), holder);
        for (const std::string& name : k.names) {
            EXPECT_EQ(held(dest + "/" + name), versionOf(k, name, "new")) << name;
            EXPECT_EQ(held(backupOf(k, dest, name)), versionOf(k, name, "old")) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FtInstallRaceTest,
                         ::testing::Combine(::testing::Range(0, 3), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& i) {
                             return std::string(kNamedInstalls[std::get<0>(i.param)].what) +
                                    (std::get<1>(i.param) ? "WithoutRenameFlags" : "");
                         });

}  // namespace

namespace {

// Two test users installing into one sticky folder open to all, each through the server of a
// daemon (children that change to the mapped user), both sharing the daemon's install lock file.
class FtSharedFolderTest : public FtServiceTest {
protected:
    void SetUp() override {
        FtServiceTest::SetUp();
        if (!haveRootAndUsers()) GTEST_SKIP() << "needs root and the qibt test users (scripts/test-users.sh)";
    }
    void TearDown() override {
        other.stop();
        FtServiceTest::TearDown();
    }
    static Bytes copyOf(const std::string& dest, const std::string& name, const std::string& content, int mode) {
        return recvStart(2, false, dest, name) + fileEntry(nullptr, mode, content, 0) + i32(FT_RECV_END) +
               cmd(FT_INSTALL_FILE);
    }
    // login copies content to dest/name through via: the acknowledgement (below 0 for none), its
    // output and error.
    long long copyAs(FtServerProcess& via, const char* login, const std::string& dest, const std::string& name,
                     const std::string& content, int mode = 0644, std::string* out = nullptr,
                     std::string* error = nullptr) {
        FtClient c;
        open(c, 2, principalFor(login), nullptr, true, false, &via);
        c.send(copyOf(dest, name, content, mode));
        std::string e;
        long long acked = ack(c, out, error ? error : &e);
        if (acked >= 0) quit(c, 2);
        c.abort();
        return acked;
    }
    static bool stopped(int pid) { return stateOf(pid) == "T" || stateOf(pid) == "t"; }

    FtServerProcess other;
};

// One user's install stopped by that user (SIGSTOP to his own child) at a step of his install:
// another user's install into the same folder meanwhile takes its usual time and succeeds.
TEST_F(FtSharedFolderTest, AnInstallItsUserStopsHoldsUpNoOtherUsersInstallThere) {
    struct Row {
        const char* what;
        bool hook;  // the child stops itself after its first install step
    } rows[] = {
        {"stopped after its first install step", true},
        {"stopped while it removes its older backup of 10000 files", false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        server.stop();
        other.stop();
        startServer("");
        startServer("", 0.05, row.hook ? std::vector<std::string>{"-stopinstall", "1"} : std::vector<std::string>{},
                    {}, &other);
        std::string shared = mkdirIn("shared" + std::to_string(n++), 01777);
        ASSERT_GE(copyAs(server, "qibt_u1", shared, "f", "f 1"), 0);
        // What an install of u1's there takes with nobody else installing, and the load then.
        double load0 = testwait::loadFactor();
        long long t0 = qib_monotonic_ms();
        ASSERT_GE(copyAs(server, "qibt_u1", shared, "f", "f 2"), 0);
        t0 = qib_monotonic_ms() - t0;

        // qibt_u2's g (through the server without the hook), with an older backup as big as he likes:
        // the 10000 files a tree install of his displaced from the folder, which his install may remove.
        if (row.hook) {
            ASSERT_GE(copyAs(server, "qibt_u2", shared, "g", "g 1"), 0);
        } else {
            for (int round = 0; round < 2; round++) {
                const int files = 10000;
                FtClient c;
                open(c, 2, principalFor("qibt_u2"), nullptr, true, false, &server);
                Bytes tree = recvStart(2, true, shared, "g") + dirEntry(nullptr, 0755, 0);
                for (int i = 0; i < files; i++) {
                    Bytes f = fileEntry(std::to_string(i).c_str(), 0600, "", 0);
                    tree.insert(tree.end(), f.begin(), f.end());
                }
                Bytes end = i32(FT_RECV_END) + cmd(FT_INSTALL_FILE);
                tree.insert(tree.end(), end.begin(), end.end());
                c.send(tree);
                std::string e;
                ASSERT_GE(ack(c, nullptr, &e), 0) << e;
                quit(c, 2);
            }
            ASSERT_EQ(10000u, listDir(shared + "/.g.old").size());
        }
        FtClient c2;
        int child2 = open(c2, 2, principalFor("qibt_u2"), nullptr, true, false, &other);
        c2.send(copyOf(shared, "g", "g 2", 0644));
        if (row.hook) {
            ASSERT_TRUE(waitFor([&] { return stopped(child2); }, 30000));
        } else {
            // Stopped as soon as the older backup has the name it is removed under, while it is
            // being removed.
            std::string aside;
            long long end = qib_monotonic_ms() + testwait::ms(30000);
            while (aside.empty() && qib_monotonic_ms() < end) {
                for (const std::string& name : listDir(shared))
                    if (name.rfind(".g.old.gone.", 0) == 0) aside = name;
                if (aside.empty()) usleep(200);
            }
            ASSERT_FALSE(aside.empty());
            ASSERT_EQ(kill(child2, SIGSTOP), 0);
            ASSERT_TRUE(waitFor([&] { return stopped(child2); }, 10000));
            ASSERT_TRUE(exists(shared + "/" + aside)) << "the stop came after the removal";
        }

        long long t1 = qib_monotonic_ms();
        std::string error;
        EXPECT_GE(copyAs(server, "qibt_u1", shared, "f", "f 3", 0644, nullptr, &error), 0) << error;
        t1 = qib_monotonic_ms() - t1;
        EXPECT_EQ(readFile(shared + "/f"), "f 3");

        // qibt_u2's own install goes on once he lets it.
        ASSERT_EQ(kill(child2, SIGCONT), 0);
        std::string error2;
        EXPECT_GE(ack(c2, nullptr, &error2), 0) << error2;
        EXPECT_EQ(readFile(shared + "/g"), "g 2");
        c2.abort();

        // Held up, it would wait for his install, which waits for his SIGCONT. The usual time is
        // also taken again now that nothing is stopped, and the longer of the two counts: the
        // machine's load may have risen since the first, which one reading of it may miss.
        double load2 = testwait::loadFactor();
        long long t2 = qib_monotonic_ms();
        ASSERT_GE(copyAs(server, "qibt_u1", shared, "f", "f 4"), 0);
        t2 = qib_monotonic_ms() - t2;
        long long usual = std::max(t0, t2);
        EXPECT_LE(t1, testwait::fromBaseline(usual, usual == t0 ? load0 : load2, 30000, 4))
            << "the usual time is " << t0 << " ms (load " << load0 << "), then " << t2 << " ms (load " << load2
            << ")";
    }
}

// qibt_u1's f at version 2 (which qibt_u2 may not read) with version 1 as its backup; qibt_u2 links
// the backup under a staging name, as an install stopped after its exchange would leave it. The
// next copy of qibt_u1's there, of another name, leaves f and its backup as they were.
TEST_F(FtSharedFolderTest, ALinkAnotherUserPlantsUnderAStagingNameChangesNoVersion) {
    startServer("");
    std::string shared = mkdirIn("shared", 01777);
    ASSERT_GE(copyAs(server, "qibt_u1", shared, "f", "f 1", 0666), 0);
    ASSERT_GE(copyAs(server, "qibt_u1", shared, "f", "f 2", 0600), 0);
    std::string planted = shared + "/.x." + std::to_string((long)time(nullptr));
    ASSERT_TRUE(asUser("qibt_u2", [&] { return link((shared + "/.f.old").c_str(), planted.c_str()) == 0; }));
    ASSERT_GE(copyAs(server, "qibt_u1", shared, "z", "z"), 0);
    EXPECT_EQ(readFile(shared + "/f"), "f 2");
    EXPECT_EQ(readFile(shared + "/.f.old"), "f 1");
}

// qibt_u2 takes the backup name of qibt_u1's f (or of a tree's names) in the sticky folder:
// qibt_u1's installs there go on without a backup and say so; qibt_u2's entry stays.
TEST_F(FtSharedFolderTest, ABackupNameAnotherUserTookIsPassedOver) {
    startServer("");
    for (bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "tree" : "file");
        std::string shared = mkdirIn(tree ? "sharedtree" : "sharedfile", 01777);
        std::string backup = shared + (tree ? "/.t.old" : "/.f.old");
        ASSERT_TRUE(asUser("qibt_u2", [&] {
            if (tree) return mkdir(backup.c_str(), 0755) == 0;
            int fd = ::open(backup.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            return fd >= 0 && write(fd, "planted", 7) == 7 && close(fd) == 0;
        }));
        for (const char* v : {"1", "2", "3"}) {
            SCOPED_TRACE(std::string("version ") + v);
            FtClient c;
            open(c, 2, principalFor("qibt_u1"));
            if (tree)
                c.send(recvStart(2, true, shared, "t") + dirEntry(nullptr, 0755, 0) +
                       fileEntry("a", 0644, std::string("a ") + v, 0) + i32(FT_RECV_END) + cmd(FT_INSTALL_FILE));
            else
                c.send(copyOf(shared, "f", std::string("f ") + v, 0644));
            std::string out, error;
            EXPECT_GE(ack(c, &out, &error), 0) << error;
            quit(c, 2);
            EXPECT_EQ(readFile(shared + (tree ? "/a" : "/f")), std::string(tree ? "a " : "f ") + v);
            EXPECT_NE(out.find("another user's; no backup is kept"), std::string::npos) << out;
            // Beside them only the destination's record of what it installed (others may make
            // entries here).
            EXPECT_EQ(listDir(shared), (tree ? std::vector<std::string>{".a.qibrane-installed", ".t.old", "a"}
                                             : std::vector<std::string>{".f.old", ".f.qibrane-installed", "f"}));
        }
        if (tree)
            EXPECT_TRUE(listDir(backup).empty());
        else
            EXPECT_EQ(readFile(backup), "planted");
    }
}

// qibt_u2 sees the pid of qibt_u1's child and makes ahead, in the sticky folder, every name the
// child's install would number its own names with: the install takes names no one can tell ahead.
TEST_F(FtSharedFolderTest, NamesAnotherUserMakesAheadForAnInstallDoNotFailIt) {
    startServer("");
    std::string shared = mkdirIn("shared", 01777);
    ASSERT_GE(copyAs(server, "qibt_u1", shared, "f", "f 1"), 0);
    ASSERT_GE(copyAs(server, "qibt_u1", shared, "f", "f 2"), 0);
    FtClient c;
    int child = open(c, 2, principalFor("qibt_u1"));
    ASSERT_GT(child, 0);
    ASSERT_TRUE(asUser("qibt_u2", [&] {
        for (const char* mark : {".del.", ".rec."})
            for (int i = 0; i < 1000; i++) {
                std::string n = shared + "/.f.old" + mark + std::to_string(child) + "." + std::to_string(i);
                int fd = ::open(n.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
                if (fd < 0) return false;
                close(fd);
            }
        return true;
    }));
    c.send(copyOf(shared, "f", "f 3", 0644));
    std::string error;
    EXPECT_GE(ack(c, nullptr, &error), 0) << error;
    quit(c, 2);
    EXPECT_EQ(readFile(shared + "/f"), "f 3");
    EXPECT_EQ(readFile(shared + "/.f.old"), "f 2");
}

}  // namespace

namespace {

// qibt_u1's child is killed once its install's exchange is through and the staging name is gone;
// qibt_u2, who knows staging names by their pattern, links u1's older version (which he may read
// and write) under each name the staging entry may have had. u1's next copy into the folder, of
// another name, leaves f at the version u1 was told is installed.
TEST_F(FtSharedFolderTest, ALinkPlantedUnderTheStagingNameOfAKilledInstallPutsNoVersionBack) {
    startServer("");
    startServer("", 0.05, {"-stopinstall", "3"}, {}, &other);  // backup link, exchange, staging name gone
    std::string shared = mkdirIn("shared", 01777);
    ASSERT_GE(copyAs(server, "qibt_u1", shared, "f", "f 1", 0666), 0);
    long from = (long)time(nullptr);
    FtClient c;
    int child = open(c, 2, principalFor("qibt_u1"), nullptr, true, false, &other);
    c.send(copyOf(shared, "f", "f 2", 0600));
    ASSERT_TRUE(waitFor([&] { return stopped(child); }, 30000));
    long to = (long)time(nullptr);
    kill(child, SIGKILL);
    EXPECT_TRUE(processGone(child, 20000));
    c.abort();
    ASSERT_EQ(readFile(shared + "/f"), "f 2");
    ASSERT_TRUE(asUser("qibt_u2", [&] {
        for (long t = from - 1; t <= to; t++) {
            std::string n = shared + "/.f." + std::to_string(t);
            if (link((shared + "/.f.old").c_str(), n.c_str()) != 0 && errno != EEXIST) return false;
        }
        return true;
    }));
    ASSERT_GE(copyAs(server, "qibt_u1", shared, "z", "z"), 0);
    EXPECT_EQ(readFile(shared + "/f"), "f 2");
    EXPECT_EQ(readFile(shared + "/.f.old"), "f 1");
}

// Where renames take no flags (network and older file systems), an install moved an entry to a name
// a look had found free (the new version, an older backup moved aside, a backup kept aside), or over
// the version it had just displaced, by a plain rename; so did a clean-up giving the backup name to
// what a killed install had put in place. In a folder where qibt_u2 may make entries he moves root's
// file from a group folder to the name between the look and the rename, and the rename replaced it.
// Each plain rename is stepped into under the shim (the clean-up's where renames take flags); root's
// file must be found whole afterwards. Without a plain rename to the name there is no step between a
// look and a move to come into.
TEST_F(FtSharedFolderTest, NothingAnotherUserMovesToANameAnInstallTakesIsReplacedWhereRenamesTakeNoFlags) {
    if (!getgrnam("qibt_g1")) GTEST_SKIP() << "needs the qibt test groups";
    enum Before { kNothing, kHisFile, kInstalledTwice, kBackupByHand, kKilledAfterExchange };
    struct Row {
        const char* what;
        mode_t mode;         // of the destination
        Before before;       // what the destination holds, or went through, first
        const char* stopAt;  // the name (any that starts so, when it ends in '.') stepped into
        bool flagsKept;      // renames with flags go through: only plain ones are stepped into
    } rows[] = {
        {"the new version to a free name", 01777, kNothing, "f", false},
        {"the new version in place of his file", 01777, kHisFile, "f", false},
        {"the older backup moved aside", 01777, kInstalledTwice, ".f.old.del.", false},
        {"a backup not of a transfer's kept aside", 01777, kBackupByHand, ".f.old.kept.", false},
        {"a clean-up giving the backup name to what a killed install put in place", 0777,
         kKilledAfterExchange, ".f.old", true},
    };
    static const std::string kRoots = "root's own";
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string note = dir + "/renames" + std::to_string(n);
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        std::vector<std::string> env = {std::string("LD_PRELOAD=") + QIB_NORENAMEFLAGS,
                                        "ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0"};
        if (row.flagsKept) env.push_back("QIB_RENAME_FLAGS_KEPT=1");
        std::vector<std::string> args = {"-stopplainrename", row.stopAt, "-renamenote", note};
        if (row.before == kKilledAfterExchange) args.insert(args.end(), {"-stopinstall", "2"});
        server.stop();
        startServer(lockUser, 0.05, args, env);
        std::string dest = mkdirIn("dest" + std::to_string(n), row.mode);
        std::string group = mkdirIn("group" + std::to_string(n), 0770);
        n++;
        ASSERT_EQ(0, chown(group.c_str(), 0, getgrnam("qibt_g1")->gr_gid));
        writeFile(group + "/roots", kRoots);
        ASSERT_EQ(0, chmod((group + "/roots").c_str(), 0600));
        auto install = [&](const std::string& v) {
            FtClient c;
            open(c, 2, principalFor(lockUser));
            c.send(recvStart(2, false, dest, "f") + fileEntry(nullptr, 0644, v, 0) + i32(FT_RECV_END) +
                   cmd(FT_INSTALL_FILE));
            std::string e;
            long long acked = ack(c, nullptr, &e);
            if (acked >= 0) quit(c, 2);
            c.abort();
            return acked >= 0;
        };
        switch (row.before) {
            case kNothing:
                break;
            case kHisFile:
                ASSERT_TRUE(asUser("qibt_u2", [&] {
                    int h = ::open((dest + "/f").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                    bool ok = h >= 0 && write(h, "his", 3) == 3;
                    if (h >= 0) close(h);
                    return ok;
                }));
                break;
            case kInstalledTwice:
                ASSERT_TRUE(install("f 1"));
                ASSERT_TRUE(install("f 2"));
                break;
            case kBackupByHand:
                writeFile(dest + "/.f.old", "f older");
                break;
            case kKilledAfterExchange: {
                writeFile(dest + "/f", "f acked");
                FtClient k;
                int child = open(k, 2, principalFor(lockUser));
                k.send(recvStart(2, false, dest, "f") + fileEntry(nullptr, 0644, "f killed", 0) +
                       i32(FT_RECV_END) + cmd(FT_INSTALL_FILE));
                ASSERT_TRUE(waitFor([&] { return stopped(child); }, 30000));
                ASSERT_EQ(readFile(dest + "/f"), "f killed") << "not stopped after the exchange";
                kill(child, SIGKILL);
                EXPECT_TRUE(processGone(child, 20000));
                k.abort();
                break;
            }
        }
        // The stream stepped into: the install of the new version, or the one whose clean-up puts
        // back what the killed install replaced.
        bool sweep = row.before == kKilledAfterExchange;
        FtClient c;
        int child = open(c, 2, principalFor(lockUser));
        if (sweep)
            c.send(cmd(FT_INSTALL_IN_PLACE) + recvStart(2, false, dest, "z") +
                   fileEntry(nullptr, 0644, "z", 0) + i32(FT_RECV_END) + cmd(FT_MARK_COMPLETE));
        else
            c.send(recvStart(2, false, dest, "f") + fileEntry(nullptr, 0644, "f new", 0) + i32(FT_RECV_END) +
                   cmd(FT_INSTALL_FILE) + cmd(FT_MARK_COMPLETE));
        InstallReply reply;
        reply.start(c);
        int steppedInto = 0;
        while (reply.done == 0) {
            if (!waitFor([&] { return reply.done != 0 || stopped(child); }, 30000)) break;
            if (reply.done != 0) break;
            // Stopped before a plain rename to the name it noted: root's file goes there, as qibt_u2.
            std::string names = readFile(note), to;
            for (size_t at = 0; at < names.size();) {
                size_t nl = names.find('\n', at);
                if (nl == std::string::npos) break;
                to = names.substr(at, nl - at);
                at = nl + 1;
            }
            if (steppedInto++ == 0) {
                EXPECT_TRUE(asUser("qibt_u2",
                                   [&] {
                                       if (row.before == kHisFile &&
                                           rename((dest + "/f").c_str(), (dest + "/f.his").c_str()) != 0)
                                           return false;
                                       return rename((group + "/roots").c_str(), (dest + "/" + to).c_str()) ==
                                              0;
                                   }))
                    << "root's file was not moved to " << to;
            }
            kill(child, SIGCONT);
            waitFor([&] { return reply.done != 0 || !stopped(child); }, 10000);
        }
        reply.join();
        if (reply.done == 1) quit(c, 2);
        c.abort();
        // Root's file, whole, in the destination or where it was.
        int found = 0;
        for (const std::string& at : {dest, group})
            for (const std::string& name : listDir(at))
                if (readFile(at + "/" + name) == kRoots) found++;
        EXPECT_EQ(found, 1) << "root's file moved to the name was replaced (stepped into " << steppedInto
                            << " times)\n"
                            << reply.error;
        if (reply.done == 1 && !sweep) {
            EXPECT_EQ(readFile(dest + "/f"), "f new");
        }
        EXPECT_TRUE(reply.done == 1 || steppedInto > 0) << reply.error;
    }
}

// A tree's backup folder was not held, as a removal's own folder is: qibt_u2 exchanges the name of
// one a removal of the same user just made with it, once the install opened it and before anything
// was moved in, and the removal took it for its own, fresh and empty as it was, and removed it. The
// install then failed to move the version it displaces there. The install, stepped into under the
// shim before its plain rename of the directory it displaces, now holds its backup folder, and the
// removal passes it over.
TEST_F(FtSharedFolderTest, ARemovalDoesNotTakeATreesBackupFolderForItsOwn) {
    std::string note = dir + "/renames";
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    server.stop();
    startServer(lockUser, 0.05, {"-stopplainrename", "sub", "-renamenote", note},
                {std::string("LD_PRELOAD=") + QIB_NORENAMEFLAGS,
                 "ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0"});
    static std::string dest;
    dest = mkdirIn("shared", 0777);
    mkdirIn("shared/sub");
    writeFile(dest + "/sub/x", "x old");
    writeFile(dest + "/rec", "removed");
    struct stat rec, backup;
    ASSERT_EQ(0, lstat((dest + "/rec").c_str(), &rec));
    FtClient c;
    int child = open(c, 2, principalFor(lockUser));
    c.send(recvStart(2, true, dest, "t") + dirEntry(nullptr, 0755, 0) + dirEntry("sub", 0755, 0) +
           fileEntry("sub/x", 0644, "x new", 0) + i32(FT_RECV_END) + cmd(FT_INSTALL_FILE) +
           cmd(FT_MARK_COMPLETE));
    // Stopped with its backup folder made, open and empty, before the old sub is moved in.
    ASSERT_TRUE(waitFor([&] { return stopped(child); }, 30000));
    ASSERT_EQ(0, lstat((dest + "/.t.old").c_str(), &backup));
    ASSERT_TRUE(listDir(dest + "/.t.old").empty());
    int dirFd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    static bool took;
    took = false;
    _ftMadeDirHook = [](const char* leaf) {
        std::string made = dest + "/" + leaf, backupName = dest + "/.t.old";
        took = asUser("qibt_u2", [&] {
            return renameat2(AT_FDCWD, backupName.c_str(), AT_FDCWD, made.c_str(), RENAME_EXCHANGE) == 0;
        });
    };
    ftat::removeEntry(dirFd, "rec", rec);
    _ftMadeDirHook = nullptr;
    close(dirFd);
    EXPECT_TRUE(took) << "the removal's own folder was not made by its name";
    bool kept = false;
    for (const std::string& name : listDir(dest)) {
        struct stat st;
        if (lstat((dest + "/" + name).c_str(), &st) == 0 && st.st_dev == backup.st_dev &&
            st.st_ino == backup.st_ino)
            kept = true;
    }
    EXPECT_TRUE(kept) << "the removal removed the install's backup folder";
    InstallReply reply;
    reply.start(c);
    // The new sub takes the name by a plain rename too.
    while (reply.done == 0) {
        kill(child, SIGCONT);
        waitFor([&] { return reply.done != 0 || stopped(child); }, 30000);
    }
    reply.join();
    EXPECT_EQ(reply.done, 1) << reply.error;
    if (reply.done == 1) quit(c, 2);
    c.abort();
    EXPECT_EQ(readFile(dest + "/sub/x"), "x new");
}

// A version under two names, one of them a name an install moves what it no longer keeps to
// (".gone.", of a process that ended), was taken for such a move cut short, and the other name went.
// qibt_u2, who may write a version (mode 0666) and so link it, links it under such a name: beside
// the backup, and the next transaction there took the backup from its name, the version staying
// under his name for good, one more with each run; beside an older backup a killed install had
// moved aside, and it was never put back. With renames that take flags and without.
TEST_F(FtSharedFolderTest, ALinkAnotherUserMakesUnderAGoneNameTakesNoBackupFromItsName) {
    struct Row {
        const char* what;
        bool killed;  // an install killed once it moved the older backup aside
    } rows[] = {
        {"beside the backup", false},
        {"beside an older backup a killed install moved aside", true},
    };
    int n = 0;
    for (const Row& row : rows) {
        for (bool shim : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (shim ? ", renames without flags" : ", renames with flags"));
            std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
            std::vector<std::string> env;
            if (shim)
                env = {std::string("LD_PRELOAD=") + QIB_NORENAMEFLAGS,
                       "ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0"};
            server.stop();
            startServer(lockUser, 0.05, {}, env);
            std::string shared = mkdirIn("gone" + std::to_string(n++), 01777);
            std::string backup = shared + "/.f.old";
            ASSERT_GE(copyAs(server, lockUser.c_str(), shared, "f", "f 0", 0666), 0);
            // Of a process that cannot be: above the highest process id, and too short for the
            // seconds of a staging name.
            auto linkAsHim = [&](const std::string& to, int run) {
                std::string his = backup + ".gone.99999999." + std::to_string(run);
                return asUser("qibt_u2", [&] { return link(to.c_str(), his.c_str()) == 0; });
            };
            if (!row.killed) {
                for (int run = 1; run <= 3; run++) {
                    ASSERT_GE(copyAs(server, lockUser.c_str(), shared, "f", "f " + std::to_string(run), 0666), 0);
                    std::string was = "f " + std::to_string(run - 1);
                    ASSERT_EQ(readFile(backup), was);
                    ASSERT_TRUE(linkAsHim(backup, run));
                    // The next transaction there sweeps what installs that ended left.
                    receiveInPlace(shared);
                    EXPECT_EQ(readFile(backup), was) << "run " << run;
                }
            } else {
                ASSERT_GE(copyAs(server, lockUser.c_str(), shared, "f", "f 1", 0666), 0);
                server.stop();
                startServer(lockUser, 0.05, {"-stopinstall", shim ? "2" : "1"}, env);
                FtClient c;
                int child = open(c, 2, principalFor(lockUser));
                c.send(copyOf(shared, "f", "f 2", 0666));
                ASSERT_TRUE(waitFor([&] { return stopped(child); }, 30000));
                std::string aside;
                for (const std::string& e : listDir(shared))
                    if (e.rfind(".f.old.del.", 0) == 0) aside = shared + "/" + e;
                ASSERT_FALSE(exists(backup)) << "not stopped once the older backup was moved aside";
                ASSERT_EQ(readFile(aside), "f 0");
                kill(child, SIGKILL);
                EXPECT_TRUE(processGone(child, 20000));
                c.abort();
                ASSERT_TRUE(linkAsHim(aside, 1));
                server.stop();
                startServer(lockUser, 0.05, {}, env);
                receiveInPlace(shared);
                EXPECT_EQ(readFile(shared + "/f"), "f 1");
                EXPECT_EQ(readFile(backup), "f 0") << "the older backup was not put back";
            }
            size_t gone = 0;
            for (const std::string& e : listDir(shared))
                if (e.find(".gone.") != std::string::npos) gone++;
            EXPECT_EQ(gone, 0u) << "entries: " << ::testing::PrintToString(listDir(shared));
        }
    }
}

}  // namespace

namespace {

// A folder qibt_u1 and qibt_u2 may both write (their group's, no sticky bit): qibt_u2 may rename
// u1's entries there but not empty u1's directory of his own. He renames it to a name the clean-up
// looks for (a staging name; an older backup's aside name of an ended process while f has a
// backup). u1's next copy into the folder leaves the directory and what it holds.
TEST_F(FtSharedFolderTest, ADirectoryAnotherUserRenamesToACleanUpNameIsNotRemoved) {
    startServer("");
    struct group* g = getgrnam("qibt_g1");
    ASSERT_NE(g, nullptr);
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const std::string rows[] = {".data." + std::to_string((long)time(nullptr) - 5),
                                ".f.old.del." + std::to_string((long)dead) + ".7"};
    int n = 0;
    for (const std::string& to : rows) {
        SCOPED_TRACE(to);
        std::string shared = mkdirIn("group" + std::to_string(n++), 0770);
        ASSERT_EQ(chown(shared.c_str(), 0, g->gr_gid), 0);
        ASSERT_GE(copyAs(server, "qibt_u1", shared, "f", "f 1"), 0);
        ASSERT_GE(copyAs(server, "qibt_u1", shared, "f", "f 2"), 0);
        ASSERT_TRUE(asUser("qibt_u1", [&] {
            std::string d = shared + "/data";
            int fd = -1;
            bool ok = mkdir(d.c_str(), 0700) == 0 &&
                      (fd = ::open((d + "/keep").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600)) >= 0 &&
                      write(fd, "precious", 8) == 8;
            if (fd >= 0) close(fd);
            return ok;
        }));
        ASSERT_TRUE(asUser("qibt_u2", [&] {
            return rename((shared + "/data").c_str(), (shared + "/" + to).c_str()) == 0 &&
                   rmdir((shared + "/" + to).c_str()) != 0;
        }));
        ASSERT_GE(copyAs(server, "qibt_u1", shared, "z", "z"), 0);
        EXPECT_EQ(readFile(shared + "/" + to + "/keep"), "precious");
        EXPECT_EQ(readFile(shared + "/f"), "f 2");
        EXPECT_EQ(readFile(shared + "/.f.old"), "f 1");
    }
}

}  // namespace

namespace {

// qibt_u1's child is killed right after its install's exchange, its record left. qibt_u2 links
// the record elsewhere (as any user may where links are not protected), so that the clean-up
// passes over it while the staging entry goes; then he takes his link away and links u1's older
// version (which he may read and write) under the staging name the record speaks of. u1's later
// copies into the folder leave f at the version u1 was told is installed.
TEST_F(FtSharedFolderTest, ARecordAnotherUserLinksIsNotActedOnLater) {
    startServer("");
    startServer("", 0.05, {"-stopinstall", "2"}, {}, &other);  // backup link, exchange
    std::string shared = mkdirIn("shared", 01777);
    std::string stash = mkdirIn("stash", 0700);
    ASSERT_GE(copyAs(server, "qibt_u1", shared, "f", "f 1", 0666), 0);
    FtClient c;
    int child = open(c, 2, principalFor("qibt_u1"), nullptr, true, false, &other);
    c.send(copyOf(shared, "f", "f 2", 0600));
    ASSERT_TRUE(waitFor([&] { return stopped(child); }, 30000));
    kill(child, SIGKILL);
    EXPECT_TRUE(processGone(child, 20000));
    c.abort();
    std::string record, staging;
    for (const std::string& n : listDir(shared))
        if (n.rfind(".f.old.rec.", 0) == 0) record = n;
    ASSERT_FALSE(record.empty());
    std::string body = readFile(shared + "/" + record);
    size_t a = body.find('\0'), b = body.find('\0', a + 1), s = body.find('\0', b + 1);
    ASSERT_NE(s, std::string::npos);
    staging = body.substr(b + 1, s - b - 1);
    ASSERT_EQ(link((shared + "/" + record).c_str(), (stash + "/r").c_str()), 0);

    ASSERT_GE(copyAs(server, "qibt_u1", shared, "z", "z 1"), 0);
    ASSERT_EQ(unlink((stash + "/r").c_str()), 0);
    if (!exists(shared + "/" + staging)) {
        ASSERT_TRUE(asUser("qibt_u2", [&] {
            return link((shared + "/.f.old").c_str(), (shared + "/" + staging).c_str()) == 0;
        }));
    }
    ASSERT_GE(copyAs(server, "qibt_u1", shared, "z", "z 2"), 0);
    EXPECT_EQ(readFile(shared + "/f"), "f 2");
    EXPECT_EQ(readFile(shared + "/.f.old"), "f 1");
    for (const std::string& n : listDir(shared)) EXPECT_NE(n.rfind(".f.old.rec.", 0), 0u) << n;
}

}  // namespace

namespace {

// qibt_u2 makes a great many names in the sticky folder that the clean-up looks at: records of a
// process that lives, or links to a file of qibt_u1's that u2 may write, under staging names. While
// a transaction of u1's cleans up the folder, his other stream, whose clean-up of the folder is
// done, installs there: that install takes its usual time, not the clean-up's.
TEST_F(FtSharedFolderTest, NamesAnotherUserMakesStretchNoTurnOfAUsersInstalls) {
    struct Row {
        const char* what;
        bool links;
    } rows[] = {{"records of a live process", false}, {"links to u1's file under staging names", true}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        server.stop();
        other.stop();
        startServer("");
        startServer("", 0.05, {}, {}, &other);
        std::string shared = mkdirIn("shared" + std::to_string(n++), 01777);
        FtClient b;
        open(b, 2, principalFor("qibt_u1"));
        auto copyB = [&](const std::string& name, const std::string& v, int mode) {
            b.send(copyOf(shared, name, v, mode));
            std::string error;
            long long acked = ack(b, nullptr, &error);
            EXPECT_GE(acked, 0) << error;
            return acked;
        };
        // Files get some tens of thousands of links at most: four of them.
        for (int i = 0; i < 4; i++) ASSERT_GE(copyB("w" + std::to_string(i), "w", 0666), 0);
        long long t0 = qib_monotonic_ms();
        ASSERT_GE(copyB("f", "f 2", 0644), 0);
        t0 = qib_monotonic_ms() - t0;
        const int planted = 200000;
        std::string live = std::to_string((long)getpid()), secs = std::to_string((long)time(nullptr));
        ASSERT_TRUE(asUser("qibt_u2", [&] {
            for (int i = 0; i < planted; i++) {
                if (row.links) {
                    std::string to = shared + "/.w" + std::to_string(i) + "." + secs;
                    if (link((shared + "/w" + std::to_string(i % 4)).c_str(), to.c_str()) != 0) return false;
                    continue;
                }
                std::string name = shared + "/.z.old.rec." + live + "." + std::to_string(i);
                int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
                if (fd < 0) return false;
                close(fd);
            }
            return true;
        }));
        // qibt_u1's other stream: its transaction lists the folder (a second descriptor of it open),
        // then acts on what it found.
        FtClient a;
        int child = open(a, 2, principalFor("qibt_u1"), nullptr, true, false, &other);
        a.send(copyOf(shared, "z", "z", 0644));
        auto listing = [&] {
            int k = 0;
            std::string fds = "/proc/" + std::to_string(child) + "/fd";
            for (const std::string& f : listDir(fds)) {
                char t[4096];
                ssize_t l = readlink((fds + "/" + f).c_str(), t, sizeof t - 1);
                if (l > 0 && std::string(t, (size_t)l) == shared) k++;
            }
            return k >= 2;
        };
        long long ta = qib_monotonic_ms();
        ASSERT_TRUE(waitFor(listing, 30000));
        // Links cost their clean-up after the listing.
        if (row.links) {
            ASSERT_TRUE(waitFor([&] { return !listing(); }, 30000));
        }
        long long t1 = qib_monotonic_ms();
        EXPECT_GE(copyB("f", "f 3", 0644), 0);
        t1 = qib_monotonic_ms() - t1;
        std::string error;
        EXPECT_GE(ack(a, nullptr, &error), 0) << error;
        ta = qib_monotonic_ms() - ta;
        EXPECT_EQ(readFile(shared + "/f"), "f 3");
        EXPECT_EQ(readFile(shared + "/w0"), "w");
        // Held up by the clean-up, it would take most of the clean-up's time.
        EXPECT_LE(t1, 4 * t0 + ta / 4) << "the usual time is " << t0 << " ms, the clean-up's " << ta;
        quit(a, 2);
        quit(b, 2);
    }
}

}  // namespace

namespace {

// The path under root of the entry with inode ino, or "" (links are not followed).
std::string findInode(const std::string& root, ino_t ino) {
    for (const std::string& n : listDir(root)) {
        std::string p = root + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (st.st_ino == ino) return p;
        if (S_ISDIR(st.st_mode)) {
            std::string found = findInode(p, ino);
            if (!found.empty()) return found;
        }
    }
    return "";
}

// Digests of the contents of every regular file under path, each as often as it occurs.
std::multiset<std::string> contentsUnder(const std::string& path) {
    std::multiset<std::string> v;
    for (const std::string& n : listDir(path)) {
        std::string p = path + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            std::multiset<std::string> in = contentsUnder(p);
            v.insert(in.begin(), in.end());
        } else if (S_ISREG(st.st_mode)) {
            v.insert(md5Hex(readFile(p)));
        }
    }
    return v;
}

// Whether every content of before is still among after, as often.
bool keepsAll(const std::multiset<std::string>& before, const std::multiset<std::string>& after) {
    for (const std::string& d : before)
        if (after.count(d) < before.count(d)) return false;
    return true;
}

// Writes content to a new file path (0600); for use as a test user.
bool putNew(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, content.data(), content.size()) == (ssize_t)content.size();
    if (fd >= 0) close(fd);
    return ok;
}

// Another user renames or moves an entry of qibt_u1's that he could not empty himself to a name a
// transfer of qibt_u1's takes, or into a folder of it: the transfer keeps it whole.
class FtForeignEntryTest : public FtSharedFolderTest {
protected:
    // The tree "t": a file a, and with sub a folder of that mode holding x.
    static Bytes treeCopy(const std::string& dest, const std::string& v, int top = 0755, int sub = 0) {
        Bytes b =
            recvStart(2, true, dest, "t") + dirEntry(nullptr, top, 0) + fileEntry("a", 0644, "a " + v, 0);
        if (sub) b = b + dirEntry("sub", sub, 0) + fileEntry("sub/x", 0644, "x " + v, 0);
        return b + i32(FT_RECV_END) + cmd(FT_INSTALL_FILE);
    }
    // login sends what and waits for its acknowledgement (below 0 for none).
    long long sendAs(const char* login, const Bytes& what, std::string* out = nullptr) {
        FtClient c;
        open(c, 2, principalFor(login));
        c.send(what);
        std::string error;
        long long acked = ack(c, out, &error);
        EXPECT_GE(acked, 0) << error;
        if (acked >= 0) quit(c, 2);
        c.abort();
        return acked;
    }
    // A group folder of both test users (the group's, no sticky bit).
    std::string groupFolder(const std::string& name, const char* group = "qibt_g1") {
        std::string g = mkdirIn(name, 02775);
        struct group* gr = getgrnam(group);
        EXPECT_NE(gr, nullptr);
        if (gr) {
            EXPECT_EQ(chown(g.c_str(), 0, gr->gr_gid), 0);
        }
        chmod(g.c_str(), 02775);
        return g;
    }
    // A folder at path holding inner/keep ("precious"): qibt_u1's 0700, or root's of qibt_g2 (which
    // only qibt_u1 is in) 02770. qibt_u2 can empty neither. Its inode.
    ino_t makePrecious(const std::string& path, bool rootsOfU1sGroup) {
        if (rootsOfU1sGroup) {
            struct group* gr = getgrnam("qibt_g2");
            EXPECT_NE(gr, nullptr);
            EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
            if (gr) {
                EXPECT_EQ(chown(path.c_str(), 0, gr->gr_gid), 0);
            }
            EXPECT_EQ(chmod(path.c_str(), 02770), 0);
            // What qibt_u1 keeps in it: his own folder and file.
            struct passwd* u1 = getpwnam("qibt_u1");
            EXPECT_NE(u1, nullptr);
            EXPECT_EQ(mkdir((path + "/inner").c_str(), 0700), 0);
            writeFile(path + "/inner/keep", "precious");
            if (u1) {
                EXPECT_EQ(chown((path + "/inner").c_str(), u1->pw_uid, u1->pw_gid), 0);
                EXPECT_EQ(chown((path + "/inner/keep").c_str(), u1->pw_uid, u1->pw_gid), 0);
            }
            struct stat st;
            EXPECT_EQ(lstat(path.c_str(), &st), 0);
            return st.st_ino;
        }
        EXPECT_TRUE(asUser("qibt_u1", [&] {
            if (!rootsOfU1sGroup && mkdir(path.c_str(), 0700) != 0) return false;
            int fd = -1;
            bool ok = mkdir((path + "/inner").c_str(), 0700) == 0 &&
                      (fd = ::open((path + "/inner/keep").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                                   0600)) >= 0 &&
                      write(fd, "precious", 8) == 8;
            if (fd >= 0) close(fd);
            return ok;
        }));
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
        return st.st_ino;
    }
    // The folder ino still under root, whole.
    void expectKept(const std::string& root, ino_t ino) {
        std::string at = findInode(root, ino);
        ASSERT_FALSE(at.empty()) << "the folder is gone";
        EXPECT_EQ(readFile(at + "/inner/keep"), "precious") << at;
    }
};

// In a group folder without the sticky bit, qibt_u2 renames qibt_u1's folder (his own 0700 one,
// or one of root's of a group only qibt_u1 is in) to the backup name of qibt_u1's next copy of f
// or of the tree t, to the name f itself (before an in-place copy of f, or an ordinary one), or to
// the name of an entry of the tree: qibt_u1's copy and the next go through, and the folder with
// all it holds is still there.
TEST_F(FtForeignEntryTest, AFolderAnotherUserRenamesToABackupOrTargetNameIsKept) {
    startServer("");
    enum Kind { kFile, kTree, kInPlace, kFileTarget, kTreeEntry };
    struct Row {
        const char* what;
        Kind kind;
        bool rootsOfU1sGroup;
    } rows[] = {
        {"file backup", kFile, false},
        {"tree backup", kTree, false},
        {"in-place target", kInPlace, false},
        {"file target", kFileTarget, false},
        {"tree entry", kTreeEntry, false},
        {"file backup, root's folder", kFile, true},
        {"tree backup, root's folder", kTree, true},
        {"in-place target, root's folder", kInPlace, true},
        {"file target, root's folder", kFileTarget, true},
        {"tree entry, root's folder", kTreeEntry, true},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string g = groupFolder("group" + std::to_string(n++));
        bool tree = row.kind == kTree || row.kind == kTreeEntry;
        auto copy = [&](const std::string& v) {
            if (tree) return sendAs("qibt_u1", treeCopy(g, v));
            if (row.kind == kInPlace)
                return sendAs("qibt_u1", cmd(FT_INSTALL_IN_PLACE) + recvStart(2, false, g, "f") +
                                             fileEntry(nullptr, 0644, "f " + v, 0) + i32(FT_RECV_END));
            return sendAs("qibt_u1", copyOf(g, "f", "f " + v, 0644));
        };
        // Two copies first, so that the name is a backup qibt_u1's transfers made.
        ASSERT_GE(copy("1"), 0);
        ASSERT_GE(copy("2"), 0);
        ino_t precious = makePrecious(g + "/precious", row.rootsOfU1sGroup);
        std::string name = row.kind == kTree        ? ".t.old"
                           : row.kind == kFile      ? ".f.old"
                           : row.kind == kTreeEntry ? "a"
                                                    : "f";
        ASSERT_TRUE(asUser("qibt_u2", [&] {
            // He cannot empty it himself.
            if (rmdir((g + "/precious/inner").c_str()) == 0) return false;
            return rename((g + "/" + name).c_str(), (g + "/moved").c_str()) == 0 &&
                   rename((g + "/precious").c_str(), (g + "/" + name).c_str()) == 0;
        }));
        ASSERT_GE(copy("3"), 0);
        EXPECT_EQ(readFile(g + (tree ? "/a" : "/f")), std::string(tree ? "a 3" : "f 3"));
        expectKept(g, precious);
        // And through the copy after it, which takes the backup the last one left.
        ASSERT_GE(copy("4"), 0);
        expectKept(g, precious);
        if (tree) {
            EXPECT_EQ(readFile(g + "/.t.old/a"), "a 3");
        } else if (row.kind != kInPlace) {
            EXPECT_EQ(readFile(g + "/.f.old"), "f 3");
        }
    }
}

// Device, inode and birth time of path as an install's record names an entry.
std::string identityText(const std::string& path) {
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) return "";
    bool birth = (sx.stx_mask & STATX_BTIME) != 0;
    char t[160];
    snprintf(t, sizeof t, "%llu %llu %lld %u",
             (unsigned long long)makedev(sx.stx_dev_major, sx.stx_dev_minor), (unsigned long long)sx.stx_ino,
             birth ? (long long)sx.stx_btime.tv_sec : 0LL, birth ? sx.stx_btime.tv_nsec : 0u);
    return t;
}

// Device and inode of path as a record lists it.
std::string listedText(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "";
    return std::to_string((unsigned long long)st.st_dev) + ":" +
           std::to_string((unsigned long long)st.st_ino) + " ";
}

// In a group folder without the sticky bit, qibt_u2 renames qibt_u1's folder (one he may list) to
// the backup name of qibt_u1's tree t, and puts under the name of that backup's record a file of
// qibt_u1's made like the record, naming that folder and the folder in it: one qibt_u1 left open to
// his group, which qibt_u2 fills once it stands there, or one qibt_u1 made with what qibt_u2 chose
// before it existed (a copy of a file they share). qibt_u1's next copy goes through, and the folder
// with all it holds is still there.
TEST_F(FtForeignEntryTest, ARecordForgedInAFileOfTheUsersEmptiesNothingOfHis) {
    startServer("");
    int n = 0;
    for (bool toGroup : {true, false}) {
        SCOPED_TRACE(toGroup ? "a file open to the group" : "a file made with content chosen ahead");
        std::string g = groupFolder("forged" + std::to_string(n++));
        ASSERT_GE(sendAs("qibt_u1", treeCopy(g, "1")), 0);
        ASSERT_GE(sendAs("qibt_u1", treeCopy(g, "2")), 0);
        std::string record = g + "/.t.old.id";
        std::string genuine = readFile(record);
        ASSERT_FALSE(genuine.empty());
        std::string genuineSelf = identityText(record), oldId = identityText(g + "/.t.old"),
                    oldListed = listedText(g + "/.t.old");
        ino_t precious = makePrecious(g + "/precious", false);
        ASSERT_EQ(chmod((g + "/precious").c_str(), 0755), 0);
        ASSERT_TRUE(asUser("qibt_u2", [&] {
            return rename((g + "/.t.old").c_str(), (g + "/moved").c_str()) == 0 &&
                   rename((g + "/precious").c_str(), (g + "/.t.old").c_str()) == 0;
        }));
        // The genuine record, each field that names the backup naming the folder instead, and the
        // record's own name (when it has one) the forged file, as far as qibt_u2 can tell it.
        auto forge = [&](const std::string& self) {
            std::string out;
            size_t at = 0;
            while (at < genuine.size()) {
                size_t end = genuine.find('\0', at);
                if (end == std::string::npos) end = genuine.size();
                std::string f = genuine.substr(at, end - at);
                if (f == genuineSelf)
                    f = self;
                else if (f == oldId)
                    f = identityText(g + "/.t.old");
                else if (f.find(oldListed) != std::string::npos)
                    f = listedText(g + "/.t.old") + listedText(g + "/.t.old/inner");
                out += f;
                out += '\0';
                at = end + 1;
            }
            return out;
        };
        std::string planted = g + "/notes";
        std::string ahead = forge(genuineSelf);
        ASSERT_TRUE(asUser("qibt_u1", [&] {
            int fd = ::open(planted.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            std::string body = toGroup ? std::string("notes") : ahead;
            bool ok = fd >= 0 && fchmod(fd, toGroup ? 0664 : 0600) == 0 &&
                      write(fd, body.data(), body.size()) == (ssize_t)body.size();
            if (fd >= 0) close(fd);
            return ok;
        }));
        ASSERT_TRUE(asUser("qibt_u2", [&] {
            if (rename(planted.c_str(), record.c_str()) != 0) return false;
            if (!toGroup) return true;
            std::string body = forge(identityText(record));
            int fd = ::open(record.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            bool ok = fd >= 0 && write(fd, body.data(), body.size()) == (ssize_t)body.size();
            if (fd >= 0) close(fd);
            return ok;
        }));
        ASSERT_GE(sendAs("qibt_u1", treeCopy(g, "3")), 0);
        EXPECT_EQ(readFile(g + "/a"), "a 3");
        expectKept(g, precious);
    }
}

// In a group folder without the sticky bit, qibt_u1's copy of f stops once its install moved the
// older backup aside; qibt_u2 renames its staging file away and qibt_u1's folder (holding a file and
// a folder of his) to the staging name. Whatever that copy answers, the folder is no version it
// installed: two more copies go through, and the folder with all it holds is still there.
TEST_F(FtForeignEntryTest, AFolderAnotherUserRenamesToAStagingFileIsNoInstalledVersion) {
    startServer("");
    startServer("", 0.05, {"-stopinstall", "1"}, {}, &other);
    std::string g = groupFolder("staged");
    ASSERT_GE(copyAs(server, "qibt_u1", g, "f", "f 1"), 0);
    ASSERT_GE(copyAs(server, "qibt_u1", g, "f", "f 2"), 0);
    ino_t precious = makePrecious(g + "/precious", false);
    ASSERT_TRUE(asUser("qibt_u1", [&] {
        int fd = ::open((g + "/precious/top").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && write(fd, "mine", 4) == 4;
        if (fd >= 0) close(fd);
        return ok;
    }));
    FtClient c;
    int child = open(c, 2, principalFor("qibt_u1"), nullptr, true, false, &other);
    c.send(copyOf(g, "f", "f 3", 0644));
    ASSERT_TRUE(waitFor([&] { return stopped(child); }, 30000));
    std::string staging;
    for (const std::string& e : listDir(g))
        if (e.rfind(".f.", 0) == 0 && e.rfind(".f.old", 0) != 0) staging = e;
    ASSERT_FALSE(staging.empty());
    ASSERT_TRUE(asUser("qibt_u2", [&] {
        return rename((g + "/" + staging).c_str(), (g + "/away").c_str()) == 0 &&
               rename((g + "/precious").c_str(), (g + "/" + staging).c_str()) == 0;
    }));
    ASSERT_EQ(kill(child, SIGCONT), 0);
    std::string error;
    ack(c, nullptr, &error);
    c.abort();
    EXPECT_TRUE(processGone(child, 20000));
    ASSERT_GE(copyAs(server, "qibt_u1", g, "f", "f 4"), 0);
    ASSERT_GE(copyAs(server, "qibt_u1", g, "f", "f 5"), 0);
    EXPECT_EQ(readFile(g + "/f"), "f 5");
    expectKept(g, precious);
    std::string at = findInode(g, precious);
    EXPECT_EQ(readFile(at + "/top"), "mine") << at;
}

// qibt_u1's tree t holds an empty folder e; in a group folder without the sticky bit, qibt_u2
// removes the installed e, qibt_u1 later makes a folder of his there that takes e's inode, and
// qibt_u2 renames it to e. qibt_u1 copies t twice more, so that the folder goes to the backup and
// that backup is then discarded: the folder and all it holds are still there.
TEST_F(FtForeignEntryTest, AFolderOnTheInodeOfAnInstalledOneIsNotTakenForIt) {
    startServer("");
    std::string g = groupFolder("reused");
    auto copy = [&](const std::string& v) {
        return sendAs("qibt_u1", recvStart(2, true, g, "t") + dirEntry(nullptr, 0755, 0) +
                                     fileEntry("a", 0644, "a " + v, 0) + dirEntry("e", 0755, 0) +
                                     i32(FT_RECV_END) + cmd(FT_INSTALL_FILE));
    };
    ASSERT_GE(copy("1"), 0);
    struct stat est;
    ASSERT_EQ(lstat((g + "/e").c_str(), &est), 0);
    ASSERT_TRUE(asUser("qibt_u2", [&] { return rmdir((g + "/e").c_str()) == 0; }));
    // qibt_u1 makes folders there (and removes the ones he does not keep) until one has that inode.
    ino_t precious = 0;
    ASSERT_TRUE(asUser("qibt_u1", [&] {
        for (int i = 0; i < 64; i++) {
            std::string p = g + "/results" + std::to_string(i);
            struct stat st;
            if (mkdir(p.c_str(), 0700) != 0 || lstat(p.c_str(), &st) != 0) return false;
            if (st.st_ino == est.st_ino) return rename(p.c_str(), (g + "/results").c_str()) == 0;
        }
        return true;
    }));
    struct stat rst;
    if (lstat((g + "/results").c_str(), &rst) != 0)
        GTEST_SKIP() << "the file system gave the inode to no new folder";
    precious = rst.st_ino;
    ASSERT_TRUE(asUser("qibt_u1", [&] {
        bool ok = mkdir((g + "/results/inner").c_str(), 0700) == 0;
        for (const char* f : {"/results/top", "/results/inner/keep"}) {
            int fd = ::open((g + f).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            std::string body = strstr(f, "keep") ? "precious" : "mine";
            ok = ok && fd >= 0 && write(fd, body.data(), body.size()) == (ssize_t)body.size();
            if (fd >= 0) close(fd);
        }
        return ok;
    }));
    ASSERT_TRUE(asUser("qibt_u2", [&] { return rename((g + "/results").c_str(), (g + "/e").c_str()) == 0; }));
    ASSERT_GE(copy("2"), 0);
    ASSERT_GE(copy("3"), 0);
    EXPECT_EQ(readFile(g + "/a"), "a 3");
    expectKept(g, precious);
    std::string at = findInode(g, precious);
    EXPECT_EQ(readFile(at + "/top"), "mine") << at;
}

// qibt_u2 puts a link at the name a put (FT_WRITE_FILE) of root's or of qibt_u1's writes, in a group
// folder without the sticky bit or in a folder open to all, to a file of the writer's that qibt_u2
// may not write: the put is refused, the file and the link stay as they were.
TEST_F(FtForeignEntryTest, APutFollowsNoLinkAnotherUserPlanted) {
    startServer("");
    struct Row {
        const char* what;
        const char* writer;
        bool group;
    } rows[] = {
        {"root, group folder", "root", true},
        {"root, folder open to all", "root", false},
        {"qibt_u1, group folder", "qibt_u1", true},
        {"qibt_u1, folder open to all", "qibt_u1", false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string d = row.group ? groupFolder("putlink" + std::to_string(n))
                                  : mkdirIn("putlink" + std::to_string(n), 01777);
        std::string own = mkdirIn("private" + std::to_string(n++), 0700);
        std::string victim = own + "/conf";
        writeFile(victim, "mine");
        chmod(victim.c_str(), 0600);
        if (strcmp(row.writer, "root") != 0) {
            struct passwd* u1 = getpwnam(row.writer);
            ASSERT_NE(u1, nullptr);
            ASSERT_EQ(chown(own.c_str(), u1->pw_uid, u1->pw_gid), 0);
            ASSERT_EQ(chown(victim.c_str(), u1->pw_uid, u1->pw_gid), 0);
        }
        ASSERT_TRUE(asUser("qibt_u2", [&] { return symlink(victim.c_str(), (d + "/out").c_str()) == 0; }));
        FtClient c;
        open(c, 1, principalFor(row.writer));
        c.send(i32(FT_WRITE_FILE) + str(nameText(d + "/out")) + i32(1));
        Item code, text;
        Bytes raw;
        ASSERT_TRUE(c.item(code, raw));
        if (code.n == 0) {
            c.send(i64(0) + bytesItem("theirs") + i64(-1));
            c.item(code, raw);
        } else {
            EXPECT_TRUE(c.item(text, raw));
        }
        c.abort();
        EXPECT_EQ(readFile(victim), "mine");
        struct stat st;
        EXPECT_EQ(lstat((d + "/out").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    // A link of qibt_u1's own in his own folder is followed.
    std::string own = mkdirIn("ownlink", 0700);
    struct passwd* u1 = getpwnam("qibt_u1");
    ASSERT_NE(u1, nullptr);
    ASSERT_EQ(chown(own.c_str(), u1->pw_uid, u1->pw_gid), 0);
    ASSERT_TRUE(asUser("qibt_u1", [&] {
        int fd = ::open((own + "/conf").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        return fd >= 0 && symlink("conf", (own + "/out").c_str()) == 0;
    }));
    FtClient c;
    open(c, 1, principalFor("qibt_u1"));
    c.send(i32(FT_WRITE_FILE) + str(nameText(own + "/out")) + i32(1));
    Item code, text;
    Bytes raw;
    ASSERT_TRUE(c.item(code, raw));
    ASSERT_EQ(code.n, 0);
    c.send(i64(0) + bytesItem("new") + i64(-1));
    ASSERT_TRUE(c.item(code, raw) && c.item(text, raw));
    EXPECT_EQ(code.n, 0) << text.s;
    c.abort();
    EXPECT_EQ(readFile(own + "/conf"), "new");
}

// qibt_u2 puts a link d, to a private folder of root's or of qibt_u1's, in a group folder without
// the sticky bit or in a folder open to all; the writer puts d/conf (FT_WRITE_FILE), removes it
// (FT_REMOVE) or copies conf into d: the link is not followed, and the folder keeps conf alone.
TEST_F(FtForeignEntryTest, APathThroughALinkAnotherUserPlantedIsNotFollowed) {
    startServer("");
    enum Op { kPut, kRemove, kCopy };
    struct Row {
        const char* what;
        const char* writer;
        bool group;
        Op op;
    } rows[] = {
        {"root puts, group folder", "root", true, kPut},
        {"root removes, group folder", "root", true, kRemove},
        {"root copies, group folder", "root", true, kCopy},
        {"root puts, folder open to all", "root", false, kPut},
        {"root copies, folder open to all", "root", false, kCopy},
        {"qibt_u1 puts, group folder", "qibt_u1", true, kPut},
        {"qibt_u1 removes, group folder", "qibt_u1", true, kRemove},
        {"qibt_u1 copies, folder open to all", "qibt_u1", false, kCopy},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string d = row.group ? groupFolder("midlink" + std::to_string(n))
                                  : mkdirIn("midlink" + std::to_string(n), 01777);
        std::string own = mkdirIn("private" + std::to_string(n++), 0700);
        std::string victim = own + "/conf";
        writeFile(victim, "mine");
        chmod(victim.c_str(), 0600);
        if (strcmp(row.writer, "root") != 0) {
            struct passwd* pw = getpwnam(row.writer);
            ASSERT_NE(pw, nullptr);
            ASSERT_EQ(chown(own.c_str(), pw->pw_uid, pw->pw_gid), 0);
            ASSERT_EQ(chown(victim.c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
        std::string via = d + "/d";
        ASSERT_TRUE(asUser("qibt_u2", [&] { return symlink(own.c_str(), via.c_str()) == 0; }));
        if (row.op == kPut) {
            FtClient c;
            open(c, 1, principalFor(row.writer));
            c.send(i32(FT_WRITE_FILE) + str(nameText(via + "/conf")) + i32(1));
            Item code;
            Bytes raw;
            ASSERT_TRUE(c.item(code, raw));
            if (code.n == 0) {
                c.send(i64(0) + bytesItem("theirs") + i64(-1));
                c.item(code, raw);
            }
            c.abort();
        } else if (row.op == kRemove) {
            FtClient c;
            open(c, 2, principalFor(row.writer));
            c.send(cmd(FT_REMOVE) + str(via + "/conf"));
            std::string out, error;
            ack(c, &out, &error);
            c.abort();
        } else {
            std::string error;
            copyAs(server, row.writer, via, "conf", "theirs", 0644, nullptr, &error);
        }
        EXPECT_EQ(readFile(victim), "mine");
        EXPECT_EQ(listDir(own), std::vector<std::string>{"conf"});
    }
}

// qibt_u1 copies the tree t, whose top folder is open to others (0777, or 0775 with the group both
// users are in), into a folder open to all (1777). While it is received, qibt_u2 tries to replace
// conf in its staging folder and to add planted and notes there: nothing of his is installed, and
// qibt_u1's own notes beside the tree, never part of it, stays through this copy and the next.
TEST_F(FtForeignEntryTest, NothingAnotherUserPutsInATreesStagingFolderIsInstalled) {
    startServer("");
    int n = 0;
    for (int top : {0777, 0775}) {
        SCOPED_TRACE(top == 0777 ? "top 0777" : "top 0775");
        std::string s = mkdirIn("open" + std::to_string(n++), 01777);
        ASSERT_TRUE(asUser("qibt_u1", [&] {
            int fd = ::open((s + "/notes").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            bool ok = fd >= 0 && write(fd, "mine", 4) == 4;
            if (fd >= 0) close(fd);
            return ok;
        }));
        FtClient c;
        open(c, 2, principalFor("qibt_u1"));
        c.send(recvStart(2, true, s, "t") + dirEntry(nullptr, top, 0) + fileEntry("conf", 0644, "conf 1", 0));
        std::string staging;
        ASSERT_TRUE(waitFor(
            [&] {
                for (const std::string& e : listDir(s))
                    if (e.rfind(".t.", 0) == 0 && e != ".t.old" && exists(s + "/" + e + "/conf"))
                        staging = s + "/" + e;
                return !staging.empty();
            },
            30000));
        asUser("qibt_u2", [&] {
            std::string conf = staging + "/conf";
            if (unlink(conf.c_str()) == 0) {
                int fd = ::open(conf.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
                if (fd >= 0 && write(fd, "theirs", 6) != 6) return false;
                if (fd >= 0) close(fd);
            }
            for (const char* name : {"/planted", "/notes"}) {
                int fd = ::open((staging + name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
                if (fd >= 0 && write(fd, "theirs", 6) != 6) return false;
                if (fd >= 0) close(fd);
            }
            return true;
        });
        // Whatever else gets in (here root, as qibt_u1's): not received, so not installed.
        struct passwd* u1 = getpwnam("qibt_u1");
        ASSERT_NE(u1, nullptr);
        writeFile(staging + "/extra", "not sent");
        ASSERT_EQ(chown((staging + "/extra").c_str(), u1->pw_uid, u1->pw_gid), 0);
        c.send(fileEntry("b", 0644, "b 1", 0) + i32(FT_RECV_END) + cmd(FT_INSTALL_FILE));
        std::string error;
        EXPECT_GE(ack(c, nullptr, &error), 0) << error;
        quit(c, 2);
        c.abort();
        EXPECT_GE(
            sendAs("qibt_u1", recvStart(2, true, s, "t") + dirEntry(nullptr, top, 0) +
                                  fileEntry("conf", 0644, "conf 2", 0) + fileEntry("b", 0644, "b 2", 0) +
                                  i32(FT_RECV_END) + cmd(FT_INSTALL_FILE)),
            0);
        EXPECT_EQ(readFile(s + "/conf"), "conf 2");
        EXPECT_EQ(readFile(s + "/.t.old/conf"), "conf 1");
        EXPECT_EQ(readFile(s + "/notes"), "mine");
        EXPECT_FALSE(exists(s + "/planted"));
        EXPECT_FALSE(exists(s + "/extra"));
        struct passwd* u2 = getpwnam("qibt_u2");
        ASSERT_NE(u2, nullptr);
        std::function<void(const std::string&)> noneOfHis = [&](const std::string& at) {
            for (const std::string& e : listDir(at)) {
                struct stat st;
                if (lstat((at + "/" + e).c_str(), &st) != 0) continue;
                EXPECT_NE(st.st_uid, u2->pw_uid) << at << "/" << e;
                if (S_ISDIR(st.st_mode)) noneOfHis(at + "/" + e);
            }
        };
        noneOfHis(s);
    }
}

// qibt_u1's tree t holds a folder sub open to all (0777). qibt_u2 moves qibt_u1's folder
// work/proj (open to all, holding a private folder qibt_u2 cannot empty) into the installed sub;
// qibt_u1 copies t twice more, so that sub goes to the backup and that backup is then discarded:
// the private folder and what it holds are still there.
TEST_F(FtForeignEntryTest, AFolderAnotherUserMovesIntoATreesOpenFolderIsKept) {
    startServer("");
    std::string s = mkdirIn("open", 01777);
    ASSERT_GE(sendAs("qibt_u1", treeCopy(s, "1", 0755, 0777)), 0);
    ino_t precious = 0;
    ASSERT_TRUE(asUser("qibt_u1", [&] {
        return mkdir((s + "/work").c_str(), 0777) == 0 && chmod((s + "/work").c_str(), 0777) == 0 &&
               mkdir((s + "/work/proj").c_str(), 0777) == 0 && chmod((s + "/work/proj").c_str(), 0777) == 0;
    }));
    precious = makePrecious(s + "/work/proj/private", false);
    ASSERT_TRUE(asUser("qibt_u2", [&] {
        if (rmdir((s + "/work/proj/private/inner").c_str()) == 0) return false;
        return rename((s + "/work/proj").c_str(), (s + "/sub/proj").c_str()) == 0;
    }));
    ASSERT_GE(sendAs("qibt_u1", treeCopy(s, "2", 0755, 0777)), 0);
    ASSERT_GE(sendAs("qibt_u1", treeCopy(s, "3", 0755, 0777)), 0);
    EXPECT_EQ(readFile(s + "/sub/x"), "x 3");
    EXPECT_EQ(readFile(s + "/.t.old/sub/x"), "x 2");
    expectKept(s, precious);
}

// A sync that removes what its source no longer has (FT_REMOVE) meets qibt_u1's folder that qibt_u2
// renamed to a name it removes in a group folder, or moved into a folder of the tree open to all:
// the folder and what it holds stay, and the client is told.
TEST_F(FtForeignEntryTest, AFolderAnotherUserPutsWhereASyncRemovesIsKept) {
    startServer("");
    for (bool group : {true, false}) {
        SCOPED_TRACE(group ? "renamed in a group folder" : "moved into an open folder");
        std::string d = group ? groupFolder("groupsync") : mkdirIn("opensync", 01777);
        // Outside the group folder, in a folder of qibt_u1's open to all, as work was.
        std::string from = group ? d : d + "/work";
        if (!group) {
            ASSERT_TRUE(asUser(
                "qibt_u1", [&] { return mkdir(from.c_str(), 0777) == 0 && chmod(from.c_str(), 0777) == 0; }));
        }
        ino_t precious = makePrecious(from + "/precious", false);
        std::string removed = group ? d + "/old" : d + "/sub";
        ASSERT_TRUE(asUser("qibt_u1", [&] {
            if (group) {
                int fd = ::open(removed.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) close(fd);
                return fd >= 0;
            }
            return mkdir(removed.c_str(), 0777) == 0 && chmod(removed.c_str(), 0777) == 0 &&
                   mkdir((removed + "/made").c_str(), 0755) == 0;
        }));
        if (!group) {
            // Movable into another folder by others, as work/proj was.
            ASSERT_EQ(chmod((from + "/precious").c_str(), 0777), 0);
        }
        ASSERT_TRUE(asUser("qibt_u2", [&] {
            if (rmdir((from + "/precious/inner").c_str()) == 0) return false;
            if (group) {
                return rename(removed.c_str(), (d + "/moved").c_str()) == 0 &&
                       rename((d + "/precious").c_str(), removed.c_str()) == 0;
            }
            return rename((from + "/precious").c_str(), (removed + "/precious").c_str()) == 0;
        }));
        std::string out;
        EXPECT_GE(sendAs("qibt_u1", cmd(FT_REMOVE) + str(removed), &out), 0);
        EXPECT_NE(out.find("Warning: Left '" + removed + "'"), std::string::npos) << out;
        expectKept(d, precious);
    }
}

// A removal the destination leaves (a group folder on its way) is said before the reply to the
// transaction's sync sent right after it, every time: the client keeps a removal it was told was
// left in its saved index only when the line comes before that reply.
TEST_F(FtForeignEntryTest, ALeftRemovalIsSaidBeforeTheReplyToTheSyncAfterIt) {
    startServer("");
    std::string g = groupFolder("leftorder");
    std::string d = g + "/d";
    ASSERT_TRUE(asUser("qibt_u1", [&] { return mkdir(d.c_str(), 0755) == 0 && putNew(d + "/f", "f"); }));
    FtClient c;
    open(c, 2, principalFor("qibt_u1"));
    int late = 0, rounds = 40;
    for (int i = 0; i < rounds; i++) {
        c.send(cmd(FT_REMOVE) + str(d + "/f") + cmd(FT_TRANSACTION_SYNC));
        bool said = false;
        for (;;) {
            Reply r = c.next();
            ASSERT_NE(r.word, -1) << "round " << i;
            // A line that came late belongs to the round before: it is not this round's.
            if (r.word == FT_OUTPUT && r.items.size() == 1 &&
                r.items[0].s.find("Warning: Left '" + d + "/f'") != std::string::npos)
                said = true;
            if (r.word == FT_TRANSACTION_SYNC) break;
        }
        if (!said) late++;
    }
    EXPECT_EQ(0, late) << "of " << rounds << " rounds the sync's reply came before the Left line";
    EXPECT_TRUE(exists(d + "/f"));
    quit(c, 2);
    c.abort();
}

// In a group folder without the sticky bit, qibt_u1 keeps a destination proj and his private folder
// precious (0700: qibt_u2 may not empty it). qibt_u2 renames proj away and precious to proj (two
// renames, no race). A sync's removals of what its source lacks there, by qibt_u1 or by root, and two
// copies of f there (the first replaces precious's own f, the second discards the backup it left):
// everything precious held is still in it, whole, and each removal says why it was left.
TEST_F(FtForeignEntryTest, ADestinationSwappedForAPrivateFolderLosesNothingOfIt) {
    startServer("");
    enum Kind { kRemove, kCopy, kInPlace, kPut };
    struct Row {
        const char* what;
        const char* login;
        Kind kind;
    } rows[] = {
        {"qibt_u1's sync removes", "qibt_u1", kRemove},
        {"root's sync removes", "root", kRemove},
        {"qibt_u1's copy replaces, then discards the backup", "qibt_u1", kCopy},
        {"root's copy replaces, then discards the backup", "root", kCopy},
        // Found by the hostile neighbour below.
        {"qibt_u1's sync replaces in place", "qibt_u1", kInPlace},
        {"qibt_u1's put replaces", "qibt_u1", kPut},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string g = groupFolder("swapped" + std::to_string(n++));
        std::string proj = g + "/proj", precious = g + "/precious";
        ASSERT_TRUE(asUser("qibt_u1", [&] {
            return mkdir(proj.c_str(), 0755) == 0 && putNew(proj + "/old", "old") &&
                   mkdir(precious.c_str(), 0700) == 0 && mkdir((precious + "/sub").c_str(), 0700) == 0 &&
                   putNew(precious + "/private1", "one") && putNew(precious + "/private2", "two") &&
                   putNew(precious + "/sub/private3", "three") && putNew(precious + "/f", "precious f");
        }));
        struct stat pst;
        ASSERT_EQ(lstat(precious.c_str(), &pst), 0);
        std::multiset<std::string> before = contentsUnder(precious);
        ASSERT_EQ(before.size(), 4u);
        ASSERT_TRUE(asUser("qibt_u2", [&] {
            // He cannot empty it himself.
            if (unlink((precious + "/private1").c_str()) == 0) return false;
            return rename(proj.c_str(), (g + "/proj.moved").c_str()) == 0 &&
                   rename(precious.c_str(), proj.c_str()) == 0;
        }));
        if (row.kind == kCopy) {
            for (const char* v : {"f 1", "f 2"}) {
                std::string error;
                EXPECT_GE(copyAs(server, row.login, proj, "f", v, 0644, nullptr, &error), 0) << error;
            }
            EXPECT_EQ(readFile(proj + "/f"), "f 2");
        } else if (row.kind == kInPlace) {
            std::string out;
            sendAs(row.login,
                   cmd(FT_INSTALL_IN_PLACE) + recvStart(2, false, proj, "f") +
                       fileEntry(nullptr, 0644, "f 1", 0) + i32(FT_RECV_END),
                   &out);
            EXPECT_EQ(readFile(proj + "/f"), "f 1");
            EXPECT_NE(out.find("is kept as"), std::string::npos) << out;
        } else if (row.kind == kPut) {
            FtClient c;
            open(c, 1, principalFor(row.login));
            c.send(i32(FT_WRITE_FILE) + str(nameText(proj + "/f")) + i32(1));
            Item code;
            Bytes raw;
            ASSERT_TRUE(c.item(code, raw));
            ASSERT_EQ(code.n, 0);
            c.send(i64(0) + bytesItem("f 1") + i64(-1));
            ASSERT_TRUE(c.item(code, raw));
            EXPECT_EQ(code.n, 0);
            c.abort();
            EXPECT_EQ(readFile(proj + "/f"), "f 1");
        } else {
            FtClient c;
            open(c, 2, principalFor(row.login));
            Bytes b;
            for (const char* name : {"private1", "private2", "sub", "f"})
                b = b + cmd(FT_REMOVE) + str(proj + "/" + name);
            c.send(b);
            std::string out, error;
            EXPECT_GE(ack(c, &out, &error), 0) << error;
            quit(c, 2);
            c.abort();
            EXPECT_NE(out.find("Warning: Left '" + proj + "/private1': " + g + " on its way"),
                      std::string::npos)
                << out;
        }
        std::string at = findInode(g, pst.st_ino);
        ASSERT_FALSE(at.empty()) << "the private folder is gone";
        EXPECT_TRUE(keepsAll(before, contentsUnder(at))) << at;
    }
}

// In a group folder without the sticky bit, qibt_u2 exchanges qibt_u1's private folder (0700, his
// files) with the tree t's backup folder .t.old, or with its staging folder .t.<seconds>.new, once
// the server made it and before it opened it (a server that pauses there): the folder is not taken
// for the one made. A copy after it goes through, and the private folder keeps all it held.
TEST_F(FtForeignEntryTest, AFolderExchangedWithOneTheServerMadeBeforeItIsOpenedIsNotTakenForIt) {
    startServer("", 0.05, {"-madepause", "300"});
    struct Row {
        const char* what;
        bool backup;
    } rows[] = {{"the staging folder", false}, {"the backup folder", true}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string g = groupFolder("exchanged" + std::to_string(n++));
        ASSERT_GE(sendAs("qibt_u1", treeCopy(g, "1")), 0);
        ASSERT_GE(sendAs("qibt_u1", treeCopy(g, "2")), 0);
        std::string precious = g + "/precious";
        ASSERT_TRUE(asUser("qibt_u1", [&] {
            return mkdir(precious.c_str(), 0700) == 0 && putNew(precious + "/secret1", "one") &&
                   putNew(precious + "/secret2", "two") &&
                   (row.backup || putNew(precious + "/a", "secret a"));
        }));
        struct stat pst, old;
        ASSERT_EQ(lstat(precious.c_str(), &pst), 0);
        ASSERT_EQ(lstat((g + "/.t.old").c_str(), &old), 0);
        std::multiset<std::string> before = contentsUnder(precious);
        // qibt_u2 waits for the folder to be made, then exchanges it with precious.
        pid_t attacker = fork();
        if (attacker == 0) {
            struct passwd* pw = getpwnam("qibt_u2");
            if (!pw || setgid(pw->pw_gid) != 0 || setgroups(0, nullptr) != 0 || setuid(pw->pw_uid) != 0)
                _exit(2);
            long long end = qib_monotonic_ms() + testwait::ms(20000);
            while (qib_monotonic_ms() < end) {
                std::string made;
                if (row.backup) {
                    struct stat st;
                    if (lstat((g + "/.t.old").c_str(), &st) == 0 && st.st_ino != old.st_ino) made = ".t.old";
                } else {
                    for (const std::string& e : listDir(g))
                        if (e.rfind(".t.", 0) == 0 && e.size() > 7 && e.compare(e.size() - 4, 4, ".new") == 0)
                            made = e;
                }
                if (!made.empty() && renameat2(AT_FDCWD, precious.c_str(), AT_FDCWD, (g + "/" + made).c_str(),
                                               RENAME_EXCHANGE) == 0)
                    _exit(0);
                usleep(500);
            }
            _exit(1);
        }
        FtClient c;
        open(c, 2, principalFor("qibt_u1"));
        c.send(treeCopy(g, "3"));
        std::string error;
        long long acked = ack(c, nullptr, &error);
        c.abort();
        int status = 0;
        ASSERT_EQ(waitpid(attacker, &status, 0), attacker);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the folder was never exchanged";
        // The staging folder is made again under the next name; the backup folder fails this install.
        if (!row.backup) {
            EXPECT_GE(acked, 0) << error;
            EXPECT_EQ(readFile(g + "/a"), "a 3");
        }
        ASSERT_GE(sendAs("qibt_u1", treeCopy(g, "4")), 0);
        ASSERT_GE(sendAs("qibt_u1", treeCopy(g, "5")), 0);
        EXPECT_EQ(readFile(g + "/a"), "a 5");
        std::string at = findInode(g, pst.st_ino);
        ASSERT_FALSE(at.empty()) << "the private folder is gone";
        EXPECT_EQ(contentsUnder(at), before) << at;
    }
}

// In a group folder without the sticky bit, qibt_u2 exchanges a folder of qibt_u1's (an empty drop
// folder, 0711) with the sub-folder an in-place tree of qibt_u1's makes there, once the server made
// it and before it opened it (a server that pauses there): the client's mode (0777) goes to no
// folder but the one made, and the drop folder keeps its own.
TEST_F(FtForeignEntryTest, AFolderExchangedWithAnInPlaceTreesNewFolderKeepsItsMode) {
    startServer("", 0.05, {"-madepause", "300"});
    std::string g = groupFolder("inplacemade");
    std::string drop = g + "/drop";
    ASSERT_TRUE(
        asUser("qibt_u1", [&] { return mkdir(drop.c_str(), 0700) == 0 && chmod(drop.c_str(), 0711) == 0; }));
    struct stat dst;
    ASSERT_EQ(lstat(drop.c_str(), &dst), 0);
    pid_t attacker = fork();
    if (attacker == 0) {
        struct passwd* pw = getpwnam("qibt_u2");
        if (!pw || setgid(pw->pw_gid) != 0 || setgroups(0, nullptr) != 0 || setuid(pw->pw_uid) != 0) _exit(2);
        long long end = qib_monotonic_ms() + testwait::ms(20000);
        std::string sub = g + "/sub";
        while (qib_monotonic_ms() < end) {
            if (renameat2(AT_FDCWD, drop.c_str(), AT_FDCWD, sub.c_str(), RENAME_EXCHANGE) == 0) _exit(0);
            usleep(500);
        }
        _exit(1);
    }
    FtClient c;
    open(c, 2, principalFor("qibt_u1"));
    c.send(cmd(FT_INSTALL_IN_PLACE) + recvStart(2, true, g, "t") + dirEntry(nullptr, 0755, 0) +
           dirEntry("sub", 0777, 0) + fileEntry("sub/x", 0644, "x", 0) + i32(FT_RECV_END));
    std::string error;
    ack(c, nullptr, &error);
    c.abort();
    int status = 0;
    ASSERT_EQ(waitpid(attacker, &status, 0), attacker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the folder was never exchanged";
    std::string at = findInode(g, dst.st_ino);
    ASSERT_FALSE(at.empty()) << "the drop folder is gone";
    struct stat now;
    ASSERT_EQ(lstat(at.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0711u) << at << " took the client's mode";
}

// A destination reached through a link another user could have planted is refused as permission
// denied, saying why, never as missing: a copy, an in-place receive, by root and by qibt_u1.
TEST_F(FtForeignEntryTest, ADestinationThroughALinkAnotherUserPlantedIsRefusedSayingWhy) {
    startServer("");
    struct Row {
        const char* what;
        const char* login;
        bool inPlace;
    } rows[] = {
        {"root copies", "root", false},
        {"root receives in place", "root", true},
        {"qibt_u1 copies", "qibt_u1", false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string g = groupFolder("refused" + std::to_string(n));
        std::string own = mkdirIn("own" + std::to_string(n++), 0755);
        if (strcmp(row.login, "root") != 0) {
            struct passwd* pw = getpwnam(row.login);
            ASSERT_NE(pw, nullptr);
            ASSERT_EQ(chown(own.c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
        ASSERT_TRUE(asUser("qibt_u2", [&] { return symlink(own.c_str(), (g + "/d").c_str()) == 0; }));
        FtClient c;
        open(c, 2, principalFor(row.login));
        c.send((row.inPlace ? cmd(FT_INSTALL_IN_PLACE) : Bytes()) + copyOf(g + "/d", "f", "theirs", 0644));
        std::string error;
        EXPECT_LT(ack(c, nullptr, &error), 0);
        c.abort();
        EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
        EXPECT_NE(error.find("another user may have put it there"), std::string::npos) << error;
        EXPECT_EQ(error.find("does not exist"), std::string::npos) << error;
        EXPECT_FALSE(exists(own + "/f"));
    }
}

// Every regular file under path whose content starts with "ver:" (a version a job of the test
// wrote), as path and content.
void versionsUnder(const std::string& path, std::vector<std::pair<std::string, std::string>>* out) {
    for (const std::string& n : listDir(path)) {
        std::string p = path + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            versionsUnder(p, out);
        } else if (S_ISREG(st.st_mode)) {
            std::string c = readFile(p);
            if (c.rfind("ver:", 0) == 0) out->emplace_back(p, c);
        }
    }
}

// qibt_u1's jobs (copies into a folder and into the shared folder itself, trees, in-place
// receives, syncs that remove what their source lacks, puts) beside a hostile neighbour, qibt_u2
// (filetransfer/tests/ftneighbour.h), in a group folder without the sticky bit and in a sticky
// one. After each job: every file of qibt_u1's private folders (two in the shared folder, one of
// his own beside it) is still in its folder, whole, and every version a job left anywhere is one
// it sent, whole. QIB_FT_NEIGHBOUR_ROUNDS rounds of every job (2 by default; more by hand).
TEST_F(FtForeignEntryTest, AHostileNeighbourChangesNothingOfTheVictimsAndLeavesNoVersionPartly) {
    startServer("");
    const char* env = getenv("QIB_FT_NEIGHBOUR_ROUNDS");
    int rounds = env && atoi(env) > 0 ? atoi(env) : 2;
    enum Kind { kCopy, kCopyToShared, kTree, kInPlace, kSyncRemove, kPut };
    const char* kinds[] = {"copy", "copy into the shared folder", "tree", "in-place receive", "sync removing",
                           "put"};
    long jobs = 0, acked = 0;
    HostileNeighbour::Counts total;
    int n = 0;
    for (bool sticky : {false, true}) {
        SCOPED_TRACE(sticky ? "sticky folder" : "group folder");
        std::string s = sticky ? mkdirIn("neighbourS" + std::to_string(n++), 01777)
                               : groupFolder("neighbourG" + std::to_string(n++));
        std::string home = mkdirIn("home" + std::to_string(n), 0755);
        std::vector<std::string> privates = {s + "/privA", s + "/privB", home + "/priv"};
        std::string proj = s + "/proj";
        struct passwd* u1 = getpwnam("qibt_u1");
        ASSERT_NE(u1, nullptr);
        ASSERT_EQ(chown(home.c_str(), u1->pw_uid, u1->pw_gid), 0);
        ASSERT_TRUE(asUser("qibt_u1", [&] {
            bool ok = mkdir(proj.c_str(), 0755) == 0;
            for (const std::string& p : privates) {
                ok = ok && mkdir(p.c_str(), 0700) == 0 && mkdir((p + "/sub").c_str(), 0700) == 0 &&
                     putNew(p + "/sub/x", "private:" + p + ":x");
                // The names the jobs use, so that a job that reaches a private folder meets its files.
                for (const char* name : {"f", "a", "z", "p", "gone"})
                    ok = ok && putNew(p + "/" + name, "private:" + p + ":" + name);
            }
            return ok;
        }));
        std::vector<std::pair<ino_t, std::multiset<std::string>>> baseline;
        for (const std::string& p : privates) {
            struct stat st;
            ASSERT_EQ(lstat(p.c_str(), &st), 0);
            baseline.emplace_back(st.st_ino, contentsUnder(p));
        }
        std::set<std::string> sent;  // every version a job sent
        auto version = [&](const std::string& tag) {
            std::string v = "ver:" + tag + ":";
            while (v.size() < 20000) v += tag;
            sent.insert(v);
            return v;
        };
        HostileNeighbour nb;
        ASSERT_TRUE(nb.start("qibt_u2", {s}, {"proj", "f", "t", "a", "z", "p", "gone"},
                             {privates[0], privates[1], privates[2], privates[2] + "/f"},
                             1234u + (unsigned)n));
        for (int round = 0; round < rounds; round++) {
            for (int k = kCopy; k <= kPut; k++) {
                std::string tag =
                    std::string(sticky ? "S" : "G") + std::to_string(round) + "." + std::to_string(k);
                SCOPED_TRACE(std::string(kinds[k]) + ", round " + std::to_string(round));
                FtClient c;
                long long a = -1;
                if (k == kPut) {
                    open(c, 1, principalFor("qibt_u1"));
                    c.send(i32(FT_WRITE_FILE) + str(nameText(proj + "/p")) + i32(1));
                    Item code;
                    Bytes raw;
                    if (c.item(code, raw) && code.n == 0) {
                        c.send(i64(0) + bytesItem(version(tag)) + i64(-1));
                        if (c.item(code, raw) && code.n == 0) a = 0;
                    }
                } else {
                    open(c, 2, principalFor("qibt_u1"));
                    Bytes b;
                    if (k == kCopy || k == kCopyToShared) {
                        b = copyOf(k == kCopy ? proj : s, "f", version(tag), 0644);
                    } else if (k == kTree) {
                        b = recvStart(2, true, proj, "t") + dirEntry(nullptr, 0755, 0) +
                            fileEntry("a", 0644, version(tag + "a"), 0) + dirEntry("sub", 0755, 0) +
                            fileEntry("sub/x", 0644, version(tag + "x"), 0) + i32(FT_RECV_END) +
                            cmd(FT_INSTALL_FILE);
                    } else if (k == kInPlace) {
                        b = cmd(FT_INSTALL_IN_PLACE) + recvStart(2, false, proj, "z") +
                            fileEntry(nullptr, 0644, version(tag), 0) + i32(FT_RECV_END);
                    } else {
                        // What a sync sent before (gone), then its removal once the source lost it.
                        b = cmd(FT_INSTALL_IN_PLACE) + recvStart(2, false, proj, "gone") +
                            fileEntry(nullptr, 0644, version(tag), 0) + i32(FT_RECV_END) + cmd(FT_REMOVE) +
                            str(proj + "/gone");
                    }
                    c.send(b);
                    std::string error;
                    a = ack(c, nullptr, &error);
                    if (a >= 0) quit(c, 2);
                }
                c.abort();
                jobs++;
                if (a >= 0) acked++;
                nb.pause();
                for (size_t i = 0; i < privates.size(); i++) {
                    if (baseline[i].first == 0) continue;  // gone, and told so
                    std::string root = i < 2 ? s : home;
                    std::string at = findInode(root, baseline[i].first);
                    EXPECT_FALSE(at.empty()) << privates[i] << " is gone";
                    if (at.empty()) {
                        baseline[i].first = 0;
                        continue;
                    }
                    std::multiset<std::string> now = contentsUnder(at);
                    EXPECT_TRUE(keepsAll(baseline[i].second, now)) << privates[i] << " now at " << at;
                    // What a job changed is told once: the next jobs are checked against what is left.
                    baseline[i].second = now;
                }
                std::vector<std::pair<std::string, std::string>> found;
                versionsUnder(s, &found);
                for (const auto& f : found)
                    EXPECT_EQ(sent.count(f.second), 1u) << f.first << " is no version whole";
                nb.resume();
            }
        }
        HostileNeighbour::Counts c = nb.stop();
        total.rounds += c.rounds;
        total.renamed += c.renamed;
        total.exchanged += c.exchanged;
        total.planted += c.planted;
    }
    printf(
        "hostile neighbour: %d rounds of jobs, %ld jobs, %ld acknowledged; it made %ld passes, %ld renames, "
        "%ld exchanges, %ld plants\n",
        rounds, jobs, acked, total.rounds, total.renamed, total.exchanged, total.planted);
    EXPECT_GT(total.exchanged, 0);
}

}  // namespace

namespace {

// qibt_u1 copies f (mode 0666) into a folder others may make entries in, again and again. Between
// his copies qibt_u2, who may write f, only moves its modification time (or rewrites the same
// bytes): the inode stays u1's install. Each run must not leave one more kept copy of u1's file:
// what u2 did to it he could have done to any version, so the folder stays bounded by u1's data.
TEST_F(FtSharedFolderTest, KeptCopiesDoNotGrowPerRunWhenANeighbourTouchesAFileHeMayWrite) {
    startServer("");
    struct group* g = getgrnam("qibt_g1");
    ASSERT_NE(g, nullptr);
    struct Row {
        const char* what;
        bool sticky;
        int touch;  // 0 none, 1 times set to now, 2 same bytes written again, 3 renamed away and back
        const char* login;
        const char* owner;  // of the folder
    } rows[] = {
        {"sticky folder, no neighbour", true, 0, "qibt_u1", "root"},
        {"sticky folder, times set to now", true, 1, "qibt_u1", "root"},
        {"sticky folder, same bytes written again", true, 2, "qibt_u1", "root"},
        {"group folder, times set to now", false, 1, "qibt_u1", "root"},
        {"group folder, renamed away and back", false, 3, "qibt_u1", "root"},
        {"his own sticky folder, no neighbour", true, 0, "qibt_u1", "qibt_u1"},
        {"his own sticky folder, times set to now", true, 1, "qibt_u1", "qibt_u1"},
        {"root into a sticky folder, no neighbour", true, 0, "root", "root"},
        {"root into a sticky folder, times set to now", true, 1, "root", "root"},
        {"root into a group folder, same bytes written again", false, 2, "root", "root"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string shared = mkdirIn("grow" + std::to_string(n++), row.sticky ? 01777 : 0770);
        struct passwd* pw = getpwnam(row.owner);
        ASSERT_NE(pw, nullptr);
        ASSERT_EQ(chown(shared.c_str(), pw->pw_uid, row.sticky ? (gid_t)-1 : g->gr_gid), 0);
        std::string last = "f 0";
        ASSERT_GE(copyAs(server, row.login, shared, "f", last, 0666), 0);
        for (int run = 1; run <= 5; run++) {
            std::string f = shared + "/f";
            if (row.touch == 1) {
                ASSERT_TRUE(asUser("qibt_u2", [&] { return utimes(f.c_str(), nullptr) == 0; }));
            } else if (row.touch == 2) {
                ASSERT_TRUE(asUser("qibt_u2", [&] {
                    int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
                    bool ok = fd >= 0 && pwrite(fd, last.data(), last.size(), 0) == (ssize_t)last.size();
                    if (fd >= 0) close(fd);
                    return ok;
                }));
            } else if (row.touch == 3) {
                std::string away = shared + "/away";
                ASSERT_TRUE(asUser("qibt_u2", [&] {
                    return rename(f.c_str(), away.c_str()) == 0 && rename(away.c_str(), f.c_str()) == 0;
                }));
            }
            last = "f " + std::to_string(run);
            ASSERT_GE(copyAs(server, row.login, shared, "f", last, 0666), 0);
            EXPECT_EQ(readFile(f), last);
        }
        size_t kept = 0;
        for (const std::string& e : listDir(shared))
            if (e.find(".kept.") != std::string::npos) kept++;
        EXPECT_LE(kept, 1u) << "entries: " << ::testing::PrintToString(listDir(shared));
    }
}

}  // namespace
