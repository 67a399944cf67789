/*
 * Pins the numeric error codes to their exact texts, and the errno and curl results to those
 * codes. TEXTS is the reference for the first test, which walks a span of codes wider than the
 * map. The other two tests hold their own expected tables and check fromPosix and fromCurl, both
 * of which give 86 for input outside their tables. Since 86 has a text of its own, an unmapped
 * errno or curl result still reads differently from a code without a text. The tests share only
 * the constant map, so they can run in any order.
 */
#include "runtime/direrror.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Every code that has a text; anything else reads "Unknown".
const std::map<int, std::string> TEXTS = {
    {1, "Unmatched quote"},
    {2, "Deliminer not found"},
    {3, "Missing or buffer too small"},
    {4, "Missing colon"},
    {5, "Missing equal sign"},
    {6, "Missing domain name"},
    {7, "Missing host name"},
    {8, "Unmatched '<'"},
    {9, "No Service Provider"},
    {10, "Illegal regular expression"},
    {11, "Not connected"},
    {12, "Illegal Root Classname"},
    {13, "Timeout"},
    {14, "Protocol Error"},
    {15, "Object Not Found"},
    {16, "Type Mismatch"},
    {17, "No Java/Object Mapping"},
    {18, "Marshall Error"},
    {19, "Login Timeout"},
    {20, "Login failure"},
    {21, "Not Implemented"},
    {22, "Write Failure"},
    {23, "Permission Denied"},
    {24, "Illegal Argument"},
    {25, "Unexpected Java Exception"},
    {26, "Java Object: No default constructor"},
    {27, "No list type"},
    {28, "Generic I/O Error"},
    {29, "No Such Asset"},
    {30, "Directory error looking up asset"},
    {31, "Waiting for future result"},
    {32, "Not configured as a server"},
    {33, "Already exists"},
    {34, "System Failed"},
    {35, "Directory not empty"},
    {36, "Path does not start with a windows filesystem"},
    {37, "Security Violation (key on connect != expected key)"},
    {38, "Host lookup failed"},
    {39, "System resource not available"},
    {40, "Connection refused"},
    {41, "Connect timeout"},
    {42, "Authentication Failure"},
    {43, "Must Restart"},
    {44, "Invalid Object"},
    {45, "Unexpected or illegal member"},
    {46, "Variable not defined"},
    {47, "Illegal Array Operation"},
    {48, "Missing Arguments"},
    {49, "Object cannot be converted to a useful type"},
    {50, "No such property"},
    {51, "Class not found"},
    {52, "No matching constructor"},
    {53, "No matching member function"},
    {54, "Unexpected exception"},
    {55, "Unsupported array operation"},
    {56, "Array index out of bounds"},
    {58, "Not Manual Trigger"},
    {59, "Object Is Disabled"},
    {60, "Host is down or unreachable"},
    {61, "Network is down or unreachable"},
    {62, "Waiting on asset data"},
    {63, "No lock"},
    {64, "Lock timeout"},
    {65, "Missing control info"},
    {66, "No SSH Host Key"},
    {67, "Unable to find password entry for user"},
    {68, "Bad or missing RSA key"},
    {69, "Authentication method not available"},
    {70, "Unable to confirm.  Try again later"},
    {71, "Busy.  Operation is still executing"},
    {72, "Data Integrity Violation"},
    {73, "No such endpoint"},
    {74, "Security Object Decrypt Failure"},
    {75, "No Module Implementing Endpoint"},
    {76, "Module Failed or Failed to Load"},
    {77, "File System Quota Exceeded"},
    {78, "File Too Big for File System"},
    {79, "Is a Directory"},
    {80, "Links Create a Loop"},
    {81, "Name Too Large for File System"},
    {82, "Bad Link"},
    {83, "Out of Space"},
    {84, "A Component of the Specified Path was not a Directory"},
    {85, "Read Only File System"},
    {86, "Error but Not Defined"},
    {87, "Too many redirects"},
    {88, "Bad Certificate"},
    {89, "Cannot Agree Or Request for Unsupported Cipher"},
    {90, "Bad CA"},
    {91, "Bad Content Encoding"},
    {92, "Bad CRL"},
    {93, "Unable to Verify Certificate Issuer"},
    {94, "Unable to Verify Peer"},
    {95, "Maximum File Size Exceeded"},
    {96, "No Login; Logout was called"},
    {97, "Expected boolean value"},
    {98, "Expected assignable value"},
    {99, "Operand illegal for math operation"},
    {100, "Value cannot be dereferenced"},
    {101, "Operand illegal for binary operation"},
    {102, "Workflow Exception"},
    {103, "Endpoint Exception"},
    {104, "Not valid for proxy"},
    {105, "Syntax Error"},
    {106, "Unmatched ?> in string expand"},
    {107, "Function call on null object"},
    {108, "Function call failed"},
    {109, "Prototype name was expected"},
    {110, "Attempt to dereferenced null pointer"},
    {111, "No such function"},
    {112, "Group Exception"},
    {113, "No proper stack frame"},
    {114, "Unable to find native identity to login"},
    {115, "Unable to check out password to perform native login"},
    {116, "Unable to decrypt password from secure container"},
    {117, "Incompatible product versions detected"},
    {118, "User account is disabled or in an invalid state"},
    {119, "Login provider failure (AD cannot be contacted, network failure or other infrastructure problem)"},
    {120, "CMDB Exception"},
    {121, "Persistence Exception"},
    {122, "Deprecated Exception"},
    {123, "Cannot read property of undefined or null object"},
};

TEST(DirError, EveryCodeHasItsExactTextAndOthersAreUnknown) {
    // The span runs past both ends of the map, so 0, the negatives and 124 to 140 are checked
    // along with the codes that have a text. A new code up to 140 fails here until TEXTS gets its
    // row.
    for (int code = -5; code <= 140; code++) {
        auto it = TEXTS.find(code);
        const char* want = it != TEXTS.end() ? it->second.c_str() : "Unknown";
        // Compares the characters, not the pointers, and a null result counts as a mismatch. The
        // loop carries on after a failure, so one run lists every wrong code.
        EXPECT_STREQ(want, DirError::getErrorDescription(code)) << "code " << code;
    }
    // 57 is the one gap between 1 and 123, so the codes after it must not shift down: 56 and 58
    // keep their own texts.
    EXPECT_STREQ("Unknown", DirError::getErrorDescription(57));
    // The smallest int, written as a subtraction because 2147483648 does not fit an int before the
    // minus sign applies.
    EXPECT_STREQ("Unknown", DirError::getErrorDescription(-2147483647 - 1));
    EXPECT_STREQ("Unknown", DirError::getErrorDescription(2147483647));
}

// Several errno values share a code, so the mapping can't be turned back: EPERM and EACCES both
// give 23. Near names can differ too: EBUSY gives 28, the generic I/O error, while EINPROGRESS
// gives 71, the busy text.
TEST(DirError, PosixValuesMapByName) {
    const std::map<int, int> table = {
        {EPERM, 23},  {EACCES, 23},       {ENOENT, 15},    {ECHILD, 15},  {EIO, 28},         {EBUSY, 28},
        {EPIPE, 28},  {ESTALE, 28},       {ENOMEM, 39},    {EMFILE, 39},  {EUSERS, 39},      {ENOLCK, 39},
        {EEXIST, 33}, {EXDEV, 82},        {EMLINK, 82},    {ENOTDIR, 84}, {EISDIR, 79},      {EINVAL, 24},
        {ERANGE, 24}, {EFBIG, 78},        {ENOSPC, 83},    {EROFS, 85},   {EINPROGRESS, 71}, {ENOTSUP, 21},
        {ELOOP, 80},  {ENAMETOOLONG, 81}, {ENOTEMPTY, 35}, {EDQUOT, 77},
    };
    for (const auto& row : table)
        EXPECT_EQ(row.second, DirError::fromPosix(row.first)) << "errno " << row.first;
    // Zero gets no special treatment and yields 86 like an unmapped errno, so callers must check
    // for success first. ETIMEDOUT and ECONNREFUSED also give 86, although codes for timeouts and
    // refused connections exist.
    for (int err : {0, -1, EAGAIN, EINTR, ETIMEDOUT, ECONNREFUSED, EBADF, 100000})
        EXPECT_EQ(86, DirError::fromPosix(err)) << "errno " << err;
    // Chains both calls: EAGAIN becomes 86, whose text is not the "Unknown" fallback.
    EXPECT_STREQ("Error but Not Defined", DirError::getErrorDescription(DirError::fromPosix(EAGAIN)));
}

TEST(DirError, CurlCodesMapWithinOneToEightyFour) {
    // Keyed by curl code, the reverse of the rows below, which list the curl codes under each
    // error code.
    std::map<int, int> table;
    const struct {
        int code;
        std::initializer_list<int> curl;
    } rows[] = {
        {24, {1, 3}},   {38, {5, 6}},
        {40, {7}},      {28, {8, 11, 13, 15, 17, 21, 22, 23, 25, 26, 30, 31, 34, 36, 52, 55, 56, 71, 72, 84}},
        {23, {19, 69}}, {39, {27}},
        {13, {28}},     {37, {35}},
        {87, {47}},     {94, {51}},
        {88, {58, 77}}, {89, {59}},
        {90, {60}},     {91, {61}},
        {95, {63}},     {69, {64}},
        {42, {67, 79}}, {15, {68}},
        {83, {70}},     {33, {73}},
        {92, {82}},     {93, {83}},
    };
    // Flattens the rows: {38, {5, 6}} becomes table[5] = 38 and table[6] = 38. A curl code listed
    // in two rows would silently keep the later one. The two numberings overlap: curl 28 maps to
    // 13, while curl 23 maps to 28.
    for (const auto& r : rows)
        for (int c : r.curl) table[c] = r.code;
    // Also covers the gaps inside the range, such as 2 and 4, and curl's success value 0, which
    // all expect 86.
    for (int c = -3; c <= 100; c++) {
        auto it = table.find(c);
        EXPECT_EQ(it != table.end() ? it->second : 86, DirError::fromCurl(c)) << "curl code " << c;
    }
    EXPECT_EQ(86, DirError::fromCurl(-2147483647 - 1));
    EXPECT_EQ(86, DirError::fromCurl(2147483647));
}

}  // namespace
