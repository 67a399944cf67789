// Key/value settings read from properties files, and the process-wide "qibrane.properties".
#ifndef QIB_RUNTIME_PROPERTIES_H
#define QIB_RUNTIME_PROPERTIES_H

#include <stdio.h>

#include <memory>

class Attributes;

// One setting. Key and value are owned by the list; line is -1 when the entry came from no file.
struct PropertyEntry {
    char* key;
    char* value;
    int line;
    PropertyEntry* next;
};

// A list of settings, newest entry first: the newest entry of a key shadows older ones.
// Not synchronised: a list that several threads read must no longer change (the process-wide list
// is published only once it is complete).
class Properties {
public:
    Properties() : _head(nullptr) {}
    // Copies other's entries in their order, so the copy answers every key as other does.
    Properties(const Properties& other);
    Properties& operator=(const Properties&) = delete;
    ~Properties();

    // Appends the entries of a file, each line newer than the one before, so the last line of a key
    // wins. The colon form splits at the first ':' and skips blanks before the value; the equals form
    // splits at the first '=' and drops every backslash of the value. A missing file adds nothing and
    // succeeds; one that cannot be read (refused as not a regular file, a link at its name, out of
    // descriptors, ...) is logged with its reason and fails with errno. A line without a separator
    // is logged and ends the read with false; entries of earlier lines stay.
    bool load(const char* path, bool equalsForm);
    // The reading of load from an opened stream, path only for messages: 0, kSyntaxError (logged),
    // or the errno of a read that failed (not logged).
    enum { kSyntaxError = -1 };
    int read(FILE* f, const char* path, bool equalsForm);

    // The value of the newest entry of key (exact match), or NULL. The text belongs to the list.
    char* getProperty(const char* key) const;
    // Puts a new entry with copies of key and value at the head.
    void setProperty(const char* key, const char* value, int line);
    // Puts copies of other's entries ahead of this list's, keeping other's order; copies carry line -1.
    void copyFrom(const Properties* other);
    // Logs "context: key = value" for every entry, newest first.
    void logProperties(const char* context) const;
    // A new attribute map with one string per entry, newest first, owned by the caller; NULL while the
    // directory model has not installed its builder.
    Attributes* getProperties() const;

    // Typed getters. A missing key sets out to def and succeeds, unless required, which logs and
    // fails. A value outside the accepted texts is logged (with context and line) and fails, leaving
    // out unchanged.
    bool boolFromProperty(const char* key, const char* context, bool required, bool& out, bool def) const;
    bool levelFromProperty(const char* key, const char* context, bool required, int& out, int def) const;
    bool intFromProperty(const char* key, const char* context, bool required, int& out, int def) const;
    bool doubleFromProperty(const char* key, const char* context, bool required, double& out,
                            double def) const;

    // Newest entry, for walking the list.
    const PropertyEntry* first() const { return _head; }

private:
    const PropertyEntry* find(const char* key) const;

    PropertyEntry* _head;
};

// Settings of the credential look-ups that the properties file sets. They are defined weakly beside
// the reader so that it links on its own; the credential code's own definitions take precedence.
extern int _creds_bufsize;
extern bool _nss_creds_fix;
extern char* _auth_group_lock;

// Replaces the path of the process-wide properties file with a copy of path.
void s_setQibranePropertiesPath(const char* path);
// The current process-wide list, or an empty pointer before the first successful read. The list
// never changes; a re-read publishes a new one, and the caller's reference keeps this one alive.
std::shared_ptr<const Properties> s_getQibraneProperties();
// Re-reads the process-wide file when the modification time of what it opens differs from the last
// read: publishes the new list, applies the core settings, then calls callback (when not NULL) with
// the new list on the calling thread. A missing file warns once per process, keeps what was loaded
// before and succeeds. A file that does not parse fails and is not read again until its time
// changes. One that cannot be read (a link at its name, not a regular file, out of descriptors, a
// failed read) fails, is said once per cause, keeps what was loaded before and is tried again at the
// next call; failedErrno (when not NULL) receives that error, else 0.
bool s_testQibraneProperties(bool verbose, void (*callback)(const Properties*), int* failedErrno = nullptr);

// Typed reads of the process-wide list; def when nothing is loaded, the key is missing or the value
// is refused.
int s_getIntProperty(const char* key, int def);
int s_getLevelProperty(const char* key, int def);
bool s_getBoolProperty(const char* key, bool def);
double s_getDoubleProperty(const char* key, double def);
// A fresh copy of the value, else of def, else NULL; free with s_freeStringProperty.
char* s_getStringProperty(const char* key, const char* def);
void s_freeStringProperty(char* s);

#endif
