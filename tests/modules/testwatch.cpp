// A module whose managed-object manager ("WatchedFile") watches a directory the test controls
// ("watch-dir" in its start file): one object per file. Each monitor raises one alert about its
// file, tagged with its rules, and clears it when the file goes. A file named "event-*" also queues
// one important event (once per name for the process's life).
#include <dirent.h>
#include <string.h>

#include <mutex>
#include <set>
#include <string>

#include "directory/alerts.h"
#include "directory/dirname.h"
#include "directory/qibevent.h"
#include "runtime/log.h"
#include "runtime/properties.h"
#include "server/qibrane.h"
#include "server/rulesengine.h"
#include "zem/any.h"

namespace {

class FileObject : public ManagedObject {
public:
    explicit FileObject(const std::string& n) : name(n) {}
    const char* getName() const override { return name.c_str(); }
    std::string name;
};

// Monitors are rebuilt at every rule change; a file's event is queued by the first only.
bool firstEventFor(const std::string& name) {
    static std::mutex lock;
    static std::set<std::string> done;
    std::lock_guard<std::mutex> g(lock);
    return done.insert(name).second;
}

class FileMonitor : public Monitor {
public:
    FileMonitor(RuleManager* rm, ManagedObject* o, RuleStack* s) : Monitor(rm, o, s) {}
    ~FileMonitor() override {
        if (_alert) log(0, "testwatch: clearing alert for %s", _name.c_str());
        delete _alert;
    }
    void updateStates() override {
        if (_alert || !object) return;
        AlertFactory* f = getAlertFactory();
        if (!f) return;
        _name = object->getName();
        DirName* about = new DirName();
        about->append(new DirNameEntry("file", "name", _name.c_str()));
        _alert = f->createAlert(about);
        associateAlert(_alert);
        _alert->update(3, 0, "9.1.1", new Any(_name.c_str()), (Any*)nullptr);
        log(0, "testwatch: raised alert for %s", _name.c_str());
        if (_name.compare(0, 6, "event-") == 0 && firstEventFor(_name)) {
            QibEvent* e = new QibEvent(nullptr, nullptr, "testwatch-event");
            e->important = true;
            log(0, "testwatch: queueing important event for %s", _name.c_str());
            if (f->alertManager)
                f->alertManager->queueEvent(e);
            else
                delete e;
        }
    }

private:
    Alert* _alert = nullptr;
    std::string _name;
};

class FileInstance : public InstanceMonitor {
public:
    FileInstance(DomainContext* c, Rule* r) : InstanceMonitor(c, r) {}
    void update(int) override {}
};

class FileRuleManager : public RuleManager {
public:
    FileRuleManager(DomainContext* c, ManagedObjectManager* m) : RuleManager(c, m) {}
    Monitor* createMonitor(DomainContext*, ManagedObject* o, RuleStack* s) override {
        return new FileMonitor(this, o, s);
    }
    InstanceMonitor* createInstanceMonitor(DomainContext* c, Rule* r) override {
        return new FileInstance(c, r);
    }
};

class DirWatcher : public ManagedObjectManager {
public:
    explicit DirWatcher(const std::string& dir) : ManagedObjectManager("WatchedFile"), _dir(dir) {
        setCollectionPeriod(200);
    }
    RuleManager* createRuleManager(DomainContext* c, ManagedObjectManager* m) override {
        return new FileRuleManager(c, m);
    }
    // Every firing collects: the directory is looked at again on each period.
    void handleEvent(Event* e) override {
        collectDataLater();
        ManagedObjectManager::handleEvent(e);
    }
    void collectData(StatEntry*) override {
        std::set<std::string> names;
        DIR* d = opendir(_dir.c_str());
        if (d) {
            while (struct dirent* de = readdir(d))
                if (de->d_name[0] != '.') names.insert(de->d_name);
            closedir(d);
        }
        for (ManagedObject* o = _objects; o; o = o->next)
            if (names.erase(o->getName())) {
                o->seen = true;
                o->significantChange = false;
            }
        for (const std::string& n : names) addObject(new FileObject(n));
    }

private:
    std::string _dir;
};

}  // namespace

extern "C" void moduleMain(Properties* p) {
    const char* dir = p->getProperty("watch-dir");
    log(0, "testwatch: watching %s", dir ? dir : "(nothing)");
    if (!dir) return;
    DirWatcher* w = new DirWatcher(dir);
    Qibrane::instance()->registerManagedObjectManager(w);
    w->collectDataLater();
}
