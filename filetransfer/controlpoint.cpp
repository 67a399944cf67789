/*
 * Keeps a list of records in memory, writes it as comma-separated text and reads it back, and
 * carries single records over a message stream. Loading is all or nothing: records gather on a
 * local list that becomes the store only when the whole file has parsed. Saving turns the whole
 * list into one string before the disk is touched. A failed load leaves a mark that changes what
 * the next save does first. On the stream a record travels with its files as a nested container,
 * so the three translators work as a set and are registered together.
 */
#include "filetransfer/controlpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/plainfile.h"

namespace {

char* dup(const char* s) { return s ? strdup(s) : nullptr; }

// Commas separate the fields and a line ends a record, so those (and the escape itself) travel as
// %XX; everything else is written as it is.
void appendEscaped(std::string& out, const char* s) {
    // NULL writes nothing, the same as an empty string, so after a reload both are "".
    if (!s) return;
    for (const char* p = s; *p; p++) {
        // The unsigned copy keeps bytes from 0x80 up out of the `< 0x20` test, so UTF-8 text
        // passes unchanged. "a,b%" becomes "a%2Cb%25", and a tab becomes %09.
        unsigned char c = (unsigned char)*p;
        if (c == ',' || c == '%' || c < 0x20 || c == 0x7f) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        int h, l;
        // A percent sign without two hexadecimal digits after it stays as it is. Decoded text is
        // not scanned again, so "%252C" gives "%2C" and not a comma.
        if (s[i] == '%' && i + 2 < s.size() && (h = hexValue(s[i + 1])) >= 0 &&
            (l = hexValue(s[i + 2])) >= 0) {
            out += (char)(h * 16 + l);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Gives at least one field, and keeps empty ones: "a,,b," splits into "a", "", "b" and "". It must
// run before unescape, or a comma inside a name would split the field.
std::vector<std::string> splitCommas(const std::string& s) {
    std::vector<std::string> v;
    size_t at = 0;
    for (;;) {
        size_t c = s.find(',', at);
        v.push_back(s.substr(at, c == std::string::npos ? std::string::npos : c - at));
        if (c == std::string::npos) return v;
        at = c + 1;
    }
}

bool parseLong(const std::string& s, long* out) {
    // strtol reads an empty string as 0 without an error, so it is refused here. Text after the
    // digits is refused by the check on `end`, and overflow by errno, which strtol sets but
    // doesn't clear.
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != 0) return false;
    *out = v;
    return true;
}

bool parseInt(const std::string& s, int* out) {
    long v = 0;
    // A long may be 64 bits wide, so the int range is checked before the cast narrows it.
    if (!parseLong(s, &v) || v < -2147483648L || v > 2147483647L) return false;
    *out = (int)v;
    return true;
}

// Parses a record line; the count of leading fields that parsed, 7 for a whole record (*out set).
int parseRecordLine(const std::string& line, ControlPointRecord** out) {
    std::vector<std::string> f = splitCommas(line);
    int kind = 0, n1 = 0, n2 = 0;
    long t = 0;
    std::string s[3];
    int rf = 0;
    // Each step runs only if all fields before it were accepted, so `rf` stops at the first bad
    // one: "1,g,n,k,2,x,9" ends at 5, because the sixth field is no number. The caller logs that
    // count.
    if (f.size() > 0 && parseInt(f[0], &kind)) rf = 1;
    // An empty text is one: the store writes a record's missing or empty guid, name or key so.
    for (int i = 0; i < 3 && rf == 1 + i && f.size() > (size_t)(1 + i); i++) {
        s[i] = unescape(f[1 + i]);
        rf++;
    }
    if (rf == 4 && f.size() > 4 && parseInt(f[4], &n1)) rf = 5;
    if (rf == 5 && f.size() > 5 && parseInt(f[5], &n2)) rf = 6;
    if (rf == 6 && f.size() > 6 && parseLong(f[6], &t)) rf = 7;
    if (rf == 7 && f.size() == 7)
        *out = new ControlPointRecord(kind, s[0].c_str(), s[2].c_str(), s[1].c_str(), n1, n2, t, nullptr);
    else if (rf == 7)
        rf = 8;  // more fields than a record has
    return rf;
}

// Drops the line end, "\n" or "\r\n", so both kinds of file parse alike. A last line without a
// newline still counts as a line.
bool readLine(FILE* f, std::string& line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        line += (char)c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

}  // namespace

// ---------------------------------------------------------------- records

ControlPointFile::ControlPointFile(const char* n, const char* p, const char* t)
    : name(dup(n)), path(dup(p)), third(dup(t)), next(nullptr) {}

ControlPointFile::~ControlPointFile() {
    free(name);
    free(path);
    free(third);
}

ControlPointRecord::ControlPointRecord(int k, const char* g, const char* ky, const char* n, int n1, int n2,
                                       long t, ControlPointFile* f)
    : kind(k),
      guid(dup(g)),
      name(dup(n)),
      key(dup(ky)),
      number1(n1),
      number2(n2),
      time(t),
      files(f),
      next(nullptr) {}

// Frees the record and its whole file list, but not `next`: the list that holds the record walks
// on by itself, and must read `next` before the delete.
ControlPointRecord::~ControlPointRecord() {
    free(guid);
    free(name);
    free(key);
    while (files) {
        ControlPointFile* f = files;
        files = f->next;
        delete f;
    }
}

// A record of kind 1 with one file gives "1,guid,name,key,2,3,1000" and then a line
// "name,path,third" that starts with a tab. The tab is what tells load that a line belongs to the
// record above it. The result comes from strdup, so it is released with free, not delete.
char* controlPointText(const ControlPointRecord* r) {
    std::string out = std::to_string(r->kind) + ",";
    appendEscaped(out, r->guid);
    out += ",";
    appendEscaped(out, r->name);
    out += ",";
    appendEscaped(out, r->key);
    out += "," + std::to_string(r->number1) + "," + std::to_string(r->number2) + "," +
           std::to_string(r->time) + "\n";
    for (const ControlPointFile* f = r->files; f; f = f->next) {
        out += "\t";
        appendEscaped(out, f->name);
        out += ",";
        appendEscaped(out, f->path);
        out += ",";
        appendEscaped(out, f->third);
        out += "\n";
    }
    return strdup(out.c_str());
}

// ---------------------------------------------------------------- the store

ControlPointInfo::ControlPointInfo(const char* p) : path(dup(p)), head(nullptr), _corrupted(false) { load(); }

ControlPointInfo::~ControlPointInfo() {
    clear();
    free(path);
}

void ControlPointInfo::clear() {
    while (head) {
        ControlPointRecord* r = head;
        head = r->next;
        delete r;
    }
}

int ControlPointInfo::load() {
    clear();
    _corrupted = false;
    FILE* f = path ? fopen(path, "r") : nullptr;
    if (!f) return 0;
    ControlPointRecord* first = nullptr;
    // Appending through a pointer to the last link keeps the order of the file, so the newest
    // record stays first across a save and a load.
    ControlPointRecord** tail = &first;
    std::string line;
    int rc = 0;
    int c = fgetc(f);
    while (c != EOF) {
        if (c == '\n' || c == '\r') {  // blank lines
            c = fgetc(f);
            continue;
        }
        // The character was read only to look for a blank line or the end of the file; it goes
        // back so that readLine gets the record's kind whole.
        ungetc(c, f);
        readLine(f, line);
        ControlPointRecord* r = nullptr;
        int rf = parseRecordLine(line, &r);
        if (!r) {
            log(_debug_ft, ERROR, 0, 0, "ERROR: Bad or corrupted control point file (rf = %d)", rf);
            rc = -1;
            break;
        }
        ControlPointFile** ftail = &r->files;
        // A tab is consumed here and its line read as a file. Another character ends the loop and
        // stays in `c`, where the outer loop takes it as the start of the next record.
        while ((c = fgetc(f)) == '\t') {
            log(_debug_ft, DEBUG, 0, 0, "encountered tab");
            readLine(f, line);
            log(_debug_ft, DEBUG, 0, 0, "file is: '%s'", line.c_str());
            std::vector<std::string> parts = splitCommas(line);
            if (parts.size() != 3) {
                log(_debug_ft, ERROR, 0, 0, "ERROR: Bad or corrupted control point file (rf = %d)",
                    (int)parts.size());
                rc = -1;
                break;
            }
            *ftail = new ControlPointFile(unescape(parts[0]).c_str(), unescape(parts[1]).c_str(),
                                          unescape(parts[2]).c_str());
            ftail = &(*ftail)->next;
        }
        *tail = r;
        // The record is linked even when one of its file lines was bad, so the cleanup after the
        // loop frees it along with the earlier ones.
        tail = &r->next;
        if (rc != 0) break;
    }
    fclose(f);
    if (rc != 0) {
        while (first) {
            ControlPointRecord* r = first;
            first = r->next;
            delete r;
        }
        _corrupted = true;
        return -1;
    }
    head = first;
    return 0;
}

int ControlPointInfo::save() {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    std::string text;
    for (const ControlPointRecord* r = head; r; r = r->next) {
        char* t = controlPointText(r);
        text += t;
        free(t);
    }
    if (_corrupted) {
        // The damaged file is kept for whoever wants to look at it.
        std::string bad = std::string(path) + ".bad";
        // ENOENT is no failure: the damaged file is already gone, so there is nothing to keep.
        // With another error the save stops before it could overwrite that file. The mark is
        // cleared once the file is out of the way, so later saves leave the .bad file alone.
        if (rename(path, bad.c_str()) != 0 && errno != ENOENT) return -1;
        _corrupted = false;
    }
    // The rename onto the file and the directory that records it are both synced before the store
    // counts as saved: its owner tells the file-transfer child so.
    return writeWholeFile(AT_FDCWD, path, text.data(), text.size(), 0600);
}

ControlPointRecord* ControlPointInfo::findByGuid(const char* guid) {
    for (ControlPointRecord* r = head; r; r = r->next)
        if (r->guid && guid && strcmp(r->guid, guid) == 0) return r;
    return nullptr;
}

void ControlPointInfo::addOrReplace(ControlPointRecord* record) {
    // `at` points to the link that leads to the record, either `head` or a `next`, so replacing
    // the first record needs no case of its own. A record without a name or key matches none and
    // goes to the front.
    for (ControlPointRecord** at = &head; *at; at = &(*at)->next) {
        ControlPointRecord* r = *at;
        if (r->name && r->key && record->name && record->key && strcmp(r->name, record->name) == 0 &&
            strcmp(r->key, record->key) == 0) {
            record->next = r->next;
            *at = record;
            r->next = nullptr;
            delete r;
            return;
        }
    }
    record->next = head;
    head = record;
}

// ---------------------------------------------------------------- translators

int ControlPointFileXlator(MessageBase* m, Translatable** obj, int direction) {
    // Direction 1 writes the object; any other value reads one. `*obj` is set to NULL before
    // reading, so after a failure the caller holds nothing to delete.
    if (direction == 1) {
        const ControlPointFile* f = static_cast<const ControlPointFile*>(*obj);
        m->writeStringField(1, f->name);
        m->writeStringField(2, f->path);
        m->writeStringField(3, f->third);
        return 0;
    }
    *obj = nullptr;
    char *n = nullptr, *p = nullptr, *t = nullptr;
    if (m->readStringField(1, n) != 0 || m->readStringField(2, p) != 0 || m->readStringField(3, t) != 0) {
        free(n);
        free(p);
        free(t);
        return -1;
    }
    // The strings just read are handed over without another copy, so from here on the destructor
    // frees them.
    ControlPointFile* f = new ControlPointFile(nullptr, nullptr, nullptr);
    f->name = n;
    f->path = p;
    f->third = t;
    *obj = f;
    return 0;
}

// The list travels as the record's files; read back, it is a record that holds only them.
int ControlPointFileListXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        // When writing, `*obj` is the record itself and not a list object, because the record
        // translator passes `r` for its container field.
        for (const ControlPointFile* f = static_cast<const ControlPointRecord*>(*obj)->files; f; f = f->next)
            m->writeObject(OBJ_CONTROLPOINT_FILE_ID, f);
        return 0;
    }
    *obj = nullptr;
    ControlPointRecord* holder = new ControlPointRecord(0, nullptr, nullptr, nullptr, 0, 0, 0, nullptr);
    ControlPointFile** tail = &holder->files;
    while (m->hasNext()) {
        Translatable* t = nullptr;
        if (m->readObject(OBJ_CONTROLPOINT_FILE_ID, &t) != 0 || !t) {
            // Deleting the holder also frees the files appended so far, through the record's
            // destructor.
            delete t;
            delete holder;
            return -1;
        }
        *tail = static_cast<ControlPointFile*>(t);
        tail = &(*tail)->next;
    }
    *obj = holder;
    return 0;
}

int ControlPointRecordXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const ControlPointRecord* r = static_cast<const ControlPointRecord*>(*obj);
        m->writeInt32Field(1, r->kind);
        m->writeStringField(2, r->guid);
        m->writeStringField(3, r->name);
        m->writeStringField(4, r->key);
        m->writeInt32Field(5, r->number1);
        m->writeInt32Field(6, r->number2);
        // A time of 2147483648 travels as -2147483648; the reader goes through unsigned int so
        // that the sign doesn't spread into the upper half of a long.
        m->writeInt32Field(7, (int)r->time);
        m->writeContainerField(8, OBJ_CONTROLPOINT_FILE_LIST_ID, r);
        return 0;
    }
    *obj = nullptr;
    ControlPointRecord* r = new ControlPointRecord(0, nullptr, nullptr, nullptr, 0, 0, 0, nullptr);
    int t = 0;
    Translatable* list = nullptr;
    // The chain stops at the first field that fails. Strings read by then already belong to `r`,
    // so deleting it frees them.
    if (m->readInt32Field(1, r->kind) != 0 || m->readStringField(2, r->guid) != 0 ||
        m->readStringField(3, r->name) != 0 || m->readStringField(4, r->key) != 0 ||
        m->readInt32Field(5, r->number1) != 0 || m->readInt32Field(6, r->number2) != 0 ||
        m->readInt32Field(7, t) != 0 || m->readContainerField(8, OBJ_CONTROLPOINT_FILE_LIST_ID, &list) != 0 ||
        !list) {
        delete list;
        delete r;
        return -1;
    }
    // The wire keeps the low 32 bits of the time; seconds since the epoch fit until 2106.
    r->time = (long)(unsigned int)t;
    ControlPointRecord* holder = static_cast<ControlPointRecord*>(list);
    r->files = holder->files;
    // Without this the holder's destructor would free the files that `r` now owns.
    holder->files = nullptr;
    delete holder;
    *obj = r;
    return 0;
}

void registerControlPointXlators() {
    static std::once_flag once;
    // Several users may call this, even from different threads; the translators are registered
    // once.
    std::call_once(once, [] {
        MessageBase::registerObjectXlator(OBJ_CONTROLPOINT_FILE_ID, ControlPointFileXlator);
        MessageBase::registerObjectXlator(OBJ_CONTROLPOINT_RECORD_ID, ControlPointRecordXlator);
        MessageBase::registerObjectXlator(OBJ_CONTROLPOINT_FILE_LIST_ID, ControlPointFileListXlator);
    });
}
