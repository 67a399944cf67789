# The JDK that every Java piece builds, links and runs with: JDK 17 from Debian's
# openjdk-17-jdk-headless. Another JDK may be installed and there is no default-java link, so the
# first java on PATH is never trusted; FindJava reads JAVA_HOME only from the environment.
if(NOT DEFINED ENV{JAVA_HOME} OR NOT EXISTS "$ENV{JAVA_HOME}/bin/javac")
    file(GLOB _qib_jdks /usr/lib/jvm/java-17-openjdk-*)
    foreach(_jdk ${_qib_jdks})
        if(EXISTS "${_jdk}/bin/javac" AND EXISTS "${_jdk}/lib/server/libjvm.so")
            set(ENV{JAVA_HOME} "${_jdk}")
            break()
        endif()
    endforeach()
endif()
set(QIB_JAVA_HOME "$ENV{JAVA_HOME}" CACHE PATH "JDK used by the Java binding, its tests and the launcher" FORCE)

find_package(Java 17 REQUIRED COMPONENTS Development Runtime)
# The default components also want AWT, which the headless JDK does not have.
find_package(JNI REQUIRED COMPONENTS JVM)
include(UseJava)
# Stand-in classes are compiled for the runtime they run on.
set(CMAKE_JAVA_COMPILE_FLAGS --release 17)
