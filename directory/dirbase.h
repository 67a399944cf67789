// The directory model's data classes: names, attributes, enumerations and ACLs.
#ifndef QIB_DIRECTORY_DIRBASE_H
#define QIB_DIRECTORY_DIRBASE_H

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/enumeration.h"

// Registers the translators of values, names, attributes, enumerations and ACLs (ids 1000 to 1014,
// 1020 to 1022 and 1030) and installs the properties-to-attributes builder. Once per process; later
// calls return at once. Call at start-up before other threads use the codec.
void registerDirBaseXlators();

#endif
