// The native provider and its per-user helper processes.
#ifndef QIB_SERVER_NATIVESPI_H
#define QIB_SERVER_NATIVESPI_H

class DirectorySPI;

// Stub until the native provider lands.
class NativeSPI {
public:
    // Ends idle per-user helpers (clean-up timer, main thread); the stub does nothing.
    static void cleanup();
};

// The helper side of the two-pipe protocol.
class NativeHelper {
public:
    // Serves spi's calls read from fdIn and answers on fdOut; ends the process: 0 when the daemon
    // closes the request pipe, 1 on a failed read.
    static void runServer(DirectorySPI* spi, int fdIn, int fdOut) __attribute__((noreturn));
};

#endif
