// Upward calls of the runtime. Each pointer stays NULL until the subsystem that owns the target sets
// it, so the runtime builds and runs alone.
#ifndef QIB_RUNTIME_HOOKS_H
#define QIB_RUNTIME_HOOKS_H

class Any;
class MessageBase;
class Translatable;

// Registers the Asset translator (object type 4000); called by qibrane_init.
extern void (*qib_hook_register_asset_xlator)();
// Translator of the principal (object type 7), bound directly by the codec.
extern int (*qib_hook_principal_xlator)(MessageBase* m, Translatable** t, int direction);
// Stops the coms thread and waits for it; called by qibrane_close.
extern void (*qib_hook_stop_coms_thread)();
// Stops the network provider's directory thread and waits for it; called by qibrane_close.
extern void (*qib_hook_stop_dir_thread)();
// Prototype registry of the script language, asked by Translatable's defaults.
// A new value referencing obj's prototype, or a new undefined value when its class has none.
extern Any* (*qib_hook_prototype_value)(const Translatable* obj);
// The class name registered for a type id, or NULL.
extern const char* (*qib_hook_class_name)(int typeId);
// Frees a script value handed to a setter that does not take it.
extern void (*qib_hook_delete_any)(Any* value);

class Attributes;
class Properties;
// Builds a new attribute map with one plain string per properties entry, newest first, for
// Properties::getProperties; the caller owns the map.
extern Attributes* (*qib_hook_properties_attributes)(const Properties* p);

class DaemonThread;
// Called on an ending DaemonThread after its run and onRunComplete, before its object may be deleted:
// lets a virtual machine the thread attached to let go of it.
extern void (*qib_hook_thread_end)(DaemonThread* t);

#endif
