#include "directory/searchhelper.h"

#include <stdlib.h>
#include <string.h>

#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/spi.h"
#include "runtime/log.h"
#include "zem/any.h"
#include "zem/pattern.h"

namespace {

// Patterns come from clients: matching goes through the bounded matcher, and a pattern that did not
// compile matches nothing.
bool wholeMatch(const DrelPattern* p, const char* text) {
    return p && !p->failed() && text && drel_match(p->getPattern(), text);
}

}  // namespace

SearchHelper::SearchHelper()
    : classPattern(nullptr), className(nullptr), filters(nullptr), attrList(nullptr) {}

SearchHelper::~SearchHelper() { clear(); }

void SearchHelper::clear() {
    delete classPattern;
    classPattern = nullptr;
    free(className);
    className = nullptr;
    while (filters) {
        Filter* f = filters;
        filters = f->next;
        free(f->name);
        delete f->regex;
        delete f->value;
        delete f;
    }
    free(attrList);
    attrList = nullptr;
}

int SearchHelper::set(const DirNameEntry* component, const char* list) {
    clear();
    if (!component) {
        if (_spi_debug) log(0, "SearchHelper: search class pattern for all");
        classPattern = new DrelPattern(".*", 0);
        return 0;
    }
    if (component->isClassPattern) {
        if (_spi_debug) log(0, "SearchHelper: search class pattern for '%s'", component->className);
        classPattern = new DrelPattern(component->className ? component->className : "", 0);
        if (classPattern->failed()) return 10;
    } else if (component->className) {
        if (_spi_debug) log(0, "SearchHelper: search class exact match for '%s'", component->className);
        className = strdup(component->className);
    }
    int result = 0;
    int n = component->getAttributeCount();
    for (int i = 0; i < n; i++) {
        const char* name = component->getAttributeName(i);
        Any* v = component->getAttributeValue(i);
        Filter* f = new Filter{strdup(name ? name : ""), nullptr, nullptr, filters};
        filters = f;
        if (component->isAttributeExpression(i)) {
            const char* text = v ? v->getText() : nullptr;
            if (v && v->getType() == ANY_STRING && text) {
                if (_spi_debug) log(0, "SearchHelper: added filter for %s, regex match to %s", f->name, text);
                f->regex = new DrelPattern(text, 0);
                if (f->regex->failed()) result = 10;
            } else {
                result = 10;
            }
        } else {
            f->value = v ? new Any(*v) : new Any();
            if (_spi_debug) {
                char* t = f->value->toString(nullptr);
                log(0, "SearchHelper: added filter for %s, regex match to %s", f->name, t ? t : "");
                free(t);
            }
        }
    }
    if (list) attrList = strdup(list);
    return result;
}

bool SearchHelper::classMatches(const char* c) const {
    if (classPattern) return wholeMatch(classPattern, c);
    return c && className && strcmp(c, className) == 0;
}

bool SearchHelper::attributeMatches(const char* name, const Any& value) const {
    if (!filters) return true;
    if (_spi_debug) log(0, "SearchHelper: attributeMatch, attribute = %s", name);
    bool seen = false;
    for (Filter* f = filters; f; f = f->next) {
        if (strcmp(f->name, name) != 0) continue;
        seen = true;
        if (_spi_debug) log(0, "SearchHelper: attributeMatch, found the attr filter");
        if (f->regex) {
            const char* text = value.getType() == ANY_STRING ? value.getText() : nullptr;
            if (_spi_debug && text)
                log(0, "SearchHelper: attributeMatch, seeing if '%s' matches regex", text);
            if (wholeMatch(f->regex, text)) {
                if (_spi_debug) log(0, "SearchHelper: attributeMatch, yes, it matches");
                return true;
            }
        } else if (f->value) {
            if (*f->value == value) {
                if (_spi_debug) log(0, "SearchHelper: attributeMatch, it's an exact attribute match");
                return true;
            }
            const char* want = f->value->getType() == ANY_STRING ? f->value->getText() : nullptr;
            if (want) {
                char* printed = const_cast<Any&>(value).toString(nullptr);
                if (_spi_debug)
                    log(0, "SearchHelper: attributeMatch, comparing string value '%s' to string filter '%s'",
                        printed ? printed : "", want);
                bool same = printed && strcmp(printed, want) == 0;
                free(printed);
                if (same) {
                    if (_spi_debug) log(0, "SearchHelper: attributeMatch, it's a match");
                    return true;
                }
            }
        }
    }
    if (seen) {
        if (_spi_debug) log(0, "SearchHelper: attributeMatch, at least one matched but not all, we fail");
        return false;
    }
    if (_spi_debug) log(0, "SearchHelper: attributeMatch, no filter ever matched, we succeed");
    return true;
}

bool SearchHelper::attributeMatches(const char* name, const char* value) const {
    if (!filters) return true;
    bool seen = false;
    for (Filter* f = filters; f; f = f->next) {
        if (strcmp(f->name, name) != 0) continue;
        seen = true;
        if (f->regex) {
            if (wholeMatch(f->regex, value)) return true;
        } else if (f->value && value) {
            const char* want = f->value->getType() == ANY_STRING ? f->value->getText() : nullptr;
            if (want && strcmp(want, value) == 0) return true;
        }
    }
    return !seen;
}

bool SearchHelper::shouldAddAttribute(const char* name) const {
    if (!attrList) return true;
    char* copy = strdup(attrList);
    bool anyToken = false, found = false;
    char* save = nullptr;
    for (char* t = strtok_r(copy, ", ", &save); t; t = strtok_r(nullptr, ", ", &save)) {
        anyToken = true;
        if (name && strcmp(t, name) == 0) found = true;
    }
    free(copy);
    return !anyToken || found;
}

bool SearchHelper::attributesMatch(const DirNameEntry* entry, const Attributes* attrs) const {
    for (Filter* f = filters; f; f = f->next) {
        const Any* v = attrs ? attrs->getAttribute(f->name) : nullptr;
        if (!v && entry) v = entry->getAttributeValue(f->name);
        if (!v || !attributeMatches(f->name, *v)) return false;
    }
    return true;
}
