// The memory budget against what a careless or hostile script does with it:
// finalizers at a full budget, while the script runs and when its instance
// closes; refused allocations counted, not logged one by one; what the
// process holds for an instance kept within its budget.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <string>

#include "script_fixture.h"

using scripttest::Instance;
using scripttest::LogCapture;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

size_t countOf(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// Fills the budget with tables that have a finalizer, the filling caught by
// pcall; then the finalizers run at a collection inside an entry, or when
// the instance closes. Neither may corrupt memory (the sanitizer build
// watches), and the close stays within the final's budget.
TEST(ScriptBudget, FinalizersAtAFullBudgetRunSafely) {
    struct Case {
        const char* name;
        const char* finalizer;
        bool collectWhilePlaying;
    };
    const Case cases[] = {
        {"empty finalizers at the close", "function() end", false},
        {"finalizers that allocate, at the close", "function(o) last = {o, tostring(o)} end", false},
        {"finalizers that allocate, collected while playing", "function(o) last = {o, tostring(o)} end", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Clock::time_point closing;
        {
            Instance instance;
            instance.get()->memoryBudget = 8u << 20;
            lua_register(instance.L(), "collect", [](lua_State* L) {
                lua_gc(L, LUA_GCCOLLECT, 0);
                return 0;
            });
            ASSERT_EQ(instance.run(std::string("local meta = {__gc = ") + c.finalizer +
                                   "}\n"
                                   "keep = {}\n"
                                   "full = tostring(pcall(function() for i = 1, 1e8 do keep[i] = setmetatable({}, "
                                   "meta) end end))\n"),
                      1)
                << log.text();
            EXPECT_EQ(instance.globalString("full"), "false");
            if (c.collectWhilePlaying) {
                EXPECT_EQ(instance.run("keep = nil\ncollect()\nafter = 'yes'\n"), 1) << log.text();
                EXPECT_EQ(instance.globalString("after"), "yes");
            }
            closing = Clock::now();
        }
        EXPECT_LT(secondsSince(closing), DNKSC_FINAL_BUDGET + 1.5);
        const std::string text = log.text();
        // One line for the first refusal of an entry, one counting the rest.
        EXPECT_LE(countOf(text, "exceeds its memory budget"), 3u) << text.substr(0, 4000);
        EXPECT_EQ(countOf(text, "Fatal Script Error"), 0u);
    }
}

// The budget counts what the process holds: the runtime heap grows by no
// more than the budget while a script fills it with the smallest objects.
TEST(ScriptBudget, CountsWhatTheProcessHolds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's heap does not report the runtime's counts";
#else
    struct Case {
        const char* name;
        const char* fill;
    };
    const Case cases[] = {
        {"small tables", "keep[i] = {}"},
        {"short strings", "keep[i] = 'k' .. i"},
    };
    constexpr u32 kBudget = 32u << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instance instance;
        instance.get()->memoryBudget = kBudget;
        const size_t before = mallinfo2().uordblks;
        ASSERT_EQ(instance.run(std::string("keep = {}\nfull = tostring(pcall(function() for i = 1, 1e8 do ") + c.fill +
                               " end end))\n"),
                  1);
        EXPECT_EQ(instance.globalString("full"), "false");
        const size_t grown = mallinfo2().uordblks - before;
        EXPECT_LE(grown, size_t(kBudget) + (1u << 20));
        // And the budget was used, not refused early.
        EXPECT_GE(grown, size_t(kBudget) * 3 / 4);
    }
#endif
}

// Tables with a finalizer that filled the budget and were dropped: the
// entries that follow, short of memory, end with a collection that runs
// their finalizers, so the budget comes back (the engine's own collection
// before it refuses a request runs none).
TEST(ScriptBudget, DroppedFinalizedTablesGiveTheBudgetBack) {
    LogCapture log;
    Instance instance;
    instance.get()->memoryBudget = 8u << 20;
    ASSERT_EQ(instance.run("local meta = {__gc = function(o) finalized = (finalized or 0) + 1 end}\n"
                           "function churn() for i = 1, 20000 do local t = {i} end end\n"
                           "local full = {}\n"
                           "pcall(function() for i = 1, 1e8 do full[i] = setmetatable({}, meta) end end)\n"
                           "full = nil\n"),
              1)
        << log.text();
    // A finalized table is freed by the collection after its finalizer ran.
    const u64 freed = u64(instance.get()->memoryBudget) * 3 / 4;
    for (int i = 0; i < 20 && instance.get()->bytesHeld.load() >= freed; ++i)
        EXPECT_EQ(dnksc_callfunc(instance.get(), "churn"), 1) << log.text().substr(0, 3000);
    EXPECT_GT(instance.globalNumber("finalized"), 0) << log.text().substr(0, 3000);
    EXPECT_LT(instance.get()->bytesHeld.load(), freed);
}

}  // namespace
