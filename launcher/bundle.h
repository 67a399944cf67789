// Where the running launcher sits inside its application bundle.
#ifndef QIB_LAUNCHER_BUNDLE_H
#define QIB_LAUNCHER_BUNDLE_H

#include <string>

// The directory that holds the running executable (from /proc/self/exe). 0, or -1 when the link
// cannot be read.
int getExecutableDirectory(std::string& dir);

// The bundle's resources directory: the parent of the executable's directory plus "/Resources", so
// "<B>/Contents/MacOS/qibpm" gives "<B>/Contents/Resources". 0, or -1 when the executable's path
// cannot be read.
int getResourcesDirectory(std::string& dir);

#endif
