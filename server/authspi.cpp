#include "server/authspi.h"

// STUB (authentication provider): registers nothing. Replaced by the authentication provider.

AuthSPI::AuthSPI(bool server) : _server(server) { (void)_server; }
