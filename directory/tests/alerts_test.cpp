/*
 * Checks how an Alert changes, reports to its manager, and survives encoding and copying. An
 * AlertFactory binds the alerts it creates to a CountingManager, whose counters show which actions
 * reach it; alerts built directly, decoded or copied have no manager. One test writes an alert's
 * fields by hand to give the reader a false argument count, and the last checks the text a Rule
 * attaches.
 */
#include "directory/alerts.h"

#include <gtest/gtest.h>

#include <string>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/rules.h"
#include "directory/tests/records_fixture.h"
#include "zem/any.h"

namespace {

struct CountingManager : AlertManager {
    int updated = 0, destroyed = 0, events = 0;
    void alertDestroyed(Alert*) override { destroyed++; }
    void alertUpdated(Alert*) override { updated++; }
    void queueEvent(QibEvent*) override { events++; }
};

DirName* name(const char* text) {
    int err = 0;
    return DirName::createFromString(text, &err);
}

TEST(Alert, UpdatesCountGenerationsAndReplaceArguments) {
    CountingManager mgr;
    AlertFactory f;
    f.setAlertManager(&mgr);
    {
        std::unique_ptr<Alert> a(f.createAlert(name("/host:id=\"a\"")));
        EXPECT_EQ(a->generation, 0);
        EXPECT_FALSE(a->isEvent);
        EXPECT_EQ(a->createdBy, nullptr);
        a->update(2, 0, "1.1.1", new Any(1), new Any("x"), nullptr);
        // This form takes an explicit time; the updates without one stamp the current time, which
        // is why the later check expects more than 1000000000.
        a->update(2, 5, 1234L, "1.1.2", new Any(2), nullptr);
        EXPECT_EQ(a->time, 1234);
        Any* arr[] = {new Any(3), new Any(4), new Any(5), nullptr};
        a->updateWithArray(1, 7, "1.1.3", arr);
        EXPECT_EQ(a->generation, 3);
        EXPECT_EQ(a->level, 1);
        EXPECT_EQ(a->errorCode, 7);
        EXPECT_STREQ(a->id, "1.1.3");
        ASSERT_EQ(a->argCount(), 3);
        EXPECT_EQ(a->args[2]->getInt32(), 5);
        EXPECT_GT(a->time, 1000000000LL);
        EXPECT_EQ(mgr.updated, 3);
        // A NULL array clears the arguments yet still counts as an update, bringing mgr.updated to
        // 4.
        a->updateWithArray(1, 0, "1.1.4", nullptr);
        EXPECT_EQ(a->argCount(), 0);
    }
    EXPECT_EQ(mgr.destroyed, 1);
    delete f.createEvent(name("/host:id=\"a\""));
    EXPECT_EQ(mgr.destroyed, 1);  // events end silently
    // With no manager bound, update() must work without notifying, so the counter stays at 4.
    Alert unbound(nullptr, nullptr, false);
    unbound.update(2, 0, "x", nullptr);
    EXPECT_EQ(mgr.updated, 4);
}

TEST(Alert, RoundTripKeepsEverythingButTheManager) {
    CountingManager mgr;
    AlertFactory f;
    f.setAlertManager(&mgr);
    Alert* a = f.createAlert(name("/monitor:id=\"m\""), name("/host:id=\"h\""));
    // The fixed time 99 makes the decoded value and the JSON text predictable. Only this call
    // raises the generation; setting the exception, ACL and attribute leaves it at 1.
    a->update(2, 31, 99L, "1.2.3", new Any("first"), new Any(42LL), new Any(2.5), nullptr);
    a->setException("ex", "trace");
    Acl acl("A`owner`group``");
    a->setAcl(&acl);
    a->addAttribute("k", new Any("v"), 3);
    auto back = recordRoundTrip<Alert>(OBJ_ALERT_ID, a);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->alertManager, nullptr);
    EXPECT_STREQ(back->guid, a->guid);
    EXPECT_EQ(back->generation, 1);
    EXPECT_EQ(back->level, 2);
    EXPECT_EQ(back->errorCode, 31);
    EXPECT_EQ(back->time, 99);
    EXPECT_STREQ(back->id, "1.2.3");
    EXPECT_STREQ(back->exceptionMesg, "ex");
    EXPECT_STREQ(back->exceptionTrace, "trace");
    EXPECT_STREQ(back->acl->text, "A`owner`group``");
    EXPECT_EQ(takeText(back->createdBy->toString(nullptr)), takeText(a->createdBy->toString(nullptr)));
    EXPECT_EQ(takeText(back->createdAbout->toString(nullptr)), takeText(a->createdAbout->toString(nullptr)));
    EXPECT_EQ(back->attributes->getDisplayHint("k"), 3);
    ASSERT_EQ(back->argCount(), 3);
    EXPECT_STREQ(back->args[0]->getText(), "first");
    EXPECT_EQ(back->args[1]->getInt64(), 42);
    EXPECT_EQ(back->args[2]->getDouble(), 2.5);

    // Copying duplicates the arguments, so the copy stays valid after a is deleted. Neither it nor
    // back has a manager, so only a's end is counted.
    std::unique_ptr<Alert> copy(new Alert(*a));
    EXPECT_EQ(copy->alertManager, nullptr);
    EXPECT_EQ(copy->argCount(), 3);
    EXPECT_NE(copy->args[0], a->args[0]);
    EXPECT_STREQ(copy->acl->text, a->acl->text);
    delete a;
    EXPECT_EQ(mgr.destroyed, 1);

    std::string json = takeText(back->toString(nullptr));
    EXPECT_NE(json.find("\"generation\" : 1"), std::string::npos) << json;
    EXPECT_NE(json.find("\"time\" : 99"), std::string::npos);
    EXPECT_EQ(json.find("first"), std::string::npos);  // arguments are not printed
}

TEST(Alert, ReaderRefusesForgedArgumentCounts) {
    registerRecordXlators();
    // The other fields are well formed, so the count alone causes the refusal: negative, one more
    // than the single argument present, or far too large. The reader must also leave no partial
    // object in t.
    for (int count : {-1, 2, 100000}) {
        Message m(1);
        m.writeObjectHeader(OBJ_ALERT_ID);
        m.writeBoolField(1, false);
        m.writeObjectField(2, OBJ_DIRNAME_ID, nullptr);
        m.writeObjectField(3, OBJ_DIRNAME_ID, nullptr);
        m.writeStringField(4, "g");
        for (int f = 5; f <= 8; f++) m.writeInt32Field(f, 0);
        for (int f = 9; f <= 11; f++) m.writeStringField(f, "s");
        m.writeObjectField(12, OBJ_ACL_ID, nullptr);
        m.writeObjectField(13, OBJ_ATTRIBUTES_ID, nullptr);
        m.writeInt32Field(14, count);
        Any one(1);
        m.writeObjectField(15, OBJ_ANY_ID, &one);  // only one argument follows
        m.writeObjectTrailer();
        m.switchToRead();
        Translatable* t = nullptr;
        EXPECT_NE(m.readObject(OBJ_ALERT_ID, &t), 0) << count;
        EXPECT_EQ(t, nullptr);
    }
}

TEST(Alert, RuleAttachesItsName) {
    Rule r;
    r.name = strdup("cpu");
    // "cpu", a comma and 100 characters make 104, more than the attribute holds; it is cut to 87,
    // keeping 83 of the id.
    r.id = strdup(std::string(100, 'i').c_str());
    Alert a(nullptr, nullptr, true);
    r.attach(&a);
    const char* v = a.attributes->getStringAttribute("rule-set");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(strlen(v), 87u);
    EXPECT_EQ(std::string(v).substr(0, 5), "cpu,i");
}

}  // namespace
