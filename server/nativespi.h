// The native provider and its per-user helper processes.
#ifndef QIB_SERVER_NATIVESPI_H
#define QIB_SERVER_NATIVESPI_H

// Stub until the native provider lands.
class NativeSPI {
public:
    // Ends idle per-user helpers (clean-up timer, main thread); the stub does nothing.
    static void cleanup();
};

#endif
