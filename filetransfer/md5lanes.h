// MD5 of several messages of one length at once, one in each lane of a vector register, where the
// processor has them. MD5 is one long chain of dependent steps; independent chains side by side
// digest same-size ranges several times faster than one after the other.
#ifndef QIB_FILETRANSFER_MD5LANES_H
#define QIB_FILETRANSFER_MD5LANES_H

#include <stddef.h>
#include <stdint.h>

class Md5Lanes {
public:
    static const int kMaxLanes = 16;
    // The most lanes the processor runs at once: 16, 8, or 0 when it has no suitable vectors.
    static int widest();

    // width is 8 or 16, and at most widest().
    explicit Md5Lanes(int width);
    int width() const { return _width; }
    // blocks whole 64-byte blocks of each of the width messages.
    void update(const unsigned char* const in[], size_t blocks);
    // The last length % 64 bytes of each message, whose full length is length bytes; the
    // digests.
    void finish(const unsigned char* const tail[], unsigned long long length, unsigned char out[][16]);

private:
    int _width;
    alignas(64) uint32_t _s[4][kMaxLanes];
};

#endif
