#include <openssl/x509.h>

#include "server/qibrane.h"

// STUB (domain membership and identification): no identification entries are kept, no pass runs,
// and certificate upgrades pushed by a domain server are refused. Replaced by the domain code.

void Qibrane::addIdentList(int, char*) {}

void Qibrane::runIdent() {}

int _domAuthUpdaterImpl(X509*) { return -1; }
