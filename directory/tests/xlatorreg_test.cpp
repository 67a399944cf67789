// Translator registration from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "directory/dirprotocol.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/stats.h"
#include "runtime/mesg.h"

// Threads that need the directory's translators at the same moment (a login thread and a request
// thread, say) each return only once all of them are in, whichever came first.
TEST(TranslatorRegistration, EveryConcurrentCallerReturnsWithAllTranslatorsIn) {
    // The first, a middle and the last translator of each group.
    const int ids[] = {OBJ_CLASSENUM_LIST_ID, OBJ_FUTURERESULT_ID, OBJ_STATSFILE_ID};
    if (MessageBase::findXlatorFn(OBJ_STATSFILE_ID))
        GTEST_SKIP() << "translators are registered already in this process; ctest runs this test alone";
    const int n = 4;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&] {
            ready++;
            while (!go.load()) {
            }
            DirProtocol::registerXlators();
            for (int id : ids)
                if (!MessageBase::findXlatorFn(id)) missing++;
        });
    }
    while (ready.load() < n) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(missing.load(), 0);
}
