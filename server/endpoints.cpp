/*
 * Turns endpoint rules into running endpoint modules. EndpointInstanceMonitor::update makes an
 * EndpointContext for a rule and asks for a collection. EndpointObjectManager::collectData then
 * gives each context in the _endpoints list an EndpointObject, which is matched to its rule by id.
 * Creating an EndpointMonitor for that object configures the context, which finds, starts and
 * configures the module. Removal takes two steps: the instance monitor's destructor marks the
 * context deleted, and the next collection unlinks and deletes it.
 */
#include "server/endpoints.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/rules.h"
#include "runtime/log.h"
#include "server/domctxt.h"
#include "server/qibrane.h"
#include "zem/any.h"

EndpointContext* _endpoints = NULL;
CriticalBlock _endpointsBlock;
EndpointObjectManager* _endpointMom = NULL;

namespace {

char* dupText(const char* s) { return s ? strdup(s) : NULL; }

const char* orNull(const char* s) { return s ? s : "(null)"; }

// Unlike a plain comparison of pointers, two NULLs do not match, so an endpoint without an id is
// not found by a NULL id.
bool sameText(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

// Does nothing until startEndpoints() has made the manager.
void requestCollection() {
    if (_endpointMom) _endpointMom->collectDataLater();
}

}  // namespace

// ---------------------------------------------------------------- EndpointContext

EndpointContext::EndpointContext(DomainContext* c, Endpoint* e)
    : _deleted(false),
      _module(NULL),
      _domain(dupText(c ? c->getDomain() : NULL)),
      _endpoint(e),
      _started(false),
      _prev(NULL),
      _next(NULL),
      _linked(true) {
    // Linked last, when all fields are set, because a collection on another thread may see the
    // context as soon as the block is left.
    _endpointsBlock.enter();
    _next = _endpoints;
    if (_endpoints) _endpoints->_prev = this;
    _endpoints = this;
    _endpointsBlock.exit();
}

EndpointContext::~EndpointContext() {
    _endpointsBlock.enter();
    // A context that collectData has unlinked skips this: its _prev and _next are stale by then,
    // and its neighbours may be gone.
    if (_linked) {
        if (_prev)
            _prev->_next = _next;
        else
            _endpoints = _next;
        if (_next) _next->_prev = _prev;
        _linked = false;
    }
    _endpointsBlock.exit();
    // Must come before the endpoint is deleted, since the log line reads its name and id.
    if (_started) {
        log(0, "Stopping endpoint %s [id = %s]", _endpoint ? orNull(_endpoint->name) : "(null)",
            _endpoint ? orNull(_endpoint->id) : "(null)");
        _started = false;
    }
    delete _endpoint;
    free(_domain);
}

// Changes only the flag. Whoever sets it has to request a collection for the context to go away.
// The result also tells update() whether the endpoint exists.
bool EndpointContext::setDeleted(const char* endpointId, bool deleted) {
    bool found = false;
    _endpointsBlock.enter();
    for (EndpointContext* c = _endpoints; c; c = c->_next)
        if (c->_endpoint && sameText(c->_endpoint->id, endpointId)) {
            c->_deleted = deleted;
            found = true;
            break;
        }
    _endpointsBlock.exit();
    return found;
}

// attributes must not be the endpoint's own set, which is deleted before the copy is made. NULL
// leaves the endpoint without attributes, but it is still started and configured.
void EndpointContext::configure(const Attributes* attributes) {
    if (!_endpoint) return;
    delete _endpoint->attributes;
    _endpoint->attributes = attributes ? new Attributes(*attributes) : NULL;
    // The module handle is kept once found. After a failure it stays NULL and the next call looks
    // again.
    if (!_module) {
        log(0, "EndpointContext::configure: Type is: %d", _endpoint->type);
        const char* typeName = Endpoint::endpointForType(_endpoint->type);
        if (!typeName) {
            log(0, "Error loading endpoint: endpoint type %d could not be mapped to a type name",
                _endpoint->type);
            return;
        }
        log(0, "Type is: %s", typeName);
        _module = Qibrane::instance()->getEndpointModule(typeName);
        if (!_module) {
            log(0, "Error loading endpoint: endpoint module implementation not found.  Missing module?");
            return;
        }
    }
    if (!_started) {
        log(0, "Starting endpoint %s (%s)", orNull(_endpoint->id), orNull(_endpoint->name));
        log(0, "module = %p", _module);
        EndpointStartFn start = (EndpointStartFn)dlsym(_module, "endpointStart");
        if (!start) {
            // dlerror() clears its message when read, so the text is fetched once and kept for the
            // log.
            const char* why = dlerror();
            log(0, "Can't find endpointStart() (%s). Probably not a proper qibraned module", orNull(why));
            return;
        }
        // When the module refuses to start, _started stays false and the endpoint is not
        // configured; the next configure() tries the start again.
        if (!start(_domain, _endpoint)) return;
        _started = true;
    }
    // Logged on every call that gets this far, also when the endpoint was started by an earlier
    // one.
    log(0, "Starting endpoint %s (%s) [id = %s]", orNull(_endpoint->name), orNull(_endpoint->description),
        orNull(_endpoint->id));
    EndpointConfigureFn conf = (EndpointConfigureFn)dlsym(_module, "endpointConfigure");
    if (!conf) {
        const char* why = dlerror();
        log(0, "Can't find endpointConfigure() (%s). Probably not a proper qibraned module", orNull(why));
        return;
    }
    conf(_endpoint);
}

// ---------------------------------------------------------------- EndpointObject

EndpointObject::EndpointObject(EndpointContext* c)
    : _context(c),
      _name(dupText(c && c->_endpoint ? c->_endpoint->name : NULL)),
      _id(dupText(c && c->_endpoint ? c->_endpoint->id : NULL)) {}

EndpointObject::~EndpointObject() {
    free(_name);
    free(_id);
}

// ---------------------------------------------------------------- EndpointObjectManager

EndpointObjectManager::EndpointObjectManager(const char* name) : ManagedObjectManager(name) {}

EndpointObjectManager::~EndpointObjectManager() {}

RuleManager* EndpointObjectManager::createRuleManager(DomainContext* c, ManagedObjectManager* m) {
    return new EndpointRuleManager(c, m);
}

// Brings the managed objects in line with _endpoints: contexts marked deleted are taken out, known
// ones have their object marked seen, and new ones get an object. The object of a context taken
// out is not marked seen here.
void EndpointObjectManager::collectData(StatEntry*) {
    // Contexts are unlinked under the list's lock and deleted after it, since stopping one may
    // call into its module.
    std::vector<EndpointContext*> gone;
    _endpointsBlock.enter();
    for (EndpointContext* c = _endpoints; c;) {
        EndpointContext* n = c->_next;
        if (c->_deleted) {
            if (c->_prev)
                c->_prev->_next = c->_next;
            else
                _endpoints = c->_next;
            if (c->_next) c->_next->_prev = c->_prev;
            // Tells the destructor that the list links are already mended.
            c->_linked = false;
            gone.push_back(c);
        } else {
            EndpointObject* found = NULL;
            for (ManagedObject* o = _objects; o && !found; o = o->next) {
                // The cast holds because the objects added here are all EndpointObjects.
                EndpointObject* eo = static_cast<EndpointObject*>(o);
                if (eo->getContext() == c) found = eo;
            }
            if (found) {
                found->seen = true;
                found->significantChange = false;
            } else {
                addObject(new EndpointObject(c));
            }
        }
        c = n;
    }
    _endpointsBlock.exit();
    // Each destructor enters _endpointsBlock again, briefly, and finds nothing to unlink.
    for (EndpointContext* c : gone) delete c;
}

// ---------------------------------------------------------------- rule manager and monitors

Monitor* EndpointRuleManager::createMonitor(DomainContext*, ManagedObject* o, RuleStack* s) {
    // Creating the monitor is what configures the endpoint; its updateStates() does nothing.
    return new EndpointMonitor(this, o, s);
}

InstanceMonitor* EndpointRuleManager::createInstanceMonitor(DomainContext* c, Rule* r) {
    return new EndpointInstanceMonitor(c, r);
}

// False when either id is missing. o must be an EndpointObject, as the cast does not check it.
bool EndpointRuleManager::isInstanceMatch(const ManagedObject* o, Rule* r) {
    if (!o || !r) return false;
    return sameText(static_cast<const EndpointObject*>(o)->getId(), r->id);
}

// The collection follows the base class's handling, so contexts that it created or marked deleted
// are picked up.
void EndpointRuleManager::notifyRulesChanged() {
    RuleManager::notifyRulesChanged();
    requestCollection();
}

// All the work is done on construction. A missing "endpointConfig", or one that holds another kind
// of object, configures the endpoint with no attributes.
EndpointMonitor::EndpointMonitor(RuleManager* rm, ManagedObject* o, RuleStack* s) : Monitor(rm, o, s) {
    EndpointObject* eo = static_cast<EndpointObject*>(o);
    if (!eo || !eo->getContext()) return;
    Translatable* t = NULL;
    Any* a = s ? s->get("endpointConfig") : NULL;
    const Attributes* attrs = NULL;
    // The object id is checked first because the static_cast below would accept any Translatable.
    if (a && a->getObject(&t) && t && t->getObjectID() == OBJ_ATTRIBUTES_ID)
        attrs = static_cast<Attributes*>(t);
    eo->getContext()->configure(attrs);
}

EndpointInstanceMonitor::EndpointInstanceMonitor(DomainContext* c, Rule* r)
    : InstanceMonitor(c, r), endpointId(NULL), _reported(false) {}

// Without an id update() has not run, so there is nothing to mark. Otherwise the collection is
// requested after the mark, since the mark alone removes nothing.
EndpointInstanceMonitor::~EndpointInstanceMonitor() {
    if (!endpointId) return;
    EndpointContext::setDeleted(endpointId, true);
    free(endpointId);
    endpointId = NULL;
    requestCollection();
}

// With a positive use count the endpoint exists, and it is enough to clear a deleted mark.
// Otherwise the endpoint is made from the rule, which needs both a "type" and an attributes object
// in "endpointConfig".
void EndpointInstanceMonitor::update(int useCount) {
    if (!endpointId) endpointId = dupText(ruleId);
    if (useCount > 0) {
        EndpointContext::setDeleted(endpointId, false);
        return;
    }
    if (!rule) return;
    Any* type = rule->get("type");
    Any* config = rule->get("endpointConfig");
    Translatable* t = NULL;
    const Attributes* attrs = NULL;
    if (config && config->getObject(&t) && t && t->getObjectID() == OBJ_ATTRIBUTES_ID)
        attrs = static_cast<Attributes*>(t);
    if (!type || !attrs) {
        if (!_reported)
            log(0, "Endpoint rule %s (%s) has no %s: no endpoint made", orNull(rule->id), orNull(rule->name),
                !type ? "\"type\"" : "\"endpointConfig\"");
        _reported = true;
        return;
    }
    // An INT32 "type" gives its number; a value of another kind gives its type id instead.
    int typeValue = type->getType() == ANY_INT32 ? type->getInt32() : type->getTypeId();
    Any* d = rule->get("description");
    // Falls back to the rule's id when the description is missing or is not text.
    const char* description = d && d->getType() == ANY_STRING && d->getText() ? d->getText() : rule->id;
    free(endpointId);
    endpointId = dupText(ruleId);
    // Clearing the mark doubles as the test for existence. A context marked deleted but not yet
    // collected is revived, where making a second one would leave two with the same id.
    if (!EndpointContext::setDeleted(endpointId, false)) {
        Endpoint* e = new Endpoint(rule->id, rule->name, typeValue, description, NULL, attrs);
        // The pointer is not kept: the constructor links the context into _endpoints, and
        // collectData deletes it once it is marked.
        new EndpointContext(context, e);
    }
    // Gives a new context its managed object, without which it would not be configured.
    requestCollection();
}

// ---------------------------------------------------------------- start-up

void startEndpoints() {
    // Set before the manager is registered, so that requestCollection() works from then on.
    _endpointMom = new EndpointObjectManager("Endpoint");
    Qibrane::instance()->registerManagedObjectManager(_endpointMom);
}
