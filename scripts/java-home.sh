# Sourced by the build and test scripts: the Java pieces build and run with JDK 17 only, never the
# first java on PATH (another JDK may be installed, and there is no default-java link).
if [ -z "${JAVA_HOME:-}" ] || [ ! -x "$JAVA_HOME/bin/javac" ] || ! "$JAVA_HOME/bin/javac" -version 2>&1 | grep -q ' 17\.'; then
    for jdk in /usr/lib/jvm/java-17-openjdk-*; do
        if [ -x "$jdk/bin/javac" ]; then export JAVA_HOME=$jdk; break; fi
    done
fi
