// Directory protocol: exact bytes of every message family, the names and both request-id rules, and
// the readers over good and damaged messages.
#include "directory/dirprotocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "runtime/message.h"
#include "runtime/tests/log_capture.h"
#include "zem/any.h"

namespace {

// Elements are unsigned so that a byte such as 0xF5 stays positive; hex() shifts it right by four
// and uses the result as an index from 0 to 15.
typedef std::vector<unsigned char> Bytes;

// Tag 2, then the value in four bytes, high byte first, whatever the byte order of the host.
// I32(12) is 02 00 00 00 0c.
Bytes I32(int v) {
    return {2, (unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
}
// Tag 3, then eight bytes. The shift runs from 56 down to 0 in steps of 8, so the highest byte
// goes out first: 0x0102030405060708 becomes 03 01 02 03 04 05 06 07 08.
Bytes I64(long long v) {
    Bytes b{3};
    for (int s = 56; s >= 0; s -= 8) b.push_back((unsigned char)(v >> s));
    return b;
}
// The tag, the length as four bytes high first, then the bytes; made at full size in one go.
Bytes tagged(unsigned char tag, const std::string& s) {
    // Five bytes come before the text: one for the tag and four for the length.
    Bytes b(5 + s.size());
    // I32 is borrowed for its high-first order, and its own tag is left behind by copying from
    // begin() + 1. With tag 14, "ab" becomes 0e 00 00 00 02 61 62.
    Bytes len = I32((int)s.size());
    b[0] = tag;
    std::copy(len.begin() + 1, len.end(), b.begin() + 1);
    std::copy(s.begin(), s.end(), b.begin() + 5);
    return b;
}
// Text and raw blocks share one layout and differ only in the tag, so a writer that picks the
// wrong kind shows up as a single differing byte.
Bytes STR(const std::string& s) { return tagged(6, s); }
Bytes BYTES(const std::string& s) { return tagged(14, s); }
Bytes BOOL(bool v) { return {1, (unsigned char)(v ? 1 : 0)}; }
// A null object is this one byte, with no class number, length or end mark after it.
const Bytes NULLOBJ{8};
// A null string has its own tag and no length, which keeps it apart from an empty string, 06 00 00
// 00 00.
const Bytes NULLSTR{7};
// A DirectoryObject with a key and no value: object 1013, field 1 the key, field 2 a null object.
Bytes DOBJ(const std::string& key) {
    // The class number 1013 is 0x03F5, written in four bytes after the tag 9. An 11 comes before
    // each field number.
    Bytes b{9, 0, 0, 0x03, 0xF5, 11, 1};
    Bytes s = STR(key);
    b.insert(b.end(), s.begin(), s.end());
    // Field 2 holds the null object 8, and the final 10 ends the object. For the key "H" the whole
    // is 7 + 6 + 4 = 17 bytes.
    b.insert(b.end(), {11, 2, 8, 10});
    return b;
}
// Joins the parts in the order given, which is the order of the items on the wire. The bytes are
// copied, so temporaries may be listed directly in the braces.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The framed record of m: code 3, payload length, type, payload.
Bytes frame(Message* m) {
    // The framed record may be spread over a chain of buffers, so they are walked in order and
    // only the used part of each is taken. The result is a copy that outlives the message, and
    // deleting the message remains the caller's job.
    Bytes out;
    for (MesgBuffer* b = m->frameForSend(); b; b = b->next) out.insert(out.end(), b->data, b->data + b->used);
    return out;
}

// Two digits and a space for each byte, so a failed comparison prints a readable dump instead of a
// vector of numbers. 0xF5 gives "f5 ".
std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
        s += ' ';
    }
    return s;
}

// Turns a built message into one that reads like a received one.
std::unique_ptr<Message> received(Message* built) {
    // Takes over the built message and deletes it, so callers pass a fresh one and must not touch
    // it afterwards. Framing has to come first, because the bytes are taken from the message
    // itself.
    Bytes f = frame(built);
    // Saved before the delete, since the type is needed again for the new message.
    int type = built->type;
    delete built;
    // The first nine bytes are the frame header: one for the code, four for the length and four
    // for the type. Only the payload goes in, so the type has to be set by hand on the next line.
    std::unique_ptr<Message> m(new Message((const char*)f.data() + 9, f.size() - 9));
    m->type = type;
    return m;
}

class DirProtocolTest : public ::testing::Test {
protected:
    // Runs before each test, so no test relies on an earlier one having registered the
    // translators. It also means that registration is repeated within one process and has to bear
    // that.
    void SetUp() override { DirProtocol::registerXlators(); }
};

// One expected message. The type is the number on the wire, so a proxied request is listed with
// its raised number, and the payload leaves out the nine header bytes, which the loop adds.
struct GoldenRow {
    const char* what;
    std::function<Message*()> build;
    int type;
    Bytes payload;
};

// Compares whole frames byte for byte. A request built with a proxy target gets 10000 added to its
// type and the target string put before the request id: resolve is 1 without a target and 10001
// with "a1". A null target leaves both the type and the payload plain.
TEST_F(DirProtocolTest, EveryMessageFamilyHasItsExactBytes) {
    // The builders capture by reference and run only in the loop at the end, so host and pem must
    // live until that loop is done.
    DirectoryObject host("H", nullptr);
    const char* pem = "PEM";
    std::vector<GoldenRow> rows = {
        // requests, with and without the proxied form
        {"resolve", [&] { return DirProtocol::resolve(nullptr, 7, nullptr, &host, nullptr); }, 1,
         cat({I64(7), NULLOBJ, DOBJ("H"), NULLOBJ})},
        {"proxied resolve", [&] { return DirProtocol::resolve("a1", 7, nullptr, &host, nullptr); }, 10001,
         cat({STR("a1"), I64(7), NULLOBJ, DOBJ("H"), NULLOBJ})},
        {"search", [&] { return DirProtocol::search(M_SEARCH, nullptr, 9, nullptr, &host, nullptr, "a, b"); },
         2, cat({I64(9), NULLOBJ, DOBJ("H"), NULLOBJ, STR("a, b")})},
        {"search without list",
         [&] { return DirProtocol::search(M_SEARCH_NO_PARTIAL, "x", 9, nullptr, nullptr, nullptr, nullptr); },
         10082, cat({STR("x"), I64(9), NULLOBJ, NULLOBJ, NULLOBJ, NULLSTR})},
        {"execute", [&] { return DirProtocol::execute(nullptr, 3, nullptr, &host, "restart", nullptr); }, 6,
         cat({I64(3), NULLOBJ, DOBJ("H"), STR("restart"), I32(0)})},
        {"get attributes",
         [&] { return DirProtocol::objectRequest(M_GET_ATTRIBUTES, nullptr, 4, nullptr, &host); }, 8,
         cat({I64(4), NULLOBJ, DOBJ("H")})},
        {"list proxied", [&] { return DirProtocol::objectRequest(M_LIST, "g", 4, nullptr, nullptr); }, 10027,
         cat({STR("g"), I64(4), NULLOBJ, NULLOBJ})},
        {"open listener2",
         [&] { return DirProtocol::openListener(M_OPEN_LISTENER2, nullptr, 5, nullptr, &host, nullptr); },
         224, cat({I64(5), NULLOBJ, DOBJ("H"), I32(5), NULLOBJ})},
        {"partial ok", [&] { return DirProtocol::searchPartialOk(nullptr, 0x0102030405060708LL); }, 44,
         I64(0x0102030405060708LL)},
        {"write data", [&] { return DirProtocol::writeRemoteFileData(12, true, "ab", 2); }, 22,
         cat({I32(12), BOOL(true), BYTES("ab")})},
        // alert synchronisation and managed traffic
        {"server sync", [&] { return DirProtocol::initiateServerSync(nullptr, "dom", "a1"); }, 31,
         cat({STR("dom"), STR("a1")})},
        {"viewer sync", [&] { return DirProtocol::initiateViewerSync(nullptr, nullptr); }, 32, NULLOBJ},
        {"domain attributes request", [&] { return DirProtocol::domainAttributesRequest(); }, 40, I32(0)},
        {"remove rule set", [&] { return DirProtocol::removeRuleSet("d", "a", "c", "i"); }, 42,
         cat({STR("d"), STR("a"), STR("c"), STR("i")})},
        {"update rule sets", [&] { return DirProtocol::updateRuleSets(nullptr, "d", "a", 0, nullptr); }, 41,
         cat({STR("d"), STR("a"), I32(0)})},
        {"unmanaged", [&] { return DirProtocol::notifyUnmanaged("p", "d", "a"); }, 10046,
         cat({STR("p"), STR("d"), STR("a")})},
        {"event ack", [&] { return DirProtocol::ack(M_EVENT_ACK, "d", "a", "g"); }, 49,
         cat({STR("d"), STR("a"), STR("g")})},
        {"ci ack", [&] { return DirProtocol::ack(M_CI_ACK, "d", "a", "g"); }, 51,
         cat({STR("d"), STR("a"), STR("g")})},
        {"start mark", [&] { return DirProtocol::alertSyncMark(M_MARK_START_ALERT_SYNC); }, 33, I32(0)},
        {"alert clear", [&] { return DirProtocol::alertClear("id1"); }, 36, STR("id1")},
        // replies
        {"empty search reply", [&] { return DirProtocol::searchReply(11, nullptr); }, 3,
         cat({I64(11), BOOL(false)})},
        {"resolve reply", [&] { return DirProtocol::resolveReply(11, &host); }, 4, cat({I64(11), DOBJ("H")})},
        {"error reply", [&] { return DirProtocol::errorReply(M_ERROR_REPLY, 11, 14); }, 5,
         cat({I64(11), I32(14)})},
        {"exec error reply", [&] { return DirProtocol::errorReply(M_EXEC_ERROR_REPLY, 11, 13); }, 29,
         cat({I64(11), I32(13)})},
        {"acl reply has the request type", [&] { return DirProtocol::aclReply(11, nullptr); }, 23,
         cat({I64(11), NULLOBJ})},
        {"open listener reply", [&] { return DirProtocol::openListenerReply(11); }, 26, I64(11)},
        {"read reply", [&] { return DirProtocol::readRemoteFileReply(11, 4096); }, 11,
         cat({I64(11), I64(4096)})},
        {"read data", [&] { return DirProtocol::readRemoteFileData(11, 5000, "xyz", 3); }, 12,
         cat({I64(11), I64(5000), BYTES("xyz")})},
        {"write reply", [&] { return DirProtocol::writeRemoteFileReply(11, 77); }, 21,
         cat({I64(11), I32(77)})},
        {"deletion report", [&] { return DirProtocol::listenerUpdate(5, 2, nullptr, nullptr, nullptr); }, 25,
         cat({I64(0), I32(5), I32(2), NULLOBJ, NULLOBJ, NULLOBJ})},
        {"batch report", [&] { return DirProtocol::listenerUpdate2(5, 1, 1, nullptr, nullptr, nullptr); },
         225, cat({I64(0), I32(5), I32(1), I32(1), NULLOBJ, NULLOBJ, NULLOBJ})},
        // the server's own requests and the client's answers
        {"security object request", [&] { return DirProtocol::getSecurityObject(8, 1, "svc", "bob"); }, 60,
         cat({I64(8), I32(1), STR("svc"), STR("bob")})},
        {"security object reply", [&] { return DirProtocol::securityObjectReply(8, nullptr); }, 61,
         cat({I64(8), I32(0), NULLOBJ})},
        {"verify cert", [&] { return DirProtocol::verifyCert(8, pem, 3); }, 62, cat({I64(8), BYTES("PEM")})},
        {"verify cert reply", [&] { return DirProtocol::verifyCertReply(8, 1); }, 63, cat({I64(8), I32(1)})},
        // the call-home's proof of the domain key: the agent's value and the server's signature
        {"value to sign", [&] { return DirProtocol::proveDomain(M_PROVE_DOMAIN, "VAL", 3); }, 84,
         cat({I64(0), BYTES("VAL")})},
        {"signature", [&] { return DirProtocol::proveDomain(M_PROVE_DOMAIN_REPLY, "SIG", 3); }, 85,
         cat({I64(0), BYTES("SIG")})},
    };
    for (auto& r : rows) {
        Message* m = r.build();
        Bytes got = frame(m);
        // Builds the header by hand, independently of the code under test. The length counts the
        // payload alone, not the type. The reply to verify cert has 9 + 5 = 14 payload bytes and
        // type 63, so its frame starts 03 00 00 00 0e 00 00 00 3f.
        Bytes want = cat({{3},
                          {(unsigned char)(r.payload.size() >> 24), (unsigned char)(r.payload.size() >> 16),
                           (unsigned char)(r.payload.size() >> 8), (unsigned char)r.payload.size()},
                          {(unsigned char)(r.type >> 24), (unsigned char)(r.type >> 16),
                           (unsigned char)(r.type >> 8), (unsigned char)r.type},
                          r.payload});
        // A mismatch is recorded without leaving the loop, so the remaining rows are still
        // compared and the message is still deleted.
        EXPECT_EQ(hex(want), hex(got)) << r.what;
        delete m;
    }
}

TEST_F(DirProtocolTest, SearchRepliesCarryEntriesAttributesAndAcls) {
    DirectoryEnumeration e;
    // The null between the entry and the ACL is the attribute map, which must come back as null
    // and not as an empty map.
    e.append(new DirNameEntry("file", "name", "a"), nullptr, new Acl("u:r"));
    Message* m = DirProtocol::searchReply(4, &e);
    Bytes f = frame(m);
    delete m;
    // One entry: bool true, the entry object, a null attribute map, the ACL object; then bool false.
    ASSERT_GE(f.size(), 9u + 9 + 2);
    // Skips the nine header bytes and compares the next eleven: nine for the tagged 64-bit id and
    // two for the bool that announces an entry.
    EXPECT_EQ(hex(cat({I64(4), BOOL(true)})), hex(Bytes(f.begin() + 9, f.begin() + 9 + 11)));
    // The list carries no count. A true stands before an entry and a false closes the list, so the
    // last two bytes must be that closing bool.
    EXPECT_EQ(hex(BOOL(false)), hex(Bytes(f.end() - 2, f.end())));

    DirItems it;
    // The same enumeration is sent a second time, so building a reply must leave its entries in
    // place. The received message is a temporary that is gone after this statement, while the
    // checks below still use what was read from it.
    ASSERT_EQ(0, DirProtocol::read(received(DirProtocol::searchReply(4, &e)).get(), DIR_CLIENT_SIDE, it));
    EXPECT_EQ(4, it.requestId);
    // Stops the test on a wrong count, because the lines below dereference the head of the list.
    ASSERT_EQ(1, it.results->getCount());
    EXPECT_STREQ("file", it.results->getHead()->entry->className);
    EXPECT_EQ(nullptr, it.results->getHead()->attributes);
    EXPECT_STREQ("u:r", it.results->getHead()->acl->getText());
}

// Chunks of a streamed search: sizes and complete flags for results around the chunk size.
TEST_F(DirProtocolTest, PartialRepliesSplitAtOneHundredAndFlagTheLastChunk) {
    // Each pair gives the number of entries in a chunk and whether it is flagged as the last. A
    // full chunk of 100 is never the last one, even when nothing remains: 100 entries give a chunk
    // of 100 and then an empty, complete one. An empty result still yields one complete chunk, so
    // the receiver gets an end mark.
    struct Row {
        int entries;
        std::vector<std::pair<int, bool>> chunks;
    } rows[] = {
        {26, {{26, true}}},
        {99, {{99, true}}},
        {100, {{100, false}, {0, true}}},
        {250, {{100, false}, {100, false}, {50, true}}},
        {0, {{0, true}}},
    };
    for (auto& r : rows) {
        DirectoryEnumeration e;
        for (int i = 0; i < r.entries; i++) e.append(new DirNameEntry("c"), new Attributes(), nullptr);
        int from = 0;
        for (auto& want : r.chunks) {
            // Both outputs start at values that are wrong for a final chunk, so a call that fails
            // to set them is noticed.
            int next = -1;
            bool complete = false;
            std::unique_ptr<Message> m =
                received(DirProtocol::searchPartialReply(9, &e, from, &next, &complete));
            EXPECT_EQ(want.second, complete) << r.entries << " from " << from;
            DirItems it;
            ASSERT_EQ(0, DirProtocol::read(m.get(), DIR_CLIENT_SIDE, it)) << r.entries;
            EXPECT_EQ(want.first, it.results->getCount()) << r.entries << " from " << from;
            // The flag is checked twice: above as reported to the sender, here as read back from
            // the message. The two must agree for sender and receiver to stop at the same chunk.
            EXPECT_EQ(want.second, it.complete);
            // The next start is an index into the whole result, not a count within the chunk. With
            // 250 entries the calls start at 0, 100 and 200, and the last one reports 250.
            EXPECT_EQ(from + want.first, next);
            from = next;
        }
    }
}

// Runs over every number from 0 to 300, gaps included, so a name added to or dropped from the
// table has to be matched by a change to this set.
TEST_F(DirProtocolTest, NamesCoverTheTableAndEverythingElseIsBad) {
    std::set<int> named = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 20, 21, 22, 23, 24,  25, 26,
                           27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 40, 41, 42, 43, 44, 45,  46, 47,
                           48, 49, 50, 51, 52, 54, 60, 61, 62, 63, 80, 81, 82, 83, 84, 85, 224, 225};
    for (int t = 0; t <= 300; t++) {
        // A new capture for each number, so a line logged for an earlier one cannot satisfy or
        // spoil the check for this one.
        LogCapture cap;
        const char* n = DirProtocol::name(t);
        if (named.count(t)) {
            EXPECT_STRNE("BAD-MESSAGE-ID", n) << t;
            EXPECT_EQ(std::string::npos, cap.text().find("Bad message id")) << t;
        } else {
            EXPECT_STREQ("BAD-MESSAGE-ID", n) << t;
            EXPECT_NE(std::string::npos, cap.text().find("Bad message id: " + std::to_string(t))) << t;
        }
    }
    // The loop only shows that a number has some name; these lines pin a few exact ones. Numbers
    // 63 and 83 share a name, so a name does not always lead back to a single type.
    EXPECT_STREQ("M_VERIFY_CERT_REPLY", DirProtocol::name(83));
    EXPECT_STREQ("M_VERIFY_CERT_REPLY", DirProtocol::name(63));
    EXPECT_STREQ("M_SEARCH_PARTIAL_REPLY_OK", DirProtocol::name(44));
    EXPECT_STREQ("M_LISTENER_UPDATE2", DirProtocol::name(225));
    EXPECT_STREQ("M_RESOLVE", DirProtocol::name(1));
    EXPECT_STREQ("M_PROVE_DOMAIN", DirProtocol::name(84));
    EXPECT_STREQ("M_PROVE_DOMAIN_REPLY", DirProtocol::name(85));
}

// Both rules are lists of exceptions: any number not listed is taken to start with a request id,
// unknown ones included, so 0 yields true at both ends. The lists differ because each end receives
// different messages; only 40 and 45 are in both. Type 22, for example, starts with a plain 32-bit
// value and not with an id, as its expected bytes above show.
TEST_F(DirProtocolTest, RequestIdRulesOfBothEndsOverZeroToThreeHundred) {
    std::set<int> serverNone = {22, 31, 32, 40, 41, 42, 45, 46, 49, 51};
    std::set<int> clientNone = {33, 34, 35, 36, 40, 45, 48, 50};
    for (int t = 0; t <= 300; t++) {
        EXPECT_EQ(!serverNone.count(t), DirProtocol::serverReadsRequestId(t)) << t;
        EXPECT_EQ(!clientNone.count(t), DirProtocol::clientReadsRequestId(t)) << t;
    }
}

TEST_F(DirProtocolTest, ServerReadsProxiedRequestsWithTheirTargetFirst) {
    DirectoryObject host("H", nullptr);
    DirNameEntry pattern("file");
    DirItems it;
    ASSERT_EQ(0, DirProtocol::read(received(DirProtocol::search(M_SEARCH_NO_PARTIAL, "agent-7", 42, nullptr,
                                                                &host, &pattern, "a"))
                                       .get(),
                                   DIR_SERVER_SIDE, it));
    // The wire carries 10082, but the reader reports the plain type and hands over the target
    // separately, so later code can treat proxied and direct requests alike.
    EXPECT_EQ(M_SEARCH_NO_PARTIAL, it.type);
    EXPECT_STREQ("agent-7", it.proxyTarget);
    EXPECT_EQ(42, it.requestId);
    EXPECT_STREQ("H", it.object->domainId);
    EXPECT_STREQ("file", it.entry->className);
    EXPECT_STREQ("a", it.attrList);

    // A proxied type whose target is not a string gets no answer.
    Message* bad = new Message(10002);
    // Puts a 64-bit number where the target string belongs.
    bad->writeInt64(1);
    DirItems none;
    // The result is -1 and not the 14 of a damaged message, which lets a caller tell a request
    // that gets no answer from one that is reported as a protocol error.
    EXPECT_EQ(-1, DirProtocol::readHeader(received(bad).get(), DIR_SERVER_SIDE, none));
}

TEST_F(DirProtocolTest, RequestsRoundTrip) {
    DirectoryObject host("H", nullptr);
    DirNameEntry pattern("file", "name", "x");
    // The list ends at the null pointer; no count is passed to execute.
    Any* args[] = {new Any(3), new Any("two"), nullptr};
    {
        DirItems it;
        ASSERT_EQ(
            0, DirProtocol::read(received(DirProtocol::execute(nullptr, 5, nullptr, &host, "op", args)).get(),
                                 DIR_SERVER_SIDE, it));
        EXPECT_STREQ("op", it.operation);
        // The count leaves out the closing null, and the array read back has its own null at index
        // 2, so it can be walked in the same way as the one sent.
        ASSERT_EQ(2, it.nargs);
        EXPECT_EQ(nullptr, it.args[2]);
    }
    {
        DirItems it;
        ASSERT_EQ(0, DirProtocol::read(received(DirProtocol::openListener(M_OPEN_LISTENER, nullptr, 17,
                                                                          nullptr, &host, &pattern))
                                           .get(),
                                       DIR_SERVER_SIDE, it));
        // The single number 17 is sent twice, first as the request id and again as a 32-bit
        // listener id after the object, and both must come back.
        EXPECT_EQ(17, it.requestId);
        EXPECT_EQ(17, it.listenerId);
        EXPECT_STREQ("file", it.entry->className);
    }
    {
        DirItems it;
        ASSERT_EQ(0, DirProtocol::read(received(DirProtocol::writeRemoteFileData(3, false, "abc", 3)).get(),
                                       DIR_SERVER_SIDE, it));
        // Type 22 is one of the exceptions on the server side, so the first item, 3, must land in
        // code and not be taken for a request id.
        EXPECT_FALSE(it.hasRequestId);
        EXPECT_EQ(3, it.code);
        EXPECT_EQ(std::string("abc"), std::string(it.data, it.dataLength));
    }
    {
        // Certificate and key arrive as two separate blocks (no request id on the helper pipe); an
        // empty key stays empty, and a message cut inside the key is a protocol error.
        for (const char* key : {"KEY", ""}) {
            std::unique_ptr<Message> m = received(DirProtocol::setSecData("CERT", 4, key, strlen(key)));
            DirItems it;
            // readFromClient is called directly, without the header step, so the type that selects
            // the layout has to be set beforehand.
            it.type = M_SET_SECDATA;
            ASSERT_EQ(0, DirProtocol::readFromClient(m.get(), it));
            EXPECT_EQ(std::string("CERT"), std::string(it.data, it.dataLength));
            // An empty key may come back as a null pointer, which std::string must not be given,
            // hence the fallback to an empty text.
            EXPECT_EQ(std::string(key), std::string(it.data2 ? it.data2 : "", it.data2Length));
        }
        Message* whole = DirProtocol::setSecData("C", 1, "KEY", 3);
        Bytes f = frame(whole);
        delete whole;
        // Nine bytes of header are skipped and two are dropped from the end. The key block still
        // announces three bytes but holds only the K.
        Message cut((const char*)f.data() + 9, f.size() - 9 - 2);
        DirItems it;
        it.type = M_SET_SECDATA;
        EXPECT_EQ(14, DirProtocol::readFromClient(&cut, it));
    }
    {
        // The value reaches the server side of the call-home, the signature the agent's.
        DirItems value, sig;
        // The two directions are read by opposite ends: type 84 on the client side, type 85 on the
        // server side. Both carry a request id of 0 ahead of the block, in line with neither
        // number being an exception in the id rules.
        ASSERT_EQ(0, DirProtocol::read(received(DirProtocol::proveDomain(M_PROVE_DOMAIN, "VAL", 3)).get(),
                                       DIR_CLIENT_SIDE, value));
        EXPECT_EQ(std::string("VAL"), std::string(value.data, value.dataLength));
        ASSERT_EQ(0,
                  DirProtocol::read(received(DirProtocol::proveDomain(M_PROVE_DOMAIN_REPLY, "SIG", 3)).get(),
                                    DIR_SERVER_SIDE, sig));
        EXPECT_EQ(std::string("SIG"), std::string(sig.data, sig.dataLength));
    }
    // The arguments still belong to the test after execute has written them, so they are freed
    // here, up to the closing null.
    for (Any** a = args; *a; a++) delete *a;
}

TEST_F(DirProtocolTest, ListenerReportsRoundTripWithANullAclForDeletions) {
    DirNameEntry e1("file", "name", "a");
    DirNameEntry e2("file", "name", "b");
    Attributes a;
    a.setAttribute("size", "10");
    DirItems one;
    ASSERT_EQ(0, DirProtocol::read(received(DirProtocol::listenerUpdate(3, 2, &e1, &a, nullptr)).get(),
                                   DIR_CLIENT_SIDE, one));
    // A report answers no particular request, so its request id is 0 and the listener id is what
    // ties it to its subscription.
    EXPECT_EQ(0, one.requestId);
    EXPECT_EQ(3, one.listenerId);
    EXPECT_EQ(2, one.kind);
    // A single report is delivered as a list of one, the same shape as a batch, so a consumer can
    // handle both in one way.
    ASSERT_EQ(1, one.results->getCount());
    EXPECT_EQ(nullptr, one.results->getHead()->acl);
    EXPECT_STREQ("10", one.results->getHead()->attributes->getStringAttribute("size"));

    // The batch form takes an array of entries and their number, here 2. The attribute and ACL
    // arrays may be null as a whole, and both entries must still arrive.
    DirNameEntry* es[] = {&e1, &e2};
    DirItems batch;
    ASSERT_EQ(0,
              DirProtocol::read(received(DirProtocol::listenerUpdate2(3, 0, 2, es, nullptr, nullptr)).get(),
                                DIR_CLIENT_SIDE, batch));
    EXPECT_EQ(2, batch.results->getCount());
}

// Every reply cut short, or carrying an item of another kind, reads as a protocol error.
TEST_F(DirProtocolTest, DamagedMessagesAreProtocolErrors) {
    DirectoryObject host("H", nullptr);
    // The cuts end at different places. Two bytes off the empty search reply remove its closing
    // bool, five off the execute remove the whole argument count, and four off the search request
    // leave only 06 00 of its last string. Four off the lone request id stop it in the middle of
    // the number.
    struct Row {
        const char* what;
        DirSide side;
        std::function<Message*()> build;
        size_t cut;  // payload bytes dropped from the end
    } rows[] = {
        {"resolve reply", DIR_CLIENT_SIDE, [&] { return DirProtocol::resolveReply(1, &host); }, 3},
        {"error reply", DIR_CLIENT_SIDE, [&] { return DirProtocol::errorReply(M_ERROR_REPLY, 1, 9); }, 2},
        {"search reply without end", DIR_CLIENT_SIDE, [&] { return DirProtocol::searchReply(1, nullptr); },
         2},
        {"partial reply without flag", DIR_CLIENT_SIDE,
         [&] { return DirProtocol::searchPartialReply(1, nullptr, 0, nullptr, nullptr); }, 2},
        {"read data", DIR_CLIENT_SIDE, [&] { return DirProtocol::readRemoteFileData(1, 10, "abcd", 4); }, 1},
        {"report", DIR_CLIENT_SIDE,
         [&] { return DirProtocol::listenerUpdate(1, 0, nullptr, nullptr, nullptr); }, 1},
        {"search request", DIR_SERVER_SIDE,
         [&] { return DirProtocol::search(M_SEARCH, nullptr, 1, nullptr, &host, nullptr, "a"); }, 4},
        {"execute with missing args", DIR_SERVER_SIDE,
         [&] { return DirProtocol::execute(nullptr, 1, nullptr, &host, "op", nullptr); }, 5},
        {"request id cut", DIR_SERVER_SIDE, [&] { return DirProtocol::searchPartialOk(nullptr, 1); }, 4},
    };
    for (auto& r : rows) {
        Message* built = r.build();
        Bytes f = frame(built);
        int type = built->type;
        delete built;
        // Both sizes are unsigned, so a cut longer than the payload would wrap round to a huge
        // length in the next line.
        ASSERT_GT(f.size(), 9 + r.cut) << r.what;
        // Does the work of received() by hand, because the payload must be shortened on the way.
        // The type is not part of the payload and is set afterwards.
        Message m((const char*)f.data() + 9, f.size() - 9 - r.cut);
        m.type = type;
        DirItems it;
        // 14 is the protocol error code, and it must be the same whichever end reads and whichever
        // item is cut.
        EXPECT_EQ(14, DirProtocol::read(&m, r.side, it)) << r.what;
    }
    // An execute announcing more arguments than it carries is refused without allocating for them.
    Message* forged = new Message(M_EXECUTE);
    // The items follow the order execute writes: request id, null object, target object,
    // operation, argument count. All of them are well formed, so the refusal can only come from
    // the count.
    forged->writeInt64(1);
    forged->writeObject(7, nullptr);
    forged->writeObject(1013, &host);
    forged->writeString("op");
    // The largest positive 32-bit value, 2147483647, with no argument behind it. It is not
    // negative, so a check of the sign alone would let it through.
    forged->writeInt32(0x7fffffff);
    DirItems it;
    EXPECT_EQ(14, DirProtocol::read(received(forged).get(), DIR_SERVER_SIDE, it));
}

}  // namespace
