/*
 * Compiles regular expressions with Oniguruma and runs them over UTF-8 text, both as a script
 * value and behind a plain function. The constructor compiles once and keeps a failure as a flag
 * and a message instead of throwing; a failed pattern then finds nothing. Testing, searching,
 * splitting and replacing all go through searchAt, which bounds backtracking and fills a region
 * with byte offsets that the callers cut pieces from. The prototype builds patterns from script
 * arguments and answers test, while drel_match keeps compiled patterns in a cache per thread.
 */
#include "zem/pattern.h"

// The library's UChar would clash with ICU's.
#define ONIG_ESCAPE_UCHAR_COLLISION
#include <oniguruma.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "runtime/log.h"
#include "runtime/stringbuilder.h"
#include "runtime/textconv.h"
#include "zem/any.h"

namespace {

std::once_flag onigInitOnce;

// Every constructor that gets as far as compiling calls this; call_once makes concurrent first
// callers wait until the library is ready.
void initOniguruma() {
    std::call_once(onigInitOnce, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

// The slice lies inside a longer text and has no NUL at its end, so it is copied before Any's
// constructor sees it.
Any* newString(const char* from, size_t len) {
    std::string piece(from, len);
    return new Any(piece.c_str());
}

// Length of the character at p, so that a search after an empty match moves on by one character.
int charLength(const char* p, const char* end) {
    // At the end there is no character to read; the 1 pushes a caller's offset past the text
    // length, which ends its loop.
    if (p >= end) return 1;
    int n = u8_seqlen(p);
    // A sequence cut short by the end of the text must not carry the offset beyond it.
    if (n > end - p) n = (int)(end - p);
    return n < 1 ? 1 : n;
}

// Owns one match region, so early exits from the search loops free it; a loop reuses the same
// region, each search overwriting the last offsets.
struct RegionHolder {
    RegionHolder() : r(onig_region_new()) {}
    ~RegionHolder() { onig_region_free(r, 1); }
    RegionHolder(const RegionHolder&) = delete;
    RegionHolder& operator=(const RegionHolder&) = delete;
    OnigRegion* r;
};

}  // namespace

// A NULL pattern counts as the empty one. Callers must ask failed() to learn of a bad pattern.
// GLOBAL plays no part in compiling: only match, split, replace, toString and isEqual read it.
DrelPattern::DrelPattern(const char* pattern, int flags)
    : _pattern(strdup(pattern ? pattern : "")), _flags(flags), _regex(NULL), _failed(false) {
    _errorText[0] = 0;
    size_t len = strlen(_pattern);
    // Checked before compiling, in bytes rather than characters; _regex stays NULL, which the
    // destructor allows for.
    if (len > DREL_PATTERN_MAX_LENGTH) {
        _failed = true;
        snprintf(_errorText, sizeof _errorText, "pattern longer than %d bytes", (int)DREL_PATTERN_MAX_LENGTH);
        return;
    }
    initOniguruma();
    OnigOptionType options = ONIG_OPTION_NONE;
    if (flags & IGNORE_CASE) options |= ONIG_OPTION_IGNORECASE;
    // In Oniguruma this option lets the dot match a newline.
    if (flags & MULTI_LINE) options |= ONIG_OPTION_MULTILINE;
    OnigErrorInfo info;
    OnigRegex compiled = NULL;
    int rc = onig_new(&compiled, (const OnigUChar*)_pattern, (const OnigUChar*)_pattern + len, options,
                      ONIG_ENCODING_UTF8, ONIG_SYNTAX_JAVA, &info);
    static_assert(DREL_PATTERN_ERROR_TEXT > ONIG_MAX_ERROR_MESSAGE_LEN, "room for the library's messages");
    if (rc == ONIG_NORMAL) {
        _regex = compiled;
    } else {
        _failed = true;
        onig_error_code_to_str((OnigUChar*)_errorText, rc, &info);
        _errorText[sizeof _errorText - 1] = 0;
    }
}

DrelPattern::~DrelPattern() {
    if (_regex) onig_free((OnigRegex)_regex);
    free(_pattern);
}

// Returns the byte offset of the match from text, or -1. The search begins at start, but anchors
// and lookbehind still see everything from text on, so the choice of text and start decides what ^
// means to a caller.
int DrelPattern::searchAt(const char* text, const char* end, const char* start, void* regionPtr) const {
    OnigRegion* region = (OnigRegion*)regionPtr;
    if (_failed) return -1;
    OnigMatchParam* mp = onig_new_match_param();
    if (mp == NULL) return -1;
    // Sets the library's defaults, so it has to come before the two limits, which it would
    // otherwise overwrite.
    onig_initialize_match_param(mp);
    // The first limit bounds the retries at one starting position, the second those of the whole
    // search; without them a pattern such as (a+)+b could backtrack for a very long time.
    onig_set_retry_limit_in_match_of_match_param(mp, DREL_PATTERN_RETRY_LIMIT);
    onig_set_retry_limit_in_search_of_match_param(mp, DREL_PATTERN_SEARCH_RETRY_LIMIT);
    int rc =
        onig_search_with_param((OnigRegex)_regex, (const OnigUChar*)text, (const OnigUChar*)end,
                               (const OnigUChar*)start, (const OnigUChar*)end, region, ONIG_OPTION_NONE, mp);
    onig_free_match_param(mp);
    if (rc >= 0) return rc;
    // A search that hits a limit or another error is logged and then looks like no match to the
    // caller.
    if (rc != ONIG_MISMATCH) {
        char msg[ONIG_MAX_ERROR_MESSAGE_LEN + 1];
        onig_error_code_to_str((OnigUChar*)msg, rc);
        msg[sizeof msg - 1] = 0;
        log(0, "Pattern /%s/ gave up on a text of %d bytes: %s", _pattern, (int)(end - text), msg);
    }
    return -1;
}

bool DrelPattern::matches(const char* text) const {
    if (text == NULL) return false;
    RegionHolder h;
    const char* end = text + strlen(text);
    int at = searchAt(text, end, text, h.r);
    // The search itself is not anchored, so both ends of the whole match are checked: b is found
    // in "abc" at 1 to 2, and the answer is false.
    return at == 0 && h.r->num_regs > 0 && h.r->beg[0] == 0 && h.r->end[0] == end - text;
}

// The result counts bytes, not characters: b in "éb" is found at 2.
int DrelPattern::search(const char* text) const {
    if (text == NULL) return -1;
    RegionHolder h;
    return searchAt(text, text + strlen(text), text, h.r);
}

// Gives NULL, not an empty array, when nothing matches. With GLOBAL the groups of successive
// matches follow each other in one flat array: (a)(b)? on "abac" gives "ab", "a", "b", "a", "a",
// "".
AnyArray* DrelPattern::match(const char* text) const {
    if (text == NULL) return NULL;
    AnyArray* result = NULL;
    const char* end = text + strlen(text);
    const char* subject = text;
    RegionHolder h;
    while (subject <= end) {
        // Each search runs on the rest of the text, so anchors hold at the start of every piece.
        if (searchAt(subject, end, subject, h.r) < 0) break;
        if (result == NULL) result = new AnyArray();
        int furthest = 0;
        for (int i = 0; i < h.r->num_regs; i++) {
            // A group that took no part in the match gives the empty text.
            int b = h.r->beg[i], e = h.r->end[i];
            if (b < 0 || e < b) {
                result->append(new Any(""));
                continue;
            }
            result->append(newString(subject + b, (size_t)(e - b)));
            // A group inside a lookahead can end beyond the whole match, so the next piece starts
            // after the furthest end of them all.
            if (e > furthest) furthest = e;
        }
        if (!(_flags & GLOBAL)) break;
        // Nothing was consumed, so without a forced step the same empty match would be found for
        // good.
        if (furthest == 0) {
            if (subject >= end) break;
            furthest = charLength(subject, end);
        }
        subject += furthest;
    }
    return result;
}

// pos is where the unfinished piece starts and from is where the next search starts; they differ
// only after an empty match. Without GLOBAL just the first separator counts: "a,b,c" gives "a" and
// "b,c".
AnyArray* DrelPattern::split(const char* text) const {
    AnyArray* result = new AnyArray();
    if (text == NULL) text = "";
    const char* end = text + strlen(text);
    size_t len = (size_t)(end - text);
    size_t pos = 0, from = 0;
    RegionHolder h;
    while (from <= len) {
        if (searchAt(text, end, text + from, h.r) < 0) break;
        // Only the whole match separates; capture groups are not further separators.
        size_t b = (size_t)h.r->beg[0], e = (size_t)h.r->end[0];
        // A separator at the very start adds no empty piece before it, so ",a" gives just "a" with
        // GLOBAL.
        if (b > 0) result->append(newString(text + pos, b - pos));
        pos = e;
        from = e > b ? e : e + (size_t)charLength(text + e, end);
        if (!(_flags & GLOBAL) || pos >= len) break;
    }
    // The rest is added even when empty: "a," gives "a" and "", and a text without a separator
    // comes back whole.
    result->append(newString(text + pos, len - pos));
    return result;
}

// Walks the text as split does, and inserts the replacement literally, with no group references
// expanded. With GLOBAL, x* on "ab" and the replacement "-" matches empty at 0, 1 and 2 and gives
// "-a-b-".
Any* DrelPattern::replace(const char* text, const char* replacement) const {
    if (text == NULL) text = "";
    if (replacement == NULL) replacement = "";
    const char* end = text + strlen(text);
    size_t len = (size_t)(end - text);
    size_t pos = 0, from = 0;
    StringBuilder out;
    out.append("", 0);
    RegionHolder h;
    while (from <= len) {
        if (searchAt(text, end, text + from, h.r) < 0) break;
        size_t b = (size_t)h.r->beg[0], e = (size_t)h.r->end[0];
        if (b > 0) out.append(text + pos, b - pos);
        out.append(replacement);
        pos = e;
        from = e > b ? e : e + (size_t)charLength(text + e, end);
        if (!(_flags & GLOBAL) || pos >= len) break;
    }
    out.append(text + pos, len - pos);
    Any* result = new Any(out.get() ? out.get() : "");
    return result;
}

char* DrelPattern::toString(Parser*) {
    // Six more bytes: two slashes, up to three flag letters and the closing NUL.
    size_t n = strlen(_pattern) + 6;
    char* s = (char*)malloc(n);
    if (s == NULL) return NULL;
    snprintf(s, n, "/%s/%s%s%s", _pattern, (_flags & IGNORE_CASE) ? "i" : "", (_flags & GLOBAL) ? "g" : "",
             (_flags & MULTI_LINE) ? "m" : "");
    return s;
}

// Compares source text and flags, not what they match, so two spellings of one expression differ.
// Another class or NULL is unequal, not an error.
int DrelPattern::isEqual(const Principal*, bool* equal, const Translatable* other) const {
    const DrelPattern* o = dynamic_cast<const DrelPattern*>(other);
    *equal = o != NULL && o->_flags == _flags && strcmp(o->_pattern, _pattern) == 0;
    return 0;
}

// Assignments to fields are ignored yet reported as done; the value is this method's to free.
int DrelPattern::setField(Parser*, const char*, Any* value) {
    delete value;
    return 0;
}

// Handles test alone and leaves other members to the base class. The pattern must cover the whole
// argument, since matches is used. Returns 48 without an argument and 49 when it has no text form,
// leaving *result unset in both cases.
int DrelPatternPrototype::callMemberFn(Parser* p, Any** result, Translatable* self, const char* member,
                                       Any** args) {
    if (member == NULL || strcmp(member, "test") != 0) {
        return Translatable::callMemberFn(p, result, self, member, args);
    }
    DrelPattern* pattern = dynamic_cast<DrelPattern*>(self);
    if (args == NULL || args[0] == NULL) return 48;
    char* text = NULL;
    if (!args[0]->convertToString(text)) return 49;
    // test on the prototype itself (no pattern) matches nothing.
    bool ok = pattern != NULL && pattern->matches(text ? text : "");
    free(text);
    *result = new Any(ok);
    return 0;
}

// Patterns made here have no flags. One that does not compile still returns 0 with an object,
// whose failed() tells.
int DrelPatternPrototype::construct(Parser*, Any** args, Translatable** made) const {
    if (args == NULL || args[0] == NULL) return 48;
    char* text = NULL;
    if (!args[0]->convertToString(text)) return 49;
    *made = new DrelPattern(text ? text : "", 0);
    free(text);
    return 0;
}

namespace {

// A few recent patterns of this thread, newest first; drel_match runs on many threads at once.
struct PatternCache {
    enum { SIZE = 16 };
    DrelPattern* items[SIZE] = {};
    ~PatternCache() {
        for (DrelPattern* d : items) delete d;
    }
    const DrelPattern* get(const char* pattern) {
        int i = 0;
        // Slots fill from the front without gaps, so the first NULL ends the scan and is also
        // where a new entry makes room.
        for (; i < SIZE && items[i]; i++) {
            if (strcmp(items[i]->getPattern(), pattern) == 0) break;
        }
        DrelPattern* found;
        if (i < SIZE && items[i]) {
            found = items[i];
        } else {
            // Patterns that fail to compile are cached too, so repeating one does not compile it
            // again.
            found = new DrelPattern(pattern, 0);
            if (i == SIZE) {
                i = SIZE - 1;
                delete items[i];
            }
        }
        // Shifts the entries before slot i up by one, over the hit's own slot, the free one or the
        // evicted last. A hit at 2 moves 0 and 1 to 1 and 2, then takes slot 0.
        memmove(&items[1], &items[0], sizeof(items[0]) * (size_t)i);
        items[0] = found;
        // The cache keeps ownership; the pointer holds only until a later get on this thread
        // evicts it.
        return found;
    }
};

thread_local PatternCache patternCache;

}  // namespace

// True only when the pattern covers the whole text; NULL arguments and patterns that do not
// compile give false.
bool drel_match(const char* pattern, const char* text) {
    if (pattern == NULL || text == NULL) return false;
    const DrelPattern* d = patternCache.get(pattern);
    return !d->failed() && d->matches(text);
}

int DrelPatternXlator(MessageBase*, Translatable**, int) { return -1; }
