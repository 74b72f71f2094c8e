// docs/scripting.md against the client's two script instances: every name
// the document lists exists for scripts, every name a script can reach is
// listed, and the names left out on purpose are nil.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "script/script_gamelogic.h"
#include "script/ui_skin.h"
#include "script_fixture.h"
#include "support/testutil.h"

namespace {

using Names = std::set<std::string>;

// The names of the document's marked tables (the convention is in its opening comment).
struct DocNames {
    Names both;
    Names skin;
    Names absent;
    std::vector<std::string> faults;  // a malformed list is a failure, not an empty one
};

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The backticked words of a table row's first cell.
std::vector<std::string> firstCellNames(const std::string& row) {
    std::vector<std::string> names;
    const size_t end = row.find('|', 1);
    const std::string cell = row.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
        const size_t close = cell.find('`', open + 1);
        if (close == std::string::npos) {
            names.push_back(cell.substr(open));  // unbalanced: reported as a bad name
            break;
        }
        names.push_back(cell.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    return names;
}

DocNames readDoc(const std::string& text) {
    static const std::regex marker(R"(<!-- api: (\w+) -->)");
    static const std::regex name(R"([A-Za-z_]\w*(\.[A-Za-z_]\w*)?)");
    DocNames doc;
    Names* section = nullptr;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string where = "line " + std::to_string(number) + ": ";
        line = trim(line);
        std::smatch match;
        if (std::regex_match(line, match, marker)) {
            const std::string scope = match[1];
            Names* next = scope == "both" ? &doc.both : scope == "skin" ? &doc.skin : scope == "absent" ? &doc.absent
                                                                                                          : nullptr;
            if (scope == "end" ? !section : (!next || section))
                doc.faults.push_back(where + "unexpected " + line);
            section = next;
            continue;
        }
        if (!section || line.empty() || line[0] != '|') continue;
        for (const std::string& entry : firstCellNames(line)) {
            if (!std::regex_match(entry, name))
                doc.faults.push_back(where + "not a name: `" + entry + "`");
            else if (doc.both.count(entry) || doc.skin.count(entry) || doc.absent.count(entry))
                doc.faults.push_back(where + "listed twice: " + entry);
            else
                section->insert(entry);
        }
    }
    if (section) doc.faults.push_back("a marked section is not closed by <!-- api: end -->");
    return doc;
}

// Pushes the table that holds the fields of the table at idx: the real table
// behind a plug-in's read-only proxy, else the table itself. False (nothing
// pushed) for a value that is no table.
bool pushFieldTable(lua_State* L, int idx) {
    idx = lua_absindex(L, idx);
    if (!lua_istable(L, idx)) return false;
    if (lua_getmetatable(L, idx)) {
        lua_pushliteral(L, "__index");
        lua_rawget(L, -2);
        lua_remove(L, -2);
        if (lua_istable(L, -1)) return true;
        lua_pop(L, 1);
    }
    lua_pushvalue(L, idx);
    return true;
}

// Every global and every field of a global table, walked raw: nothing of the
// script runs, and pairs on a proxy would see nothing.
Names exposedNames(lua_State* L) {
    Names names;
    lua_pushglobaltable(L);
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        if (lua_type(L, -2) != LUA_TSTRING) {
            names.insert(std::string("<key of type ") + luaL_typename(L, -2) + ">");
        } else {
            const std::string global = lua_tostring(L, -2);
            names.insert(global);
            if (pushFieldTable(L, -1)) {
                lua_pushnil(L);
                while (lua_next(L, -2)) {
                    if (lua_type(L, -2) == LUA_TSTRING)
                        names.insert(global + "." + lua_tostring(L, -2));
                    else
                        names.insert(global + ".<key of type " + luaL_typename(L, -2) + ">");
                    lua_pop(L, 1);
                }
                lua_pop(L, 1);
            }
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return names;
}

// The value a script gets for name ("x" or "t.f"), read as a script reads it.
bool isNilForScripts(lua_State* L, const std::string& name) {
    const size_t dot = name.find('.');
    lua_getglobal(L, name.substr(0, dot).c_str());
    if (dot != std::string::npos && lua_istable(L, -1)) {
        lua_getfield(L, -1, name.substr(dot + 1).c_str());
        lua_remove(L, -2);
    }
    const bool nil = lua_isnil(L, -1);
    lua_pop(L, 1);
    return nil;
}

Names minus(const Names& a, const Names& b) {
    Names out;
    for (const std::string& n : a)
        if (!b.count(n)) out.insert(n);
    return out;
}

std::string join(const Names& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// The test program's own plug-ins (script_fixture.cpp), which the client does not have.
bool isFixturePlugin(const std::string& name) {
    const std::string table = name.substr(0, name.find('.'));
    return table == "probe" || table == "late";
}

const char* kMain = "dnkData/script/main.lua";
const char* kSkin = "dnkdata/skin/skin.lua";

class ScriptingDoc : public testing::Test {
protected:
    void SetUp() override {
        doc = readDoc(testutil::readFile(testutil::sourceDir() + "/docs/scripting.md"));
        // The shipped skin, and a game-logic script that defines nothing but
        // its two entry functions: the instances made as the client makes them.
        scripttest::files()[kSkin] = testutil::readFile(testutil::sourceDir() + "/dnkData/skin/skin.lua");
        scripttest::files()[kMain] = "function dnkInit() end\nfunction dnkFinal() end\n";
        dnk::ui::init();
        dnk::script_GameLogic_init();
    }
    void TearDown() override {
        dnk::script_GameLogic_final();
        dnk::ui::final();
        scripttest::files().erase(kMain);
        scripttest::files().erase(kSkin);
    }

    // Compares one instance with the names the document gives it.
    void expectListed(ScriptInstance* instance, const Names& documented, const Names& scriptDefined) {
        SCOPED_TRACE(instance->name);
        const Names exposed = minus(exposedNames(instance->state), scriptDefined);
        EXPECT_EQ(join(minus(documented, exposed)), "") << "listed in docs/scripting.md but not there for scripts";
        Names unlisted = minus(exposed, documented);
        // The fixture's plug-ins are exactly what a plug-in without docs looks like.
        EXPECT_TRUE(unlisted.count("probe")) << "an undocumented plug-in went unnoticed";
        std::erase_if(unlisted, isFixturePlugin);
        EXPECT_EQ(join(unlisted), "") << "there for scripts but not listed in docs/scripting.md";
        for (const std::string& name : doc.absent) EXPECT_TRUE(isNilForScripts(instance->state, name)) << name;
    }

    DocNames doc;
};

TEST_F(ScriptingDoc, ListsExactlyWhatEachInstanceExposes) {
    ASSERT_EQ(doc.faults, std::vector<std::string>{});
    ASSERT_FALSE(doc.both.empty());
    ASSERT_FALSE(doc.skin.empty());
    ASSERT_FALSE(doc.absent.empty());
    ASSERT_NE(g_uiInstance, nullptr);
    ASSERT_NE(g_gameLogicInstance, nullptr);

    expectListed(g_gameLogicInstance, doc.both, {"dnkInit", "dnkFinal"});
    Names everything = doc.both;
    everything.insert(doc.skin.begin(), doc.skin.end());
    expectListed(g_uiInstance, everything, {});
}

// The convention itself: a slip in the document's markup fails instead of
// quietly listing fewer names.
TEST(ScriptingDocFormat, MalformedListsAreFaults) {
    struct Case {
        const char* text;
        Names both;
        size_t faults;
    };
    const Case cases[] = {
        {"<!-- api: both -->\n| Name | Value |\n| --- | --- |\n| `a` `t.b` | x `free` |\n<!-- api: end -->\n",
         {"a", "t.b"}, 0},
        {"| `outside` |\n<!-- api: both -->\n| `in` |\n<!-- api: end -->\n| `after` |\n", {"in"}, 0},
        {"<!-- api: both -->\n| `a` |\n", {"a"}, 1},                                  // never closed
        {"<!-- api: both -->\n| `a` |\n<!-- api: both -->\n<!-- api: end -->\n", {"a"}, 1},  // nested
        {"<!-- api: end -->\n", {}, 1},                                                // end without start
        {"<!-- api: some -->\n<!-- api: end -->\n", {}, 2},                            // unknown scope
        {"<!-- api: both -->\n| `a b` | `c` |\n| `t.f(x)` |\n<!-- api: end -->\n", {}, 2},  // not names
        {"<!-- api: both -->\n| `a` |\n| `a` |\n<!-- api: end -->\n", {"a"}, 1},        // twice
        {"<!-- api: both -->\n| `a |\n<!-- api: end -->\n", {}, 1},                     // unbalanced
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const DocNames doc = readDoc(c.text);
        EXPECT_EQ(doc.both, c.both);
        EXPECT_EQ(doc.faults.size(), c.faults) << (doc.faults.empty() ? "" : doc.faults.front());
    }
}

}  // namespace
