/*
 * Builds the text in one pass that walks the format letters and the variadic arguments in step,
 * since each letter decides how many arguments are read and with which type. Each written item
 * goes through startItem, which adds the separator and key before the value is appended. An item
 * that is skipped leaves before startItem, so no stray key or comma remains.
 */
#include "zem/buildjson.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "runtime/stringbuilder.h"
#include "runtime/translatable.h"

namespace {

// The opening "{ " is two characters long, so a length above 2 means an item is already there and
// a comma is due. Key "n" with value 5 gives { "n" : 5 } when alone.
void startItem(StringBuilder& out, const char* key) {
    if (out.length > 2) out.append(", ");
    out.append("\"");
    out.append(key ? key : "");
    out.append("\" : ");
}

}  // namespace

char* buildJSON(const char* format, ...) {
    StringBuilder out;
    out.append("{ ");
    va_list ap;
    va_start(ap, format);
    char num[64];
    for (const char* f = format ? format : ""; *f; f++) {
        // Read before the switch so that an unknown letter still consumes its key and later
        // letters stay aligned with their arguments.
        const char* key = va_arg(ap, const char*);
        switch (*f) {
            case 'a':
            case 'o': {
                Translatable* obj = va_arg(ap, Translatable*);
                if (obj == NULL) break;
                char* text = obj->toString(NULL);
                // Only 'a' drops an item without text; 'o' goes on and prints null.
                if (text == NULL && *f == 'a') break;
                startItem(out, key);
                out.append(text ? text : "null");
                free(text);
                break;
            }
            case 'b':
                startItem(out, key);
                out.append(va_arg(ap, int) ? "true" : "false");
                break;
            case 'i':
                snprintf(num, sizeof num, "%d", va_arg(ap, int));
                startItem(out, key);
                out.append(num);
                break;
            case 'j':
                snprintf(num, sizeof num, "%lld", va_arg(ap, long long));
                startItem(out, key);
                out.append(num);
                break;
            case 'l': {
                void* cursor = va_arg(ap, void*);
                BuildJSONListFn fn = va_arg(ap, BuildJSONListFn);
                startItem(out, key);
                out.append("[ ");
                bool first = true;
                // The callback must bring cursor to NULL to end the loop. A NULL cursor or
                // callback at the start gives "[ ]".
                while (cursor != NULL && fn != NULL) {
                    char* text = fn(&cursor);
                    if (!first) out.append(", ");
                    first = false;
                    if (text) out.append(text);
                    free(text);
                }
                out.append("]");
                break;
            }
            case 's': {
                const char* s = va_arg(ap, const char*);
                startItem(out, key);
                if (s == NULL) {
                    out.append("null");
                } else {
                    out.append("\"");
                    out.append(s);
                    out.append("\"");
                }
                break;
            }
            case 't': {
                // Seconds travel as 64-bit so times past 2038 print correctly.
                long long seconds = va_arg(ap, long long);
                time_t when = (time_t)seconds;
                struct tm local;
                // Starts empty so that a failing localtime_r still prints the seconds, with an
                // empty comment behind them.
                char stamp[128] = "";
                if (localtime_r(&when, &local) != NULL) strftime(stamp, sizeof stamp, "%x %X", &local);
                char text[200];
                snprintf(text, sizeof text, "%lld /* %s */", seconds, stamp);
                startItem(out, key);
                out.append(text);
                break;
            }
            default:
                break;
        }
    }
    va_end(ap);
    out.append(" }");
    return out.take();
}
