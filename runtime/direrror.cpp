/*
 * Turns failures reported by the operating system or libcurl into one shared numbering of
 * directory errors, and turns those numbers into fixed English text. The two translators, one a
 * switch and one a table lookup, fall back to code 86 when they have no mapping, and their results
 * are meant to be passed to the text lookup. The tables are constant and the functions keep no
 * state, so calls can come in any order. The position of an entry in each table is its meaning,
 * which makes the order of the entries part of the contract.
 */
#include "runtime/direrror.h"

#include <errno.h>
#include <stddef.h>

namespace {

// Indexed by code; NULL marks a code without a text (57 was never assigned).
const char* const TEXTS[] = {
    NULL,
    "Unmatched quote",
    "Deliminer not found",
    "Missing or buffer too small",
    "Missing colon",
    "Missing equal sign",
    "Missing domain name",
    "Missing host name",
    "Unmatched '<'",
    "No Service Provider",
    "Illegal regular expression",
    "Not connected",
    "Illegal Root Classname",
    "Timeout",
    "Protocol Error",
    "Object Not Found",
    "Type Mismatch",
    "No Java/Object Mapping",
    "Marshall Error",
    "Login Timeout",
    "Login failure",
    "Not Implemented",
    "Write Failure",
    "Permission Denied",
    "Illegal Argument",
    "Unexpected Java Exception",
    "Java Object: No default constructor",
    "No list type",
    "Generic I/O Error",
    "No Such Asset",
    "Directory error looking up asset",
    "Waiting for future result",
    "Not configured as a server",
    "Already exists",
    "System Failed",
    "Directory not empty",
    "Path does not start with a windows filesystem",
    "Security Violation (key on connect != expected key)",
    "Host lookup failed",
    "System resource not available",
    "Connection refused",
    "Connect timeout",
    "Authentication Failure",
    "Must Restart",
    "Invalid Object",
    "Unexpected or illegal member",
    "Variable not defined",
    "Illegal Array Operation",
    "Missing Arguments",
    "Object cannot be converted to a useful type",
    "No such property",
    "Class not found",
    "No matching constructor",
    "No matching member function",
    "Unexpected exception",
    "Unsupported array operation",
    "Array index out of bounds",
    NULL,
    "Not Manual Trigger",
    "Object Is Disabled",
    "Host is down or unreachable",
    "Network is down or unreachable",
    "Waiting on asset data",
    "No lock",
    "Lock timeout",
    "Missing control info",
    "No SSH Host Key",
    "Unable to find password entry for user",
    "Bad or missing RSA key",
    "Authentication method not available",
    "Unable to confirm.  Try again later",
    "Busy.  Operation is still executing",
    "Data Integrity Violation",
    "No such endpoint",
    "Security Object Decrypt Failure",
    "No Module Implementing Endpoint",
    "Module Failed or Failed to Load",
    "File System Quota Exceeded",
    "File Too Big for File System",
    "Is a Directory",
    "Links Create a Loop",
    "Name Too Large for File System",
    "Bad Link",
    "Out of Space",
    "A Component of the Specified Path was not a Directory",
    "Read Only File System",
    "Error but Not Defined",
    "Too many redirects",
    "Bad Certificate",
    "Cannot Agree Or Request for Unsupported Cipher",
    "Bad CA",
    "Bad Content Encoding",
    "Bad CRL",
    "Unable to Verify Certificate Issuer",
    "Unable to Verify Peer",
    "Maximum File Size Exceeded",
    "No Login; Logout was called",
    "Expected boolean value",
    "Expected assignable value",
    "Operand illegal for math operation",
    "Value cannot be dereferenced",
    "Operand illegal for binary operation",
    "Workflow Exception",
    "Endpoint Exception",
    "Not valid for proxy",
    "Syntax Error",
    "Unmatched ?> in string expand",
    "Function call on null object",
    "Function call failed",
    "Prototype name was expected",
    "Attempt to dereferenced null pointer",
    "No such function",
    "Group Exception",
    "No proper stack frame",
    "Unable to find native identity to login",
    "Unable to check out password to perform native login",
    "Unable to decrypt password from secure container",
    "Incompatible product versions detected",
    "User account is disabled or in an invalid state",
    "Login provider failure (AD cannot be contacted, network failure or other infrastructure problem)",
    "CMDB Exception",
    "Persistence Exception",
    "Deprecated Exception",
    "Cannot read property of undefined or null object",
};
// The cast to int keeps the later range check a signed comparison, matching the type of the code
// parameter.
const int TEXT_COUNT = (int)(sizeof TEXTS / sizeof TEXTS[0]);
// Catches a dropped or added entry at compile time, including a lost comma, which would silently
// join two neighbouring texts and shift every later code down by one. Two swapped entries keep the
// count and pass unnoticed. A new code goes at the end, and the 124 grows with it.
static_assert(sizeof TEXTS / sizeof TEXTS[0] == 124, "one text slot per code 0-123");

// libcurl result code (index) -> directory code, for 0-84; 0 means no mapping.
const unsigned char CURL_CODES[85] = {
    /*  0 */ 0,  24, 0,  24, 0,  38, 38, 40, 28, 0,
    /* 10 */ 0,  28, 0,  28, 0,  28, 0,  28, 0,  23,
    /* 20 */ 0,  28, 28, 28, 0,  28, 28, 39, 13, 0,
    /* 30 */ 28, 28, 0,  0,  28, 37, 28, 0,  0,  0,
    /* 40 */ 0,  0,  0,  0,  0,  0,  0,  87, 0,  0,
    /* 50 */ 0,  94, 28, 0,  0,  28, 28, 0,  88, 89,
    /* 60 */ 90, 91, 0,  95, 69, 0,  0,  42, 15, 23,
    /* 70 */ 83, 28, 28, 33, 0,  0,  0,  88, 0,  42,
    /* 80 */ 0,  0,  92, 93, 28,
};

// This code has its own text, so an unmapped errno or libcurl value reads "Error but Not Defined",
// while "Unknown" is left for numbers that have no text.
const int NOT_DEFINED = 86;

}  // namespace

const char* DirError::getErrorDescription(int code) {
    // The range tests must come before the table access, as the short-circuit keeps a negative or
    // too large code from indexing outside the array. Codes 0, 57 and 124 all give "Unknown": the
    // first and last by range, 57 by its NULL slot.
    if (code <= 0 || code >= TEXT_COUNT || TEXTS[code] == NULL) return "Unknown";
    return TEXTS[code];
}

// Several errno values share one code, so the result cannot be turned back into an errno. A switch
// on the macros keeps this independent of their platform numbers. An err of 0 reaches the default
// and gives 86, so callers have to test for success first.
int DirError::fromPosix(int err) {
    switch (err) {
        case EPERM:
        case EACCES:
            return 23;
        case ENOENT:
        case ECHILD:
            return 15;
        case EIO:
        case EBUSY:
        case EPIPE:
        case ESTALE:
            return 28;
        case ENOMEM:
        case EMFILE:
        case EUSERS:
        // A failed lock request counts as resource shortage, 39, and not as 63, "No lock".
        case ENOLCK:
            return 39;
        case EEXIST:
            return 33;
        case EXDEV:
        case EMLINK:
            return 82;
        case ENOTDIR:
            return 84;
        case EISDIR:
            return 79;
        case EINVAL:
        case ERANGE:
            return 24;
        case EFBIG:
            return 78;
        case ENOSPC:
            return 83;
        case EROFS:
            return 85;
        // This gives the "Busy" text of code 71, whereas EBUSY above is reported as the generic
        // I/O error 28.
        case EINPROGRESS:
            return 71;
        // On Linux EOPNOTSUPP has the same value, so it is covered here, and a separate case for
        // it would not compile.
        case ENOTSUP:
            return 21;
        case ELOOP:
            return 80;
        case ENAMETOOLONG:
            return 81;
        case ENOTEMPTY:
            return 35;
        case EDQUOT:
            return 77;
        default:
            return NOT_DEFINED;
    }
}

int DirError::fromCurl(int curlCode) {
    // The upper bound is the last index of the 85-entry table and has to move with its size. Code
    // 28 passes and yields 13, "Timeout"; code 85 stops here and yields 86, as does 2, whose entry
    // is 0.
    if (curlCode < 1 || curlCode > 84 || CURL_CODES[curlCode] == 0) return NOT_DEFINED;
    return CURL_CODES[curlCode];
}
