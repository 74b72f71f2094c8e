// The script host tests' environment: the host started once per program with
// its log in a scratch folder, scripts served from memory, and the probe
// plug-ins; the shutdown is checked (twice) at the end.
#include "script_fixture.h"

#include <chrono>
#include <cstring>

#include "core/log.h"
#include "core/vdalloc.h"
#include "support/testutil.h"

namespace scripttest {
namespace {

testutil::TempDir* g_logDir = nullptr;
u32 g_probeType = 0;
u32 g_otherType = 0;

std::string logPath() { return g_logDir->file("Trace.log"); }

// Installed as the host's file reader by useMemoryReader. It copies the named entry of files()
// into a vdalloc buffer with one extra NUL byte that *size does not count, so "ab" gives a 3-byte
// buffer and size 2. An absent name gives nullptr with size 0.
u8* readFromMemory(const char* name, u32* size) {
    *size = 0;
    auto it = files().find(name);
    if (it == files().end()) return nullptr;
    u32 length = u32(it->second.size());
    u8* buffer = static_cast<u8*>(vdalloc(length + 1));
    std::memcpy(buffer, it->second.data(), length);
    buffer[length] = 0;
    *size = length;
    return buffer;
}

int probe_echo(lua_State* L) {
    lua_pushstring(L, "echo");
    return 1;
}

// probe.make(id) and probe.makeOther(id): a handle to the fake object probeObject(id).
int pushHandle(lua_State* L, u32 type) {
    i32 id = 0;
    dnksc_getArgs(L, "i", &id);
    i32 ref = dnksc_newHandle(dnksc_instanceOf(L), type, probeObject(id));
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    return 1;
}
int probe_make(lua_State* L) { return pushHandle(L, g_probeType); }
int probe_makeOther(lua_State* L) { return pushHandle(L, g_otherType); }

// Each row names a function and a number (0, 2, 3 or 8 here); the all-null row ends the table.
dnksc_function g_probeRows[] = {
    {nullptr, "make", 1, probe_make},     {nullptr, "makeOther", 1, probe_makeOther},
    {nullptr, "inGroup0", 0, probe_echo}, {nullptr, "inGroup2", 2, probe_echo},
    {nullptr, "inGroup3", 3, probe_echo}, {nullptr, "inGroup8", 8, probe_echo},
    {nullptr, nullptr, 0, nullptr},
};

// A plug-in seen only by instances that reach group 5.
dnksc_function g_lateRows[] = {
    {nullptr, "only", 5, probe_echo},
    {nullptr, nullptr, 0, nullptr},
};

// Records every object the host hands to the probe destructor, so tests can count releases of one
// probeObject(id) by pointer.
void probeDestructor(void* object) { probe().destroyed.push_back(object); }
void otherDestructor(void*) {}

// Both handle types are created here, so g_probeType and g_otherType stay 0 until the host has run
// this init callback.
bool probeInit() {
    ++probe().onInit;
    g_probeType = dnksc_newHandleType("probe", probeDestructor);
    g_otherType = dnksc_newHandleType("other", otherDestructor);
    return true;
}
void probeFinal() { ++probe().onFinal; }
bool probeNewInstance(ScriptInstance*) {
    ++probe().onNewInstance;
    return true;
}
void probeDestroyInstance(ScriptInstance*) { ++probe().onDestroyInstance; }

// Read by lateNewInstance on each new instance; while true, that callback returns false.
bool g_lateFails = false;
bool lateInit() { return true; }
void lateFinal() {}
bool lateNewInstance(ScriptInstance*) {
    ++lateNewInstanceCount();
    return !g_lateFails;
}
void lateDestroyInstance(ScriptInstance*) {}

dnksc_plugin g_probe = {"probe",          "test rows in several groups", 1, g_probeRows, probeInit, probeFinal,
                        probeNewInstance, probeDestroyInstance};
dnksc_plugin g_late = {"late",          "test rows in group 5", 1, g_lateRows, lateInit, lateFinal,
                       lateNewInstance, lateDestroyInstance};

bool registerProbe() { return dnksc_pluginRegister(&g_probe); }
bool registerLate() { return dnksc_pluginRegister(&g_late); }
// Constructed during static initialization with the register functions, so both plug-ins are
// handed to the host before the environment's SetUp runs dnksc_init.
dnksc_registrar g_probeRegistrar(registerProbe);
dnksc_registrar g_lateRegistrar(registerLate);

class HostEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // log_init runs inside the ChangeDir block so the trace log is opened in the scratch
        // folder where logPath() looks for Trace.log. The memory reader is set before dnksc_init,
        // so scripts read during start-up come from files().
        g_logDir = new testutil::TempDir();
        {
            testutil::ChangeDir here(g_logDir->path());
            log_init(0);
        }
        useMemoryReader();
        dnksc_init();
    }
    // Shutdown is checked here: the host starts once per test program.
    void TearDown() override {
        // The first dnksc_final must call the probe's final callback exactly once and leave no
        // handle type 0. The second must not call it again. The log is closed only after both.
        int finals = probe().onFinal;
        dnksc_final();
        EXPECT_EQ(probe().onFinal, finals + 1);
        EXPECT_EQ(dnksc_handleType(0), nullptr);
        dnksc_final();  // a second shutdown finds nothing left to do
        EXPECT_EQ(probe().onFinal, finals + 1);
        log_final();
        delete g_logDir;
        g_logDir = nullptr;
    }
};

// Registered at static initialization, before any test runs; gtest then calls SetUp before the
// first test and TearDown after the last.
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new HostEnvironment);

}  // namespace

std::map<std::string, std::string>& files() {
    static std::map<std::string, std::string> table;
    return table;
}

void useMemoryReader() { dnksc_setFileReader(readFromMemory); }

void addFixture(const std::string& name) {
    files()[name] = testutil::readFile(testutil::sourceDir() + "/tests/script/lua/" + name);
}

// Remembers the log's size now; text() returns only the bytes written after that, or "" if the
// file is no longer than it was.
LogCapture::LogCapture() : start_(testutil::readFile(logPath()).size()) {}

std::string LogCapture::text() const {
    std::string all = testutil::readFile(logPath());
    return all.size() > start_ ? all.substr(start_) : std::string();
}

ProbeCounts& probe() {
    static ProbeCounts counts;
    return counts;
}
u32 probeHandleType() { return g_probeType; }
// A distinct fake address for each id, 16 bytes apart from 0x10000: id 2 gives 0x10020. Negative
// ids are taken as u32 first.
void* probeObject(i32 id) { return reinterpret_cast<void*>(uintptr_t(0x10000) + uintptr_t(u32(id)) * 16); }
int& lateNewInstanceCount() {
    static int count = 0;
    return count;
}
void setLateFails(bool fails) { g_lateFails = fails; }
u32 otherHandleType() { return g_otherType; }

Instance::Instance(u32 maxGroup, const char* name) : instance_(dnksc_newInstance(maxGroup, name)) {}
Instance::~Instance() { dnksc_destroyInstance(instance_); }

// Stores the code under its name, replacing any earlier script of that name, so readFromMemory
// serves it to dnksc_loadScript.
u8 Instance::run(const std::string& code, const std::string& name) {
    files()[name] = code;
    return dnksc_loadScript(instance_, name.c_str());
}

std::string Instance::globalString(const char* name) const {
    lua_State* L = instance_->state;
    lua_getglobal(L, name);
    size_t length = 0;
    // Only a real string is read; a number or any other type gives "" rather than being converted.
    const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
    std::string value = text ? std::string(text, length) : std::string();
    lua_pop(L, 1);
    return value;
}

double Instance::globalNumber(const char* name) const {
    lua_State* L = instance_->state;
    lua_getglobal(L, name);
    // A global that is absent or cannot be converted to a number reads as 0.
    double value = lua_tonumberx(L, -1, nullptr);
    lua_pop(L, 1);
    return value;
}

void expectNoScriptFailures(lua_State* L) {
    lua_getglobal(L, "failures");
    ASSERT_TRUE(lua_istable(L, -1)) << "the script did not run to its end";
    size_t count = lua_rawlen(L, -1);
    for (size_t i = 1; i <= count; ++i) {
        lua_rawgeti(L, -1, int(i));
        ADD_FAILURE() << lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

// Passes when the call fails, ends between 0.01 s before and 1 s after DNKSC_FINAL_BUDGET, and
// both log lines name chunk.lua at the given line. It also checks that the stack is left empty.
void expectCutByFinalBudget(const Instance& instance, const char* function, int line) {
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dnksc_callfunc(instance.get(), function, dnksc_entryKind::final), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, DNKSC_FINAL_BUDGET - 0.01);
    EXPECT_LT(seconds, DNKSC_FINAL_BUDGET + 1.0);
    const std::string at = "[string \"chunk.lua\"]:" + std::to_string(line);
    EXPECT_TRUE(log.contains("Script (test): interrupted at " + at + " - it ran longer than 0.5 seconds\n"))
        << log.text();
    EXPECT_TRUE(log.contains("Detailed Message: " + at + ": script interrupted - it ran longer than 0.5 seconds\n"))
        << log.text();
    EXPECT_EQ(lua_gettop(instance.L()), 0);
}

}  // namespace scripttest
