// Loading of modules from their start files, and the registry of endpoint modules.
#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/log.h"
#include "runtime/properties.h"
#include "server/hostspi.h"
#include "server/nativespi.h"
#include "server/qibrane.h"

namespace {

typedef void (*ModuleMainFn)(Properties*);

// A module name is a file name inside the modules directory, never a path out of it.
bool isPlainModuleName(const char* name) {
    return name[0] != 0 && strchr(name, '/') == nullptr && strstr(name, "..") == nullptr;
}

}  // namespace

void Qibrane::startModules() {
    std::string dir = std::string(_installDir) + "/startup";
    chmod(dir.c_str(), 0755);
    if (chown(dir.c_str(), (uid_t)_lockUid, (gid_t)_lockGid) != 0 && geteuid() == 0)
        log(0, "Warning: unable to set ownership of startup directory");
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
    Properties* p = new Properties();
    p->load(path, false);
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
            // STUB (Java support): Java modules start once the Java support module is loaded.
            log(0, "java module %s not started", java);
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
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (!handle) {
        log(0, "can't load module. dlopen() failed: %s", dlerror());
        return;
    }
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
