/*
 * Digests 8 or 16 messages of one length side by side, with each 32-bit lane of a vector register
 * carrying one message's MD5. The step and round macros are written once and expanded twice, with
 * AVX2 operations in blocks8 and AVX-512 ones in blocks16, and blocks picks between them by width.
 * A caller sizes the object by widest, feeds whole blocks to update in message order and then
 * calls finish once. finish pads the tails, sends them down the same path and writes the digests,
 * with _s carrying the state from call to call.
 */
#include "filetransfer/md5lanes.h"

#include <immintrin.h>
#include <string.h>

namespace {

// Loads four message bytes as one word. memcpy allows any alignment, and x86 byte order is the
// little-endian order MD5 wants: bytes 01 02 03 04 give 0x04030201.
inline uint32_t word(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// One step: a = b + ((a + f + m + k) <<< n); f is the round's function of b, c and d.
#define QIB_STEP(f, a, b, m, k, n)              \
    a = ADD(ADD(a, f), ADD(m, SET1((int)(k)))); \
    a = ADD(b, ROTL(a, n))

// The 64 steps of one block over the working words a-d and the message words m, for whichever vector
// type ADD, SET1, ROTL and FF-II are defined for at the point of use.
#define QIB_ROUNDS(a, b, c, d, m)           \
    FF(a, b, c, d, m[0], 0xd76aa478u, 7);   \
    FF(d, a, b, c, m[1], 0xe8c7b756u, 12);  \
    FF(c, d, a, b, m[2], 0x242070dbu, 17);  \
    FF(b, c, d, a, m[3], 0xc1bdceeeu, 22);  \
    FF(a, b, c, d, m[4], 0xf57c0fafu, 7);   \
    FF(d, a, b, c, m[5], 0x4787c62au, 12);  \
    FF(c, d, a, b, m[6], 0xa8304613u, 17);  \
    FF(b, c, d, a, m[7], 0xfd469501u, 22);  \
    FF(a, b, c, d, m[8], 0x698098d8u, 7);   \
    FF(d, a, b, c, m[9], 0x8b44f7afu, 12);  \
    FF(c, d, a, b, m[10], 0xffff5bb1u, 17); \
    FF(b, c, d, a, m[11], 0x895cd7beu, 22); \
    FF(a, b, c, d, m[12], 0x6b901122u, 7);  \
    FF(d, a, b, c, m[13], 0xfd987193u, 12); \
    FF(c, d, a, b, m[14], 0xa679438eu, 17); \
    FF(b, c, d, a, m[15], 0x49b40821u, 22); \
    GG(a, b, c, d, m[1], 0xf61e2562u, 5);   \
    GG(d, a, b, c, m[6], 0xc040b340u, 9);   \
    GG(c, d, a, b, m[11], 0x265e5a51u, 14); \
    GG(b, c, d, a, m[0], 0xe9b6c7aau, 20);  \
    GG(a, b, c, d, m[5], 0xd62f105du, 5);   \
    GG(d, a, b, c, m[10], 0x02441453u, 9);  \
    GG(c, d, a, b, m[15], 0xd8a1e681u, 14); \
    GG(b, c, d, a, m[4], 0xe7d3fbc8u, 20);  \
    GG(a, b, c, d, m[9], 0x21e1cde6u, 5);   \
    GG(d, a, b, c, m[14], 0xc33707d6u, 9);  \
    GG(c, d, a, b, m[3], 0xf4d50d87u, 14);  \
    GG(b, c, d, a, m[8], 0x455a14edu, 20);  \
    GG(a, b, c, d, m[13], 0xa9e3e905u, 5);  \
    GG(d, a, b, c, m[2], 0xfcefa3f8u, 9);   \
    GG(c, d, a, b, m[7], 0x676f02d9u, 14);  \
    GG(b, c, d, a, m[12], 0x8d2a4c8au, 20); \
    HH(a, b, c, d, m[5], 0xfffa3942u, 4);   \
    HH(d, a, b, c, m[8], 0x8771f681u, 11);  \
    HH(c, d, a, b, m[11], 0x6d9d6122u, 16); \
    HH(b, c, d, a, m[14], 0xfde5380cu, 23); \
    HH(a, b, c, d, m[1], 0xa4beea44u, 4);   \
    HH(d, a, b, c, m[4], 0x4bdecfa9u, 11);  \
    HH(c, d, a, b, m[7], 0xf6bb4b60u, 16);  \
    HH(b, c, d, a, m[10], 0xbebfbc70u, 23); \
    HH(a, b, c, d, m[13], 0x289b7ec6u, 4);  \
    HH(d, a, b, c, m[0], 0xeaa127fau, 11);  \
    HH(c, d, a, b, m[3], 0xd4ef3085u, 16);  \
    HH(b, c, d, a, m[6], 0x04881d05u, 23);  \
    HH(a, b, c, d, m[9], 0xd9d4d039u, 4);   \
    HH(d, a, b, c, m[12], 0xe6db99e5u, 11); \
    HH(c, d, a, b, m[15], 0x1fa27cf8u, 16); \
    HH(b, c, d, a, m[2], 0xc4ac5665u, 23);  \
    II(a, b, c, d, m[0], 0xf4292244u, 6);   \
    II(d, a, b, c, m[7], 0x432aff97u, 10);  \
    II(c, d, a, b, m[14], 0xab9423a7u, 15); \
    II(b, c, d, a, m[5], 0xfc93a039u, 21);  \
    II(a, b, c, d, m[12], 0x655b59c3u, 6);  \
    II(d, a, b, c, m[3], 0x8f0ccc92u, 10);  \
    II(c, d, a, b, m[10], 0xffeff47du, 15); \
    II(b, c, d, a, m[1], 0x85845dd1u, 21);  \
    II(a, b, c, d, m[8], 0x6fa87e4fu, 6);   \
    II(d, a, b, c, m[15], 0xfe2ce6e0u, 10); \
    II(c, d, a, b, m[6], 0xa3014314u, 15);  \
    II(b, c, d, a, m[13], 0x4e0811a1u, 21); \
    II(a, b, c, d, m[4], 0xf7537e82u, 6);   \
    II(d, a, b, c, m[11], 0xbd3af235u, 10); \
    II(c, d, a, b, m[2], 0x2ad7d2bbu, 15);  \
    II(b, c, d, a, m[9], 0xeb86d391u, 21)

// count blocks in every lane at once: the state comes from s and goes back to it, each block's 16
// words gathered across the lanes; VEC, LOADV, STOREV and GATHER are defined with the step macros.
#define QIB_BLOCKS()                                                            \
    VEC sa = LOADV(s[0]), sb = LOADV(s[1]), sc = LOADV(s[2]), sd = LOADV(s[3]); \
    for (size_t blk = 0; blk < count; blk++) {                                  \
        VEC m[16];                                                              \
        for (int j = 0; j < 16; j++) {                                          \
            size_t o = blk * 64 + 4 * (size_t)j;                                \
            m[j] = GATHER(o);                                                   \
        }                                                                       \
        VEC a = sa, b = sb, c = sc, d = sd;                                     \
        QIB_ROUNDS(a, b, c, d, m);                                              \
        sa = ADD(sa, a);                                                        \
        sb = ADD(sb, b);                                                        \
        sc = ADD(sc, c);                                                        \
        sd = ADD(sd, d);                                                        \
    }                                                                           \
    STOREV(s[0], sa);                                                           \
    STOREV(s[1], sb);                                                           \
    STOREV(s[2], sc);                                                           \
    STOREV(s[3], sd)

#define VEC __m256i
// The aligned load and store fault on a misaligned address. Each row of the state is 16 words, 64
// bytes, in an array aligned to 64, so every row start qualifies.
#define LOADV(p) _mm256_load_si256((const __m256i*)(p))
#define STOREV(p, v) _mm256_store_si256((__m256i*)(p), v)
// The intrinsic takes the highest lane first, so in[7] leads and message l lands in lane l, the
// same column it has in the state. Reordering the arguments would mix the messages' digests.
#define GATHER(o)                                                                                            \
    _mm256_set_epi32((int)word(in[7] + o), (int)word(in[6] + o), (int)word(in[5] + o), (int)word(in[4] + o), \
                     (int)word(in[3] + o), (int)word(in[2] + o), (int)word(in[1] + o), (int)word(in[0] + o))
#define ADD _mm256_add_epi32
#define SET1 _mm256_set1_epi32
// AVX2 has no 32-bit rotate, so the bits shifted out on the left are brought back by a right shift
// of 32 - n. The counts used run from 4 to 23, which keeps both shifts between 1 and 31.
#define ROTL(x, n) _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - (n)))
// Picks c where a bit of b is set and d where it is clear, without needing the complement of b: b
// = 1 gives d ^ c ^ d = c, b = 0 gives d.
#define FF(a, b, c, d, m, k, n) \
    QIB_STEP(_mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d))), a, b, m, k, n)
// The same selection with d as the selector: b where a bit of d is set, otherwise c.
#define GG(a, b, c, d, m, k, n) \
    QIB_STEP(_mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c))), a, b, m, k, n)
#define HH(a, b, c, d, m, k, n) QIB_STEP(_mm256_xor_si256(_mm256_xor_si256(b, c), d), a, b, m, k, n)
// Computes c ^ (b | ~d). The name ones is not a parameter: it must be a vector of all set bits in
// the function that expands the macro.
#define II(a, b, c, d, m, k, n) \
    QIB_STEP(_mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones))), a, b, m, k, n)

// The attribute allows AVX2 instructions in this function alone, so the rest of the file still
// runs on a processor without them. It reads and writes just the first 8 columns of each state
// row.
__attribute__((target("avx2"))) void blocks8(uint32_t s[4][Md5Lanes::kMaxLanes],
                                             const unsigned char* const in[], size_t count) {
    // AVX2 has no plain NOT, so II gets ~d by XOR with this.
    const __m256i ones = _mm256_set1_epi32(-1);
    QIB_BLOCKS();
}

#undef VEC
#undef LOADV
#undef STOREV
#undef GATHER
#undef ADD
#undef SET1
#undef ROTL
#undef FF
#undef GG
#undef HH
#undef II

// With 512-bit vectors: a rotate is one instruction, and each round's function one
// three-input logic instruction (0xca: b ? c : d; 0x96: b ^ c ^ d; 0x39: c ^ (b | ~d)).
#define VEC __m512i
#define LOADV(p) _mm512_load_si512((const void*)(p))
#define STOREV(p, v) _mm512_store_si512((void*)(p), v)
// Highest lane first again, now for all 16 messages.
#define GATHER(o)                                                                                            \
    _mm512_set_epi32((int)word(in[15] + o), (int)word(in[14] + o), (int)word(in[13] + o),                    \
                     (int)word(in[12] + o), (int)word(in[11] + o), (int)word(in[10] + o),                    \
                     (int)word(in[9] + o), (int)word(in[8] + o), (int)word(in[7] + o), (int)word(in[6] + o), \
                     (int)word(in[5] + o), (int)word(in[4] + o), (int)word(in[3] + o), (int)word(in[2] + o), \
                     (int)word(in[1] + o), (int)word(in[0] + o))
#define ADD _mm512_add_epi32
#define SET1 _mm512_set1_epi32
// The masked form with every lane selected: the same instruction, but with a defined pass-through
// operand where the plain intrinsic passes an undefined one.
#define ROTL(x, n) _mm512_mask_rol_epi32(x, (__mmask16)-1, x, n)
#define FF(a, b, c, d, m, k, n) QIB_STEP(_mm512_ternarylogic_epi32(b, c, d, 0xca), a, b, m, k, n)
// The selector goes first, so the table 0xca used by FF here reads as d ? b : c.
#define GG(a, b, c, d, m, k, n) QIB_STEP(_mm512_ternarylogic_epi32(d, b, c, 0xca), a, b, m, k, n)
#define HH(a, b, c, d, m, k, n) QIB_STEP(_mm512_ternarylogic_epi32(b, c, d, 0x96), a, b, m, k, n)
#define II(a, b, c, d, m, k, n) QIB_STEP(_mm512_ternarylogic_epi32(b, c, d, 0x39), a, b, m, k, n)

// Must run only where widest gives 16, since the instructions are illegal elsewhere. All 16
// columns of the state take part.
__attribute__((target("avx512f"))) void blocks16(uint32_t s[4][Md5Lanes::kMaxLanes],
                                                 const unsigned char* const in[], size_t count) {
    QIB_BLOCKS();
}

#undef VEC
#undef LOADV
#undef STOREV
#undef GATHER
#undef ADD
#undef SET1
#undef ROTL
#undef FF
#undef GG
#undef HH
#undef II
#undef QIB_STEP
#undef QIB_ROUNDS
#undef QIB_BLOCKS

// Any width other than 16 takes the 8-lane path, which is why the constructor's width must be 8 or
// 16.
void blocks(int width, uint32_t s[4][Md5Lanes::kMaxLanes], const unsigned char* const in[], size_t count) {
    // Without blocks the state stays as it is and none of the pointers is read, so an update of
    // zero blocks is harmless.
    if (count == 0) return;
    if (width == 16)
        blocks16(s, in, count);
    else
        blocks8(s, in, count);
}

}  // namespace

int Md5Lanes::widest() {
    // The processor is asked once, at the first call; the initialization of a local static is safe
    // across threads.
    static const int w = __builtin_cpu_supports("avx512f") ? 16 : __builtin_cpu_supports("avx2") ? 8 : 0;
    return w;
}

// Rows are the four MD5 state words and columns are the lanes, so one row loads as one vector. All
// 16 columns get the standard start values, whatever the width.
Md5Lanes::Md5Lanes(int width) : _width(width) {
    static const uint32_t init[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    for (int w = 0; w < 4; w++)
        for (int l = 0; l < kMaxLanes; l++) _s[w][l] = init[w];
}

// The state after these blocks is the start for the next call. Nothing counts the blocks, so the
// caller has to have passed length / 64 of them before finish.
void Md5Lanes::update(const unsigned char* const in[], size_t count) { blocks(_width, _s, in, count); }

// Leaves the state at its final value and does not reset it, so another set of messages needs a
// new object.
void Md5Lanes::finish(const unsigned char* const tail[], unsigned long long length, unsigned char out[][16]) {
    // One padded block, or two when the length does not fit after the tail.
    size_t left = (size_t)(length % 64);
    // The tail is followed by one 0x80 byte and 8 bytes of length, so 55 bytes still fit in 64
    // while 56 do not. A length of 120 leaves 56 and takes two blocks.
    size_t count = left < 56 ? 1 : 2;
    unsigned char pad[kMaxLanes][128];
    // Lanes past the width stay null: the block function of that width never reads them.
    const unsigned char* p[kMaxLanes] = {};
    // The length in bits wraps modulo 2^64, as MD5 defines it.
    unsigned long long bits = length * 8;
    for (int l = 0; l < _width; l++) {
        memset(pad[l], 0, sizeof pad[l]);
        // With no bytes left over, tail[l] is not read at all.
        if (left > 0) memcpy(pad[l], tail[l], left);
        pad[l][left] = 0x80;
        // The bit count goes little-endian into the last 8 bytes of the final block. For a length
        // of 120 it is 960, 0x3c0, so bytes 120 and 121 become 0xc0 and 0x03 and the rest stay
        // zero.
        for (int i = 0; i < 8; i++) pad[l][count * 64 - 8 + i] = (unsigned char)(bits >> (8 * i));
        p[l] = pad[l];
    }
    blocks(_width, _s, p, count);
    // Turns the columns back into one digest per message, each word lowest byte first: 0x67452301
    // would come out as 01 23 45 67. Only the first _width entries of out are written.
    for (int l = 0; l < _width; l++)
        for (int w = 0; w < 4; w++)
            for (int i = 0; i < 4; i++) out[l][4 * w + i] = (unsigned char)(_s[w][l] >> (8 * i));
}
