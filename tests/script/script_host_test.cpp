// Host core: function groups, read-only plug-in tables, the instance
// allocator, loading and calling scripts, the panic handler, shutdown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/exception.h"
#include "script_fixture.h"
#include "support/testutil.h"

using scripttest::Instance;
using scripttest::LogCapture;

namespace {

// Lua type of a path such as "probe.inGroup3" in the instance.
std::string typeOf(Instance& instance, const std::string& path) {
    // Goes through a script chunk, so the lookup passes through the same proxy __index a script
    // would; the answer is parked in the global "result" and read back as a string.
    instance.run("result = type(" + path + ")", "typeof.lua");
    return instance.globalString("result");
}

// Each plug-in row belongs to a group, and an instance gets only the rows whose group is at most
// its maxGroup. For example, at maxGroup 2 probe.inGroup2 is a function while probe.inGroup3 is
// nil.
TEST(ScriptGroups, InstanceSeesRowsUpToItsMaximumGroup) {
    struct Case {
        u32 maxGroup;
        std::vector<std::pair<std::string, bool>> rows;  // path, present
    };
    // The second case reaches "late.only", a row of the 'late' plug-in that only an instance at
    // group 8 sees.
    const Case cases[] = {
        {2,
         {{"probe.inGroup0", true},
          {"probe.inGroup2", true},
          {"probe.inGroup3", false},
          {"probe.inGroup8", false},
          {"base.include", true},
          {"math.sin", true}}},
        {8, {{"probe.inGroup0", true}, {"probe.inGroup3", true}, {"probe.inGroup8", true}, {"late.only", true}}},
    };
    for (const Case& c : cases) {
        // A fresh instance for each case, so globals from one maxGroup cannot show up in another.
        Instance instance(c.maxGroup);
        for (const auto& [path, present] : c.rows)
            EXPECT_EQ(typeOf(instance, path), present ? "function" : "nil") << path << " at maxGroup " << c.maxGroup;
    }
}

TEST(ScriptGroups, PluginWithoutRowsGetsNoGlobalAndNoCallbacks) {
    // The counter is process-wide and other tests create instances too, so only the difference
    // across this block is checked.
    int lateBefore = scripttest::lateNewInstanceCount();
    {
        Instance instance(2);
        // At maxGroup 2 the 'late' plug-in has no rows, so it gets no global at all.
        lua_getglobal(instance.L(), "late");
        EXPECT_TRUE(lua_isnil(instance.L(), -1));
        lua_pop(instance.L(), 1);
    }
    // Its onNewInstance was not called either, and the count is unchanged after the instance is
    // destroyed.
    EXPECT_EQ(scripttest::lateNewInstanceCount(), lateBefore);

    // Group 0 only: the probe has a row there, the six library plug-ins have none.
    int newBefore = scripttest::probe().onNewInstance;
    // The probe's counters are cumulative as well; the expectations below compare against these
    // snapshots.
    int destroyBefore = scripttest::probe().onDestroyInstance;
    {
        Instance instance(0);
        lua_State* L = instance.L();
        // Each of these names must be nil at group 0.
        for (const char* name : {"base", "math", "string", "table", "log", "fixedArray", "assert"}) {
            lua_getglobal(L, name);
            EXPECT_TRUE(lua_isnil(L, -1)) << name;
            lua_pop(L, 1);
        }
        EXPECT_EQ(scripttest::probe().onNewInstance, newBefore + 1);
    }
    // Leaving the scope destroys the instance, which calls the probe's onDestroyInstance exactly
    // once.
    EXPECT_EQ(scripttest::probe().onDestroyInstance, destroyBefore + 1);
}

TEST(ScriptGroups, InstanceGlobalsAndHandleMetatable) {
    Instance instance;
    lua_State* L = instance.L();
    // run returns 1 on success; the constant reads as -1 in scripts.
    EXPECT_EQ(instance.run("v = INVALID_HANDLE_VALUE"), 1);
    EXPECT_EQ(instance.globalNumber("v"), -1);
    // The "handle" metatable lives in the registry; its metamethods are compared by C function
    // pointer with the host's own functions.
    luaL_getmetatable(L, "handle");
    ASSERT_TRUE(lua_istable(L, -1));
    lua_getfield(L, -1, "__gc");
    EXPECT_EQ(lua_tocfunction(L, -1), dnksc_handleGc);
    // Index -2 is the metatable, because the __gc function now sits above it.
    lua_getfield(L, -2, "__tostring");
    EXPECT_EQ(lua_tocfunction(L, -1), dnksc_handleToString);
    // Pops the metatable and both functions; a top of 0 shows that nothing else was left behind.
    lua_pop(L, 3);
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST(ScriptGroups, FailingOnNewInstanceIsFatal) {
    // Makes the 'late' plug-in's onNewInstance fail; group 8 is needed so that 'late' gets that
    // callback at all.
    scripttest::setLateFails(true);
    try {
        // The exception is thrown by pointer and the handler deletes it; its message repeats the
        // call's arguments.
        dnksc_newInstance(8, "bad");
        ADD_FAILURE() << "no exception";
    } catch (fatalErrorException* e) {
        EXPECT_STREQ(e->getMessage(), "dnksc_newInstance(8, \"bad\"): Error - Plugin 'late' onNewInstance failed.\n");
        delete e;
    }
    // Reset so that later group-8 instances in this process do not fail too.
    scripttest::setLateFails(false);
}

TEST(ScriptProxy, PluginTablesRefuseWritesAndHideTheirKeys) {
    Instance instance;
    const char* tables[] = {"base", "math", "string", "table", "log", "fixedArray", "probe"};
    for (const char* table : tables) {
        // Each chunk tries a write under pcall, then counts keys with pairs; the global is a
        // proxy, so pairs finds nothing on it.
        std::string code = std::string("ok, message = pcall(function() ") + table + ".x = 1 end)\n" +
                           "count = 0 for k in pairs(" + table + ") do count = count + 1 end\n";
        ASSERT_EQ(instance.run(code), 1) << table;
        std::string message = instance.globalString("message");
        // Only the suffix is compared, because pcall's message starts with the script position.
        const std::string expected = "Tried to modify a buildin function x";
        EXPECT_TRUE(message.size() >= expected.size() &&
                    message.compare(message.size() - expected.size(), expected.size(), expected) == 0)
            << table << ": " << message;
        EXPECT_EQ(instance.globalNumber("count"), 0) << table;
    }
    // Reads reach the real table; replacing an existing entry is refused too.
    EXPECT_EQ(instance.run("kind = type(base.pairs)\nok = pcall(function() math.sin = nil end)"), 1);
    EXPECT_EQ(instance.globalString("kind"), "function");
    EXPECT_EQ(instance.run("assert(not ok)"), 1);
}

// ---------------------------------------------------------------------------
// Instance allocator

TEST(ScriptAlloc, BlockSizesAndReuse) {
    Instance instance;
    ScriptInstance* in = instance.get();
    enum Op { kMalloc, kRealloc };
    struct Step {
        Op op;
        size_t size;
        bool samePointer;  // for kRealloc: the block did not move
        u32 blockSize;     // header size afterwards
    };
    // Trace: malloc(1) gives a 128-byte block; realloc to 100 or 128 fits in place; 129 moves to a
    // 129-byte block; 64 still fits that block and keeps size 129; 5000 and then 200 each move to
    // a block of exactly that size.
    const Step steps[] = {
        {kMalloc, 1, false, 128},     // small requests are rounded up
        {kRealloc, 100, true, 128},   // fits the block: same pointer
        {kRealloc, 128, true, 128},   //
        {kRealloc, 129, false, 129},  // beyond 128: resized block
        {kRealloc, 64, true, 129},    // shrinking to 128 or less keeps it
        {kRealloc, 5000, false, 5000}, {kRealloc, 200, false, 200},
    };
    void* block = nullptr;
    for (const Step& step : steps) {
        u32 before = in->bytesInUse;
        // The old size is read before the call, because a moving realloc releases the old block.
        u32 oldSize = block ? reinterpret_cast<ScriptBlock*>(static_cast<char*>(block) - sizeof(ScriptBlock))->size : 0;
        void* result = step.op == kMalloc ? dnksc_malloc(in, step.size) : dnksc_realloc(in, block, step.size);
        ASSERT_NE(result, nullptr);
        // User pointers must be 16-byte aligned.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(result) % 16, 0u);
        auto* header = reinterpret_cast<ScriptBlock*>(static_cast<char*>(result) - sizeof(ScriptBlock));
        // The header points back at its user pointer; RefusedRequests relies on this link to
        // reject foreign pointers.
        EXPECT_EQ(header->ptr, result);
        EXPECT_EQ(header->size, step.blockSize) << "size " << step.size;
        if (step.op == kRealloc && step.samePointer) {
            EXPECT_EQ(result, block) << "size " << step.size;
        }
        // bytesInUse counts block sizes, so each step adds the new size minus the old one; for
        // example, 128 to 129 adds 1.
        EXPECT_EQ(in->bytesInUse, before + step.blockSize - oldSize) << "size " << step.size;
        // Writing the header's full size, not just the requested size, shows the whole block is
        // usable.
        std::memset(result, 0x5A, header->size);  // the whole block is usable
        block = result;
    }
    u32 before = in->bytesInUse;
    dnksc_free(in, block);
    // Freeing the last 200-byte block returns exactly its size.
    EXPECT_EQ(in->bytesInUse, before - 200);
}

// New blocks go to the head of the instance's list, so after a, b, c the order is c, b, a. A
// realloc that moves b must keep b in its place and relink both neighbours.
TEST(ScriptAlloc, BlockListSurvivesMovesInTheMiddle) {
    Instance instance;
    ScriptInstance* in = instance.get();
    void* a = dnksc_malloc(in, 10);
    void* b = dnksc_malloc(in, 10);
    void* c = dnksc_malloc(in, 10);
    b = dnksc_realloc(in, b, 100000);  // b sits between c (head) and a
    std::vector<void*> listed;
    // The walk stops after three entries; the list also holds the state's own blocks beyond a.
    for (ScriptBlock* p = in->blocks; p && listed.size() < 3; p = p->next) listed.push_back(p->ptr);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], c);
    EXPECT_EQ(listed[1], b);
    EXPECT_EQ(listed[2], a);
    EXPECT_EQ(reinterpret_cast<ScriptBlock*>(static_cast<char*>(listed[1]) - sizeof(ScriptBlock))->prev,
              reinterpret_cast<ScriptBlock*>(static_cast<char*>(c) - sizeof(ScriptBlock)));
    for (void* p : {a, b, c}) dnksc_free(in, p);
}

TEST(ScriptAlloc, RefusedRequests) {
    Instance instance;
    ScriptInstance* in = instance.get();
    LogCapture log;
    // A null instance is refused and logged as (nil).
    EXPECT_EQ(dnksc_alloc(nullptr, nullptr, 0, 64), nullptr);
    EXPECT_TRUE(log.contains("dnksc_alloc:  invalid script Instance ((nil))\n")) << log.text();

    // The header read just before foreign+64 lies inside this zeroed array, so its ptr does not
    // match and the block is rejected.
    alignas(16) unsigned char foreign[128] = {};
    EXPECT_EQ(dnksc_alloc(in, foreign + 64, 0, 64), nullptr);
    EXPECT_TRUE(log.contains("dnksc_alloc:  invalid block!  (block->ptr != ptr)\n"));

    // Sizes beyond the 32-bit block size fail instead of wrapping around.
    u32 before = in->bytesInUse;
    // 2^33 does not fit the 32-bit block size, so the request fails.
    EXPECT_EQ(dnksc_malloc(in, size_t(1) << 33), nullptr);
    void* block = dnksc_malloc(in, 1);
    // A resize to the u32 maximum fails as well, and the block stays valid so it can be freed
    // below.
    EXPECT_EQ(dnksc_realloc(in, block, size_t(0xFFFFFFFFu)), nullptr);
    dnksc_free(in, block);
    // Failed requests leave bytesInUse unchanged.
    EXPECT_EQ(in->bytesInUse, before);
    // A null pointer with size 0 is the allocator's free request; it returns null.
    EXPECT_EQ(dnksc_alloc(in, nullptr, 0, 0), nullptr);
}

TEST(ScriptAlloc, BlocksLeftAtDestructionAreLoggedAndFreed) {
    LogCapture log;
    {
        // The name "leaky" shows up in the leak line.
        Instance instance(8, "leaky");
        dnksc_malloc(instance.get(), 300);
    }
    // A block still allocated at destruction is reported with the instance name and its size, then
    // freed.
    EXPECT_TRUE(log.contains("dnksc_destroyInstance(leaky): LEAK (300 bytes) enforcing free\n")) << log.text();
}

TEST(ScriptAlloc, OversizedScriptRequestIsAMemoryError) {
    Instance instance;
    // 16 bytes repeated 2^30 times is 16 GiB; the refused allocation surfaces in the script as the
    // ordinary memory error.
    EXPECT_EQ(instance.run("ok, message = pcall(string.rep, ('x'):rep(16), 2^30)"), 1);
    EXPECT_EQ(instance.globalString("message"), "not enough memory");
}

// ---------------------------------------------------------------------------
// Loading and calling

// Every expected line is in the log; no lines expected means none were written.
void expectLogLines(const LogCapture& log, const std::vector<std::string>& lines, const char* label) {
    // Lines are matched anywhere in the capture, since the loader may log more than the listed
    // lines.
    for (const std::string& line : lines) EXPECT_TRUE(log.contains(line)) << label << ": " << log.text();
    if (lines.empty()) {
        EXPECT_EQ(log.text(), "") << label;
    }
}

TEST(ScriptLoad, FailuresAreLoggedAndLeaveTheStack) {
    struct Case {
        const char* file;
        bool exists;
        std::string code;
        u8 result;
        std::vector<std::string> lines;
    };
    // Covers a missing file (I/O error), a syntax error, a runtime error (code 2), an error whose
    // object is a table, a binary chunk refused because only text mode is allowed, and two loads
    // that succeed.
    const Case cases[] = {
        {"missing.lua", false, "", 0, {"dnksc_loadScript 'missing.lua' for Instance 'test' failed! - I/O Error\n"}},
        {"syntax.lua",
         true,
         "x = = 1",
         0,
         {"dnksc_loadScript 'syntax.lua' precompilation failed! (Instance 'test')\n",
          "Detailed Error Message: [string \"syntax.lua\"]:1: unexpected symbol near '='\n"}},
        {"runtime.lua",
         true,
         "local a = 1\nlocal b = 2\nerror('boom')\n",
         0,
         {"dnksc_loadScript 'runtime.lua' loading failed Error 2 (Instance 'test')\n",
          "Detailed Error Message: [string \"runtime.lua\"]:3: boom\n"}},
        {"table.lua",
         true,
         "error({})",
         0,
         {"dnksc_loadScript 'table.lua' loading failed Error 2 (Instance 'test')\n",
          "Detailed Error Message: (error object is a table value)\n"}},
        {"binary.lua",
         true,
         std::string("\x1bLua\x52\x00junk", 9),
         0,
         {"dnksc_loadScript 'binary.lua' precompilation failed! (Instance 'test')\n",
          "attempt to load a binary chunk (mode is 't')"}},
        {"empty.lua", true, "", 1, {}},
        {"fine.lua", true, "done = 1", 1, {}},
    };
    Instance instance;
    lua_State* L = instance.L();
    // A sentinel value; after every case the stack must again hold exactly this one value.
    lua_pushinteger(L, 7);  // something on the stack that must stay
    for (const Case& c : cases) {
        // files() is the in-memory reader's map, so erasing an entry makes that file missing.
        if (c.exists)
            scripttest::files()[c.file] = c.code;
        else
            scripttest::files().erase(c.file);
        LogCapture log;
        EXPECT_EQ(dnksc_loadScript(instance.get(), c.file), c.result) << c.file;
        expectLogLines(log, c.lines, c.file);
        EXPECT_EQ(lua_gettop(L), 1) << c.file;
    }
    // Only fine.lua sets done, which shows the successful chunk really ran.
    EXPECT_EQ(instance.globalNumber("done"), 1);
}

TEST(ScriptLoad, CallFunctionResults) {
    struct Case {
        const char* name;
        u8 result;
        std::vector<std::string> lines;
    };
    Instance instance;
    ASSERT_EQ(instance.run("number = 5\n"
                           "function good() called = (called or 0) + 1 end\n"
                           "function bad()\n"
                           "  error('broken')\n"
                           "end\n"
                           "function object() error(setmetatable({}, {})) end\n",
                           "funcs.lua"),
              1);
    // A missing name and a non-function global give the same message; a runtime error reports code
    // 2 and the script line; "good" succeeds and logs nothing.
    const Case cases[] = {
        {"undefined", 0, {"Script (test) - callfunc(undefined): is not a function or does not exist.\n"}},
        {"number", 0, {"Script (test) - callfunc(number): is not a function or does not exist.\n"}},
        {"bad",
         0,
         {"Script (test) - callfunc(bad): Error during Execution [code 2].\n",
          "Detailed Message: [string \"funcs.lua\"]:4: broken\n"}},
        {"object",
         0,
         {"Script (test) - callfunc(object): Error during Execution [code 2].\n",
          "Detailed Message: (error object is a table value)\n"}},
        {"good", 1, {}},
    };
    lua_State* L = instance.L();
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(dnksc_callfunc(instance.get(), c.name), c.result) << c.name;
        expectLogLines(log, c.lines, c.name);
        // Each call leaves the stack empty, whether it succeeds or fails.
        EXPECT_EQ(lua_gettop(L), 0) << c.name;
    }
    EXPECT_EQ(instance.globalNumber("called"), 1);
}

TEST(ScriptLoad, DefaultReaderTakesLooseFilesFromTheFileSystem) {
    // The destructor restores the in-memory reader even when an ASSERT leaves the test early.
    struct RestoreReader {
        ~RestoreReader() { scripttest::useMemoryReader(); }
    } restore;
    testutil::TempDir dir;
    testutil::writeFile(dir.file("loose.lua"), "loose = 3");
    // Changes into the temporary directory so that the relative name "loose.lua" resolves there.
    testutil::ChangeDir here(dir.path());
    // Passing nullptr selects the default reader, which reads from the file system.
    dnksc_setFileReader(nullptr);
    Instance instance;
    EXPECT_EQ(dnksc_loadScript(instance.get(), "loose.lua"), 1);
    EXPECT_EQ(instance.globalNumber("loose"), 3);
    LogCapture log;
    EXPECT_EQ(dnksc_loadScript(instance.get(), "absent.lua"), 0);
    EXPECT_TRUE(log.contains("dnksc_loadScript 'absent.lua' for Instance 'test' failed! - I/O Error\n"));
}

TEST(ScriptLoad, StateStaysUsableAfterFailures) {
    Instance instance;
    // A runtime error and then a syntax error must leave the state able to run the next chunk.
    EXPECT_EQ(instance.run("error('first')"), 0);
    EXPECT_EQ(instance.run("x = = 1"), 0);
    EXPECT_EQ(instance.run("value = 41 + 1"), 1);
    EXPECT_EQ(instance.globalNumber("value"), 42);
}

// ---------------------------------------------------------------------------
// Panic

TEST(ScriptPanic, UnprotectedErrorBecomesFatalException) {
    struct Case {
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"function f()\n  error('bad')\nend",
         "Fatal Script Error in Instance 'test' File '[string \"panic.lua\"]:2' - Error: [string \"panic.lua\"]:2: "
         "bad\n"},
        {"function f()\n\n  error({})\nend",
         "Fatal Script Error in Instance 'test' File '[string \"panic.lua\"]:3' - Error: (error object is a table "
         "value)\n"},
    };
    for (const Case& c : cases) {
        Instance instance;
        ASSERT_EQ(instance.run(c.code, "panic.lua"), 1);
        lua_State* L = instance.L();
        lua_getglobal(L, "f");
        try {
            // An unprotected call, so the error reaches the panic handler, which throws instead of
            // ending the process.
            lua_callk(L, 0, 0, 0, nullptr);
            ADD_FAILURE() << "no exception";
        } catch (fatalErrorException* e) {
            EXPECT_STREQ(e->getMessage(), c.message);
            delete e;
        }
    }
}

TEST(ScriptPanic, ErrorWithoutScriptFunctionHasNoPosition) {
    Instance instance;
    lua_State* L = instance.L();
    try {
        // With no script function on the call stack, the position falls back to ?:0.
        lua_pushliteral(L, "raw");
        lua_error(L);
        ADD_FAILURE() << "no exception";
    } catch (fatalErrorException* e) {
        EXPECT_STREQ(e->getMessage(), "Fatal Script Error in Instance 'test' File '?:0' - Error: raw\n");
        delete e;
    }
}

TEST(ScriptInit, PluginsInitialisedOnceAndTypesRegistered) {
    // onInit runs once per process, however many instances earlier tests created.
    EXPECT_EQ(scripttest::probe().onInit, 1);
    // The probe's handle type id must map to a registered descriptor that carries its name.
    const ScriptHandleType* type = dnksc_handleType(scripttest::probeHandleType());
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type->name, "probe");
}

}  // namespace
