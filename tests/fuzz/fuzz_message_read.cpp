// Feeds arbitrary bytes to the record assembler in arbitrary slices, then reads whatever completed.
#include <stddef.h>
#include <stdint.h>

#include "runtime/log.h"
#include "runtime/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (setLog("/dev/null"), true);
    (void)quiet;
    if (size < 1) return 0;
    // The first byte sets slices of 1 to 16 bytes: 0x23 is 35, 35 % 16 is 3, so slices of 4.
    size_t slice = (data[0] % 16) + 1;
    data++;
    size--;
    size_t pos = 0;
    while (pos < size) {
        Message m;
        int rc = 0;
        while (pos < size) {
            size_t n = size - pos < slice ? size - pos : slice;
            size_t len = n;
            rc = m.read(data + pos, len);
            // On return len holds what read did not take, so pos stops right after a record that
            // ends inside a slice and the next Message starts there.
            pos += n - len;
            if (rc != 0) break;
        }
        if (rc < 0) break;
        if (rc == 1) {
            char* s = nullptr;
            while (m.getError() == 0 && m.hasNext()) {
                if (m.skipObject() != 0) break;
            }
            m.recover();
            m.readString(s);
            MessageBase::freeString(s);
        }
    }
    return 0;
}
