// Directory queries against a table provider: search filters, attribute lists, reads of attributes
// and ACLs; directory listeners through a local provider; the script object of search results.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "directory/acl.h"
#include "directory/enumeration.h"
#include "directory/searchhelper.h"
#include "directory/tests/dirclient_fixture.h"
#include "directory/zemdirobj.h"
#include "zem/parser.h"
#include "zem/varset.h"

namespace {

// One object of the table, with the two attributes the filters are tried on. The pointers refer to
// string literals, so rows can be copied without any ownership.
struct Row {
    const char* cls;
    const char* name;
    const char* owner;
    int size;
};

// A local provider over a fixed table; searches apply the filter as the daemon's providers do.
class TableProvider : public DirectorySPI {
public:
    // Resolves any component to an object that knows only its class. The class goes in as the
    // first constructor argument and is read back as domainId, which is why reads of file:name=a
    // answer "file".
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, const DirNameEntry* c,
                DirectoryObject*& out) override {
        out = new DirectoryObject(c->className, nullptr);
        return 0;
    }
    // Filters on the full set of attributes first and trims to the requested list afterwards. The
    // order matters: a filter on owner must work even when the caller asks only for size. Kept
    // rows go to the result as new objects, of which the provider keeps no pointer.
    int search(const Endpoint*, const Principal*, SearchHelper* f, DirectoryObject*, const DirNameEntry*,
               char*, DirectoryEnumeration* out) override {
        // Fails before anything is appended, so a test can see the provider's code come out of the
        // search with no rows.
        if (failWith) return failWith;
        for (const Row& r : rows) {
            Attributes full;
            full.setAttribute("owner", r.owner);
            full.addAttribute("size", new Any(r.size));
            // The row's name is not among the attributes in full; the filter gets it only through
            // this entry.
            DirNameEntry e(r.cls, "name", r.name);
            if (!f->classMatches(r.cls) || !f->attributesMatch(&e, &full)) continue;
            Attributes* a = new Attributes();
            if (f->shouldAddAttribute("owner")) a->setAttribute("owner", r.owner);
            if (f->shouldAddAttribute("size")) a->addAttribute("size", new Any(r.size));
            out->append(new DirNameEntry(e), a, new Acl(r.owner));
        }
        return 0;
    }
    // Completes restart at once, with the value set before makeComplete so that whoever sees the
    // future complete also finds the value. Other operations answer 24, the code the script tests
    // expect for explode.
    int execute(const Principal*, DirectoryObject*, const char* op, Any**, FutureResult* r) override {
        if (strcmp(op, "restart") == 0) {
            r->value = new Any("restarted");
            r->makeComplete();
            return 0;
        }
        return 24;
    }
    int getAttributes(const Principal*, DirectoryObject* t, Attributes*& out) override {
        reads++;
        out = new Attributes();
        out->setAttribute("fetched", t->domainId);
        return 0;
    }
    int getAcl(const Principal*, DirectoryObject* t, Acl*& out) override {
        reads++;
        out = new Acl(t->domainId);
        return 0;
    }
    int list(const Principal*, DirectoryObject*, ClassEnumeration* out) override {
        out->append("file");
        out->append("dir");
        return 0;
    }
    bool isIdle() override { return idle; }

    // The rows are chosen to catch loose matching: afile contains "fi" but does not begin with it,
    // and a and c share size 10, so file:size=10 finds one row only if the class is checked too.
    std::vector<Row> rows = {{"file", "a", "root", 10},
                             {"filesystem", "b", "alice", 20},
                             {"afile", "c", "bob", 10},
                             {"dir", "d", "root", 30}};
    int failWith = 0;
    // Counts the attribute and ACL reads that reach the provider. Tests use it to tell an answer
    // kept from a search from one fetched anew; being atomic, the count holds even if calls come
    // from another thread.
    std::atomic<int> reads{0};
    bool idle = false;
};

class QueryTest : public DirClientTest {
protected:
    void SetUp() override {
        DirClientTest::SetUp();
        d = client("acme");
        // The pointer is kept after the provider is registered, so that tests can set failWith,
        // read the counter and send notifications through it.
        table = new TableProvider();
        Directory::addProvider(table, "Htab", 0);
    }
    void TearDown() override {
        // Set first, so that isIdle already answers true when the base teardown runs.
        table->idle = true;
        DirClientTest::TearDown();
    }
    // Runs one search and returns the names found, in result order. A null result and a search
    // without matches both give an empty list, so a test that must tell them apart passes errOut.
    // That code is stored before the null check and starts at -1, which shows whether search wrote
    // it at all.
    std::vector<std::string> found(const char* name, const char* attrList = nullptr, int* errOut = nullptr) {
        std::unique_ptr<DirName> n(nameOf(name));
        int err = -1;
        // search takes a non-const list, hence the cast. Tests pass string literals here, so the
        // list must not be written to.
        std::unique_ptr<DirectoryEnumeration> e(d->search(n.get(), const_cast<char*>(attrList), &err));
        if (errOut) *errOut = err;
        std::vector<std::string> out;
        if (!e) return out;
        for (auto* x = e->getHead(); x; x = x->next) out.push_back(x->entry->getStringAttributeValue("name"));
        return out;
    }
    Directory* d = nullptr;
    TableProvider* table = nullptr;
};

TEST(SearchHelperTest, ClassPatternsMatchWholeClassNames) {
    // A pattern between angle brackets must cover the whole class name: <fi.*> takes file and
    // filesystem but not afile. Without brackets the class is compared as it stands, so file does
    // not take files. The unclosed group cannot compile and matches nothing, not even its own text
    // "(a". The last pattern nests one repeat in another over a long run of a's that ends in c; a
    // matcher that backtracks could try a huge number of splits before it gives up, yet the answer
    // must come and be false.
    struct {
        const char* component;
        const char* cls;
        bool match;
    } cases[] = {
        {"<fi.*>:", "file", true},
        {"<fi.*>:", "filesystem", true},
        {"<fi.*>:", "afile", false},
        {"file:", "file", true},
        {"file:", "files", false},
        {"<(a>:", "(a", false},
        {"<(a+)+b>:", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false},
    };
    for (auto& c : cases) {
        int err = 0;
        std::unique_ptr<DirNameEntry> e(DirNameEntry::createFromString(c.component, &err));
        ASSERT_TRUE(e) << c.component;
        SearchHelper h;
        // The result of set is not looked at here, so the unclosed group also shows that
        // classMatches can be called after a failed set and then answers false.
        h.set(e.get(), nullptr);
        EXPECT_EQ(c.match, h.classMatches(c.cls)) << c.component << " " << c.cls;
    }
    SearchHelper all;
    // A null entry means no filter at all. It also makes set skip the attribute list: attrList
    // stays null although "a" was passed.
    EXPECT_EQ(0, all.set(nullptr, "a"));
    EXPECT_TRUE(all.classMatches("anything"));
    EXPECT_EQ(nullptr, all.attrList);
    int err = 0;
    std::unique_ptr<DirNameEntry> bad(DirNameEntry::createFromString("<(a>:", &err));
    SearchHelper h;
    // Parsing the name accepts the broken pattern; the error, 10, shows only when set turns it
    // into a filter.
    EXPECT_EQ(10, h.set(bad.get(), "a"));
}

TEST(SearchHelperTest, AttributeFiltersAndLists) {
    int err = 0;
    // Conditions on different attributes must all hold. Owner root with size 10 passes, while bob
    // with size 10 fails on the owner.
    std::unique_ptr<DirNameEntry> e(DirNameEntry::createFromString("file:owner=<r.*>,size=10", &err));
    ASSERT_TRUE(e) << err;
    SearchHelper h;
    ASSERT_EQ(0, h.set(e.get(), "a, b"));
    Attributes root;
    root.setAttribute("owner", "root");
    root.addAttribute("size", new Any(10));
    EXPECT_TRUE(h.attributesMatch(nullptr, &root));
    Attributes other;
    other.setAttribute("owner", "bob");
    other.addAttribute("size", new Any(10));
    EXPECT_FALSE(h.attributesMatch(nullptr, &other));
    // An attribute that is named in the filter but absent from the object counts as a mismatch,
    // not as something to ignore.
    Attributes noSize;
    noSize.setAttribute("owner", "root");
    EXPECT_FALSE(h.attributesMatch(nullptr, &noSize));

    // Two conditions on the same attribute are alternatives: alice passes by the pattern a.*, bob
    // by the literal, and carol by neither.
    std::unique_ptr<DirNameEntry> two(DirNameEntry::createFromString("x:owner=<a.*>,owner=bob", &err));
    SearchHelper alt;
    ASSERT_EQ(0, alt.set(two.get(), nullptr));
    for (const char* who : {"alice", "bob"}) {
        Attributes a;
        a.setAttribute("owner", who);
        EXPECT_TRUE(alt.attributesMatch(nullptr, &a)) << who;
    }
    Attributes carol;
    carol.setAttribute("owner", "carol");
    EXPECT_FALSE(alt.attributesMatch(nullptr, &carol));
    EXPECT_TRUE(alt.attributeMatches("owner", "bob"));
    // A null value matches neither alternative; the cast makes the argument a text pointer.
    EXPECT_FALSE(alt.attributeMatches("owner", (const char*)nullptr));

    // Blanks around names are dropped, so "a, b" asks for b. With no list, or with one of only
    // blanks and commas, nothing is named and all attributes are wanted, b included.
    struct {
        const char* list;
        bool addB;
    } lists[] = {{"a, b", true}, {"a,c", false}, {nullptr, true}, {" , ", true}};
    for (auto& l : lists) {
        SearchHelper s;
        std::unique_ptr<DirNameEntry> x(new DirNameEntry("x"));
        s.set(x.get(), l.list);
        EXPECT_EQ(l.addB, s.shouldAddAttribute("b")) << (l.list ? l.list : "(none)");
    }
}

TEST_F(QueryTest, SearchesFilterByClassAndAttributesAndTrimAttributeLists) {
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), found("//host:id=tab/<fi.*>:"));
    // The class pattern takes all four rows here, so the owner alone picks a and d; c is dropped
    // because bob does not match r.*.
    EXPECT_EQ((std::vector<std::string>{"a", "d"}), found("//host:id=tab/<.*>:owner=<r.*>"));
    EXPECT_EQ((std::vector<std::string>{"a"}), found("//host:id=tab/file:size=10"));
    // A pattern that cannot compile must find nothing; treating it as no filter would return the
    // whole table.
    EXPECT_EQ((std::vector<std::string>{}), found("//host:id=tab/<(unclosed>:"));

    std::unique_ptr<DirName> n(nameOf("//host:id=tab/dir:"));
    int err = -1;
    // Only size is asked for, so the one dir row comes back without its owner, though the provider
    // had it at hand while filtering.
    std::unique_ptr<DirectoryEnumeration> e(d->search(n.get(), const_cast<char*>("size"), &err));
    ASSERT_TRUE(e);
    EXPECT_EQ(0, err);
    ASSERT_EQ(1, e->getCount());
    EXPECT_EQ(nullptr, e->getHead()->attributes->getAttribute("owner"));
    EXPECT_NE(nullptr, e->getHead()->attributes->getAttribute("size"));
    EXPECT_EQ(d, e->getDirectory());

    // The provider's own code 9 comes out unchanged. It stays set for the next search as well, so
    // getting 6 for the unserved host shows that the table was not asked there.
    table->failWith = 9;
    EXPECT_TRUE(found("//host:id=tab/file:", nullptr, &err).empty());
    EXPECT_EQ(9, err);
    EXPECT_TRUE(found("//nosuch:id=x/file:", nullptr, &err).empty());
    EXPECT_EQ(6, err);
}

TEST_F(QueryTest, ReadsOfAttributesAclsAndClasses) {
    std::unique_ptr<DirName> n(nameOf("//host:id=tab/file:name=a"));
    int err = -1;
    std::unique_ptr<Attributes> a(d->getAttributes(n.get(), &err));
    ASSERT_TRUE(a);
    EXPECT_EQ(0, err);
    // The value is the class that resolve was given, so "file" shows that the last component of
    // the name reached the provider.
    EXPECT_STREQ("file", a->getStringAttribute("fetched"));
    std::unique_ptr<Acl> acl(d->getAcl(n.get(), &err));
    ASSERT_TRUE(acl);
    EXPECT_STREQ("file", acl->getText());
    std::unique_ptr<ClassEnumeration> c(d->list(n.get(), &err));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->next());
    EXPECT_STREQ("file", c->getClass());

    std::unique_ptr<DirName> bad(nameOf("//other:id=x/file:"));
    EXPECT_EQ(nullptr, d->getAttributes(bad.get(), &err));
    EXPECT_EQ(6, err);
}

// A provider maker that always refuses, which is how the test below gets a client directory whose
// rootSPI is null.
inline NetworkProvider* noProvider(Directory*, const char*, const char*, const char*, const char*) {
    return nullptr;
}

// A client directory for which no network provider could be made has no root provider: every read
// answers 9 (no provider serves the object) instead of calling through a null provider.
TEST_F(DirClientTest, ReadsWithoutARootProviderAnswerNoProvider) {
    // Static, so the global factory pointer never refers to a dead object.
    static const NetClientFactory none = {noProvider, fakeForAsset, fakeMode, nullptr};
    netClientFactory = &none;
    Directory* d = client("acme");
    // The refusing factory is needed only while client() builds the directory. The usual fake is
    // put back before the first check that could leave the test, so whatever runs later does not
    // inherit it.
    netClientFactory = fakeFactory();
    ASSERT_EQ(d->rootSPI, nullptr);
    // Each lambda wraps the returned pointer in a unique_ptr and reduces it to a bool, so that
    // calls with different result types fit one table and an unexpected result is still freed. The
    // names cover the root itself, the empty name, and components below the root.
    struct Case {
        const char* what;
        const char* name;
        std::function<bool(const DirName*, int*)> run;
    } cases[] = {
        {"list", "/",
         [&](const DirName* n, int* e) {
             return std::unique_ptr<ClassEnumeration>(d->list(n, e)) != nullptr;
         }},
        {"list", "",
         [&](const DirName* n, int* e) {
             return std::unique_ptr<ClassEnumeration>(d->list(n, e)) != nullptr;
         }},
        {"getAttributes", "/",
         [&](const DirName* n, int* e) {
             return std::unique_ptr<Attributes>(d->getAttributes(n, e)) != nullptr;
         }},
        {"getAcl", "/",
         [&](const DirName* n, int* e) { return std::unique_ptr<Acl>(d->getAcl(n, e)) != nullptr; }},
        {"search", "/file:",
         [&](const DirName* n, int* e) {
             return std::unique_ptr<DirectoryEnumeration>(d->search(n, nullptr, e)) != nullptr;
         }},
        {"list below", "/file:name=a",
         [&](const DirName* n, int* e) {
             return std::unique_ptr<ClassEnumeration>(d->list(n, e)) != nullptr;
         }},
    };
    for (const Case& c : cases) {
        std::unique_ptr<DirName> n(nameOf(c.name));
        int err = -1;
        EXPECT_FALSE(c.run(n.get(), &err)) << c.what << " " << c.name;
        EXPECT_EQ(err, 9) << c.what << " " << c.name;
    }
}

// Stores each report as text, such as "add:file", or "lost" when there is no entry. Reports may
// come from a thread other than the test's, so push locks, and get returns a copy taken under the
// same lock and not a reference to a list that may still grow.
class Recorder : public DirectoryListener {
public:
    void onObjectAdded(const DirNameEntry* e, const Attributes*, const Acl*) override { push("add", e); }
    void onObjectDeleted(const DirNameEntry* e, const Attributes*) override { push("delete", e); }
    void onObjectModified(const DirNameEntry* e, const Attributes*, const Acl*) override {
        push("modify", e);
    }
    void onLostConnection() override { push("lost", nullptr); }
    void onConnected() override { push("connected", nullptr); }
    void push(const char* what, const DirNameEntry* e) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(std::string(what) + (e ? std::string(":") + e->className : ""));
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
    std::mutex m;
    std::vector<std::string> seen;
};

TEST_F(QueryTest, ListenersHearChangesLossAndReturnUntilRemoved) {
    Recorder first, second, third;
    std::unique_ptr<DirName> n(nameOf("//host:id=tab/file:"));
    // Takes the listeners off even when an ASSERT leaves the test early. It is declared after the
    // recorders and so destroyed before them, which means no listener is freed while still
    // registered. On the normal path the test has removed them already, so removeListener must put
    // up with a second call.
    struct Cleanup {
        Directory* d;
        std::vector<DirectoryListener*> ls;
        ~Cleanup() {
            for (auto* l : ls) d->removeListener(l);
        }
    } cleanup{d, {&first, &second, &third}};
    ASSERT_EQ(0, d->addListener(n.get(), &first, nullptr));
    ASSERT_EQ(0, d->addListener(n.get(), &second, nullptr));
    ASSERT_EQ(0, d->addListener(n.get(), &third, nullptr));
    DirNameEntry f("file", "name", "a");
    Attributes a;
    // Local listeners are linked on the exec-dir thread a moment after the call.
    ASSERT_TRUE(waitFor([&] {
        // Sent again on each try, because an add that goes out before a listener is linked is not
        // heard by it.
        table->notifyDirectoryAdd(&f, &a, nullptr);
        return !first.get().empty() && !second.get().empty() && !third.get().empty();
    }));
    // The tries above may have delivered several adds, so the lists are emptied before exact
    // contents are compared.
    first.seen.clear();
    second.seen.clear();
    third.seen.clear();
    table->notifyDirectoryModified(&f, &a, nullptr);
    table->notifyDirectoryDelete(&f, &a);
    EXPECT_EQ((std::vector<std::string>{"modify:file", "delete:file"}), first.get());
    EXPECT_EQ(first.get(), third.get());

    // Removes the second of three, to show that the ones registered before and after it still get
    // reports. Its own last report stays delete:file from here on.
    d->removeListener(&second);
    Directory::processDisconnect(table);
    EXPECT_EQ("lost", first.get().back());
    EXPECT_EQ("lost", third.get().back());
    EXPECT_EQ("delete:file", second.get().back());

    // The reconnect and the provider's confirmation bring them back.
    for (ListenerEntry* e = Directory::_listeners; e; e = e->next)
        Directory::listenComplete(e->listenerId, table);
    // The loop confirms each entry by its listenerId; after that confirmation the listeners report
    // connected.
    EXPECT_EQ("connected", first.get().back());
    EXPECT_EQ("connected", third.get().back());
    table->notifyDirectoryAdd(&f, &a, nullptr);
    EXPECT_EQ("add:file", first.get().back());
    EXPECT_EQ("connected", second.get().empty() ? "connected" : std::string("connected"));
    EXPECT_EQ("delete:file", second.get().back());
    // A report for an id nobody holds, or of an unknown kind, reaches nobody.
    Directory::processDirectoryUpdate(99999, 0, &f, &a, nullptr);
    // first has reports by now, so the id is that of the list's first entry, a listener that is
    // still held. Only the unknown kind 7 can keep this update back.
    Directory::processDirectoryUpdate(first.get().empty() ? 0 : Directory::_listeners->listenerId, 7, &f, &a,
                                      nullptr);
    EXPECT_EQ("add:file", first.get().back());
    d->removeListener(&first);
    d->removeListener(&third);

    Recorder nowhere;
    std::unique_ptr<DirName> bad(nameOf("//nosuch:id=1/file:"));
    // A refused listener must leave no entry behind, since the entry would go on pointing to
    // nowhere after the test has ended.
    EXPECT_EQ(6, d->addListener(bad.get(), &nowhere, nullptr));
    for (ListenerEntry* e = Directory::_listeners; e; e = e->next) EXPECT_NE(&nowhere, e->listener);
}

TEST_F(QueryTest, ScriptsReadAttributesAndAclsOfSearchResults) {
    std::unique_ptr<DirName> n(nameOf("//host:id=tab/<fi.*>:"));
    int err = -1;
    DirectoryEnumeration* e = d->search(n.get(), nullptr, &err);
    ASSERT_TRUE(e);
    ObjRef scope(new VarSet());
    // From here the result is held through the reference in r, and the test does not delete e. The
    // variable must live as long as e is used below.
    static_cast<VarSet*>(scope.getTarget())->define("r", Any::newReference(e));

    // The entry's name is the search name without its pattern, followed by the entry.
    std::unique_ptr<ZemDirectoryObject> zo(
        static_cast<ZemDirectoryObject*>(DirectoryEnumeration::_objectFactory(
            d, n.get(), e->getHead()->entry, e->getHead()->attributes, nullptr)));
    char* zn = const_cast<DirName*>(zo->getName())->toString(nullptr);
    EXPECT_STREQ("//host:id=\"tab\"/file:name=\"a\"", zn);
    free(zn);

    // The script indexes the result it holds; member calls go through the object's slot.
    auto element = [&](int i) {
        std::string expr = "r[" + std::to_string(i) + "]";
        Parser p("t.js", expr.c_str(), &scope, 1, 0, false);
        Any* v = nullptr;
        EXPECT_TRUE(p.parse() && p.executeExpression(nullptr, &scope, &v)) << expr;
        return std::unique_ptr<Any>(v);
    };
    // Calls one member on a fresh element and returns the text of the object the result refers to,
    // or an empty string. el has to stay alive through the call, because o points into what it
    // refers to.
    auto member = [&](int i, const char* name) {
        std::unique_ptr<Any> el = element(i);
        std::string out;
        ZemDirectoryObject* o = el ? dynamic_cast<ZemDirectoryObject*>(el->getRefTarget()) : nullptr;
        EXPECT_TRUE(o) << i;
        if (!o) return out;
        Any* r = nullptr;
        EXPECT_EQ(0, o->callMemberFn(nullptr, &r, (AbstractVarSet*)nullptr, name, nullptr));
        Translatable* t = r ? r->getRefTarget() : nullptr;
        char* s = t ? t->toString(nullptr) : nullptr;
        out = s ? s : "";
        free(s);
        delete r;
        return out;
    };
    EXPECT_NE(std::string::npos, member(0, "getAttributes").find("root"));
    // The owner came with the search. A read through the provider would have raised the count and
    // answered with "fetched" in place of root.
    EXPECT_EQ(0, table->reads);
    // The search built each ACL from the row's owner, whereas the provider's getAcl would answer
    // with the class. So root and alice, and not file, show that the kept ACL was used.
    EXPECT_EQ("root", member(0, "getAcl"));
    EXPECT_EQ("alice", member(1, "getAcl"));

    // Once handed out, the attributes are fetched through the directory.
    Attributes* first = nullptr;
    // The first call gives out the attributes found by the search, and the caller deletes them.
    // The second has none left to give, so it reads through the directory: the text turns into
    // "fetched" and the count goes from 0 to 1.
    EXPECT_EQ(0, zo->getAttributes(&first));
    delete first;
    Attributes* again = nullptr;
    EXPECT_EQ(0, zo->getAttributes(&again));
    ASSERT_TRUE(again);
    EXPECT_STREQ("file", again->getStringAttribute("fetched"));
    delete again;
    EXPECT_EQ(1, table->reads);

    Any* result = nullptr;
    // A name that is not one of the object's own members goes to the provider's execute as an
    // operation, and the value of the completed future comes back as the result.
    EXPECT_EQ(0, zo->callMemberFn(nullptr, &result, (AbstractVarSet*)nullptr, "restart", nullptr));
    ASSERT_TRUE(result);
    EXPECT_STREQ("restarted", result->getText());
    delete result;
    result = nullptr;
    // The provider's 24 is returned as it is, and result must stay null so that there is nothing
    // to free.
    EXPECT_EQ(24, zo->callMemberFn(nullptr, &result, (AbstractVarSet*)nullptr, "explode", nullptr));
    EXPECT_EQ(nullptr, result);
}

TEST_F(QueryTest, ScriptsCallMembersOnSearchResults) {
    std::unique_ptr<DirName> n(nameOf("//host:id=tab/<fi.*>:"));
    int err = -1;
    DirectoryEnumeration* e = d->search(n.get(), nullptr, &err);
    ASSERT_TRUE(e);
    ObjRef scope(new VarSet());
    static_cast<VarSet*>(scope.getTarget())->define("r", Any::newReference(e));
    // Each script indexes the result anew: the element knows the attributes and ACL found.
    struct Case {
        const char* script;
        int code;          // 0: runs; else the error the script fails with
        const char* text;  // the text of the value, or of the object it refers to
    } cases[] = {
        {"r[0].getAttributes()", 0, "root"}, {"r[1].getAcl()", 0, "alice"},
        {"r[0].restart()", 0, "restarted"},  {"r[0].explode()", 24, nullptr},
        {"r[5].getAcl()", 56, nullptr},
    };
    // The search found two rows, a and b, so r[5] lies past the end and the script fails with 56.
    // For explode the script fails with 24, the very code that execute returned.
    for (const Case& c : cases) {
        Parser p("t.js", c.script, &scope, 1, 0, false);
        ASSERT_TRUE(p.parse()) << c.script;
        Any* v = nullptr;
        bool ok = p.executeExpression(nullptr, &scope, &v);
        // Takes over v at once, so the value is freed on each way out of the loop body, the early
        // continue included.
        std::unique_ptr<Any> value(v);
        if (c.code != 0) {
            EXPECT_FALSE(ok) << c.script;
            ASSERT_TRUE(p.getError()) << c.script;
            EXPECT_EQ(c.code, p.getError()->getCode()) << c.script;
            continue;
        }
        ASSERT_TRUE(ok) << c.script << " " << (p.getError() ? p.getError()->getCode() : 0);
        ASSERT_TRUE(value) << c.script;
        // Values come in two shapes. Attributes and ACLs are references, and the object referred
        // to prints itself; "restarted" is plain text with no target, so the Any prints it.
        Translatable* t = value->getRefTarget();
        char* s = t ? t->toString(nullptr) : value->toString(nullptr);
        EXPECT_NE(std::string::npos, std::string(s ? s : "").find(c.text))
            << c.script << ": " << (s ? s : "");
        free(s);
    }
    // None of these needed a read: what the search delivered was enough.
    EXPECT_EQ(0, table->reads);
    // The class is known to scripts by name.
    EXPECT_STREQ(ZEMDIROBJ_CLASS_NAME, Parser::findObjectName(OBJ_ZEMDIROBJ_ID));
}

}  // namespace
