// Item order of every directory message, both ways.
#include "directory/dirprotocol.h"

#include <stdlib.h>

#include <mutex>
#include <vector>

#include "directory/acl.h"
#include "directory/alerts.h"
#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/ci.h"
#include "directory/dirbase.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "directory/records.h"
#include "directory/rules.h"
#include "directory/secobj.h"
#include "directory/stats.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "zem/any.h"

namespace {

const int kProtocolError = 14;

struct NameRow {
    int type;
    const char* name;
};

const NameRow kNames[] = {
    {1, "M_RESOLVE"},
    {2, "M_SEARCH"},
    {3, "M_SEARCH_REPLY"},
    {4, "M_RESOLVE_REPLY"},
    {5, "M_ERROR_REPLY"},
    {6, "M_EXECUTE"},
    {7, "M_EXECUTE_REPLY"},
    {8, "M_GET_ATTRIBUTES"},
    {9, "M_GET_ATTRIBUTES_REPLY"},
    {10, "M_READ_REMOTE_FILE"},
    {11, "M_READ_REMOTE_FILE_REPLY"},
    {12, "M_READ_REMOTE_FILE_DATA"},
    {20, "M_WRITE_REMOTE_FILE"},
    {21, "M_WRITE_REMOTE_FILE_REPLY"},
    {22, "M_WRITE_REMOTE_FILE_DATA"},
    {23, "M_GET_ACL"},
    {24, "M_OPEN_LISTENER"},
    {25, "M_LISTENER_UPDATE"},
    {26, "M_OPEN_LISTENER_REPLY"},
    {27, "M_LIST"},
    {28, "M_LIST_REPLY"},
    {29, "M_EXEC_ERROR_REPLY"},
    {30, "M_PROXY_REGISTER"},
    {31, "M_INITIATE_ALERT_SERVER_SYNC"},
    {32, "M_INITIATE_ALERT_VIEWER_SYNC"},
    {33, "M_MARK_START_ALERT_SYNC"},
    {34, "M_MARK_END_ALERT_SYNC"},
    {35, "M_ALERT_UPDATE"},
    {36, "M_ALERT_CLEAR"},
    {37, "M_DEVICE_LOGIN_OK"},
    {40, "M_DOMAIN_ATTRIBUTES"},
    {41, "M_UPDATE_RULESETS"},
    {42, "M_REMOVE_RULESET"},
    {43, "M_SEARCH_PARTIAL_REPLY"},
    {44, "M_SEARCH_PARTIAL_REPLY_OK"},
    {45, "M_EVENT_DISPATCH"},
    {46, "M_NOTIFY_UNMANAGED"},
    {47, "M_EXECUTE_UPDATE"},
    {48, "M_STATS_UPLOAD"},
    {49, "M_EVENT_ACK"},
    {50, "M_CI_UPDATE"},
    {51, "M_CI_ACK"},
    {52, "M_SET_SECDATA"},
    {54, "M_EXECUTE_FAST"},
    {60, "M_GET_SECURITYOBJECT"},
    {61, "M_GET_SECURITYOBJECT_REPLY"},
    {62, "M_VERIFY_CERT"},
    {63, "M_VERIFY_CERT_REPLY"},
    {80, "M_RESOLVE_ENDPOINT"},
    {81, "M_SEARCH_ENDPOINT"},
    {82, "M_SEARCH_NO_PARTIAL"},
    {83, "M_VERIFY_CERT_REPLY"},
    {84, "M_PROVE_DOMAIN"},
    {85, "M_PROVE_DOMAIN_REPLY"},
    {224, "M_OPEN_LISTENER2"},
    {225, "M_LISTENER_UPDATE2"},
};

// Starts a message: the proxied form adds the offset to the type and puts the target first.
Message* begin(int type, const char* proxy) {
    // The target goes before every other item because readHeader takes it before it looks for a
    // request id. The new message passes to the caller; nothing here frees it.
    Message* m = new Message(proxy ? type + DirProtocol::PROXY_OFFSET : type);
    if (proxy) m->writeString(proxy);
    return m;
}

Message* beginWithId(int type, const char* proxy, long long id) {
    // The id comes straight after the target, if there is one, which is where readHeader expects
    // it. Use this only for types whose reading side takes an id; otherwise the reader would treat
    // the id as the first item.
    Message* m = begin(type, proxy);
    m->writeInt64(id);
    return m;
}

// A reply that carries one object after the request id.
Message* replyWithObject(int type, long long id, int objectId, const Translatable* o) {
    Message* m = beginWithId(type, nullptr, id);
    m->writeObject(objectId, o);
    return m;
}

// Reads an object and hands it to out, which the caller then owns. On failure a partly built
// object is deleted and out keeps its old value, so callers can chain reads with || and clean up
// once. A null object is a success that leaves out NULL. The cast is unchecked: id must be the one
// whose translator builds a T.
template <class T>
int readObj(Message* m, int id, T*& out) {
    Translatable* t = nullptr;
    if (m->readObject(id, &t) != 0) {
        delete t;
        return kProtocolError;
    }
    out = static_cast<T*>(t);
    return 0;
}

int readStr(Message* m, char*& s) {
    if (m->readString(s) != 0) {
        // The codec may have set s before it failed, so s is freed and cleared; left as it was,
        // the DirItems destructor would free it a second time.
        MessageBase::freeString(s);
        s = nullptr;
        return kProtocolError;
    }
    return 0;
}

int readInt(Message* m, int& v) { return m->readInt32(v) == 0 ? 0 : kProtocolError; }

int readBytesInto(Message* m, char*& data, size_t& length) {
    // Works on locals so that data and length change together, and only after a complete read; a
    // failed read leaves both as they were.
    size_t len = 0;
    char* bytes = nullptr;
    if (m->readBytes(len, bytes) != 0) {
        MessageBase::freeBytes(bytes);
        return kProtocolError;
    }
    data = bytes;
    length = len;
    return 0;
}

int readBlock(Message* m, DirItems& it) { return readBytesInto(m, it.data, it.dataLength); }

// Entries of a search or listener report: entry, attributes and ACL, any of them a null object.
int readTriple(Message* m, DirectoryEnumeration* into) {
    DirNameEntry* e = nullptr;
    Attributes* a = nullptr;
    Acl* acl = nullptr;
    // The reads stop at the first failure and the pointers not yet reached are still NULL, so all
    // three can be deleted wherever it stopped. Once append has them, this function no longer
    // frees them.
    if (readObj(m, OBJ_DIRNAMEENTRY_ID, e) || readObj(m, OBJ_ATTRIBUTES_ID, a) ||
        readObj(m, OBJ_ACL_ID, acl)) {
        delete e;
        delete a;
        delete acl;
        return kProtocolError;
    }
    into->append(e, a, acl);
    return 0;
}

void writeTriple(Message* m, const DirNameEntry* e, const Attributes* a, const Acl* acl) {
    m->writeObject(OBJ_DIRNAMEENTRY_ID, e);
    m->writeObject(OBJ_ATTRIBUTES_ID, a);
    m->writeObject(OBJ_ACL_ID, acl);
}

// M_SEARCH_REPLY (one bool per entry) or M_SEARCH_PARTIAL_REPLY (two bools per entry, then the
// complete flag). Grows with the entries actually present, never with a count from the wire.
int readResults(Message* m, DirItems& it, bool partial) {
    // Stored in it before the first entry is read, so that after a failure the entries already
    // read are freed with it. Two entries in a partial reply arrive as true, true, triple, true,
    // true, triple, false, complete; in a full reply as true, triple, true, triple, false.
    it.results = new DirectoryEnumeration();
    for (;;) {
        bool more = false;
        if (m->readBool(more) != 0) return kProtocolError;
        if (!more) break;
        if (partial && (m->readBool(more) != 0 || !more)) return kProtocolError;
        if (readTriple(m, it.results)) return kProtocolError;
    }
    if (partial && m->readBool(it.complete) != 0) return kProtocolError;
    return 0;
}

// The vector grows only as arguments arrive, so a large n reserves nothing in advance. A failed
// read ends the loop, but the arguments before it are still stored for the DirItems destructor to
// free. With n = 3 and a failure on the second, nargs is 1, which differs from 3 and gives
// kProtocolError.
int readArgs(Message* m, DirItems& it) {
    int n = 0;
    if (readInt(m, n) || n < 0) return kProtocolError;
    std::vector<Any*> args;
    for (int i = 0; i < n; i++) {
        Any* a = nullptr;
        if (readObj(m, OBJ_ANY_ID, a)) break;
        // A null object stands for a null value: the array is NULL-terminated.
        args.push_back(a ? a : new Any());
    }
    it.nargs = (int)args.size();
    // One extra zeroed slot ends the array, so args is a valid empty list even when n is 0. The
    // destructor walks to that NULL and does not look at nargs.
    it.args = (Any**)calloc(args.size() + 1, sizeof(Any*));
    for (size_t i = 0; i < args.size(); i++) it.args[i] = args[i];
    return it.nargs == n ? 0 : kProtocolError;
}

// Works like readArgs, except that null objects are dropped, because a NULL inside the array would
// end it early for the destructor. The count can therefore be less than n without an error: n = 3
// with one null object gives nruleSets = 2 and returns 0. That is why failure is kept in rc and
// not found by comparing counts.
int readRuleSets(Message* m, DirItems& it) {
    int n = 0;
    if (readInt(m, n) || n < 0) return kProtocolError;
    std::vector<RuleSet*> sets;
    int rc = 0;
    for (int i = 0; i < n; i++) {
        RuleSet* r = nullptr;
        if (readObj(m, OBJ_RULESET_ID, r)) {
            rc = kProtocolError;
            break;
        }
        if (r) sets.push_back(r);
    }
    it.nruleSets = (int)sets.size();
    it.ruleSets = (RuleSet**)calloc(sets.size() + 1, sizeof(RuleSet*));
    for (size_t i = 0; i < sets.size(); i++) it.ruleSets[i] = sets[i];
    return rc;
}

int readPrincipalObject(Message* m, DirItems& it) {
    if (readObj(m, OBJ_PRINCIPAL_ID, it.principal)) return kProtocolError;
    return readObj(m, OBJ_DIRECTORYOBJECT_ID, it.object);
}

// A single report has no count on the wire, so n stays 1; a batch sends its count first, and 0
// gives an empty enumeration. Both forms end up in results, so the code that handles reports can
// treat them alike.
int readListenerReport(Message* m, DirItems& it, bool batch) {
    if (readInt(m, it.listenerId) || readInt(m, it.kind)) return kProtocolError;
    it.results = new DirectoryEnumeration();
    int n = 1;
    if (batch && (readInt(m, n) || n < 0)) return kProtocolError;
    for (int i = 0; i < n; i++)
        if (readTriple(m, it.results)) return kProtocolError;
    return 0;
}

}  // namespace

DirItems::DirItems()
    : type(0),
      proxyTarget(nullptr),
      hasRequestId(false),
      requestId(0),
      principal(nullptr),
      object(nullptr),
      entry(nullptr),
      attrList(nullptr),
      endpoint(nullptr),
      operation(nullptr),
      args(nullptr),
      nargs(0),
      listenerId(0),
      kind(0),
      code(0),
      last(false),
      complete(false),
      size(0),
      data(nullptr),
      dataLength(0),
      data2(nullptr),
      data2Length(0),
      text1(nullptr),
      text2(nullptr),
      text3(nullptr),
      text4(nullptr),
      attributes(nullptr),
      acl(nullptr),
      classes(nullptr),
      results(nullptr),
      result(nullptr),
      update(nullptr),
      alert(nullptr),
      event(nullptr),
      ciUpdate(nullptr),
      stats(nullptr),
      securityObject(nullptr),
      ruleSets(nullptr),
      nruleSets(0) {}

// Frees each item by the means that matches its source: codec strings and blocks through
// MessageBase, the calloc arrays with free. To keep an item beyond the life of this object, take
// its pointer and set the field to NULL. Do not do so with a single element of args or ruleSets,
// as the loops stop at the first NULL and the rest would leak.
DirItems::~DirItems() {
    MessageBase::freeString(proxyTarget);
    delete principal;
    delete object;
    delete entry;
    MessageBase::freeString(attrList);
    delete endpoint;
    MessageBase::freeString(operation);
    if (args) {
        for (int i = 0; args[i]; i++) delete args[i];
        free(args);
    }
    MessageBase::freeBytes(data);
    MessageBase::freeBytes(data2);
    MessageBase::freeString(text1);
    MessageBase::freeString(text2);
    MessageBase::freeString(text3);
    MessageBase::freeString(text4);
    delete attributes;
    delete acl;
    delete classes;
    delete results;
    // A decoded result was never handed to the exec machinery: plain delete is its end.
    delete result;
    delete update;
    delete alert;
    delete event;
    delete ciUpdate;
    delete stats;
    delete securityObject;
    if (ruleSets) {
        for (int i = 0; ruleSets[i]; i++) delete ruleSets[i];
        free(ruleSets);
    }
}

// Never returns NULL: an unlisted type is logged and gets a fixed text. Pass a type without the
// proxy offset, since the table holds plain types only.
const char* DirProtocol::name(int type) {
    for (const NameRow& r : kNames)
        if (r.type == type) return r.name;
    log(0, "Bad message id: %d", type);
    return "BAD-MESSAGE-ID";
}

// Tells whether a message arriving at the server has a request id before its items. The types
// listed have none: writeRemoteFileData (22), for one, begins with its key, and reading an id
// first would swallow the key and shift all that follows. Change this list together with the
// builder of the type. Expects a type without the proxy offset.
bool DirProtocol::serverReadsRequestId(int type) {
    if (type >= 52) return true;
    switch (type) {
        case 22:
        case 31:
        case 32:
        case 40:
        case 41:
        case 42:
        case 45:
        case 46:
        case 49:
        case 51:
            return false;
        default:
            return true;
    }
}

// The same question for messages arriving at the client. The two lists are not interchangeable: 48
// has no id here, while the server's rule gives it one.
bool DirProtocol::clientReadsRequestId(int type) {
    if (type > 50) return true;
    switch (type) {
        case 33:
        case 34:
        case 35:
        case 36:
        case 40:
        case 45:
        case 48:
        case 50:
            return false;
        default:
            return true;
    }
}

void DirProtocol::registerXlators() {
    // A caller returns only once every translator is in, whichever thread came first.
    static std::once_flag once;
    std::call_once(once, [] {
        registerDirBaseXlators();
        registerDirObjectXlators();
        registerRecordXlators();
    });
}

int DirProtocol::readHeader(Message* m, DirSide side, DirItems& it) {
    it.type = m->type;
    // Only the server side unwraps proxied messages. The target is read first, then the offset is
    // taken off, and the plain type decides whether an id follows; asking with the raw type could
    // give the wrong answer. For example PROXY_OFFSET + 41 becomes 41, which has no id.
    if (side == DIR_SERVER_SIDE && m->type > PROXY_OFFSET) {
        // A null target counts as a failure too, with its own code -1. it.type then still holds
        // the raw type with the offset.
        if (m->readString(it.proxyTarget) != 0 || !it.proxyTarget) {
            MessageBase::freeString(it.proxyTarget);
            it.proxyTarget = nullptr;
            return -1;
        }
        it.type = m->type - PROXY_OFFSET;
    }
    bool withId = side == DIR_SERVER_SIDE ? serverReadsRequestId(it.type) : clientReadsRequestId(it.type);
    if (!withId) return 0;
    if (m->readInt64(it.requestId) != 0) return kProtocolError;
    // Set only after the id was read. A requestId of 0 with this flag was really on the wire, as
    // listenerUpdate sends it; without the flag no id came.
    it.hasRequestId = true;
    return 0;
}

// Items are told apart by position only, so a case must read them in the order the builder wrote
// them; change both together. Fields are shared between types: code holds a transfer key for file
// data but the answer for a certificate check. A type with no case returns 0 with nothing read, so
// the caller has to look at it.type.
int DirProtocol::readFromClient(Message* m, DirItems& it) {
    switch (it.type) {
        case M_RESOLVE:
        case M_RESOLVE_ENDPOINT:
            if (readPrincipalObject(m, it) || readObj(m, OBJ_DIRNAMEENTRY_ID, it.entry))
                return kProtocolError;
            if (it.type == M_RESOLVE_ENDPOINT) return readObj(m, OBJ_ENDPOINT_ID, it.endpoint);
            return 0;
        case M_SEARCH:
        case M_SEARCH_NO_PARTIAL:
        case M_SEARCH_ENDPOINT:
            if (readPrincipalObject(m, it) || readObj(m, OBJ_DIRNAMEENTRY_ID, it.entry) ||
                readStr(m, it.attrList))
                return kProtocolError;
            if (it.type == M_SEARCH_ENDPOINT) return readObj(m, OBJ_ENDPOINT_ID, it.endpoint);
            return 0;
        case M_EXECUTE:
        case M_EXECUTE_FAST:
            if (readPrincipalObject(m, it) || readStr(m, it.operation)) return kProtocolError;
            return readArgs(m, it);
        case M_GET_ATTRIBUTES:
        case M_GET_ACL:
        case M_LIST:
        case M_READ_REMOTE_FILE:
        case M_WRITE_REMOTE_FILE:
            return readPrincipalObject(m, it);
        case M_OPEN_LISTENER:
        case M_OPEN_LISTENER2:
            if (readPrincipalObject(m, it) || readInt(m, it.listenerId)) return kProtocolError;
            return readObj(m, OBJ_DIRNAMEENTRY_ID, it.entry);
        case M_SEARCH_PARTIAL_REPLY_OK:
            return 0;
        case M_WRITE_REMOTE_FILE_DATA:
            if (readInt(m, it.code) || m->readBool(it.last) != 0) return kProtocolError;
            return readBlock(m, it);
        case M_INITIATE_ALERT_SERVER_SYNC:
        case M_NOTIFY_UNMANAGED:
            return readStr(m, it.text1) || readStr(m, it.text2) ? kProtocolError : 0;
        case M_INITIATE_ALERT_VIEWER_SYNC:
            return readObj(m, OBJ_PRINCIPAL_ID, it.principal);
        case M_DOMAIN_ATTRIBUTES:
            return readInt(m, it.code);
        case M_UPDATE_RULESETS:
            if (readStr(m, it.text1) || readStr(m, it.text2)) return kProtocolError;
            return readRuleSets(m, it);
        case M_REMOVE_RULESET:
            if (readStr(m, it.text1) || readStr(m, it.text2) || readStr(m, it.text3)) return kProtocolError;
            return readStr(m, it.text4);
        case M_EVENT_DISPATCH:
            return readObj(m, OBJ_QIBEVENT_ID, it.event);
        case M_EVENT_ACK:
        case M_CI_ACK:
            return readStr(m, it.text1) || readStr(m, it.text2) || readStr(m, it.text3) ? kProtocolError : 0;
        case M_GET_SECURITYOBJECT_REPLY:
            // The object is read whatever the code is, so a sender has to write one, a null object
            // if need be.
            if (readInt(m, it.code)) return kProtocolError;
            return readObj(m, OBJ_SECURITYOBJECT_ID, it.securityObject);
        case M_VERIFY_CERT_REPLY:
            return readInt(m, it.code);
        case M_PROVE_DOMAIN_REPLY:
            return readBlock(m, it);
        case M_PROXY_REGISTER:
            return readStr(m, it.text1);
        case M_SET_SECDATA:
            if (readBlock(m, it)) return kProtocolError;
            return readBytesInto(m, it.data2, it.data2Length);
        default:
            return 0;
    }
}

// Some numbers mean one thing here and another in readFromClient: M_GET_ACL brings the Acl here
// but a principal and an object there, and M_DOMAIN_ATTRIBUTES brings attributes here but an int
// there. This is why read needs the side.
int DirProtocol::readFromServer(Message* m, DirItems& it) {
    switch (it.type) {
        case M_SEARCH_REPLY:
            return readResults(m, it, false);
        case M_SEARCH_PARTIAL_REPLY:
            return readResults(m, it, true);
        case M_RESOLVE_REPLY:
            return readObj(m, OBJ_DIRECTORYOBJECT_ID, it.object);
        case M_ERROR_REPLY:
        case M_EXEC_ERROR_REPLY:
            return readInt(m, it.code);
        case M_EXECUTE_REPLY:
            return readObj(m, OBJ_FUTURERESULT_ID, it.result);
        case M_EXECUTE_UPDATE:
            return readObj(m, OBJ_EXECUTEUPDATE_ID, it.update);
        case M_GET_ATTRIBUTES_REPLY:
        case M_DOMAIN_ATTRIBUTES:
            return readObj(m, OBJ_ATTRIBUTES_ID, it.attributes);
        case M_GET_ACL:
            return readObj(m, OBJ_ACL_ID, it.acl);
        case M_LIST_REPLY:
            return readObj(m, OBJ_CLASSENUM_ID, it.classes);
        case M_OPEN_LISTENER_REPLY:
            return 0;
        case M_READ_REMOTE_FILE_REPLY:
            return m->readInt64(it.size) == 0 ? 0 : kProtocolError;
        case M_READ_REMOTE_FILE_DATA:
            if (m->readInt64(it.size) != 0) return kProtocolError;
            return readBlock(m, it);
        case M_WRITE_REMOTE_FILE_REPLY:
            return readInt(m, it.code);
        case M_LISTENER_UPDATE:
            return readListenerReport(m, it, false);
        case M_LISTENER_UPDATE2:
            return readListenerReport(m, it, true);
        case M_MARK_START_ALERT_SYNC:
        case M_MARK_END_ALERT_SYNC:
            return readInt(m, it.code);
        case M_ALERT_UPDATE:
            return readObj(m, OBJ_ALERT_ID, it.alert);
        case M_ALERT_CLEAR:
            return readStr(m, it.text1);
        case M_EVENT_DISPATCH:
            return readObj(m, OBJ_QIBEVENT_ID, it.event);
        case M_STATS_UPLOAD:
            if (readStr(m, it.text1) || readStr(m, it.text2)) return kProtocolError;
            return readObj(m, OBJ_STATSFILE_ID, it.stats);
        case M_CI_UPDATE:
            return readObj(m, OBJ_CIUPDATE_ID, it.ciUpdate);
        case M_GET_SECURITYOBJECT:
            if (readInt(m, it.code) || readStr(m, it.text1)) return kProtocolError;
            return readStr(m, it.text2);
        case M_VERIFY_CERT:
        case M_PROVE_DOMAIN:
            return readBlock(m, it);
        default:
            return 0;
    }
}

// Give it a new DirItems for each message: the readers overwrite pointers without freeing the old
// ones. On failure the items read so far stay in it and go with its destructor. A nonzero result
// is readHeader's -1 or kProtocolError.
int DirProtocol::read(Message* m, DirSide side, DirItems& it) {
    int rc = readHeader(m, side, it);
    if (rc != 0) return rc;
    return side == DIR_SERVER_SIDE ? readFromClient(m, it) : readFromServer(m, it);
}

// ---------------------------------------------------------------- requests

Message* DirProtocol::resolve(const char* proxy, long long id, const Principal* p,
                              const DirectoryObject* from, const DirNameEntry* entry,
                              const Endpoint* endpoint) {
    // The type tells the reader whether an endpoint follows, so the type and the last item must be
    // chosen by the same test.
    Message* m = beginWithId(endpoint ? M_RESOLVE_ENDPOINT : M_RESOLVE, proxy, id);
    m->writeObject(OBJ_PRINCIPAL_ID, p);
    m->writeObject(OBJ_DIRECTORYOBJECT_ID, from);
    m->writeObject(OBJ_DIRNAMEENTRY_ID, entry);
    if (endpoint) m->writeObject(OBJ_ENDPOINT_ID, endpoint);
    return m;
}

Message* DirProtocol::search(int type, const char* proxy, long long id, const Principal* p,
                             const DirectoryObject* under, const DirNameEntry* pattern, const char* attrList,
                             const Endpoint* endpoint) {
    if (endpoint) type = M_SEARCH_ENDPOINT;
    Message* m = beginWithId(type, proxy, id);
    m->writeObject(OBJ_PRINCIPAL_ID, p);
    m->writeObject(OBJ_DIRECTORYOBJECT_ID, under);
    m->writeObject(OBJ_DIRNAMEENTRY_ID, pattern);
    m->writeString(attrList);
    // Tests the type, not the pointer: a caller may pass M_SEARCH_ENDPOINT with no endpoint, and
    // the reader still expects an object there.
    if (type == M_SEARCH_ENDPOINT) m->writeObject(OBJ_ENDPOINT_ID, endpoint);
    return m;
}

// args is NULL for none, or an array ended by NULL. A null value must be passed as an Any, because
// a NULL pointer in the middle ends the count: {a, NULL, b, NULL} sends one argument. The count
// goes first since readArgs needs it.
Message* DirProtocol::execute(const char* proxy, long long id, const Principal* p,
                              const DirectoryObject* target, const char* operation, Any** args) {
    Message* m = beginWithId(M_EXECUTE, proxy, id);
    m->writeObject(OBJ_PRINCIPAL_ID, p);
    m->writeObject(OBJ_DIRECTORYOBJECT_ID, target);
    m->writeString(operation);
    int n = 0;
    while (args && args[n]) n++;
    m->writeInt32(n);
    for (int i = 0; i < n; i++) m->writeObject(OBJ_ANY_ID, args[i]);
    return m;
}

// For the types that consist of just these two items: M_GET_ATTRIBUTES, M_GET_ACL, M_LIST,
// M_READ_REMOTE_FILE and M_WRITE_REMOTE_FILE. Types with more items would leave their reader
// short.
Message* DirProtocol::objectRequest(int type, const char* proxy, long long id, const Principal* p,
                                    const DirectoryObject* target) {
    Message* m = beginWithId(type, proxy, id);
    m->writeObject(OBJ_PRINCIPAL_ID, p);
    m->writeObject(OBJ_DIRECTORYOBJECT_ID, target);
    return m;
}

// The listener's id goes out twice, as the request id and again as an item, because readHeader and
// readFromClient each take their own. A reply that repeats the request id therefore names the
// listener.
Message* DirProtocol::openListener(int type, const char* proxy, int listenerId, const Principal* p,
                                   const DirectoryObject* target, const DirNameEntry* pattern) {
    Message* m = beginWithId(type, proxy, listenerId);
    m->writeObject(OBJ_PRINCIPAL_ID, p);
    m->writeObject(OBJ_DIRECTORYOBJECT_ID, target);
    m->writeInt32(listenerId);
    m->writeObject(OBJ_DIRNAMEENTRY_ID, pattern);
    return m;
}

Message* DirProtocol::searchPartialOk(const char* proxy, long long id) {
    return beginWithId(M_SEARCH_PARTIAL_REPLY_OK, proxy, id);
}

// No request id is sent for this type, so key is all that ties a block to its transfer. The reader
// puts it in code.
Message* DirProtocol::writeRemoteFileData(int key, bool last, const char* data, size_t len) {
    Message* m = begin(M_WRITE_REMOTE_FILE_DATA, nullptr);
    m->writeInt32(key);
    m->writeBool(last);
    m->writeBytes(len, data);
    return m;
}

Message* DirProtocol::initiateServerSync(const char* proxy, const char* domain, const char* assetId) {
    Message* m = begin(M_INITIATE_ALERT_SERVER_SYNC, proxy);
    m->writeString(domain);
    m->writeString(assetId);
    return m;
}

Message* DirProtocol::initiateViewerSync(const char* proxy, const Principal* viewer) {
    Message* m = begin(M_INITIATE_ALERT_VIEWER_SYNC, proxy);
    m->writeObject(OBJ_PRINCIPAL_ID, viewer);
    return m;
}

Message* DirProtocol::domainAttributesRequest() {
    Message* m = begin(M_DOMAIN_ATTRIBUTES, nullptr);
    // The int has to be there because readFromClient reads one for this type.
    m->writeInt32(0);
    return m;
}

// rules must hold at least n pointers, and n must not be negative, as readRuleSets refuses that.
// The reader drops null objects, so a NULL among the rules does not arrive as a gap.
Message* DirProtocol::updateRuleSets(const char* proxy, const char* domain, const char* assetId, int n,
                                     RuleSet* const* rules) {
    Message* m = begin(M_UPDATE_RULESETS, proxy);
    m->writeString(domain);
    m->writeString(assetId);
    m->writeInt32(n);
    for (int i = 0; i < n; i++) m->writeObject(OBJ_RULESET_ID, rules[i]);
    return m;
}

Message* DirProtocol::removeRuleSet(const char* domain, const char* assetId, const char* groupClass,
                                    const char* groupId) {
    Message* m = begin(M_REMOVE_RULESET, nullptr);
    m->writeString(domain);
    m->writeString(assetId);
    m->writeString(groupClass);
    m->writeString(groupId);
    return m;
}

Message* DirProtocol::notifyUnmanaged(const char* proxy, const char* domain, const char* assetId) {
    Message* m = begin(M_NOTIFY_UNMANAGED, proxy);
    m->writeString(domain);
    m->writeString(assetId);
    return m;
}

// Serves M_EVENT_ACK and M_CI_ACK, which are read by the same case; guid arrives in text3.
Message* DirProtocol::ack(int type, const char* domain, const char* assetId, const char* guid) {
    Message* m = begin(type, nullptr);
    m->writeString(domain);
    m->writeString(assetId);
    m->writeString(guid);
    return m;
}

Message* DirProtocol::eventDispatch(const QibEvent* e) {
    Message* m = begin(M_EVENT_DISPATCH, nullptr);
    m->writeObject(OBJ_QIBEVENT_ID, e);
    return m;
}

Message* DirProtocol::proxyRegister(const char* providerKey) {
    Message* m = begin(M_PROXY_REGISTER, nullptr);
    m->writeString(providerKey);
    return m;
}

Message* DirProtocol::setSecData(const char* cert, size_t certLen, const char* key, size_t keyLen) {
    Message* m = begin(M_SET_SECDATA, nullptr);
    m->writeBytes(certLen, cert);
    m->writeBytes(keyLen, key);
    return m;
}

Message* DirProtocol::securityObjectReply(long long id, const SecurityObject* so) {
    Message* m = beginWithId(M_GET_SECURITYOBJECT_REPLY, nullptr, id);
    m->writeInt32(0);
    m->writeObject(OBJ_SECURITYOBJECT_ID, so);
    return m;
}

Message* DirProtocol::verifyCertReply(long long id, int known) {
    Message* m = beginWithId(M_VERIFY_CERT_REPLY, nullptr, id);
    m->writeInt32(known);
    return m;
}

// ---------------------------------------------------------------- replies and pushes

Message* DirProtocol::searchReply(long long id, const DirectoryEnumeration* results) {
    Message* m = beginWithId(M_SEARCH_REPLY, nullptr, id);
    // No count is sent: a true comes before each entry and a false ends the list. NULL results are
    // sent like an empty list, as a single false.
    for (DirectoryEnumeration::EnumEntry* e = results ? results->getHead() : nullptr; e; e = e->next) {
        m->writeBool(true);
        writeTriple(m, e->entry, e->attributes, e->acl);
    }
    m->writeBool(false);
    return m;
}

// Sends the entries from position from, at most PARTIAL_CHUNK of them. Pass *next back as from
// until *complete is true. Each call walks from the head again, so the enumeration must keep its
// order between calls or entries would be skipped or repeated. next and complete may be NULL.
Message* DirProtocol::searchPartialReply(long long id, const DirectoryEnumeration* results, int from,
                                         int* next, bool* complete) {
    Message* m = beginWithId(M_SEARCH_PARTIAL_REPLY, nullptr, id);
    DirectoryEnumeration::EnumEntry* e = results ? results->getHead() : nullptr;
    for (int i = 0; e && i < from; i++) e = e->next;
    int sent = 0;
    for (; e && sent < PARTIAL_CHUNK; e = e->next, sent++) {
        m->writeBool(true);
        m->writeBool(true);
        writeTriple(m, e->entry, e->attributes, e->acl);
    }
    // A full chunk is never marked complete, even when nothing is left after it. With exactly
    // PARTIAL_CHUNK entries the first message carries them all with done false, and the second
    // carries none with done true; with one entry fewer a single message does.
    bool done = sent < PARTIAL_CHUNK;
    m->writeBool(false);
    m->writeBool(done);
    if (next) *next = from + sent;
    if (complete) *complete = done;
    return m;
}

Message* DirProtocol::resolveReply(long long id, const DirectoryObject* o) {
    return replyWithObject(M_RESOLVE_REPLY, id, OBJ_DIRECTORYOBJECT_ID, o);
}

Message* DirProtocol::errorReply(int type, long long id, int code) {
    Message* m = beginWithId(type, nullptr, id);
    m->writeInt32(code);
    return m;
}

Message* DirProtocol::executeReply(long long id, const FutureResult* r) {
    return replyWithObject(M_EXECUTE_REPLY, id, OBJ_FUTURERESULT_ID, r);
}

Message* DirProtocol::executeUpdate(long long id, const ExecuteUpdate* u) {
    return replyWithObject(M_EXECUTE_UPDATE, id, OBJ_EXECUTEUPDATE_ID, u);
}

Message* DirProtocol::attributesReply(long long id, const Attributes* a) {
    return replyWithObject(M_GET_ATTRIBUTES_REPLY, id, OBJ_ATTRIBUTES_ID, a);
}

// The request's own number is used again for the reply, and the reading side tells the two apart.
Message* DirProtocol::aclReply(long long id, const Acl* acl) {
    return replyWithObject(M_GET_ACL, id, OBJ_ACL_ID, acl);
}

Message* DirProtocol::listReply(long long id, const ClassEnumeration* classes) {
    return replyWithObject(M_LIST_REPLY, id, OBJ_CLASSENUM_ID, classes);
}

Message* DirProtocol::openListenerReply(long long id) {
    return beginWithId(M_OPEN_LISTENER_REPLY, nullptr, id);
}

Message* DirProtocol::readRemoteFileReply(long long id, long long size) {
    Message* m = beginWithId(M_READ_REMOTE_FILE_REPLY, nullptr, id);
    m->writeInt64(size);
    return m;
}

Message* DirProtocol::readRemoteFileData(long long id, long long expected, const char* data, size_t len) {
    Message* m = beginWithId(M_READ_REMOTE_FILE_DATA, nullptr, id);
    // Arrives in size, apart from the block's own length in dataLength, so the two can differ.
    m->writeInt64(expected);
    m->writeBytes(len, data);
    return m;
}

Message* DirProtocol::writeRemoteFileReply(long long id, int key) {
    Message* m = beginWithId(M_WRITE_REMOTE_FILE_REPLY, nullptr, id);
    m->writeInt32(key);
    return m;
}

Message* DirProtocol::listenerUpdate(int listenerId, int kind, const DirNameEntry* e, const Attributes* a,
                                     const Acl* acl) {
    // The client reads a request id here; nobody waits for a report, so it is 0.
    Message* m = beginWithId(M_LISTENER_UPDATE, nullptr, 0);
    m->writeInt32(listenerId);
    m->writeInt32(kind);
    writeTriple(m, e, a, acl);
    return m;
}

Message* DirProtocol::listenerUpdate2(int listenerId, int kind, int n, DirNameEntry* const* e,
                                      Attributes* const* a, Acl* const* acl) {
    Message* m = beginWithId(M_LISTENER_UPDATE2, nullptr, 0);
    m->writeInt32(listenerId);
    m->writeInt32(kind);
    m->writeInt32(n);
    // Each array may be NULL as a whole, and its item then goes out as a null object in every
    // triple, so the reader still finds three objects per entry. Arrays that are given must hold n
    // pointers.
    for (int i = 0; i < n; i++)
        writeTriple(m, e ? e[i] : nullptr, a ? a[i] : nullptr, acl ? acl[i] : nullptr);
    return m;
}

Message* DirProtocol::alertSyncMark(int type) {
    Message* m = begin(type, nullptr);
    // Fills the int that readFromServer takes for both marks; leaving it out would make the read
    // fail.
    m->writeInt32(0);
    return m;
}

Message* DirProtocol::alertUpdate(const Alert* a) {
    Message* m = begin(M_ALERT_UPDATE, nullptr);
    m->writeObject(OBJ_ALERT_ID, a);
    return m;
}

Message* DirProtocol::alertClear(const char* alertId) {
    Message* m = begin(M_ALERT_CLEAR, nullptr);
    m->writeString(alertId);
    return m;
}

Message* DirProtocol::domainAttributes(const Attributes* a) {
    Message* m = begin(M_DOMAIN_ATTRIBUTES, nullptr);
    m->writeObject(OBJ_ATTRIBUTES_ID, a);
    return m;
}

Message* DirProtocol::statsUpload(const char* domain, const char* assetId, const StatsFile* f) {
    Message* m = begin(M_STATS_UPLOAD, nullptr);
    m->writeString(domain);
    m->writeString(assetId);
    m->writeObject(OBJ_STATSFILE_ID, f);
    return m;
}

Message* DirProtocol::ciUpdate(const CiUpdate* u) {
    Message* m = begin(M_CI_UPDATE, nullptr);
    m->writeObject(OBJ_CIUPDATE_ID, u);
    return m;
}

// Arrives as code, text1 and text2. The id is there for securityObjectReply to repeat.
Message* DirProtocol::getSecurityObject(long long id, int kind, const char* service, const char* user) {
    Message* m = beginWithId(M_GET_SECURITYOBJECT, nullptr, id);
    m->writeInt32(kind);
    m->writeString(service);
    m->writeString(user);
    return m;
}

Message* DirProtocol::verifyCert(long long id, const char* pem, size_t len) {
    Message* m = beginWithId(M_VERIFY_CERT, nullptr, id);
    m->writeBytes(len, pem);
    return m;
}

// Serves M_PROVE_DOMAIN and M_PROVE_DOMAIN_REPLY, which both hold one block. The id 0 is needed
// because each side reads one for these types; without it the start of the block would be taken
// for the id.
Message* DirProtocol::proveDomain(int type, const char* data, size_t len) {
    Message* m = beginWithId(type, nullptr, 0);
    m->writeBytes(len, data);
    return m;
}

Message* DirProtocol::routerMessage(int kind, const char* data, size_t len) {
    Message* m = begin(M_ROUTER_MESSAGE, nullptr);
    m->writeInt32(kind);
    m->writeBytes(len, data);
    return m;
}
