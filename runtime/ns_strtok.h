// Tokenizer that, unlike strtok_r, keeps empty tokens.
#ifndef QIB_RUNTIME_NS_STRTOK_H
#define QIB_RUNTIME_NS_STRTOK_H

// Returns the token at the current position (text, or *save when text is NULL) up to the next
// character of delimiters, which is overwritten by NUL; *save moves past it. Leading and repeated
// delimiters give empty tokens. At the end the rest is the last token, unless it is empty: then
// NULL (a trailing delimiter yields no empty token after it). Keeps no state beyond *save.
char* ns_strtok_r(char* text, const char* delimiters, char** save);

#endif
