// A directory provider written in Java, plugged into the host's directory as a core provider, and the
// makers of the Java views its calls hand over.
#ifndef QIB_JAVA_FEDERATEDSPI_H
#define QIB_JAVA_FEDERATEDSPI_H

#include <jni.h>

#include "directory/spi.h"

class ClassEnumeration;
class DirectoryEnumeration;
class DirectoryObject;
class SearchHelper;

// The host's federate callback: takes the provider over and answers a text it keeps.
typedef const char* (*FederateProc)(DirectorySPI* provider, const char* className, bool domainWide);
extern FederateProc _federateProc;
extern "C" void setFederateProc(FederateProc fn);

// Calls reach the Java object on whatever core thread makes them (attached on first use), each in a
// local frame of its own and with the provider's class loader as the thread's context loader. The Java
// provider must take concurrent calls.
class JavaFederatedSPI : public DirectorySPI {
public:
    // Takes over a global reference to the Java DirectorySPI.
    explicit JavaFederatedSPI(jobject provider);
    // Releases the global reference, from any thread.
    ~JavaFederatedSPI() override;

    // 15 when Java answers null or throws.
    int resolve(const Endpoint* endpoint, const Principal* p, DirectoryObject* current,
                const DirNameEntry* component, DirectoryObject*& out) override;
    // 24 without principal, filter, parent, component or enumeration; Java then is not called.
    int search(const Endpoint* endpoint, const Principal* p, SearchHelper* filter, DirectoryObject* current,
               const DirNameEntry* component, char* attrList, DirectoryEnumeration* out) override;
    // A DirectoryException completes result with its code, text, key and user objects; another
    // throwable with 25 and the throwable serialised into the result's data. An argument that does not
    // convert returns its code and leaves result alone.
    int execute(const Principal* p, DirectoryObject* target, const char* operation, Any** args,
                FutureResult* result) override;
    int getAttributes(const Principal* p, DirectoryObject* target, Attributes*& out) override;
    int getAcl(const Principal* p, DirectoryObject* target, Acl*& out) override;

    jobject getJavaProvider() const { return _provider; }

private:
    // The calling thread's environment inside a new local frame, with the context loader set; NULL
    // when the thread cannot reach the VM (logged).
    JNIEnv* enter(const char* what);

    jobject _provider;
};

// Sets the calling thread's context class loader to the class loader of provider's class.
void fixThread(JNIEnv* env, jobject provider);

// New local Java views; NULL for NULL where the core object is optional.
jobject makeDirectoryObject(JNIEnv* env, DirectoryObject* object);
// The Java SearchHelper lends filter: it must not outlive the search.
jobject makeSearchHelperShadow(JNIEnv* env, SearchHelper* filter);
jobject makeDirectoryEnumeration(JNIEnv* env, DirectoryEnumeration* e);
jobject makeClassEnumeration(JNIEnv* env, ClassEnumeration* e);

#endif
