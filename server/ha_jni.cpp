#include "server/ha.h"

JavaVM* jvm = nullptr;

JNIEnv* _qibJniAttach() { return nullptr; }
