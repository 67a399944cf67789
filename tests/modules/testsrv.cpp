// Stands in for the server's own side that completes a primary server's start: once loaded, the
// message bus accepts connections, and agents that identify themselves are recorded and accepted.
#include <string.h>

#include <string>

#include "runtime/log.h"
#include "runtime/properties.h"
#include "server/qibrane.h"

namespace {

// The first line of a PEM text after its header, enough to tell keys apart in the log.
std::string keyLine(const char* pem) {
    if (!pem) return "null";
    const char* nl = strchr(pem, '\n');
    if (!nl) return pem;
    const char* end = strchr(nl + 1, '\n');
    return std::string(nl + 1, end ? (size_t)(end - nl - 1) : strlen(nl + 1));
}

int recordIdent(int kind, const char* domain, const char* asset, const char* host, const char* port,
                const char* ftport, const char* description, const char* publicKey, const char* groups,
                const char* agentId) {
    log(0,
        "testsrv: ident kind = %d, domain = %s, asset = %s, host = %s, port = %s, ftport = %s, description = %s, "
        "groups = %s, agentId = %s, key = %s",
        kind, domain ? domain : "null", asset ? asset : "null", host ? host : "null", port ? port : "null",
        ftport ? ftport : "null", description ? description : "null", groups ? groups : "null",
        agentId ? agentId : "null", keyLine(publicKey).c_str());
    // An agent named so is turned away, as a server refusing an unknown asset would.
    return asset && strcmp(asset, "refuse-me") == 0 ? 7 : 0;
}

}  // namespace

extern "C" void moduleMain(Properties*) {
    log(0, "testsrv: server side started");
    Qibrane::instance()->identCallback = recordIdent;
    Qibrane::setReady(true);
}
