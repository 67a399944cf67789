// A client link's bound on the message it reads while its peer has proven nothing: a message announced
// longer goes with its link at the length, before any of it is read; a lifted bound takes it whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/tests/coms_support.h"
#include "tests/support/waits.h"

namespace {

// Returns once the coms thread has run every op posted before this call.
void settleComs() {
    DelayedEvent* e = new DelayedEvent(NULL);
    long long id = e->id;
    Connection::releaseDelayedEvent(e);
    waitFor(
        [&] {
            DelayedEvent* d = DelayedEvent::lockById(id);
            if (d == NULL) return true;
            d->release();
            return false;
        },
        10000);
}

const uint32_t kCap = 1 << 20;

struct Row {
    const char* what;
    uint32_t cap;       // set before the connect
    bool lift;          // lifted once the server completed the link
    bool complete;      // the server completes the link before it sends
    int announced;      // the payload length the server announces
    bool sendsPayload;  // and sends it all; otherwise only the length and type
    bool taken;         // delivered whole; otherwise the link goes at the length
};

TEST(ComsPayloadCap, AMessageOverALinksBoundGoesWithTheLinkAtItsLengthAndALiftedBoundTakesIt) {
    startComsThread();
    const Row rows[] = {
        {"over the bound, the length alone sent", kCap, false, true, 64 << 20, false, false},
        {"over the bound by one byte", kCap, false, true, (int)kCap + 1, false, false},
        {"at the bound", kCap, false, true, (int)kCap, true, true},
        {"the bound lifted", kCap, true, true, 4 * (int)kCap, true, true},
        {"no bound set", Connection::kUncapped, false, true, 4 * (int)kCap, true, true},
        {"before the server completed the link", Connection::kUncapped, false, false,
         kMaxPayloadBeforeLogin + 1, false, false},
    };
    for (const Row& r : rows) {
        RawTls raw;
        std::string port = raw.listen();
        Connection* c = Connection::create("127.0.0.1", port.c_str(), NULL, NULL, CT_CALL_HOME);
        ASSERT_NE(c, nullptr);
        RecordingListener rec;
        std::atomic<long long> got{-1};
        rec.onMessage = [&](Connection*, Message* m) {
            got = m->announced();
            return 0;
        };
        c->_listener = &rec;
        c->capPayload(r.cap);
        ASSERT_EQ(c->connect(), 0) << r.what;
        ASSERT_TRUE(raw.acceptTls(testwait::ms(5000), serverIdentity())) << r.what;
        // The type record and the timing switch.
        ASSERT_EQ(raw.read(7).size(), 7u) << r.what;
        if (r.complete) {
            raw.write({C_COMPLETE});
            ASSERT_TRUE(rec.waitEvent("complete", 5000)) << r.what;
            if (r.lift) c->capPayload(Connection::kUncapped);
        }
        raw.write(cat({{C_MESG}, be32(r.announced), be32(1)}));
        if (r.sendsPayload) {
            std::vector<unsigned char> chunk(64 << 10, 7);
            for (int left = r.announced; left > 0; left -= (int)chunk.size()) {
                if (left < (int)chunk.size()) chunk.resize((size_t)left);
                raw.write(chunk);
            }
        }
        if (r.taken) {
            ASSERT_TRUE(rec.waitEvent("receive", 10000)) << r.what;
            EXPECT_EQ(got.load(), r.announced) << r.what;
            EXPECT_EQ(rec.count("lost"), 0) << r.what;
        } else {
            // Refused at its length: nothing waits for the payload, which is never taken in.
            const char* gone = r.complete ? "lost" : "noconnect";
            EXPECT_TRUE(rec.waitEvent(gone, 5000)) << r.what;
            EXPECT_EQ(rec.count("receive"), 0) << r.what;
        }
        Connection::destroy(c);
        settleComs();
    }
}

}  // namespace

namespace {

// A peer that has proven nothing and asks for replies it never reads: a client link whose owner still
// bounds it (a call-home before the proof, a login, a standby before the primary's proof) stops
// reading once more than a login's worth waits to go out, instead of queueing replies without end.
TEST(ComsPayloadCap, AnUnprovenPeerThatReadsNoRepliesIsNotReadOnceTooMuchWaitsForIt) {
    startComsThread();
    RawTls raw;
    raw.timeoutMs = 500;
    std::string port = raw.listen();
    Connection* c = Connection::create("127.0.0.1", port.c_str(), NULL, NULL, CT_CALL_HOME);
    ASSERT_NE(c, nullptr);
    RecordingListener rec;
    c->_listener = &rec;
    c->capPayload(kCap);
    ASSERT_EQ(c->connect(), 0);
    ASSERT_TRUE(raw.acceptTls(testwait::ms(5000), serverIdentity()));
    ASSERT_EQ(raw.read(7).size(), 7u);
    raw.write({C_COMPLETE});
    ASSERT_TRUE(rec.waitEvent("complete", 5000));
    int small = 65536;
    setsockopt(raw.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Each 9-byte request asks for a 17-byte answer.
    std::vector<unsigned char> chunk;
    for (int i = 0; i < 7000; i++) chunk.insert(chunk.end(), {C_GET_LD, 0, 0, 0, 1, 0, 0, 0, 2});
    // One read's answers may come on top.
    const long long bound = (long long)kMaxPayloadBeforeLogin + (256 << 10);
    long long sent = 0, taken = -1, since = 0;
    bool stalled = false;
    long long end = qib_monotonic_ms() + testwait::ms(60000);
    while (!stalled && sent < (256LL << 20) && c->unsentBytes() <= bound && qib_monotonic_ms() < end) {
        if (SSL_write(raw.ssl, chunk.data(), (int)chunk.size()) > 0) {
            sent += (long long)chunk.size();
            continue;
        }
        long long now = qib_monotonic_ms();
        if (c->bytesReceived() != taken) {
            taken = c->bytesReceived();
            since = now;
        }
        stalled = now - since >= 1000;
    }
    EXPECT_TRUE(stalled) << "sent " << sent << ", waiting to go out " << c->unsentBytes();
    EXPECT_LE(c->unsentBytes(), bound);
    Connection::destroy(c);
    settleComs();
}

}  // namespace
