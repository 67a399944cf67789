// zemrun [-t] FILE: runs a zem script (or, with -t, a template) with an empty root scope, writes what
// it output to standard output exactly and exits 0; on failure writes the error's text to standard
// error and exits 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime/stringbuilder.h"
#include "zem/any.h"
#include "zem/error.h"
#include "zem/json.h"
#include "zem/memoryfile.h"
#include "zem/parser.h"
#include "zem/pattern.h"
#include "zem/prototypes.h"
#include "zem/varset.h"

// The caller frees the result. NULL is returned only when the file cannot be opened; an empty file
// gives an empty string instead.
static char* readAll(const char* path) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    StringBuilder sb;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) sb.append(buf, n);
    fclose(f);
    char* text = sb.take();
    return text ? text : strdup("");
}

// Loops because write() may accept fewer bytes than asked for. An error or a zero return ends the
// output silently.
static void writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n <= 0) return;
        data += n;
        len -= (size_t)n;
    }
}

int main(int argc, char** argv) {
    // The flag counts only with a file after it: "zemrun -t" alone has argc 2, so "-t" is then
    // read as the file's path.
    bool templateMode = argc == 3 && strcmp(argv[1], "-t") == 0;
    if (argc != 2 && !templateMode) {
        fprintf(stderr, "usage: zemrun [-t] FILE\n");
        return 2;
    }
    const char* path = argv[argc - 1];
    char* text = readAll(path);
    if (text == NULL) {
        fprintf(stderr, "cannot read %s\n", path);
        return 2;
    }
    registerCorePrototypes();
    int rc;
    {
        ObjRef root(new VarSet());
        MemoryFile output;
        Parser* parser = new Parser(path, text, &root, 1, 0, templateMode);
        parser->outputFile = &output;
        bool ok = parser->parseScript() && parser->executeScript(NULL, &root);
        // Runs on failure too, so what the script wrote before an error still reaches standard
        // output.
        if (output.textBuffer && output.textBuffer->get()) {
            writeAll(1, output.textBuffer->get(), output.textBuffer->length);
        }
        if (ok) {
            rc = 0;
        } else {
            // The message is built while the parser exists, since the error is obtained from it.
            const Error* e = parser->getError();
            char* msg = e ? const_cast<Error*>(e)->toString(parser) : strdup("failed without an error");
            writeAll(2, msg, strlen(msg));
            free(msg);
            rc = 1;
        }
        // The parser was given pointers to output and root, so it goes before the block ends and
        // destroys them.
        delete parser;
    }
    free(text);
    Parser::unregisterAll();
    return rc;
}
