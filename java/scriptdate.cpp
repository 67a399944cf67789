/*
 * Gives scripts their dates: an instant in seconds since 1970 plus milliseconds, with calendar
 * fields, zone name and offset worked out from it. buildTm goes from the instant to the fields and
 * buildTime goes back, so a change to a field is made by buildTm, an edit of tm() and buildTime.
 * Both try an installed hook first and use the C library when there is none or it fails. Setting
 * the instant does not refresh the fields, so they are stale until the next buildTm. callMemberFn
 * picks the operation by name and leaves the reading of date texts to complexParse.
 */
#include "java/scriptdate.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "java/scriptroot.h"
#include "zem/any.h"
#include "zem/parser.h"
#include "zem/prototypes.h"
#include "zem/varset.h"

// Both hooks answer 0 for success, and any other value sends the caller to the C library. The zone
// buffer handed to the first one has 12 bytes, terminator included.
int (*_java_build_tm)(bool, const char*, long, struct tm*, char*, int*) = NULL;
int (*_java_build_time)(const char*, long*, struct tm*) = NULL;

// While this is -1 new dates take the system clock; any other value becomes the time of every date
// made without arguments.
int Date::_debug_secs = -1;
int Date::_debug_msecs = -1;

namespace {

// Backs the text returned by getLocalTZ, which therefore lasts only until a later call rewrites
// it.
char _tzName[256];
bool _tzSet = false;

// Keeps at most 11 characters and the terminator, so dst needs 12 bytes; NULL gives an empty name.
void copyZone(char* dst, const char* src) { snprintf(dst, 12, "%s", src ? src : ""); }

// The offset in minutes east of UTC of the wall-clock fields fields when they stand for seconds.
int offsetOf(const struct tm& fields, int64_t seconds) {
    // timegm reads the fields as if they were UTC, so the difference is the offset: fields of
    // 12:00 for an instant at 10:00 UTC give 7200 / 60 = 120. It works on a copy because timegm
    // normalizes its argument.
    struct tm f = fields;
    return (int)(((int64_t)timegm(&f) - seconds) / 60);
}

}  // namespace

// ---------------------------------------------------------------- Date

Date::Date() : _seconds(0), _msecs(0), _tm(), _zone(), _offset(0) {
    if (_debug_secs != -1) {
        _seconds = _debug_secs;
        _msecs = _debug_msecs < 0 ? 0 : _debug_msecs;
        return;
    }
    struct timeval now;
    gettimeofday(&now, NULL);
    _seconds = now.tv_sec;
    _msecs = (int32_t)(now.tv_usec / 1000);
}

void Date::setTime(long long milliseconds) {
    long long s = milliseconds / 1000;
    long long ms = milliseconds % 1000;
    // Division rounds toward zero, so times before 1970 need a borrow to keep the milliseconds at
    // 0 to 999: -1500 splits into -1 and -500, then becomes -2 and 500.
    if (ms < 0) {
        s -= 1;
        ms += 1000;
    }
    _seconds = s;
    _msecs = (int32_t)ms;
}

void Date::setDebugTime(int seconds, int milliseconds) {
    _debug_secs = seconds;
    _debug_msecs = milliseconds;
}

// A link to /usr/share/zoneinfo/Europe/Paris gives Europe/Paris. When the path is no link or lacks
// that directory, the C library's short zone name is returned instead.
const char* Date::getLocalTZ() {
    char link[1025];
    ssize_t n = readlink("/etc/localtime", link, sizeof link - 1);
    if (n > 0) {
        // readlink writes no terminator; the size passed above leaves one byte for it.
        link[n] = 0;
        const char* at = strstr(link, "zoneinfo/");
        if (at) {
            snprintf(_tzName, sizeof _tzName, "%s", at + strlen("zoneinfo/"));
            return _tzName;
        }
    }
    if (!_tzSet) {
        tzset();
        _tzSet = true;
    }
    return tzname[daylight ? 1 : 0];
}

// TZ counts only as a non-empty string; without a parser, a scope or such a value the system's
// zone is used.
const char* Date::zoneOf(Parser* p) {
    AbstractVarSet* scope = p ? dynamic_cast<AbstractVarSet*>(p->getCurrentScope()) : NULL;
    const Any* tz = scope ? scope->get("TZ") : NULL;
    if (tz && tz->getType() == ANY_STRING && tz->getText() && tz->getText()[0]) return tz->getText();
    return getLocalTZ();
}

void Date::buildTm(Parser* p, bool utc) {
    if (_java_build_tm) {
        struct tm out = {};
        char zone[12] = {};
        int offset = 0;
        if (_java_build_tm(utc, zoneOf(p), (long)_seconds, &out, zone, &offset) == 0) {
            out.tm_isdst = -1;
            _tm = out;
            copyZone(_zone, zone);
            _offset = offset;
            return;
        }
    }
    // The fallback knows only UTC and the process's own zone; the script's TZ reaches the hook
    // alone.
    time_t t = (time_t)_seconds;
    if (utc) {
        gmtime_r(&t, &_tm);
    } else {
        localtime_r(&t, &_tm);
    }
    copyZone(_zone, _tm.tm_zone);
    // tm_gmtoff is in seconds east of UTC, so 19800 becomes 330 minutes.
    _offset = (int32_t)(_tm.tm_gmtoff / 60);
}

// Fields out of range are allowed in the fallback: mktime turns 32 January into 1 February. The
// conversion works on a copy, so _tm keeps the raw values until the next buildTm, and _msecs is
// left alone.
void Date::buildTime(Parser* p) {
    if (_java_build_time) {
        long seconds = 0;
        struct tm in = _tm;
        if (_java_build_time(zoneOf(p), &seconds, &in) == 0) {
            _seconds = seconds;
            return;
        }
    }
    // Let the system decide whether daylight saving time applies at that wall-clock time.
    struct tm in = _tm;
    in.tm_isdst = -1;
    _seconds = (int64_t)mktime(&in);
}

char* Date::toString(Parser* p) {
    buildTm(p, false);
    char text[132];
    size_t n = strftime(text, sizeof text, "%a %b %d %Y %H:%M:%S", &_tm);
    // The sign is taken off before the split, or both parts would print their own minus: -210
    // gives GMT-0330. The caller owns the returned text.
    int offset = _offset < 0 ? -_offset : _offset;
    snprintf(text + n, sizeof text - n, " GMT%c%02d%02d (%s)", _offset < 0 ? '-' : '+', offset / 60,
             offset % 60, _zone);
    return strdup(text);
}

char* Date::toJSON(Parser* p) {
    buildTm(p, true);
    char text[132];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &_tm);
    snprintf(text + n, sizeof text - n, ".%03dZ", _msecs);
    return strdup(text);
}

// Only the instant counts, not zone or offset. The return value is a status; the answer is in
// equal, false for NULL or another type.
int Date::isEqual(const Principal*, bool* equal, const Translatable* other) const {
    const Date* d = other && other->getObjectID() == OBJ_DATE_ID ? dynamic_cast<const Date*>(other) : NULL;
    *equal = d && d->_seconds == _seconds && d->_msecs == _msecs;
    return 0;
}

// Formats the fields as they are, so buildTm has to come first. strftime returns 0 when the text
// does not fit, and the terminator then makes the result empty.
Any* Date::format(const char* pattern, size_t size) {
    char text[256];
    if (size > sizeof text) size = sizeof text;
    size_t n = strftime(text, size, pattern, &_tm);
    text[n] = 0;
    return new Any(text);
}

int DateXlator(MessageBase*, Translatable**, int) { return -1; }

// ---------------------------------------------------------------- DatePrototype

int DatePrototype::construct(Parser*, Any** args, Translatable** made) const {
    if (args && args[0]) return TR_NOT_IMPLEMENTED;
    *made = new Date();
    return 0;
}

namespace {

// Today in the script's zone at 00:00:00.000, moved by days.
Any* midnight(Parser* p, int days) {
    Date* d = new Date();
    d->buildTm(p, false);
    d->tm().tm_hour = 0;
    d->tm().tm_min = 0;
    d->tm().tm_sec = 0;
    // The day may become 0 or 32, which buildTime is left to carry into the next month. Moving the
    // day rather than adding 86400 seconds keeps midnight across a DST change.
    d->tm().tm_mday += days;
    d->buildTime(p);
    // buildTime does not touch the milliseconds; this sets them to 0.
    d->setTime(d->getSeconds() * 1000);
    return Any::newReference(d);
}

// Reads a terminated text. The terminator is no digit, so digits() cannot run past it, and a
// failed step leaves at where it was, which the parse error then shows.
struct Cursor {
    const char* at;
    bool digits(int n, int* out) {
        int v = 0;
        for (int i = 0; i < n; i++) {
            if (at[i] < '0' || at[i] > '9') return false;
            v = v * 10 + (at[i] - '0');
        }
        at += n;
        *out = v;
        return true;
    }
    bool isDigit() const { return *at >= '0' && *at <= '9'; }
    bool skip(char c) {
        if (*at != c) return false;
        at++;
        return true;
    }
};

}  // namespace

// Takes 2024-03-05T10:20:30.123+02:00 as well as 20240305, since the separators are optional.
// Field ranges are not checked: timegm carries month 13 into the next January.
int DatePrototype::complexParse(Parser* p, const char* text, Any** out) {
    Cursor c{text};
    struct tm f = {};
    int year, month, day, msecs = 0, offset = 0;
    bool zoned = false;
    bool ok = c.digits(4, &year);
    if (ok) c.skip('-');
    ok = ok && c.digits(2, &month);
    if (ok) c.skip('-');
    ok = ok && c.digits(2, &day);
    // A third digit joins the day, so 2024-01-123 is day 123 counted from 1 January, which is 2
    // May.
    if (ok && c.isDigit()) day = day * 10 + (*c.at++ - '0');
    if (ok && c.skip('T')) {
        ok = c.digits(2, &f.tm_hour);
        if (ok) c.skip(':');
        ok = ok && c.digits(2, &f.tm_min);
        if (ok) {
            // A colon with no digit after it is given back, so a text ending in "10:20:" fails the
            // test for leftovers below.
            const char* back = c.at;
            c.skip(':');
            if (c.isDigit()) {
                ok = c.digits(2, &f.tm_sec);
                if (ok && c.skip('.')) ok = c.digits(3, &msecs);
            } else {
                c.at = back;
            }
        }
    }
    if (ok && (*c.at == '+' || *c.at == '-')) {
        int sign = *c.at++ == '-' ? -1 : 1;
        int hours, minutes = 0;
        ok = c.digits(2, &hours);
        if (ok && (c.skip(':') || c.isDigit())) ok = c.digits(2, &minutes);
        // The sign covers hours and minutes alike: -03:30 gives -210.
        offset = sign * (hours * 60 + minutes);
        zoned = true;
    } else if (ok && c.skip('Z')) {
        zoned = true;
    }
    if (!ok || *c.at != 0) {
        if (p) p->printf(5, "Error parsing date at '%s' in '%s'\n", c.at, text);
        return ZEM_ILLEGAL_ARGUMENT;
    }
    f.tm_year = year - 1900;
    f.tm_mon = month - 1;
    f.tm_mday = day;
    struct tm fields = f;
    int64_t seconds = (int64_t)timegm(&fields);
    Date* d = new Date();
    if (zoned) {
        // The fields were read as UTC, so the offset comes off: 10:00+02:00 is 08:00 UTC.
        seconds -= (int64_t)offset * 60;
    } else {
        // The zone's offset at that wall-clock time, which differs from today's across a DST change.
        d->tm() = f;
        d->buildTime(p);
        offset = offsetOf(f, d->getSeconds());
        seconds = d->getSeconds();
    }
    d->setTime(seconds * 1000 + msecs);
    // These last only until the next buildTm, which replaces both.
    d->_offset = offset;
    copyZone(d->_zone, "GMT");
    *out = Any::newReference(d);
    return 0;
}

int DatePrototype::callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) {
    ObjRef keep;
    const Any* a = scriptArg(p, args ? args[0] : NULL, &keep);
    Date* d = self && self->getObjectID() == OBJ_DATE_ID ? dynamic_cast<Date*>(self) : NULL;

    // Members of the class.
    if (strcmp(member, "parse") == 0) {
        if (a == NULL) return ZEM_MISSING_ARGUMENTS;
        if (a->getType() != ANY_STRING || a->getText() == NULL) return ZEM_ILLEGAL_ARGUMENT;
        return complexParse(p, a->getText(), result);
    }
    if (strcmp(member, "now") == 0) {
        *result = Any::newReference(new Date());
        return 0;
    }
    // One letter tells the three apart: only "yesterday" starts with y, and the third letter is m
    // in "tomorrow" but d in "today".
    if (strcmp(member, "today") == 0 || strcmp(member, "tomorrow") == 0 || strcmp(member, "yesterday") == 0) {
        *result = midnight(p, member[0] == 'y' ? -1 : member[2] == 'm' ? 1 : 0);
        return 0;
    }

    // Members of a date.
    static const struct {
        const char* name;
        const char* pattern;
        bool utc;
    } texts[] = {
        {"toGMTString", "%a %b %d %Y %H:%M:%S GMT", true},
        {"toUTCString", "%a %b %d %Y %H:%M:%S GMT", true},
        {"toLocaleDateString", "%x", false},
        {"toLocaleString", "%x %I:%M:%S %p", false},
        {"toLocaleTimeString", "%I:%M:%S %p", false},
    };
    for (const auto& t : texts) {
        if (strcmp(member, t.name) != 0) continue;
        if (d == NULL) return ZEM_ILLEGAL_ARGUMENT;
        // GMT is plain text in the patterns, so it is the utc flag that makes the fields match it.
        d->buildTm(p, t.utc);
        *result = d->format(t.pattern, 132);
        return 0;
    }
    bool known = strcmp(member, "setTime") == 0 || strcmp(member, "setDate") == 0 ||
                 strcmp(member, "getDate") == 0 || strcmp(member, "getDay") == 0 ||
                 strcmp(member, "toJSON") == 0 || strcmp(member, "format") == 0;
    // Unknown names go to the base class before d is tested, so they get there without a date too.
    if (!known) return Translatable::callMemberFn(p, result, self, member, args);
    if (d == NULL) return ZEM_ILLEGAL_ARGUMENT;

    if (strcmp(member, "setTime") == 0) {
        if (a == NULL) return ZEM_MISSING_ARGUMENTS;
        if (a->getType() != ANY_INT64) return ZEM_ILLEGAL_ARGUMENT;
        d->setTime(a->getInt64());
        return 0;
    }
    if (strcmp(member, "setDate") == 0) {
        if (a == NULL) return ZEM_MISSING_ARGUMENTS;
        long long day;
        if (a->getType() == ANY_INT32) {
            day = a->getInt32();
        } else if (a->getType() == ANY_INT64) {
            day = a->getInt64();
        } else {
            return ZEM_ILLEGAL_ARGUMENT;
        }
        // Time of day and milliseconds stay as they are. Day 0 means the last day of the month
        // before, once buildTime has carried it.
        d->buildTm(p, false);
        d->tm().tm_mday = (int)day;
        d->buildTime(p);
        return 0;
    }
    if (strcmp(member, "getDate") == 0 || strcmp(member, "getDay") == 0) {
        d->buildTm(p, false);
        *result = new Any(strcmp(member, "getDay") == 0 ? d->tm().tm_wday : d->tm().tm_mday);
        return 0;
    }
    if (strcmp(member, "toJSON") == 0) {
        *result = Any::adoptText(d->toJSON(p));
        return 0;
    }
    // format
    if (a == NULL) return ZEM_MISSING_ARGUMENTS;
    if (a->getTypeWord() != ANY_PLAIN_STRING || a->getText() == NULL) return ZEM_NOT_CONVERTIBLE;
    d->buildTm(p, false);
    *result = d->format(a->getText(), 256);
    return 0;
}
