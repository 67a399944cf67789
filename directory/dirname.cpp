// Directory names: parser, printer, copies, hashes, equality and translators.
#include "directory/dirname.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "runtime/mesg.h"
#include "runtime/qibrane_os.h"
#include "runtime/stringbuilder.h"
#include "zem/any.h"

namespace {

// Parses, prints, copies, hashes and translates names, which are linked lists of components, each
// a class with an ordered list of attributes. Parsing has two stages: the name parser cuts the
// text at slashes and hands each piece to the component parser, which cuts it at the colon, the
// commas and the equals signs. Ownership runs down the lists: a name frees its nodes, a node its
// component, a component its attributes and their values. When a message is read, a list
// translator returns its nodes inside a holder object, which the enclosing translator completes
// and returns as the result.
char* dupOrNull(const char* s) { return s ? strdup(s) : nullptr; }

// A text between "<" and ">": true with inner set to what stands between them. Error 8 when the
// text opens a bracket without closing it.
int bracketed(const std::string& text, bool* isBracketed, std::string* inner) {
    *isBracketed = false;
    // Text without a leading bracket is no error and leaves inner as it was, so callers must look
    // at isBracketed before they use inner.
    if (text.empty() || text[0] != '<') return 0;
    // A lone "<" fails here, while "<>" passes and gives an empty inner text.
    if (text.size() < 2 || text.back() != '>') return 8;
    *isBracketed = true;
    *inner = text.substr(1, text.size() - 2);
    return 0;
}

// err may be NULL; the code is then dropped and the parser's NULL result is the only sign of
// failure.
int fail(int* err, int code) {
    if (err) *err = code;
    return code;
}

}  // namespace

// Hash of one attribute value, mixed into the component's hash. A missing or opaque value, a
// string without text and a type not handled below give 0.
unsigned long dirValueHash(const Any* v) {
    if (v == nullptr || v->isOpaque()) return 0;
    switch (v->getTypeId()) {
        case ANY_BOOL:
            return (unsigned char)v->getBool();
        case ANY_INT32:
            return (unsigned long)(long long)v->getInt32();
        // Folds both halves into one number so that the high half counts too: 0x100000002 has
        // halves 1 and 2 and gives 3.
        case ANY_INT64: {
            long long l = v->getInt64();
            return (unsigned long)((long long)(uint32_t)l ^ (l >> 32));
        }
        case ANY_FLOAT:
        case ANY_DOUBLE: {
            // Truncation to an unsigned 64-bit integer, kept defined for NaN, negative and
            // out-of-range values (which a plain cast leaves undefined).
            double d = v->getTypeId() == ANY_FLOAT ? (double)v->getFloat() : v->getDouble();
            if (isnan(d)) return 0;
            // 2^64 is the first double past the unsigned range; positive infinity ends up here as
            // well.
            if (d >= 18446744073709551616.0) return UINT64_MAX;
            if (d >= 0) return (unsigned long)(uint64_t)d;
            // Negative values go through the signed type, so the lower bound is -2^63; anything at
            // or below it, negative infinity included, is clamped.
            if (d <= -9223372036854775808.0) return (unsigned long)(uint64_t)INT64_MIN;
            // Truncates toward zero before wrapping: -2.5 becomes -2 and then 2^64 - 2 as an
            // unsigned 64-bit number.
            return (unsigned long)(uint64_t)(int64_t)d;
        }
        case ANY_STRING:
        case ANY_CHAR: {
            const char* t = v->getText();
            return t ? (unsigned long)getHashValue(t) : 0;
        }
        default:
            return 0;
    }
}

// ---- DirNameEntry ----

DirNameEntry::AttrList::AttrList(const char* n, Any* v, bool expr)
    : name(dupOrNull(n)), isExpression(expr), value(v), next(nullptr) {}

// Frees this node only and does not follow next; whoever owns the list has to walk it.
DirNameEntry::AttrList::~AttrList() {
    free(name);
    delete value;
}

DirNameEntry::DirNameEntry(const char* cls)
    : className(dupOrNull(cls)), isClassPattern(false), attrHead(nullptr), attrTail(nullptr) {}

DirNameEntry::DirNameEntry(const char* cls, const char* attrName, const char* attrValue) : DirNameEntry(cls) {
    setAttribute(attrName, attrValue);
}

DirNameEntry::DirNameEntry(const char* cls, const char* name1, const char* value1, const char* name2,
                           const char* value2)
    : DirNameEntry(cls) {
    setAttribute(name1, value1);
    setAttribute(name2, value2);
}

// Deep copy: each value is duplicated, so the two components can be freed independently. Appending
// in list order keeps the attribute indexes the same.
DirNameEntry::DirNameEntry(const DirNameEntry& other)
    : Translatable(),
      className(dupOrNull(other.className)),
      isClassPattern(other.isClassPattern),
      attrHead(nullptr),
      attrTail(nullptr) {
    for (AttrList* a = other.attrHead; a; a = a->next)
        addAttribute(a->name, a->value ? new Any(*a->value) : nullptr, a->isExpression);
}

DirNameEntry::~DirNameEntry() {
    free(className);
    while (attrHead) {
        // Taken before the delete, since the node's memory is gone afterwards.
        AttrList* n = attrHead->next;
        delete attrHead;
        attrHead = n;
    }
}

// Takes ownership of value, which the node's destructor deletes, but copies name. It appends
// without looking for an attribute of the same name, so duplicates can stand side by side.
void DirNameEntry::addAttribute(const char* name, Any* value, bool isExpression) {
    AttrList* a = new AttrList(name, value, isExpression);
    if (attrTail)
        attrTail->next = a;
    else
        attrHead = a;
    attrTail = a;
}

void DirNameEntry::setAttribute(const char* name, const char* value) {
    addAttribute(name, new Any(value), false);
}
void DirNameEntry::setAttribute(const char* name, bool value) { addAttribute(name, new Any(value), false); }
void DirNameEntry::setAttribute(const char* name, int value) { addAttribute(name, new Any(value), false); }
void DirNameEntry::setAttribute(const char* name, long long value) {
    addAttribute(name, new Any(value), false);
}
void DirNameEntry::setAttribute(const char* name, float value) { addAttribute(name, new Any(value), false); }
void DirNameEntry::setAttribute(const char* name, double value) { addAttribute(name, new Any(value), false); }
void DirNameEntry::setAttributeExpression(const char* name, const char* text) {
    addAttribute(name, new Any(text), true);
}

// Exact, case-sensitive match. Among duplicates the one added first is found; the others can be
// reached by index only.
DirNameEntry::AttrList* DirNameEntry::find(const char* name) const {
    if (name == nullptr) return nullptr;
    for (AttrList* a = attrHead; a; a = a->next)
        if (a->name && strcmp(a->name, name) == 0) return a;
    return nullptr;
}

// Walks from the head, so each access by index costs time in proportion to i. An index past the
// end runs off the list and gives NULL, as a negative one does.
DirNameEntry::AttrList* DirNameEntry::at(int i) const {
    if (i < 0) return nullptr;
    AttrList* a = attrHead;
    for (; a && i > 0; i--) a = a->next;
    return a;
}

const char* DirNameEntry::getAttributeName(int i) const {
    AttrList* a = at(i);
    return a ? a->name : nullptr;
}

Any* DirNameEntry::getAttributeValue(int i) const {
    AttrList* a = at(i);
    return a ? a->value : nullptr;
}

bool DirNameEntry::isAttributeExpression(int i) const {
    AttrList* a = at(i);
    return a && a->isExpression;
}

int DirNameEntry::getAttributeCount() const {
    int n = 0;
    for (AttrList* a = attrHead; a; a = a->next) n++;
    return n;
}

Any* DirNameEntry::getAttributeValue(const char* name) const {
    AttrList* a = find(name);
    return a ? a->value : nullptr;
}

// The text still belongs to the component: the caller must not free it or keep it beyond the
// component's life. A value of another type gives NULL and is not converted.
char* DirNameEntry::getStringAttributeValue(const char* name) const {
    AttrList* a = find(name);
    if (a == nullptr || a->value == nullptr || a->value->getTypeId() != ANY_STRING) return nullptr;
    return const_cast<char*>(a->value->getText());
}

// Parses one component; the caller owns the result. For example, host:id="7",port=<8*> gives class
// host, attribute id with text 7 and attribute port as an expression with text 8*. NULL text is
// treated as empty and fails with 4.
DirNameEntry* DirNameEntry::createFromString(const char* text, int* err) {
    if (err) *err = 0;
    if (text == nullptr) text = "";
    const char* p = text;
    std::string cls;
    bool quoted = false;
    for (;; p++) {
        if (*p == '\0') {
            // The text ended before a colon outside quotes: 1 when a quote is still open, 4 when
            // the colon is simply missing.
            fail(err, quoted ? 1 : 4);
            return nullptr;
        }
        if (*p == '"') {
            quoted = !quoted;
            continue;
        }
        if (*p == ':' && !quoted) break;
        // Tested before the character is added, so a class of exactly DIRNAME_MAX_PART characters
        // passes and the next character fails. Quote marks do not count.
        if (cls.size() == DIRNAME_MAX_PART) {
            fail(err, 3);
            return nullptr;
        }
        cls += *p;
    }
    p++;  // the colon

    bool pattern;
    std::string inner;
    // Runs on text whose quotes are already stripped, so a bracketed class counts as a pattern
    // whether or not it was quoted.
    if (int rc = bracketed(cls, &pattern, &inner)) {
        fail(err, rc);
        return nullptr;
    }
    DirNameEntry* e = new DirNameEntry(pattern ? inner.c_str() : cls.c_str());
    e->isClassPattern = pattern;
    // One pass per attribute. Nothing after the colon means no pass at all, so a component may
    // have a class and no attributes.
    while (*p) {
        std::string seg;
        quoted = false;
        int rc = 0;
        for (; *p; p++) {
            if (*p == '"') {
                quoted = !quoted;
                continue;
            }
            if (*p == ',' && !quoted) break;
            if (seg.size() == DIRNAME_MAX_PART) {
                rc = 3;
                break;
            }
            seg += *p;
        }
        // An open quote swallows the commas that follow it, so it shows only once the text has run
        // out.
        if (rc == 0 && quoted) rc = 1;
        size_t eq = seg.find('=');
        // Each step from here on runs only while rc is 0, so the first error found is the one
        // reported and eq is a valid position when it is used.
        if (rc == 0 && eq == std::string::npos) rc = 5;
        if (rc == 0 && eq > DIRNAME_MAX_PART) rc = 3;
        bool expr = false;
        if (rc == 0) rc = bracketed(seg.substr(eq + 1), &expr, &inner);
        if (rc != 0) {
            // Also frees the attributes already added; a caller gets no half-built component.
            delete e;
            fail(err, rc);
            return nullptr;
        }
        std::string name = seg.substr(0, eq);
        if (expr)
            e->setAttributeExpression(name.c_str(), inner.c_str());
        else
            e->setAttribute(name.c_str(), seg.c_str() + eq + 1);
        // Steps over the separator. A single comma at the very end is accepted, because the loop
        // then finds no more text; an empty piece between two commas fails with 5.
        if (*p == ',') p++;
    }
    return e;
}

// Builds a new string that passes to the caller, who releases it with free as the name printer
// does.
char* DirNameEntry::toString(Parser* p) {
    StringBuilder sb;
    sb.append(className ? className : "");
    sb.append(":");
    for (AttrList* a = attrHead; a; a = a->next) {
        if (a != attrHead) sb.append(",");
        sb.append(a->name ? a->name : "");
        sb.append(a->isExpression ? "=<" : "=\"");
        char* text = nullptr;
        // A missing value and one that does not convert both print as the word null between the
        // value's delimiters.
        if (a->value && a->value->convertToString(p, text) && text)
            sb.append(text);
        else
            sb.append("null");
        free(text);
        sb.append(a->isExpression ? ">" : "\"");
    }
    return sb.take();
}

bool DirNameEntry::operator==(const DirNameEntry& other) const {
    if ((className == nullptr) != (other.className == nullptr)) return false;
    // The test above made sure that both classes are set or both are missing, so strcmp gets no
    // NULL here.
    if (className && strcmp(className, other.className) != 0) return false;
    for (AttrList* a = attrHead; a; a = a->next) {
        AttrList* b = other.find(a->name);
        if (b == nullptr || (a->value == nullptr) != (b->value == nullptr)) return false;
        if (a->value && !(*a->value == *b->value)) return false;
    }
    return true;
}

unsigned long DirNameEntry::hashValue() const {
    unsigned long h = className ? (unsigned long)getHashValue(className) : 0;
    for (AttrList* a = attrHead; a; a = a->next) {
        unsigned long nh = a->name ? (unsigned long)getHashValue(a->name) : 0;
        // With class hash 2, name hash 3 and value hash 5 this gives 2 * 59 + 3 * 33 + 5 = 222.
        // The arithmetic is unsigned, so an overflow wraps and stays defined.
        h = h * 59 + nh * 33 + dirValueHash(a->value);
    }
    return h;
}

// ---- DirName ----

DirName::NameList::~NameList() { delete entry; }

DirName::DirName() : head(nullptr), tail(nullptr), count(0), absolute(false), domainRef(false) {}

DirName::DirName(const DirName& other)
    : Translatable(),
      head(nullptr),
      tail(nullptr),
      count(0),
      absolute(other.absolute),
      domainRef(other.domainRef) {
    // A node without a component is copied as such, which keeps positions and count equal to the
    // original's.
    for (NameList* n = other.head; n; n = n->next) append(n->entry ? new DirNameEntry(*n->entry) : nullptr);
}

DirName::~DirName() {
    while (head) {
        NameList* n = head->next;
        delete head;
        head = n;
    }
}

// Takes ownership of e. The constructors and translators build through here, which keeps tail and
// count in step with the list.
DirName::NameList* DirName::append(DirNameEntry* e) {
    NameList* n = new NameList(e);
    if (tail)
        tail->next = n;
    else
        head = n;
    tail = n;
    count++;
    return n;
}

DirName::NameList* DirName::prepend(DirNameEntry* e) {
    NameList* n = new NameList(e);
    n->next = head;
    head = n;
    // The first node must become the tail too; otherwise a later append would take the list for
    // empty and overwrite head.
    if (tail == nullptr) tail = n;
    count++;
    return n;
}

// The component stays owned by the name. NULL means an index out of range or a node that holds no
// component.
DirNameEntry* DirName::get(int i) const {
    if (i < 0 || i >= count) return nullptr;
    NameList* n = head;
    for (; n && i > 0; i--) n = n->next;
    return n ? n->entry : nullptr;
}

// Parses a whole name; the caller owns it. For example, /a:x="1/2"/b: gives an absolute name with
// two components, a with x set to 1/2 and b without attributes. Empty or NULL text gives a
// relative name with no components and no error.
DirName* DirName::createFromString(const char* text, int* err) {
    if (err) *err = 0;
    if (text == nullptr) text = "";
    DirName* name = new DirName();
    const char* p = text;
    // The double slash must be tested first, since the single-slash test would match it as well.
    // At most one of the two flags is set.
    if (p[0] == '/' && p[1] == '/') {
        name->domainRef = true;
        p += 2;
    } else if (p[0] == '/') {
        name->absolute = true;
        p++;
    }
    while (*p) {
        // Quotes protect only "/" here; they are gone before the component parser sees the text.
        std::string comp;
        bool quoted = false;
        int rc = 0;
        for (; *p; p++) {
            if (*p == '"') {
                quoted = !quoted;
                continue;
            }
            // The slash is consumed here, so one trailing slash is accepted. Two in a row inside a
            // name produce an empty piece, which the component parser refuses with 4.
            if (*p == '/' && !quoted) {
                p++;
                break;
            }
            if (comp.size() == DIRNAME_MAX_PART) {
                rc = 3;
                break;
            }
            comp += *p;
        }
        if (rc == 0 && quoted) rc = 1;
        // The component parser writes its code into rc, so the branch below reports errors of
        // either stage the same way.
        DirNameEntry* e = rc == 0 ? DirNameEntry::createFromString(comp.c_str(), &rc) : nullptr;
        if (e == nullptr) {
            delete name;
            fail(err, rc);
            return nullptr;
        }
        name->append(e);
    }
    return name;
}

char* DirName::toString(Parser* p) {
    StringBuilder sb;
    sb.append(domainRef ? "//" : absolute ? "/" : "");
    for (NameList* n = head; n; n = n->next) {
        if (n != head) sb.append("/");
        // The component's text is a fresh allocation, copied into the builder and freed within
        // this pass.
        char* t = n->entry ? n->entry->toString(p) : nullptr;
        sb.append(t ? t : "null");
        free(t);
    }
    char* out = sb.take();
    // Gives the caller a string it can free even when the builder hands back none.
    return out ? out : strdup("");
}

// Order matters: component hashes 2 and 3 give 2 * 33 + 3 = 69, the reverse order 101. The leading
// slashes take no part, so a: and /a: hash alike, and a name without components gives 0.
long DirName::hashValue() const {
    unsigned long h = 0;
    for (NameList* n = head; n; n = n->next) h = h * 33 + (n->entry ? n->entry->hashValue() : 0);
    return (long)h;
}

// ---- translators ----

namespace {

// Common exit of the readers: frees what was built so far, which may be NULL, and clears *obj so
// that the caller is left with no dangling pointer.
int readFailed(Translatable** obj, Translatable* built) {
    delete built;
    *obj = nullptr;
    return -1;
}

}  // namespace

// Direction 1 writes *obj and any other value reads into it; the translators below follow the same
// convention. Field numbers and their order must agree between the two halves.
int DirNameEntryAXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const DirNameEntry::AttrList* a = static_cast<const DirNameEntry::AttrList*>(*obj);
        m->writeStringField(1, a->name);
        m->writeInt32Field(2, a->isExpression ? 1 : 0);
        m->writeObjectField(3, OBJ_ANY_ID, a->value);
        return 0;
    }
    char* name = nullptr;
    int expr = 0;
    Translatable* value = nullptr;
    if (m->readStringField(1, name) != 0 || m->readInt32Field(2, expr) != 0 ||
        m->readObjectField(3, OBJ_ANY_ID, &value) != 0) {
        MessageBase::freeString(name);
        return readFailed(obj, value);
    }
    // The node copies the name, so the codec's string is released right after, but it takes over
    // the value.
    DirNameEntry::AttrList* a = new DirNameEntry::AttrList(name, static_cast<Any*>(value), expr != 0);
    MessageBase::freeString(name);
    *obj = a;
    return 0;
}

// Writing receives the component itself, not a separate list object, and walks its attributes.
// Reading returns a component that so far has only attributes.
int DirNameEntryAlXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const DirNameEntry* e = static_cast<const DirNameEntry*>(*obj);
        for (DirNameEntry::AttrList* a = e->attrHead; a; a = a->next)
            m->writeObject(OBJ_DIRNAMEENTRY_ATTR_ID, a);
        return 0;
    }
    // The list travels without a class; a holder entry carries the nodes to the entry reader.
    DirNameEntry* holder = new DirNameEntry("");
    while (m->hasNext()) {
        Translatable* t = nullptr;
        // Deleting the holder also frees the attributes read before the bad one.
        if (m->readObject(OBJ_DIRNAMEENTRY_ATTR_ID, &t) != 0 || t == nullptr) return readFailed(obj, holder);
        // The node arrives complete, so it is linked in as it is; addAttribute would allocate
        // another.
        DirNameEntry::AttrList* a = static_cast<DirNameEntry::AttrList*>(t);
        if (holder->attrTail)
            holder->attrTail->next = a;
        else
            holder->attrHead = a;
        holder->attrTail = a;
    }
    *obj = holder;
    return 0;
}

int DirNameEntryXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const DirNameEntry* e = static_cast<const DirNameEntry*>(*obj);
        m->writeStringField(1, e->className);
        m->writeInt32Field(2, e->isClassPattern ? 1 : 0);
        m->writeContainerField(3, OBJ_DIRNAMEENTRY_ATTRLIST_ID, e);
        return 0;
    }
    char* cls = nullptr;
    int pattern = 0;
    Translatable* list = nullptr;
    if (m->readStringField(1, cls) != 0 || m->readInt32Field(2, pattern) != 0 ||
        m->readContainerField(3, OBJ_DIRNAMEENTRY_ATTRLIST_ID, &list) != 0 || list == nullptr) {
        MessageBase::freeString(cls);
        return readFailed(obj, list);
    }
    DirNameEntry* e = static_cast<DirNameEntry*>(list);
    // Drops the holder's placeholder class. The new one is made with strdup because the destructor
    // releases it with free, while the codec's own string goes back through freeString.
    free(e->className);
    e->className = cls ? strdup(cls) : nullptr;
    MessageBase::freeString(cls);
    e->isClassPattern = pattern != 0;
    *obj = e;
    return 0;
}

int DirNameNXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const DirName::NameList* n = static_cast<const DirName::NameList*>(*obj);
        m->writeObjectField(1, OBJ_DIRNAMEENTRY_ID, n->entry);
        return 0;
    }
    // A successful read that leaves e NULL makes a node without a component, which the printer and
    // the hash allow for.
    Translatable* e = nullptr;
    if (m->readObjectField(1, OBJ_DIRNAMEENTRY_ID, &e) != 0) return readFailed(obj, e);
    *obj = new DirName::NameList(static_cast<DirNameEntry*>(e));
    return 0;
}

int DirNameNLXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const DirName* d = static_cast<const DirName*>(*obj);
        for (DirName::NameList* n = d->head; n; n = n->next) m->writeObject(OBJ_DIRNAME_NODE_ID, n);
        return 0;
    }
    DirName* holder = new DirName();
    while (m->hasNext()) {
        Translatable* t = nullptr;
        if (m->readObject(OBJ_DIRNAME_NODE_ID, &t) != 0 || t == nullptr) return readFailed(obj, holder);
        DirName::NameList* n = static_cast<DirName::NameList*>(t);
        // Moves the component into a node of the holder's own, so that append keeps the count
        // right.
        holder->append(n->entry);
        // Must be cleared before the delete: the node's destructor frees its component, which the
        // holder now owns.
        n->entry = nullptr;
        delete n;
    }
    *obj = holder;
    return 0;
}

int DirNameXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const DirName* d = static_cast<const DirName*>(*obj);
        m->writeInt32Field(1, d->absolute ? 1 : 0);
        m->writeInt32Field(2, d->domainRef ? 1 : 0);
        m->writeContainerField(3, OBJ_DIRNAME_NODELIST_ID, d);
        return 0;
    }
    int abs = 0, dom = 0;
    Translatable* list = nullptr;
    if (m->readInt32Field(1, abs) != 0 || m->readInt32Field(2, dom) != 0 ||
        m->readContainerField(3, OBJ_DIRNAME_NODELIST_ID, &list) != 0 || list == nullptr)
        return readFailed(obj, list);
    // The holder from the list translator becomes the name itself; its two flags were false until
    // now.
    DirName* d = static_cast<DirName*>(list);
    d->absolute = abs != 0;
    d->domainRef = dom != 0;
    *obj = d;
    return 0;
}
