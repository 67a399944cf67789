// One-call builder of the flat JSON-like text that printable records give from toString.
#ifndef QIB_ZEM_BUILDJSON_H
#define QIB_ZEM_BUILDJSON_H

// Formats the current element of a list and advances *cursor (NULL at the end); the text is new
// heap text the builder frees, NULL to print nothing for the element.
typedef char* (*BuildJSONListFn)(void** cursor);

// Each letter of format takes a key (const char*) and then its value arguments:
//   a Translatable*  its text, unquoted; the item is left out when the object or its text is NULL
//   b int            true / false
//   i int            decimal
//   j long long      decimal
//   l void*, BuildJSONListFn  "[ e1, e2]"
//   o Translatable*  its text, null when it has none; left out when the object is NULL
//   s const char*    the text in double quotes, unescaped; null when NULL
//   t long long      seconds since 1970, with the local time as a comment
// Any other letter takes only the key and writes nothing. Returns new heap text the caller frees.
char* buildJSON(const char* format, ...);

#endif
