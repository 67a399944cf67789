// Directory objects, assets, endpoints, file I/O records, execute updates and future results:
// their copies, texts and codec round trips.
#include "directory/dirobject.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "directory/asset.h"
#include "directory/dir.h"
#include "directory/fileio.h"
#include "directory/future.h"
#include "directory/tests/dir_fixture.h"
#include "runtime/hooks.h"
#include "runtime/message.h"
#include "runtime/qibrane_os.h"
#include "zem/any.h"

namespace {

class DirObjectTest : public ::testing::Test {
protected:
    // The message code looks translators up by object id, so they must be registered before a test
    // writes or reads an object. gtest calls this before each TEST_F.
    void SetUp() override {
        registerDirBaseXlators();
        registerDirObjectXlators();
    }
};

template <class T>
std::unique_ptr<T> roundTrip(int id, const Translatable* obj) {
    return codecRoundTrip<T>(id, obj);
}

// Reads one object of type id from a message whose object body write() produced.
template <class T, class F>
std::unique_ptr<T> readHandMade(int id, F write) {
    // Frames hand-picked fields as an object, turns the same message round for reading and decodes
    // it, so a test can leave out or mistype fields that a real object would write. A refused body
    // gives NULL, which is what the callers check for.
    Message m(1);
    m.writeObjectHeader(id);
    write(m);
    m.writeObjectTrailer();
    m.switchToRead();
    Translatable* t = nullptr;
    if (m.readObject(id, &t) != 0) {
        delete t;
        return nullptr;
    }
    // The cast is not checked at run time, so id must be the one that belongs to T.
    return std::unique_ptr<T>(static_cast<T*>(t));
}

// Building a std::string from NULL is undefined, and some rows use NULL as a key or version.
std::string str(const char* s) { return s ? s : "(null)"; }

// Gives the 17 listed text fields different contents, text0 to text16 in table order, so that a
// field stored in the wrong place shows up. AssetFieldsAndText relies on this order: name is text0
// and host is text2. The caller owns the returned asset.
Asset* fullAsset() {
    Asset* a = new Asset();
    char** texts[] = {&a->name,        &a->description, &a->host,        &a->publicKey, &a->sysname,
                      &a->release,     &a->version,     &a->machine,     &a->distro,    &a->agentVersion,
                      &a->auth,        &a->archTag,     &a->extraText15, &a->id,        &a->extraText18,
                      &a->extraText19, &a->agentId};
    int i = 0;
    for (char** t : texts) *t = strdup(("text" + std::to_string(i++)).c_str());
    a->port = 14000;
    a->ftport = 14001;
    a->masq = true;
    a->extraFlag21 = true;
    return a;
}

}  // namespace

// ---------------------------------------------------------------- DirectoryObject

TEST_F(DirObjectTest, DirectoryObjectEqualityFollowsKeyAndValue) {
    // Equal rows use two separate Any objects, so values must be compared by content and not by
    // pointer. A value on one side only makes the objects differ, while two NULL keys without
    // values are equal.
    struct Row {
        const char* k1;
        Any* v1;
        const char* k2;
        Any* v2;
        bool equal;
    } rows[] = {
        {"Hhost", nullptr, "Hhost", nullptr, true},        {nullptr, nullptr, nullptr, nullptr, true},
        {"Hhost", nullptr, nullptr, nullptr, false},       {"Hhost", nullptr, "Hother", nullptr, false},
        {"Hhost", new Any(5), "Hhost", nullptr, false},    {"Hhost", new Any(5), "Hhost", new Any(5), true},
        {"Hhost", new Any(5), "Hhost", new Any(6), false}, {"Ddom", new Any("x"), "Ddom", new Any("x"), true},
    };
    for (const Row& r : rows) {
        DirectoryObject a(r.k1, r.v1);
        DirectoryObject b(r.k2, r.v2);
        EXPECT_EQ(r.equal, a == b) << str(r.k1) << " / " << str(r.k2);
        // The result must not depend on the operand order, unlike equality of DirNameEntry.
        EXPECT_EQ(r.equal, b == a) << str(r.k1) << " / " << str(r.k2);
    }
}

TEST_F(DirObjectTest, DirectoryObjectCopyIsDeepAndHashesKeyTimesValue) {
    DirectoryObject a("Hhost", new Any(7));
    DirectoryObject b(a);
    EXPECT_TRUE(a == b);
    EXPECT_NE(a.domainId, b.domainId);
    EXPECT_NE(a.objectId, b.objectId);
    // The key hash is multiplied by the value hash, which is 7 for the integer 7. Without a value
    // the key hash stands alone and is not multiplied by 0.
    EXPECT_EQ(getHashValue("Hhost") * 7, a.hashValue());
    DirectoryObject noValue("Hhost", nullptr);
    EXPECT_EQ(getHashValue("Hhost"), noValue.hashValue());
}

TEST_F(DirObjectTest, DirectoryObjectTravelsWithAndWithoutValue) {
    DirectoryObject with("E-web", new Any("____this"));
    auto r1 = roundTrip<DirectoryObject>(OBJ_DIRECTORYOBJECT_ID, &with);
    ASSERT_TRUE(r1);
    EXPECT_TRUE(*r1 == with);
    EXPECT_STREQ("____this", r1->objectId->getText());

    DirectoryObject without("Hhost", nullptr);
    auto r2 = roundTrip<DirectoryObject>(OBJ_DIRECTORYOBJECT_ID, &without);
    ASSERT_TRUE(r2);
    EXPECT_STREQ("Hhost", r2->domainId);
    EXPECT_EQ(nullptr, r2->objectId);

    // Only the key is written. A NULL value is fine when its field is present, as in the case
    // above, but a body that ends before that field is refused.
    auto missingValue = readHandMade<DirectoryObject>(OBJ_DIRECTORYOBJECT_ID,
                                                      [](Message& m) { m.writeStringField(1, "Hx"); });
    EXPECT_FALSE(missingValue);
}

// ---------------------------------------------------------------- Asset

TEST_F(DirObjectTest, AssetVersionsCompareByComponent) {
    // Each component after the prefix is added once the total so far has been multiplied by 100:
    // 2.1.3-rc1 gives (2 * 100 + 1) * 100 + 3 = 20103. The number of components therefore matters,
    // as 1.4 gives 104 but 1.4.0 gives 10400. An empty component counts as 0, so 1..2 gives 10002,
    // and letters after the digits are ignored. A NULL version, another prefix or Trunk with a
    // capital gives 10400, while trunk gives 999999.
    struct Row {
        const char* version;
        int expected;
    } rows[] = {
        {nullptr, 10400},        {"trunk", 999999},        {"release-1.0", 10400},
        {"qibrane-1.4", 104},    {"qibrane-1.4.0", 10400}, {"qibrane-2.1.3-rc1", 20103},
        {"qibrane-", 0},         {"qibrane-1.2b", 102},    {"qibrane-1.7.1", 10701},
        {"qibrane-1..2", 10002}, {"Trunk", 10400},
    };
    for (const Row& r : rows) {
        Asset a;
        a.agentVersion = r.version ? strdup(r.version) : nullptr;
        EXPECT_EQ(r.expected, a.getQibraneVersion()) << str(r.version);
    }
}

TEST_F(DirObjectTest, AssetCopiesAndTravelsWhole) {
    std::unique_ptr<Asset> a(fullAsset());
    Asset copy(*a);
    // Different pointers show that the copy has its own text and does not depend on the original
    // staying alive.
    EXPECT_NE(a->name, copy.name);
    EXPECT_STREQ(a->agentId, copy.agentId);

    auto r = roundTrip<Asset>(OBJ_ASSET_ID, a.get());
    ASSERT_TRUE(r);
    EXPECT_STREQ(a->name, r->name);
    EXPECT_STREQ(a->publicKey, r->publicKey);
    EXPECT_STREQ(a->agentVersion, r->agentVersion);
    EXPECT_STREQ(a->extraText15, r->extraText15);
    EXPECT_STREQ(a->id, r->id);
    EXPECT_STREQ(a->extraText18, r->extraText18);
    EXPECT_STREQ(a->extraText19, r->extraText19);
    EXPECT_STREQ(a->agentId, r->agentId);
    EXPECT_EQ(14000, r->port);
    EXPECT_EQ(14001, r->ftport);
    EXPECT_TRUE(r->masq);
    EXPECT_TRUE(r->extraFlag21);
}

// Fields after 5 are optional, so a shorter message still decodes. The texts carry their field
// number, which shows the mapping: field 6 is publicKey and field 12 is agentVersion. What did not
// come stays NULL, or false for masq.
TEST_F(DirObjectTest, AssetFromOlderAgentKeepsWhatCameAndLeavesTheRestEmpty) {
    // A message that ends after field 12.
    auto r = readHandMade<Asset>(OBJ_ASSET_ID, [](Message& m) {
        m.writeStringField(1, "web1");
        m.writeStringField(2, "d");
        m.writeStringField(3, "10.0.0.1");
        m.writeInt32Field(4, 14000);
        m.writeInt32Field(5, 14001);
        for (int f = 6; f <= 12; f++) m.writeStringField(f, ("f" + std::to_string(f)).c_str());
    });
    ASSERT_TRUE(r);
    EXPECT_STREQ("f12", r->agentVersion);
    EXPECT_STREQ("f6", r->publicKey);
    EXPECT_EQ(nullptr, r->auth);
    EXPECT_EQ(nullptr, r->archTag);
    EXPECT_EQ(nullptr, r->id);
    EXPECT_EQ(nullptr, r->agentId);
    EXPECT_FALSE(r->masq);

    // A gap ends its group only: 8 missing leaves 9 to 12 empty, while 13 and 17 still count.
    auto g = readHandMade<Asset>(OBJ_ASSET_ID, [](Message& m) {
        m.writeStringField(1, "n");
        m.writeStringField(2, "d");
        m.writeStringField(3, "h");
        m.writeInt32Field(4, 1);
        m.writeInt32Field(5, 2);
        m.writeStringField(6, "key");
        m.writeStringField(7, "Linux");
        m.writeStringField(9, "v9");
        m.writeStringField(13, "pam");
        m.writeBoolField(16, true);
        m.writeStringField(17, "asset-id");
    });
    ASSERT_TRUE(g);
    EXPECT_STREQ("Linux", g->sysname);
    EXPECT_EQ(nullptr, g->version);
    EXPECT_STREQ("pam", g->auth);
    EXPECT_TRUE(g->masq);
    EXPECT_STREQ("asset-id", g->id);

    // Fields 1 to 5 are required; a present field of the wrong kind is refused.
    EXPECT_FALSE(readHandMade<Asset>(OBJ_ASSET_ID, [](Message& m) {
        m.writeStringField(1, "n");
        m.writeStringField(2, "d");
        m.writeStringField(3, "h");
        m.writeInt32Field(4, 1);
    }));
    EXPECT_FALSE(readHandMade<Asset>(OBJ_ASSET_ID, [](Message& m) {
        m.writeStringField(1, "n");
        m.writeStringField(2, "d");
        m.writeStringField(3, "h");
        m.writeInt32Field(4, 1);
        m.writeInt32Field(5, 2);
        m.writeInt32Field(6, 3);
    }));
}

// Not every field can be read by name: asset gives name and hostname gives host, while port gives
// error 21, the same code that setField returns for name. A returned value belongs to the caller,
// who deletes it.
TEST_F(DirObjectTest, AssetFieldsAndText) {
    std::unique_ptr<Asset> a(fullAsset());
    Any* v = nullptr;
    ASSERT_EQ(0, a->getField(nullptr, &v, "asset"));
    EXPECT_STREQ("text0", v->getText());
    EXPECT_EQ(0x10007u, v->getTypeWord());
    delete v;
    ASSERT_EQ(0, a->getField(nullptr, &v, "hostname"));
    EXPECT_STREQ("text2", v->getText());
    delete v;
    EXPECT_EQ(21, a->getField(nullptr, &v, "port"));
    EXPECT_EQ(21, a->setField((const Principal*)nullptr, "name", new Any("x")));
    EXPECT_STREQ("Asset", a->getObjectType());

    // The text has no keys for host, publicKey or the extra fields. Unset texts print as a bare
    // null, numbers and flags without quotes.
    Asset small;
    small.id = strdup("a1");
    small.name = strdup("web");
    small.port = 80;
    small.masq = true;
    EXPECT_EQ(
        "{ \"id\" : \"a1\", \"name\" : \"web\", \"description\" : null, \"port\" : 80, \"ftport\" : 0, "
        "\"sysname\" : null, \"release\" : null, \"version\" : null, \"machine\" : null, \"distro\" : null, "
        "\"agentVersion\" : null, \"auth\" : null, \"archTag\" : null, \"masq\" : true, \"agentId\" : null }",
        takeText(small.toString(nullptr)));
}

TEST_F(DirObjectTest, StartUpRegistersTheAssetTranslatorThroughItsHook) {
    Directory::init();
    ASSERT_NE(nullptr, qib_hook_register_asset_xlator);
    // Removes the translator first, so that only the hook call below can put it back; otherwise
    // the check could pass on an earlier registration.
    MessageBase::registerObjectXlator(OBJ_ASSET_ID, nullptr);
    qib_hook_register_asset_xlator();
    EXPECT_EQ(&AssetXlator, MessageBase::findXlatorFn(OBJ_ASSET_ID));
}

// ---------------------------------------------------------------- Endpoint

TEST_F(DirObjectTest, EndpointTypeNames) {
    struct Row {
        int type;
        const char* name;
    } rows[] = {{1, "FTP"}, {2, nullptr}, {3, nullptr}, {4, "WEBSVC"},
                {5, "SSH"}, {6, nullptr}, {0, nullptr}};
    // EXPECT_STREQ takes two NULL pointers as equal, so types without a name need no separate
    // branch.
    for (const Row& r : rows) EXPECT_STREQ(r.name, Endpoint::endpointForType(r.type)) << r.type;
}

TEST_F(DirObjectTest, EndpointCopiesItsAttributesAndTravels) {
    Attributes* attrs = new Attributes();
    attrs->setAttribute("port", 22);
    Endpoint e("ep1", "ssh", 5, "shell", "asset1", attrs);
    // The endpoint keeps its own copy; the caller's map stays the caller's.
    ASSERT_NE(nullptr, e.attributes);
    EXPECT_NE(attrs, e.attributes);
    // The map is deleted before the endpoint's attributes are read again, so a shared pointer
    // would not go unnoticed.
    delete attrs;
    EXPECT_EQ(1, e.attributes->size());
    // Two methods differ only in the case of their last letter: getObjectID gives -1 and
    // getObjectId gives 4001.
    EXPECT_EQ(-1, e.getObjectID());
    EXPECT_EQ(4001, e.getObjectId());
    EXPECT_STREQ("Endpoint", e.getObjectType());

    auto r = roundTrip<Endpoint>(OBJ_ENDPOINT_ID, &e);
    ASSERT_TRUE(r);
    EXPECT_STREQ("ep1", r->id);
    EXPECT_STREQ("ssh", r->name);
    EXPECT_STREQ("shell", r->description);
    EXPECT_STREQ("asset1", r->asset);
    EXPECT_EQ(5, r->type);
    ASSERT_NE(nullptr, r->attributes);
    EXPECT_TRUE(*r->attributes == *e.attributes);

    Translatable* c = nullptr;
    ASSERT_EQ(0, e.clone(nullptr, &c));
    std::unique_ptr<Endpoint> clone(static_cast<Endpoint*>(c));
    EXPECT_STREQ("asset1", clone->asset);
    EXPECT_NE(e.attributes, clone->attributes);

    Endpoint bare(nullptr, "ftp", 1, nullptr, "a", nullptr);
    auto rb = roundTrip<Endpoint>(OBJ_ENDPOINT_ID, &bare);
    ASSERT_TRUE(rb);
    EXPECT_EQ(nullptr, rb->id);
    EXPECT_EQ(nullptr, rb->attributes);
    EXPECT_EQ(
        "{ \"id\" : null, \"name\" : \"ftp\", \"description\" : null, \"asset\" : \"a\", \"type\" : 1 }",
        takeText(bare.toString(nullptr)));
}

// The id travels last, as field 6, and may be missing. Field 5, the attributes, must be present
// even when the map is NULL, so the second body fails although its id is there.
TEST_F(DirObjectTest, EndpointWithoutIdFieldReadsAndWithoutAttributesFieldFails) {
    auto noId = readHandMade<Endpoint>(OBJ_ENDPOINT_ID, [](Message& m) {
        m.writeStringField(1, "n");
        m.writeStringField(2, "d");
        m.writeStringField(3, "a");
        m.writeInt32Field(4, 4);
        m.writeObjectField(5, OBJ_ATTRIBUTES_ID, nullptr);
    });
    ASSERT_TRUE(noId);
    EXPECT_EQ(nullptr, noId->id);
    EXPECT_EQ(4, noId->type);
    EXPECT_FALSE(readHandMade<Endpoint>(OBJ_ENDPOINT_ID, [](Message& m) {
        m.writeStringField(1, "n");
        m.writeStringField(2, "d");
        m.writeStringField(3, "a");
        m.writeInt32Field(4, 4);
        m.writeStringField(6, "id");
    }));
}

// ---------------------------------------------------------------- FileIo and ExecuteUpdate

TEST_F(DirObjectTest, FileIoTravelsDataAndErrors) {
    // The block has a zero byte in the middle, so all 5 bytes arrive only if the length is carried
    // along and the data is not handled as a C string.
    char* data = (char*)malloc(5);
    memcpy(data, "ab\0cd", 5);
    FileIo io(5000, 7, 5, data);
    io.code = 3;
    auto r = roundTrip<FileIo>(OBJ_FILEIO_ID, &io);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->kind);
    EXPECT_EQ(nullptr, r->name);
    EXPECT_EQ(5000, r->value1);
    EXPECT_EQ(7, r->value2);
    // The length is asserted first because memcmp below reads 5 bytes from the block.
    ASSERT_EQ(5, r->dataLength);
    EXPECT_EQ(0, memcmp("ab\0cd", r->data, 5));
    EXPECT_EQ(3, r->code);
    EXPECT_EQ(-1, io.getObjectID());

    FileIo err(15, "No such object");
    auto re = roundTrip<FileIo>(OBJ_FILEIO_ID, &err);
    ASSERT_TRUE(re);
    EXPECT_EQ(15, re->kind);
    EXPECT_STREQ("No such object", re->name);
    EXPECT_EQ(0, re->dataLength);

    // Field 5 is left out; the later field 6 does not make up for it and the record is refused.
    EXPECT_FALSE(readHandMade<FileIo>(OBJ_FILEIO_ID, [](Message& m) {
        m.writeInt32Field(1, 0);
        m.writeStringField(2, nullptr);
        m.writeInt64Field(3, 1);
        m.writeInt64Field(4, 2);
        m.writeInt32Field(6, 0);
    }));
}

TEST_F(DirObjectTest, ExecuteUpdateTravels) {
    ExecuteUpdate u(42, 0.5, "half way");
    auto r = roundTrip<ExecuteUpdate>(OBJ_EXECUTEUPDATE_ID, &u);
    ASSERT_TRUE(r);
    EXPECT_EQ(42, r->intValue);
    EXPECT_DOUBLE_EQ(0.5, r->doubleValue);
    EXPECT_STREQ("half way", r->text);
    // Field 2 is missing between the integer and the text, and the update is refused instead of
    // getting a default.
    EXPECT_FALSE(readHandMade<ExecuteUpdate>(OBJ_EXECUTEUPDATE_ID, [](Message& m) {
        m.writeInt32Field(1, 1);
        m.writeStringField(3, "x");
    }));
}

// ---------------------------------------------------------------- FutureResult

TEST_F(DirObjectTest, FutureResultIdsAreConsecutiveAndDecodedResultsGetFreshOnes) {
    // Ids come from a counter shared by the results, so b follows a directly as long as nothing
    // else creates one in between.
    FutureResult a(nullptr);
    FutureResult b(nullptr);
    EXPECT_EQ(a.id + 1, b.id);
    EXPECT_EQ(30, a.timeout);
    auto r = roundTrip<FutureResult>(OBJ_FUTURERESULT_ID, &a);
    ASSERT_TRUE(r);
    // A decoded result draws a new id instead of taking the sender's, so the two sides cannot be
    // matched by this id.
    EXPECT_GT(r->id, b.id);
    EXPECT_EQ(nullptr, r->listener);
    EXPECT_EQ(30, r->timeout);
}

TEST_F(DirObjectTest, FutureResultTravelsWithDataAndUserObjects) {
    FutureResult f(nullptr);
    f.value = new Any(99);
    f.errorCode = 20;
    f.complete = true;
    f.failed = true;
    f.errorText = strdup("refused");
    f.data = (char*)malloc(3);
    memcpy(f.data, "xyz", 3);
    f.dataLength = 3;
    f.userMessageKey = strdup("msg.key");
    // Room for three objects and a closing NULL, which calloc provides in the fourth slot. The
    // decoded array must end the same way, as checked at index 3 below.
    f.userObjects = (Any**)calloc(4, sizeof(Any*));
    f.userObjects[0] = new Any("one");
    f.userObjects[1] = new Any(2);
    f.userObjects[2] = new Any(3.5);

    auto r = roundTrip<FutureResult>(OBJ_FUTURERESULT_ID, &f);
    ASSERT_TRUE(r);
    EXPECT_NE(f.id, r->id);
    ASSERT_NE(nullptr, r->value);
    EXPECT_EQ(99, r->value->getInt32());
    EXPECT_EQ(20, r->errorCode);
    EXPECT_TRUE(r->complete);
    EXPECT_TRUE(r->failed);
    EXPECT_STREQ("refused", r->errorText);
    ASSERT_EQ(3, r->dataLength);
    EXPECT_EQ(0, memcmp("xyz", r->data, 3));
    EXPECT_STREQ("msg.key", r->userMessageKey);
    ASSERT_NE(nullptr, r->userObjects);
    EXPECT_STREQ("one", r->userObjects[0]->getText());
    EXPECT_EQ(2, r->userObjects[1]->getInt32());
    EXPECT_DOUBLE_EQ(3.5, r->userObjects[2]->getDouble());
    EXPECT_EQ(nullptr, r->userObjects[3]);

    FutureResult empty(nullptr);
    auto re = roundTrip<FutureResult>(OBJ_FUTURERESULT_ID, &empty);
    ASSERT_TRUE(re);
    EXPECT_EQ(nullptr, re->value);
    EXPECT_EQ(nullptr, re->data);
    EXPECT_EQ(nullptr, re->userObjects);
    EXPECT_FALSE(re->complete);
}

namespace {

// Writes fields 1 to 6, the part that the hand-made bodies below share. It stops before field 7,
// the data block, and field 20, the count of user objects, so that a row can leave them out or
// give them values that do not fit the rest.
void writeFutureHead(Message& m, int dataLength) {
    m.writeObjectField(1, OBJ_ANY_ID, nullptr);
    m.writeInt32Field(2, 0);
    m.writeBoolField(3, true);
    m.writeBoolField(4, false);
    m.writeStringField(5, nullptr);
    m.writeInt32Field(6, dataLength);
}

}  // namespace

TEST_F(DirObjectTest, FutureResultDecodingOfPeerCountsAndLengths) {
    // Without field 20 there are no user objects; a missing one among them stays NULL in its place.
    auto none = readHandMade<FutureResult>(OBJ_FUTURERESULT_ID, [](Message& m) { writeFutureHead(m, 0); });
    ASSERT_TRUE(none);
    EXPECT_EQ(nullptr, none->userObjects);

    Any last("last");
    // User object i travels in field 21 + i, so field 23 is index 2 of the three announced in
    // field 20. Indexes 0 and 1 stay NULL, which means that the first NULL need not be the end of
    // a decoded array; userObjectSlots gives the real length of 3.
    auto gap = readHandMade<FutureResult>(OBJ_FUTURERESULT_ID, [&](Message& m) {
        writeFutureHead(m, 0);
        m.writeInt32Field(20, 3);
        m.writeObjectField(23, OBJ_ANY_ID, &last);
    });
    ASSERT_TRUE(gap);
    ASSERT_NE(nullptr, gap->userObjects);
    EXPECT_EQ(nullptr, gap->userObjects[0]);
    EXPECT_EQ(nullptr, gap->userObjects[1]);
    ASSERT_NE(nullptr, gap->userObjects[2]);
    EXPECT_STREQ("last", gap->userObjects[2]->getText());
    EXPECT_EQ(3, gap->userObjectSlots());

    // Field numbers reach 255, so from field 21 on there is room for 255 - 21 + 1 = 235 objects;
    // 236 would need field 256. An accepted count needs none of its objects to be present. The
    // data length must match the size of field 7 exactly: 4 fails with no block or with 2 bytes,
    // and 2 passes with 2 bytes.
    struct Row {
        const char* what;
        int count;
        int dataLength;
        int bytes;  // -1: no field 7
        bool ok;
    } rows[] = {
        {"huge count", 0x7fffffff, 0, -1, false},
        {"negative count", -1, 0, -1, false},
        {"most objects fields can carry", 235, 0, -1, true},
        {"one more than fields can carry", 236, 0, -1, false},
        {"length without its block", 0, 4, -1, false},
        {"length unlike its block", 0, 4, 2, false},
        {"negative length", 0, -4, -1, false},
        {"length with its block", 0, 2, 2, true},
    };
    for (const Row& r : rows) {
        auto f = readHandMade<FutureResult>(OBJ_FUTURERESULT_ID, [&](Message& m) {
            writeFutureHead(m, r.dataLength);
            // Writes the first r.bytes bytes of the literal, so a row may ask for at most its 6
            // letters. A value of -1 leaves field 7 out, which is not the same as a block of 0
            // bytes.
            if (r.bytes >= 0) m.writeBytesField(7, (size_t)r.bytes, "abcdef");
            m.writeInt32Field(20, r.count);
        });
        EXPECT_EQ(r.ok, f != nullptr) << r.what;
    }
}
