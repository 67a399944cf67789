// The directory error codes (1-123) and their fixed texts. 0 is success, not a code.
#ifndef QIB_RUNTIME_DIRERROR_H
#define QIB_RUNTIME_DIRERROR_H

// Static functions only: nothing is allocated or locked, so any thread may call them.
class DirError {
public:
    // The constant text of code; "Unknown" for any code without one. Not to be freed.
    static const char* getErrorDescription(int code);
    // The code for an errno value; 86 for values without a mapping.
    static int fromPosix(int err);
    // The code for a libcurl result code; 86 for codes without a mapping (0 among them).
    static int fromCurl(int curlCode);

    DirError() = delete;
};

#endif
