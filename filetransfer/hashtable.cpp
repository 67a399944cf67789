/*
 * Keeps block checksums in chained buckets, where the weak checksum picks the bucket and the MD5
 * settles which of several blocks with that checksum matches.
 */
#include "filetransfer/hashtable.h"

#include <string.h>

// At least one bucket, because add and find take the weak checksum modulo count and zero would
// divide by zero.
HashTable::HashTable(int n) : count(n < 1 ? 1 : n) {
    buckets = new HashBlock*[count];
    for (int i = 0; i < count; i++) buckets[i] = nullptr;
}

HashTable::~HashTable() {
    for (int i = 0; i < count; i++) {
        HashBlock* b = buckets[i];
        while (b) {
            HashBlock* next = b->next;
            delete b;
            b = next;
        }
    }
    delete[] buckets;
}

void HashTable::add(int offset, unsigned weak, unsigned char* md5) {
    HashBlock* b = new HashBlock;
    b->offset = (unsigned int)offset;
    b->weak = weak;
    memcpy(b->md5, md5, 16);
    unsigned idx = weak % (unsigned)count;
    b->next = buckets[idx];
    buckets[idx] = b;
}

HashBlock* HashTable::find(unsigned weak, unsigned char* md5) {
    for (HashBlock* b = buckets[weak % (unsigned)count]; b; b = b->next)
        if (b->weak == weak && memcmp(b->md5, md5, 16) == 0) return b;
    return nullptr;
}
