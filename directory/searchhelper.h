// The filter of one search, built from the pattern component of the searched name. Local providers
// use its rules to decide which objects and attributes a search returns. One thread at a time.
#ifndef QIB_DIRECTORY_SEARCHHELPER_H
#define QIB_DIRECTORY_SEARCHHELPER_H

class Any;
class Attributes;
class DirNameEntry;
class DrelPattern;

class SearchHelper {
public:
    struct Filter {
        char* name;
        DrelPattern* regex;  // owned; set for an attribute expression with a string value
        Any* value;          // owned copy; set for a plain attribute
        Filter* next;
    };

    SearchHelper();
    ~SearchHelper();
    SearchHelper(const SearchHelper&) = delete;
    SearchHelper& operator=(const SearchHelper&) = delete;

    // Frees everything and leaves every member NULL.
    void clear();
    // Builds the filter from component (NULL: every class) and the requested attribute list; 0, or
    // 10 ("Illegal regular expression") when a pattern does not compile or an attribute expression
    // is not a string. A pattern that failed matches nothing.
    int set(const DirNameEntry* component, const char* attrList);

    bool classMatches(const char* className) const;
    bool attributeMatches(const char* name, const char* value) const;
    bool attributeMatches(const char* name, const Any& value) const;
    bool shouldAddAttribute(const char* name) const;
    // Every filter holds for the attribute of its name in attrs or, failing that, in the entry's own
    // attributes; filters of one name are alternatives.
    bool attributesMatch(const DirNameEntry* entry, const Attributes* attrs) const;

    DrelPattern* classPattern;
    char* className;
    Filter* filters;
    char* attrList;
};

#endif
