// Small objects and translators shared by the codec tests.
#ifndef QIB_RUNTIME_TESTS_CODEC_FIXTURE_H
#define QIB_RUNTIME_TESTS_CODEC_FIXTURE_H

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtime/message.h"
#include "runtime/translatable.h"

// Gives codec tests a small object tree and the translators that carry it through a message.
// registerTestXlators ties each id to its translator. With direction 1 a translator writes from
// *obj; otherwise it builds a new object and stores it there, and a failed read returns -1 with
// *obj null. Each object owns what it points to, so deleting the root frees the tree.
enum { POINT_ID = 9100, POINT_LIST_ID = 9101, FAILING_ID = 9102 };

struct Point : Translatable {
    int x = 0;
    std::string name;
    Point* child = nullptr;
    // Deletes the whole chain of children, so a child must come from new and have one parent.
    ~Point() override { delete child; }
    int getObjectID() const override { return POINT_ID; }
};

struct PointList : Translatable {
    std::vector<Point*> items;
    ~PointList() override {
        for (Point* p : items) delete p;
    }
};

inline int pointXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const Point* p = static_cast<const Point*>(*obj);
        m->writeInt32Field(1, p->x);
        m->writeStringField(2, p->name.c_str());
        if (p->child) m->writeObjectField(3, POINT_ID, p->child);
        return 0;
    }
    Point* p = new Point();
    char* s = nullptr;
    if (m->readInt32Field(1, p->x) != 0 || m->readStringField(2, s) != 0) {
        MessageBase::freeString(s);
        delete p;
        *obj = nullptr;
        return -1;
    }
    p->name = s ? s : "";
    MessageBase::freeString(s);
    Translatable* c = nullptr;
    // Field 3 is written only for a non-null child, so its absence is valid and leaves child null.
    if (m->findField(3)) {
        if (m->readObjectField(3, POINT_ID, &c) != 0) {
            delete p;
            *obj = nullptr;
            return -1;
        }
        p->child = static_cast<Point*>(c);
    } else {
        m->recover();
    }
    *obj = p;
    return 0;
}

inline int pointListXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const PointList* l = static_cast<const PointList*>(*obj);
        for (Point* p : l->items) m->writeObject(POINT_ID, p);
        return 0;
    }
    PointList* l = new PointList();
    // No count is written, so the list takes every object left in the message.
    while (m->hasNext()) {
        Translatable* t = nullptr;
        if (m->readObject(POINT_ID, &t) != 0) {
            // Also frees the points already read: if the third fails, the first two go with the
            // list.
            delete l;
            *obj = nullptr;
            return -1;
        }
        l->items.push_back(static_cast<Point*>(t));
    }
    *obj = l;
    return 0;
}

inline int failingXlator(MessageBase*, Translatable** obj, int) {
    *obj = nullptr;
    return -1;
}

inline void registerTestXlators() {
    MessageBase::registerObjectXlator(POINT_ID, pointXlator);
    MessageBase::registerObjectXlator(POINT_LIST_ID, pointListXlator);
    MessageBase::registerObjectXlator(FAILING_ID, failingXlator);
}

// The payload bytes of a message built for sending (header dropped).
inline std::vector<unsigned char> payloadOf(Message& m) {
    std::vector<unsigned char> out;
    MesgBuffer* b = m.frameForSend();
    size_t skip = 9;
    for (; b; b = b->next) {
        for (size_t i = 0; i < b->used; i++) {
            // The count carries over between buffers: with 6 and 10 bytes used, it drops 6, then
            // 3, and returns 7.
            if (skip) {
                skip--;
                continue;
            }
            out.push_back((unsigned char)b->data[i]);
        }
    }
    return out;
}

#endif
