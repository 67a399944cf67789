// Shared helpers of the directory model tests: translator registration and codec round trips.
#ifndef QIB_DIRECTORY_TESTS_DIR_FIXTURE_H
#define QIB_DIRECTORY_TESTS_DIR_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "directory/dirbase.h"
#include "runtime/message.h"

// Writes obj under id into a message and reads it back; NULL when the read fails.
template <class T>
std::unique_ptr<T> codecRoundTrip(int id, const Translatable* obj) {
    registerDirBaseXlators();
    Message m(1);
    m.writeObject(id, obj);
    m.switchToRead();
    Translatable* t = nullptr;
    int rc = m.readObject(id, &t);
    if (rc != 0) {
        delete t;
        return nullptr;
    }
    return std::unique_ptr<T>(static_cast<T*>(t));
}

// Takes a heap text and frees it.
inline std::string takeText(char* s) {
    std::string out = s ? s : "(null)";
    free(s);
    return out;
}

#endif
