// Path filters of a transfer: is a path included, excluded or protected from removal?
#ifndef QIB_FILETRANSFER_FMATCH_H
#define QIB_FILETRANSFER_FMATCH_H

#include "filetransfer/fttransaction.h"

enum { PAT_NOMATCH = 0, PAT_INCLUDE = 1, PAT_EXCLUDE = 2, PAT_PROTECT = 3 };

// Names of the results above, for trace lines.
extern const char* const matchName[4];
// Non-zero: every step logs its inputs and results. Nothing in the system sets it.
extern unsigned char _debug_fmatch;

// PAT_INCLUDE without filters or when none applies, else the type of the first filter that applies.
// A pattern starting with '/' is anchored at the start of the path, any other at its end; a
// trailing '/' limits it to directories, no trailing '/' to the rest, a trailing "/***" to neither
// (and with a left anchor it also covers everything below). "**" stands for one or more components;
// every other component is a regular expression over a whole path component.
int fmatch(const char* path, bool isDir, FtTransaction::FilterEntry* filters);
// The filter's type when it applies to the split path, else PAT_NOMATCH.
int imatch(char** pathParts, int count, bool isDir, FtTransaction::FilterEntry* filter);
// Left-anchored comparison: 1 match, 0 none. anyBelow lets extra path components follow.
int lmatch(char** patternParts, int patternCount, char** pathParts, int pathCount, bool anyBelow);
// Right-anchored comparison: 1 match, 0 none.
int rmatch(char** patternParts, int patternCount, char** pathParts, int pathCount);
// Logs each part as "pp    %s".
void pp(char** parts, int count);

#endif
