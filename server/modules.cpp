// Loading of modules from their start files, and the registry of endpoint modules.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "filetransfer/qfs.h"
#include "runtime/fdwalk.h"
#include "runtime/log.h"
#include "runtime/plainfile.h"
#include "runtime/properties.h"
#include "server/hostspi.h"
#include "server/nativespi.h"
#include "server/qibrane.h"

namespace {

typedef void (*ModuleMainFn)(Properties*);
// The Java support module's own entry points.
typedef int (*JavaMainFn)();
typedef void (*StartJavaModuleFn)(const char*, Properties*);
typedef void (*RunJavaClassFn)(const char*);

}  // namespace

bool isPlainModuleName(const char* name) {
    return name[0] != 0 && strchr(name, '/') == nullptr && strstr(name, "..") == nullptr;
}

FILE* openStartFile(const char* path, std::string* why) {
    // It names what the daemon loads and the properties that get: read only where no other user may
    // change it, and only by its one name (a second may be another user's, made for a file he may
    // not read).
    int fd = openTrustedFile(path, why);
    FILE* f = fd >= 0 ? plainStream(fd, why) : nullptr;
    if (!f && why->empty()) {
        int e = errno;
        char et[256];
        *why = s_strerror(e, et, sizeof et);
        errno = e;
    }
    return f;
}

bool mayRunInstalled(const char* path) {
    // Loaded as the daemon's user, root often, and by name: only a file no other user may write or
    // put another in the place of, whatever link of root's leads there. The kernel walks the name
    // again, so the whole way there must be one no other user may change, and a name missing on it
    // one he may not make in the meantime.
    std::string why, leaf;
    int fd = -1;
    int dir = fdwalk::openSteadyParent(path, &leaf, &why);
    if (dir >= 0) {
        fd = trustedFileAt(dir, leaf.c_str(), &why);
        int e = errno;
        close(dir);
        errno = e;
    }
    if (fd >= 0) {
        close(fd);
        return true;
    }
    // Missing where no other user may make it: dlopen or exec says so.
    if (errno == ENOENT && why.empty()) return true;
    if (why.empty()) {
        char et[256];
        why = s_strerror(errno, et, sizeof et);
    }
    log(0, "Error: %s is not loaded or run: %s", fdwalk::printableText(path).c_str(),
        fdwalk::printableText(why.c_str()).c_str());
    return false;
}

void* loadInstalled(const char* path, const char* what) {
    if (!mayRunInstalled(path)) return nullptr;
    void* handle = dlopen(path, RTLD_NOW);
    if (!handle) log(0, "can't load %s. dlopen() failed: %s", what, dlerror());
    return handle;
}

void Qibrane::startModules() {
    std::string dir = std::string(_installDir) + "/startup";
    // startup/ names what root loads: with a lock user it stays root's, never handed to him.
    if (!_lockUser[0]) {
        chmod(dir.c_str(), 0755);
        if (chown(dir.c_str(), 0, 0) != 0 && geteuid() == 0)
            log(0, "Warning: unable to set ownership of startup directory");
    }
    DIR* d = opendir(dir.c_str());
    if (!d) {
        log(0, "Warning: no modules to start.  The agent is worthless without modules.");
        return;
    }
    while (struct dirent* de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        startModule((dir + "/" + de->d_name).c_str());
    }
    closedir(d);
}

void Qibrane::startModule(const char* path) {
    std::string why;
    FILE* f = openStartFile(path, &why);
    if (!f) {
        log(0, "Error: start file %s is not read: %s", fdwalk::printableText(path).c_str(),
            fdwalk::printableText(why.c_str()).c_str());
        return;
    }
    Properties* p = new Properties();
    int rc = p->read(f, path, false);
    fclose(f);
    if (rc > 0) log(rc, "Unable to read start file %s", fdwalk::printableText(path).c_str());
    if (_confProps) p->copyFrom(_confProps);

    const char* native = p->getProperty("native-module-name");
    const char* name = p->getProperty("module-name");
    const char* java = p->getProperty("java-module-name");
    if (native) {
        if (!p->getProperty("classes")) {
            log(0, "Error: no 'classes' property found in native module configuration");
        } else if (!isPlainModuleName(native)) {
            // The helper builds a library path from the name.
            log(0, "can't load module. invalid module name: %s", native);
        } else {
            NativeSPI* spi = new NativeSPI(path);
            std::string classes(p->getProperty("classes"));
            for (size_t i = 0; i < classes.size();) {
                size_t j = classes.find_first_of(", \t", i);
                if (j == std::string::npos) j = classes.size();
                if (j > i) HostSPI::federate(classes.substr(i, j - i).c_str(), false, spi);
                i = j + 1;
            }
        }
    } else if (name || java) {
        if (_upgradeAction) p->setProperty("upgradeAction", _upgradeAction, -1);
        if (name) {
            loadModule(name, p);
        } else {
            // The name goes to the Java support module only, never into a path.
            requireJava();
            if (_startJavaModule) _startJavaModule(java, p);
        }
    } else {
        log(0, "Error: no 'module-name' or 'java-module-name' found in %s", path);
    }
    delete p;
}

void Qibrane::loadModule(const char* name, Properties* p) {
    log(0, "loading module: %s", name);
    if (!isPlainModuleName(name)) {
        log(0, "can't load module. invalid module name: %s", name);
        return;
    }
    std::string path = std::string(_installDir) + "/modules/" + name + ".so";
    void* handle = loadInstalled(path.c_str(), "module");
    if (!handle) return;
    ModuleMainFn fn = (ModuleMainFn)dlsym(handle, "moduleMain");
    if (!fn) {
        log(0, "Can't find moduleMain().  Probably not a proper qibraned module");
        return;
    }
    fn(p);
    const char* endpoints = p->getProperty("endpoints");
    if (!endpoints) return;
    log(0, "endpoints line is: %s", endpoints);
    std::string list(endpoints);
    size_t i = 0;
    while (i < list.size()) {
        size_t j = list.find_first_of(", \t", i);
        if (j == std::string::npos) j = list.size();
        if (j > i) registerEndpointModule(list.substr(i, j - i).c_str(), handle);
        i = j + 1;
    }
}

void Qibrane::registerEndpointModule(const char* typeName, void* moduleHandle) {
    _endpointModules = new EndpointImpl{strdup(typeName), moduleHandle, _endpointModules};
}

void* Qibrane::getEndpointModule(const char* typeName) {
    for (EndpointImpl* e = _endpointModules; e; e = e->next)
        if (strcmp(e->typeName, typeName) == 0) return e->module;
    return nullptr;
}

// ---------------------------------------------------------------- Java support

void Qibrane::requireJava() {
    std::call_once(_javaOnce, [this] {
        log(0, "loading Java Support");
        std::string path = std::string(_installDir) + "/modules/mod-java.so";
        void* handle = loadInstalled(path.c_str(), "java");
        if (!handle) return;
        JavaMainFn fn = (JavaMainFn)dlsym(handle, "moduleMain");
        if (!fn) {
            log(0, "Can't find moduleMain().  Probably not a proper qibraned module");
            return;
        }
        if (fn() != 0) {
            log(0, "A Java VM could not be started");
            return;
        }
        _javaLoaded = true;
        _startJavaModule = (StartJavaModuleFn)dlsym(handle, "startJavaModule");
        if (!_startJavaModule) log(0, "Unable to find startJavaModule entry point");
        _runJavaClass = (RunJavaClassFn)dlsym(handle, "runJavaClass");
        if (!_runJavaClass) log(0, "Unable to find runJavaClass entry point");
    });
}

void Qibrane::loadJavaModule(const char* name, Properties* p) {
    requireJava();
    if (_startJavaModule) _startJavaModule(name, p);
}

void Qibrane::runJavaClass(const char* className) {
    requireJava();
    if (_runJavaClass) _runJavaClass(className);
}

// ---------------------------------------------------------------- endpoint file systems

void Qibrane::registerQfs(const char* endpointName, Qfs* fs) {
    if (!endpointName) return;
    EndpointQfs* e = new EndpointQfs{strdup(endpointName), fs, nullptr};
    qfsLock.enter();
    e->next = _endpointQfs;
    _endpointQfs = e;
    qfsLock.exit();
}

void Qibrane::unregisterQfs(const char* endpointName) {
    if (!endpointName) return;
    EndpointQfs* gone = nullptr;
    qfsLock.enter();
    for (EndpointQfs** at = &_endpointQfs; *at; at = &(*at)->next) {
        if (strcmp((*at)->endpointName, endpointName) == 0) {
            gone = *at;
            *at = gone->next;
            break;
        }
    }
    qfsLock.exit();
    if (!gone) return;
    free(gone->endpointName);
    delete gone;
}

Qfs* Qibrane::getEndpointQfs(const char* endpointName) {
    if (!endpointName) return nullptr;
    Qfs* fs = nullptr;
    qfsLock.enter();
    for (EndpointQfs* e = _endpointQfs; e; e = e->next) {
        if (strcmp(e->endpointName, endpointName) == 0) {
            fs = e->fs;
            // Taken under the same hold of the lock that found it, so that no release can come
            // between; Qfs::addLock would take the lock a second time.
            if (fs) fs->addLockHeld();
            break;
        }
    }
    qfsLock.exit();
    return fs;
}

int Qibrane::addOverlayEntry(const char*, OverlayEntry*) { return 0; }

void Qibrane::removeOverlayEntry(OverlayEntry*) {}
