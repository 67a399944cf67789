// Running script files and directory trees of them, each in a parser of its own against one scope.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "filetransfer/qfs.h"
#include "runtime/log.h"
#include "runtime/stringbuilder.h"
#include "zem/memoryfile.h"
#include "zem/parser.h"

namespace {

// The size includes the terminator, so the longest path that is followed has 1023 bytes.
enum { SOURCE_PATH_MAX = 1024 };

// The walk of one source call: the tree's real root and the real paths of the directories being
// walked, so that links lead neither out of the tree nor back into a directory being walked.
struct SourceWalk {
    std::string root;
    std::vector<std::string> open;
};

// Gives an empty text when the path cannot be resolved, which inside treats as lying outside.
std::string realOf(const char* path) {
    char* r = realpath(path, NULL);
    std::string s = r ? r : "";
    free(r);
    return s;
}

bool inside(const std::string& path, const std::string& root) {
    if (root.empty() || path.empty()) return false;
    if (path == root) return true;
    if (root == "/") return true;
    // The slash test keeps out siblings that merely begin alike: under root "/a/b", "/a/b/c"
    // passes while "/a/bc" has a 'c' at index 4 and fails. The root "/" is handled before, as no
    // second slash follows it.
    return path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

const char* baseName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int runFile(Qfs* fs, const Principal* principal, const ObjRef* scope, const char* path, const char* displayName,
            const struct stat& st) {
    size_t len = strlen(path);
    // Files that are not scripts count as success and are passed over, and so is one named just
    // ".js".
    if (len < 4 || strcmp(path + len - 3, ".js") != 0) return 0;
    QfsFile* file = NULL;
    if (fs->open(path, &file, O_RDONLY, 0, true) != 0 || file == NULL) {
        log(fs->getLastError(), "Unable to source file: %s", displayName[0] ? displayName : baseName(path));
        return fs->getQibraneError();
    }
    size_t size = (size_t)st.st_size;
    char* text = (char*)malloc(size + 1);
    size_t have = 0;
    // st was taken before the file was opened, so its size may be out of date. A file that has
    // shrunk ends the loop early and one that has grown is read up to the old size; have marks the
    // real end. Each read asks for at most 1 << 30 bytes so that the count fits an int.
    while (text && have < size) {
        int n = file->read(text + have, (int)(size - have > (1u << 30) ? (1u << 30) : size - have));
        if (n <= 0) break;
        have += (size_t)n;
    }
    file->close();
    Qfs::dispose(file);
    // Tested only after the file has been closed and disposed of, so that a failed allocation does
    // not leave it open.
    if (text == NULL) return 3;
    text[have] = 0;

    Parser* parser = new Parser(path, text, scope, 1, 0, false);
    free(text);
    MemoryFile* output = new MemoryFile();
    MemoryFile* trace = new MemoryFile();
    // Output and trace go to memory files that are dropped at the end; only the logged error text
    // and the return code come out of a run.
    parser->outputFile = output;
    parser->traceFile = trace;
    parser->traceLevel = _debug_zem;
    int rc = 0;
    if (!parser->parseScript()) {
        const Error* e = parser->getError();
        if (e) {
            char* t = const_cast<Error*>(e)->toString(parser);
            log(0, "%s\n", t ? t : "");
            free(t);
            rc = e->getCode();
        } else {
            rc = 105;
        }
    } else if (!parser->executeScript(principal, scope)) {
        // A script that ended without an error may still have a stop to report. Either way the
        // result is 105, whereas a parse error returns its own code.
        const Error* e = parser->getError() ? parser->getError() : parser->getStop();
        if (e) {
            char* t = const_cast<Error*>(e)->toString(parser);
            log(0, "%s\n", t ? t : "");
            free(t);
        }
        rc = 105;
    }
    // The parser goes first because it still points to both files.
    delete parser;
    delete output;
    delete trace;
    return rc;
}

int sourceAt(Qfs* fs, SourceWalk& walk, const Principal* principal, const ObjRef* scope, const char* path,
             const char* displayName, bool top) {
    struct stat st;
    if (fs->stat(path, &st, false) != 0) {
        log(fs->getLastError(), "Unable to source files from: %s", path);
        return fs->getQibraneError();
    }
    // Below the top, a link whose target lies outside the root is skipped silently. The starting
    // path itself may be a link, since its target becomes the root.
    if (!top) {
        struct stat lst;
        if (fs->lstat(path, &lst, false) == 0 && S_ISLNK(lst.st_mode) && !inside(realOf(path), walk.root)) {
            return 0;
        }
    }
    if (S_ISREG(st.st_mode)) return runFile(fs, principal, scope, path, displayName, st);
    if (!S_ISDIR(st.st_mode)) return 0;

    std::string real = realOf(path);
    if (top) walk.root = real;
    // A link back to a directory still being walked ends here instead of recursing for ever. Only
    // open directories count, so one reached twice side by side is run twice.
    for (const std::string& o : walk.open) {
        if (o == real) return 0;
    }
    QfsDirectory* dir = NULL;
    if (fs->opendir(path, &dir, false) != 0 || dir == NULL) {
        log(fs->getLastError(), "Unable to source files in directory: %s", path);
        return fs->getQibraneError();
    }
    // Pushed only after opendir has succeeded, so each push meets the pop below.
    walk.open.push_back(real);
    char childPath[SOURCE_PATH_MAX];
    char childName[SOURCE_PATH_MAX];
    const char* name;
    while ((name = dir->readNext()) != NULL) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        // A cut path would name another file: such an entry is skipped instead.
        int n1 = snprintf(childPath, sizeof childPath, "%s/%s", path, name);
        int n2 = displayName[0] ? snprintf(childName, sizeof childName, "%s/%s", displayName, name)
                                : snprintf(childName, sizeof childName, "%s", name);
        if (n1 < 0 || n2 < 0 || (size_t)n1 >= sizeof childPath || (size_t)n2 >= sizeof childName) continue;
        // The child's result is dropped: a failing script does not keep its siblings from running,
        // and the directory still returns 0.
        sourceAt(fs, walk, principal, scope, childPath, childName, false);
    }
    walk.open.pop_back();
    delete dir;
    return 0;
}

}  // namespace

int Parser::source(const Principal* principal, const ObjRef* scope, const char* path) {
    // With no display name, messages about a single file that cannot be opened fall back to its
    // base name.
    return source(principal, scope, path, "");
}

int Parser::source(const Principal* principal, const ObjRef* scope, const char* path, const char* displayName) {
    Qfs* fs = getNativeFileSystem();
    SourceWalk walk;
    // For a directory, 0 means that it could be opened and walked, not that its scripts succeeded.
    int rc = sourceAt(fs, walk, principal, scope, path ? path : "", displayName ? displayName : "", true);
    Qfs::dispose(fs);
    return rc;
}
