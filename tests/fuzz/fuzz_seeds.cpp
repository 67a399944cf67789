// fuzz_seeds DIR: writes small well-formed inputs for the fuzz targets into DIR/<target>/, so a short
// run starts from messages and files that the decoders accept and mutates from there.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/dirprotocol.h"
#include "directory/enumeration.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/unix_creds.h"
#include "zem/any.h"

namespace {

std::string root;
int counter = 0;

void put(const char* target, const std::string& bytes) {
    std::string dir = root + "/" + target;
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/seed-" + std::to_string(counter++);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == NULL) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// The directory target's input: flags (bit 0 client side, bit 1 proxied), type byte, payload.
void putMessage(Message* m, bool clientSide) {
    std::string framed;
    for (MesgBuffer* b = m->frameForSend(); b; b = b->next) framed.append((const char*)b->data, b->used);
    int type = m->type;
    bool proxied = type > DirProtocol::PROXY_OFFSET;
    if (proxied) type -= DirProtocol::PROXY_OFFSET;
    std::string in;
    in += (char)((clientSide ? 1 : 0) | (proxied ? 2 : 0));
    in += (char)type;
    in += framed.substr(9);
    put("fuzz_dir_protocol", in);
    delete m;
}

void dirSeeds() {
    DirectoryObject host("H", new Any("host-1"));
    DirNameEntry pattern("file", "name", "x");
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

void putInt(std::string& s, int32_t v) { s.append((const char*)&v, sizeof v); }
void putText(std::string& s, const char* t) {
    putInt(s, (int32_t)strlen(t));
    s += t;
}

// The credential target's input: the operation byte (op - 1), then the helper's reply.
void credSeeds() {
    std::string user(1, (char)(OP_GET_USER_BY_NAME - 1));
    putInt(user, 0);
    putInt(user, 1000);
    putInt(user, 100);
    putText(user, "alice");
    putText(user, "/home/alice");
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
    for (int i = 0; i < 2; i++) {
        groups += (char)1;
        putInt(groups, 100 + i);
        putText(groups, i ? "wheel" : "users");
    }
    groups += (char)0;
    put("fuzz_cred_reply", groups);
    std::string users(1, (char)(OP_GET_ALL_USERS - 1));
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
    const char* props[] = {
        "# settings\nlog_zem: DEBUG\nhourly_logs: ON\ncreds_buffer_size: 4096\n",
        "key=va\\lue\n  spaced = x\nratio=0.25\n",
        "level:TRACE\nno separator here\n",
    };
    for (const char* p : props) put("fuzz_properties", p);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    root = argv[1];
    mkdir(root.c_str(), 0755);
    setLog("/dev/null");
    Directory::init();
    dirSeeds();
    credSeeds();
    textSeeds();
    return 0;
}
