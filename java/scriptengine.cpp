// The natives of zem/Parser and zem/Strings: Java builds a core parser from its fields, parses, and
// runs scripts and expressions under a principal and a variable set; every outcome comes back as a
// zem/Result. Runs, and every use of their values, hold zem's one lock (zem/parser.h HeapHold), which
// a run lets go of while it waits in a Java method it calls.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "directory/principal.h"
#include "java/javaobjects.h"
#include "java/jtext.h"
#include "java/principal.h"
#include "java/qibjava.h"
#include "java/scriptx.h"
#include "java/zemconvert.h"
#include "runtime/log.h"
#include "runtime/qibrane_os.h"
#include "runtime/stringbuilder.h"
#include "zem/any.h"
#include "zem/memoryfile.h"
#include "zem/parser.h"
#include "zem/varset.h"

namespace {

struct ParserFields {
    jfieldID code, source, vs;
};

const ParserFields& parserFields(JNIEnv* env) {
    // Looked up once, by the first native on any thread.
    static const ParserFields f = [env]() {
        ParserFields r{NULL, NULL, NULL};
        if (_Parser == NULL) return r;
        r.code = env->GetFieldID(_Parser, "code", "Ljava/lang/String;");
        if (r.code == NULL) env->ExceptionClear();
        r.source = env->GetFieldID(_Parser, "source", "Ljava/lang/String;");
        if (r.source == NULL) env->ExceptionClear();
        r.vs = env->GetFieldID(_Parser, "vs", "Lcom/drel/qibrane/zem/AbstractVariableSet;");
        if (r.vs == NULL) env->ExceptionClear();
        return r;
    }();
    return f;
}

jmethodID cVariableSetInit(JNIEnv* env) {
    static const jmethodID m = [env]() -> jmethodID {
        jmethodID id = _CVariableSet ? env->GetMethodID(_CVariableSet, "<init>", "(J)V") : NULL;
        if (id == NULL) env->ExceptionClear();
        return id;
    }();
    return m;
}

// The key of the parser a Java Parser holds, 0 when it holds none.
jlong parserKey(JNIEnv* env, jobject self) {
    if (self == NULL || _Parser_nativePtr == NULL) return 0;
    return env->GetLongField(self, _Parser_nativePtr);
}

// One native's use of a Java Parser's parser: a close on another thread meanwhile leaves it to the
// use's end.
struct ParserUse : KeyedUse {
    ParserUse(JNIEnv* env, jobject self) : KeyedUse((long long)parserKey(env, self), NATIVE_PARSER) {}
    Parser* parser() const { return (Parser*)get(); }
};

// The text of a String field, or "none-supplied" when it is null.
char* fieldText(JNIEnv* env, jobject self, jfieldID f) {
    jobject s = f ? env->GetObjectField(self, f) : NULL;
    char* text = s ? jstringToUtf8(env, s) : NULL;
    if (s) env->DeleteLocalRef(s);
    return text ? text : strdup("none-supplied");
}

// A buffer's whole text, taken out of it (an empty text when it holds none).
char* takeBuffer(MemoryFile* f) {
    char* t = f && f->textBuffer ? f->textBuffer->take() : NULL;
    return t ? t : strdup("");
}

jstring takeJavaText(JNIEnv* env, char* text) {
    jstring s = text == NULL || text[0] != 0 ? utf8ToJstring(env, text) : emptyJstring(env);
    free(text);
    return s;
}

void freeParser(void* v) {
    Parser* p = (Parser*)v;
    if (p == NULL) return;
    delete p->outputFile;
    delete p->traceFile;
    delete p;
}

jobject newResult(JNIEnv* env, const Error* error, Any* value, jstring output, jstring trace) {
    jobject v = makeCAny(env, value);
    jobject e = makeError(env, error);
    jobject r = _Result ? env->NewObject(_Result, _Result_init, error == NULL ? JNI_TRUE : JNI_FALSE, v, e,
                                         output, trace)
                        : NULL;
    if (v) env->DeleteLocalRef(v);
    if (e) env->DeleteLocalRef(e);
    if (output) env->DeleteLocalRef(output);
    if (trace) env->DeleteLocalRef(trace);
    return r;
}

// The parser of a Java Parser for one native on this thread, NULL when it has none. Java objects
// the script reaches use this thread's environment.
Parser* hostParser(JNIEnv* env, const ParserUse& use) {
    qibSetEnv(env);
    Parser* p = use.parser();
    if (p != NULL) p->hostContext = env;
    return p;
}

// Whether run was refused (its parser runs on a thread that waits for this one, or its run on this
// thread called the Java asking): Java gets an IllegalStateException then, and nothing of the
// parser is touched.
bool refused(JNIEnv* env, const ParserRun& run) {
    if (!run.refused()) return false;
    jclass c = env->FindClass("java/lang/IllegalStateException");
    if (c != NULL) {
        env->ThrowNew(c, "the parser is running a script that waits for this call");
        env->DeleteLocalRef(c);
    }
    return true;
}

// A parse-only native: the step runs on the caller's thread and its result goes back with no value.
jobject parseWith(JNIEnv* env, jobject self, bool (Parser::*step)()) {
    ParserUse use(env, self);
    if (use.parser() == NULL) return NULL;
    // Not while a run on another thread waits in a Java method.
    ParserRun run(use.parser());
    if (refused(env, run)) return NULL;
    Parser* p = hostParser(env, use);
    (p->*step)();
    return makeResult(env, self, p, NULL, false);
}

// The arguments the two Strings natives share, read for one call.
struct ExpandCall {
    ExpandCall(JNIEnv* env, jobject principalObj, jstring jsource, jstring jtext, jobject variables)
        : source(jstringToUtf8(env, jsource)),
          text(jstringToUtf8(env, jtext)),
          principal(getPrincipal(env, principalObj)),
          scope(source && text ? javaToVarset(env, variables) : NULL) {}
    ~ExpandCall() {
        delete scope;
        free(source);
        free(text);
    }
    ExpandCall(const ExpandCall&) = delete;
    ExpandCall& operator=(const ExpandCall&) = delete;

    char* source;
    char* text;
    Principal* principal;
    ObjRef* scope;
    MemoryFile output;
};

// Runs one script step, holding zem's lock and the parser, with the caller's principal and variable
// scope; what step hands to Java is made before another run can change it.
template <typename Step>
jobject runWithScope(JNIEnv* env, const ParserUse& use, jobject principal, jobject variables, Step step) {
    qibSetEnv(env);
    Parser* p = use.parser();
    if (p == NULL) return NULL;
    Principal* who = getPrincipal(env, principal);
    // A CVariableSet's scope is held by a reference on the stack for the run; other variable sets
    // get their wrapper.
    ObjRef held;
    ObjRef* scope = holdCVariableSet(env, variables, &held) ? &held : javaToVarset(env, variables);
    jobject result;
    {
        ParserRun run(p);
        if (refused(env, run)) {
            result = NULL;
        } else {
            HeapHold heap(scope ? scope->getTarget() : NULL);
            p->hostContext = env;
            result = step(p, who, scope);
        }
        if (scope != &held) delete scope;
    }
    return result;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_Parser_open(JNIEnv* env, jobject self,
                                                             jboolean templateMode) {
    qibSetEnv(env);
    if (self == NULL || _Parser_nativePtr == NULL) return;
    const ParserFields& f = parserFields(env);
    char* text = fieldText(env, self, f.code);
    char* source = fieldText(env, self, f.source);
    jobject vs = f.vs ? env->GetObjectField(self, f.vs) : NULL;
    ObjRef* scope = javaToVarset(env, vs);
    if (vs) env->DeleteLocalRef(vs);
    Parser* p = new Parser(source, text, scope, 1, 1, templateMode == JNI_TRUE);
    // The parser holds references of its own.
    delete scope;
    free(text);
    free(source);
    p->hostContext = env;
    p->outputFile = new MemoryFile();
    // A second open replaces the first parser rather than leaking it.
    jlong old = parserKey(env, self);
    env->SetLongField(self, _Parser_nativePtrStdout, (jlong)(intptr_t)p->outputFile);
    env->SetLongField(self, _Parser_nativePtrTraceout, 0);
    env->SetLongField(self, _Parser_nativePtr, (jlong)openKeyed(p, NATIVE_PARSER, freeParser));
    if (old != 0) closeKeyed((long long)old, NATIVE_PARSER);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_Parser_close(JNIEnv* env, jobject self, jlong address) {
    qibSetEnv(env);
    if (address == 0) return;
    // The Java object forgets what it no longer owns; the parser goes with the last native using it,
    // and a second close of the same key finds nothing.
    if (self != NULL && parserKey(env, self) == address) {
        env->SetLongField(self, _Parser_nativePtr, 0);
        env->SetLongField(self, _Parser_nativePtrStdout, 0);
        env->SetLongField(self, _Parser_nativePtrTraceout, 0);
    }
    closeKeyed((long long)address, NATIVE_PARSER);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_Parser_setLogLevel(JNIEnv* env, jobject self, jint level) {
    qibSetEnv(env);
    ParserUse use(env, self);
    Parser* p = use.parser();
    if (p == NULL) return;
    // A run waiting in a Java method writes to the trace it has.
    ParserRun run(p);
    if (refused(env, run)) return;
    p->traceLevel = level;
    delete p->traceFile;
    MemoryFile* trace = new MemoryFile();
    p->traceFile = trace;
    env->SetLongField(self, _Parser_nativePtrTraceout, (jlong)(intptr_t)trace);
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_Parser_parse(JNIEnv* env, jobject self) {
    return parseWith(env, self, &Parser::parse);
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_Parser_parseScript(JNIEnv* env, jobject self) {
    return parseWith(env, self, &Parser::parseScript);
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_Parser_parseJSON(JNIEnv* env, jobject self) {
    ParserUse use(env, self);
    if (use.parser() == NULL) return NULL;
    ParserRun run(use.parser());
    if (refused(env, run)) return NULL;
    Parser* p = hostParser(env, use);
    Any* value = p->parseJSON();
    return makeResult(env, self, p, value, true);
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_Parser_executeScript(JNIEnv* env, jobject self,
                                                                         jobject principal,
                                                                         jobject variables) {
    ParserUse use(env, self);
    return runWithScope(env, use, principal, variables, [env, self](Parser* q, Principal* who, ObjRef* scope) {
        bool completed = q->executeScript(who, scope);
        // The script's value is what it wrote.
        MemoryFile* out = (MemoryFile*)q->outputFile;
        const char* written = out && out->textBuffer ? out->textBuffer->get() : NULL;
        Any* value = new Any(written);
        return makeRunResult(env, self, q, value, true, completed);
    });
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_Parser_executeExpression(JNIEnv* env, jobject self,
                                                                             jobject principal,
                                                                             jobject variables) {
    ParserUse use(env, self);
    return runWithScope(env, use, principal, variables, [env, self](Parser* q, Principal* who, ObjRef* scope) {
        Any* value = NULL;
        bool completed = q->executeExpression(who, scope, &value);
        return makeRunResult(env, self, q, value, true, completed);
    });
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_Parser_buildRootVarSet(JNIEnv* env, jclass) {
    qibSetEnv(env);
    jmethodID init = cVariableSetInit(env);
    if (init == NULL) return NULL;
    ObjRef* root = Parser::buildRootVarSet();
    long long key = openKeyed(root, NATIVE_CVARSET, freeHandleRef);
    jobject out = env->NewObject(_CVariableSet, init, (jlong)key);
    if (out == NULL) closeKeyed(key, NATIVE_CVARSET);
    return out;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_Parser_registerPrototype(JNIEnv* env, jclass, jclass cls) {
    qibSetEnv(env);
    // Without objectID nothing is registered and the look-up's exception stays for the caller.
    if (cls != NULL) registerJavaPrototype(env, cls);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_Parser_defineMtsString(JNIEnv* env, jclass,
                                                                        jobject variables, jstring jname,
                                                                        jobject mts) {
    qibSetEnv(env);
    ObjRef held;
    AbstractVarSet* scope = holdCVariableSet(env, variables, &held) ? (AbstractVarSet*)held.getTarget() : NULL;
    if (scope == NULL || jname == NULL || mts == NULL || _mts_getType == NULL || _mts_getValue == NULL)
        return;
    jint type = env->CallIntMethod(mts, _mts_getType);
    if (testAndLogException(env, "MultiTypeString.getType failed")) return;
    jobject value = env->CallObjectMethod(mts, _mts_getValue);
    if (testAndLogException(env, "MultiTypeString.getValue failed")) return;
    char* text = jstringToUtf8(env, value);
    if (value) env->DeleteLocalRef(value);
    char* name = jstringToUtf8(env, jname);
    {
        // The Java calls above are done: only the scope's change holds the lock.
        HeapHold hold(scope);
        Any* v = new Any(text, (uint32_t)ANY_STRING);
        v->setMtsType(type);
        if (name == NULL || !scope->define(name, v)) delete v;
    }
    free(text);
    free(name);
}

// ---- Strings

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_Strings_expand(JNIEnv* env, jclass, jobject principal,
                                                                   jstring source, jstring text,
                                                                   jobject variables, jboolean parseOnly,
                                                                   jboolean altSyntax, jint traceLevel) {
    qibSetEnv(env);
    ExpandCall c(env, principal, source, text, variables);
    if (c.source == NULL || c.text == NULL) return NULL;
    // The result is a value of the scope's heap until it is in Java.
    HeapHold heap;
    StringExpand x(c.source, c.text);
    x.outputFile = &c.output;
    MemoryFile* trace = NULL;
    if (traceLevel != 0) {
        x.traceLevel = traceLevel;
        trace = new MemoryFile();
        x.traceFile = trace;
    }
    x.environment = env;
    heap.hold(c.scope ? c.scope->getTarget() : NULL);
    bool completed = x.expand(c.principal, c.scope, parseOnly == JNI_TRUE, altSyntax == JNI_TRUE);
    jstring traceText = trace ? takeJavaText(env, takeBuffer(trace)) : NULL;
    delete trace;
    jstring output = takeJavaText(env, takeBuffer(&c.output));
    Error* made;
    const Error* failure = runFailure(x.getError(), NULL, completed, &made);
    jobject r = newResult(env, failure, x.getResult(), output, traceText);
    delete made;
    return r;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_Strings_expandScriptlet(JNIEnv* env, jclass,
                                                                            jobject principal, jstring source,
                                                                            jstring text, jobject variables,
                                                                            jboolean, jboolean,
                                                                            jint traceLevel) {
    qibSetEnv(env);
    ExpandCall c(env, principal, source, text, variables);
    if (c.source == NULL || c.text == NULL) return NULL;
    // The parser's scopes and run, and its close, hold the lock like every run.
    HeapHold heap(c.scope ? c.scope->getTarget() : NULL);
    Parser p(c.source, c.text, c.scope, 1, 1, true);
    p.traceLevel = traceLevel;
    MemoryFile* trace = traceLevel != 0 ? new MemoryFile() : NULL;
    p.traceFile = trace;
    p.outputFile = &c.output;
    p.hostContext = env;
    bool completed = p.parseScriptlet() && p.executeScript(c.principal, c.scope);
    jstring traceText = trace ? takeJavaText(env, takeBuffer(trace)) : NULL;
    delete trace;
    jstring output = takeJavaText(env, takeBuffer(&c.output));
    Error* made;
    const Error* failure = runFailure(p.getError(), p.getStop(), completed, &made);
    jobject r = newResult(env, failure, NULL, output, traceText);
    delete made;
    return r;
}

}  // extern "C"
