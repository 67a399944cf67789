#include "runtime/properties.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/plainfile.h"
#include "runtime/qibrane_os.h"
#include "runtime/sem.h"

__attribute__((weak)) int _creds_bufsize = 0;
__attribute__((weak)) bool _nss_creds_fix = false;
__attribute__((weak)) char* _auth_group_lock = NULL;

namespace {

const int kLineMax = 4096;  // 4095 characters and the terminator
const size_t kKeyMax = 127;
const size_t kEqualsValueMax = 127;
const char* const kContext = "    qibrane.properties";

char* copyText(const char* s, size_t n) {
    char* c = (char*)malloc(n + 1);
    memcpy(c, s, n);
    c[n] = 0;
    return c;
}

char* copyText(const char* s) { return copyText(s, strlen(s)); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

PropertyEntry* newEntry(const char* key, size_t keyLen, const char* value, size_t valueLen, int line) {
    PropertyEntry* e = new PropertyEntry;
    e->key = copyText(key, keyLen);
    e->value = copyText(value, valueLen);
    e->line = line;
    e->next = NULL;
    return e;
}

// Copies of other's entries as a list in other's order; *tail receives the last one.
PropertyEntry* copyList(const PropertyEntry* from, PropertyEntry** tail) {
    PropertyEntry* head = NULL;
    PropertyEntry** link = &head;
    *tail = NULL;
    for (; from != NULL; from = from->next) {
        PropertyEntry* e = newEntry(from->key, strlen(from->key), from->value, strlen(from->value), -1);
        *link = e;
        link = &e->next;
        *tail = e;
    }
    return head;
}

// Process-wide state. Locks are built on first use so that static initialisers of other files may
// read settings.
CriticalBlock& apLock() {
    static CriticalBlock* b = new CriticalBlock();
    return *b;
}
CriticalBlock& apReadLock() {
    static CriticalBlock* b = new CriticalBlock();
    return *b;
}

// Guarded by apLock; readers copy the pointer and read the list without a lock.
std::shared_ptr<const Properties> _ap;
// Guarded by apReadLock, which also serialises re-reads.
char* _apPath = NULL;
long long _apLastLoad = -1;
bool _apMissingWarned = false;
// The error of the last read that could not open the file, said once until another comes or a read
// succeeds: the file is tried at every look.
int _apFailedErrno = 0;
std::string* _apFailedWhy = NULL;

// Superseded auth_group_lock texts stay allocated: the credential code reads the global without a
// lock, so a text it may still be reading is never freed.
std::vector<char*>& retiredTexts() {
    static std::vector<char*>* v = new std::vector<char*>();
    return *v;
}

// The file sits in the install folder, which the lock user may write: opened once, never through a
// link at its name, and its time is taken from what was opened. The path is not yet put under the
// chroot prefix.
FILE* openPropertiesFile(const char* path, std::string* why) { return openRegularForRead(path, why); }

void applyCoreKeys(const Properties& p) {
    struct Level {
        const char* key;
        std::atomic<int>* global;
    };
    static const Level levels[] = {
        {"log_roll", &_debug_logs},
        {"log_ft", &_debug_ft},
        {"log_creds", &_debug_creds},
        {"log_coms", &_debug_coms},
        {"log_netclient", &_debug_netclient},
        {"log_domain", &_debug_domain},
        {"log_zem", &_debug_zem},
        {"log_io", &_debug_io},
        {"log_java", &_debug_java},
    };
    for (const Level& l : levels) {
        int v = INFO;
        if (p.levelFromProperty(l.key, kContext, false, v, INFO)) l.global->store(v);
    }
    p.boolFromProperty("hourly_logs", kContext, false, _hourlyLogs, false);
    p.intFromProperty("creds_buffer_size", kContext, false, _creds_bufsize, 0);
    if (p.getProperty("libnss-sss_creds_workaround") != NULL) {
        _nss_creds_fix = true;
        log(0, "libnss-sss creds workaround engaged");
    }
    const char* agl = p.getProperty("auth_group_lock");
    if (agl != NULL) {
        char* old = _auth_group_lock;
        if (old == NULL || strcmp(old, agl) != 0) {
            _auth_group_lock = copyText(agl);
            if (old != NULL) retiredTexts().push_back(old);
        }
        log(0, "auth_group_lock: '%s'", _auth_group_lock);
    }
}

// The typed getters' answer for a key without an entry.
template <typename T>
bool missingValue(const char* key, const char* context, bool required, T& out, T def) {
    if (required) {
        log(0, "%s: property %s is required but was missing", context, key);
        return false;
    }
    out = def;
    return true;
}

}  // namespace

Properties::Properties(const Properties& other) : _head(NULL) { copyFrom(&other); }

Properties::~Properties() {
    while (_head != NULL) {
        PropertyEntry* e = _head;
        _head = e->next;
        free(e->key);
        free(e->value);
        delete e;
    }
}

bool Properties::load(const char* path, bool equalsForm) {
    std::string why;
    FILE* f = openPropertiesFile(path, &why);
    if (f == NULL) {
        // Only a missing file is an empty one; any other failure says nothing of what it holds.
        if (errno == ENOENT) return true;
        int e = errno;
        log(0, "Unable to read properties file %s: %s", path, why.c_str());
        errno = e;
        return false;
    }
    int rc = read(f, path, equalsForm);
    fclose(f);
    if (rc > 0) {
        char buf[256];
        log(0, "Unable to read properties file %s: %s", path, s_strerror(rc, buf, sizeof buf));
        errno = rc;
    }
    return rc == 0;
}

int Properties::read(FILE* f, const char* path, bool equalsForm) {
    const char sep = equalsForm ? '=' : ':';
    char line[kLineMax];
    int lineNo = 0;
    errno = 0;
    while (fgets(line, sizeof line, f) != NULL) {
        lineNo++;
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[--len] = 0;
        const char* p = line;
        while (isBlank(*p)) p++;
        if (*p == 0 || *p == '#') continue;
        const char* colon = strchr(line, sep);
        if (colon == NULL) {
            log(0, "Expected <key>: <value> in properties file: %s at line %d", path, lineNo);
            return kSyntaxError;
        }
        size_t keyLen = (size_t)(colon - line);
        if (keyLen > kKeyMax) keyLen = kKeyMax;
        const char* value = colon + 1;
        if (equalsForm) {
            char v[kEqualsValueMax + 1];
            size_t n = 0;
            for (const char* s = value; *s != 0 && n < kEqualsValueMax; s++) {
                if (*s != '\\') v[n++] = *s;
            }
            v[n] = 0;
            PropertyEntry* e = newEntry(line, keyLen, v, n, lineNo);
            e->next = _head;
            _head = e;
        } else {
            while (isBlank(*value)) value++;
            PropertyEntry* e = newEntry(line, keyLen, value, strlen(value), lineNo);
            e->next = _head;
            _head = e;
        }
    }
    // A read that failed part way is not a shorter file.
    if (ferror(f)) return errno > 0 ? errno : EIO;
    return 0;
}

const PropertyEntry* Properties::find(const char* key) const {
    for (const PropertyEntry* e = _head; e != NULL; e = e->next) {
        if (strcmp(e->key, key) == 0) return e;
    }
    return NULL;
}

char* Properties::getProperty(const char* key) const {
    const PropertyEntry* e = find(key);
    return e != NULL ? e->value : NULL;
}

void Properties::setProperty(const char* key, const char* value, int line) {
    PropertyEntry* e = newEntry(key, strlen(key), value, strlen(value), line);
    e->next = _head;
    _head = e;
}

void Properties::copyFrom(const Properties* other) {
    if (other == NULL) return;
    PropertyEntry* tail;
    PropertyEntry* copies = copyList(other->_head, &tail);
    if (copies == NULL) return;
    tail->next = _head;
    _head = copies;
}

void Properties::logProperties(const char* context) const {
    for (const PropertyEntry* e = _head; e != NULL; e = e->next)
        log(0, "%s: %s = %s", context, e->key, e->value);
}

Attributes* Properties::getProperties() const {
    return qib_hook_properties_attributes != NULL ? qib_hook_properties_attributes(this) : NULL;
}

bool Properties::boolFromProperty(const char* key, const char* context, bool required, bool& out,
                                  bool def) const {
    const PropertyEntry* e = find(key);
    if (e == NULL) return missingValue(key, context, required, out, def);
    static const char* const yes[] = {"on", "true", "ON", "TRUE"};
    static const char* const no[] = {"off", "false", "OFF", "FALSE"};
    for (const char* t : yes) {
        if (strcmp(e->value, t) == 0) {
            out = true;
            return true;
        }
    }
    for (const char* t : no) {
        if (strcmp(e->value, t) == 0) {
            out = false;
            return true;
        }
    }
    log(0, "%s. (property = %s, line = %d, Use ON, OFF, TRUE, or FALSE)", context, key, e->line);
    return false;
}

bool Properties::levelFromProperty(const char* key, const char* context, bool required, int& out,
                                   int def) const {
    const PropertyEntry* e = find(key);
    if (e == NULL) return missingValue(key, context, required, out, def);
    static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    for (int i = 0; i < 6; i++) {
        if (strcmp(e->value, names[i]) == 0) {
            out = i + 1;
            return true;
        }
    }
    log(0, "%s. (property = %s, line = %d, Use TRACE, DEBUG, INFO, WARNING, ERROR or CRICICAL)", context, key,
        e->line);
    return false;
}

bool Properties::intFromProperty(const char* key, const char* context, bool required, int& out,
                                 int def) const {
    const PropertyEntry* e = find(key);
    if (e == NULL) return missingValue(key, context, required, out, def);
    // Digits only; a value beyond the int range is refused rather than wrapped into another setting.
    long long v = 0;
    for (const char* s = e->value; *s != 0; s++) {
        if (*s < '0' || *s > '9' || (v = v * 10 + (*s - '0')) > INT_MAX) {
            log(0, "%s: property %s is not an integer value", context, key);
            return false;
        }
    }
    out = (int)v;
    return true;
}

bool Properties::doubleFromProperty(const char* key, const char* context, bool required, double& out,
                                    double def) const {
    const PropertyEntry* e = find(key);
    if (e == NULL) return missingValue(key, context, required, out, def);
    out = strtod(e->value, NULL);
    return true;
}

void s_setQibranePropertiesPath(const char* path) {
    CriticalSection cs(apReadLock());
    free(_apPath);
    _apPath = path != NULL ? copyText(path) : NULL;
}

std::shared_ptr<const Properties> s_getQibraneProperties() {
    CriticalSection cs(apLock());
    return _ap;
}

namespace {

// Says that the file could not be read, once until the cause changes; false with *failedErrno = e.
bool readFailed(int e, const std::string& why, int* failedErrno) {
    if (failedErrno != NULL) *failedErrno = e;
    if (_apFailedErrno != e || _apFailedWhy == NULL || *_apFailedWhy != why) {
        log(0, "Unable to read properties file %s: %s; the settings read before stay, and it is read again "
               "at the next look", _apPath, why.c_str());
        _apFailedErrno = e;
        if (_apFailedWhy == NULL) _apFailedWhy = new std::string();
        *_apFailedWhy = why;
    }
    return false;
}

std::string errnoText(int e) {
    char buf[256];
    return s_strerror(e, buf, sizeof buf);
}

}  // namespace

bool s_testQibraneProperties(bool verbose, void (*callback)(const Properties*), int* failedErrno) {
    if (failedErrno != NULL) *failedErrno = 0;
    std::shared_ptr<const Properties> fresh;
    {
        CriticalSection cs(apReadLock());
        if (_apPath == NULL) return true;
        std::string why;
        FILE* f = openPropertiesFile(_apPath, &why);
        if (f == NULL && errno == ENOENT) {
            if (!_apMissingWarned) {
                _apMissingWarned = true;
                log(0, "Warning: file %s was not found. All properties set to defaults", _apPath);
            }
            _apFailedErrno = 0;
            return true;
        }
        // What cannot be opened is not an empty file: the list stays and the time is not taken, so
        // that the next look tries again.
        if (f == NULL) return readFailed(errno, why, failedErrno);
        struct stat st;
        if (fstat(fileno(f), &st) != 0) {
            int e = errno;
            fclose(f);
            return readFailed(e, errnoText(e), failedErrno);
        }
        if ((long long)st.st_mtime == _apLastLoad) {
            fclose(f);
            return true;
        }
        if (verbose) {
            if (_apLastLoad < 1)
                log(0, "Reading %s, ...", _apPath);
            else
                log(0, "Config file, %s, has changed", _apPath);
        }
        Properties* p = new Properties();
        int rc = p->read(f, _apPath, false);
        fclose(f);
        if (rc > 0) {
            delete p;
            return readFailed(rc, errnoText(rc), failedErrno);
        }
        _apFailedErrno = 0;
        // A file that fails to parse is not read again until it changes.
        _apLastLoad = (long long)st.st_mtime;
        if (rc != 0) {
            log(0, "Failed to load %s", _apPath);
            delete p;
            return false;
        }
        fresh.reset(p);
        {
            CriticalSection publish(apLock());
            _ap = fresh;
        }
        if (verbose) fresh->logProperties(kContext);
        applyCoreKeys(*fresh);
    }
    // Outside the lock, so that the callback may read settings or point the reader at another file.
    if (callback != NULL) callback(fresh.get());
    return true;
}

int s_getIntProperty(const char* key, int def) {
    std::shared_ptr<const Properties> p = s_getQibraneProperties();
    int v = def;
    if (p == nullptr || !p->intFromProperty(key, kContext, false, v, def)) return def;
    return v;
}

int s_getLevelProperty(const char* key, int def) {
    std::shared_ptr<const Properties> p = s_getQibraneProperties();
    int v = def;
    if (p == nullptr || !p->levelFromProperty(key, kContext, false, v, def)) return def;
    return v;
}

bool s_getBoolProperty(const char* key, bool def) {
    std::shared_ptr<const Properties> p = s_getQibraneProperties();
    bool v = def;
    if (p == nullptr || !p->boolFromProperty(key, kContext, false, v, def)) return def;
    return v;
}

double s_getDoubleProperty(const char* key, double def) {
    std::shared_ptr<const Properties> p = s_getQibraneProperties();
    double v = def;
    if (p == nullptr || !p->doubleFromProperty(key, kContext, false, v, def)) return def;
    return v;
}

char* s_getStringProperty(const char* key, const char* def) {
    std::shared_ptr<const Properties> p = s_getQibraneProperties();
    const char* v = p != nullptr ? p->getProperty(key) : NULL;
    if (v == NULL) v = def;
    return v != NULL ? copyText(v) : NULL;
}

void s_freeStringProperty(char* s) { free(s); }
