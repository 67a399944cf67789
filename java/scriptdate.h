// The script class Date: a point in time in milliseconds, broken down in the script's time zone. Zone
// work goes to the Java side once its time hooks are installed, else to the system's time functions.
#ifndef QIB_JAVA_SCRIPTDATE_H
#define QIB_JAVA_SCRIPTDATE_H

#include <stdint.h>
#include <time.h>

#include "runtime/translatable.h"

class Any;
class MessageBase;

enum { OBJ_DATE_ID = 9300 };

// The time hooks, NULL until the Java library installs them. Both return 0 when they filled their
// outputs; anything else makes that one call fall back to the system's time functions.
// _java_build_tm: the breakdown of seconds (UTC, or in zone), the zone abbreviation (12 bytes with
// its terminator) and the offset in minutes east of UTC.
extern int (*_java_build_tm)(bool utc, const char* zone, long seconds, struct tm* out, char* zoneText,
                             int* offsetMinutes);
// _java_build_time: the seconds since the epoch of the wall-clock fields of in, read in zone.
extern int (*_java_build_time)(const char* zone, long* outSeconds, struct tm* in);

class Date : public Translatable {
public:
    // Now, or the debug time while one is set.
    Date();

    // Floor division, so times before 1970 keep milliseconds in 0..999.
    void setTime(long long milliseconds);
    long long getTime() const { return _seconds * 1000 + _msecs; }
    int64_t getSeconds() const { return _seconds; }
    int getMilliseconds() const { return _msecs; }
    int getOffset() const { return _offset; }
    const char* getZone() const { return _zone; }
    struct tm& tm() {
        return _tm;
    }

    // Fills the breakdown (UTC, or the script's zone) from the seconds.
    void buildTm(Parser* p, bool utc);
    // Seconds from the breakdown's wall-clock fields, read in the script's zone.
    void buildTime(Parser* p);

    // "Sun Mar 01 2015 10:20:30 GMT+0100 (CET)" in the script's zone; caller frees.
    char* toString(Parser* p) override;
    // "2015-03-01T09:20:30.123Z"; caller frees.
    char* toJSON(Parser* p) override;
    int getObjectID() const override { return OBJ_DATE_ID; }
    int isEqual(const Principal* who, bool* equal, const Translatable* other) const override;

    // The zone scripts run in when they set no TZ variable: the name /etc/localtime links to, else
    // the system's abbreviation. The text lives for the process.
    static const char* getLocalTZ();
    // The script's zone: its TZ variable when that is a non-empty string, else getLocalTZ().
    static const char* zoneOf(Parser* p);
    // While seconds is not -1, every new Date takes this time instead of the clock.
    static void setDebugTime(int seconds, int milliseconds);

    static int _debug_secs;
    static int _debug_msecs;

private:
    friend class DatePrototype;
    // strftime of the breakdown into a new plain string value.
    Any* format(const char* pattern, size_t size);

    int64_t _seconds;
    int32_t _msecs;
    struct tm _tm;
    char _zone[12];
    int32_t _offset;
};

class DatePrototype : public Translatable {
public:
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) override;
    // new Date(): now; any argument is refused (21).
    int construct(Parser* p, Any** args, Translatable** made) const override;
    bool isPrototype() override { return true; }

    // ISO 8601 text into a new Date reference in *out; 24 with a trace line when it does not parse.
    static int complexParse(Parser* p, const char* text, Any** out);
};

int DateXlator(MessageBase* m, Translatable** obj, int direction);

#endif
