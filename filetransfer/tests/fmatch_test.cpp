#include "filetransfer/fmatch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Filter {
    const char* pattern;
    int type;
};

// Builds the linked list the transfer client hands over, in order.
class FilterList {
public:
    explicit FilterList(std::vector<Filter> fs) : _entries(fs.size()) {
        for (size_t i = 0; i < fs.size(); i++) {
            _entries[i].pattern = const_cast<char*>(fs[i].pattern);
            _entries[i].type = fs[i].type;
            _entries[i].next = i + 1 < fs.size() ? &_entries[i + 1] : nullptr;
        }
    }
    FtTransaction::FilterEntry* head() { return _entries.empty() ? nullptr : &_entries[0]; }

private:
    std::vector<FtTransaction::FilterEntry> _entries;
};

TEST(PathFilters, DecideByTheFirstFilterThatApplies) {
    struct Case {
        std::vector<Filter> filters;
        const char* path;
        bool isDir;
        int expected;
    } cases[] = {
        {{}, "anything/at/all", false, PAT_INCLUDE},
        {{}, "dir", true, PAT_INCLUDE},
        // Right-anchored file pattern.
        {{{".*\\.o", PAT_EXCLUDE}}, "src/a.o", false, PAT_EXCLUDE},
        {{{".*\\.o", PAT_EXCLUDE}}, "a.o", false, PAT_EXCLUDE},
        {{{".*\\.o", PAT_EXCLUDE}}, "x.o", true, PAT_INCLUDE},
        {{{".*\\.o", PAT_EXCLUDE}}, "a.oo", false, PAT_INCLUDE},
        // A component regex must match the whole component.
        {{{"a", PAT_EXCLUDE}}, "xa", false, PAT_INCLUDE},
        // Directory-only pattern at any depth.
        {{{"build/", PAT_EXCLUDE}}, "build", true, PAT_EXCLUDE},
        {{{"build/", PAT_EXCLUDE}}, "x/y/build", true, PAT_EXCLUDE},
        {{{"build/", PAT_EXCLUDE}}, "build", false, PAT_INCLUDE},
        // Left anchor with everything below.
        {{{"/logs/***", PAT_PROTECT}}, "logs", true, PAT_PROTECT},
        {{{"/logs/***", PAT_PROTECT}}, "logs/a", false, PAT_PROTECT},
        {{{"/logs/***", PAT_PROTECT}}, "logs/a/b/c", true, PAT_PROTECT},
        {{{"/logs/***", PAT_PROTECT}}, "x/logs", true, PAT_INCLUDE},
        {{{"/logs/***", PAT_PROTECT}}, "logsx/a", false, PAT_INCLUDE},
        // Left anchor without "***" must use the whole path.
        {{{"/a/b", PAT_EXCLUDE}}, "a/b", false, PAT_EXCLUDE},
        {{{"/a/b", PAT_EXCLUDE}}, "a/b/c", false, PAT_INCLUDE},
        // "**" needs at least one component.
        {{{"/a/**/z", PAT_EXCLUDE}}, "a/b/z", false, PAT_EXCLUDE},
        {{{"/a/**/z", PAT_EXCLUDE}}, "a/b/c/z", false, PAT_EXCLUDE},
        {{{"/a/**/z", PAT_EXCLUDE}}, "a/z", false, PAT_INCLUDE},
        {{{"**/z", PAT_EXCLUDE}}, "q/r/z", false, PAT_EXCLUDE},
        {{{"**/z", PAT_EXCLUDE}}, "z", false, PAT_INCLUDE},
        // Order decides.
        {{{"keep\\.o", PAT_INCLUDE}, {".*\\.o", PAT_EXCLUDE}}, "keep.o", false, PAT_INCLUDE},
        {{{"keep\\.o", PAT_INCLUDE}, {".*\\.o", PAT_EXCLUDE}}, "x.o", false, PAT_EXCLUDE},
        // Fewer path components than pattern components never match.
        {{{"a/b/c", PAT_EXCLUDE}}, "b/c", false, PAT_INCLUDE},
        // An invalid regular expression never matches.
        {{{"(", PAT_EXCLUDE}}, "(", false, PAT_INCLUDE},
        // Empty components are ignored on both sides.
        {{{"a//b", PAT_EXCLUDE}}, "x/a//b", false, PAT_EXCLUDE},
        // Empty and missing patterns do not apply.
        {{{"", PAT_EXCLUDE}}, "a", false, PAT_INCLUDE},
        {{{nullptr, PAT_EXCLUDE}}, "a", false, PAT_INCLUDE},
    };
    for (Case& c : cases) {
        FilterList l(c.filters);
        SCOPED_TRACE(std::string(c.path) + (c.isDir ? " (dir)" : "") + " against " +
                     (c.filters.empty() || !c.filters[0].pattern ? "-" : c.filters[0].pattern));
        EXPECT_EQ(fmatch(c.path, c.isDir, l.head()), c.expected);
    }
}

TEST(PathFilters, LongPathsAndManyComponentsAreCutNotOverrun) {
    std::string deep;
    for (int i = 0; i < 400; i++) deep += "d/";
    deep += "leaf.o";
    FilterList l({{".*\\.o", PAT_EXCLUDE}});
    // Past 256 components the rest is ignored, so the file name is out of reach.
    EXPECT_EQ(fmatch(deep.c_str(), false, l.head()), PAT_INCLUDE);
    std::string longName(10000, 'a');
    FilterList m({{"a*", PAT_EXCLUDE}});
    EXPECT_EQ(fmatch(longName.c_str(), false, m.head()), PAT_EXCLUDE);
}

}  // namespace
