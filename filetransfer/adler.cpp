/*
 * Computes Adler-32 sums that start from a movable seed, for whole buffers through zlib or for a
 * sliding window one byte at a time. Both ways leave the same two sums in the state, so a window
 * can be summed once in bulk and then rolled. The seed must stay unchanged from init to the last
 * roll, because rolling subtracts it again.
 */
#include "filetransfer/adler.h"

#include <stdio.h>
#include <zlib.h>

#include "filetransfer/qfs.h"

namespace {

const unsigned int kBase = 65521;

int seed = 0;
const int seeds[16] = {35573, 35591, 35593, 35597, 35603, 35617, 35671, 35677,
                       35729, 35731, 35747, 35753, 35759, 35771, 35797, 35801};
int seed_x = 0;
int seed_t = 1;

}  // namespace

void adler_setSeed(int s) { seed = s; }
int adler_getSeed() { return seed; }

void adler_reseed() {
    seed_x = (seed_x + 1) % 16;
    // The new seed builds on the old one: from 0 the first call gives 35591 + 0 - 1 = 35590, the
    // second 35593 + 35590 - 2 = 71181.
    seed = seeds[seed_x] + seed - seed_t;
    seed_t++;
}

void adler_Init(_ADLER* s) {
    s->a = (unsigned int)seed & 0xFFFF;
    s->b = 0;
}

void adler_Update(_ADLER* s, unsigned char* data, unsigned long length) {
    if (length == 0) return;
    // zlib runs the same recurrence from any pair of 16-bit sums, so the seeded start needs no
    // code of its own: the seed is already in `a`.
    uLong v = ((uLong)(s->b & 0xFFFF) << 16) | (s->a & 0xFFFF);
    while (length > 0) {
        uInt n = length > 0x40000000UL ? 0x40000000U : (uInt)length;
        v = adler32(v, data, n);
        data += n;
        length -= n;
    }
    s->a = (unsigned int)(v & 0xFFFF);
    s->b = (unsigned int)((v >> 16) & 0xFFFF);
}

void adler_Update(_ADLER* s, unsigned char out, unsigned char in, int window) {
    long long a = ((long long)s->a + kBase - out + in) % kBase;
    long long outTerm = ((long long)out * (long long)window) % kBase;
    if (outTerm < 0) outTerm += kBase;
    long long seedTerm = (long long)((unsigned int)seed & 0xFFFF) % kBase;
    // `b` holds the leaving byte `window` times and the seed once per byte, so adding the new `a`
    // brings one seed too many.
    long long b = ((long long)s->b + a - outTerm - seedTerm) % kBase;
    if (b < 0) b += kBase;
    s->a = (unsigned int)a;
    s->b = (unsigned int)b;
}

unsigned int adler_Final(_ADLER* s) { return (s->a & 0xFFFF) | (s->b << 16); }

int adler_sum(QfsFile* file, unsigned long length, unsigned int* out) {
    _ADLER s;
    adler_Init(&s);
    unsigned char buf[1024];
    while (length > 0) {
        int want = length < sizeof buf ? (int)length : (int)sizeof buf;
        int n = file->read((char*)buf, want);
        if (n < 0) return n;
        // A file that ends early still yields the sum of what was read.
        if (n == 0) break;
        adler_Update(&s, buf, (unsigned long)n);
        length -= (unsigned long)n;
    }
    *out = adler_Final(&s);
    return 0;
}

void md5_digestToString(const unsigned char md5[16], char* out) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[md5[i] >> 4];
        out[2 * i + 1] = hex[md5[i] & 15];
    }
    out[32] = 0;
}
