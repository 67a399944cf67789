// Decodes an arbitrary payload through registered translators: nested objects, containers,
// every field reader, opaque copies and skipping.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/translatable.h"

namespace {

enum { NODE_ID = 100, NODE_LIST_ID = 101 };

struct Node : Translatable {
    std::vector<Translatable*> kids;
    ~Node() override {
        for (Translatable* k : kids) delete k;
    }
};

int nodeXlator(MessageBase* m, Translatable** obj, int dir) {
    if (dir == 1) return 0;
    Node* n = new Node();
    bool b;
    int i;
    long long l;
    float f;
    double d;
    char* s;
    char** a;
    size_t len;
    char* bytes;
    // Each reader over its own field; failures are recovered so that every reader runs.
    m->readBoolField(1, b), m->recover();
    m->readInt32Field(2, i), m->recover();
    m->readInt64Field(3, l), m->recover();
    m->readFloatField(4, f), m->recover();
    m->readDoubleField(5, d), m->recover();
    s = nullptr, m->readStringField(6, s), MessageBase::freeString(s), m->recover();
    a = nullptr, m->readStringArrayField(7, a), MessageBase::freeStringArray(a), m->recover();
    bytes = nullptr, m->readBytesField(8, len, bytes), MessageBase::freeBytes(bytes), m->recover();
    Translatable* t = nullptr;
    if (m->readObjectField(9, NODE_ID, &t) == 0 && t) n->kids.push_back(t);
    m->recover();
    t = nullptr;
    if (m->readContainerField(10, NODE_LIST_ID, &t) == 0 && t) n->kids.push_back(t);
    m->recover();
    char* op = nullptr;
    int id;
    if (m->readOpaqueObjectField(11, &id, &op, &len) == 0) MessageBase::freeOpaqueObjectBuffer(op);
    m->recover();
    *obj = n;
    return 0;
}

int nodeListXlator(MessageBase* m, Translatable** obj, int dir) {
    if (dir == 1) return 0;
    Node* n = new Node();
    while (m->hasNext()) {
        Translatable* t = nullptr;
        if (m->readObject(NODE_ID, &t) != 0) {
            delete n;
            *obj = nullptr;
            return -1;
        }
        if (t) n->kids.push_back(t);
    }
    *obj = n;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (setLog("/dev/null"), MessageBase::registerObjectXlator(NODE_ID, nodeXlator),
                        MessageBase::registerObjectXlator(NODE_LIST_ID, nodeListXlator), true);
    (void)init;
    Message m((const char*)data, size);
    for (int step = 0; step < 64 && m.hasNext(); step++) {
        Translatable* t = nullptr;
        int r1 = m.readObject(NODE_ID, &t);
        delete t;
        if (r1 == 0) continue;
        m.recover();
        t = nullptr;
        if (m.readContainer(NODE_LIST_ID, &t) == 0) {
            delete t;
            continue;
        }
        delete t;
        m.recover();
        char* s = nullptr;
        char** a = nullptr;
        size_t len;
        if (m.readString(s) == 0 || (m.recover(), m.readStringArray(a)) == 0 ||
            (m.recover(), m.readBytes(len, s)) == 0) {
            MessageBase::freeString(s);
            MessageBase::freeStringArray(a);
            continue;
        }
        MessageBase::freeString(s);
        MessageBase::freeStringArray(a);
        m.recover();
        if (m.skipToCmd() == 0) {
            int c;
            m.readCmd(c);
            continue;
        }
        break;
    }
    return 0;
}
