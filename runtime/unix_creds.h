// User, group, login and host look-ups through a process-wide cache and, for a miss, a short-lived
// helper child (the daemon executable started again with -testcred). Any thread may call the public
// functions. Lock order: _credThreadLock and _credsCacheLock are never held together.
#ifndef QIB_RUNTIME_UNIX_CREDS_H
#define QIB_RUNTIME_UNIX_CREDS_H

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "runtime/sem.h"

// Operation codes of the helper protocol; also the keys of the lock table.
enum {
    OP_VERIFY_LOGIN = 1,
    OP_GET_USER_BY_ID = 2,
    OP_GET_USER_BY_NAME = 3,
    OP_GET_GROUP_BY_ID = 4,
    OP_GET_GROUP_BY_NAME = 5,
    OP_GET_ALL_GROUPS = 6,
    OP_GET_ALL_USERS = 7,
    OP_GET_HOST_BY_NAME = 8,
    // The groups of a list of ids in one run (a user's groups): the request holds the count and the
    // ids, the reply the count and, for each id, the id and the answer of OP_GET_GROUP_BY_ID.
    OP_GET_GROUPS_BY_ID = 9,
};

// Kinds of cache entries.
enum { CREDS_USER = 1, CREDS_GROUP = 2, CREDS_HOST = 3 };

// One answer of a helper child. Shared read-only between threads once in the cache; _refs (under
// _credsCacheLock) keeps it from being freed while a caller reads it.
struct _CredCacheEntry {
    time_t _time;   // when stored; 0 once superseded
    uint8_t _type;  // CREDS_USER, CREDS_GROUP, CREDS_HOST
    bool _noexist;  // the helper said the key does not exist
    bool _error;    // the helper answered with another non-zero status
    int _refs;
    char* _name;   // user or host name
    int32_t _uid;  // user id; for a host the IPv4 address as the helper sent it
    char* _home;
    int32_t _gid;  // primary group id, or the group's id
    char* _groupName;
    int32_t _groupCount;
    int32_t* _groups;
    _CredCacheEntry* _next;  // list of user records of an enumeration (not the cache)
};

// Settings (properties file and the daemon's helper options).
extern int _creds_bufsize;  // 0 = the system's suggested buffer size
extern bool _nss_creds_fix;
extern char* _auth_group_lock;  // heap copy; NULL when not set
// How long a helper child may run before the safety thread kills it as hung: 15 s. Builds with tests
// take it from QIB_CRED_HUNG_MS at start, so that a test on a loaded machine stretches it as it does
// the login wait a password check sits within. Read at every safety pass (__atomic_load_n).
extern int _credHungMs;

// The daemon executable that look-ups start as their helper child; empty (any program but the
// daemon) fails every look-up that needs a helper, without a child.
extern char commandPath[PATH_MAX];

// Statistics, guarded by _credsCacheLock.
extern int _credLookups;
extern int _credCacheHits;
extern int _credBlocked;
extern int _credCacheLocks;

// Public look-ups. All return 0 on success and -1 on failure unless said otherwise. Copies into a
// caller's buffer are bounded: a text that does not fit fails with errno ERANGE.
int s_getusername(uid_t uid, char* buf, size_t len);
int s_getgroupname(gid_t gid, char* buf, size_t len);
int s_get_uid(const char* user);
int s_get_gid(const char* group);
// buf receives the name and, after its terminator, the home directory; pw's name, uid, gid and home
// are set; *result = pw when result is not NULL.
int s_getpwuid_r(uid_t uid, struct passwd* pw, char* buf, size_t len, struct passwd** result);
int s_getpwnam_r(const char* name, struct passwd* pw, char* buf, size_t len, struct passwd** result);
// gr's name (in buf), gid and an empty member list (also kept in buf).
int s_getgrgid_r(gid_t gid, struct group* gr, char* buf, size_t len, struct group** result);
int s_getgrnam_r(const char* name, struct group* gr, char* buf, size_t len, struct group** result);
// Copies the first min(n, *count) group ids of the user and sets *count to that number.
int s_getgroups(uid_t uid, gid_t* groups, int* count);
// A new NULL-terminated array of the user's group names (an unnamed group as its decimal id); free
// with s_free_grouplist.
int s_getgrouplist(const char* user, char*** names);
void s_free_grouplist(char** names);
// The first IPv4 address of the host as the resolver gives it.
int s_gethostbyname(const char* host, int* addr);
// PAM check in a fresh child; the user's group names when accepted (and auth_group_lock holds),
// NULL otherwise. domain is not used. Checks of one user do not wait for each other here: which of
// them wait is the caller's limit on guessing.
char** s_verify_login(const char* service, const char* user, const char* domain, const char* password);
// True when the calling thread's last s_verify_login failed without a refusal: no descriptor,
// process or program could be had to check the password, no helper answered (one killed as hung is
// not asked again), or the look-up after an accepted one failed. Such a failure is the host's, not a
// wrong password. s_verify_login_forget clears it.
bool s_verify_login_unchecked(void);
void s_verify_login_forget(void);
bool s_verify_admin_user(const char* service, const char* user, const char* password);

// Enumerations. s_getgrent_r/s_getpwent_r return 1 and the next record, 0 at the end, -1 with errno
// ERANGE when the record does not fit (it stays the next one).
int s_setgrent(void** it);
int s_getgrent_r(void* it, struct group* gr, char* buf, size_t len);
int s_endgrent(void* it);
int s_setpwent(void** it);
int s_getpwent_r(void* it, struct passwd* pw, char* buf, size_t len);
int s_endpwent(void* it);

// Cache maintenance.
_CredCacheEntry* findCredsCache(time_t now, const char* name, int id, char op);
void unlockCredsCache(_CredCacheEntry* ce);
void timeoutCredsCache();
void flushCredsCache();  // no caller may hold an entry
void credCleanup();      // ends the safety thread, then flushes

// Lock table: identical concurrent look-ups wait for each other. -1 when the table is full.
int lockOrWait(const char* name, int id, int op);
void unlock(int slot);

// Runs one operation in a helper child: an entry holding one reference, NULL on failure; for
// OP_GET_ALL_GROUPS and OP_GET_GROUPS_BY_ID (whose answers go to the cache) a non-NULL marker that is
// no entry; for OP_GET_ALL_USERS the head of a fresh list
// of user records the caller owns (free with freeCredList).
_CredCacheEntry* safeLookup(int slot, const char* name, const char* text2, const char* text3, int id, int op);
void freeCredList(_CredCacheEntry* head);
// The parent side of safeLookup: decodes the helper's reply to op from fd. Returns what safeLookup
// returns; *answered tells whether the helper gave an answer (a negative one included).
_CredCacheEntry* readCredReply(int fd, const char* name, int id, int op, bool* answered);

// The child side: reads one request on standard input, answers on standard output and returns.
void testcred();

// Helper-protocol I/O, shared by both sides: whole reads and writes, false on a short one.
// Texts longer than kCredMaxText and group lists longer than kCredMaxGroups are malformed.
enum { kCredMaxText = 65536, kCredMaxGroups = 65536 };
bool credReadFull(int fd, void* buf, size_t n);
bool credWriteFull(int fd, const void* buf, size_t n);

#endif
