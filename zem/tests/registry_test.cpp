/*
 * Checks the process-wide registry of classes behind the static calls of Parser: lookups by object
 * id, name and alias, member lists, construction by class name, and clearing. The fixture fills
 * the registry before each test and empties it afterwards, so no test sees the classes of another.
 * A registered prototype belongs to the registry, but a value returned by findPrototypeByName also
 * holds it and can keep it alive after clearing. The last test reads from three threads while the
 * main thread registers.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/waits.h"
#include "zem/any.h"
#include "zem/parser.h"

namespace {

// A prototype that sets the caller's flag when destroyed, which shows when the registry lets go of
// it. The flag must outlive the object.
struct Proto : public Translatable {
    explicit Proto(bool* deleted = NULL) : _deleted(deleted) {}
    ~Proto() override {
        if (_deleted) *_deleted = true;
    }
    bool isPrototype() override { return true; }
    // Gives an empty array whatever the arguments, so a test can recognise the product by its
    // object id.
    int construct(Parser*, Any**, Translatable** made) const override {
        *made = new AnyArray();
        return 0;
    }
    bool* _deleted;
};

// Reports whatever id it is given, so lookups by id can be tested without a real object of that
// class.
struct Obj : public Translatable {
    explicit Obj(int id) : _id(id) {}
    int getObjectID() const override { return _id; }
    int _id;
};

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        anyProto = new Proto(&anyDeleted);
        stringProto = new Proto(&stringDeleted);
        arrayProto = new Proto();
        Parser::registerObject(OBJ_ANY_ID, "Any", anyProto, false);
        Parser::registerAlias("Any", "String", stringProto);
        Parser::registerObject(OBJ_ANYARRAY_ID, "AnyArray", arrayProto, false);
        // The same prototype stands under the class name and the alias, so clearing the registry
        // has to free it just once.
        Parser::registerAlias("AnyArray", "Array", arrayProto);
        // The list ends with 0. join is left out, so isFunctionOf must answer from this list and
        // say no to it.
        const int members[] = {3, 0};  // concat
        Parser::registerMembers("AnyArray", members);
    }
    // One test has already cleared the registry by then, so a second call on an empty registry has
    // to work too.
    void TearDown() override { Parser::unregisterAll(); }

    bool anyDeleted = false, stringDeleted = false;
    Proto *anyProto, *stringProto, *arrayProto;
};

TEST_F(RegistryTest, LookupsFindClassesAndAliases) {
    Any str("x");
    AnyArray arr;
    Obj unknown(4321);
    // Once a class has an alias, its id gives the alias and not the class name.
    EXPECT_STREQ("String", Parser::findObjectName(OBJ_ANY_ID));
    EXPECT_STREQ("Array", Parser::findObjectName(OBJ_ANYARRAY_ID));
    EXPECT_EQ(nullptr, Parser::findObjectName(4321));
    EXPECT_EQ(anyProto, Parser::findPrototype(&str));
    EXPECT_EQ(arrayProto, Parser::findPrototype(&arr));
    EXPECT_EQ(nullptr, Parser::findPrototype(&unknown));
    std::unique_ptr<Any> byAlias(Parser::findPrototypeByName("String"));
    ASSERT_NE(nullptr, byAlias);
    EXPECT_EQ(stringProto, byAlias->getRefTarget());
    EXPECT_EQ(nullptr, Parser::findPrototypeByName("Nope"));
    EXPECT_TRUE(Parser::isFunctionOf(&arr, "concat"));
    EXPECT_FALSE(Parser::isFunctionOf(&arr, "join"));
    EXPECT_FALSE(Parser::isFunctionOf(&str, "concat"));
}

TEST_F(RegistryTest, PrefixedNamesAndRepeatedRegistrations) {
    Proto* p = new Proto();
    // The class is registered with a dotted prefix, but both lookups know it by the last part,
    // "Thing".
    Parser::registerObject(5000, "drel.wf.var.api.Thing", p, false);
    std::unique_ptr<Any> found(Parser::findPrototypeByName("Thing"));
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(p, found->getRefTarget());
    EXPECT_STREQ("Thing", Parser::findObjectName(5000));

    Proto* q = new Proto();
    Parser::registerObject(5001, "Gadget", q, false);
    // Stays owned by the test, because the registry takes it neither for the repeated class nor
    // for the alias of an unknown class below.
    std::unique_ptr<Proto> ignored(new Proto());
    Parser::registerObject(5001, "Gadget", ignored.get(), false);  // same id and name: ignored
    Obj g(5001);
    EXPECT_EQ(q, Parser::findPrototype(&g));
    Proto* r = new Proto();
    Parser::registerObject(5002, "Gadget", r, false);  // same name, another id: newest wins by name
    std::unique_ptr<Any> newest(Parser::findPrototypeByName("Gadget"));
    EXPECT_EQ(r, newest->getRefTarget());
    // The newer class wins by name only; the id 5001 still leads to the first one.
    EXPECT_EQ(q, Parser::findPrototype(&g));

    Parser::registerAlias("NoSuchClass", "Other", ignored.get());
    EXPECT_EQ(nullptr, Parser::findPrototypeByName("Other"));
}

TEST_F(RegistryTest, ConstructByClassName) {
    Parser parser("registry", "", NULL, 1, 0, false);
    Translatable* made = NULL;
    EXPECT_EQ(0, parser.constructObject(&made, "Array", NULL));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(OBJ_ANYARRAY_ID, made->getObjectID());
    delete made;
    made = NULL;
    // An unknown class name gives 51 and leaves made NULL.
    EXPECT_EQ(51, parser.constructObject(&made, "Unregistered", NULL));
    EXPECT_EQ(nullptr, made);
}

TEST_F(RegistryTest, UnregisterAllEmptiesAndFreesUnheldPrototypes) {
    // This value holds a reference to anyProto, so clearing drops only the registry's share.
    // Nothing else holds stringProto, which is deleted at once.
    std::unique_ptr<Any> held(Parser::findPrototypeByName("Any"));
    Parser::unregisterAll();
    EXPECT_FALSE(anyDeleted);  // a script still holds it
    EXPECT_TRUE(stringDeleted);
    EXPECT_EQ(nullptr, Parser::findObjectName(OBJ_ANY_ID));
    EXPECT_EQ(nullptr, Parser::findPrototypeByName("Array"));
    held.reset();
    EXPECT_TRUE(anyDeleted);
}

// A directory started on a login thread adds its classes while other threads run scripts: lookups
// on several threads go on while one thread registers classes and replaces member lists.
TEST_F(RegistryTest, LookupsRunWhileAnotherThreadRegisters) {
    std::atomic<bool> stop{false};
    std::atomic<long> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&] {
            // Each reader has its own object, so the threads share just the registry and the two
            // atomics.
            Obj arr(OBJ_ANYARRAY_ID);
            while (!stop.load()) {
                if (Parser::isFunctionOf(&arr, "concat")) found++;
                std::unique_ptr<Any> p(Parser::findPrototypeByName("Array"));
                if (p) found++;
                if (Parser::findObjectName(OBJ_ANY_ID)) found++;
                Parser::findPrototype(&arr);
            }
        });
    }
    std::vector<Proto*> protos;
    for (int i = 0; i < 400; i++) {
        protos.push_back(new Proto());
        Parser::registerObject(6000 + i, ("Late" + std::to_string(i)).c_str(), protos.back(), false);
        // Every list contains 3, so concat stays a member whichever list a reader meets.
        const int members[] = {3, 3, 3, 0};
        Parser::registerMembers("AnyArray", members);
    }
    // On a busy machine the readers may not have been scheduled yet: each look must still happen.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testwait::ms(30000));
    while (found.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The readers must be joined before the test ends, as they use its locals and the registry
    // that TearDown empties.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_GT(found.load(), 0);
    std::unique_ptr<Any> last(Parser::findPrototypeByName("Late399"));
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(protos.back(), last->getRef() ? last->getRef()->getTarget() : nullptr);
}

}  // namespace
