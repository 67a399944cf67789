/*
 * Reads the processor list from /proc/cpuinfo and sends it out as one configuration item per
 * processor package, and makes the monitors for host rules. A new domain context and each data
 * collection both lead to updateCi, which has readProcessorItems parse the file afresh and
 * dispatches the update it gets. No state is kept between readings, so each one builds new items
 * with new guids.
 */
#include "server/hostmon.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "directory/attributes.h"
#include "directory/ci.h"
#include "runtime/guid_mac.h"

const char* HostObjectManager::_cpuinfoPath = "/proc/cpuinfo";

namespace {

enum { MAX_PACKAGES = 20, LINE_MAX_BYTES = 2048, TEXT_MAX = 79 };

// Reads one line of at most LINE_MAX_BYTES - 1 bytes into buf; the rest of a longer line is
// skipped, so a long "flags" line never turns into lines of its own. False at the end of the file.
bool readBoundedLine(FILE* f, char* buf) {
    if (!fgets(buf, LINE_MAX_BYTES, f)) return false;
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] != '\n') {
        int ch;
        while ((ch = fgetc(f)) != EOF && ch != '\n') {
        }
    }
    return true;
}

// out must hold TEXT_MAX + 1 bytes. strncpy leaves no terminator when the text has 79 bytes or
// more, so the last byte is set by hand.
void copyText(char* out, const char* in) {
    strncpy(out, in, TEXT_MAX);
    out[TEXT_MAX] = 0;
}

// Every run of blanks becomes one blank.
void squeezeBlanks(char* out, const char* in) {
    size_t j = 0;
    bool blank = false;
    for (const char* p = in; *p && j < TEXT_MAX; p++) {
        bool isBlank = *p == ' ' || *p == '\t';
        if (isBlank && blank) continue;
        out[j++] = isBlank ? ' ' : *p;
        blank = isBlank;
    }
    out[j] = 0;
}

}  // namespace

HostObjectManager::HostObjectManager(const char* name) : ManagedObjectManager(name) {}

HostObjectManager::~HostObjectManager() {}

RuleManager* HostObjectManager::createRuleManager(DomainContext* c, ManagedObjectManager* m) {
    return new HostRuleManager(c, m);
}

// The update goes out as soon as a context arrives, without waiting for the next collectData.
void HostObjectManager::notifyNewDomainContext(DomainContext* c) {
    ManagedObjectManager::notifyNewDomainContext(c);
    updateCi();
}

void HostObjectManager::collectData(StatEntry*) { updateCi(); }

void HostObjectManager::updateCi() {
    // NULL means the file could not be opened, and then nothing is dispatched.
    CiUpdate* u = readProcessorItems(_cpuinfoPath);
    if (u) dispatchCiUpdate(u);
}

CiUpdate* HostObjectManager::readProcessorItems(const char* path) {
    FILE* f = path ? fopen(path, "r") : NULL;
    if (!f) return NULL;
    // These values are not reset between blocks: a block lacking a line keeps what an earlier one
    // set.
    int processor = -1, package = -1, cores = 1, siblings = 0;
    char model[TEXT_MAX + 1] = "", vendor[TEXT_MAX + 1] = "";
    Ci* items[MAX_PACKAGES] = {};
    char* line = (char*)malloc(LINE_MAX_BYTES);
    char* key = (char*)malloc(LINE_MAX_BYTES);
    char* value = (char*)malloc(LINE_MAX_BYTES);
    while (readBoundedLine(f, line)) {
        // A blank line ends one logical processor's block. With 8 logical processors in each of
        // two packages, processor 0 yields CPU0, 1 to 7 find items[0] taken, and processor 8
        // yields CPU1.
        if (strlen(line) < 2) {
            if (package > MAX_PACKAGES - 1) continue;
            // Without a "physical id" line package stays -1, and each logical processor counts as
            // its own package.
            int index = package >= 0 ? package : processor;
            if (index < 0 || index >= MAX_PACKAGES || items[index]) continue;
            Attributes* a = new Attributes();
            char id[32];
            snprintf(id, sizeof id, "CPU%d", index);
            a->setAttribute("DeviceID", id, 0);
            a->setAttribute("Name", model, 0);
            a->setAttribute("Manufacturer", vendor, 0);
            a->setAttribute("NumberOfCores", cores, 0);
            a->setAttribute("NumberOfLogicalProcessors", siblings, 0);
            char* guid = makeGuid();
            items[index] = new Ci(guid, "Processor", NULL, a);
            freeGuid(guid);
            continue;
        }
        // key and value are as large as line, so the unbounded conversions cannot overrun them. A
        // line with nothing after the colon is skipped.
        if (sscanf(line, "%[^:]:%[^\n]", key, value) != 2) continue;
        if (strncmp(key, "processor", 9) == 0)
            processor = atoi(value);
        else if (strncmp(key, "physical id", 11) == 0)
            package = atoi(value);
        else if (strncmp(key, "siblings", 8) == 0)
            siblings = atoi(value);
        else if (strncmp(key, "cpu cores", 9) == 0)
            cores = atoi(value);
        else if (strncmp(key, "vendor", 6) == 0)
            copyText(vendor, value);
        else if (strncmp(key, "model name", 9) == 0)
            squeezeBlanks(model, value);
    }
    fclose(f);
    free(line);
    free(key);
    free(value);
    char* guid = makeGuid();
    CiUpdate* u = new CiUpdate(guid, 1, NULL, NULL);
    freeGuid(guid);
    for (int i = 0; i < MAX_PACKAGES; i++)
        if (items[i]) u->add(items[i]);
    return u;
}

// The object owns its copy of the name, which the destructor frees.
HostObject::HostObject(const char* name) : _name(name ? strdup(name) : NULL) {}

HostObject::~HostObject() { free(_name); }

Monitor* HostRuleManager::createMonitor(DomainContext*, ManagedObject* o, RuleStack* s) {
    return new HostMonitor(this, o, s);
}

InstanceMonitor* HostRuleManager::createInstanceMonitor(DomainContext* c, Rule* r) {
    return new HostInstanceMonitor(c, r);
}
