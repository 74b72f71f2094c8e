#pragma once
// Shared set-up of the script host tests: the log in a scratch folder, the
// host started once, scripts served from memory, and a test plug-in that
// counts its callbacks and owns a handle type.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "script/script.h"

namespace scripttest {

// Script files by name; anything else reads as missing.
std::map<std::string, std::string>& files();
// Scripts come from files() unless a test switches to the file system.
void useMemoryReader();
// Adds tests/script/lua/<name> from the source tree under the same name.
void addFixture(const std::string& name);

// The trace log since construction.
class LogCapture {
public:
    LogCapture();
    std::string text() const;
    bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }

private:
    size_t start_;
};

// Counters of the probe plug-in and its handle type.
struct ProbeCounts {
    int onInit = 0;
    int onFinal = 0;
    int onNewInstance = 0;
    int onDestroyInstance = 0;
    std::vector<void*> destroyed;  // objects handed to the probe destructor, in order
};
ProbeCounts& probe();
u32 probeHandleType();
// The fake object behind probe.make(id); never dereferenced.
void* probeObject(i32 id);
u32 otherHandleType();
// The plug-in "late" has one row in group 5; its onNewInstance can be made to fail.
int& lateNewInstanceCount();
void setLateFails(bool fails);

// An instance that is destroyed with the test.
class Instance {
public:
    explicit Instance(u32 maxGroup = 8, const char* name = "test");
    ~Instance();
    ScriptInstance* get() const { return instance_; }
    lua_State* L() const { return instance_->state; }
    // Runs a chunk held in memory under the given name; returns dnksc_loadScript's result.
    u8 run(const std::string& code, const std::string& name = "chunk.lua");
    // A global as a string ("" when absent), a number, a boolean.
    std::string globalString(const char* name) const;
    double globalNumber(const char* name) const;
    void collect() const { lua_gc(instance_->state, LUA_GCCOLLECT, 0); }

private:
    ScriptInstance* instance_;
};

// Fails the test for every entry of the script's global "failures" table.
void expectNoScriptFailures(lua_State* L);

// Calls the global function of the instance's chunk.lua under a final's
// budget, which must cut it at the given line, about when the budget ends.
void expectCutByFinalBudget(const Instance& instance, const char* function, int line);

}  // namespace scripttest
