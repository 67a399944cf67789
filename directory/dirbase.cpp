// Start-up registration of the directory model's translators.
#include "directory/dirbase.h"

#include <mutex>

#include "runtime/mesg.h"
#include "zem/any.h"

// Enters the translators of the directory data classes in the message codec's table, one id and
// function at a time. The public entry point runs the private registration under a once flag, and
// the hook declared here is installed before the first translator goes in.
void installPropertiesAttributesHook();

namespace {
void registerDirBaseXlatorsOnce() {
    installPropertiesAttributesHook();
    static const struct {
        int id;
        Xlator fn;
    } xlators[] = {
        {OBJ_ANY_ID, AnyXlator},
        {OBJ_ATTRIBUTES_ID, AttributesXlator},
        {OBJ_ATTRIBUTES_ENTRY_ID, AttributesAXlator},
        {OBJ_ATTRIBUTES_LIST_ID, AttributesALXlator},
        {OBJ_DIRNAMEENTRY_ID, DirNameEntryXlator},
        {OBJ_DIRNAMEENTRY_ATTR_ID, DirNameEntryAXlator},
        {OBJ_DIRNAMEENTRY_ATTRLIST_ID, DirNameEntryAlXlator},
        {OBJ_DIRNAME_ID, DirNameXlator},
        {OBJ_DIRNAME_NODE_ID, DirNameNXlator},
        {OBJ_DIRNAME_NODELIST_ID, DirNameNLXlator},
        {OBJ_DIRENUM_ID, DirectoryEnumerationXlator},
        {OBJ_DIRENUM_ENTRY_ID, DirectoryEnumerationEEXlator},
        {OBJ_DIRENUM_LIST_ID, DirectoryEnumerationEELXlator},
        {OBJ_ACL_ID, AclXlator},
        {OBJ_CLASSENUM_ID, ClassEnumerationXlator},
        {OBJ_CLASSENUM_ENTRY_ID, ClassEnumerationEEXlator},
        {OBJ_CLASSENUM_LIST_ID, ClassEnumerationEELXlator},
        {OBJ_ANYARRAY_ID, AnyArrayXlator},
    };
    for (const auto& x : xlators) MessageBase::registerObjectXlator(x.id, x.fn);
}
}  // namespace

// Every thread that needs the translators calls this; later callers wait until they are all in.
void registerDirBaseXlators() {
    static std::once_flag once;
    // Should the registration throw, the flag stays unset and the next caller runs it again from
    // the start; otherwise its effects are visible to each caller that returns from here.
    std::call_once(once, registerDirBaseXlatorsOnce);
}
