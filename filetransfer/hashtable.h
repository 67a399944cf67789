// The block index of block sync: blocks keyed by their weak checksum and MD5.
#ifndef QIB_FILETRANSFER_HASHTABLE_H
#define QIB_FILETRANSFER_HASHTABLE_H

struct HashBlock {
    unsigned int offset;  // the block's position or number
    unsigned int weak;    // seeded Adler-32
    unsigned char md5[16];
    HashBlock* next;  // next in the same bucket
};

// Owns its blocks. One thread at a time.
class HashTable {
public:
    // count < 1 counts as 1.
    explicit HashTable(int count);
    ~HashTable();
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;

    // The new block goes first in bucket weak mod count, so find gives the latest of equal blocks.
    void add(int offset, unsigned weak, unsigned char* md5);
    // The first block of the bucket with the same weak checksum and all 16 MD5 bytes, or NULL.
    HashBlock* find(unsigned weak, unsigned char* md5);

    HashBlock** buckets;
    int count;
};

#endif
