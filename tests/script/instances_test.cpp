// The two instances of the client (skin and game logic), the uiSkin plug-in,
// and entry into an instance's state from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/exception.h"
#include "data/vfs.h"
#include "platform/osal.h"
#include "script/script_gamelogic.h"
#include "script/ui_skin.h"
#include "script_fixture.h"
#include "support/testutil.h"

using scripttest::LogCapture;

namespace {

// Keys into the in-memory file table that the fixture's loader reads scripts from; SetUp and
// TearDown erase both, so a test sees only the scripts it puts there.
const char* kMain = "dnkData/script/main.lua";
const char* kSkin = "dnkdata/skin/skin.lua";
// The whole message is compared, so the double space after the colon and the trailing newlines
// must match exactly.
const std::string kInitFailed = "script_gameLogic_init():  execution of dnkInit routine failed!\n";
const std::string kSkinFailed = "UI/Skin Initialization failed\n\nSee Trace.log for more details\n";

// Runs f and returns the message of the fatal exception it throws ("" when none).
template <class F>
std::string fatalMessage(F f) {
    // Only a thrown fatalErrorException pointer is caught, and the catcher owns it, hence the
    // delete; any other exception escapes and fails the test.
    try {
        f();
    } catch (fatalErrorException* e) {
        std::string message = e->getMessage();
        delete e;
        return message;
    }
    return "";
}

// Pushes the global, tests it, then pops it so the stack stays balanced; a global holding false
// counts as present, only nil as absent.
bool hasGlobal(ScriptInstance* instance, const char* name) {
    lua_getglobal(instance->state, name);
    bool present = !lua_isnil(instance->state, -1);
    lua_pop(instance->state, 1);
    return present;
}

class GameLogic : public testing::Test {
protected:
    void SetUp() override {
        scripttest::files().erase(kMain);
        scripttest::files().erase(kSkin);
    }
    // Both shutdowns run even when a test stops early, which relies on each being harmless when
    // its instance is already gone.
    void TearDown() override {
        dnk::script_GameLogic_final();
        dnk::ui::final();
        scripttest::files().erase(kMain);
        scripttest::files().erase(kSkin);
    }
};

TEST_F(GameLogic, InitCallsDnkInitAndFinalCallsDnkFinal) {
    scripttest::files()[kMain] =
        "calls = ''\n"
        "function dnkInit() calls = calls .. 'init;' end\n"
        "function dnkFinal() calls = calls .. 'final;' ; log.putLog('final saw ' .. calls) end\n";
    LogCapture log;
    dnk::script_GameLogic_init();
    ASSERT_NE(g_gameLogicInstance, nullptr);
    EXPECT_STREQ(g_gameLogicInstance->name, "GameLogic");
    // Exactly "init;" shows that dnkInit ran once and that dnkFinal has not run yet.
    lua_getglobal(g_gameLogicInstance->state, "calls");
    EXPECT_STREQ(lua_tostring(g_gameLogicInstance->state, -1), "init;");
    lua_pop(g_gameLogicInstance->state, 1);

    dnk::script_GameLogic_final();
    EXPECT_EQ(g_gameLogicInstance, nullptr);
    // "init;final;" shows that dnkFinal runs in the same Lua state as dnkInit, before the instance
    // is cleared.
    EXPECT_TRUE(log.contains("final saw init;final;\n"));
    dnk::script_GameLogic_final();  // nothing left: a second shutdown is harmless
}

// Each way dnkInit can fail ends start-up with the same fatal error, after the cause is logged.
TEST_F(GameLogic, FailingStartUpIsFatalWithTheCauseLogged) {
    // A null script erases the file instead of storing text, which gives the missing-file case.
    struct Case {
        const char* what;
        const char* script;  // null: no file
        std::string logged;
    } cases[] = {
        {"missing file", nullptr, "dnksc_loadScript 'dnkData/script/main.lua' for Instance 'GameLogic' failed! - I/O Error\n"},
        {"syntax error", "function dnkInit( end", "dnksc_loadScript 'dnkData/script/main.lua' precompilation failed!"},
        {"no dnkInit", "x = 1", "Script (GameLogic) - callfunc(dnkInit): is not a function or does not exist.\n"},
        {"dnkInit a number", "dnkInit = 3", "Script (GameLogic) - callfunc(dnkInit): is not a function or does not exist.\n"},
        {"dnkInit raises", "function dnkInit() error('no map today') end",
         "Script (GameLogic) - callfunc(dnkInit): Error during Execution [code 2].\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.script)
            scripttest::files()[kMain] = c.script;
        else
            scripttest::files().erase(kMain);
        LogCapture log;
        EXPECT_EQ(fatalMessage(dnk::script_GameLogic_init), kInitFailed);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        // A missing file does not end start-up by itself: dnkInit is still looked up, found
        // absent, and that failure is what throws.
        if (!c.script) {
            EXPECT_TRUE(log.contains("callfunc(dnkInit): is not a function or does not exist.\n")) << log.text();
        }
        // Clears the half-built instance so that the next case starts from nothing.
        dnk::script_GameLogic_final();  // shutdown after a failed start-up
        EXPECT_EQ(g_gameLogicInstance, nullptr);
    }
}

TEST_F(GameLogic, ChunkFailingAfterDefiningDnkInitStillRunsIt) {
    scripttest::files()[kMain] = "function dnkInit() ran = true end\nfunction dnkFinal() end\nerror('late failure')\n";
    LogCapture log;
    dnk::script_GameLogic_init();
    EXPECT_TRUE(log.contains("dnksc_loadScript 'dnkData/script/main.lua' loading failed Error 2 (Instance 'GameLogic')\n"));
    lua_getglobal(g_gameLogicInstance->state, "ran");
    EXPECT_TRUE(lua_toboolean(g_gameLogicInstance->state, -1));
    lua_pop(g_gameLogicInstance->state, 1);
}

TEST_F(GameLogic, FailingDnkFinalIsLoggedAndTheInstanceStillGoes) {
    scripttest::files()[kMain] = "function dnkInit() end\nfunction dnkFinal() error('cannot say goodbye') end\n";
    dnk::script_GameLogic_init();
    // The capture starts after init, so it holds only what shutdown logs.
    LogCapture log;
    dnk::script_GameLogic_final();
    EXPECT_EQ(g_gameLogicInstance, nullptr);
    EXPECT_TRUE(log.contains("Script (GameLogic) - callfunc(dnkFinal): Error during Execution [code 2].\n"));
    EXPECT_TRUE(log.contains("Detailed Message: "));
    EXPECT_TRUE(log.contains("cannot say goodbye"));
    EXPECT_TRUE(log.contains("script_GameLogic_final():  execution of dnkFinal routine failed!\n"));
}

TEST_F(GameLogic, OnlyTheUserInterfaceSeesUiSkin) {
    scripttest::files()[kMain] = "function dnkInit() end\nfunction dnkFinal() end\n";
    scripttest::files()[kSkin] = "skinRan = true\n";
    dnk::ui::init();
    dnk::script_GameLogic_init();
    ASSERT_NE(g_uiInstance, nullptr);
    EXPECT_STREQ(g_uiInstance->name, "UIInternal");
    EXPECT_TRUE(hasGlobal(g_uiInstance, "skinRan"));
    EXPECT_TRUE(hasGlobal(g_uiInstance, "uiSkin"));
    EXPECT_FALSE(hasGlobal(g_gameLogicInstance, "uiSkin"));
    // These libraries are present in both instances; only uiSkin is kept from game logic.
    for (const char* shared : {"log", "math", "table", "string", "fixedArray", "base"}) {
        SCOPED_TRACE(shared);
        EXPECT_TRUE(hasGlobal(g_uiInstance, shared));
        EXPECT_TRUE(hasGlobal(g_gameLogicInstance, shared));
    }
    dnk::ui::final();
    EXPECT_EQ(g_uiInstance, nullptr);
    // A second ui::final with no instance left must not fail.
    dnk::ui::final();
}

TEST_F(GameLogic, SkinThatDoesNotRunIsFatal) {
    // Three failures: no file, a syntax error, and an argument that uiSkin.register refuses at run
    // time; all of them end in the same fatal message.
    for (const char* script : {static_cast<const char*>(nullptr), "uiSkin.register(", "uiSkin.register(5)"}) {
        SCOPED_TRACE(script ? script : "missing");
        if (script)
            scripttest::files()[kSkin] = script;
        else
            scripttest::files().erase(kSkin);
        EXPECT_EQ(fatalMessage(dnk::ui::init), kSkinFailed);
        // Clears the failed instance before the next case.
        dnk::ui::final();
    }
}

TEST(UiSkin, RegisterListsKeyAndValueTypes) {
    scripttest::Instance ui(8, "UIInternal");
    LogCapture log;
    ASSERT_EQ(ui.run("uiSkin.register({onClick = function() end})\n"
                     "ok, message = pcall(uiSkin.register, 5)\n"
                     "okNone, messageNone = pcall(uiSkin.register)\n"),
              1)
        << log.text();
    // register logs one line per table entry as "key type - value type"; onClick gives string and
    // function.
    EXPECT_TRUE(log.contains("] string - function\n")) << log.text();
    EXPECT_EQ(ui.globalString("message"), "parameters 1 expects to be table");
    EXPECT_EQ(ui.globalString("messageNone"), "parameters 1 expects to be table");

    LogCapture mixed;
    // 10 sits at array index 1, so it logs number - number; [true] = 'x' logs boolean - string.
    ASSERT_EQ(ui.run("uiSkin.register({10, [true] = 'x'})\n"), 1);
    EXPECT_TRUE(mixed.contains("] number - number\n")) << mixed.text();
    EXPECT_TRUE(mixed.contains("] boolean - string\n")) << mixed.text();
}

// The skin script that ships with the client, read from the source tree by its
// lower-case name as the client asks for it.
TEST(UiSkin, ShippedSkinRuns) {
    testutil::ChangeDir source(testutil::sourceDir());
    dnksc_setFileReader([](const char* name, u32* size) { return dnk::readLocal(name, size); });
    LogCapture log;
    EXPECT_EQ(fatalMessage(dnk::ui::init), "") << log.text();
    // The shipped skin registers entries with string keys whose values are strings and tables.
    EXPECT_TRUE(log.contains("] string - string\n")) << log.text();
    EXPECT_TRUE(log.contains("] string - table\n")) << log.text();
    dnk::ui::final();
    scripttest::useMemoryReader();
}

// A callback owed to a destroyed instance finds it gone; the link lives on
// until the last holder lets go.
TEST(ScriptInstanceLink, OutlivesItsInstanceAndThenNamesNone) {
    ScriptInstance* instance = dnksc_newInstance(8, "short-lived");
    // The link is taken while the instance lives; destroying the instance clears what the link
    // names but does not free the link.
    ScriptInstanceLink* link = dnksc_retainLink(instance);
    EXPECT_EQ(dnksc_linkedInstance(link), instance);
    dnksc_destroyInstance(instance);
    EXPECT_EQ(dnksc_linkedInstance(link), nullptr);
    dnksc_releaseLink(link);  // last reference: freed here, checked by the leak report
}

}  // namespace
