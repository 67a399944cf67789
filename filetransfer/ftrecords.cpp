// The records that carry a transfer job: the job (2109) with its transactions (2101, list 2108),
// their owner, group and mode entries (2102-2104, lists 2105-2107), their path filters (2112,
// list 2111) and the status record (2110).
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "directory/asset.h"
#include "directory/principal.h"
#include "filetransfer/filecopy.h"
#include "filetransfer/ft.h"
#include "filetransfer/qfs.h"
#include "runtime/mesg.h"

namespace {

// Numbers under which ftClientInit registers the translators. A list id and its element id are
// separate registrations: the list translator loops and hands each element to the codec under the
// element's id.
enum {
    ID_TRANSACTION = 2101,
    ID_OWNER = 2102,
    ID_GROUP = 2103,
    ID_MODE = 2104,
    ID_OWNER_LIST = 2105,
    ID_GROUP_LIST = 2106,
    ID_MODE_LIST = 2107,
    ID_TRANSACTION_LIST = 2108,
    ID_FT = 2109,
    ID_STATUS = 2110,
    ID_FILTER_LIST = 2111,
    ID_FILTER = 2112,
};

// Copies with malloc'd storage, which the destructors and free functions below release with free.
// Null stays null, so an absent string remains distinct from an empty one.
char* dup(const char* s) { return s ? strdup(s) : nullptr; }

// One owner, group or mode entry, or one filter, as an object of the codec. The holder never owns
// what it points at on the write side; on the read side the reader takes the entry out.
struct XactItem : Translatable {
    // The destructor frees the whole chain that starts here, not just one entry. Code that lends
    // or hands on an entry must set x to null before the item dies.
    FtTransaction::Xact* x = nullptr;
    ~XactItem() override { FtTransaction::freeXacts(x); }
};
// Same ownership rule as XactItem, for filter entries.
struct FilterItem : Translatable {
    FtTransaction::FilterEntry* f = nullptr;
    ~FilterItem() override { FtTransaction::freeFilters(f); }
};

// Field readers: 0 read, 1 missing (the message's error cleared), -1 present but unreadable.
template <typename Fn>
int optional(MessageBase* m, int n, Fn read) {
    // A failed lookup leaves an error on the message that would make later reads fail, so it is
    // cleared before reporting the field as missing. The target then keeps the value it had, which
    // is how defaults survive.
    if (m->findField(n) == nullptr) {
        m->recover();
        return 1;
    }
    return read() == 0 ? 0 : -1;
}

// Replaces out only after a successful read, so on failure the caller still owns the old string.
// On success the old string is freed, which requires out to be null or heap storage beforehand.
int readText(MessageBase* m, int n, char*& out) {
    char* s = nullptr;
    if (m->readStringField(n, s) != 0) {
        MessageBase::freeString(s);
        return -1;
    }
    free(out);
    out = s;
    return 0;
}

// Owner, group and mode entries share one layout: field 1 is the pattern, and field 2 is a number
// for a mode but a string for an owner or group. The reader must therefore know the kind
// beforehand; it is not written.
int xactWrite(MessageBase* m, Translatable* obj, bool isMode) {
    const FtTransaction::Xact* x = static_cast<XactItem*>(obj)->x;
    m->writeStringField(1, x->pattern);
    if (isMode)
        m->writeInt32Field(2, x->mode);
    else
        m->writeStringField(2, x->name);
    return 0;
}

int xactRead(MessageBase* m, Translatable** obj, int kind) {
    *obj = nullptr;
    // Zeroed memory matters here: after a failed read freeXacts walks next and frees both strings,
    // so fields not yet read must be null.
    FtTransaction::Xact* x = (FtTransaction::Xact*)calloc(1, sizeof(FtTransaction::Xact));
    x->kind = kind;
    int rc = readText(m, 1, x->pattern);
    // Kind 3 is a mode entry, whose field 2 is an integer; kinds 1 and 2 carry a name there.
    if (rc == 0) rc = kind == 3 ? m->readInt32Field(2, x->mode) : readText(m, 2, x->name);
    if (rc != 0) {
        FtTransaction::freeXacts(x);
        return -1;
    }
    XactItem* item = new XactItem();
    item->x = x;
    *obj = item;
    return 0;
}

// Returns the list head by reference, so callers can walk the list, replace it or take the head's
// address for appending. An id other than the owner or group list selects modes.
FtTransaction::Xact*& listOf(FtTransaction* t, int listId) {
    return listId == ID_OWNER_LIST ? t->owners : listId == ID_GROUP_LIST ? t->groups : t->modes;
}

// Lists 2105-2107: written from the transaction that holds them; read into a new transaction that
// holds only that list, which the transaction reader takes over.
int xactListXlator(MessageBase* m, Translatable** obj, int direction, int listId, int elementId, int kind) {
    if (direction == 1) {
        FtTransaction* t = static_cast<FtTransaction*>(*obj);
        for (FtTransaction::Xact* x = listOf(t, listId); x; x = x->next) {
            // The item on the stack only borrows the entry. Without the reset after the write, its
            // destructor would free this entry and the ones after it while the transaction still
            // points at them.
            XactItem item;
            item.x = x;
            m->writeObject(elementId, &item);
            item.x = nullptr;
        }
        return 0;
    }
    *obj = nullptr;
    FtTransaction* holder = new FtTransaction();
    // tail points at the link to fill next: first the list head, then the next field of the last
    // entry. Appending this way keeps the entries in the order they were written.
    FtTransaction::Xact** tail = &listOf(holder, listId);
    while (m->hasNext()) {
        Translatable* t = nullptr;
        // Entries already linked belong to holder, so deleting it releases them along with the
        // partial result.
        if (m->readObject(elementId, &t) != 0 || !t) {
            delete t;
            delete holder;
            return -1;
        }
        XactItem* item = static_cast<XactItem*>(t);
        item->x->kind = kind;
        *tail = item->x;
        // This address lies inside the entry, not inside the item, so it stays valid once the item
        // is deleted. The item must let go of the entry first, or the delete would free what was
        // just linked.
        tail = &item->x->next;
        item->x = nullptr;
        delete item;
    }
    *obj = holder;
    return 0;
}

// Moves one list out of the temporary transaction that xactListXlator builds. A missing field
// fails here, unlike one read through optional, so a transaction record must contain all three
// lists even when they are empty.
int readXactList(MessageBase* m, int n, int listId, FtTransaction* into) {
    Translatable* list = nullptr;
    if (m->readContainerField(n, listId, &list) != 0 || !list) {
        delete list;
        return -1;
    }
    FtTransaction* holder = static_cast<FtTransaction*>(list);
    FtTransaction::freeXacts(listOf(into, listId));
    listOf(into, listId) = listOf(holder, listId);
    // Ownership has passed to into; left set, the holder's destructor would free the list a second
    // time.
    listOf(holder, listId) = nullptr;
    delete holder;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- FtTransaction basics

FtTransaction::FtTransaction()
    : src(nullptr),
      dest(nullptr),
      level(0),
      preserveOwner(false),
      targetName(nullptr),
      modes(nullptr),
      owners(nullptr),
      groups(nullptr),
      modifiedOnly(false),
      deleteMissing(false),
      contents(false),
      createDest(false),
      carried13(false),
      indexName(nullptr),
      bandwidth(0),
      bandwidthUnit(0),
      filters(nullptr),
      copyLinks(false),
      linksInTree(false),
      linksSameFs(false),
      allowChanges(false),
      move(false),
      noBackups(false),
      algorithm(0),
      md5Index(false),
      verify(false),
      currentLevel(0),
      verifyList(nullptr),
      entryWhole(false),
      next(nullptr) {}

// Delegating first gives the other members their defaults. Both strings are copied, so the caller
// keeps its own.
FtTransaction::FtTransaction(const char* s, const char* d) : FtTransaction() {
    src = dup(s);
    dest = dup(d);
}

// Releases what this transaction owns but does not follow next: whoever holds a chain of
// transactions has to delete each one.
FtTransaction::~FtTransaction() {
    free(src);
    free(dest);
    free(targetName);
    free(indexName);
    freeXacts(modes);
    freeXacts(owners);
    freeXacts(groups);
    freeFilters(filters);
    freeVerifyList();
}

// Frees a whole chain and accepts null. The next pointer is read before its entry is freed, and a
// mode entry's null name is harmless to free.
void FtTransaction::freeXacts(Xact* x) {
    while (x) {
        Xact* n = x->next;
        free(x->pattern);
        free(x->name);
        free(x);
        x = n;
    }
}

void FtTransaction::freeFilters(FilterEntry* f) {
    while (f) {
        FilterEntry* n = f->next;
        free(f->pattern);
        free(f);
        f = n;
    }
}

// Advances the member itself, so the list ends up null and the call can be repeated or the list
// filled again.
void FtTransaction::freeVerifyList() {
    while (verifyList) {
        VerifyEntry* n = verifyList->next;
        free(verifyList->path);
        free(verifyList->relative);
        free(verifyList);
        verifyList = n;
    }
}

// Prepends, so the entry added last comes first: setting an owner for pattern a and then for
// pattern b leaves b before a. Writing and reading the list keep that order.
static void pushXact(FtTransaction::Xact*& head, int kind, const char* pattern, const char* name, int mode) {
    FtTransaction::Xact* x = (FtTransaction::Xact*)calloc(1, sizeof(FtTransaction::Xact));
    x->kind = kind;
    x->pattern = dup(pattern);
    x->name = dup(name);
    x->mode = mode;
    x->next = head;
    head = x;
}

void FtTransaction::setOwner(const char* pattern, const char* name) { pushXact(owners, 1, pattern, name, 0); }
void FtTransaction::setGroup(const char* pattern, const char* name) { pushXact(groups, 2, pattern, name, 0); }
void FtTransaction::setMode(const char* pattern, int mode) { pushXact(modes, 3, pattern, nullptr, mode); }

void FtTransaction::addFilter(int type, const char* pattern) {
    FilterEntry* f = (FilterEntry*)calloc(1, sizeof(FilterEntry));
    f->type = type;
    f->pattern = dup(pattern);
    // Filters are appended, unlike the owner, group and mode entries, so they stay in the order
    // they were added.
    FilterEntry** tail = &filters;
    while (*tail) tail = &(*tail)->next;
    *tail = f;
}

// The numbers in the member names are the field numbers in the status record. Texts start as null
// because readText frees the old value, and because a partly read record is deleted on failure.
FtStatus::FtStatus()
    : flag1(false),
      flag2(false),
      text3(nullptr),
      text4(nullptr),
      text5(nullptr),
      text6(nullptr),
      text7(nullptr),
      value8(0),
      value9(0),
      value10(0),
      value11(0),
      text12(nullptr) {}

FtStatus::~FtStatus() {
    free(text3);
    free(text4);
    free(text5);
    free(text6);
    free(text7);
    free(text12);
}

// ---------------------------------------------------------------- translators

int FtXactXlatorU(MessageBase* m, Translatable** obj, int direction) {
    // Direction 1 writes *obj and any other value reads a new object into it. The last argument of
    // xactRead is the kind stored in the entry: 1 owner, 2 group, 3 mode.
    return direction == 1 ? xactWrite(m, *obj, false) : xactRead(m, obj, 1);
}
int FtXactXlatorG(MessageBase* m, Translatable** obj, int direction) {
    return direction == 1 ? xactWrite(m, *obj, false) : xactRead(m, obj, 2);
}
int FtXactXlatorM(MessageBase* m, Translatable** obj, int direction) {
    return direction == 1 ? xactWrite(m, *obj, true) : xactRead(m, obj, 3);
}
// When writing, *obj is the whole transaction rather than a list object, because xactListXlator
// casts it and picks the list by id. Passing anything else here would be a wrong cast.
int FtXactLXlatorU(MessageBase* m, Translatable** obj, int direction) {
    return xactListXlator(m, obj, direction, ID_OWNER_LIST, ID_OWNER, 1);
}
int FtXactLXlatorG(MessageBase* m, Translatable** obj, int direction) {
    return xactListXlator(m, obj, direction, ID_GROUP_LIST, ID_GROUP, 2);
}
int FtXactLXlatorM(MessageBase* m, Translatable** obj, int direction) {
    return xactListXlator(m, obj, direction, ID_MODE_LIST, ID_MODE, 3);
}

int FtFilterXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const FtTransaction::FilterEntry* f = static_cast<FilterItem*>(*obj)->f;
        m->writeInt32Field(1, f->type);
        m->writeStringField(2, f->pattern);
        return 0;
    }
    *obj = nullptr;
    // Zeroed so that freeFilters can release the entry when either field fails to read.
    FtTransaction::FilterEntry* f = (FtTransaction::FilterEntry*)calloc(1, sizeof(FtTransaction::FilterEntry));
    if (m->readInt32Field(1, f->type) != 0 || readText(m, 2, f->pattern) != 0) {
        FtTransaction::freeFilters(f);
        return -1;
    }
    FilterItem* item = new FilterItem();
    item->f = f;
    *obj = item;
    return 0;
}

// Follows the scheme of xactListXlator for filters: written straight from the transaction, read
// into a temporary transaction that carries only the filter list, in stream order.
int FtFilterLXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        for (FtTransaction::FilterEntry* f = static_cast<FtTransaction*>(*obj)->filters; f; f = f->next) {
            FilterItem item;
            item.f = f;
            m->writeObject(ID_FILTER, &item);
            item.f = nullptr;
        }
        return 0;
    }
    *obj = nullptr;
    FtTransaction* holder = new FtTransaction();
    FtTransaction::FilterEntry** tail = &holder->filters;
    while (m->hasNext()) {
        Translatable* t = nullptr;
        if (m->readObject(ID_FILTER, &t) != 0 || !t) {
            delete t;
            delete holder;
            return -1;
        }
        FilterItem* item = static_cast<FilterItem*>(t);
        *tail = item->f;
        // The link is taken from the entry before the item lets go of it, as in xactListXlator.
        tail = &item->f->next;
        item->f = nullptr;
        delete item;
    }
    *obj = holder;
    return 0;
}

// Fields 1 to 8 are required and 9 to 26 optional when reading. currentLevel, verifyList,
// entryWhole and next are not written, so a transaction read back has their constructor defaults.
int FtTransactionXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        FtTransaction* t = static_cast<FtTransaction*>(*obj);
        m->writeStringField(1, t->src);
        m->writeStringField(2, t->dest);
        m->writeInt32Field(3, t->level);
        m->writeBoolField(4, t->preserveOwner);
        m->writeStringField(5, t->targetName);
        // The transaction itself is passed for each container; the list id decides which of its
        // lists is written.
        m->writeContainerField(6, ID_MODE_LIST, t);
        m->writeContainerField(7, ID_OWNER_LIST, t);
        m->writeContainerField(8, ID_GROUP_LIST, t);
        m->writeBoolField(9, t->modifiedOnly);
        m->writeBoolField(10, t->deleteMissing);
        m->writeBoolField(11, t->contents);
        m->writeBoolField(12, t->createDest);
        m->writeBoolField(13, t->carried13);
        m->writeStringField(14, t->indexName);
        m->writeFloatField(15, t->bandwidth);
        m->writeInt32Field(16, t->bandwidthUnit);
        m->writeContainerField(17, ID_FILTER_LIST, t);
        m->writeBoolField(18, t->copyLinks);
        m->writeBoolField(19, t->linksInTree);
        m->writeBoolField(20, t->linksSameFs);
        m->writeBoolField(21, t->allowChanges);
        m->writeBoolField(22, t->move);
        m->writeBoolField(23, t->noBackups);
        m->writeInt32Field(24, t->algorithm);
        m->writeBoolField(25, t->md5Index);
        m->writeBoolField(26, t->verify);
        return 0;
    }
    *obj = nullptr;
    FtTransaction* t = new FtTransaction();
    // Evaluation stops at the first field that fails, and the transaction with whatever it already
    // holds is deleted further down.
    bool ok = readText(m, 1, t->src) == 0 && readText(m, 2, t->dest) == 0 && m->readInt32Field(3, t->level) == 0 &&
              m->readBoolField(4, t->preserveOwner) == 0 && readText(m, 5, t->targetName) == 0 &&
              readXactList(m, 6, ID_MODE_LIST, t) == 0 && readXactList(m, 7, ID_OWNER_LIST, t) == 0 &&
              readXactList(m, 8, ID_GROUP_LIST, t) == 0;
    // Pairs each optional flag with its field number, so a new optional flag needs one row here
    // and one write above.
    struct {
        int n;
        bool* v;
    } bools[] = {{9, &t->modifiedOnly}, {10, &t->deleteMissing}, {11, &t->contents},    {12, &t->createDest},
                 {13, &t->carried13},   {18, &t->copyLinks},     {19, &t->linksInTree}, {20, &t->linksSameFs},
                 {21, &t->allowChanges}, {22, &t->move},         {23, &t->noBackups},   {25, &t->md5Index},
                 {26, &t->verify}};
    // Each flag is tried on its own, and a missing one counts as success because optional returns
    // 1. A record with only fields 1 to 8 is therefore accepted with defaults for the rest; only a
    // present but unreadable field ends the reading.
    for (auto& b : bools)
        if (ok) ok = optional(m, b.n, [&] { return m->readBoolField(b.n, *b.v); }) >= 0;
    if (ok) ok = optional(m, 14, [&] { return readText(m, 14, t->indexName); }) >= 0;
    if (ok) ok = optional(m, 15, [&] { return m->readFloatField(15, t->bandwidth); }) >= 0;
    if (ok) ok = optional(m, 16, [&] { return m->readInt32Field(16, t->bandwidthUnit); }) >= 0;
    if (ok) ok = optional(m, 24, [&] { return m->readInt32Field(24, t->algorithm); }) >= 0;
    if (ok)
        ok = optional(m, 17, [&] {
                 Translatable* list = nullptr;
                 if (m->readContainerField(17, ID_FILTER_LIST, &list) != 0 || !list) {
                     delete list;
                     return -1;
                 }
                 FtTransaction* holder = static_cast<FtTransaction*>(list);
                 // t is new and has no filters yet, so nothing needs freeing first. The holder is
                 // emptied before its delete so that the entries have one owner.
                 t->filters = holder->filters;
                 holder->filters = nullptr;
                 delete holder;
                 return 0;
             }) >= 0;
    if (!ok) {
        delete t;
        return -1;
    }
    // An empty name of the saved index means no saved index.
    if (t->indexName && !*t->indexName) {
        // Normalised here so that later code can test the pointer alone.
        free(t->indexName);
        t->indexName = nullptr;
    }
    *obj = t;
    return 0;
}

// List 2108: written from the job; read into a new job that holds only the list, in record order.
int FtTransactionLXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        // Transactions are Translatable themselves, so they are written directly, without the
        // borrowing item that the plain entries need.
        for (FtTransaction* t = static_cast<Ft*>(*obj)->transactions; t; t = t->next)
            m->writeObject(ID_TRANSACTION, t);
        return 0;
    }
    *obj = nullptr;
    Ft* holder = new Ft();
    FtTransaction** tail = &holder->transactions;
    while (m->hasNext()) {
        Translatable* t = nullptr;
        if (m->readObject(ID_TRANSACTION, &t) != 0 || !t) {
            delete t;
            delete holder;
            return -1;
        }
        *tail = static_cast<FtTransaction*>(t);
        // The constructor sets next to null, so the chain is properly ended after each append.
        tail = &(*tail)->next;
    }
    *obj = holder;
    return 0;
}

// When reading, the job object comes from the list translator: FtTransactionLXlator creates an Ft
// holding the transactions, and the remaining fields are filled into that same object. Field 1 is
// thus required, as without it there is no job to fill.
int FtXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        Ft* ft = static_cast<Ft*>(*obj);
        m->writeContainerField(1, ID_TRANSACTION_LIST, ft);
        m->writeBoolField(2, ft->keepFallbacks);
        m->writeStringField(3, ft->fallbackName);
        m->writeInt32Field(4, ft->fallbackCount);
        m->writeInt32Field(5, ft->fallbackDays);
        return 0;
    }
    *obj = nullptr;
    Translatable* list = nullptr;
    if (m->readContainerField(1, ID_TRANSACTION_LIST, &list) != 0 || !list) {
        delete list;
        return -1;
    }
    Ft* ft = static_cast<Ft*>(list);
    // Fields 2 to 4 are read in order up to the first missing one; 5 only after all three.
    int rc = optional(m, 2, [&] { return m->readBoolField(2, ft->keepFallbacks); });
    // rc is 0 only while fields keep being found. If field 4 is missing, rc becomes 1, field 5 is
    // not looked at, and the job is still returned with the values read so far.
    if (rc == 0) rc = optional(m, 3, [&] { return readText(m, 3, ft->fallbackName); });
    if (rc == 0) rc = optional(m, 4, [&] { return m->readInt32Field(4, ft->fallbackCount); });
    if (rc == 0) rc = optional(m, 5, [&] { return m->readInt32Field(5, ft->fallbackDays); });
    // Only -1, a field that is present but unreadable, rejects the job; 1 just means the record
    // ended early.
    if (rc < 0) {
        delete ft;
        return -1;
    }
    *obj = ft;
    return 0;
}

// Fields 1 to 11 must all be present when reading; only text 12 may be missing, and it then stays
// null.
int FtStatusXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const FtStatus* s = static_cast<FtStatus*>(*obj);
        m->writeBoolField(1, s->flag1);
        m->writeBoolField(2, s->flag2);
        m->writeStringField(3, s->text3);
        m->writeStringField(4, s->text4);
        m->writeStringField(5, s->text5);
        m->writeStringField(6, s->text6);
        m->writeStringField(7, s->text7);
        m->writeInt64Field(8, s->value8);
        m->writeInt64Field(9, s->value9);
        m->writeInt64Field(10, s->value10);
        m->writeInt64Field(11, s->value11);
        m->writeStringField(12, s->text12);
        return 0;
    }
    *obj = nullptr;
    FtStatus* s = new FtStatus();
    bool ok = m->readBoolField(1, s->flag1) == 0 && m->readBoolField(2, s->flag2) == 0 &&
              readText(m, 3, s->text3) == 0 && readText(m, 4, s->text4) == 0 && readText(m, 5, s->text5) == 0 &&
              readText(m, 6, s->text6) == 0 && readText(m, 7, s->text7) == 0 &&
              m->readInt64Field(8, s->value8) == 0 && m->readInt64Field(9, s->value9) == 0 &&
              m->readInt64Field(10, s->value10) == 0 && m->readInt64Field(11, s->value11) == 0 &&
              optional(m, 12, [&] { return readText(m, 12, s->text12); }) >= 0;
    if (!ok) {
        delete s;
        return -1;
    }
    *obj = s;
    return 0;
}

// The remote get and put makers live with the client (filecopy.cpp).
FileCopy* makeFileCopy(const char* host, const char* port, const char* path, const Principal* p, X509* cert,
                       EVP_PKEY* key, InputFeeder* feeder);
// Declared by hand rather than through a header. A parameter list that differs from the definition
// would declare another overload, which shows up only when linking.
RemoteWriter* makeRemoteWriter(const char* host, const char* port, const char* path, const Principal* p, X509* cert,
                               EVP_PKEY* key, int mode);

// Has to run before these records are read or written, since it registers their translators. It
// may be called repeatedly and from several threads: one call does the work, and concurrent
// callers wait until it is done.
void ftClientInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        MessageBase::registerObjectXlator(ID_TRANSACTION, FtTransactionXlator);
        MessageBase::registerObjectXlator(ID_OWNER, FtXactXlatorU);
        MessageBase::registerObjectXlator(ID_GROUP, FtXactXlatorG);
        MessageBase::registerObjectXlator(ID_MODE, FtXactXlatorM);
        MessageBase::registerObjectXlator(ID_OWNER_LIST, FtXactLXlatorU);
        MessageBase::registerObjectXlator(ID_GROUP_LIST, FtXactLXlatorG);
        MessageBase::registerObjectXlator(ID_MODE_LIST, FtXactLXlatorM);
        MessageBase::registerObjectXlator(ID_TRANSACTION_LIST, FtTransactionLXlator);
        MessageBase::registerObjectXlator(ID_FT, FtXlator);
        MessageBase::registerObjectXlator(ID_STATUS, FtStatusXlator);
        MessageBase::registerObjectXlator(ID_FILTER_LIST, FtFilterLXlator);
        MessageBase::registerObjectXlator(ID_FILTER, FtFilterXlator);
        // The protocol-2 opening writes the principal and the endpoint.
        MessageBase::registerObjectXlator(OBJ_PRINCIPAL_ALT_ID, PrincipalXlator);
        MessageBase::registerObjectXlator(OBJ_ENDPOINT_ID, EndpointXlator);
        // A test's stand-in makers set earlier stay.
        if (!FileCopy::factory) FileCopy::factory = makeFileCopy;
        // Filled only when null, so a maker installed beforehand is kept. Since the body runs
        // once, a factory reset to null later is not filled again.
        if (!RemoteWriter::factory) RemoteWriter::factory = makeRemoteWriter;
    });
}
