// qibpm: starts a Java virtual machine inside the application bundle and runs the application class.
#ifndef QIB_LAUNCHER_QIBPM_H
#define QIB_LAUNCHER_QIBPM_H

#include <stdio.h>

#include <string>

// The launcher's own log, NULL when none could be opened. Opened by main before the launcher
// thread starts; written only by that thread afterwards.
extern FILE* logFile;

// Body of the launcher thread: runs xmain with the process's arguments and ends the process with
// its status.
void* launchVM(void* unused);

// Builds the JVM options, writes the logging configuration, starts the JVM and runs the
// application's main. Returns the process's exit status: 0 after the usage line or after main
// returned and the JVM was destroyed, 1 after a failure (its text already printed).
int xmain(int argc, char** argv);

// The bundle's directory: the resources directory with its last two components removed. 0, or -1
// when the executable's path cannot be read.
int getInstallPath(std::string& path);

// "<HOME>/.qibrane". False, with path untouched, when HOME is unset or empty.
bool buildAppData(std::string& path);

// Completes the class-path option with the bundle's jars and their directory. 0, or -1 when the
// jar directory cannot be opened.
int appendClasspath(std::string& option, const std::string& installPath);

// Prints text and a newline on standard output.
void reportError(const char* text);

int getProcessId();

#endif
