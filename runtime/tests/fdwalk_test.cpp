#include "runtime/fdwalk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Both walkers (the runtime's and the file-transfer server's link resolution) take a path's names
// from here: the dots stay for them to handle, empty names between slashes do not.
TEST(PathNames, KeepsDotsAndOrderAndDropsEmptyNames) {
    struct Row {
        const char* path;
        std::vector<std::string> names;
    } rows[] = {
        {"", {}},
        {"/", {}},
        {"//", {}},
        {"a", {"a"}},
        {"/a/b", {"a", "b"}},
        {"a//b/", {"a", "b"}},
        {".", {"."}},
        {"./..", {".", ".."}},
        {"/x/./y/../z", {"x", ".", "y", "..", "z"}},
        {"..a/.b./...", {"..a", ".b.", "..."}},
    };
    for (const Row& r : rows) EXPECT_EQ(fdwalk::pathNames(r.path), r.names) << '"' << r.path << '"';
}

}  // namespace
