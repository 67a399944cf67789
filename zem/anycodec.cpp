// Values on the wire: the translators of Any (1000) and AnyArray (1030), and what values need from
// the codec to copy and decode held objects.
#include "zem/anycodec.h"

#include <stdlib.h>

#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "zem/any.h"
#include "zem/parser.h"

namespace {

// Field numbers are one byte and 0 and 1 are taken, so slot numbers run 2..255 and then repeat.
const int kMaxWireSlots = 254;
int slotField(int i) { return 2 + i % kMaxWireSlots; }

Any* prototypeValue(const Translatable* obj) {
    Translatable* proto = Parser::findPrototype(obj);
    return proto ? Any::newReference(proto) : new Any(ANY_UNDEFINED);
}

void deleteAny(Any* value) { delete value; }


// The type id in an encoded object's header (tag 9, then 32 bits big-endian); 0 when there is none.
int encodedTypeId(const char* buf, size_t len) {
    if (buf == NULL || len < 5 || (unsigned char)buf[0] != MT_OBJECT) return 0;
    const unsigned char* b = (const unsigned char*)buf + 1;
    return (int)(((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3]);
}

}  // namespace

// Translatable's defaults ask the script language through these hooks. Compared first so a repeated
// call writes nothing while other threads read them.
void installAnyHooks() {
    if (qib_hook_prototype_value != prototypeValue) qib_hook_prototype_value = prototypeValue;
    if (qib_hook_class_name != Parser::findObjectName) qib_hook_class_name = Parser::findObjectName;
    if (qib_hook_delete_any != deleteAny) qib_hook_delete_any = deleteAny;
}

char* dupOpaqueBuffer(const char* buf, size_t len) { return MessageBase::dupOpaqueObjectBuffer(buf, len); }

void freeOpaqueBuffer(char* buf) { MessageBase::freeOpaqueObjectBuffer(buf); }

int decodeOpaque(int typeId, const char* buf, size_t len, Translatable** out) {
    if (buf == NULL) return -1;
    Message m(buf, len);
    Translatable* made = NULL;
    int rc = m.readObject(typeId, &made);
    if (rc != 0 || made == NULL) {
        delete made;
        return -1;
    }
    *out = made;
    return 0;
}

Translatable* copyThroughCodec(int typeId, const Translatable* obj) {
    // Without a translator the write would be a fatal codec error; the copy then holds nothing.
    if (MessageBase::findXlatorFn(typeId) == NULL) return NULL;
    Message m(1);
    m.writeObject(typeId, obj);
    m.switchToRead();
    Translatable* made = NULL;
    if (m.readObject(typeId, &made) != 0) {
        delete made;
        return NULL;
    }
    return made;
}

int AnyXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const Any* a = (const Any*)*obj;
        int type = a->getTypeId();
        m->writeInt32Field(1, type);
        if (a->isOpaque()) {
            m->writeOpaqueObjectField(2, type, a->_p.buf, a->_opaqueLength);
        } else {
            switch (type) {
                case ANY_NULL:
                case ANY_UNDEFINED:
                case ANY_BAD:
                    break;
                case ANY_BOOL:
                    m->writeBoolField(2, a->_p.b);
                    break;
                case ANY_INT32:
                    m->writeInt32Field(2, a->_p.i);
                    break;
                case ANY_INT64:
                    m->writeInt64Field(2, a->_p.l);
                    break;
                case ANY_FLOAT:
                    m->writeFloatField(2, a->_p.f);
                    break;
                case ANY_DOUBLE:
                    m->writeDoubleField(2, a->_p.d);
                    break;
                case ANY_STRING:
                case ANY_CHAR:
                    m->writeStringField(2, a->_p.s);
                    break;
                case ANY_OBJREF: {
                    Translatable* t = a->getRefTarget();
                    m->writeObjectField(2, t ? t->getObjectID() : 0, t);
                    break;
                }
                default:
                    m->writeObjectField(2, type, a->_p.obj);
                    break;
            }
        }
        m->writeInt32Field(3, a->getMtsType());
        return 0;
    }

    *obj = NULL;
    int type = 0;
    if (m->readInt32Field(1, type) != 0) return -1;
    // Outside bytes: a type the value model cannot hold is a decode error, not a broken invariant.
    if (type <= ANY_BAD || type >= 0xFFFF) return -1;
    Any* a = new Any();
    a->_typeWord = (uint32_t)type;
    int rc = 0;
    switch (type) {
        case ANY_NULL:
        case ANY_UNDEFINED:
            break;
        case ANY_BOOL:
            rc = m->readBoolField(2, a->_p.b);
            break;
        case ANY_INT32:
            rc = m->readInt32Field(2, a->_p.i);
            break;
        case ANY_INT64:
            rc = m->readInt64Field(2, a->_p.l);
            break;
        case ANY_FLOAT:
            rc = m->readFloatField(2, a->_p.f);
            break;
        case ANY_DOUBLE:
            rc = m->readDoubleField(2, a->_p.d);
            break;
        case ANY_STRING:
        case ANY_CHAR: {
            char* s = NULL;
            rc = m->readStringField(2, s);
            if (rc != 0) MessageBase::freeString(s);
            else a->_p.s = s;
            break;
        }
        case OBJ_ANYARRAY_ID: {
            Translatable* t = NULL;
            rc = m->readObjectField(2, OBJ_ANYARRAY_ID, &t);
            a->_p.obj = t;
            break;
        }
        default: {
            int ignored = 0;
            char* buf = NULL;
            size_t len = 0;
            rc = m->readOpaqueObjectField(2, &ignored, &buf, &len);
            if (rc == MESG_ERR_NULL_OBJECT) {
                // A held object without payload; the value ends here.
                *obj = a;
                return 0;
            }
            if (rc != 0) break;
            if (type == ANY_OBJREF) {
                // A reference cannot cross processes: the receiver holds the encoded target under
                // its own type id, which getObject can decode.
                int inner = encodedTypeId(buf, len);
                if (inner <= ANY_UNDEFINED || inner >= 0xFFFF) {
                    MessageBase::freeOpaqueObjectBuffer(buf);
                    rc = -1;
                    break;
                }
                a->_typeWord = (uint32_t)inner;
            }
            a->_opaque = true;
            a->_opaqueLength = len;
            a->_p.buf = buf;
            break;
        }
    }
    if (rc != 0) {
        delete a;
        return -1;
    }
    int mts = 0;
    if (m->readInt32Field(3, mts) == 0) {
        if (mts < 0 || mts >= 0xFFFF) {
            delete a;
            return -1;
        }
        a->_typeWord = ((uint32_t)mts << 16) | (a->_typeWord & 0xFFFF);
    } else {
        m->recover();
    }
    *obj = a;
    return 0;
}

int AnyArrayXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const AnyArray* arr = (const AnyArray*)*obj;
        m->writeInt32Field(1, arr->_n);
        for (int i = 0; i < arr->_n; i++) m->writeObjectField(slotField(i), OBJ_ANY_ID, arr->_items[i]);
        return 0;
    }

    *obj = NULL;
    int count = 0;
    if (m->readInt32Field(1, count) != 0) return -1;
    // The count comes from outside: every slot is a field of this object, so a count beyond the
    // fields present is refused before anything is allocated.
    if (count > m->fieldCount() - 1) return -1;
    AnyArray* arr = new AnyArray();
    if (count > 0) {
        arr->_items = (Any**)calloc((size_t)count, sizeof(Any*));
        arr->_n = count;
    }
    for (int i = 0; i < count; i++) {
        Translatable* t = NULL;
        // Up to kMaxWireSlots slots are found by number, as every peer writes them; longer arrays
        // repeat the numbers and are read by position, count first.
        int rc = count <= kMaxWireSlots ? m->readObjectField(slotField(i), OBJ_ANY_ID, &t)
                                        : m->readObjectFieldAt(i + 1, slotField(i), OBJ_ANY_ID, &t);
        if (rc != 0 || m->getError() != 0) {
            delete t;
            delete arr;
            return -1;
        }
        arr->_items[i] = (Any*)t;
    }
    *obj = arr;
    return 0;
}
