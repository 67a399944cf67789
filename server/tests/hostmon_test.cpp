/*
 * Checks how processor listings in the cpuinfo text layout become update items. Generated text
 * goes into a temporary file, HostObjectManager reads it by path, and the resulting update is
 * flattened into strings that a table compares in one step. The table covers grouping by package,
 * numbering, absent fields and very long lines. A path that cannot be opened must give a null
 * update, while an empty file gives an update without items.
 */
#include "server/hostmon.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "directory/attributes.h"
#include "directory/ci.h"
#include "zem/any.h"

namespace {

// A negative package leaves out the physical id line. The repeated spaces in the default model are
// deliberate: the expected name is " Test CPU 1", so inner runs shrink to one space while the
// space after the colon stays.
std::string block(int processor, int package, const char* model = "Test  CPU   1",
                  const char* vendor = "Acme") {
    std::string s = "processor\t: " + std::to_string(processor) + "\n";
    s += std::string("vendor_id\t: ") + vendor + "\n";
    s += "model\t\t: 85\n";
    s += std::string("model name\t: ") + model + "\n";
    if (package >= 0) s += "physical id\t: " + std::to_string(package) + "\n";
    s += "siblings\t: 4\ncpu cores\t: 2\n\n";
    return s;
}

// "DeviceID|Name|Manufacturer|cores|siblings" of every item, in update order.
std::vector<std::string> itemsOf(const std::string& content, bool* opened) {
    char path[] = "/tmp/qib-cpuinfo-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
    CiUpdate* u = HostObjectManager::readProcessorItems(path);
    unlink(path);
    std::vector<std::string> out;
    *opened = u != nullptr;
    // An empty vector could mean a null update or one without items; opened tells the caller
    // which.
    if (!u) return out;
    EXPECT_EQ(u->batchType, 1);
    EXPECT_EQ(u->domain, nullptr);
    EXPECT_EQ(u->asset, nullptr);
    CiUpdateIterator* it = u->createIterator();
    while (Ci* c = it->next()) {
        EXPECT_STREQ(c->ciClass, "Processor");
        EXPECT_NE(c->guid, nullptr);
        Attributes* a = c->attributes;
        const Any* cores = a->getAttribute("NumberOfCores");
        const Any* siblings = a->getAttribute("NumberOfLogicalProcessors");
        out.push_back(std::string(a->getStringAttribute("DeviceID")) + "|" + a->getStringAttribute("Name") +
                      "|" + a->getStringAttribute("Manufacturer") + "|" + std::to_string(cores->getInt32()) +
                      "|" + std::to_string(siblings->getInt32()));
    }
    // The strings in out are copies and outlive the update. The iterator is released before the
    // update it walks.
    CiUpdate::freeIterator(it);
    delete u;
    return out;
}

TEST(ProcessorItems, Table) {
    std::string longFlags = "flags\t\t: " + std::string(4096, 'f') + "\n";
    // A line of exactly 2047 bytes, read in pieces of the bound, would leave its line end behind as
    // an empty line, which ends a processor block.
    std::string tailFlags = "flags\t\t: " + std::string(2047 - 9, 'f') + "\n";
    // Items come in descending number, not file order: processors 0, 1, 2 come back as 2, 1, 0,
    // yet packages 1, 0 stay as listed. Number 19 still makes an item, 20 does not. Without cores
    // and siblings lines the counts are 1 and 0.
    struct {
        const char* what;
        std::string content;
        std::vector<std::string> expected;
    } cases[] = {
        {"single package", block(0, 0) + block(1, 0), {"CPU0| Test CPU 1| Acme|2|4"}},
        {"two packages listed CPU1 then CPU0",
         block(0, 1) + block(1, 0),
         {"CPU1| Test CPU 1| Acme|2|4", "CPU0| Test CPU 1| Acme|2|4"}},
        {"no physical id: one item per processor",
         block(0, -1) + block(1, -1) + block(2, -1),
         {"CPU2| Test CPU 1| Acme|2|4", "CPU1| Test CPU 1| Acme|2|4", "CPU0| Test CPU 1| Acme|2|4"}},
        {"package 20 makes no item", block(0, 20) + block(1, 19), {"CPU19| Test CPU 1| Acme|2|4"}},
        {"processor 20 without packages makes no item", block(20, -1), {}},
        {"empty file", "", {}},
        {"4 KB flags line", block(0, 0).insert(0, longFlags), {"CPU0| Test CPU 1| Acme|2|4"}},
        {"flags line whose line end falls past the bound",
         std::string("processor\t: 3\n") + tailFlags + "model name\t: Late\n\n",
         {"CPU3| Late||1|0"}},
        {"long model name keeps 79 characters",
         block(0, 0, std::string(100, 'm').c_str()),
         {"CPU0| " + std::string(78, 'm') + "| Acme|2|4"}},
    };
    for (auto& c : cases) {
        bool opened = false;
        EXPECT_EQ(itemsOf(c.content, &opened), c.expected) << c.what;
        EXPECT_TRUE(opened) << c.what;
    }
}

TEST(ProcessorItems, MissingFileSendsNothing) {
    EXPECT_EQ(HostObjectManager::readProcessorItems("/nonexistent/cpuinfo"), nullptr);
}

}  // namespace
