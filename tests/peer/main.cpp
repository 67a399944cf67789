// qib-test-peer: the scripted daemon stand-in as a process of its own, for tests that need the
// client and the server side in two processes. It prints "PORT <port>" once it listens and runs
// until its standard input ends.
//
// Options: --refuse (refuse every connection type), --accept <type> (repeatable; replaces the
// default 448 and 449), --attr <name>=<value> (repeatable; the answer to M_DOMAIN_ATTRIBUTES),
// --fault close|drop|silence|malformed.
// Searches answer with as many entries as the pattern's attribute "count" says (class "entry",
// attribute name "e<i>", attributes {"index": "<i>"}); without "count" they fail with 15.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>

#include "directory/attributes.h"
#include "tests/peer/peer.h"

int main(int argc, char** argv) {
    TestPeer peer;
    std::set<int> accept;
    Attributes* attrs = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--refuse")) {
            accept.insert(-1);
        } else if (!strcmp(argv[i], "--accept") && i + 1 < argc) {
            accept.insert(atoi(argv[++i]));
        } else if (!strcmp(argv[i], "--attr") && i + 1 < argc) {
            const char* kv = argv[++i];
            const char* eq = strchr(kv, '=');
            if (!eq) continue;
            if (!attrs) attrs = new Attributes();
            attrs->setAttribute(std::string(kv, eq - kv).c_str(), eq + 1);
        } else if (!strcmp(argv[i], "--fault") && i + 1 < argc) {
            const char* f = argv[++i];
            peer.setFault(!strcmp(f, "close")       ? TestPeer::FAULT_CLOSE
                          : !strcmp(f, "drop")      ? TestPeer::FAULT_DROP
                          : !strcmp(f, "silence")   ? TestPeer::FAULT_SILENCE
                          : !strcmp(f, "malformed") ? TestPeer::FAULT_MALFORMED
                                                    : TestPeer::FAULT_NONE);
        } else {
            fprintf(stderr, "qib-test-peer: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (!accept.empty()) peer.acceptTypes(accept);
    peer.setDomainAttributes(attrs);
    peer.onSearch(TestPeer::countedSearch);
    if (peer.start() != 0) {
        fprintf(stderr, "qib-test-peer: cannot listen\n");
        return 1;
    }
    printf("PORT %s\n", peer.port().c_str());
    fflush(stdout);
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {
    }
    peer.stop();
    return 0;
}
