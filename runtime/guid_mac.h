// Unique ids, hexadecimal dumps, URL encoding, certificate subject parsing and the cipher of the
// legacy stored-secret files.
#ifndef QIB_RUNTIME_GUID_MAC_H
#define QIB_RUNTIME_GUID_MAC_H

#include <openssl/x509.h>
#include <stddef.h>

// A new 36-character id in the layout of a version-1 UUID, lower case. Digit i (0-31 from the
// left, dashes not counted) is shifted to the letters g-v when bit i of the process-wide guid
// counter is set, so ids stay distinct even if the clock or node repeat. Any thread may call it.
// The caller frees the text with freeGuid. NULL only when the uuid library fails (logged).
char* makeGuid();
void freeGuid(char* guid);

// The lock that serialises guid creation.
void guid_mac_lock();
void guid_mac_unlock();

// Dumps len bytes to the log: a header, rows of 32 bytes in hex and as text, a closing line.
void logHex(const unsigned char* data, int len);
// The same rows on standard output, followed by the byte count.
void hex(const unsigned char* data, int len);

// Form-style encoding: letters, digits and "-._~" kept, blank as "+", every other byte as "%xx".
// Returns a new text the caller frees; NULL for a NULL input or when memory runs out.
char* urlEncode(const char* s);

// Builds a name from "/type=value/type=value...". With multirdn set, "+" joins the next element
// into the same relative name; a backslash makes the next character literal. Unknown types and
// empty values are logged and skipped. Returns a new name the caller frees, or NULL (logged).
// subject is only read.
X509_NAME* parse_name(char* subject, long chtype, int multirdn);

// Blowfish-CBC with PKCS#7 padding, bare ciphertext, of the legacy stored-secret files.
// Thread-safe; the cipher runs in a library context of its own so that loading the legacy
// provider changes nothing for the TLS code.
class Crypto {
public:
    enum { KEY_LEN = 16, IV_LEN = 8 };

    // *out = new zero-filled buffer of len + 256 bytes holding the ciphertext, *outLen its length
    // (len rounded up to the next multiple of 8, a full block more when len already is one).
    // Returns 1, or 0 with *out = NULL and *outLen = 0. The caller frees *out.
    static int encrypt(const char* data, size_t len, unsigned char** out, size_t* outLen);
    // *out = new zero-filled buffer of len + 256 bytes holding the plaintext (so it is always
    // followed by zero bytes), *outLen its length. Returns 1, or 0 with *out = NULL and
    // *outLen = 0 on a wrong key, bad padding, a length that is not whole blocks or any failure.
    static int decrypt(unsigned char* data, size_t len, char** out, size_t* outLen);

    // Replaces the key and initialisation vector used from then on (KEY_LEN and IV_LEN bytes).
    // NULL for either restores the built-in value. Meant for start-up, safe at any time.
    static void setKey(const unsigned char* key, const unsigned char* iv);

    Crypto() = delete;
};

#endif
