// fuzz_seeds DIR: writes small well-formed inputs for the fuzz targets into DIR/<target>/, so a short
// run starts from messages and files that the decoders accept and mutates from there.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "directory/acl.h"
#include "directory/alerts.h"
#include "directory/attributes.h"
#include "directory/ci.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/dirprotocol.h"
#include "directory/domain.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "directory/rules.h"
#include "directory/secobj.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/unix_creds.h"
#include "server/domainserv.h"
#include "server/ha.h"
#include "server/loginlimit.h"
#include "server/lpc.h"
#include "server/nativespi.h"
#include "tests/fuzz/fuzz_daemon.h"
#include "zem/any.h"

namespace {

// The DIR argument, set by main before the first seed is written; the target directories are made
// under it.
std::string root;
// Shared by all targets, so no file name repeats within a run and the numbers inside one target's
// directory have gaps. putRecord also derives a slice size from it.
int counter = 0;

// Stores one seed as a new file of its target. The result of mkdir is ignored because from the
// target's second seed on the directory is already there. Bytes are written by size, not as a C
// string, so zero bytes inside a seed survive. A file that cannot be opened is skipped and the run
// goes on.
void put(const char* target, const std::string& bytes) {
    std::string dir = root + "/" + target;
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/seed-" + std::to_string(counter++);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == NULL) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Joins the chain of send buffers into one string: a 9-byte header, whose first byte is the record
// code, and then the payload. The message stays with the caller, who still has to delete it.
std::string framedRecord(Message* m) {
    std::string framed;
    for (MesgBuffer* b = m->frameForSend(); b; b = b->next) framed.append((const char*)b->data, b->used);
    return framed;
}

// A whole record for the record assembler (a slice-size byte, then what follows the record code) and
// its payload for the decoder.
void putRecord(const std::string& framed) {
    // The counter is read before put advances it, so the slice byte changes from seed to seed; the
    // target turns a value of 0 to 15 into slices of 1 to 16 bytes.
    put("fuzz_message_read", std::string(1, (char)(counter % 16)) + framed.substr(1));
    put("fuzz_codec_decode", framed.substr(9));
}

// The directory target's input: flags (bit 0 client side, bit 1 proxied), type byte, payload.
void putMessage(Message* m, bool clientSide) {
    std::string framed = framedRecord(m);
    // The record targets get the message as framed, with its full type; what follows takes the
    // proxy offset out for the directory target alone.
    putRecord(framed);
    int type = m->type;
    // A proxied message is known by a type above PROXY_OFFSET. The offset moves into bit 1 of the
    // flags, which leaves the base type for the single type byte. A proxied message for the client
    // side gets flags 3.
    bool proxied = type > DirProtocol::PROXY_OFFSET;
    if (proxied) type -= DirProtocol::PROXY_OFFSET;
    std::string in;
    in += (char)((clientSide ? 1 : 0) | (proxied ? 2 : 0));
    in += (char)type;
    in += framed.substr(9);
    put("fuzz_dir_protocol", in);
    // The message is used up here, so callers pass a freshly composed one and must not touch it
    // afterwards.
    delete m;
}

void dirSeeds() {
    DirectoryObject host("H", new Any("host-1"));
    DirNameEntry pattern("file", "name", "x");
    // The null at the end is what stops the deleting loop below. The values have to live until
    // execute has composed its message.
    Any* args[] = {new Any(3), new Any("two"), nullptr};
    putMessage(DirProtocol::resolve(nullptr, 7, nullptr, &host, &pattern), false);
    putMessage(DirProtocol::resolve("a1", 7, nullptr, &host, &pattern), false);
    putMessage(DirProtocol::search(M_SEARCH, nullptr, 9, nullptr, &host, &pattern, "a, b"), false);
    putMessage(DirProtocol::execute(nullptr, 3, nullptr, &host, "restart", args), false);
    putMessage(DirProtocol::openListener(M_OPEN_LISTENER2, nullptr, 5, nullptr, &host, &pattern), false);
    putMessage(DirProtocol::writeRemoteFileData(12, true, "ab", 2), false);
    putMessage(DirProtocol::removeRuleSet("d", "a", "c", "i"), false);
    putMessage(DirProtocol::ack(M_EVENT_ACK, "d", "a", "g"), false);
    putMessage(DirProtocol::verifyCert(8, "PEM", 3), false);
    for (Any** a = args; *a; a++) delete *a;

    DirectoryEnumeration e;
    // Handed to e together with its entry and not deleted here, yet used again for the replies
    // below, so e must outlive them.
    Attributes* attrs = new Attributes();
    attrs->setAttribute("size", 10);
    attrs->setAttribute("name", "a");
    e.append(new DirNameEntry("file", "name", "a"), attrs, new Acl("u:r"));
    e.append(new DirNameEntry("dir"), nullptr, nullptr);
    putMessage(DirProtocol::searchReply(4, &e), true);
    int next = 0;
    bool complete = false;
    putMessage(DirProtocol::searchPartialReply(4, &e, 0, &next, &complete), true);
    putMessage(DirProtocol::resolveReply(11, &host), true);
    putMessage(DirProtocol::errorReply(M_ERROR_REPLY, 11, 14), true);
    putMessage(DirProtocol::attributesReply(11, attrs), true);
    Acl acl("u:rw");
    putMessage(DirProtocol::aclReply(11, &acl), true);
    putMessage(DirProtocol::readRemoteFileData(11, 5000, "xyz", 3), true);
    DirNameEntry e1("file", "name", "a");
    putMessage(DirProtocol::listenerUpdate(3, 1, &e1, attrs, &acl), true);
    DirNameEntry* batch[] = {&e1};
    Attributes* batchAttrs[] = {attrs};
    Acl* batchAcls[] = {&acl};
    putMessage(DirProtocol::listenerUpdate2(3, 1, 1, batch, batchAttrs, batchAcls), true);
    putMessage(DirProtocol::domainAttributes(attrs), true);
    putMessage(DirProtocol::verifyCertReply(8, 1), true);
}

// The codec target's own nodes (ids 100 and 101), written the way it reads them: every kind of field,
// a nested node, a list of nodes and an opaque object.
enum { NODE_ID = 100, NODE_LIST_ID = 101 };

// depth says how many levels of child nodes are still to be written below this one. It steers the
// translator and is not itself written as a field.
struct SeedNode : Translatable {
    int depth = 0;
};

// Writes one node as numbered fields and calls itself, through the registered ids, for the
// children. The field numbers and kinds have to match what the codec target reads, so change both
// together.
int seedNodeXlator(MessageBase* m, Translatable** obj, int direction) {
    // This translator can only write: any direction other than 1 is refused with -1.
    if (direction != 1) return -1;
    const SeedNode* n = static_cast<const SeedNode*>(*obj);
    char* names[] = {(char*)"a", (char*)"bc", nullptr};
    m->writeBoolField(1, true);
    m->writeInt32Field(2, -7);
    m->writeInt64Field(3, 1LL << 40);
    m->writeFloatField(4, 1.5f);
    m->writeDoubleField(5, -2.25);
    m->writeStringField(6, "node");
    m->writeStringArrayField(7, names);
    m->writeBytesField(8, 3, "xyz");
    // A node of depth 0 leaves out fields 9 and 10, which ends the recursion. Otherwise one child
    // goes into field 9 and two copies of it into the list of field 10, so every level has three
    // times the nodes of the one above.
    if (n->depth > 0) {
        SeedNode kid;
        kid.depth = n->depth - 1;
        m->writeObjectField(9, NODE_ID, &kid);
        m->writeContainerField(10, NODE_LIST_ID, &kid);
    }
    m->writeOpaqueObjectField(11, NODE_ID, "op", 2);
    return 0;
}

// The object passed for a list is simply a node, written twice. No list type is needed, and a list
// holds two equal elements.
int seedListXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction != 1) return -1;
    const SeedNode* n = static_cast<const SeedNode*>(*obj);
    for (int i = 0; i < 2; i++) m->writeObject(NODE_ID, n);
    return 0;
}

void codecSeeds() {
    // Both ids must be registered before the first write, because writeObject and writeContainer
    // are given just an id and have to find the translator by it.
    MessageBase::registerObjectXlator(NODE_ID, seedNodeXlator);
    MessageBase::registerObjectXlator(NODE_LIST_ID, seedListXlator);
    SeedNode node;
    // Depth 2 gives 1 node, then 3, then 9: 13 in one object. The list seed holds two such trees,
    // 26 nodes. One level more would make 40 nodes of each tree, so seeds grow quickly with this
    // number.
    node.depth = 2;
    char* names[] = {(char*)"x", (char*)"yz", nullptr};
    // Three records: a node alone, a list alone, and a node that follows plain strings, so that
    // the decoder also meets an object that is not at the start of the payload.
    for (int kind = 0; kind < 3; kind++) {
        Message* m = new Message(1);
        if (kind == 0) m->writeObject(NODE_ID, &node);
        if (kind == 1) m->writeContainer(NODE_LIST_ID, &node);
        if (kind == 2) {
            m->writeString("text");
            m->writeStringArray(names);
            m->writeObject(NODE_ID, &node);
        }
        putRecord(framedRecord(m));
        delete m;
    }
}

// Appends the four bytes as they lie in memory, so the order is the machine's own: on a
// little-endian one 1000 becomes e8 03 00 00.
void putInt(std::string& s, int32_t v) { s.append((const char*)&v, sizeof v); }
// The length goes first and no terminator follows: "root" becomes the integer 4 and four letters,
// 8 bytes in all.
void putText(std::string& s, const char* t) {
    putInt(s, (int32_t)strlen(t));
    s += t;
}

// The credential target's input: the operation byte (op - 1), then the helper's reply.
void credSeeds() {
    std::string user(1, (char)(OP_GET_USER_BY_NAME - 1));
    // A leading 0 is followed by the record's fields. The seed for a missing user, at the end of
    // this function, leads with 1 and has nothing after it.
    putInt(user, 0);
    putInt(user, 1000);
    putInt(user, 100);
    putText(user, "alice");
    putText(user, "/home/alice");
    // The 2 counts the group ids behind it, 100 and 27; it must change with them.
    putInt(user, 2);
    putInt(user, 100);
    putInt(user, 27);
    put("fuzz_cred_reply", user);
    std::string group(1, (char)(OP_GET_GROUP_BY_ID - 1));
    putInt(group, 0);
    putInt(group, 100);
    putText(group, "users");
    put("fuzz_cred_reply", group);
    std::string host(1, (char)(OP_GET_HOST_BY_NAME - 1));
    putInt(host, 0);
    putInt(host, 0x0100007f);
    put("fuzz_cred_reply", host);
    std::string groups(1, (char)(OP_GET_ALL_GROUPS - 1));
    // This list has no count in front. A byte of 1 announces an entry and a byte of 0 ends the
    // list, so the seed reads 1, 100, "users", 1, 101, "wheel", 0.
    for (int i = 0; i < 2; i++) {
        groups += (char)1;
        putInt(groups, 100 + i);
        putText(groups, i ? "wheel" : "users");
    }
    groups += (char)0;
    put("fuzz_cred_reply", groups);
    std::string byId(1, (char)(OP_GET_GROUPS_BY_ID - 1));
    // Here a count does lead: two answers. Id 100 has status 0 and then its group id and name; id
    // 4711 has status 1 and no fields, as for a group that was not found.
    putInt(byId, 2);
    putInt(byId, 100);
    putInt(byId, 0);
    putInt(byId, 100);
    putText(byId, "users");
    putInt(byId, 4711);
    putInt(byId, 1);
    put("fuzz_cred_reply", byId);
    std::string users(1, (char)(OP_GET_ALL_USERS - 1));
    // Same marker bytes as in the list of all groups, with one entry, root, between the 1 and the
    // closing 0.
    users += (char)1;
    putInt(users, 0);
    putInt(users, 0);
    putText(users, "root");
    users += (char)0;
    put("fuzz_cred_reply", users);
    std::string missing(1, (char)(OP_GET_USER_BY_ID - 1));
    putInt(missing, 1);
    put("fuzz_cred_reply", missing);
}

void textSeeds() {
    const char* json[] = {
        "{\"a\": 1, \"b\": [true, false, null], \"c\": {\"d\": \"e\\n\\u0041\"}}",
        "[1, -2.5e3, 12345678901234, \"x\", [], {}]",
        "{\"big\": -9223372036854775808, \"f\": 0.000001}",
    };
    for (const char* j : json) put("fuzz_json", j);
    // Between them the texts have ':' and '=' as separators, a comment, leading spaces, a
    // backslash and a line with no separator. The target loads each text in both forms, so either
    // way some lines do not fit the form.
    const char* props[] = {
        "# settings\nlog_zem: DEBUG\nhourly_logs: ON\ncreds_buffer_size: 4096\n",
        "key=va\\lue\n  spaced = x\nratio=0.25\n",
        "level:TRACE\nno separator here\n",
    };
    for (const char* p : props) put("fuzz_properties", p);
    // zem: a flags byte (1: template mode), then the source; the test scripts are added by smoke.sh.
    // A ring an array also holds, dropped with its root scope.
    put("fuzz_zem", std::string("\001") + "<?JS var a = {}; a.me = a; var q = [a]; ?>");
}

// ---- the daemon's targets

using fuzzd::payloadOf;

// A type byte and the payload: the login target's input.
void putTyped(const char* target, const std::string& prefix, Message* m) {
    // The prefix is empty for the login target; the domain target has its agent or server byte
    // there, ahead of the type.
    put(target, prefix + (char)m->type + payloadOf(m));
    delete m;
}

// Records of a type byte, a 16-bit little-endian length and the payload, after a prefix.
std::string records(const std::string& prefix, std::initializer_list<Message*> ms) {
    std::string in = prefix;
    for (Message* m : ms) {
        // The length is stored low byte first: a payload of 300 bytes gives 2c 01. Two bytes reach
        // 65535, so a payload must not be longer than that.
        std::string p = payloadOf(m);
        in += (char)m->type;
        in += (char)(p.size() & 0xff);
        in += (char)(p.size() >> 8);
        in += p;
        // The messages are used up as they are joined, so one message must not stand twice in the
        // list or go into a second call.
        delete m;
    }
    return in;
}

// The bytes the native helper pipe carries for m, as the daemon and the helper frame them.
std::string pipeFrame(Message* m) {
    // NativeHelper::reply writes to a descriptor, so a temporary file catches the frame and is
    // read back from its start. If the file cannot be made or the write fails, the result is an
    // empty string; m is deleted in either case.
    std::string out;
    FILE* f = tmpfile();
    if (f && NativeHelper::reply(fileno(f), m) == 0) {
        rewind(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    }
    if (f) fclose(f);
    delete m;
    return out;
}

void loginSeeds() {
    std::string pub = fuzzd::publicKeyPem();
    // As the directory's login writes its password and sealed-password requests.
    Message* pw = new Message(2);
    // The order of fields is user, password, public key, domain. The sealed request below has no
    // password field and carries the security object at its end instead.
    pw->writeString("alice");
    pw->writeString("secret");
    pw->writeBytes(pub.size(), pub.data());
    pw->writeString(fuzzd::kDomain);
    putTyped("fuzz_login_request", "", pw);
    SecurityObject so;
    so.setPassword(fuzzd::key(), "secret");
    Message* sealed = new Message(4);
    sealed->writeString("alice");
    sealed->writeBytes(pub.size(), pub.data());
    sealed->writeString(fuzzd::kDomain);
    sealed->writeObject(OBJ_SECURITYOBJECT_ID, &so);
    putTyped("fuzz_login_request", "", sealed);
    // A principal of this server stands for a password: the login succeeds.
    Principal* server = Principal::createServerPrincipal();
    // With no server principal auth stays null and an empty text goes out in its place, so the
    // request still has all its fields. The free and the delete below accept null.
    char* auth = server ? server->asAuthString() : nullptr;
    Message* relogin = new Message(2);
    relogin->writeString("*");
    relogin->writeString(auth ? auth : "");
    relogin->writeBytes(pub.size(), pub.data());
    relogin->writeString(fuzzd::kDomain);
    putTyped("fuzz_login_request", "", relogin);
    free(auth);
    delete server;
    Message* ssh = new Message(3);
    ssh->writeString("alice");
    putTyped("fuzz_login_request", "", ssh);
}

void domainSeeds() {
    std::string pub = fuzzd::publicKeyPem();
    // The one-byte prefixes of the domain target: 1 for a request from an agent, 0 for one from
    // another domain server.
    std::string agent(1, (char)1), server(1, (char)0);
    Message* identify = Domain::makeIdentifyRequest(fuzzd::serverCert(), fuzzd::kDomain, 1, "asset-1", "5000",
                                                    "5001", "web server", pub.c_str(), fuzzd::kAgentId);
    putTyped("fuzz_domain_request", agent, identify);
    // The same from an agent that holds an older certificate of this server.
    Message* stale = Domain::makeIdentifyRequest(fuzzd::peerServerCert(), fuzzd::kDomain, 0, "asset-1",
                                                 "5000", "5001", "web server", pub.c_str(), fuzzd::kAgentId);
    putTyped("fuzz_domain_request", agent, stale);
    // Composed by hand rather than by makeIdentifyRequest: a 1 and six strings, with neither the
    // server's certificate nor an agent id. It gives the target a second layout under an identify
    // type.
    Message* old = new Message(DomainServ::REQ_IDENTIFY);
    old->writeInt32(1);
    for (const char* t : {fuzzd::kDomain, "asset-1", "5000", "5001", "web server", pub.c_str()})
        old->writeString(t);
    putTyped("fuzz_domain_request", agent, old);
    // A domain server joining without a password, and upgrading its certificate.
    Message* join = new Message(DomainServ::REQ_ADD);
    join->writeString("");
    join->writeString("");
    putTyped("fuzz_domain_request", server, join);
    Message* upgrade = new Message(DomainServ::REQ_UPGRADE);
    // Two certificates of the same kind in a row, told apart by their order alone: the peer's
    // present one first, the newer one second.
    upgrade->writeString(Qibrane::pemOf(fuzzd::peerServerCert()).c_str());
    upgrade->writeString(Qibrane::pemOf(fuzzd::newerPeerServerCert()).c_str());
    putTyped("fuzz_domain_request", server, upgrade);
}

// The directory server's input: flags (bit 0 from the domain server, bit 1 proxied), type, payload.
void putDirServ(Message* m, bool fromServer) {
    // Unlike putMessage this feeds a single target, so the payload is taken directly and no whole
    // record is stored.
    int type = m->type;
    bool proxied = type > DirProtocol::PROXY_OFFSET;
    if (proxied) type -= DirProtocol::PROXY_OFFSET;
    std::string in;
    in += (char)((fromServer ? 1 : 0) | (proxied ? 2 : 0));
    in += (char)type;
    in += payloadOf(m);
    put("fuzz_dirserv", in);
    delete m;
}

void dirServSeeds() {
    Principal p("1`alice,`alice@dom1/u,", fuzzd::kDomain, "c2lnbmF0dXJl", 3);
    DirectoryObject host("H", new Any("host-1"));
    DirNameEntry pattern("file", "name", "x");
    Any* args[] = {new Any(3), new Any("two"), nullptr};
    // The same resolve goes out twice, first with null and then with an agent id as its first
    // argument, so that both ways of addressing it have a seed.
    putDirServ(DirProtocol::resolve(nullptr, 7, &p, &host, &pattern), false);
    putDirServ(DirProtocol::resolve(fuzzd::kAgentId, 7, &p, &host, &pattern), false);
    putDirServ(DirProtocol::search(M_SEARCH, nullptr, 9, &p, &host, &pattern, "a, b"), false);
    putDirServ(DirProtocol::execute(nullptr, 3, &p, &host, "restart", args), false);
    // These five types share one composer and the same arguments, so a further request of this
    // shape needs just its type added to the list.
    for (int t : {M_GET_ATTRIBUTES, M_GET_ACL, M_LIST, M_READ_REMOTE_FILE, M_WRITE_REMOTE_FILE})
        putDirServ(DirProtocol::objectRequest(t, nullptr, 11, &p, &host), false);
    putDirServ(DirProtocol::openListener(M_OPEN_LISTENER2, nullptr, 5, &p, &host, &pattern), false);
    putDirServ(DirProtocol::searchPartialOk(nullptr, 9), false);
    putDirServ(DirProtocol::writeRemoteFileData(12, true, "ab", 2), false);
    putDirServ(DirProtocol::initiateViewerSync(nullptr, &p), false);
    putDirServ(DirProtocol::domainAttributesRequest(), false);
    SecurityObject so;
    so.setPassword(fuzzd::key(), "secret");
    putDirServ(DirProtocol::securityObjectReply(21, &so), false);
    putDirServ(DirProtocol::verifyCertReply(8, 1), false);
    for (Any** a = args; *a; a++) delete *a;

    // What only a domain server sends.
    putDirServ(DirProtocol::initiateServerSync(nullptr, fuzzd::kPeerDomain, fuzzd::kAgentId), true);
    // The strdup copies and the rule are handed to the set and not released one by one here. The
    // set is deleted once its message has been composed and stored.
    RuleSet* set = new RuleSet();
    set->groupCls = strdup("grp");
    set->groupId = strdup("g1");
    set->level = 2;
    Rule* rule = new Rule();
    rule->id = strdup("r1");
    rule->ruleClass = strdup("Cls");
    set->addRule(rule);
    RuleSet* sets[] = {set};
    putDirServ(DirProtocol::updateRuleSets(nullptr, fuzzd::kPeerDomain, fuzzd::kAgentId, 1, sets), true);
    delete set;
    putDirServ(DirProtocol::removeRuleSet(fuzzd::kPeerDomain, fuzzd::kAgentId, "grp", "g1"), true);
    putDirServ(DirProtocol::notifyUnmanaged(nullptr, fuzzd::kPeerDomain, fuzzd::kAgentId), true);
    putDirServ(DirProtocol::ack(M_EVENT_ACK, fuzzd::kPeerDomain, fuzzd::kAgentId, "guid-1"), true);
    putDirServ(DirProtocol::ack(M_CI_ACK, fuzzd::kPeerDomain, fuzzd::kAgentId, "guid-2"), true);
    QibEvent e(fuzzd::kPeerDomain, fuzzd::kAgentId, "Cls");
    putDirServ(DirProtocol::eventDispatch(&e), true);
}

void haSeeds() {
    // As the primary writes them: a directory, a file opened, written and committed, a checkpoint,
    // a pruning pass and a removal.
    Message* mkdirM = new Message(HA_MKDIR);
    mkdirM->writeString("modules");
    mkdirM->writeInt32(0755);
    // From here to the end of the function open, write, close, remove and random are messages and
    // hide the C functions of those names, so those cannot be called plainly below.
    Message* open = new Message(HA_OPEN_FILE);
    // The same -1 in the open, the write and the close ties the three to one file. The other
    // session uses 2 for its own file in the same way.
    open->writeInt64(-1);
    open->writeString("modules/a.jar");
    open->writeInt32(0644);
    // These two flags are the reverse of those in the second open below, so each of them is seen
    // both set and clear.
    open->writeBool(false);
    open->writeBool(true);
    Message* write = new Message(HA_WRITE_FILE);
    write->writeInt64(-1);
    write->writeInt32(0);
    // The length is written on its own and again with the bytes. Both say 5 here and 3 in the
    // later write; keep them equal when the data changes.
    write->writeInt32(5);
    write->writeBytes(5, "hello");
    Message* close = new Message(HA_CLOSE_FILE);
    close->writeInt64(-1);
    Message* stamp = new Message(HA_TIMESTAMP);
    stamp->writeInt64(1700000000123LL);
    Message* remove = new Message(HA_REMOVE_FILE);
    remove->writeString("modules/b.jar");
    Message* random = new Message(HA_OPEN_FILE);
    random->writeInt64(2);
    random->writeString("log.db");
    random->writeInt32(0600);
    random->writeBool(true);
    random->writeBool(false);
    Message* at = new Message(HA_WRITE_FILE);
    at->writeInt64(2);
    at->writeInt32(100);
    at->writeInt32(3);
    at->writeBytes(3, "abc");
    // The pruning message through the primary's own composer.
    Connection* idle = fuzzd::idleConnection(nullptr, CT_HA_STANDBY);
    PrimaryHaConnection* primary = new PrimaryHaConnection(idle);
    primary->composeDirectory("modules", 3, ".jar", 1);
    primary->addDirectory("a.jar");
    Message* prune = primary->pendingDirectory;
    // Taking the message out of the connection moves its ownership here: records deletes it, and
    // onLost must not find it still pending.
    primary->pendingDirectory = nullptr;
    // As when the standby goes: the connection and its listener are let go.
    primary->onLost(idle);
    // The order is that of a session. The directory comes before the file in it, and the write
    // lies between open and close. The pruning message lists a.jar, the file just written, while
    // the removal names b.jar, which this session has not made.
    put("fuzz_ha_standby", records("", {mkdirM, open, write, close, stamp, prune, remove}));
    // A session of its own, with no close: the target drops the file left open, as when a
    // connection is lost.
    put("fuzz_ha_standby", records("", {random, at}));
}

void nativePipeSeeds() {
    Principal p("1`alice,", fuzzd::kDomain, "sig", 1);
    DirectoryObject host("H", new Any("host-1"));
    DirNameEntry pattern("file", "name", "x");
    Any* args[] = {new Any(3), nullptr};
    std::string helper(1, (char)1);
    // The helper's side: requests as the daemon frames them, one and several to an input.
    std::string all = helper;
    // Composed in one go, before args[0] is deleted at the end of this half. pipeFrame deletes
    // each message in the loop below.
    std::vector<Message*> requests = {
        DirProtocol::resolve(nullptr, 7, &p, &host, &pattern),
        DirProtocol::search(M_SEARCH, nullptr, 8, &p, &host, &pattern, nullptr),
        DirProtocol::execute(nullptr, 9, &p, &host, "run", args),
        DirProtocol::objectRequest(M_GET_ATTRIBUTES, nullptr, 10, &p, &host),
        DirProtocol::objectRequest(M_GET_ACL, nullptr, 11, &p, &host),
        DirProtocol::objectRequest(M_LIST, nullptr, 12, &p, &host),
        DirProtocol::proxyRegister("Pnative"),
    };
    std::string pem = Qibrane::pemOf(fuzzd::agentCert());
    requests.push_back(DirProtocol::setSecData(pem.data(), pem.size(), nullptr, 0));
    for (Message* m : requests) {
        std::string f = pipeFrame(m);
        put("fuzz_native_pipe", helper + f);
        // The joined input has the mode byte once, at its very start, and then the bare frames one
        // after another, as a pipe would carry them.
        all += f;
    }
    put("fuzz_native_pipe", all);
    delete args[0];

    // The daemon's side: the operation, the reply type, and the reply after its request id.
    size_t idLen = 0;
    {
        // Encodes one 64-bit number to learn how many payload bytes a request id takes. The value
        // does not matter, as the encoding has a fixed size: a tag and 8 bytes, the same 9 that
        // clientRecord skips.
        Message id(1);
        id.writeInt64(0);
        idLen = payloadOf(&id).size();
    }
    // Mode byte 0 selects the daemon's side. The id is cut off because the target writes in the
    // one its call really asked under, which is why the replies below can all be made with id 0.
    // The op numbers follow the target's switch: 0 resolve, 1 search, 2 execute, 3 attributes, 4
    // ACL, 5 list.
    auto reply = [&](int op, Message* m) {
        std::string in(1, (char)0);
        in += (char)op;
        in += (char)m->type;
        in += payloadOf(m).substr(idLen);
        put("fuzz_native_pipe", in);
        delete m;
    };
    reply(0, DirProtocol::resolveReply(0, &host));
    DirectoryEnumeration found;
    Attributes* attrs = new Attributes();
    attrs->setAttribute("size", 10);
    found.append(new DirNameEntry("file", "name", "a"), attrs, new Acl("u:r"));
    reply(1, DirProtocol::searchReply(0, &found));
    FutureResult* r = new FutureResult(nullptr);
    r->value = new Any("done");
    r->makeComplete();
    reply(2, DirProtocol::executeReply(0, r));
    // The reply is composed from r, so r may go only after that call.
    FutureResult::destroy(r);
    Attributes a;
    a.setAttribute("name", "a");
    reply(3, DirProtocol::attributesReply(0, &a));
    Acl acl("u:rw");
    reply(4, DirProtocol::aclReply(0, &acl));
    ClassEnumeration classes;
    reply(5, DirProtocol::listReply(0, &classes));
    // Operation 0 again, this time failing, so the resolve call has a seed for a good answer and
    // one for an error.
    reply(0, DirProtocol::errorReply(M_ERROR_REPLY, 0, 15));
    // An event the helper raises, as raw pipe bytes.
    QibEvent e(fuzzd::kDomain, "asset-1", "Cls");
    // Mode 2 sends the bytes as they are. The 0 makes the daemon ask a resolve, and there is no
    // reply type byte: the frame starts right after the operation. An event does not answer the
    // resolve, so that call ends when the target marks the helper dead.
    put("fuzz_native_pipe", std::string(1, (char)2) + (char)0 + pipeFrame(DirProtocol::eventDispatch(&e)));
}

void lpcSeeds() {
    std::string pem = Qibrane::pemOf(fuzzd::agentCert());
    // As the child asks and hands over, once registered.
    auto validate = [&](const char* domain) {
        Message* m = new Message(LPC_VALIDATE);
        m->writeInt64(5);
        m->writeString(domain);
        m->writeBytes(pem.size(), pem.data());
        return m;
    };
    ControlPointFile* files = new ControlPointFile("pkg.tar", "/opt/app", "pkg.tar");
    ControlPointRecord rec(2, "0000000a0001", "k1", "app", 7, 9, 1700000000L, files);
    Message* cp = new Message(LPC_CONTROL_POINT);
    // The same record is written into both messages; the saving one puts a request id, 6, in front
    // of it.
    cp->writeObject(OBJ_CONTROLPOINT_RECORD_ID, &rec);
    Message* save = new Message(LPC_SAVE_CONTROL_POINT);
    save->writeInt64(6);
    save->writeObject(OBJ_CONTROLPOINT_RECORD_ID, &rec);
    std::string bound(1, (char)1);
    // The two domains take different ways in the target: questions about the peer domain wait for
    // a server that is not connected, while the other is the daemon's own domain. The leading 1
    // marks the child as registered, without which the first request would end the session.
    put("fuzz_lpc", records(bound, {validate(fuzzd::kPeerDomain), validate(fuzzd::kDomain), cp, save}));
    Message* reg = new Message(LPC_REGISTER);
    reg->writeString("0123456789abcdef");
    // The target stops reading after a registration, so this one gets an input of its own; records
    // placed after it would not be read.
    put("fuzz_lpc", records(std::string(1, (char)0), {reg}));
}

void fileSeeds() {
    ControlPointFile* files = new ControlPointFile("pkg.tar", "/opt/app", "pkg.tar");
    // A name with a comma and a percent sign beside the plain pkg.tar, so the seed shows how
    // controlPointText writes such characters.
    files->next = new ControlPointFile("b,c%", "/opt/b", "b,c%");
    ControlPointRecord one(2, "0000000a0001", "k1", "app", 7, 9, 1700000000L, files);
    // The contrast to the first record: no files at all and zeros where that one has 7 and 9.
    ControlPointRecord two(1, "0000000b0002", "k2", "app", 0, 0, 1700000100L, nullptr);
    char* t1 = controlPointText(&one);
    char* t2 = controlPointText(&two);
    // The first byte tells the target which kind of file follows: 0 goes before control-point text
    // and 1, below, before a line with a single number.
    put("fuzz_daemon_files", std::string(1, (char)0) + t1 + t2);
    free(t1);
    free(t2);
    put("fuzz_daemon_files", std::string(1, (char)1) + "1700000000123\n");
}

// The file of known pairs after a few right logins, loaded at its save time and a day later.
void knownSeeds() {
    // Starts from an empty table, so that the text holds just the three pairs recorded here; the
    // second reset leaves none of them behind for the seeds that follow.
    LoginLimit::reset();
    LoginLimit::record("127.0.0.1", "qibt_u1", true);
    LoginLimit::record("10.1.2.3", "root", true);
    LoginLimit::record("requester alice of dom1", "alice", true);
    const long long wall = 1700000000123LL;
    std::string text = LoginLimit::knownText(wall);
    LoginLimit::reset();
    // The text is the same in both seeds and only the load clock differs. The second is
    // 1700086399123, one second short of a full day after the save.
    for (long long at : {wall, wall + 86400000LL - 1000}) {
        // The eight bytes of the clock go in as they lie in memory, because the target copies them
        // straight back into a long long.
        std::string clock((const char*)&at, sizeof at);
        put("fuzz_known_logins", clock + text);
    }
}

void daemonSeeds() {
    // Comes before the groups below, which rely on the daemon's identity: loginSeeds, for one,
    // asks for a principal of this server.
    fuzzd::daemon();
    knownSeeds();
    loginSeeds();
    domainSeeds();
    dirServSeeds();
    haSeeds();
    nativePipeSeeds();
    lpcSeeds();
    fileSeeds();
}

}  // namespace

// The client replies target: records of a link (bit 0), a type, a waiting request's index and a
// payload that follows the request id; a first byte with bit 7 completes a link.
std::string clientRecord(int link, Message* m, int waitingIndex, bool withId = true) {
    std::string framed = framedRecord(m);
    int type = m->type;
    delete m;
    // What follows the header, and the request id (a tag and 8 bytes) unless the record carries it.
    size_t skip = withId ? 18 : 9;
    std::string rest = framed.size() > skip ? framed.substr(skip) : std::string();
    // A length byte of 0xff starts a repeated payload.
    if (rest.size() > 254) rest.resize(254);
    std::string r;
    // Bit 0 is the link and 0x40 marks a payload that keeps all its fields, so an alert on link 1
    // starts with 0x41. Bit 7 must stay clear, or the byte would complete a link instead.
    r += (char)(link | (withId ? 0 : 0x40));
    r += (char)type;
    r += (char)waitingIndex;
    r += (char)rest.size();
    return r + rest;
}

void clientReplySeeds() {
    const std::string complete0(1, (char)0x80), complete1(1, (char)0x81);
    DirectoryObject* o = new DirectoryObject("k", new Any("v"));
    Attributes a;
    a.setAttribute("os", "x");
    Acl acl("owner,group,rw");
    ClassEnumeration classes;
    classes.append("host");
    DirectoryEnumeration results;
    results.append(new DirNameEntry("entry", "name", "e0"), new Attributes(), nullptr);
    // Waiting requests by index: 0..6 on the host's link, 7..13 on the agent's, in the order resolve,
    // search, attributes, ACL, list, read, forwarded.
    struct Reply {
        int index;
        Message* m;
    };
    // The request id 1 in these replies is a filler: clientRecord cuts it out, and the index
    // decides which request is answered.
    std::vector<Reply> replies = {
        {0, DirProtocol::resolveReply(1, o)},
        {1, DirProtocol::searchReply(1, &results)},
        {2, DirProtocol::attributesReply(1, &a)},
        {3, DirProtocol::aclReply(1, &acl)},
        {4, DirProtocol::listReply(1, &classes)},
        {5, DirProtocol::readRemoteFileReply(1, 3)},
        {6, DirProtocol::errorReply(M_ERROR_REPLY, 1, 17)},
    };
    std::string right, wrong, early, agent;
    for (size_t i = 0; i < replies.size(); i++) {
        Message* m = replies[i].m;
        int type = m->type;
        // Taken before clientRecord deletes m, because the two copies below are rebuilt from these
        // bytes.
        std::string framed = framedRecord(m);
        right += clientRecord(0, m, replies[i].index);
        // The same reply to the next kind of request, and to the other link's request of its kind.
        Message* copy = new Message(type);
        copy->appendBytes(framed.data() + 9, framed.size() - 9);
        // The remainder wraps the last kind round to the first: the error reply of index 6 goes to
        // request 0.
        wrong += clientRecord(0, copy, (replies[i].index + 1) % 7);
        Message* again = new Message(type);
        again->appendBytes(framed.data() + 9, framed.size() - 9);
        // Adding 7 reaches the same kind on the agent's link: the resolve reply of index 0 answers
        // request 7.
        early += clientRecord(1, again, replies[i].index + 7);
    }
    int err = 0;
    Alert alert(nullptr, DirName::createFromString("/host:name=h1", &err), false);
    agent += clientRecord(1, DirProtocol::alertUpdate(&alert), 0x80, false);
    agent += clientRecord(1, DirProtocol::alertClear("a-1"), 0x80, false);
    put("fuzz_client_replies", complete0 + right);
    put("fuzz_client_replies", complete0 + wrong);
    // The agent's replies come once before either link is complete and once more after both are,
    // so one input covers both states of the link.
    put("fuzz_client_replies", early + complete0 + complete1 + early);
    put("fuzz_client_replies", agent + complete1 + agent);
    Attributes domain;
    domain.setAttribute("ftPort", "14001");
    put("fuzz_client_replies",
        complete0 + clientRecord(0, DirProtocol::domainAttributes(&domain), 0x80, false) + right);
    // Messages the client answers while its server stops reading (0x82): item updates and events of
    // the synced link, certificate checks; repeated past the link's share.
    {
        const std::string stop0(1, (char)0x82);
        QibEvent e("dom", "asset-1", "test");
        CiUpdate u("guid-1", 0, "asset-1", "dom");
        // The certificate check has its id 5 cut out by clientRecord, and the index 0x85, which is
        // 0x80 + 5, gives it back. The update and the event keep their payloads whole and name no
        // waiting request.
        std::string answered = clientRecord(0, DirProtocol::ciUpdate(&u), 0x80, false) +
                               clientRecord(0, DirProtocol::eventDispatch(&e), 0x80, false) +
                               clientRecord(0, DirProtocol::verifyCert(5, "x", 1), 0x85);
        std::string many;
        // Eight rounds of three messages make 24 after the server stops reading, against the
        // single round sent before it.
        for (int i = 0; i < 8; i++) many += answered;
        put("fuzz_client_replies", complete0 + answered + stop0 + many);
    }
    // A wide value near the length cap: the reply to execute 7 whose array's first element repeats.
    {
        AnyArray* arr = new AnyArray();
        arr->append(new Any());
        FutureResult r(nullptr);
        r.value = new Any(arr);
        r.complete = true;
        Message* reply = DirProtocol::executeReply(7, &r);
        std::string rest = framedRecord(reply).substr(18);
        delete reply;
        // Encodes a null value alone as field 2, to learn which bytes the array's element takes up
        // inside the reply. The search below then finds them without knowing the encoding.
        Message one(1);
        Any null;
        one.writeObjectField(2, OBJ_ANY_ID, &null);
        std::string unit;
        for (MesgBuffer* b = one.frameForSend(); b; b = b->next) unit.append((const char*)b->data, b->used);
        unit = unit.substr(9);
        size_t at = rest.find(unit);
        // The offset, the unit's size and the size of the tail each have one byte in the record.
        // If the unit is not found or one of the three would not fit, no seed is written.
        if (at != std::string::npos && at < 256 && unit.size() < 256 &&
            rest.size() - at - unit.size() < 256) {
            std::string r2;
            r2 += (char)0;
            r2 += (char)M_EXECUTE_REPLY;
            r2 += (char)(0x80 + 7);
            r2 += (char)0xff;
            r2 += (char)at;
            r2 += (char)unit.size();
            // The count is stored high byte first: 01 00 is 256, and 256 x 64 makes 16384 copies
            // of the unit out of a short input.
            r2 += (char)0x01;  // 256 x 64 repeats
            r2 += (char)0x00;
            r2 += (char)(rest.size() - at - unit.size());
            // Joined again, the three pieces are simply rest; the sizes above mark where to cut
            // it. With 30 bytes, a unit of 5 at offset 20 leaves a tail of 5.
            r2 += rest.substr(0, at) + unit + rest.substr(at + unit.size());
            put("fuzz_client_replies", complete0 + r2);
        }
    }
    delete o;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    root = argv[1];
    // Makes the last part of the path alone, so the parent of DIR must exist. A DIR that is
    // already there is used as it is.
    mkdir(root.c_str(), 0755);
    setLog("/dev/null");
    // Runs before the first group of seeds, as those are composed with the directory's own
    // messages and objects.
    Directory::init();
    dirSeeds();
    clientReplySeeds();
    credSeeds();
    textSeeds();
    daemonSeeds();
    // Last: it registers translators of its own.
    codecSeeds();
    return 0;
}
