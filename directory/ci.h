// Configuration items that agents report about their host, and the batches they travel in.
#ifndef QIB_DIRECTORY_CI_H
#define QIB_DIRECTORY_CI_H

#include <stddef.h>

#include "runtime/translatable.h"

class Attributes;
class MessageBase;

enum { OBJ_CI_ID = 4881, OBJ_CIUPDATE_ID = 4882, OBJ_CIUPDATE_LIST_ID = 4883 };

class Ci : public Translatable {
public:
    Ci(const char* guid, const char* ciClass, const char* ciKey, Attributes* attributes);
    Ci(const Ci& other);
    ~Ci() override;
    // Class, key and attributes; the guid is not compared.
    bool operator==(const Ci& other) const;
    int getObjectID() const override { return OBJ_CI_ID; }
    char* toString(Parser* p) override;

    char* guid;
    char* ciClass;
    char* ciKey;
    Attributes* attributes;
};

class CiUpdateIterator;

class CiUpdate : public Translatable {
public:
    // One list node; owns its item.
    class Entry : public Translatable {
    public:
        explicit Entry(Ci* c) : ci(c), next(NULL) {}
        ~Entry() override { delete ci; }
        Ci* ci;
        Entry* next;
    };

    CiUpdate(const char* guid, int batchType, const char* asset, const char* domain);
    CiUpdate(const CiUpdate& other);
    ~CiUpdate() override;
    virtual int getObjetID() const { return OBJ_CIUPDATE_ID; }
    // Puts the item at the front, taking ownership.
    void add(Ci* ci);
    // Items pairwise equal in list order; guid, batch type, asset and domain are not compared.
    bool operator==(const CiUpdate& other) const;
    int count() const;
    char* toString(Parser* p) override;

    // A new cursor on the first item; free it with freeIterator.
    CiUpdateIterator* createIterator() const;
    static void freeIterator(CiUpdateIterator* it);

    char* guid;
    int batchType;
    char* asset;
    char* domain;
    Entry* items;
};

// A cursor over the items of an update; the update must outlive it.
class CiUpdateIterator {
public:
    explicit CiUpdateIterator(const CiUpdate::Entry* first) : cur(first) {}
    // The current item (the update keeps it), then a step forward; NULL at the end.
    Ci* next() {
        if (!cur) return NULL;
        Ci* c = cur->ci;
        cur = cur->next;
        return c;
    }

private:
    const CiUpdate::Entry* cur;
};

int CiXlator(MessageBase* m, Translatable** obj, int direction);
int CiUpdateXlator(MessageBase* m, Translatable** obj, int direction);
int CiUpdateListXlator(MessageBase* m, Translatable** obj, int direction);

#endif
