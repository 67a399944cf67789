/*
 * Builds events, sends them through recordRoundTrip or prints them with toString, and compares the
 * outcome with what went in. The copy test checks that nested objects are duplicated and not
 * shared. The last test writes a short record by hand and expects the reader to refuse it. Strings
 * from strdup and objects from new are handed to the event's fields, and the tests free none of
 * them afterwards.
 */
#include "directory/qibevent.h"

#include <gtest/gtest.h>

#include <string>

#include "directory/attributes.h"
#include "directory/principal.h"
#include "directory/records.h"
#include "directory/tests/records_fixture.h"

namespace {

TEST(QibEvent, AgentReadyRoundTrip) {
    QibEvent e("agent-ready");
    // The one-argument constructor makes a guid of its own, 36 characters long like a textual UUID
    // (32 hex digits and 4 hyphens).
    ASSERT_NE(e.guid, nullptr);
    EXPECT_EQ(strlen(e.guid), 36u);
    EXPECT_TRUE(e.important);
    auto back = recordRoundTrip<QibEvent>(OBJ_QIBEVENT_ID, &e);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->guid, e.guid);
    EXPECT_STREQ(back->eventClass, "agent-ready");
    EXPECT_TRUE(back->important);
    // Strings that were not set must come back as null, so a receiver can tell absent from empty.
    for (char* s : {back->domain, back->asset, back->workflowName, back->dirClass, back->description, back->assetId})
        EXPECT_EQ(s, nullptr);
    EXPECT_EQ(back->principal, nullptr);
    EXPECT_EQ(back->object, nullptr);
    EXPECT_EQ(back->attributes, nullptr);
}

TEST(QibEvent, FullRoundTripKeepsEveryField) {
    QibEvent e("dom", "Host", "reboot", "g-1", QE_FAILED, 20, "went wrong");
    e.asset = strdup("asset1");
    e.assetId = strdup("id-9");
    // This constructor leaves important true, so only false can show that the flag really
    // travelled.
    e.important = false;
    e.principal = new Principal("1`u,,g`", "dom", "sig", 4);
    e.variables = new UserPrompt("var", "value");
    e.attributes = new Attributes();
    e.attributes->setAttribute("k", "v");
    TaskData* td = new TaskData();
    td->taskId = strdup("t1");
    e.object = td;
    auto back = recordRoundTrip<QibEvent>(OBJ_QIBEVENT_ID, &e);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->eventClass, "lengthy-operation");
    EXPECT_STREQ(back->guid, "g-1");
    EXPECT_EQ(back->updateType, QE_FAILED);
    EXPECT_EQ(back->dirError, 20);
    EXPECT_STREQ(back->description, "went wrong");
    EXPECT_FALSE(back->important);
    EXPECT_STREQ(back->assetId, "id-9");
    ASSERT_NE(back->principal, nullptr);
    EXPECT_EQ(back->principal->session, 4);
    ASSERT_NE(back->variables, nullptr);
    EXPECT_STREQ(back->variables->head->value, "value");
    ASSERT_NE(back->attributes, nullptr);
    EXPECT_STREQ(back->attributes->getStringAttribute("k"), "v");
    ASSERT_NE(back->object, nullptr);
    // The nested object keeps its own type id on the way; that id is what makes the static_cast
    // below valid, since the cast itself checks nothing at run time.
    EXPECT_EQ(back->object->getObjectID(), OBJ_TASKDATA_ID);
    EXPECT_STREQ(static_cast<TaskData*>(back->object)->taskId, "t1");
}

TEST(QibEvent, JsonText) {
    QibEvent e("dom", "Host", "reboot", "g-1", QE_FAILED, 20, "boom");
    std::string json = takeText(e.toString(nullptr));
    EXPECT_NE(json.find("\"updateType\" : \"failed\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"dirError\" : 20"), std::string::npos);
    EXPECT_NE(json.find("\"important\" : 1"), std::string::npos);
    EXPECT_NE(json.find("\"description\" : \"boom\", \"dirError\" : 20, \"important\" : 1"), std::string::npos);
    // find returns positions, so this pins the order of the keys. A missing domain would give
    // npos, the largest value, and fail as well.
    EXPECT_LT(json.find("\"domain\""), json.find("\"guid\""));
    // Indexed by updateType: 0 prints empty quotes, and 5, one past canceled, prints unknown.
    const char* types[] = {"\"\"", "\"update\"", "\"complete\"", "\"failed\"", "\"canceled\"", "\"unknown\""};
    for (int t = 0; t <= 5; t++) {
        e.updateType = t;
        std::string j = takeText(e.toString(nullptr));
        EXPECT_NE(j.find(std::string("\"updateType\" : ") + types[t]), std::string::npos) << j;
    }
    e.principal = new Principal("1`u,loginpw,g`p@s/u,prodpw", "dom", "sig", 4);
    std::string withPrincipal = takeText(e.toString(nullptr));
    EXPECT_EQ(withPrincipal.find("prodpw"), std::string::npos);
    EXPECT_EQ(withPrincipal.find("loginpw"), std::string::npos);
    // The principal itself must still be printed; otherwise the two checks above would pass on
    // text that merely left it out.
    EXPECT_NE(withPrincipal.find("\"principal\" : {dom"), std::string::npos);
}

TEST(QibEvent, CopyIsDeepAndKeepsVariables) {
    QibEvent e("dom", nullptr, "workflow");
    e.principal = new Principal("1`u,,g`", "dom", "sig", 4);
    e.variables = new UserPrompt("v", "1");
    e.attributes = new Attributes();
    e.attributes->setAttribute("a", "b");
    TaskData* td = new TaskData();
    td->taskName = strdup("job");
    e.object = td;
    // Different pointers with equal contents prove a deep copy; a shared pointer would leave two
    // events holding one object.
    std::unique_ptr<QibEvent> c(new QibEvent(e));
    EXPECT_STREQ(c->guid, e.guid);
    ASSERT_NE(c->principal, nullptr);
    EXPECT_NE(c->principal, e.principal);
    EXPECT_STREQ(c->principal->name, e.principal->name);
    ASSERT_NE(c->variables, nullptr);
    EXPECT_NE(c->variables, e.variables);
    EXPECT_STREQ(c->variables->head->name, "v");
    ASSERT_NE(c->attributes, nullptr);
    EXPECT_STREQ(c->attributes->getStringAttribute("a"), "b");
    ASSERT_NE(c->object, nullptr);
    EXPECT_STREQ(static_cast<TaskData*>(c->object)->taskName, "job");
}

TEST(QibEvent, ReaderNeedsTheFirstFields) {
    registerRecordXlators();
    // The record ends after field 2. readObject must return a nonzero code and leave t null, so
    // the caller never gets a half-filled event.
    Message m(1);
    m.writeObjectHeader(OBJ_QIBEVENT_ID);
    m.writeStringField(1, "dom");
    m.writeStringField(2, "guid");
    m.writeObjectTrailer();
    m.switchToRead();
    Translatable* t = nullptr;
    EXPECT_NE(m.readObject(OBJ_QIBEVENT_ID, &t), 0);
    EXPECT_EQ(t, nullptr);
}

}  // namespace
