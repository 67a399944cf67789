#include "directory/rules.h"

#include <ctype.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "directory/alerts.h"
#include "directory/attributes.h"
#include "directory/recordio.h"
#include "runtime/log.h"
#include "runtime/mesg.h"
#include "runtime/qibrane_os.h"
#include "zem/any.h"
#include "zem/buildjson.h"

using recordio::dup;
using recordio::optField;
using recordio::readStr;

namespace {

// strtod in the "C" locale, so a rule's "2.5" reads the same under any process locale.
// Returns the count of characters read.
size_t parseDoubleC(const char* text, double& out) {
    static locale_t c = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
    char* end = NULL;
    double v = c ? strtod_l(text, &end, c) : strtod(text, &end);
    if (!end || end == text) return 0;
    out = v;
    return (size_t)(end - text);
}

}  // namespace

Rule::Rule()
    : hash(0), id(NULL), name(NULL), ruleClass(NULL), description(NULL), transient(false), parameters(NULL),
      next(NULL) {}

Rule::~Rule() {
    free(id);
    free(name);
    free(ruleClass);
    free(description);
    delete parameters;
}

Any* Rule::get(const char* n) const { return parameters ? parameters->getAttribute(n) : NULL; }

bool Rule::isGlobalRule() const {
    const Any* a = get("instance");
    return a && a->getMtsType() == MTS_RULE_GLOBAL;
}

int Rule::getPhase() const {
    const Any* a = get("instance");
    if (!a) return 2;
    switch (a->getMtsType()) {
        case 1:
        case 2: return 1;
        case MTS_RULE_PHASE3: return 3;
        default: return 2;
    }
}

bool Rule::getStringParam(const char* n, char*& out) const {
    const Any* a = get(n);
    if (!a || a->getMtsType() != MTS_STRING) return false;
    out = dup(a->getText());
    return true;
}

bool Rule::getBoolParam(const char* n, bool& out) const {
    const Any* a = get(n);
    if (!a) return false;
    if (a->getMtsType() == MTS_NO_VALUE) return true;
    if (a->getType() == ANY_BOOL) {
        out = a->getBool();
        return true;
    }
    if (a->getMtsType() == MTS_BOOLEAN) {
        const char* t = a->getText();
        out = t && (strcasecmp(t, "yes") == 0 || strcasecmp(t, "true") == 0 || strcmp(t, "1") == 0);
        return true;
    }
    return false;
}

bool Rule::getDoubleParam(const char* n, double& out) const {
    const Any* a = get(n);
    if (!a) return false;
    int mts = a->getMtsType();
    if (mts == MTS_NO_VALUE) return true;
    if (mts != MTS_FLOAT && mts != MTS_DOUBLE) return false;
    const char* t = a->getText();
    return t && parseDoubleC(t, out) > 0;
}

bool Rule::getInt32Param(const char* n, int& out) const {
    const Any* a = get(n);
    return a && a->convertToInt32(out);
}

bool Rule::getInt64Param(const char* n, long long& out) const {
    const Any* a = get(n);
    return a && a->convertToInt64(out);
}

bool Rule::getEnumParam(const char* n, int& out) const {
    const Any* a = get(n);
    if (!a) return false;
    if (a->getMtsType() == MTS_NO_VALUE) return true;
    if (a->getMtsType() != MTS_ENUM) return false;
    const char* t = a->getText();
    if (!t) t = "";
    while (isspace((unsigned char)*t)) t++;
    out = (int)strtol(t, NULL, 10);
    return true;
}

void Rule::attach(Alert* alert) const {
    if (!alert) return;
    std::string v = std::string(name ? name : "") + "," + (id ? id : "");
    if (v.size() > 87) v.resize(87);
    alert->addAttribute("rule-set", new Any(v.c_str()), 0);
}

char* Rule::toString(Parser*) {
    return buildJSON("ssssjbo", "name", name, "class", ruleClass, "id", id, "description", description, "hash", hash,
                     "transient", (int)transient, "attributes", (Translatable*)parameters);
}

void Rule::dump() const {
    log(0, "     name = %s, id = %s, class = %s, description = '%s', transient = %d, phase = %d", name ? name : "NULL",
        id ? id : "NULL", ruleClass ? ruleClass : "NULL", description ? description : "NULL", (int)transient,
        getPhase());
}

RuleSet::AssetListEntry::AssetListEntry(const char* a) : assetId(dup(a)), next(NULL) {}

RuleSet::AssetListEntry::~AssetListEntry() { free(assetId); }

char* RuleSet::AssetListEntry::toString(Parser*) { return dup(assetId ? assetId : ""); }

RuleSet::RuleSet()
    : groupCls(NULL), groupId(NULL), level(0), lastUpdate(0), rules(NULL), assetList(NULL), setFlag(false),
      next(NULL) {}

RuleSet::~RuleSet() {
    free(groupCls);
    free(groupId);
    while (rules) {
        Rule* n = rules->next;
        delete rules;
        rules = n;
    }
    while (assetList) {
        AssetListEntry* n = assetList->next;
        delete assetList;
        assetList = n;
    }
}

void RuleSet::addRule(Rule* r) {
    r->next = NULL;
    Rule** p = &rules;
    while (*p) p = &(*p)->next;
    *p = r;
}

void RuleSet::addAsset(const char* a) {
    AssetListEntry** p = &assetList;
    while (*p) p = &(*p)->next;
    *p = new AssetListEntry(a);
}

namespace {
char* nextRuleText(void** cursor) {
    Rule* r = static_cast<Rule*>(*cursor);
    *cursor = r->next;
    return r->toString(NULL);
}
char* nextAssetText(void** cursor) {
    RuleSet::AssetListEntry* e = static_cast<RuleSet::AssetListEntry*>(*cursor);
    *cursor = e->next;
    return e->toString(NULL);
}
}  // namespace

char* RuleSet::toString(Parser*) {
    return buildJSON("ssijll", "groupCls", groupCls, "groupId", groupId, "level", level, "lastUpdate", lastUpdate,
                     "rules", (void*)rules, nextRuleText, "assetList", (void*)assetList, nextAssetText);
}

void RuleSet::dump() const {
    log(0, "RuleSet: class = %s, id = %s, level = %d, lastUpdate = %lld", groupCls ? groupCls : "NULL",
        groupId ? groupId : "NULL", level, lastUpdate);
    for (Rule* r = rules; r; r = r->next) r->dump();
}

int RuleXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const Rule* r = static_cast<const Rule*>(*obj);
        m->writeStringField(1, r->id);
        m->writeStringField(2, r->name);
        m->writeStringField(3, r->ruleClass);
        m->writeStringField(4, r->description);
        m->writeBoolField(5, r->transient);
        m->writeObjectField(6, OBJ_ATTRIBUTES_ID, r->parameters);
        return 0;
    }
    *obj = NULL;
    Rule* r = new Rule();
    Translatable* a = NULL;
    if (readStr(m, 1, r->id) || readStr(m, 2, r->name) || readStr(m, 3, r->ruleClass) ||
        readStr(m, 4, r->description)) {
        delete r;
        return -1;
    }
    optField(m, &MessageBase::readBoolField, 5, r->transient);
    if (m->readObjectField(6, OBJ_ATTRIBUTES_ID, &a) != 0) {
        delete a;
        delete r;
        return -1;
    }
    r->parameters = static_cast<Attributes*>(a);
    r->hash = makeHash(r->id ? r->id : "");
    *obj = r;
    return 0;
}

int RuleListXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        for (Rule* r = static_cast<const RuleSet*>(*obj)->rules; r; r = r->next) m->writeObject(OBJ_RULE_ID, r);
        return 0;
    }
    *obj = NULL;
    RuleSet* s = new RuleSet();
    while (m->hasNext()) {
        Translatable* t = NULL;
        if (m->readObject(OBJ_RULE_ID, &t) != 0 || !t) {
            delete t;
            delete s;
            return -1;
        }
        s->addRule(static_cast<Rule*>(t));
    }
    *obj = s;
    return 0;
}

int RuleSetAssetXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        m->writeStringField(1, static_cast<const RuleSet::AssetListEntry*>(*obj)->assetId);
        return 0;
    }
    *obj = NULL;
    RuleSet::AssetListEntry* e = new RuleSet::AssetListEntry(NULL);
    if (readStr(m, 1, e->assetId)) {
        delete e;
        return -1;
    }
    *obj = e;
    return 0;
}

int RuleSetAssetListXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        for (RuleSet::AssetListEntry* e = static_cast<const RuleSet*>(*obj)->assetList; e; e = e->next)
            m->writeObject(OBJ_RULESET_ASSET_ID, e);
        return 0;
    }
    *obj = NULL;
    RuleSet* s = new RuleSet();
    RuleSet::AssetListEntry** tail = &s->assetList;
    while (m->hasNext()) {
        Translatable* t = NULL;
        if (m->readObject(OBJ_RULESET_ASSET_ID, &t) != 0 || !t) {
            delete t;
            delete s;
            return -1;
        }
        *tail = static_cast<RuleSet::AssetListEntry*>(t);
        tail = &(*tail)->next;
    }
    *obj = s;
    return 0;
}

int RuleSetXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const RuleSet* s = static_cast<const RuleSet*>(*obj);
        m->writeStringField(1, s->groupCls);
        m->writeStringField(2, s->groupId);
        m->writeInt32Field(3, s->level);
        m->writeContainerField(4, OBJ_RULE_LIST_ID, s);
        m->writeContainerField(5, OBJ_RULESET_ASSETLIST_ID, s);
        m->writeInt64Field(6, s->lastUpdate);
        m->writeBoolField(7, s->setFlag);
        return 0;
    }
    *obj = NULL;
    RuleSet* s = new RuleSet();
    Translatable* rl = NULL;
    Translatable* al = NULL;
    if (readStr(m, 1, s->groupCls) || readStr(m, 2, s->groupId) || m->readInt32Field(3, s->level) ||
        m->readContainerField(4, OBJ_RULE_LIST_ID, &rl) != 0 || !rl ||
        m->readContainerField(5, OBJ_RULESET_ASSETLIST_ID, &al) != 0 || !al ||
        m->readInt64Field(6, s->lastUpdate) != 0) {
        delete rl;
        delete al;
        delete s;
        return -1;
    }
    // Both lists arrive as rule sets of their own; their contents move over.
    RuleSet* r = static_cast<RuleSet*>(rl);
    RuleSet* a = static_cast<RuleSet*>(al);
    s->rules = r->rules;
    r->rules = NULL;
    s->assetList = a->assetList;
    a->assetList = NULL;
    delete r;
    delete a;
    optField(m, &MessageBase::readBoolField, 7, s->setFlag);
    *obj = s;
    return 0;
}
