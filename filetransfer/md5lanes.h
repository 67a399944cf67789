// MD5 of eight messages of one length at once, one in each lane of 256-bit vectors, where the
// processor has them. MD5 is one long chain of dependent steps; eight independent chains side by
// side digest same-size ranges several times faster than one after the other.
#ifndef QIB_FILETRANSFER_MD5LANES_H
#define QIB_FILETRANSFER_MD5LANES_H

#include <stddef.h>
#include <stdint.h>

class Md5Lanes {
public:
    static const int kLanes = 8;
    // The processor can run it; nothing else of the class may be used otherwise.
    static bool available();

    Md5Lanes();
    // blocks whole 64-byte blocks of each message.
    void update(const unsigned char* const in[kLanes], size_t blocks);
    // The last length % 64 bytes of each message, whose full length is length bytes; the
    // digests.
    void finish(const unsigned char* const tail[kLanes], unsigned long long length,
                unsigned char out[kLanes][16]);

private:
    alignas(32) uint32_t _s[4][kLanes];
};

#endif
