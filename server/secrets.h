// Stored secrets: the scrambled, enciphered container of the .pb files and the keys it and the
// legacy .pwd files are read with.
#ifndef QIB_SERVER_SECRETS_H
#define QIB_SERVER_SECRETS_H

#include <stddef.h>

// Builds the container key and tables once and reads <install>/security/secret-keys over the
// built-in keys when that file is safe to trust. Start-up, before other threads use secrets.
void cryb_init();

// Writes data (length bytes) as a container at path, mode 0600, replacing an older file in one
// step. 0, or -1 (logged). Any thread.
int cryb_scatter(const char* path, const void* data, size_t length);

// The data of the container at path in a new buffer (the caller wipes and frees it; one zero byte
// follows the data) and its length through length; NULL (logged) for a missing, tampered or damaged
// file. Any thread.
char* cryb_gather(const char* path, size_t* length);

// Reads keys from a key file (properties syntax, hex values: container_key 32 bytes, container_iv
// 16, legacy_key 16, legacy_iv 8). A file that is missing leaves the built-in keys: 1. One that is
// not a regular file of this process's user closed to group and others, or that holds a bad value,
// is logged and ignored: -1. Applied: 0. NULL restores the built-in keys (0).
int cryb_loadKeyFile(const char* path);

// Overwrites n bytes at p so the compiler cannot drop the stores.
void cryb_wipe(void* p, size_t n);

#endif
