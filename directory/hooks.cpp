/*
 * Defines the daemon's hook pointers, all null at first, so a null test tells whether a hook has
 * been installed.
 */
#include "directory/hooks.h"

AuthHelper _authHelper = {nullptr, nullptr, nullptr, nullptr};
void (*eventDispatcher)(QibEvent*) = nullptr;
void (*statDispatcher)(const char*, const char*, StatsFile*) = nullptr;
int (*_domAuthCertUpdater)(X509*) = nullptr;
void (*_ruleHelperFn)(const char*, Connection*) = nullptr;
void (*addLocalAlertListener)(AlertListener*) = nullptr;
int (*domainProver)(const unsigned char*, size_t, X509*, char**, size_t*) = nullptr;
