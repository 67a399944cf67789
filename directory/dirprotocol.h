// The directory protocol: message types, the request-id rules of both ends, the proxied form, and
// typed builders and readers for every request and reply. The client provider, the daemon's
// directory server and the test peer all build and read directory messages only through here, so
// the item order of each message is written down once.
#ifndef QIB_DIRECTORY_DIRPROTOCOL_H
#define QIB_DIRECTORY_DIRPROTOCOL_H

#include <stddef.h>

class Acl;
class Alert;
class Any;
class Attributes;
class CiUpdate;
class ClassEnumeration;
class DirNameEntry;
class DirectoryEnumeration;
class DirectoryObject;
class Endpoint;
class ExecuteUpdate;
class FutureResult;
class Message;
class Principal;
class QibEvent;
class RuleSet;
class SecurityObject;
class StatsFile;

enum DirMessageType {
    M_RESOLVE = 1,
    M_SEARCH = 2,
    M_SEARCH_REPLY = 3,
    M_RESOLVE_REPLY = 4,
    M_ERROR_REPLY = 5,
    M_EXECUTE = 6,
    M_EXECUTE_REPLY = 7,
    M_GET_ATTRIBUTES = 8,
    M_GET_ATTRIBUTES_REPLY = 9,
    M_READ_REMOTE_FILE = 10,
    M_READ_REMOTE_FILE_REPLY = 11,
    M_READ_REMOTE_FILE_DATA = 12,
    M_WRITE_REMOTE_FILE = 20,
    M_WRITE_REMOTE_FILE_REPLY = 21,
    M_WRITE_REMOTE_FILE_DATA = 22,
    M_GET_ACL = 23,
    M_OPEN_LISTENER = 24,
    M_LISTENER_UPDATE = 25,
    M_OPEN_LISTENER_REPLY = 26,
    M_LIST = 27,
    M_LIST_REPLY = 28,
    M_EXEC_ERROR_REPLY = 29,
    M_PROXY_REGISTER = 30,
    M_INITIATE_ALERT_SERVER_SYNC = 31,
    M_INITIATE_ALERT_VIEWER_SYNC = 32,
    M_MARK_START_ALERT_SYNC = 33,
    M_MARK_END_ALERT_SYNC = 34,
    M_ALERT_UPDATE = 35,
    M_ALERT_CLEAR = 36,
    M_DEVICE_LOGIN_OK = 37,
    M_DOMAIN_ATTRIBUTES = 40,
    M_UPDATE_RULESETS = 41,
    M_REMOVE_RULESET = 42,
    M_SEARCH_PARTIAL_REPLY = 43,
    M_SEARCH_PARTIAL_REPLY_OK = 44,
    M_EVENT_DISPATCH = 45,
    M_NOTIFY_UNMANAGED = 46,
    M_EXECUTE_UPDATE = 47,
    M_STATS_UPLOAD = 48,
    M_EVENT_ACK = 49,
    M_CI_UPDATE = 50,
    M_CI_ACK = 51,
    M_SET_SECDATA = 52,
    M_EXECUTE_FAST = 54,
    M_GET_SECURITYOBJECT = 60,
    M_GET_SECURITYOBJECT_REPLY = 61,
    M_VERIFY_CERT = 62,
    M_VERIFY_CERT_REPLY = 63,
    M_RESOLVE_ENDPOINT = 80,
    M_SEARCH_ENDPOINT = 81,
    M_SEARCH_NO_PARTIAL = 82,
    M_VERIFY_CERT_REPLY_ALT = 83,
    // An agent's value for the domain server at the other end of its call-home to sign, and the
    // signature: nothing that server says is acted on before it verifies.
    M_PROVE_DOMAIN = 84,
    M_PROVE_DOMAIN_REPLY = 85,
    M_ROUTER_MESSAGE = 100,
    M_OPEN_LISTENER2 = 224,
    M_LISTENER_UPDATE2 = 225,
};

// Which end reads a message: the two ends apply different request-id rules.
enum DirSide { DIR_SERVER_SIDE = 0, DIR_CLIENT_SIDE = 1 };

// The decoded items of one directory message. Owns everything it holds; a reader fills only the
// members its type carries and leaves the others NULL or 0.
struct DirItems {
    DirItems();
    ~DirItems();
    DirItems(const DirItems&) = delete;
    DirItems& operator=(const DirItems&) = delete;

    int type;           // the type with the proxy offset removed
    char* proxyTarget;  // the target asset id of a proxied message, else NULL
    bool hasRequestId;
    long long requestId;  // 0 when the type carries none

    Principal* principal;
    DirectoryObject* object;  // target of a request, or the resolved object of 4
    DirNameEntry* entry;
    char* attrList;
    Endpoint* endpoint;
    char* operation;
    Any** args;  // NULL-terminated; NULL when the execute carried none
    int nargs;
    int listenerId;
    int kind;        // change kind of 25/225
    int code;        // error code of 5/29, int32 of 33/34/40/61/63/100, write key of 21/22
    bool last;       // 22
    bool complete;   // 43
    long long size;  // 11, 12
    char* data;      // 12, 22, 62, 100, the certificate of 52
    size_t dataLength;
    char* data2;  // the private key of 52
    size_t data2Length;
    char* text1;  // strings of 30, 31, 36, 41, 42, 46, 48, 49, 51, 60
    char* text2;
    char* text3;
    char* text4;
    Attributes* attributes;  // 9, 25, 40 from the server
    Acl* acl;                // 23 reply, 25
    ClassEnumeration* classes;
    DirectoryEnumeration* results;  // 3, 43 and 225 (each entry with its attributes and ACL)
    FutureResult* result;
    ExecuteUpdate* update;
    Alert* alert;
    QibEvent* event;
    CiUpdate* ciUpdate;
    StatsFile* stats;
    SecurityObject* securityObject;
    RuleSet** ruleSets;  // NULL-terminated
    int nruleSets;
};

class DirProtocol {
public:
    enum { PROXY_OFFSET = 10000, PARTIAL_THRESHOLD = 26, PARTIAL_CHUNK = 100 };

    // The name of a message type for log lines; "BAD-MESSAGE-ID" (and a log line) for others.
    static const char* name(int type);
    // Whether the directory server reads a request id from a message of this (unproxied) type.
    static bool serverReadsRequestId(int type);
    // Whether a client provider reads a request id from a message of this type.
    static bool clientReadsRequestId(int type);
    // Registers the translators of every object that travels in directory messages; once per
    // process, at start-up.
    static void registerXlators();

    // ---- readers. Each returns 0, or 14 ("Protocol Error") when an item is missing or of the
    // wrong kind; what was read before the failure stays in items and is freed with it.

    // Reads the proxy target (server side, types above PROXY_OFFSET) and the request id by the
    // reading side's rule. -1 when a proxied message carries no readable target: such requests get
    // no answer.
    static int readHeader(Message* m, DirSide side, DirItems& items);
    // The items after the header of a message the server side receives (requests and the replies
    // 61 and 63). Types it does not know: 0 with nothing read.
    static int readFromClient(Message* m, DirItems& items);
    // The items after the header of a message the client side receives (replies, pushes and the
    // requests 60 and 62).
    static int readFromServer(Message* m, DirItems& items);
    // readHeader and then the body, for the given side.
    static int read(Message* m, DirSide side, DirItems& items);

    // ---- requests, client to server. proxy is the target asset id of a proxied request, or NULL.
    // Objects are written, never taken; every builder returns a new message the caller sends.
    static Message* resolve(const char* proxy, long long id, const Principal* p, const DirectoryObject* from,
                            const DirNameEntry* entry, const Endpoint* endpoint = nullptr);
    // type is M_SEARCH, M_SEARCH_NO_PARTIAL or, with an endpoint, M_SEARCH_ENDPOINT.
    static Message* search(int type, const char* proxy, long long id, const Principal* p,
                           const DirectoryObject* under, const DirNameEntry* pattern, const char* attrList,
                           const Endpoint* endpoint = nullptr);
    // args: NULL-terminated, or NULL for none.
    static Message* execute(const char* proxy, long long id, const Principal* p,
                            const DirectoryObject* target, const char* operation, Any** args);
    // M_GET_ATTRIBUTES, M_GET_ACL, M_LIST, M_READ_REMOTE_FILE and M_WRITE_REMOTE_FILE: principal
    // and target only.
    static Message* objectRequest(int type, const char* proxy, long long id, const Principal* p,
                                  const DirectoryObject* target);
    // M_OPEN_LISTENER or M_OPEN_LISTENER2; the listener id is also the request id.
    static Message* openListener(int type, const char* proxy, int listenerId, const Principal* p,
                                 const DirectoryObject* target, const DirNameEntry* pattern);
    static Message* searchPartialOk(const char* proxy, long long id);
    static Message* writeRemoteFileData(int key, bool last, const char* data, size_t len);
    static Message* initiateServerSync(const char* proxy, const char* domain, const char* assetId);
    static Message* initiateViewerSync(const char* proxy, const Principal* viewer);
    static Message* domainAttributesRequest();
    // rules: n rule sets.
    static Message* updateRuleSets(const char* proxy, const char* domain, const char* assetId, int n,
                                   RuleSet* const* rules);
    static Message* removeRuleSet(const char* domain, const char* assetId, const char* groupClass,
                                  const char* groupId);
    static Message* notifyUnmanaged(const char* proxy, const char* domain, const char* assetId);
    // M_EVENT_ACK or M_CI_ACK.
    static Message* ack(int type, const char* domain, const char* assetId, const char* guid);
    static Message* eventDispatch(const QibEvent* e);
    // The set-up messages of a per-user helper: the provider key it serves under, then the agent's
    // certificate and private key in PEM form (either block may be empty). Neither carries a request id.
    static Message* proxyRegister(const char* providerKey);
    static Message* setSecData(const char* cert, size_t certLen, const char* key, size_t keyLen);
    // Replies of the client to the server's own requests.
    static Message* securityObjectReply(long long id, const SecurityObject* so);
    static Message* verifyCertReply(long long id, int known);

    // ---- replies and pushes, server to client.
    // Every entry of results from its first, whatever its cursor.
    static Message* searchReply(long long id, const DirectoryEnumeration* results);
    // One chunk of at most PARTIAL_CHUNK entries from the enumeration's element at index from.
    // *next receives the index after the last entry written; the chunk is complete when the
    // enumeration ran out within it (a chunk that stops at PARTIAL_CHUNK entries never is).
    static Message* searchPartialReply(long long id, const DirectoryEnumeration* results, int from, int* next,
                                       bool* complete);
    static Message* resolveReply(long long id, const DirectoryObject* o);
    // M_ERROR_REPLY or M_EXEC_ERROR_REPLY.
    static Message* errorReply(int type, long long id, int code);
    static Message* executeReply(long long id, const FutureResult* r);
    static Message* executeUpdate(long long id, const ExecuteUpdate* u);
    static Message* attributesReply(long long id, const Attributes* a);
    static Message* aclReply(long long id, const Acl* acl);
    static Message* listReply(long long id, const ClassEnumeration* classes);
    static Message* openListenerReply(long long id);
    static Message* readRemoteFileReply(long long id, long long size);
    static Message* readRemoteFileData(long long id, long long expected, const char* data, size_t len);
    static Message* writeRemoteFileReply(long long id, int key);
    static Message* listenerUpdate(int listenerId, int kind, const DirNameEntry* e, const Attributes* a,
                                   const Acl* acl);
    static Message* listenerUpdate2(int listenerId, int kind, int n, DirNameEntry* const* e,
                                    Attributes* const* a, Acl* const* acl);
    // M_MARK_START_ALERT_SYNC or M_MARK_END_ALERT_SYNC.
    static Message* alertSyncMark(int type);
    static Message* alertUpdate(const Alert* a);
    static Message* alertClear(const char* alertId);
    static Message* domainAttributes(const Attributes* a);
    static Message* statsUpload(const char* domain, const char* assetId, const StatsFile* f);
    static Message* ciUpdate(const CiUpdate* u);
    static Message* getSecurityObject(long long id, int kind, const char* service, const char* user);
    static Message* verifyCert(long long id, const char* pem, size_t len);
    // An agent's message for its server's router: kind, then the block.
    static Message* routerMessage(int kind, const char* data, size_t len);
    // M_PROVE_DOMAIN (agent to server, the value to sign) or M_PROVE_DOMAIN_REPLY (the signature),
    // each one bytes item under request id 0.
    static Message* proveDomain(int type, const char* data, size_t len);
};

#endif
