#include "filetransfer/filecopy.h"

FileCopy::Factory FileCopy::factory = nullptr;
RemoteWriter::Factory RemoteWriter::factory = nullptr;

FileCopy* FileCopy::create(const char* host, const char* port, const char* path, const Principal* p, X509* cert,
                           EVP_PKEY* key, InputFeeder* feeder) {
    return factory ? factory(host, port, path, p, cert, key, feeder) : nullptr;
}

RemoteWriter* RemoteWriter::create(const char* host, const char* port, const char* path, const Principal* p,
                                   X509* cert, EVP_PKEY* key, int mode) {
    return factory ? factory(host, port, path, p, cert, key, mode) : nullptr;
}
