// The seeded Adler-32 of block sync: the usual two sums modulo 65521, with the first sum starting at
// a process-wide seed instead of 1, so that two ends agree only when they use the same seed.
#ifndef QIB_FILETRANSFER_ADLER_H
#define QIB_FILETRANSFER_ADLER_H

class QfsFile;

struct _ADLER {
    unsigned int a;
    unsigned int b;
};

// The seed is process-wide and unguarded: a process runs one block sync at a time.
void adler_setSeed(int seed);
int adler_getSeed();
// Moves to the next seed of the fixed table.
void adler_reseed();

// a = low 16 bits of the seed, b = 0.
void adler_Init(_ADLER* s);
// Adds length bytes; a length of 0 changes nothing.
void adler_Update(_ADLER* s, unsigned char* data, unsigned long length);
// Rolls a window of `window` bytes on by one byte: `out` leaves it, `in` joins it.
void adler_Update(_ADLER* s, unsigned char out, unsigned char in, int window);
// (a & 0xFFFF) | (b << 16).
unsigned int adler_Final(_ADLER* s);
// The checksum of the next length bytes of file (fewer at its end), read in pieces of at most
// 1024 bytes. 0, or the negative result of a failed read.
int adler_sum(QfsFile* file, unsigned long length, unsigned int* out);

// 16 digest bytes as 32 lowercase hexadecimal characters and a terminator (33 bytes).
void md5_digestToString(const unsigned char md5[16], char* out);

#endif
