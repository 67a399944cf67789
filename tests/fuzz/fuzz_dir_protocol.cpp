// Reads arbitrary directory messages the way both ends do, with every translator the directory
// registers. Input: a flags byte (bit 0: read as the client, bit 1: proxied type), a type byte, then
// the payload.
#include <stddef.h>
#include <stdint.h>

#include "directory/dir.h"
#include "directory/dirprotocol.h"
#include "runtime/log.h"
#include "runtime/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (setLog("/dev/null"), Directory::init(), true);
    (void)init;
    if (size < 2) return 0;
    DirSide side = (data[0] & 1) ? DIR_CLIENT_SIDE : DIR_SERVER_SIDE;
    int type = data[1] + ((data[0] & 2) ? DirProtocol::PROXY_OFFSET : 0);
    Message m((const char*)data + 2, size - 2);
    m.type = type;
    DirItems items;
    DirProtocol::read(&m, side, items);
    return 0;
}
