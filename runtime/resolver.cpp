// Host look-up of client connections.
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include "runtime/coms.h"

// Never destroyed: the coms thread may still be connecting while static objects go at exit.
Resolver* resolver = new ClientResolver();

void ClientResolver::resolve(const char* host, Connection* c) {
    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, NULL, &hints, &res) != 0 || !res) {
        c->resolveComplete(0, COMS_NO_HOST);
        return;
    }
    unsigned a = ((struct sockaddr_in*)res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    c->resolveComplete(a, 0);
}
