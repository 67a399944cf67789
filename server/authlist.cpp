// The authentication services this daemon accepts logins from.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "directory/acl.h"
#include "server/qibrane.h"

// The items keep their order and the two host entries come last, so a null or empty value still
// gives a list of those two. Text past 1023 bytes is ignored.
void Qibrane::setAuth(char* value) {
    std::vector<std::string> items;
    if (value) {
        std::string copy(value, strnlen(value, 1023));
        size_t start = 0;
        for (;;) {
            size_t comma = copy.find(',', start);
            std::string item =
                copy.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // The service kind is the part up to the first '-', compared in upper case everywhere.
            size_t dash = item.find('-');
            // An item without a dash is dropped, so "h-Foo,bar" adds only "H-Foo".
            if (dash != std::string::npos) {
                for (size_t i = 0; i <= dash; i++) item[i] = (char)toupper((unsigned char)item[i]);
                items.push_back(item);
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    items.push_back(std::string("H-") + _hostname);
    items.push_back(std::string("H-") + _agentId);

    // The extra zeroed slot is the NULL that ends the list.
    char** list = (char**)calloc(items.size() + 1, sizeof(char*));
    for (size_t i = 0; i < items.size(); i++) list[i] = strdup(items[i].c_str());
    _auth = list;
    // Both fields point at the same array, not at copies, so freeing it through one would leave
    // the other dangling.
    AclFactory::_as = list;
    AclFactory::_host = strdup(_hostname);
}
