/*
 * Checks how properties files are parsed, looked up, copied, converted and logged, first on
 * separate Properties objects and then through the process-wide list behind
 * s_testQibraneProperties. A test of the shared list writes qibrane.properties with a chosen
 * modification time, names it with s_setQibranePropertiesPath, calls s_testQibraneProperties, and
 * then looks at the list, the callback count, the globals and the captured log. That shared state
 * outlives a single test, so modification times come from one rising counter and CoreGlobals puts
 * the globals back. The case that needs a process where nothing has been loaded runs this same
 * binary again as a child.
 */
#include "runtime/properties.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/tests/log_capture.h"
#include "tests/support/fdlimit.h"
#include "tests/support/waits.h"

namespace {

// Holds copies of the strings, so a result can still be compared after the Properties it came from
// is gone. The line is -1 for entries that reached their list by copying.
struct Entry {
    std::string key;
    std::string value;
    int line;
};

// Follows the next pointers from first(), so the result keeps the list's own order, newest entry
// first.
std::vector<Entry> entries(const Properties& p) {
    std::vector<Entry> out;
    for (const PropertyEntry* e = p.first(); e != nullptr; e = e->next)
        out.push_back({e->key, e->value, e->line});
    return out;
}

// Puts keys, values, lines and order into one string, so a single comparison checks the whole list
// and a failure prints it. Two entries for k give, for example, "[k|2|2][k|1|1]".
std::string describe(const std::vector<Entry>& es) {
    std::string s;
    for (const Entry& e : es) s += "[" + e.key + "|" + e.value + "|" + std::to_string(e.line) + "]";
    return s;
}

// The search goes on one character after each hit, not after its end, so overlapping hits count
// too: "aa" is found twice in "aaa". The messages counted here cannot overlap themselves.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A fresh directory per test; files get explicit modification times so re-reads never depend on the
// clock's resolution.
class PropsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qib-props.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        _dir = tmpl;
    }
    void TearDown() override {
        // Results are ignored on purpose: a path can be listed several times, or may have been
        // renamed away by the test. rmdir removes only an empty directory, so a file made without
        // write() must be added to _files by hand.
        for (const std::string& f : _files) unlink(f.c_str());
        rmdir(_dir.c_str());
    }
    std::string write(const std::string& name, const std::string& text) {
        std::string path = _dir + "/" + name;
        // The stream is a temporary that is closed at the end of this statement. The text is
        // therefore in the file before writeAt() sets the time, and no later flush can change that
        // time again.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        _files.push_back(path);
        return path;
    }
    // Modification times unique within the process, since the last-read time is process-wide.
    static time_t nextMtime() {
        // The first caller gets 1000000010 and each later one 10 seconds more, so no two calls in
        // a process return the same time.
        static time_t next = 1000000000;
        return next += 10;
    }
    static void setMtime(const std::string& path, time_t t) {
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = t;
        // Clearing the nanoseconds makes two calls with the same t give exactly the same time,
        // which the tests for "time unchanged" depend on.
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        // A failed ASSERT leaves only this function. The test is marked as failed, but its caller
        // carries on.
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    }
    // The order matters: writing sets the modification time to now, so the chosen time has to be
    // put on afterwards.
    std::string writeAt(const std::string& name, const std::string& text, time_t t) {
        std::string path = write(name, text);
        setMtime(path, t);
        return path;
    }

    std::string _dir;
    std::vector<std::string> _files;
};

// Restores every global the core keys set, so tests of this binary may run in one process.
class CoreGlobals {
public:
    // Must be constructed before the test's first s_testQibraneProperties call, or it would save
    // values that the file has already set. The order of _levels here has to match the array in
    // the destructor, since values are paired by index alone.
    CoreGlobals()
        : _levels{_debug_logs,   _debug_ft,  _debug_creds, _debug_coms, _debug_netclient,
                  _debug_domain, _debug_zem, _debug_io,    _debug_java},
          _hourly(_hourlyLogs),
          _bufsize(_creds_bufsize),
          _nss(_nss_creds_fix) {}
    ~CoreGlobals() {
        std::atomic<int>* globals[] = {&_debug_logs,   &_debug_ft,  &_debug_creds, &_debug_coms, &_debug_netclient,
                          &_debug_domain, &_debug_zem, &_debug_io,    &_debug_java};
        for (int i = 0; i < 9; i++) *globals[i] = _levels[i];
        _hourlyLogs = _hourly;
        _creds_bufsize = _bufsize;
        _nss_creds_fix = _nss;
        // _auth_group_lock stays: its text is owned by the reader and never freed.
    }

private:
    // One saved level for each of the nine log globals, in the order shared by the constructor and
    // the destructor.
    int _levels[9];
    bool _hourly;
    int _bufsize;
    bool _nss;
};

// Runs one test of this binary in a new process (so its process-wide state starts empty), with
// QIB_PROPS_CHILD set to arg. Returns the gtest exit status; bounded wait.
int runChildTest(const char* test, const std::string& arg) {
    pid_t pid = fork();
    if (pid == 0) {
        // Set in the child only, after the fork, so the variable does not show up in the parent,
        // where the child's test has to skip itself.
        setenv("QIB_PROPS_CHILD", arg.c_str(), 1);
        std::string filter = std::string("--gtest_filter=") + test;
        // Replacing the process image is what empties the process-wide state; after fork alone the
        // child would still have the parent's loaded list and path.
        execl("/proc/self/exe", "runtime_tests", filter.c_str(), (char*)nullptr);
        // Reached only when execl fails. _exit leaves without running the exit handlers and stream
        // flushes inherited from the parent, and 127 makes the caller's check for 0 fail.
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testwait::ms(60000));
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the child is running, so the loop polls every 5
    // ms and can give up at the deadline, which a blocking wait could not.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The second wait blocks, but only until the kill takes effect; it collects the child
            // so that no zombie stays behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(5000);
    }
    // A child ended by a signal has no exit status and gives -1, so a crash cannot be mistaken for
    // a pass.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PropsFiles, FileSyntaxTable) {
    const std::string longValue(5000, 'x');
    struct Row {
        const char* name;
        std::string text;
        bool equalsForm;
        bool ok;
        std::vector<Entry> expected;  // newest first
        int errorLine;                // 0: no message expected
    };
    const std::vector<Row> rows = {
        {"comments and blank lines",
         "a: 1\n# comment\n   \nc:3\n",
         false,
         true,
         {{"c", "3", 4}, {"a", "1", 1}},
         0},
        {"blank before the colon belongs to the key", "a :1\n", false, true, {{"a ", "1", 1}}, 0},
        {"leading blanks belong to the key", "  a: 1\n", false, true, {{"  a", "1", 1}}, 0},
        {"blanks after the colon skipped, trailing kept",
         "k: \t v w  \n",
         false,
         true,
         {{"k", "v w  ", 1}},
         0},
        {"value keeps later colons", "url: http://h:1\n", false, true, {{"url", "http://h:1", 1}}, 0},
        {"empty value", "k:\n", false, true, {{"k", "", 1}}, 0},
        {"comment after blanks and tab-only line", "  # x\n\t\nk: v", false, true, {{"k", "v", 3}}, 0},
        {"same key twice: both kept, last newest",
         "k: 1\nk: 2\n",
         false,
         true,
         {{"k", "2", 2}, {"k", "1", 1}},
         0},
        {"second line without colon", "a: 1\nno separator here\nc: 3\n", false, false, {{"a", "1", 1}}, 2},
        {"key cut to 127 characters",
         std::string(130, 'k') + ": v\n",
         false,
         true,
         {{std::string(127, 'k'), "v", 1}},
         0},
        {"line longer than 4095 continues as the next line",
         "k: " + longValue + "\n",
         false,
         false,
         {{"k", std::string(4092, 'x'), 1}},
         2},
        {"equals form drops backslashes, skips no blanks",
         "k = a\\b c \n",
         true,
         true,
         {{"k ", " ab c ", 1}},
         0},
        {"equals form value cut to 127",
         "k=" + std::string(200, 'v') + "\n",
         true,
         true,
         {{"k", std::string(127, 'v'), 1}},
         0},
        {"equals form needs an equals sign", "k: v\n", true, false, {}, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row overwrites the same file. That is fine without a chosen time, because load() on
        // a new Properties is expected to read the file whatever its time is.
        std::string path = write("t.properties", r.text);
        LogCapture cap;
        Properties p;
        EXPECT_EQ(p.load(path.c_str(), r.equalsForm), r.ok);
        // Entries are compared for failing rows as well: those read before the bad line stay in
        // this object. "a: 1" followed by a line without a colon leaves [a|1|1].
        std::vector<Entry> got = entries(p);
        EXPECT_EQ(describe(got), describe(r.expected));
        if (r.errorLine != 0) {
            EXPECT_TRUE(cap.contains("Expected <key>: <value> in properties file: " + path + " at line " +
                                     std::to_string(r.errorLine) + "\n"))
                << cap.text();
        } else {
            EXPECT_FALSE(cap.contains("Expected")) << cap.text();
        }
    }
}

// A missing file is an empty one; a folder at the name is not a file at all, and says so.
TEST_F(PropsFiles, MissingFileLoadsEmptyAndAFolderFails) {
    Properties p;
    EXPECT_TRUE(p.load((_dir + "/absent").c_str(), false));
    EXPECT_EQ(p.first(), nullptr);
    std::string dirAsFile = _dir;
    LogCapture cap;
    EXPECT_FALSE(p.load(dirAsFile.c_str(), false));
    EXPECT_EQ(p.first(), nullptr);
    EXPECT_TRUE(cap.contains("Unable to read properties file " + _dir + ": it is a directory, not a regular file"))
        << cap.text();
}

// Lowers the soft descriptor limit to one above the lowest free descriptor until it goes out of
// scope: the log may open its file, and a walk to the properties file, which holds two folders at
// once, runs out.
class NoFreeDescriptors {
public:
    // EXPECT is used because a fatal ASSERT contains a return that a constructor does not allow.
    // The old limit is kept in _saved for the destructor.
    NoFreeDescriptors() { EXPECT_EQ(fdlimit::leaveFree(1, &_saved), 0); }
    ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &_saved); }

private:
    struct rlimit _saved;
};

// Only a missing file is an empty one. What cannot be read fails with its reason, said once however
// often it is looked at; the list read before stays and the file's time is not taken, so that it is
// read as soon as it can be, though its time has not changed since.
TEST_F(PropsFiles, WhatCannotBeReadKeepsTheListAndIsReadAgain) {
    // What stands at the file's name when it is looked at. With NO_DESCRIPTORS it is an ordinary
    // file, and the obstacle is the process's own limit.
    enum Put { MISSING, NO_DESCRIPTORS, LINK, FIFO, FOLDER, SECOND_NAME };
    struct Row {
        const char* name;
        Put put;
        bool ok;
        const char* why;  // after "Unable to read properties file <path>: "; NULL: no such line
    };
    const Row rows[] = {
        {"missing", MISSING, true, nullptr},
        {"out of descriptors", NO_DESCRIPTORS, false, "Too many open files"},
        {"a link at its name", LINK, false, "it is a link"},
        {"a FIFO", FIFO, false, "it is a FIFO, not a regular file"},
        {"a folder", FOLDER, false, "it is a directory, not a regular file"},
        {"a second name of another file", SECOND_NAME, false, "it is a file with 2 links, not a plain file"},
    };
    // Static so that the lambda can count without capturing anything. It keeps its value between
    // rows, hence the reset after each row's first load.
    static int calls;
    auto cb = [](const Properties*) { calls++; };
    CoreGlobals keep;
    std::string path = _dir + "/qibrane.properties", other = _dir + "/other.properties";
    _files.push_back(other);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Every row first loads "before" at a new time, so there is a list that the failure could
        // wrongly replace.
        writeAt("qibrane.properties", "k: before\n", nextMtime());
        s_setQibranePropertiesPath(path.c_str());
        ASSERT_TRUE(s_testQibraneProperties(false, cb));
        ASSERT_STREQ(s_getQibraneProperties()->getProperty("k"), "before");
        calls = 0;
        // What it holds once it can be read, at a time of its own.
        const time_t after = nextMtime();
        writeAt("other.properties", "k: after\n", after);
        // The name has to be free first, since symlink, mkfifo, mkdir and link fail on a name that
        // exists. Without descriptors the rename below replaces the file directly, so no unlink is
        // needed.
        if (r.put != NO_DESCRIPTORS) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        if (r.put == NO_DESCRIPTORS) {
            ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        }
        if (r.put == LINK) {
            ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
        }
        if (r.put == FIFO) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        if (r.put == FOLDER) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        }
        if (r.put == SECOND_NAME) {
            ASSERT_EQ(link(other.c_str(), path.c_str()), 0);
        }
        {
            LogCapture cap;
            bool loaded = false, looked[2] = {false, false};
            // Starts at -1, so the 0 expected for a missing file shows that the call really stored
            // a result.
            int failed[2] = {-1, -1};
            Properties p;
            {
                // The limit covers only the three calls that read the file. The log capture is set
                // up before it and the checks run after it is lifted, so neither can fail for want
                // of a descriptor.
                std::unique_ptr<NoFreeDescriptors> limit(r.put == NO_DESCRIPTORS ? new NoFreeDescriptors : nullptr);
                loaded = p.load(path.c_str(), false);
                // Looking twice shows both that the second look fails again, as the time was not
                // recorded, and that the reason is not logged a second time.
                for (int i = 0; i < 2; i++) looked[i] = s_testQibraneProperties(false, cb, &failed[i]);
            }
            EXPECT_EQ(loaded, r.ok);
            EXPECT_EQ(p.first(), nullptr);
            for (int i = 0; i < 2; i++) {
                EXPECT_EQ(looked[i], r.ok) << i;
                EXPECT_EQ(failed[i] == 0, r.ok) << i << " " << failed[i];
            }
            if (r.put == NO_DESCRIPTORS) {
                EXPECT_EQ(failed[0], EMFILE);
            }
            ASSERT_NE(s_getQibraneProperties(), nullptr);
            // This holds for the missing file too: its look succeeds, yet the list loaded before
            // is neither emptied nor dropped, and the callback is not run.
            EXPECT_STREQ(s_getQibraneProperties()->getProperty("k"), "before");
            EXPECT_EQ(calls, 0);
            std::string said = "Unable to read properties file " + path + ": ";
            if (r.why != nullptr) {
                // The two kinds of reading word the line differently, which keeps them apart here.
                // The two shared looks together give one line with the ending about the settings;
                // the direct load() gives one that stops after the reason.
                EXPECT_EQ(count(cap.text(), said + r.why + "; the settings read before stay"), 1u) << cap.text();
                EXPECT_TRUE(cap.contains(said + r.why + "\n")) << cap.text();
            } else {
                EXPECT_FALSE(cap.contains(said)) << cap.text();
            }
        }
        // The cause is gone; the file has the time it had when it could not be read.
        if (r.put == LINK || r.put == FIFO || r.put == SECOND_NAME) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        if (r.put == FOLDER) {
            ASSERT_EQ(rmdir(path.c_str()), 0);
        }
        if (r.put != NO_DESCRIPTORS) {
            // rename keeps the modification time, so the file arrives with exactly the time it was
            // given before the failed looks.
            ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        }
        EXPECT_TRUE(s_testQibraneProperties(false, cb));
        EXPECT_STREQ(s_getQibraneProperties()->getProperty("k"), "after");
        // Had a failed look recorded that time, the file would now seem unchanged: no read, no
        // callback, and k still "before".
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(PropsFiles, LookupIsExactAndNewestWins) {
    std::string path = write("t.properties", "a :1\nk: old\nk: new\n");
    Properties p;
    ASSERT_TRUE(p.load(path.c_str(), false));
    // The file has "a :1", so the stored key is "a" with a blank after it, and only that exact
    // text finds it.
    EXPECT_EQ(p.getProperty("a"), nullptr);
    EXPECT_STREQ(p.getProperty("a "), "1");
    EXPECT_STREQ(p.getProperty("k"), "new");
    p.setProperty("k", "set", 7);
    EXPECT_STREQ(p.getProperty("k"), "set");
    EXPECT_EQ(p.first()->line, 7);
}

TEST(PropertiesCopy, CopiesAnswerAsTheOriginal) {
    Properties src;
    src.setProperty("k", "first", 1);
    src.setProperty("k", "last", 2);
    src.setProperty("only", "o", 3);

    Properties copy(src);
    EXPECT_STREQ(copy.getProperty("k"), "last");
    EXPECT_STREQ(copy.getProperty("only"), "o");
    std::vector<Entry> es = entries(copy);
    ASSERT_EQ(es.size(), 3u);
    // The copy keeps the order, the duplicates included, so lookups give the same answers. Line
    // numbers are not carried over: each copied entry has -1.
    EXPECT_EQ(describe(es), "[only|o|-1][k|last|-1][k|first|-1]");

    Properties own;
    own.setProperty("k", "own", 1);
    own.setProperty("mine", "m", 2);
    own.copyFrom(&src);
    EXPECT_STREQ(own.getProperty("k"), "last");
    EXPECT_STREQ(own.getProperty("mine"), "m");
    EXPECT_EQ(describe(entries(own)), "[only|o|-1][k|last|-1][k|first|-1][mine|m|2][k|own|1]");

    Properties empty;
    own.copyFrom(&empty);
    // Copying an empty list neither adds nor clears anything: the 3 copied and 2 own entries
    // remain.
    EXPECT_EQ(entries(own).size(), 5u);
}

TEST(PropertiesLog, EveryEntryNewestFirst) {
    Properties p;
    p.setProperty("a", "1", 1);
    p.setProperty("b", "2", 2);
    LogCapture cap;
    p.logProperties("ctx");
    std::string t = cap.text();
    size_t b = t.find("ctx: b = 2");
    size_t a = t.find("ctx: a = 1");
    ASSERT_NE(b, std::string::npos) << t;
    ASSERT_NE(a, std::string::npos) << t;
    // The position in the log is compared because finding both lines would not show their order; b
    // was set last and must come first.
    EXPECT_LT(b, a);
}

TEST(PropertiesTypedGetters, Table) {
    enum Kind { BOOL, LEVEL, INT, DOUBLE };
    struct Row {
        Kind kind;
        const char* value;  // NULL: key missing
        bool required;
        bool ok;
        // 99 works as a marker because no row expects it as a real result. Successful rows give
        // the converted value, or the default when the key is missing: true for BOOL and 7 for the
        // others.
        double out;  // expected out; 99 means unchanged
        const char* message;
    };
    const char* boolMsg = "ctx. (property = key, line = 5, Use ON, OFF, TRUE, or FALSE)";
    const char* levelMsg =
        "ctx. (property = key, line = 5, Use TRACE, DEBUG, INFO, WARNING, ERROR or CRICICAL)";
    const char* intMsg = "ctx: property key is not an integer value";
    const char* reqMsg = "ctx: property key is required but was missing";
    // The rows mark the edges of each conversion. Integers take digits only, up to 2147483647; the
    // next number, a sign, a blank or a suffix is refused, while an empty value is 0. Doubles use
    // the leading part that is a number, so "1e3x" is 1000 and "abc" is 0 without an error.
    // Switches must be wholly upper or lower case, so "On" is refused.
    const Row rows[] = {
        {BOOL, "on", false, true, 1, nullptr},
        {BOOL, "true", false, true, 1, nullptr},
        {BOOL, "ON", false, true, 1, nullptr},
        {BOOL, "TRUE", false, true, 1, nullptr},
        {BOOL, "off", false, true, 0, nullptr},
        {BOOL, "false", false, true, 0, nullptr},
        {BOOL, "OFF", false, true, 0, nullptr},
        {BOOL, "FALSE", false, true, 0, nullptr},
        {BOOL, "On", false, false, 99, boolMsg},
        {BOOL, "yes", false, false, 99, boolMsg},
        {BOOL, "on ", false, false, 99, boolMsg},
        {BOOL, nullptr, false, true, 1, nullptr},
        {BOOL, nullptr, true, false, 99, reqMsg},
        {LEVEL, "TRACE", false, true, 1, nullptr},
        {LEVEL, "DEBUG", false, true, 2, nullptr},
        {LEVEL, "INFO", false, true, 3, nullptr},
        {LEVEL, "WARNING", false, true, 4, nullptr},
        {LEVEL, "ERROR", false, true, 5, nullptr},
        {LEVEL, "CRITICAL", false, true, 6, nullptr},
        {LEVEL, "debug", false, false, 99, levelMsg},
        {LEVEL, "2", false, false, 99, levelMsg},
        {LEVEL, nullptr, false, true, 7, nullptr},
        {LEVEL, nullptr, true, false, 99, reqMsg},
        {INT, "0", false, true, 0, nullptr},
        {INT, "42", false, true, 42, nullptr},
        {INT, "", false, true, 0, nullptr},
        {INT, "007", false, true, 7, nullptr},
        {INT, "2147483647", false, true, 2147483647.0, nullptr},
        {INT, "2147483648", false, false, 99, intMsg},
        {INT, "99999999999999999999", false, false, 99, intMsg},
        {INT, "-5", false, false, 99, intMsg},
        {INT, "5k", false, false, 99, intMsg},
        {INT, " 5", false, false, 99, intMsg},
        {INT, nullptr, false, true, 7, nullptr},
        {INT, nullptr, true, false, 99, reqMsg},
        {DOUBLE, "2.5", false, true, 2.5, nullptr},
        {DOUBLE, "1e3x", false, true, 1000, nullptr},
        {DOUBLE, "abc", false, true, 0, nullptr},
        {DOUBLE, nullptr, false, true, 7, nullptr},
        {DOUBLE, nullptr, true, false, 99, reqMsg},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("kind ") + std::to_string(r.kind) + " value " +
                     (r.value ? r.value : "(missing)") + (r.required ? " required" : ""));
        Properties p;
        if (r.value != nullptr) p.setProperty("key", r.value, 5);
        LogCapture cap;
        bool ok = false;
        double out = 0;
        switch (r.kind) {
            case BOOL: {
                // Both starting values, so that "unchanged" cannot pass by coincidence.
                for (bool start : {false, true}) {
                    bool b = start;
                    ok = p.boolFromProperty("key", "ctx", r.required, b, true);
                    // A refused value must leave b as it was. For "yes" with start true, b still
                    // true gives 99 and the row passes, while a b changed to false gives 0 and the
                    // row fails.
                    out = r.out == 99 && b == start ? 99 : b;
                    // Stops at the first wrong result, so that a correct second round cannot
                    // overwrite it.
                    if (out != r.out) break;
                }
                break;
            }
            case LEVEL: {
                int v = 99;
                ok = p.levelFromProperty("key", "ctx", r.required, v, 7);
                out = v;
                break;
            }
            case INT: {
                int v = 99;
                ok = p.intFromProperty("key", "ctx", r.required, v, 7);
                out = v;
                break;
            }
            case DOUBLE: {
                double v = 99;
                ok = p.doubleFromProperty("key", "ctx", r.required, v, 7);
                out = v;
                break;
            }
        }
        EXPECT_EQ(ok, r.ok);
        EXPECT_EQ(out, r.out);
        if (r.message != nullptr) {
            EXPECT_TRUE(cap.contains(std::string(r.message) + "\n")) << cap.text();
        } else {
            // The context appears in each message of the table, so its absence shows that nothing
            // was reported for this key.
            EXPECT_EQ(cap.text().find("ctx"), std::string::npos) << cap.text();
        }
    }
}

TEST_F(PropsFiles, ReReadsOnlyWhenModificationTimeChanges) {
    static int calls;
    static std::string seen;
    // The counters are static and would keep their values if the test were repeated in one
    // process.
    calls = 0;
    auto cb = [](const Properties* p) {
        calls++;
        const char* v = p->getProperty("k");
        seen = v ? v : "";
    };
    CoreGlobals keep;
    time_t t1 = nextMtime();
    std::string path = writeAt("qibrane.properties", "k: one\n", t1);
    s_setQibranePropertiesPath(path.c_str());
    {
        LogCapture cap;
        EXPECT_TRUE(s_testQibraneProperties(true, cb));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen, "one");
        EXPECT_TRUE(cap.contains("    qibrane.properties: k = one")) << cap.text();
        // Either line will do, because tests run earlier in this process may already have read a
        // file.
        EXPECT_TRUE(cap.contains("Reading " + path + ", ...") ||
                    cap.contains("Config file, " + path + ", has changed"))
            << cap.text();
    }
    // Content changed but the time did not: nothing is read.
    writeAt("qibrane.properties", "k: two\n", t1);
    EXPECT_TRUE(s_testQibraneProperties(false, cb));
    EXPECT_TRUE(s_testQibraneProperties(false, cb));
    EXPECT_EQ(calls, 1);
    char* v = s_getStringProperty("k", nullptr);
    EXPECT_STREQ(v, "one");
    // The string from s_getStringProperty belongs to the caller, who has to hand it back through
    // s_freeStringProperty.
    s_freeStringProperty(v);

    // Only the time moves here; the text "k: two" has been in the file since the previous step and
    // is picked up now.
    setMtime(path, nextMtime());
    {
        LogCapture cap;
        EXPECT_TRUE(s_testQibraneProperties(true, cb));
        EXPECT_TRUE(cap.contains("Config file, " + path + ", has changed")) << cap.text();
    }
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen, "two");
    EXPECT_STREQ(s_getQibraneProperties()->getProperty("k"), "two");
    // A time that moves backwards is a change too.
    writeAt("qibrane.properties", "k: three\n", t1);
    // t1 is older than the time last read, so the reader has to compare for "different" and not
    // for "newer". Without a callback the list is still replaced, and calls stays at 2.
    EXPECT_TRUE(s_testQibraneProperties(false, nullptr));
    EXPECT_STREQ(s_getQibraneProperties()->getProperty("k"), "three");
    EXPECT_EQ(calls, 2);
}

TEST_F(PropsFiles, SyntaxErrorKeepsPreviousListUntilFileChanges) {
    static int calls;
    calls = 0;
    auto cb = [](const Properties*) { calls++; };
    CoreGlobals keep;
    std::string path = writeAt("qibrane.properties", "k: good\n", nextMtime());
    s_setQibranePropertiesPath(path.c_str());
    ASSERT_TRUE(s_testQibraneProperties(false, cb));
    // Holding the pointer keeps the old list alive, so the comparison below cannot be fooled by a
    // new list at the same address.
    std::shared_ptr<const Properties> before = s_getQibraneProperties();

    writeAt("qibrane.properties", "k: bad\nbroken line\n", nextMtime());
    {
        LogCapture cap;
        EXPECT_FALSE(s_testQibraneProperties(false, cb));
        EXPECT_TRUE(cap.contains("Expected <key>: <value> in properties file: " + path + " at line 2"))
            << cap.text();
        EXPECT_TRUE(cap.contains("Failed to load " + path)) << cap.text();
    }
    // Compares the pointers, so this must be the very same list. The "k: bad" read before the
    // broken line does not get into it.
    EXPECT_EQ(s_getQibraneProperties(), before);
    EXPECT_STREQ(s_getQibraneProperties()->getProperty("k"), "good");
    EXPECT_EQ(calls, 1);
    {
        // Not tried again while the file keeps its time.
        LogCapture cap;
        // Returns true because there is nothing new to read. Unlike a file that cannot be read,
        // one with a syntax error has its time recorded, so the failure is reported once and not
        // on every look.
        EXPECT_TRUE(s_testQibraneProperties(false, cb));
        EXPECT_FALSE(cap.contains("Failed to load")) << cap.text();
    }
    writeAt("qibrane.properties", "k: fixed\n", nextMtime());
    EXPECT_TRUE(s_testQibraneProperties(false, cb));
    EXPECT_STREQ(s_getQibraneProperties()->getProperty("k"), "fixed");
    EXPECT_EQ(calls, 2);
}

TEST_F(PropsFiles, CoreKeysSetTheirGlobals) {
    CoreGlobals keep;
    // The workaround key has no value: its presence is enough to switch it on. The group list is
    // kept as written after the colon, with its comma and blank.
    std::string path = writeAt("qibrane.properties",
                               "log_roll: TRACE\nlog_ft: DEBUG\nlog_creds: WARNING\nlog_coms: ERROR\n"
                               "log_netclient: CRITICAL\nlog_domain: TRACE\nlog_zem: DEBUG\nlog_io: ERROR\n"
                               "log_java: WARNING\nhourly_logs: ON\ncreds_buffer_size: 8192\n"
                               "libnss-sss_creds_workaround:\nauth_group_lock: wheel, admin\n",
                               nextMtime());
    s_setQibranePropertiesPath(path.c_str());
    {
        LogCapture cap;
        ASSERT_TRUE(s_testQibraneProperties(false, nullptr));
        EXPECT_TRUE(cap.contains("libnss-sss creds workaround engaged")) << cap.text();
        EXPECT_TRUE(cap.contains("auth_group_lock: 'wheel, admin'")) << cap.text();
    }
    // Levels run from TRACE = 1 to CRITICAL = 6, in the order of the globals below and of the
    // file's lines: log_roll: TRACE gives _debug_logs 1, log_java: WARNING gives _debug_java 4.
    const int expected[] = {1, 2, 4, 5, 6, 1, 2, 5, 4};
    const std::atomic<int>* globals[] = {&_debug_logs,   &_debug_ft,  &_debug_creds, &_debug_coms, &_debug_netclient,
                            &_debug_domain, &_debug_zem, &_debug_io,    &_debug_java};
    for (int i = 0; i < 9; i++) EXPECT_EQ(globals[i]->load(), expected[i]) << i;
    EXPECT_TRUE(_hourlyLogs);
    EXPECT_EQ(_creds_bufsize, 8192);
    EXPECT_TRUE(_nss_creds_fix);
    ASSERT_NE(_auth_group_lock, nullptr);
    EXPECT_STREQ(_auth_group_lock, "wheel, admin");

    // Rejected values keep the settings; only the levels of missing keys return to INFO.
    writeAt("qibrane.properties", "log_roll: verbose\nhourly_logs: On\ncreds_buffer_size: 5k\n", nextMtime());
    {
        LogCapture cap;
        // Values that are refused do not make the load fail. The call returns true, the new list
        // is taken, and each refusal is only logged.
        ASSERT_TRUE(s_testQibraneProperties(false, nullptr));
        EXPECT_TRUE(
            cap.contains("    qibrane.properties. (property = log_roll, line = 1, Use TRACE, DEBUG, INFO, "
                         "WARNING, ERROR or CRICICAL)"))
            << cap.text();
        EXPECT_TRUE(cap.contains(
            "    qibrane.properties. (property = hourly_logs, line = 2, Use ON, OFF, TRUE, or FALSE)"))
            << cap.text();
        EXPECT_TRUE(
            cap.contains("    qibrane.properties: property creds_buffer_size is not an integer value"))
            << cap.text();
    }
    // log_roll is present but refused, so the 1 from the first file stays. log_ft is missing from
    // this file, so its level goes from 2 back to INFO.
    EXPECT_EQ(_debug_logs, 1);
    EXPECT_EQ(_debug_ft, INFO);
    EXPECT_EQ(_debug_java, INFO);
    EXPECT_TRUE(_hourlyLogs);
    EXPECT_EQ(_creds_bufsize, 8192);

    // Missing keys: defaults, except the two switches that are never cleared.
    writeAt("qibrane.properties", "other: x\n", nextMtime());
    ASSERT_TRUE(s_testQibraneProperties(false, nullptr));
    EXPECT_EQ(_debug_logs, INFO);
    // A missing hourly_logs switches it off and a missing creds_buffer_size gives 0, unlike the
    // refused values just before, which left ON and 8192 in place.
    EXPECT_FALSE(_hourlyLogs);
    EXPECT_EQ(_creds_bufsize, 0);
    EXPECT_TRUE(_nss_creds_fix);
    EXPECT_STREQ(_auth_group_lock, "wheel, admin");

    writeAt("qibrane.properties", "creds_buffer_size:\nauth_group_lock: staff\n", nextMtime());
    ASSERT_TRUE(s_testQibraneProperties(false, nullptr));
    EXPECT_EQ(_creds_bufsize, 0);
    // The group text is never cleared by a missing key, but a new value does replace it.
    EXPECT_STREQ(_auth_group_lock, "staff");
}

TEST_F(PropsFiles, AccessorsUseTheCurrentList) {
    CoreGlobals keep;
    std::string path = writeAt(
        "qibrane.properties",
        "i: 12\nbad_i: -5\nb: TRUE\nbad_b: yes\nl: ERROR\nd: 2.25\nnan: abc\ns: text  \n", nextMtime());
    s_setQibranePropertiesPath(path.c_str());
    ASSERT_TRUE(s_testQibraneProperties(false, nullptr));
    EXPECT_EQ(s_getIntProperty("i", 3), 12);
    EXPECT_EQ(s_getIntProperty("absent", 3), 3);
    {
        LogCapture cap;
        // The accessor answers the caller's default for a value it cannot convert and logs the
        // reason; the absent key above gets its default as well.
        EXPECT_EQ(s_getIntProperty("bad_i", 3), 3);
        EXPECT_TRUE(cap.contains("    qibrane.properties: property bad_i is not an integer value"))
            << cap.text();
    }
    EXPECT_TRUE(s_getBoolProperty("b", false));
    // Asked with both defaults, because a single call could not tell the default from a fixed
    // answer.
    EXPECT_TRUE(s_getBoolProperty("bad_b", true));
    EXPECT_FALSE(s_getBoolProperty("bad_b", false));
    EXPECT_EQ(s_getLevelProperty("l", 3), 5);
    EXPECT_EQ(s_getLevelProperty("absent", 2), 2);
    EXPECT_EQ(s_getDoubleProperty("d", 1.0), 2.25);
    // A value that is no number gives 0.0 and not the default; the default of 1.5 below is for a
    // key that is absent.
    EXPECT_EQ(s_getDoubleProperty("nan", 1.0), 0.0);
    EXPECT_EQ(s_getDoubleProperty("absent", 1.5), 1.5);
    char* s = s_getStringProperty("s", "def");
    EXPECT_STREQ(s, "text  ");
    s_freeStringProperty(s);
    s = s_getStringProperty("absent", "def");
    EXPECT_STREQ(s, "def");
    // The default comes back under the same rule as a stored value, so it too goes to
    // s_freeStringProperty. Only a null default gives a null result.
    s_freeStringProperty(s);
    EXPECT_EQ(s_getStringProperty("absent", nullptr), nullptr);
}

// Runs only inside the process started by MissingFileWarnsOnceAndDefaultsHold; the argument is the
// directory holding "present.properties", where it also writes its log.
TEST(PropertiesFreshProcess, Child) {
    const char* dir = getenv("QIB_PROPS_CHILD");
    if (dir == nullptr) GTEST_SKIP() << "runs only as the child of another test";
    std::string absent = std::string(dir) + "/absent.properties";
    std::string present = std::string(dir) + "/present.properties";
    // Sends the log to a file because the parent has to count the warnings after this process has
    // ended.
    setLog((std::string(dir) + "/child.log").c_str());
    // Nothing loaded yet: every accessor answers its default.
    EXPECT_EQ(s_getQibraneProperties(), nullptr);
    EXPECT_EQ(s_getIntProperty("k", 4), 4);
    EXPECT_EQ(s_getStringProperty("k", nullptr), nullptr);
    EXPECT_EQ(s_getDoubleProperty("k", 2.5), 2.5);
    EXPECT_TRUE(s_testQibraneProperties(false, nullptr));  // no path yet
    s_setQibranePropertiesPath(absent.c_str());
    EXPECT_TRUE(s_testQibraneProperties(false, nullptr));
    EXPECT_TRUE(s_testQibraneProperties(false, nullptr));
    // A missing file does not create an empty list: the pointer stays null, and accessors go on
    // answering their defaults.
    EXPECT_EQ(s_getQibraneProperties(), nullptr);
    s_setQibranePropertiesPath(present.c_str());
    EXPECT_TRUE(s_testQibraneProperties(false, nullptr));
    // Going back to the missing file must neither drop the list just loaded nor warn again; the
    // parent expects one warning for the three looks at it.
    s_setQibranePropertiesPath(absent.c_str());
    EXPECT_TRUE(s_testQibraneProperties(false, nullptr));
    std::shared_ptr<const Properties> p = s_getQibraneProperties();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->getProperty("k"), "kept");
    // Moves the log off child.log, so later lines of this process do not end up in the file the
    // parent counts in.
    setLog("/dev/null");
}

TEST_F(PropsFiles, MissingFileWarnsOnceAndDefaultsHold) {
    writeAt("present.properties", "k: kept\n", nextMtime());
    // The child creates this file, not write(), so it has to be listed here or TearDown could not
    // remove the directory.
    _files.push_back(_dir + "/child.log");
    // gtest also exits with 0 when a test is skipped, so the warning counted below is what shows
    // that the child's body really ran.
    EXPECT_EQ(runChildTest("PropertiesFreshProcess.Child", _dir), 0);
    std::ifstream in(_dir + "/child.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string absent = _dir + "/absent.properties";
    EXPECT_EQ(count(log, "Warning: file " + absent + " was not found. All properties set to defaults"), 1u)
        << log;
}

TEST_F(PropsFiles, ReaderKeepsItsListAcrossReReads) {
    CoreGlobals keep;
    std::string path = writeAt("qibrane.properties", "n: 0\n", nextMtime());
    s_setQibranePropertiesPath(path.c_str());
    ASSERT_TRUE(s_testQibraneProperties(false, nullptr));
    // This reference is held through every replacement that follows, to show that a list lives as
    // long as someone uses it.
    std::shared_ptr<const Properties> held = s_getQibraneProperties();

    std::atomic<bool> stop(false);
    std::atomic<long> reads(0);
    std::thread reader([&] {
        while (!stop) {
            char* s = s_getStringProperty("n", "none");
            // Getting the default would mean that a re-read had left a moment with no list or with
            // one lacking n.
            if (s == nullptr || strcmp(s, "none") == 0) ADD_FAILURE() << "lost the list";
            s_freeStringProperty(s);
            s_getIntProperty("n", -1);
            reads++;
        }
    });
    for (int i = 1; i <= 200; i++) {
        // This thread both writes the file and has it re-read, so it is never read half written.
        // The race under test is between replacing the list and the reader's lookups.
        writeAt("qibrane.properties", "n: " + std::to_string(i) + "\n", nextMtime());
        ASSERT_TRUE(s_testQibraneProperties(false, nullptr));
    }
    stop = true;
    // The reader uses stop and reads by reference, so it has to end before they go out of scope.
    reader.join();
    EXPECT_GT(reads.load(), 0);
    // After 200 replacements the held list still answers with its first value, while the accessor
    // sees the last one.
    EXPECT_STREQ(held->getProperty("n"), "0");
    EXPECT_EQ(s_getIntProperty("n", -1), 200);
}

TEST(PropertiesAttributes, BuiltThroughTheInstalledHook) {
    Properties p;
    p.setProperty("a", "1", 1);
    // With no hook installed there is nothing to build the attributes, and the result is null.
    EXPECT_EQ(p.getProperties(), nullptr);
    static const Properties* asked;
    qib_hook_properties_attributes = [](const Properties* q) {
        asked = q;
        // The cast gives the lambda the return type the hook needs; a bare nullptr would make it
        // std::nullptr_t.
        return (Attributes*)nullptr;
    };
    p.getProperties();
    // The hook is global, so it is taken out again before other tests in the process call
    // getProperties().
    qib_hook_properties_attributes = nullptr;
    // Compares addresses: the hook has to receive the very object that was asked and not a copy of
    // it.
    EXPECT_EQ(asked, &p);
}

}  // namespace
