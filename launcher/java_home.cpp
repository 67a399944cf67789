// java_home: prints the home directory of the Java virtual machine the launcher should load.
//
// Usage: java_home [-v <version>]. The version is accepted for the launcher's sake; the JVM chosen is
// $JAVA_HOME when it holds a JVM library, else the first JDK 17 under /usr/lib/jvm. Exits 1 when
// there is none. Another JDK may be installed, so the first java on PATH is never looked at.
#include <glob.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace {

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A JDK 9+ keeps the library in lib/server, a Java 8 runtime in jre/lib/server.
bool holdsJvm(const std::string& home) {
    return !home.empty() &&
           (isFile(home + "/lib/server/libjvm.so") || isFile(home + "/jre/lib/server/libjvm.so"));
}

bool installedJdk17(std::string& home) {
    glob_t found;
    memset(&found, 0, sizeof(found));
    bool ok = false;
    if (glob("/usr/lib/jvm/java-17-openjdk-*", GLOB_ONLYDIR, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc && !ok; i++) {
            if (holdsJvm(found.gl_pathv[i])) {
                home = found.gl_pathv[i];
                ok = true;
            }
        }
    }
    globfree(&found);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-v") == 0 && i + 1 < argc) {
            i++;
            continue;
        }
        fprintf(stderr, "usage: java_home [-v <version>]\n");
        return 1;
    }
    const char* env = getenv("JAVA_HOME");
    std::string home;
    if (env != nullptr && holdsJvm(env)) {
        home = env;
    } else if (!installedJdk17(home)) {
        fprintf(stderr, "java_home: no Java virtual machine found\n");
        return 1;
    }
    printf("%s\n", home.c_str());
    return fflush(stdout) == 0 ? 0 : 1;
}
