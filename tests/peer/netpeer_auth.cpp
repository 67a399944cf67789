/*
 * Keeps a scripted outcome for "relogin" and turns login executes into replies. authCommand stores
 * a mode and its argument, and authExecute reads the pair on a later request to pick a principal,
 * a plain value or an error. Both sides take authLock, since commands and requests can arrive on
 * different threads.
 */
#include "tests/peer/netpeer_auth.h"

#include <string.h>

#include "directory/dirprotocol.h"
#include "directory/future.h"
#include "directory/principal.h"
#include "runtime/mesg.h"
#include "runtime/sem.h"
#include "zem/any.h"

namespace {

// A principal as the daemon's values carry it: under the principal's second wire id, 97 (the class
// itself reports none, and 7 inside a value would read as a string).
class WirePrincipal : public Principal {
public:
    WirePrincipal(const char* name) : Principal(name, "dom", "sig", 7) {}
    int getObjectID() const override { return OBJ_PRINCIPAL_ALT_ID; }
};

CriticalBlock authLock;
std::string reloginMode = "principal";
std::string reloginArg = "relogged";

Message* valueReply(long long id, Any* value) {
    FutureResult r(nullptr);
    r.value = value;
    r.complete = true;
    return DirProtocol::executeReply(id, &r);
}

Message* principalReply(long long id, const char* name) {
    return valueReply(id, Any::newReference(new WirePrincipal(name)));
}

}  // namespace

void authInstall() { MessageBase::registerObjectXlator(OBJ_PRINCIPAL_ID, PrincipalXlator); }

Message* authExecute(const DirItems& it) {
    if (!it.operation) return nullptr;
    if (strcmp(it.operation, "relogin") == 0) {
        std::string mode, arg;
        {
            // Copying both under one lock keeps mode and argument from the same command; the reply
            // is then built without holding it.
            CriticalSection cs(authLock);
            mode = reloginMode;
            arg = reloginArg;
        }
        if (mode == "none") return valueReply(it.requestId, new Any("no principal"));
        if (mode == "fail") return DirProtocol::errorReply(M_EXEC_ERROR_REPLY, it.requestId, atoi(arg.c_str()));
        return principalReply(it.requestId, arg.c_str());
    }
    if (strcmp(it.operation, "authenticateAlternateUser") == 0) {
        // Any argument count other than one ends up as a null user, answered like a null string.
        const char* user = it.nargs == 1 && it.args && it.args[0] ? it.args[0]->getText() : nullptr;
        if (!user) return valueReply(it.requestId, new Any());
        if (strcmp(user, "refused") == 0) return DirProtocol::errorReply(M_EXEC_ERROR_REPLY, it.requestId, 23);
        return principalReply(it.requestId, user);
    }
    // NULL lets the caller's execute handler go on to try its own operations.
    return nullptr;
}

std::string authCommand(std::istringstream& in) {
    std::string mode, arg;
    in >> mode >> arg;
    if (mode != "principal" && mode != "none" && mode != "fail") return "ERROR";
    // Checked before anything is stored, so a rejected command leaves the previous setting: "fail"
    // without a code changes nothing.
    if (mode != "none" && arg.empty()) return "ERROR";
    CriticalSection cs(authLock);
    reloginMode = mode;
    reloginArg = arg;
    return "OK";
}
