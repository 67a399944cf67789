/*
 * Decides which filter, if any, rules a path, by comparing path and pattern one '/'-separated
 * component at a time. fmatch cuts the path up once and hands the pieces to imatch for each filter
 * in list order, stopping at the first that applies, so the order of the list matters. imatch
 * reads the anchoring and the directory limits off the ends of the pattern, then leaves the
 * comparison to lmatch or rmatch. The pieces are pointers into stack buffers of imatch and fmatch,
 * so nothing may keep them after the call.
 */
#include "filetransfer/fmatch.h"

#include <string.h>

#include <string>

#include "runtime/log.h"
#include "zem/pattern.h"

const char* const matchName[4] = {"PAT_NOMATCH", "PAT_INCLUDE", "PAT_EXCLUDE", "PAT_PROTECT"};
unsigned char _debug_fmatch = 0;

namespace {

const int kMaxParts = 256;
const size_t kMaxPath = 4095;
const size_t kMaxPattern = 4096;

// Splits text at '/' into at most kMaxParts non-empty components pointing into buf.
int split(char* buf, char** parts) {
    // A '/' that ends a component is overwritten with a zero, while leading ones are only skipped:
    // "/a/b" gives "a" and "b" and leaves buf[0] as '/', which imatch still tests afterwards.
    // Repeated separators yield no empty parts, and components after the 256th are dropped.
    int n = 0;
    char* p = buf;
    while (*p && n < kMaxParts) {
        while (*p == '/') p++;
        if (!*p) break;
        parts[n++] = p;
        while (*p && *p != '/') p++;
        if (*p) *p++ = 0;
    }
    return n;
}

// imatch passes a filter's type through unchecked, so a value outside the table must not index it.
const char* nameOf(int r) { return r >= 0 && r <= 3 ? matchName[r] : "?"; }

bool compare(const char* pattern, const char* component) {
    if (_debug_fmatch) log(0, "compare regex '%s' and path '%s'", pattern, component);
    return drel_match(pattern, component);
}

}  // namespace

void pp(char** parts, int count) {
    for (int i = 0; i < count; i++) log(0, "pp    %s", parts[i]);
}

int rmatch(char** pat, int pc, char** path, int n) {
    if (_debug_fmatch) {
        std::string l = "rmatch: pat = ";
        for (int i = 0; i < pc; i++) l += std::string(i ? "/" : "") + pat[i];
        l += ", path = ";
        for (int i = 0; i < n; i++) l += std::string(i ? "/" : "") + path[i];
        log(0, "%s", l.c_str());
    }
    // A used-up pattern matches whatever is left of the path, which is what makes this comparison
    // right-anchored; pattern parts with no path left fail.
    if (pc == 0 || n == 0) return pc == 0 ? 1 : 0;
    while (pc > 0 && n > 0) {
        const char* last = pat[pc - 1];
        if (strcmp(last, "**") == 0) {
            for (int k = n - 1; k >= 0; k--)
                if (rmatch(pat, pc - 1, path, k)) {
                    if (_debug_fmatch) log(0, "rmatch returns match\n");
                    return 1;
                }
            if (_debug_fmatch) log(0, "rmatch returns NOMATCH\n");
            return 0;
        }
        if (!compare(last, path[n - 1])) {
            // Only when tracing: a filter list is tried against every file of a transfer.
            if (_debug_fmatch) log(0, "    returning NOMATCH");
            return 0;
        }
        if (_debug_fmatch) log(0, "    match so far");
        pc--;
        n--;
    }
    int r = pc == 0 ? 1 : 0;
    if (_debug_fmatch) log(0, r ? "rmatch returns match\n" : "rmatch returns NOMATCH\n");
    return r;
}

int lmatch(char** pat, int pc, char** path, int n, bool anyBelow) {
    if (_debug_fmatch) {
        log(0, "lmatch: ");
        for (int i = 0; i < pc; i++) log(0, "    patern[%d] = '%s'", i, pat[i]);
        for (int i = 0; i < n; i++) log(0, "    path[%d] = '%s'", i, path[i]);
    }
    int i = 0;
    for (; i < pc && i < n; i++) {
        if (strcmp(pat[i], "**") == 0) {
            for (int j = i; j < n; j++)
                if (rmatch(pat + i + 1, pc - i - 1, path + j + 1, n - j - 1)) {
                    if (_debug_fmatch) log(0, "lmatch returns INCLUDE\n");
                    return 1;
                }
            if (_debug_fmatch) log(0, "lmatch returns NOMATCH\n");
            return 0;
        }
        if (!compare(pat[i], path[i])) {
            if (_debug_fmatch) log(0, "lmatch: returning PAT_NOMATCH");
            return 0;
        }
        if (_debug_fmatch) log(0, "match so far");
    }
    // Without anyBelow both sides must be used up: /a matches a but not a/b.
    int r = (i == pc && i == n) || (i == pc && anyBelow) ? 1 : 0;
    if (_debug_fmatch) log(0, r ? "lmatch returns INCLUDE\n" : "lmatch returns NOMATCH\n");
    return r;
}

int imatch(char** pathParts, int count, bool isDir, FtTransaction::FilterEntry* filter) {
    const char* pattern = filter ? filter->pattern : nullptr;
    if (!pattern || !*pattern) {
        if (_debug_fmatch) log(0, "imatch: input pattern is empty, returning NOMATCH");
        return PAT_NOMATCH;
    }
    if (_debug_fmatch) log(0, "imatch: isdir = %d, n = %d", isDir ? 1 : 0, count);
    char buf[kMaxPattern + 1];
    size_t len = strlen(pattern);
    if (len > kMaxPattern) len = kMaxPattern;
    memcpy(buf, pattern, len);
    buf[len] = 0;
    bool anyBelow = false;
    if (len >= 5 && strcmp(buf + len - 4, "/***") == 0) {
        if (_debug_fmatch) log(0, "Can end in any type\n");
        anyBelow = true;
        buf[len - 3] = 0;
    } else if (buf[len - 1] == '/') {
        if (!isDir) return PAT_NOMATCH;
    } else if (isDir) {
        return PAT_NOMATCH;
    }
    char* parts[kMaxParts];
    int pc = split(buf, parts);
    if (_debug_fmatch)
        for (int i = 0; i < count; i++) log(0, "    against: '%s'", pathParts[i]);
    // Each pattern part, "**" included, needs a component of its own, so a pattern with more parts
    // than the path cannot match.
    if (count < pc) {
        if (_debug_fmatch) log(0, "imatch: will return NOMATCH");
        return PAT_NOMATCH;
    }
    int r =
        buf[0] == '/' ? lmatch(parts, pc, pathParts, count, anyBelow) : rmatch(parts, pc, pathParts, count);
    if (_debug_fmatch) log(0, "fmatch: submatch returns %s", r == 1 ? "match" : "no match");
    if (r == 1) {
        if (_debug_fmatch) log(0, "imatch: since it was include, returning filter type %d", filter->type);
        return filter->type;
    }
    if (_debug_fmatch) log(0, "imatch: will return NOMATCH");
    return PAT_NOMATCH;
}

int fmatch(const char* path, bool isDir, FtTransaction::FilterEntry* filters) {
    if (_debug_fmatch) log(0, "fmatch: path = %s, isdir = %d", path ? path : "(null)", isDir ? 1 : 0);
    if (!filters) {
        if (_debug_fmatch) log(0, "fmatch: no pattern, returning include");
        return PAT_INCLUDE;
    }
    char buf[kMaxPath + 1];
    // A null path counts as one without components, and text past 4095 bytes is ignored.
    size_t len = path ? strlen(path) : 0;
    if (len > kMaxPath) len = kMaxPath;
    if (len) memcpy(buf, path, len);
    buf[len] = 0;
    char* parts[kMaxParts];
    int n = split(buf, parts);
    for (FtTransaction::FilterEntry* f = filters; f; f = f->next) {
        if (_debug_fmatch) {
            log(0, "    pattern: %s", f->pattern ? f->pattern : "(null)");
            log(0, "fmatch: will call imatch for %s", f->pattern ? f->pattern : "(null)");
        }
        int r = imatch(parts, n, isDir, f);
        if (_debug_fmatch) log(0, "fmatch: imatch returns %s", nameOf(r));
        if (r != PAT_NOMATCH) {
            if (_debug_fmatch) log(0, "fmatch: returning %s", nameOf(r));
            return r;
        }
        if (_debug_fmatch) log(0, "fmatch: Since no specific action, process next filter");
    }
    if (_debug_fmatch) log(0, "fmatch: returning include");
    return PAT_INCLUDE;
}
