/*
 * Defines the runtime's upward-call pointers; null is a constant initialiser, so a pointer set
 * during another file's static initialisation is not reset afterwards.
 */
#include "runtime/hooks.h"

void (*qib_hook_register_asset_xlator)() = nullptr;
int (*qib_hook_principal_xlator)(MessageBase*, Translatable**, int) = nullptr;
void (*qib_hook_stop_coms_thread)() = nullptr;
void (*qib_hook_stop_dir_thread)() = nullptr;
Attributes* (*qib_hook_properties_attributes)(const Properties*) = nullptr;
Any* (*qib_hook_prototype_value)(const Translatable*) = nullptr;
const char* (*qib_hook_class_name)(int) = nullptr;
void (*qib_hook_delete_any)(Any*) = nullptr;
void (*qib_hook_thread_end)(DaemonThread*) = nullptr;
