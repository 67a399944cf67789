#include "launcher/qibpm.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "directory/dir.h"
#include "directory/spi.h"
#include "java/jtext.h"
#include "launcher/bundle.h"
#include "runtime/coms.h"
#include "runtime/log.h"
#include "runtime/stream.h"

FILE* logFile = nullptr;

namespace {

int savedArgc;
char** savedArgv;

typedef jint(JNICALL* CreateJavaVM)(JavaVM**, void**, void*);

void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* fmt, ...) {
    if (logFile == nullptr) return;
    va_list args;
    va_start(args, fmt);
    vfprintf(logFile, fmt, args);
    va_end(args);
    fflush(logFile);
}

bool startsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

bool endsWith(const char* text, const char* suffix) {
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The previous run's log is kept as ".old"; each run starts a fresh one.
FILE* openHomeLog(const std::string& appData) {
    if (mkdir(appData.c_str(), 0775) != 0 && errno != EEXIST) return nullptr;
    std::string path = appData + "/qibpm.log";
    if (exists(path)) {
        std::string old = path + ".old";
        if (exists(old)) remove(old.c_str());
        rename(path.c_str(), old.c_str());
    }
    return fopen(path.c_str(), "ae");
}

// /tmp is shared with every other user: a link or a file someone else planted there must not
// redirect our writes, and a planted FIFO must not block the start.
FILE* openTmpLog() {
    int fd =
        open("/tmp/qibpm.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "a");
    if (f == nullptr) close(fd);
    return f;
}

void openLog() {
    std::string appData;
    logFile = buildAppData(appData) ? openHomeLog(appData) : openTmpLog();
}

// -v: the core's connection, provider and Java tracing, for the Java application's use of them. The
// application reaches the core through libqib-java, which carries a copy of its own: the
// environment hands the switches to that copy when the library starts.
void setDebugSwitches() {
    setClientDebugSwitches();
    setenv(QIB_CLIENT_DEBUG_ENV, "1", 1);
}

// log4j reads the configuration as a URL.
std::string log4jOption(const std::string& installPath) {
    std::string option = "-Dlog4j.configuration=file://";
    for (char c : installPath) {
        if (c == ' ')
            option += "%20";
        else if (c == '\\')
            option += '/';
        else
            option += c;
    }
    option += "/Contents/Resources/Java/log4j.properties";
    return option;
}

void writeLog4jProperties(const std::string& installPath, bool debug) {
    std::string path = installPath + "/Contents/Resources/Java/log4j.properties";
    FILE* f = fopen(path.c_str(), "we");
    if (f == nullptr) return;
    fprintf(f, "log4j.rootLogger=INFO, A1\n");
    fprintf(f, "log4j.category.com.drel=%s\n", debug ? "DEBUG" : "INFO");
    fprintf(f, "log4j.appender.A1=com.drel.qibrane.QibraneAppender\n");
    fclose(f);
}

// Runs "<shim> -v 1.8" directly (the bundle path may hold blanks, so no shell) and takes the first
// line it prints. 0, or -1 when it cannot run or does not exit with 0.
int runJavaHome(const std::string& shim, std::string& home) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const char* args[] = {shim.c_str(), "-v", "1.8", nullptr};
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        if (fds[1] == STDOUT_FILENO)
            fcntl(fds[1], F_SETFD, 0);
        else
            dup2(fds[1], STDOUT_FILENO);
        execv(args[0], const_cast<char* const*>(args));
        _exit(127);
    }
    close(fds[1]);
    // Read to the end so the shim never blocks on a full pipe; only the first line is kept.
    std::string first;
    bool lineDone = false;
    char chunk[512];
    for (;;) {
        ssize_t n = read(fds[0], chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !lineDone; i++) {
            if (chunk[i] == '\n')
                lineDone = true;
            else
                first += chunk[i];
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    home = first;
    return 0;
}

// A JDK 9+ keeps the library in lib/server; a Java 8 runtime under jre/.
std::string jvmLibrary(const std::string& javaHome) {
    std::string path = javaHome + "/lib/server/libjvm.so";
    std::string java8 = javaHome + "/jre/lib/server/libjvm.so";
    if (!isFile(path) && isFile(java8)) return java8;
    return path;
}

// The message of the pending exception, which is cleared after it has been described.
std::string takeExceptionMessage(JNIEnv* env) {
    jthrowable thrown = env->ExceptionOccurred();
    env->ExceptionDescribe();
    env->ExceptionClear();
    std::string message = "null";
    jclass throwable = env->FindClass("java/lang/Throwable");
    jmethodID getMessage =
        throwable != nullptr ? env->GetMethodID(throwable, "getMessage", "()Ljava/lang/String;") : nullptr;
    if (thrown != nullptr && getMessage != nullptr) {
        jstring text = static_cast<jstring>(env->CallObjectMethod(thrown, getMessage));
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
        } else if (text != nullptr) {
            // As UTF-8, not the VM's modified form; a NUL (C0 80 there) is printed as an escape.
            char* chars = jstringToUtf8(env, text);
            if (chars != nullptr) {
                message.clear();
                for (const char* p = chars; *p != '\0'; p++) {
                    if ((unsigned char)p[0] == 0xC0 && (unsigned char)p[1] == 0x80) {
                        message += "\\x00";
                        p++;
                    } else {
                        message += *p;
                    }
                }
                free(chars);
            }
        }
    }
    if (env->ExceptionCheck()) env->ExceptionClear();
    return message;
}

// Calls Qibpm.main with an empty String[]. 0 when it returned normally; otherwise reports the
// exception (a missing class or method included) and gives 1.
int runQibpmMain(JNIEnv* env) {
    jclass qibpm = env->FindClass("com/drel/qibpm/Qibpm");
    jmethodID mainMethod =
        qibpm != nullptr ? env->GetStaticMethodID(qibpm, "main", "([Ljava/lang/String;)V") : nullptr;
    if (mainMethod != nullptr) {
        jclass stringClass = env->FindClass("java/lang/String");
        jstring empty = env->NewStringUTF("");
        jobjectArray args =
            stringClass != nullptr && empty != nullptr ? env->NewObjectArray(0, stringClass, empty) : nullptr;
        if (args != nullptr) env->CallStaticVoidMethod(qibpm, mainMethod, args);
    }
    if (!env->ExceptionCheck()) return 0;
    std::string text = "Exception executing Qibpm main: " + takeExceptionMessage(env);
    reportError(text.c_str());
    return 1;
}

}  // namespace

int getInstallPath(std::string& path) {
    std::string resources;
    if (getResourcesDirectory(resources) != 0) return -1;
    logLine("resourcesDir = %s\n", resources.c_str());
    path = resources;
    for (int shave = 1; shave <= 2; shave++) {
        size_t slash = path.find_last_of('/');
        path.erase(slash == std::string::npos ? 0 : slash);
        logLine("shave %d = %s\n", shave, path.c_str());
    }
    return 0;
}

bool buildAppData(std::string& path) {
    const char* home = getenv("HOME");
    if (home == nullptr || *home == '\0') return false;
    path = std::string(home) + "/.qibrane";
    return true;
}

int appendClasspath(std::string& option, const std::string& installPath) {
    std::string dir = installPath + "/Contents/Resources/Java";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    bool any = false;
    while (struct dirent* e = readdir(d)) {
        if (strlen(e->d_name) <= 4 || !endsWith(e->d_name, ".jar")) continue;
        if (any) option += ':';
        option += dir + "/" + e->d_name;
        any = true;
    }
    closedir(d);
    // An empty element would put the working directory on the class path.
    if (any) option += ':';
    option += dir;
    return 0;
}

void reportError(const char* text) {
    printf("%s\n", text);
    fflush(stdout);
}

int getProcessId() { return static_cast<int>(getpid()); }

int xmain(int argc, char** argv) {
    std::string classpath = "-Djava.class.path=";
    std::string installPath;
    bool haveInstallPath = false;
    bool debug = false;
    std::vector<std::string> options;

    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (strcmp(arg, "-install") == 0) continue;
        if (strcmp(arg, "-install_path") == 0) {
            if (i + 1 >= argc) {
                printf("Expected: -install_path <path>\n");
                fflush(stdout);
                return 0;
            }
            installPath = argv[++i];
            haveInstallPath = true;
        } else if (startsWith(arg, "-D") || startsWith(arg, "-X")) {
            options.push_back(arg);
        } else if (startsWith(arg, "-d")) {
            debug = true;
        } else if (startsWith(arg, "-v")) {
            setDebugSwitches();
        } else if (startsWith(arg, "-x")) {
            options.push_back("-Dqibpm.experimental=true");
        }
    }
    if (!haveInstallPath) {
        getInstallPath(installPath);
        logLine("InstallPath: %s\n", installPath.c_str());
    }

    if (appendClasspath(classpath, installPath) != 0) {
        reportError("Unable to find jar files Resources/Java");
        return 1;
    }
    printf("Classpath '%s'\n", classpath.c_str());
    fflush(stdout);
    logLine("Classpath: %s\n", classpath.c_str());

    options.push_back(classpath);
    options.push_back("-Djava.library.path=" + installPath + "/Contents/Resources/lib");
    // Without HOME there is no application-data directory, so the JVM keeps its own crash-log place.
    std::string appData;
    if (buildAppData(appData)) {
        std::string errorFile =
            "-XX:ErrorFile=" + appData + "/qibrane_hs_err" + std::to_string(getProcessId()) + ".log";
        logLine("Error file will be: %s\n", errorFile.c_str());
        options.push_back(errorFile);
    }
    std::string logging = log4jOption(installPath);
    logLine("Logging: %s\n", logging.c_str());
    options.push_back(logging);
    options.push_back("-Dawt.useSystemAAFontSettings=on");
    options.push_back("-Dapple.awt.graphics.UseQuartz=true");

    writeLog4jProperties(installPath, debug);

    std::string exeDir, javaHome;
    if (getExecutableDirectory(exeDir) != 0 || runJavaHome(exeDir + "/java_home", javaHome) != 0) {
        reportError("Unable to find a suitable Java Virtual Machine");
        return 1;
    }
    std::string jvm = jvmLibrary(javaHome);
    logLine("JVM: %s\n", jvm.c_str());

    void* library = dlopen(jvm.c_str(), RTLD_NOW);
    if (library == nullptr) {
        reportError("Unable to find to load java vm");
        return 1;
    }
    CreateJavaVM create = reinterpret_cast<CreateJavaVM>(dlsym(library, "JNI_CreateJavaVM"));
    if (create == nullptr) {
        reportError("Unable to find java entrypoint");
        return 1;
    }

    std::vector<JavaVMOption> vmOptions(options.size());
    for (size_t i = 0; i < options.size(); i++) {
        vmOptions[i].optionString = const_cast<char*>(options[i].c_str());
        vmOptions[i].extraInfo = nullptr;
    }
    JavaVMInitArgs initArgs;
    initArgs.version = 0x10004;
    initArgs.nOptions = static_cast<jint>(vmOptions.size());
    initArgs.options = vmOptions.data();
    initArgs.ignoreUnrecognized = JNI_TRUE;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    if (create(&vm, reinterpret_cast<void**>(&env), &initArgs) < 0) {
        reportError("Unable to create Java Virtual Machine.");
        return 1;
    }
    if (runQibpmMain(env) != 0) return 1;
    // Waits for the application's non-daemon threads, as the java command does.
    vm->DestroyJavaVM();
    return 0;
}

void* launchVM(void*) {
    int status = xmain(savedArgc, savedArgv);
    fflush(stdout);
    if (logFile != nullptr) fflush(logFile);
    exit(status);
}

int main(int argc, char** argv) {
    savedArgc = argc;
    savedArgv = argv;
    openLog();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    // The JVM runs its main on this thread, so it gets the stack a primordial thread would have.
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0)
        pthread_attr_setstacksize(&attr, limit.rlim_cur);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, launchVM, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // A limit too large to map still leaves the default stack.
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        rc = pthread_create(&thread, &attr, launchVM, nullptr);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        reportError("Unable to start the launcher thread");
        return 1;
    }
    // Nothing runs here; the process ends from the launcher thread or the Java application.
    for (;;) pause();
}
