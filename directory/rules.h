// Monitoring rules pushed by the server and the rule sets that group them.
#ifndef QIB_DIRECTORY_RULES_H
#define QIB_DIRECTORY_RULES_H

#include <stddef.h>

#include "runtime/translatable.h"

class Alert;
class Any;
class Attributes;
class MessageBase;

enum {
    OBJ_RULE_ID = 2602,
    OBJ_RULESET_ID = 2605,
    OBJ_RULE_LIST_ID = 2606,
    OBJ_RULESET_ASSETLIST_ID = 2607,
    OBJ_RULESET_ASSET_ID = 2608,
};

// MtsTypes of the "instance" parameter that decide a rule's phase.
enum { MTS_RULE_PHASE3 = 1000, MTS_RULE_GLOBAL = 1003 };

class Rule : public Translatable {
public:
    Rule();
    ~Rule() override;

    // The parameter of that name (the rule keeps it), NULL when absent.
    Any* get(const char* name) const;
    bool isGlobalRule() const;
    // 1, 2 or 3, from the MtsType of the "instance" parameter.
    int getPhase() const;

    // Typed parameter reads: true with out set (or left alone for a parameter marked "no value"),
    // false with out untouched when the parameter is absent or of another kind. Texts are read
    // the same way whatever the process locale.
    bool getStringParam(const char* name, char*& out) const;
    bool getBoolParam(const char* name, bool& out) const;
    bool getDoubleParam(const char* name, double& out) const;
    bool getInt32Param(const char* name, int& out) const;
    bool getInt64Param(const char* name, long long& out) const;
    bool getEnumParam(const char* name, int& out) const;

    // Adds the attribute "rule-set" = name + "," + id (at most 87 characters) to the alert.
    void attach(Alert* alert) const;
    char* toString(Parser* p) override;
    void dump() const;

    long long hash;
    char* id;
    char* name;
    char* ruleClass;
    char* description;
    bool transient;
    Attributes* parameters;
    Rule* next;
};

class RuleSet : public Translatable {
public:
    class AssetListEntry : public Translatable {
    public:
        explicit AssetListEntry(const char* assetId);
        ~AssetListEntry() override;
        char* toString(Parser* p) override;
        char* assetId;
        AssetListEntry* next;
    };

    RuleSet();
    ~RuleSet() override;
    // Appends, taking ownership.
    void addRule(Rule* r);
    void addAsset(const char* assetId);
    char* toString(Parser* p) override;
    void dump() const;

    char* groupCls;
    char* groupId;
    int level;
    long long lastUpdate;
    Rule* rules;
    AssetListEntry* assetList;
    bool setFlag;
    RuleSet* next;
};

int RuleXlator(MessageBase* m, Translatable** obj, int direction);
int RuleSetXlator(MessageBase* m, Translatable** obj, int direction);
int RuleListXlator(MessageBase* m, Translatable** obj, int direction);
int RuleSetAssetListXlator(MessageBase* m, Translatable** obj, int direction);
int RuleSetAssetXlator(MessageBase* m, Translatable** obj, int direction);

#endif
