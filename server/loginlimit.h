// Limits password guessing through the daemon's password checks (the administrator check of domain
// requests, login checks asked by directory peers, logins on the login port). An address whose
// failed checks follow each other within the window is refused for a while once they reach
// kAddressFailures, without the check being run, with one log line per lock-out. A check counts as
// pending from its admission to its record, and an address is refused while its failures and
// pending checks together reach kAddressFailures, so checks run at once cannot pass the bound
// together; a check beyond that bound is not refused but waits for its address's checks before it.
// Failures for one user name only slow down the later checks of that name by addresses that failed
// it more than a typo's worth (kTypoFailures) and where it never logged in rightly lately: refusing a
// name would let anyone keep its user, root included, out, and slowing every address would let a few
// guessers keep it out all the same. A success clears the failures of its address and of its name.
#ifndef QIB_SERVER_LOGINLIMIT_H
#define QIB_SERVER_LOGINLIMIT_H

#include <string>

class LoginLimit {
public:
    enum {
        kAddressFailures = 5,
        kWindowMs = 60000,    // scaled by the test time factor
        kLockoutMs = 120000,  // scaled by the test time factor
        kNameFreeFailures = 2,
        kNameDelayStepMs = 1000,  // per failure beyond the free ones, scaled
        kNameDelayMaxMs = 4000,   // scaled
        // How far apart the requests waiting in a name's line are told to come back, at least (the
        // name's delay when longer), each a step an entry before it...
        kNameBusyStepMs = 250,
        // ...but no later than this after the head's turn: it looks at its place again, as entries
        // before it may have gone.
        kLineLookMs = 1000,
        // A request at the head of its name's line is held back at most this many times by checks
        // that do not wait in the line (they hold their threads); then it waits for the name on its
        // worker, as those do, so no other check keeps it out. Waiting for a check that came from the
        // line is waiting its turn, and is not counted.
        kMaxHoldBacks = 2,
        // Requests waiting in one name's line; a full line takes the last entry of the address
        // holding the most there, never one of an address holding less than the newcomer.
        kLineEntries = 64,
        // An entry whose request did not come back this long after it was told to (its link went)
        // is dropped, so that it holds up no one behind it.
        kLineGraceMs = 5000,
        // How long an address's failure of a name is remembered (scaled): its checks of the name wait
        // the name's delay and line until then. Far longer than the window, so that a guesser waiting
        // out the window between its guesses is not taken for a newcomer.
        kGuessMemoryMs = 3600000,
        // Names remembered in all, and per address; when full the address remembering the most
        // forgets its oldest.
        kGuessPairs = 20000,
        kGuessNamesPerAddress = 64,
        // Failures of a name an address may have within kGuessMemoryMs and still not count as one
        // guessing it (a typo or two): its checks of the name wait for nothing of other addresses.
        kTypoFailures = 2,
        // The longest a check of a name by an address that failed it, on a thread of its own, waits
        // for the check of the name under way (scaled); then it goes all the same.
        kTurnWaitMs = 30000,
        // How long an address where a name logged in rightly is vouched for, for that name (scaled),
        // and how many such pairs are in all, per name and per address. A name or an address at its
        // share forgets its own oldest pair; the total full, a pair past the memory goes first, else
        // the oldest of the name holding the most, never one of a name holding less than the newcomer
        // would: one user's logins from many addresses push out no other user's pairs. They are kept
        // in the daemon's state (keepKnownIn), so that a restart makes no one a newcomer.
        kKnownMemoryMs = 86400000,
        kKnownAddresses = 10000,
        kKnownPerName = 1000,
        kKnownNamesPerAddress = 256,
        // A pair's success is written again once it is this much older than the one on file (scaled).
        kKnownRefreshMs = 600000,
        // The file is written by a thread of its own, never on a login's: at most once this long
        // (unscaled), what came meanwhile in one write.
        kKnownWriteGapMs = 1000,
    };

    // s_verify_admin_user for a request from address (NULL: "local"), false when refused, for a
    // caller that waits without a thread and came back waits times: when the name's delay (on the
    // first run), another check of the name under way or its line holds the check back, it is not
    // made, false, and *laterMs tells when to ask again (see nameDelayMs); otherwise *laterMs is 0.
    // *unchecked (when given) tells a false that tried no password (see Check::unchecked): the
    // caller answers it as a refusal to come back, never as a wrong password.
    static bool checkAdmin(const char* address, const char* service, const char* user, const char* password,
                           int waits, long long* laterMs, bool* unchecked = nullptr);
    // s_verify_login for a request from address (NULL: "local"), NULL when refused or not checked
    // (*unchecked, when given, tells which).
    static char** checkLogin(const char* address, const char* service, const char* user, const char* domain,
                             const char* password, bool* unchecked = nullptr);

    // Before a check: false while address is locked out or its failures and pending checks reach
    // the bound, else true after the name's delay when address failed the name (unless wait is false:
    // the caller waited it already), with the check pending until record or release.
    static bool admit(const char* address, const char* user, bool wait = true);
    // For a caller that waits without holding a thread, asked at each run of a request: how long to
    // wait before the check of user from address, 0 when it may be made now or the address is locked
    // out, -1 when it is turned away (the name's line is full and the address holds no less there
    // than any other). An address at its bound (failures, checks pending and entries) is told to come
    // back after a step, not booked. Other requests wait in their name's line: one per entry, and an
    // entry counts against its address like a check pending, so an address has no more entries than
    // checks it may make. A request of an address that is not guessing the name (see kTypoFailures,
    // knownFor) is clean: it stands ahead of every entry of an address that has, waits for no
    // delay, and is held back only by a check of the name under way and clean requests before it.
    // Among the others a newcomer goes ahead of the entries of addresses holding more than it, and
    // the head goes once no check of the name is under way and the name's delay has passed since the
    // last one began (or since a failure recorded when none had begun with a delay): the checks of a
    // name by addresses that failed it begin a delay apart. A request that came back (delayWaited)
    // claims the first entry of its address, and keeps all of its address's entries.
    static long long nameDelayMs(const char* address, const char* user, bool delayWaited = false);
    // For a caller that waits without a thread, before the costly work of a request that came back
    // waits times: sets *delayWaited and *holdBack for its Check and gives the ms to wait first (0:
    // check now; -1: turned away, not checked). See nameDelayMs; a request held back at the head of
    // the line kMaxHoldBacks times, or whose name has no room for a line, waits on the thread.
    static long long beforeCheck(const char* address, const char* user, int waits, bool* delayWaited,
                                 bool* holdBack);
    // A request of address that waits in user's line (nameDelayMs told it to come back) will not come
    // back (its link went): the entry it would claim is given back at once.
    static void leaveLine(const char* address, const char* user);
    // After a check that admit let through: its result, and it is no longer pending.
    static void record(const char* address, const char* user, bool ok);
    // A check that admit let through ends without a result.
    static void release(const char* address);
    // Whether a check of user from address succeeded within kKnownMemoryMs: the login workers take its
    // requests of that name before those of others, and its checks of the name wait in no line and for
    // no delay whatever its own last failures, so that neither a flood of fresh addresses nor one of
    // guessers stands between it and a worker.
    static bool knownFor(const char* address, const char* user);
    // Whether a check of any name from address succeeded within kKnownMemoryMs (the bus port keeps a
    // share of its accepts for such addresses).
    static bool knownAddress(const char* address);
    // Whether a check of user from any address succeeded within kKnownMemoryMs: names no one logged in
    // with lately (or that do not exist) share one turn of the login workers.
    static bool knownName(const char* user);
    // Keeps the known pairs in the file known-logins of the folder dirfd (a descriptor of the daemon's
    // own state folder, now the limit's): loads what it holds, then writes it whole (a temporary and a
    // rename) whenever a pair is new or its success is kKnownRefreshMs newer than the one on file, on
    // a thread of its own (see kKnownWriteGapMs; a stop of the daemon writes what is left). -1: writes
    // what is left to the folder kept so far, then keeps them nowhere from now on.
    static void keepKnownIn(int dirfd);
    // Writes now what waits to be written (tests; a stop of the daemon).
    static void flushKnown();
    // The known pairs as that file holds them, saved at wallMs (ms since the epoch); and the loading of
    // such a text at wallMs: pairs older than kKnownMemoryMs by then are left, the newest kept within
    // the shares above. The pairs taken, or -1 when the text is not such a file (a number not of
    // plain digits, or beyond what the file could hold, refuses it).
    static std::string knownText(long long wallMs);
    static int loadKnown(const std::string& text, long long wallMs);
    // Tests: the limit's clock (monotonic ms) is now(), or the process's again with NULL. Nothing of
    // the limit sleeps or waits for another thread while it is set.
    static void setClock(long long (*now)());
    // Forgets every failure, lock-out and known pair (tests; the file is left as it is, with what was
    // still to be written).
    static void reset();

    // One check under the limit, admitted or not on construction; when it ends unrecorded it is
    // released, so no return path leaves it pending.
    class Check {
    public:
        // delayWaited: the caller waits without a thread and waited the name delay already (see
        // nameDelayMs). Such a check of an address that failed the name is not admitted while
        // another check of the same name is under way, nor one of an address at its bound: laterMs()
        // then tells when to come back. A caller holding its thread (!delayWaited) whose address
        // failed the name sleeps the name's delay and waits (a while at most) for the check of the
        // name under way. Every admitted check counts as under way until it ends.
        Check(const char* address, const char* user, bool delayWaited = false);
        // The same, held back only when holdBack (see beforeCheck).
        Check(const char* address, const char* user, bool delayWaited, bool holdBack);
        ~Check();
        Check(const Check&) = delete;
        Check& operator=(const Check&) = delete;
        bool admitted() const { return _admitted; }
        // Not admitted because a check of the name is under way: ms to wait before asking again; 0
        // otherwise.
        long long laterMs() const { return _laterMs; }
        // A failure is not counted when the host could not check the password at all
        // (s_verify_login_unchecked on this thread since the construction); unchecked() tells, as it
        // does for a check not admitted but not refused either (its address at its bound, the name's
        // line full): no password was tried.
        void record(bool ok);
        bool unchecked() const { return _unchecked; }

    private:
        void unclaim();

        std::string _address;
        std::string _user;
        // Made by a caller that waits without a thread, its delay waited.
        bool _pooled;
        long long _laterMs = 0;
        // Counted among the checks of its name under way until it ends.
        bool _claimed = false;
        bool _admitted;
        bool _recorded = false;
        bool _unchecked = false;
    };
};

class Principal;

// Whom the password checks of the directory request the calling thread serves count against, while
// the object lives: the peer's address, but for a request its domain server passed on over its link
// the requester the request carries, since every user of an agent reaches it from that one address.
class RequestPeer {
public:
    // address: the peer's; fromServer: the peer is this daemon's domain server; requester: the
    // authentic principal the request carries, NULL when none.
    RequestPeer(const char* address, bool fromServer, const Principal* requester);
    ~RequestPeer();
    RequestPeer(const RequestPeer&) = delete;
    RequestPeer& operator=(const RequestPeer&) = delete;
    // The key of a check of user: the address, the requester, or (passed on without a requester) the
    // server's link and user; "" outside such a request.
    static std::string current(const char* user);

private:
    std::string _key;
    bool _byUser;
    const RequestPeer* _saved;
};

#endif
