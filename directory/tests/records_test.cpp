/*
 * Fills rules, rule sets, batches of Ci items and several small records, sends them through
 * recordRoundTrip and compares what comes back, along with their text, copies and equality. Two
 * tests also write a record field by field into a Message and leave out the last fields, to pin
 * the defaults the reader supplies; the translators must be registered before such a read. The
 * rule tests depend on typed, which tags a text value with the type that Rule goes by when it
 * reads a parameter.
 */
#include "directory/records.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <string>

#include "directory/attributes.h"
#include "directory/ci.h"
#include "directory/rules.h"
#include "directory/tests/records_fixture.h"
#include "runtime/qibrane_os.h"
#include "zem/any.h"

namespace {

// Puts the type tag in the upper 16 bits and ANY_STRING in the lower ones; 1000, for example,
// becomes 0x03E80000 before the string flag is added. The value remains text, and the tag says how
// to read it. The cast keeps the shift unsigned.
Any* typed(const char* text, int mts) { return new Any(text, ((uint32_t)mts << 16) | ANY_STRING); }

// Hands instance over to the rule's attributes. With null the rule gets no parameters at all,
// which callers use to cover that case too.
Rule* ruleWith(Any* instance) {
    Rule* r = new Rule();
    r->id = strdup("r1");
    r->name = strdup("disk");
    if (instance) {
        r->parameters = new Attributes();
        r->parameters->addAttribute("instance", instance);
    }
    return r;
}

TEST(Rule, PhasesFromTheInstanceParameter) {
    // The text is x throughout, so the tag alone decides. Tags 1 and 2 give phase 1, and 1000
    // gives 3; 1003, 6 and a missing instance give 2. Of these cases only 1003 makes the rule
    // global.
    struct {
        Any* instance;
        int phase;
        bool global;
    } cases[] = {
        {nullptr, 2, false},          {typed("x", 1), 1, false},    {typed("x", 2), 1, false},
        {typed("x", 1000), 3, false}, {typed("x", 1003), 2, true},  {typed("x", 6), 2, false},
    };
    for (auto& c : cases) {
        std::unique_ptr<Rule> r(ruleWith(c.instance));
        EXPECT_EQ(r->getPhase(), c.phase);
        EXPECT_EQ(r->isGlobalRule(), c.global);
    }
}

TEST(Rule, TypedParameters) {
    Rule r;
    r.parameters = new Attributes();
    Attributes* p = r.parameters;
    p->addAttribute("plain", new Any("text"));
    p->addAttribute("yes", typed("YES", MTS_BOOLEAN));
    p->addAttribute("no", typed("no", MTS_BOOLEAN));
    p->addAttribute("zero", typed("0", MTS_BOOLEAN));
    p->addAttribute("boolv", new Any(true));
    p->addAttribute("none", typed("", MTS_NO_VALUE));
    p->addAttribute("dbl", typed("2.5", MTS_FLOAT));
    p->addAttribute("dblbad", typed("x", MTS_DOUBLE));
    p->addAttribute("rawdbl", new Any(2.5));
    p->addAttribute("enum", typed("  42abc", MTS_ENUM));
    p->addAttribute("num", new Any(7));

    char* s = nullptr;
    EXPECT_TRUE(r.getStringParam("plain", s));
    EXPECT_STREQ(s, "text");
    free(s);
    s = nullptr;
    // Text tagged as a boolean is not a string parameter: the call refuses it and leaves s null,
    // so there is nothing to free.
    EXPECT_FALSE(r.getStringParam("yes", s));
    EXPECT_EQ(s, nullptr);

    // Tagged text is read without regard to case, and both "no" and "0" mean false. A real boolean
    // needs no tag. Untagged text and missing names are refused, and for those the output is not
    // compared.
    struct {
        const char* name;
        bool ok;
        bool value;
    } bools[] = {{"yes", true, true},   {"no", true, false},   {"zero", true, false}, {"boolv", true, true},
                 {"plain", false, false}, {"missing", false, false}};
    for (const auto& b : bools) {
        bool v = false;
        EXPECT_EQ(r.getBoolParam(b.name, v), b.ok) << b.name;
        if (b.ok) {
            EXPECT_EQ(v, b.value) << b.name;
        }
    }
    // A parameter tagged as having no value succeeds but leaves the output alone. Starting from
    // true makes a written false visible; the double below starts from 9 for the same reason.
    bool untouched = true;
    EXPECT_TRUE(r.getBoolParam("none", untouched));
    EXPECT_TRUE(untouched);

    double d = -1;
    // A decimal comma locale must not change how "2.5" reads.
    const char* old = setlocale(LC_NUMERIC, nullptr);
    // Copied, because the string setlocale returns may be overwritten by the next call to it.
    std::string saved = old ? old : "C";
    // Where this locale is not installed, the call fails and changes nothing, and the check then
    // runs under the current locale.
    setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_TRUE(r.getDoubleParam("dbl", d));
    setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(d, 2.5);
    // Text that is no number is refused, and so is a real double that lacks the tag.
    EXPECT_FALSE(r.getDoubleParam("dblbad", d));
    EXPECT_FALSE(r.getDoubleParam("rawdbl", d));
    d = 9;
    EXPECT_TRUE(r.getDoubleParam("none", d));
    EXPECT_EQ(d, 9);

    int e = 0;
    // Leading blanks are skipped and reading stops at the first character that is no digit, so "
    // 42abc" gives 42.
    EXPECT_TRUE(r.getEnumParam("enum", e));
    EXPECT_EQ(e, 42);
    EXPECT_FALSE(r.getEnumParam("plain", e));
    int i = 0;
    long long l = 0;
    EXPECT_TRUE(r.getInt32Param("num", i));
    EXPECT_EQ(i, 7);
    EXPECT_TRUE(r.getInt64Param("num", l));
    EXPECT_EQ(l, 7);
    EXPECT_FALSE(r.getInt32Param("missing", i));
}

TEST(RuleSet, RoundTripTextAndHash) {
    RuleSet s;
    s.groupCls = strdup("cls");
    s.groupId = strdup("gid");
    s.level = 5;
    // 2 to the power 40 needs more than 32 bits; cut to 32 it would read as 0.
    s.lastUpdate = 1LL << 40;
    s.setFlag = true;
    Rule* r = ruleWith(typed("x", 1000));
    r->hash = 12345;  // never travels
    r->transient = true;
    s.addRule(r);
    s.addRule(ruleWith(nullptr));
    s.addAsset("a1");
    s.addAsset("a2");
    auto back = recordRoundTrip<RuleSet>(OBJ_RULESET_ID, &s);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->groupCls, "cls");
    EXPECT_EQ(back->level, 5);
    EXPECT_EQ(back->lastUpdate, 1LL << 40);
    EXPECT_TRUE(back->setFlag);
    ASSERT_NE(back->rules, nullptr);
    // The receiver works the hash out from the rule's id, so the 12345 set above must not show up
    // here.
    EXPECT_EQ(back->rules->hash, (long long)makeHash("r1"));
    EXPECT_TRUE(back->rules->transient);
    // Phase 3 comes from tag 1000, so this also proves that the upper half of the Any's flags
    // survives the trip.
    EXPECT_EQ(back->rules->getPhase(), 3);
    ASSERT_NE(back->rules->next, nullptr);
    EXPECT_EQ(back->rules->next->next, nullptr);
    EXPECT_STREQ(back->assetList->next->assetId, "a2");
    std::string text = takeText(back->toString(nullptr));
    EXPECT_NE(text.find("\"lastUpdate\" : 1099511627776"), std::string::npos) << text;
    EXPECT_NE(text.find("\"assetList\" : [ a1, a2]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"name\" : \"disk\""), std::string::npos);
    back->dump();

    // Without field 7 the flag reads false.
    registerRecordXlators();
    Message m(1);
    m.writeObjectHeader(OBJ_RULESET_ID);
    m.writeStringField(1, "c");
    m.writeStringField(2, "g");
    m.writeInt32Field(3, 1);
    // Serves as the source of both list fields, which are then present in the record but hold no
    // elements.
    RuleSet empty;
    m.writeContainerField(4, OBJ_RULE_LIST_ID, &empty);
    m.writeContainerField(5, OBJ_RULESET_ASSETLIST_ID, &empty);
    m.writeInt64Field(6, 9);
    m.writeObjectTrailer();
    m.switchToRead();
    Translatable* t = nullptr;
    ASSERT_EQ(m.readObject(OBJ_RULESET_ID, &t), 0);
    std::unique_ptr<RuleSet> got(static_cast<RuleSet*>(t));
    EXPECT_FALSE(got->setFlag);
    EXPECT_EQ(got->lastUpdate, 9);
}

Ci* item(const char* guid, const char* cls, const char* v) {
    Attributes* a = new Attributes();
    a->setAttribute("Name", v);
    return new Ci(guid, cls, nullptr, a);
}

TEST(CiUpdate, OrderEqualityCopyAndRoundTrip) {
    // Equality looks at class and attributes but not at the guid: g1 equals g2 here. An item
    // without attributes differs from one that has some, even under the same guid.
    EXPECT_TRUE(*std::unique_ptr<Ci>(item("g1", "Processor", "x")) == *std::unique_ptr<Ci>(item("g2", "Processor", "x")));
    EXPECT_FALSE(*std::unique_ptr<Ci>(item("g1", "Processor", "x")) == *std::unique_ptr<Ci>(item("g1", "Disk", "x")));
    Ci noAttrs("g", "Processor", nullptr, nullptr);
    EXPECT_FALSE(noAttrs == *std::unique_ptr<Ci>(item("g", "Processor", "x")));

    CiUpdate u("batch", 1, "asset", "dom");
    // add puts the new item in front, so adding a, b, c makes the iterator yield c, b, a.
    u.add(item("a", "C", "a"));
    u.add(item("b", "C", "b"));
    u.add(item("c", "C", "c"));
    std::string order;
    CiUpdateIterator* it = u.createIterator();
    while (Ci* c = it->next()) order += c->guid;
    CiUpdate::freeIterator(it);
    EXPECT_EQ(order, "cba");

    auto back = recordRoundTrip<CiUpdate>(OBJ_CIUPDATE_ID, &u);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->guid, "batch");
    EXPECT_EQ(back->batchType, 1);
    EXPECT_STREQ(back->asset, "asset");
    EXPECT_EQ(back->count(), 3);
    // The head must still be c after the trip; a reader that simply called add for each item would
    // turn the order round.
    EXPECT_STREQ(back->items->ci->guid, "c");
    EXPECT_TRUE(*back == u);

    CiUpdate copy(u);
    EXPECT_EQ(copy.batchType, 1);
    EXPECT_TRUE(copy == u);
    // Added as c, b, a, so it lists a, b, c, the reverse of u. Its guid, type and asset differ as
    // well.
    CiUpdate reversed("x", 2, nullptr, nullptr);
    reversed.add(item("c", "C", "c"));
    reversed.add(item("b", "C", "b"));
    reversed.add(item("a", "C", "a"));
    EXPECT_FALSE(reversed == u);
    EXPECT_NE(takeText(u.toString(nullptr)).find("\"batchType\" : 1"), std::string::npos);
}

TEST(SmallRecords, TaskDataRoundTripAndDefaults) {
    TaskData t;
    t.taskId = strdup("t");
    t.taskName = strdup("n");
    t.command = strdup("c");
    t.user = strdup("u");
    t.logfile = strdup("l");
    t.env = strdup("e");
    t.pid = 42;
    t.timeStarted = 1700000000;
    t.canceled = true;
    t.daysToKeep = 3;
    t.workflowName = strdup("wf");
    auto back = recordRoundTrip<TaskData>(OBJ_TASKDATA_ID, &t);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->pid, 42);
    EXPECT_EQ(back->timeStarted, 1700000000);
    EXPECT_TRUE(back->canceled);
    EXPECT_EQ(back->daysToKeep, 3);
    EXPECT_STREQ(back->workflowName, "wf");
    std::string text = takeText(back->toString(nullptr));
    // The number is followed by a comment, so this text is not strict JSON.
    EXPECT_NE(text.find("\"timeStarted\" : 1700000000 /*"), std::string::npos) << text;

    // Fields 17 to 19 absent.
    registerRecordXlators();
    Message m(1);
    m.writeObjectHeader(OBJ_TASKDATA_ID);
    for (int f = 1; f <= 6; f++) m.writeStringField(f, "s");
    m.writeBoolField(7, false);
    m.writeBoolField(8, false);
    m.writeInt32Field(9, 1);
    m.writeInt64Field(10, 1);
    m.writeInt64Field(11, 1);
    for (int f = 12; f <= 14; f++) m.writeInt32Field(f, 0);
    m.writeStringField(15, "e");
    m.writeStringField(16, nullptr);
    m.writeObjectTrailer();
    m.switchToRead();
    Translatable* r = nullptr;
    ASSERT_EQ(m.readObject(OBJ_TASKDATA_ID, &r), 0);
    std::unique_ptr<TaskData> old(static_cast<TaskData*>(r));
    EXPECT_FALSE(old->canceled);
    // A record without this field means 30 days, not the zero that an untouched integer might
    // suggest.
    EXPECT_EQ(old->daysToKeep, 30);
    EXPECT_EQ(old->workflowName, nullptr);
}

TEST(SmallRecords, UptimePromptsExpectsJavaAndAudit) {
    UptimeData u;
    u.intValue = 3;
    // 0.5 and -2 are exact in binary, so plain equality works without a tolerance.
    u.floatValue1 = 0.5f;
    u.floatValue3 = -2.0f;
    auto ub = recordRoundTrip<UptimeData>(OBJ_UPTIMEDATA_ID, &u);
    ASSERT_NE(ub, nullptr);
    EXPECT_EQ(ub->intValue, 3);
    EXPECT_EQ(ub->floatValue1, 0.5f);
    EXPECT_EQ(ub->floatValue3, -2.0f);
    EXPECT_NE(takeText(ub->toString(nullptr)).find("\"intValue\" : 3"), std::string::npos);

    UserPrompt p("var", "val");
    // Three slots for two strings: calloc leaves the last one null, and that null ends the list,
    // as no count is set.
    p.head->textList = (char**)calloc(3, sizeof(char*));
    p.head->textList[0] = strdup("one");
    p.head->textList[1] = strdup("two");
    auto pb = recordRoundTrip<UserPrompt>(OBJ_USERPROMPT_ID, &p);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(pb->head->kind, 1);
    EXPECT_STREQ(pb->head->textList[1], "two");
    UserPrompt copied(*pb);
    EXPECT_EQ(takeText(copied.toString(nullptr)), takeText(pb->toString(nullptr)));

    ExpectList l;
    l.append(new ExpectEntry("login:", "root", true));
    l.append(new ExpectEntry("secret-expect", "x", false));
    EXPECT_EQ(l.size(), 2);
    // Valid indexes are 0 and 1; the nearest ones outside on both sides answer null.
    EXPECT_EQ(l.get(-1), nullptr);
    EXPECT_EQ(l.get(2), nullptr);
    std::string first = takeText(l.get(0)->toString(nullptr));
    // The text shows send, isRegex and actual but leaves out expect, although expect does travel
    // through the codec, as the check on entry 1 shows.
    EXPECT_EQ(first, "{ \"send\" : \"root\", \"isRegex\" : true, \"actual\" : null }");
    EXPECT_EQ(takeText(l.toString(nullptr)), "[ " + first + ", " + takeText(l.get(1)->toString(nullptr)) + " ]");
    // The opening and closing brackets each bring their own blank, so an empty list prints two.
    EXPECT_EQ(takeText(ExpectList().toString(nullptr)), "[  ]");
    auto lb = recordRoundTrip<ExpectList>(OBJ_EXPECTLIST_ID, &l);
    ASSERT_NE(lb, nullptr);
    ASSERT_EQ(lb->size(), 2);
    EXPECT_STREQ(lb->get(1)->expect, "secret-expect");

    JavaObject empty(nullptr, 0);
    auto jb = recordRoundTrip<JavaObject>(OBJ_JAVAOBJECT_ID, &empty);
    ASSERT_NE(jb, nullptr);
    EXPECT_EQ(jb->length, 0u);

    AuditLogEntry a;
    a.text1 = strdup("who");
    a.value2 = 1LL << 35;
    a.array5 = new AnyArray();
    a.array5->append(new Any(1));
    a.object11 = new JavaObject("ab", 2);
    a.value15 = -1;
    auto ab = recordRoundTrip<AuditLogEntry>(OBJ_AUDITLOGENTRY_ID, &a);
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(ab->value2, 1LL << 35);
    EXPECT_EQ(ab->array5->size(), 1);
    // An array that was not set comes back as null, not as an empty array.
    EXPECT_EQ(ab->array6, nullptr);
    EXPECT_EQ(ab->object11->length, 2u);
    EXPECT_EQ(ab->value15, -1);
    EXPECT_FALSE(takeText(ab->toString(nullptr)).empty());
    AuditLogEntryPrototype proto;
    Any* res = nullptr;
    // The prototype knows no member called x and answers 21.
    EXPECT_EQ(proto.callMemberFn(nullptr, &res, nullptr, "x", nullptr), 21);
}

}  // namespace
