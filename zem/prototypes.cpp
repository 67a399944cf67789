/*
 * Answers member calls and length reads on plain script values, and registers the core classes. A
 * call on a string goes from AnyPrototype::callMemberFn to stringMember, which reads its arguments
 * through the Arg helpers, leaves a new Any in *result and returns 0 or a status code.
 * AnyArrayPrototype works the same way and builds new arrays from element copies, leaving the
 * array it was called on unchanged. Names that neither knows go on to the Translatable defaults.
 * Pattern arguments are picked out by patternOf, and the pattern object then does the searching.
 */
#include "zem/prototypes.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>

#include "runtime/textconv.h"
#include "zem/any.h"
#include "zem/ascii.h"
#include "zem/json.h"
#include "zem/parser.h"
#include "zem/pattern.h"

namespace {

// args is NULL-terminated: nothing after the first NULL may be read.
const Any* arg(Any** args, int i) {
    if (args == NULL) return NULL;
    // With args {x, NULL} and i = 2 the loop stops at args[1] and args[2] is not touched. Members
    // with any number of arguments loop until this gives NULL.
    for (int k = 0; k < i; k++) {
        if (args[k] == NULL) return NULL;
    }
    return args[i];
}

// A text argument; a value without text reads as the empty text. Caller frees.
int textArg(Parser* p, Any** args, int i, bool required, char** out, const char* dflt) {
    // *out is set only when 0 is returned; on a status code the caller has nothing to free. An
    // absent optional argument without a default gives 0 with a NULL text.
    const Any* a = arg(args, i);
    if (a == NULL) {
        if (required) return ZEM_MISSING_ARGUMENTS;
        *out = dflt ? strdup(dflt) : NULL;
        return 0;
    }
    char* t = NULL;
    if (!a->convertToString(p, t)) return ZEM_NOT_CONVERTIBLE;
    *out = t ? t : strdup("");
    return 0;
}

// An absent optional argument yields dflt, but one that is present and does not convert fails the
// call instead of falling back to it. int32Arg keeps the same contract.
int int64Arg(Parser* p, Any** args, int i, bool required, long long* out, long long dflt) {
    const Any* a = arg(args, i);
    if (a == NULL) {
        if (required) return ZEM_MISSING_ARGUMENTS;
        *out = dflt;
        return 0;
    }
    return a->convertToInt64(p, *out) ? 0 : ZEM_NOT_CONVERTIBLE;
}

int int32Arg(Parser* p, Any** args, int i, bool required, int* out, int dflt) {
    const Any* a = arg(args, i);
    if (a == NULL) {
        if (required) return ZEM_MISSING_ARGUMENTS;
        *out = dflt;
        return 0;
    }
    return a->convertToInt32(p, *out) ? 0 : ZEM_NOT_CONVERTIBLE;
}

DrelPattern* patternOf(const Any* a) {
    // Opacity is tested before the type is read, as in arrayOf and elementCopy. NULL is an
    // ordinary answer: split and replace take it as the cue to try a plain text.
    if (a == NULL || a->isOpaque() || a->getType() != ANY_OBJREF) return NULL;
    // Errors share the pattern's object id, so only the class tells them apart.
    return dynamic_cast<DrelPattern*>(a->getRefTarget());
}

AnyArray* arrayOf(const Any* a) {
    if (a == NULL || a->isOpaque() || a->getType() != ANY_OBJREF) return NULL;
    return dynamic_cast<AnyArray*>(a->getRefTarget());
}

Any* newText(const char* from, size_t len) {
    // The piece usually lies inside a longer text, so it is copied to get a terminator of its own;
    // the constructor used here takes no length.
    std::string s(from, len);
    return new Any(s.c_str());
}

// The copy of an element that array members hand out: what a script reads for it. Values that
// hold objects directly have no reference form, so they are copied.
Any* elementCopy(const Any* e) {
    // An empty slot stays an empty slot in the copied array.
    if (e == NULL) return NULL;
    if (!e->isOpaque() && e->getTypeId() <= ANY_UNDEFINED) return e->createReference();
    return new Any(*e);
}

// Byte offset of a character position already clamped to 0..length in characters.
size_t byteAt(const char* text, long long chars) { return u8_offset(text, (size_t)chars); }

// The code point of the UTF-8 sequence at s; -1 for a bad or cut-short sequence.
int codePoint(const unsigned char* s) {
    unsigned c = s[0];
    int more;
    unsigned cp;
    if (c < 0x80) return (int)c;
    // The leading byte gives the number of continuation bytes and the top bits. For C3 A9, more is
    // 1 and cp starts as 3; the loop then makes (3 << 6) | 0x29 = 233.
    if ((c & 0xE0) == 0xC0) {
        more = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        more = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        more = 3;
        cp = c & 0x07;
    } else {
        return -1;
    }
    for (int i = 1; i <= more; i++) {
        // The terminator also fails this test, so a sequence cut short by the end of the text is
        // never read past it.
        if ((s[i] & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    return (int)cp;
}

// Bytes of the character at s, never past the terminator.
size_t charBytes(const char* s) {
    size_t n = (size_t)u8_seqlen(s), k = 0;
    while (k < n && s[k]) k++;
    // Never 0, so that a loop advancing by the result, like the one in splitText, cannot stand
    // still.
    return k ? k : 1;
}

// Empty pieces are kept at the front and in the middle but not at the end: "a,,b," split at ","
// gives "a", "", "b", because the loop ends once piece reaches len. An empty text gives an empty
// array.
Any* splitText(const char* text, const char* sep) {
    AnyArray* out = new AnyArray();
    size_t len = strlen(text), seplen = strlen(sep);
    if (len > 0 && seplen == 0) {
        // No separator to find: one element per character.
        for (size_t i = 0; i < len;) {
            size_t n = charBytes(text + i);
            out->append(newText(text + i, n));
            i += n;
        }
    } else if (len > 0) {
        size_t piece = 0;
        for (;;) {
            const char* hit = strstr(text + piece, sep);
            if (hit == NULL) {
                if (piece < len) out->append(newText(text + piece, len - piece));
                break;
            }
            out->append(newText(text + piece, (size_t)(hit - text) - piece));
            piece = (size_t)(hit - text) + seplen;
            if (piece >= len) break;
        }
    }
    return Any::newReference(out);
}

Any* replaceText(const char* text, const char* search, const char* replacement) {
    // An empty text is answered before the search text is looked at, with a value built from a
    // NULL text.
    if (text[0] == 0) return new Any((const char*)NULL);
    size_t seplen = strlen(search);
    // An empty search text occurs nowhere that could move the scan on: the text stays as it is.
    if (seplen == 0) return new Any(text);
    std::string out;
    const char* at = text;
    // Replaces every occurrence. The scan goes on behind the hit in the original text, so a
    // replacement that contains the search text is not searched again: "a" to "aa" in "ba" gives
    // "baa".
    for (const char* hit; (hit = strstr(at, search)) != NULL; at = hit + seplen) {
        out.append(at, (size_t)(hit - at));
        out.append(replacement);
    }
    out.append(at);
    return new Any(out.c_str());
}

// Positions come in two units: charAt, charCodeAt, substring and slice count characters, while the
// searching members take and return byte offsets. A new member has to settle which one it uses
// before it touches text.
int stringMember(Parser* p, Any** result, Any* self, const char* m, Any** args) {
    const char* raw = self->getText();
    if (raw == NULL) raw = "";

    if (strcmp(m, "charAt") == 0 || strcmp(m, "charCodeAt") == 0) {
        long long pos;
        int rc = int64Arg(p, args, 0, true, &pos, 0);
        if (rc) return rc;
        if (pos < 0 || pos >= (long long)u8_strlen(raw)) return ZEM_INDEX_OUT_OF_BOUNDS;
        const char* at = raw + byteAt(raw, pos);
        // "charAt" ends at index 6, where "charCodeAt" has a 'd', so this tells the two apart.
        if (m[6] == 0) {
            std::string ch(at, charBytes(at));
            *result = new Any(ch.c_str(), (uint32_t)ANY_CHAR);
        } else {
            *result = new Any(codePoint((const unsigned char*)at));
        }
        return 0;
    }

    char* text = NULL;
    if (!self->convertToString(p, text)) return ZEM_NOT_CONVERTIBLE;
    // The owner takes the converted text before the next line may swap in a literal, so the
    // literal is never freed and each return below releases the right pointer. a0Owner does the
    // same for the first text argument.
    std::unique_ptr<char, decltype(&free)> textOwner(text, &free);
    if (text == NULL) text = const_cast<char*>("");
    long long len = (long long)strlen(text);
    char* a0 = NULL;
    std::unique_ptr<char, decltype(&free)> a0Owner(NULL, &free);
    int rc = 0;

    if (strcmp(m, "concat") == 0) {
        std::string out(text);
        for (int i = 0; arg(args, i) != NULL; i++) {
            char* t = NULL;
            if (!args[i]->convertToString(p, t)) return ZEM_NOT_CONVERTIBLE;
            if (t) out.append(t);
            free(t);
        }
        *result = new Any(out.c_str());
        return 0;
    }
    if (strcmp(m, "startsWith") == 0 || strcmp(m, "includes") == 0 || strcmp(m, "indexOf") == 0) {
        if ((rc = textArg(p, args, 0, true, &a0, NULL)) != 0) return rc;
        a0Owner.reset(a0);
        int pos;
        if ((rc = int32Arg(p, args, 1, false, &pos, 0)) != 0) return rc;
        // Single letters suffice because only three names get here: 's' is startsWith, "inc" is
        // includes, and the rest is indexOf. The range tests stand before text + pos is formed.
        if (m[0] == 's') {
            bool ok = pos >= 0 && pos <= len && strncmp(text + pos, a0, strlen(a0)) == 0;
            *result = new Any(ok);
        } else if (m[0] == 'i' && m[1] == 'n' && m[2] == 'c') {
            bool ok = pos >= 0 && pos <= len && strstr(text + pos, a0) != NULL;
            *result = new Any(ok);
        } else if (pos < 0 || pos >= len) {
            *result = new Any((int)len);
        } else if (a0[0] == 0) {
            *result = new Any(pos);
        } else {
            // The offset counts from the start of the text, not from pos: "na" in "banana" from 3
            // is found at 4.
            const char* hit = strstr(text + pos, a0);
            *result = new Any(hit ? (int)(hit - text) : -1);
        }
        return 0;
    }
    if (strcmp(m, "endsWith") == 0) {
        if ((rc = textArg(p, args, 0, true, &a0, NULL)) != 0) return rc;
        a0Owner.reset(a0);
        int endPos;
        if ((rc = int32Arg(p, args, 1, false, &endPos, (int)len)) != 0) return rc;
        if (endPos < 0 || endPos > len) return ZEM_INDEX_OUT_OF_BOUNDS;
        long long start = endPos - (long long)strlen(a0);
        *result = new Any(start >= 0 && start < len && strcmp(text + start, a0) == 0);
        return 0;
    }
    if (strcmp(m, "lastIndexOf") == 0) {
        if ((rc = textArg(p, args, 0, true, &a0, NULL)) != 0) return rc;
        a0Owner.reset(a0);
        long long from;
        int f32;
        if ((rc = int32Arg(p, args, 1, false, &f32, (int)len)) != 0) return rc;
        // A start outside the text is clamped here, not refused.
        from = f32 < 0 ? 0 : (f32 > len ? len : f32);
        long long slen = (long long)strlen(a0);
        if (slen == 0) {
            *result = new Any((int)from);
            return 0;
        }
        int found = -1;
        // Starts at the last place where the search text still fits. For "bc" in "abcabc" that is
        // 6 - 2 = 4, a hit at once. A search text longer than the text makes i negative, so the
        // loop is skipped and -1 stays.
        for (long long i = from < len - slen ? from : len - slen; i >= 0; i--) {
            if (strncmp(text + i, a0, (size_t)slen) == 0) {
                found = (int)i;
                break;
            }
        }
        *result = new Any(found);
        return 0;
    }
    if (strcmp(m, "search") == 0) {
        const Any* a = arg(args, 0);
        if (a == NULL) return ZEM_MISSING_ARGUMENTS;
        DrelPattern* pat = patternOf(a);
        // Only a pattern object is accepted; a plain text is not compiled into one.
        if (pat == NULL) return ZEM_NOT_CONVERTIBLE;
        *result = new Any(pat->search(text));
        return 0;
    }
    if (strcmp(m, "replace") == 0) {
        const Any* what = arg(args, 0);
        if (what == NULL) return ZEM_MISSING_ARGUMENTS;
        if ((rc = textArg(p, args, 1, true, &a0, NULL)) != 0) return rc;
        a0Owner.reset(a0);
        // The kind of the first argument picks the method: a pattern does its own replacing, a
        // string value is searched literally, and other types are refused, not converted.
        DrelPattern* pat = patternOf(what);
        if (pat != NULL) {
            *result = pat->replace(text, a0);
        } else if (!what->isOpaque() && what->getType() == ANY_STRING) {
            const char* search = what->getText();
            *result = replaceText(text, search ? search : "", a0);
        } else {
            return ZEM_NOT_CONVERTIBLE;
        }
        return 0;
    }
    bool lower = strcmp(m, "toLowerCase") == 0 || strcmp(m, "toLocaleLowerCase") == 0;
    if (lower || strcmp(m, "toUpperCase") == 0 || strcmp(m, "toLocaleUpperCase") == 0) {
        std::string out(text);
        for (char& c : out)
            c = (char)(lower ? asciiToLower((unsigned char)c) : asciiToUpper((unsigned char)c));
        *result = new Any(out.c_str());
        return 0;
    }
    if (strcmp(m, "substring") == 0 || strcmp(m, "slice") == 0) {
        long long chars = (long long)u8_strlen(text);
        long long start, end;
        if ((rc = int64Arg(p, args, 0, true, &start, 0)) != 0) return rc;
        if ((rc = int64Arg(p, args, 1, false, &end, chars)) != 0) return rc;
        // 'u' marks substring, which clamps both ends and swaps them when reversed: on "hello",
        // (4, 1) becomes 1..4, "ell". slice counts negative positions from the end instead: (-3,
        // -1) becomes 2..4, "ll", and reversed ends give an empty text.
        if (m[1] == 'u') {
            start = start < 0 ? 0 : (start > chars ? chars : start);
            end = end < 0 ? 0 : (end > chars ? chars : end);
            if (end < start) std::swap(start, end);
        } else {
            if (start < 0) start += chars;
            if (end < 0) end += chars;
            if (start < 0 || start >= chars || end < 0 || end < start) {
                *result = new Any("");
                return 0;
            }
            if (end > chars) end = chars;
        }
        // Both ends are still character positions and must become byte offsets before the cut, or
        // a multi-byte character could be split.
        size_t b = byteAt(text, start), e = byteAt(text, end);
        *result = newText(text + b, e - b);
        return 0;
    }
    if (strcmp(m, "split") == 0) {
        const Any* sep = arg(args, 0);
        // Without a separator the whole text is the single element, even when it is empty;
        // splitText would give no element for an empty text.
        if (sep == NULL) {
            AnyArray* out = new AnyArray();
            out->append(new Any(text));
            *result = Any::newReference(out);
            return 0;
        }
        DrelPattern* pat = patternOf(sep);
        if (pat != NULL) {
            *result = Any::newReference(pat->split(text));
            return 0;
        }
        if ((rc = textArg(p, args, 0, true, &a0, NULL)) != 0) return rc;
        a0Owner.reset(a0);
        long long ignored;
        // A second argument has to convert to a number or the call fails, but its value does not
        // limit the pieces.
        if ((rc = int64Arg(p, args, 1, false, &ignored, 0)) != 0) return rc;
        *result = splitText(text, a0);
        return 0;
    }
    return TR_NO_SUCH_FUNCTION;
}

}  // namespace

int AnyPrototype::callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) {
    Any* value = dynamic_cast<Any*>(self);
    if (value == NULL || member == NULL) return Translatable::callMemberFn(p, result, self, member, args);
    if (value->isOpaque()) return ZEM_TYPE_MISMATCH;
    if (value->getType() != ANY_STRING) return Translatable::callMemberFn(p, result, self, member, args);
    int rc = stringMember(p, result, value, member, args);
    // stringMember reports an unknown name with this code alone, which lets the defaults try it.
    // Other codes are final and reach the script's call unchanged.
    if (rc == TR_NO_SUCH_FUNCTION) return Translatable::callMemberFn(p, result, self, member, args);
    return rc;
}

int AnyStringPrototype::callMemberFn(Parser* p, Any** result, Translatable* self, const char* member,
                                     Any** args) {
    if (member != NULL && strcmp(member, "fromCharCode") == 0) {
        std::string out;
        for (int i = 0; arg(args, i) != NULL; i++) {
            long long code;
            if (!args[i]->convertToInt64(p, code)) return ZEM_NOT_CONVERTIBLE;
            // Each code adds one byte, its low eight bits: 65 adds 'A', and so does 321 (0x141).
            out.push_back((char)(code & 0xFF));
        }
        *result = new Any(out.c_str());
        return 0;
    }
    if (member != NULL && strcmp(member, "fromCodePoint") == 0) return TR_NOT_IMPLEMENTED;
    return Translatable::callMemberFn(p, result, self, member, args);
}

int AnyArrayPrototype::callMemberFn(Parser* p, Any** result, Translatable* self, const char* member,
                                    Any** args) {
    if (member == NULL) return Translatable::callMemberFn(p, result, self, member, args);
    if (strcmp(member, "isArray") == 0) {
        *result = new Any(true);
        return 0;
    }
    int rc;
    if (strcmp(member, "of") == 0) {
        long long n;
        if ((rc = int64Arg(p, args, 0, true, &n, 0)) != 0) return rc;
        // Checked before the array is made, so a refused count allocates nothing. The slots that
        // are made hold NULL, which join writes as "undefined".
        if (n < 0 || n > ZEM_ARRAY_OF_MAX) return ZEM_ILLEGAL_ARGUMENT;
        AnyArray* out = new AnyArray();
        for (long long i = 0; i < n; i++) out->append(NULL);
        *result = Any::newReference(out);
        return 0;
    }
    // isArray and of are answered above this cast because a static call passes the prototype as
    // self. The members below need a real array.
    AnyArray* array = dynamic_cast<AnyArray*>(self);
    if (array == NULL) return Translatable::callMemberFn(p, result, self, member, args);
    long long count = array->size();
    if (strcmp(member, "slice") == 0) {
        long long start, end;
        if ((rc = int64Arg(p, args, 0, true, &start, 0)) != 0) return rc;
        if ((rc = int64Arg(p, args, 1, false, &end, count)) != 0) return rc;
        // Negative positions count from the end: with 5 elements, slice(-2) runs from 3 to 5. A
        // start still outside the array, or behind the end, gives an empty array and no error.
        if (start < 0) start += count;
        if (end < 0) end += count;
        AnyArray* out = new AnyArray();
        if (start >= 0 && start < count && start <= end) {
            if (end > count) end = count;
            for (long long i = start; i < end; i++) out->append(elementCopy(array->get((int)i)));
        }
        *result = Any::newReference(out);
        return 0;
    }
    if (strcmp(member, "join") == 0) {
        char* sep = NULL;
        if ((rc = textArg(p, args, 0, false, &sep, ",")) != 0) return rc;
        // Separators are cut to 79 bytes. sep is this call's own copy, so it can be shortened in
        // place.
        if (strlen(sep) > 79) sep[79] = 0;
        std::string out;
        bool first = true;
        // An element that is the array itself, or holds it, has no text.
        ValueWalk::reset();
        bool entered = ValueWalk::enter(array);
        // The size is read again in each round, since converting an element may let the lock go
        // and the array change meanwhile.
        for (int i = 0; entered && i < array->size(); i++) {
            const Any* e = array->get(i);
            char* owned = NULL;
            const char* t;
            if (e == NULL) {
                t = "undefined";
            } else if (!e->isOpaque() && e->getType() == ANY_STRING) {
                t = e->getText();
            } else {
                // An element's text may let the lock go and the element be replaced meanwhile.
                t = owned = heldText(p, const_cast<Any*>(e));
            }
            // An element without text is left out together with its separator. Going by first
            // instead of the index keeps a skipped first element from leaving a separator in
            // front.
            if (t != NULL) {
                if (!first) out.append(sep);
                first = false;
                out.append(t);
            }
            free(owned);
        }
        if (entered) ValueWalk::leave();
        free(sep);
        // A stopped walk fails the call, so no partly joined text is handed out. The walk has been
        // left and sep freed by now, whichever return follows.
        if (ValueWalk::stopped()) return ZEM_ILLEGAL_ARGUMENT;
        *result = new Any(out.c_str());
        return 0;
    }
    if (strcmp(member, "concat") == 0) {
        // All arguments are checked before anything is built, so a wrong one leaves no half-filled
        // array behind, and the second pass can use arrayOf without testing for NULL.
        for (int i = 0; arg(args, i) != NULL; i++) {
            if (arrayOf(args[i]) == NULL) return ZEM_NOT_CONVERTIBLE;
        }
        AnyArray* out = new AnyArray();
        for (int i = 0; i < array->size(); i++) out->append(elementCopy(array->get(i)));
        for (int k = 0; arg(args, k) != NULL; k++) {
            AnyArray* more = arrayOf(args[k]);
            for (int i = 0; i < more->size(); i++) out->append(elementCopy(more->get(i)));
        }
        *result = Any::newReference(out);
        return 0;
    }
    return Translatable::callMemberFn(p, result, self, member, args);
}

int anyGetField(Parser* p, Any** result, const Any* self, const char* name) {
    if (self->isOpaque()) return ZEM_TYPE_MISMATCH;
    AnyType t = self->getType();
    if (t == ANY_NULL || t == ANY_UNDEFINED) return ZEM_PROPERTY_OF_NOTHING;
    if (t == ANY_STRING && name != NULL && strcmp(name, "length") == 0) {
        const char* text = self->getText();
        // The length of a string is counted in bytes: a text of one two-byte character has length
        // 2.
        size_t n = text ? strlen(text) : 0;
        // Lengths an int cannot hold are int64, never cut.
        *result = n <= INT_MAX ? new Any((int)n) : new Any((long long)n);
        return 0;
    }
    // The qualified call goes straight to the base class. Any::getField answers through this
    // function, so a virtual call here could come back without end.
    return self->Translatable::getField(p, result, name);
}

int anyArrayGetField(Parser* p, Any** result, const AnyArray* self, const char* name) {
    if (name != NULL && strcmp(name, "length") == 0) {
        *result = new Any(self->size());
        return 0;
    }
    return self->Translatable::getField(p, result, name);
}

void registerCorePrototypes() {
    static const int arrayMembers[] = {3, 0};  // concat, by its index in the member-name table
    // A class must be registered before its alias and its members, because registerAlias and
    // registerMembers look it up by name and do nothing when it is not there.
    Parser::registerObject(OBJ_ANY_ID, "Any", new AnyPrototype(), false);
    Parser::registerAlias("Any", "String", new AnyStringPrototype());
    // One prototype serves both names, so static calls through Array and member calls on an array
    // reach the same code.
    Translatable* arrays = new AnyArrayPrototype();
    Parser::registerObject(OBJ_ANYARRAY_ID, "AnyArray", arrays, false);
    Parser::registerMembers("AnyArray", arrayMembers);
    Parser::registerAlias("AnyArray", "Array", arrays);
    Parser::registerObject(OBJ_JSON_ID, "JSON", new JSONPrototype(), false);
    Parser::registerObject(OBJ_DRELPATTERN_ID, "DrelPattern", new DrelPatternPrototype(), false);
}
