// Lua 5.2 patterns, matched by backtracking over the pattern text itself.
// A single-character item is tested against a table of the 256 bytes: the
// class tables are made once, a set's when the match first reaches it, so
// a set costs its length once per call however many bytes it is tried on.
// The work of every loop here is charged to the step count, so a pattern
// is cut by the budget however its time is spent.
// Every error here is a Lua error, which leaves by longjmp: the frames
// between a raise and the protected call hold nothing that needs releasing
// (the matcher and its compiled sets live on the C stack).
#include "script/script_pattern.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstring>

#include "core/types.h"
#include "script/script.h"

namespace dnk {
namespace {

constexpr int kMaxCaptures = 32;
// Nesting of the matcher's recursion: the library's limit, which also keeps
// a long pattern of captures or optional items off the end of the C stack.
constexpr int kMaxDepth = 200;
// Steps between two calls of a harness's own step check (see
// pattern_setStepCheck); a step is about one comparison of a subject byte.
constexpr u32 kStepsPerCheck = 1u << 14;

// Sets compiled in one call and kept for the rest of it; a pattern with more
// sets than this, used in turn, compiles them again (and pays for it again).
constexpr int kSetSlots = 8;
// The loops that run over subject or replacement bytes go a piece of at most
// this many at a time, and charge the steps after each piece.
constexpr size_t kPiece = 1u << 12;

constexpr char kEscape = '%';
constexpr const char* kSpecials = "^$*+?.([%-";

// A capture's length while it is still open, and the length that marks a
// position capture "()".
constexpr ptrdiff_t kOpen = -1;
constexpr ptrdiff_t kPosition = -2;

pattern_stepCheck g_stepCheck = nullptr;  // a harness's; null: the host's interrupt meter

struct Capture {
    const char* start;
    ptrdiff_t length;
};

// A set of bytes, one bit each.
struct ByteSet {
    u64 words[4];
};

bool contains(const ByteSet& set, unsigned char c) { return (set.words[c >> 6] >> (c & 63)) & 1; }

void addByte(ByteSet& set, unsigned char c) { set.words[c >> 6] |= u64(1) << (c & 63); }

// Adds lo to hi, both included; nothing when lo > hi.
void addRange(ByteSet& set, unsigned lo, unsigned hi) {
    if (lo > hi) return;
    for (unsigned w = lo >> 6; w <= hi >> 6; ++w) {
        const unsigned from = w == lo >> 6 ? lo & 63 : 0;
        const unsigned to = w == hi >> 6 ? hi & 63 : 63;
        set.words[w] |= (~u64(0) >> (63 - to)) & (~u64(0) << from);
    }
}

void addSet(ByteSet& set, const ByteSet& other) {
    for (int w = 0; w < 4; ++w) set.words[w] |= other.words[w];
}

constexpr ByteSet kAnyByte = {{~u64(0), ~u64(0), ~u64(0), ~u64(0)}};

// A set met in this call: the '[' it starts at, where it ends (after its ']').
struct CompiledSet {
    const char* open;
    const char* end;
    ByteSet bytes;
};

struct Matcher {
    lua_State* L;
    const char* subject;
    const char* subjectEnd;
    const char* pattern;
    const char* patternEnd;
    int depthLeft;
    u32 stepsLeft;
    int level;  // captures opened so far
    Capture captures[kMaxCaptures];
    CompiledSet sets[kSetSlots];
    int nextSlot;  // the slot the next compiled set takes
};

void initMatcher(Matcher& m, lua_State* L, const char* s, size_t ls, const char* p, size_t lp) {
    m.L = L;
    m.subject = s;
    m.subjectEnd = s + ls;
    m.pattern = p;
    m.patternEnd = p + lp;
    m.depthLeft = kMaxDepth;
    m.stepsLeft = kStepsPerCheck;
    m.level = 0;
    for (CompiledSet& set : m.sets) set.open = nullptr;
    m.nextSlot = 0;
}

// The one place the matcher reaches the interrupt check: every loop charges
// its work here, about one step per subject or pattern byte it looks at.
// In the host that is the script interrupt meter; a harness counts steps.
void spend(Matcher& m, size_t steps) {
    if (!g_stepCheck) {
        script_meter(m.L);
        return;
    }
    if (steps < m.stepsLeft) {
        m.stepsLeft -= u32(steps);
        return;
    }
    m.stepsLeft = kStepsPerCheck;
    g_stepCheck(m.L);
}

// The pattern byte at q, or the NUL that ends every Lua string at its end.
unsigned char patternAt(const Matcher& m, const char* q) {
    return q < m.patternEnd ? static_cast<unsigned char>(*q) : 0;
}

// %a, %d, ...: the class named by letter; an upper-case class letter is
// the complement. Any other character stands for itself.
bool inClass(int c, int letter) {
    bool in;
    switch (std::tolower(letter)) {
        case 'a': in = std::isalpha(c); break;
        case 'c': in = std::iscntrl(c); break;
        case 'd': in = std::isdigit(c); break;
        case 'g': in = std::isgraph(c); break;
        case 'l': in = std::islower(c); break;
        case 'p': in = std::ispunct(c); break;
        case 's': in = std::isspace(c); break;
        case 'u': in = std::isupper(c); break;
        case 'w': in = std::isalnum(c); break;
        case 'x': in = std::isxdigit(c); break;
        case 'z': in = c == 0; break;  // kept from Lua 5.1, as 5.2 keeps it
        default: return letter == c;
    }
    return std::isupper(letter) ? !in : in;
}

// The bytes of the class named by letter (its complement for an upper-case
// letter), or the letter itself when it names no class.
const ByteSet& classSet(unsigned char letter) {
    static const std::array<ByteSet, 256> table = [] {
        std::array<ByteSet, 256> out{};
        for (int l = 0; l < 256; ++l)
            for (int c = 0; c < 256; ++c)
                if (inClass(c, l)) addByte(out[size_t(l)], static_cast<unsigned char>(c));
        return out;
    }();
    return table[letter];
}

// Where the set whose '[' is at open ends (after its ']').
const char* setEnd(Matcher& m, const char* open) {
    const char* p = open + 1;
    if (patternAt(m, p) == '^') ++p;
    // The set's first character belongs to it even when it is ']'.
    do {
        if (p == m.patternEnd) luaL_error(m.L, "malformed pattern (missing ']')");
        spend(m, 1);
        const char c = *p++;
        if (c == kEscape && p < m.patternEnd) ++p;
    } while (patternAt(m, p) != ']');
    return p + 1;
}

// The bytes of the set [open, close]: any of its members, ranges and
// classes; all the others when it starts with '^'.
void compileSet(Matcher& m, ByteSet& out, const char* open, const char* close) {
    out = {};
    const char* q = open + 1;
    const bool complement = *q == '^';
    if (complement) ++q;
    for (; q < close; ++q) {
        spend(m, 1);
        const unsigned char here = static_cast<unsigned char>(*q);
        if (here == kEscape) {
            ++q;
            addSet(out, classSet(static_cast<unsigned char>(*q)));
        } else if (q[1] == '-' && q + 2 < close) {
            addRange(out, here, static_cast<unsigned char>(q[2]));
            q += 2;
        } else {
            addByte(out, here);
        }
    }
    if (complement)
        for (u64& word : out.words) word = ~word;
}

// The set whose '[' is at open, compiled the first time this call meets it.
// Its slot may be taken by another set once the matcher descends further.
const CompiledSet& setAt(Matcher& m, const char* open) {
    for (const CompiledSet& set : m.sets)
        if (set.open == open) return set;
    const char* end = setEnd(m, open);
    CompiledSet& set = m.sets[m.nextSlot];
    m.nextSlot = (m.nextSlot + 1) % kSetSlots;
    compileSet(m, set.bytes, open, end - 1);
    set.open = open;
    set.end = end;
    return set;
}

// A single-character item: where it ends, and the bytes it matches (a
// table, or one byte when bytes is null).
struct Item {
    const char* end;
    const ByteSet* bytes;
    unsigned char byte;
};

Item itemAt(Matcher& m, const char* p) {
    switch (*p) {
        case '.': return {p + 1, &kAnyByte, 0};
        case kEscape:
            if (p + 1 == m.patternEnd) luaL_error(m.L, "malformed pattern (ends with '%%')");
            return {p + 2, &classSet(static_cast<unsigned char>(p[1])), 0};
        case '[': {
            const CompiledSet& set = setAt(m, p);
            return {set.end, &set.bytes, 0};
        }
        default: return {p + 1, nullptr, static_cast<unsigned char>(*p)};
    }
}

// Whether the subject byte at s (which exists) matches the item.
bool itemMatches(const char* s, const Item& item) {
    const unsigned char c = static_cast<unsigned char>(*s);
    return item.bytes ? contains(*item.bytes, c) : c == item.byte;
}

const char* matchAt(Matcher& m, const char* s, const char* p);

// One level deeper into the matcher.
const char* descend(Matcher& m, const char* s, const char* p) {
    if (m.depthLeft-- == 0) luaL_error(m.L, "pattern too complex");
    const char* end = matchAt(m, s, p);
    ++m.depthLeft;
    return end;
}

const char* openCapture(Matcher& m, const char* s, const char* p, ptrdiff_t kind) {
    if (m.level >= kMaxCaptures) luaL_error(m.L, "too many captures");
    m.captures[m.level] = {s, kind};
    ++m.level;
    const char* end = descend(m, s, p);
    if (!end) --m.level;
    return end;
}

const char* closeCapture(Matcher& m, const char* s, const char* p) {
    int open = m.level - 1;
    while (open >= 0 && m.captures[open].length != kOpen) --open;
    if (open < 0) luaL_error(m.L, "invalid pattern capture");
    m.captures[open].length = s - m.captures[open].start;
    const char* end = descend(m, s, p);
    if (!end) m.captures[open].length = kOpen;
    return end;
}

// item* and item+: as many as match, then fewer until the rest matches.
const char* longest(Matcher& m, const char* s, const Item& item) {
    const size_t available = size_t(m.subjectEnd - s);
    size_t count = 0;
    for (;;) {
        const size_t from = count;
        const size_t stop = std::min(available, count + kPiece);
        while (count < stop && itemMatches(s + count, item)) ++count;
        spend(m, count - from + 1);
        if (count < stop || count == available) break;
    }
    for (;;) {
        const char* end = descend(m, s + count, item.end + 1);
        if (end) return end;
        if (count == 0) return nullptr;
        --count;
    }
}

// item-: as few as let the rest match.
// p is the item, rest the pattern after its '-'.
const char* shortest(Matcher& m, const char* s, const char* p, const char* rest) {
    for (;;) {
        const char* end = descend(m, s, rest);
        if (end) return end;
        // Looked up again: the rest of the pattern may have taken the slot of its set.
        if (s == m.subjectEnd || !itemMatches(s, itemAt(m, p))) return nullptr;
        ++s;
        spend(m, 1);
    }
}

// %bxy at p (the 'b'): the balanced run from x to its y.
const char* matchBalanced(Matcher& m, const char* s, const char* p) {
    if (m.patternEnd - p < 3) luaL_error(m.L, "malformed pattern (missing arguments to '%%b')");
    if (s == m.subjectEnd || *s != p[1]) return nullptr;
    const char open = p[1];
    const char close = p[2];
    int depth = 1;
    const char* q = s + 1;
    while (q < m.subjectEnd) {
        const char* stop = q + std::min(size_t(m.subjectEnd - q), kPiece);
        spend(m, size_t(stop - q));
        for (; q < stop; ++q) {
            if (*q == close) {
                if (--depth == 0) return q + 1;
            } else if (*q == open) {
                ++depth;
            }
        }
    }
    return nullptr;
}

// %1 to %9: the text of a closed capture again.
const char* matchBackReference(Matcher& m, const char* s, int digit) {
    const int index = digit - '1';
    if (index < 0 || index >= m.level || m.captures[index].length == kOpen)
        luaL_error(m.L, "invalid capture index %%%d", index + 1);
    const ptrdiff_t length = m.captures[index].length;
    // A position capture has no text and matches nothing.
    if (length < 0 || m.subjectEnd - s < length) return nullptr;
    spend(m, size_t(length) / 16);
    return std::memcmp(m.captures[index].start, s, size_t(length)) == 0 ? s + length : nullptr;
}

// The end of the match of the pattern from p against the subject from s,
// or null.
const char* matchAt(Matcher& m, const char* s, const char* p) {
    for (;;) {
        spend(m, 1);
        if (p == m.patternEnd) return s;
        switch (*p) {
            case '(':
                if (patternAt(m, p + 1) == ')') return openCapture(m, s, p + 2, kPosition);
                return openCapture(m, s, p + 1, kOpen);
            case ')': return closeCapture(m, s, p + 1);
            case '$':
                // Only at the pattern's end is it an anchor.
                if (p + 1 == m.patternEnd) return s == m.subjectEnd ? s : nullptr;
                break;
            case kEscape: {
                const unsigned char next = patternAt(m, p + 1);
                if (next == 'b') {
                    s = matchBalanced(m, s, p + 1);
                    if (!s) return nullptr;
                    p += 4;
                    continue;
                }
                if (next == 'f') {
                    p += 2;
                    if (patternAt(m, p) != '[') luaL_error(m.L, "missing '[' after '%%f' in pattern");
                    const CompiledSet& set = setAt(m, p);
                    const unsigned char before = s == m.subject ? 0 : static_cast<unsigned char>(s[-1]);
                    const unsigned char here = s < m.subjectEnd ? static_cast<unsigned char>(*s) : 0;
                    if (contains(set.bytes, before) || !contains(set.bytes, here)) return nullptr;
                    p = set.end;
                    continue;
                }
                if (std::isdigit(next)) {
                    s = matchBackReference(m, s, next);
                    if (!s) return nullptr;
                    p += 2;
                    continue;
                }
                break;
            }
            default: break;
        }
        // A single-character item and its quantifier.
        const Item item = itemAt(m, p);
        const unsigned char quantifier = patternAt(m, item.end);
        if (s == m.subjectEnd || !itemMatches(s, item)) {
            // Zero repetitions: the rest of the pattern, at this depth.
            if (quantifier != '*' && quantifier != '?' && quantifier != '-') return nullptr;
            p = item.end + 1;
            continue;
        }
        switch (quantifier) {
            case '?': {
                const char* end = descend(m, s + 1, item.end + 1);
                if (end) return end;
                p = item.end + 1;
                continue;
            }
            case '+': return longest(m, s + 1, item);
            case '*': return longest(m, s, item);
            case '-': return shortest(m, s, p, item.end + 1);
            default:
                ++s;
                p = item.end;
                continue;
        }
    }
}

// The first match from s on, trying each start (or only s when anchored).
const char* search(Matcher& m, const char* s, const char* p, bool anchored, const char** start) {
    for (;;) {
        m.level = 0;
        const char* end = descend(m, s, p);
        if (end) {
            *start = s;
            return end;
        }
        if (anchored || s == m.subjectEnd) return nullptr;
        ++s;
    }
}

void pushCapture(Matcher& m, int index, const char* s, const char* e) {
    if (index >= m.level) {
        // Without captures, capture 1 is the whole match.
        if (index != 0) luaL_error(m.L, "invalid capture index");
        lua_pushlstring(m.L, s, size_t(e - s));
        return;
    }
    const Capture& capture = m.captures[index];
    if (capture.length == kOpen) luaL_error(m.L, "unfinished capture");
    if (capture.length == kPosition)
        lua_pushinteger(m.L, lua_Integer(capture.start - m.subject + 1));
    else
        lua_pushlstring(m.L, capture.start, size_t(capture.length));
}

// The captures, or the whole match [s, e) when there are none and s is given.
int pushCaptures(Matcher& m, const char* s, const char* e) {
    const int count = m.level == 0 && s ? 1 : m.level;
    luaL_checkstack(m.L, count, "too many captures");
    for (int i = 0; i < count; ++i) pushCapture(m, i, s, e);
    return count;
}

// An init argument: negative counts from the end; 0 when before the start.
size_t startPosition(lua_Integer position, size_t length) {
    if (position >= 0) return size_t(position);
    const size_t back = 0u - size_t(position);
    return back > length ? 0 : length - back + 1;
}

bool hasSpecials(Matcher& m, const char* p, size_t lp) {
    static const ByteSet specials = [] {
        ByteSet set{};
        for (const char* c = kSpecials; *c; ++c) addByte(set, static_cast<unsigned char>(*c));
        return set;
    }();
    for (size_t i = 0; i < lp; ++i) {
        spend(m, 1);
        if (contains(specials, static_cast<unsigned char>(p[i]))) return true;
    }
    return false;
}

// A plain search for the needle in the subject from s on.
const char* findPlain(Matcher& m, const char* s, const char* needle, size_t length) {
    if (length == 0) return s;
    if (size_t(m.subjectEnd - s) < length) return nullptr;
    const char* last = m.subjectEnd - length;
    while (s <= last) {
        const char* candidate = static_cast<const char*>(std::memchr(s, *needle, size_t(last - s) + 1));
        if (!candidate) return nullptr;
        spend(m, size_t(candidate - s) / 16 + length / 16 + 1);
        if (std::memcmp(candidate + 1, needle + 1, length - 1) == 0) return candidate;
        s = candidate + 1;
    }
    return nullptr;
}

int findOrMatch(lua_State* L, bool find) {
    size_t ls = 0;
    size_t lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    const size_t init = startPosition(luaL_optinteger(L, 3, 1), ls);
    const size_t from = init < 1 ? 0 : init - 1;
    if (from > ls) {
        lua_pushnil(L);
        return 1;
    }
    Matcher m;
    initMatcher(m, L, s, ls, p, lp);
    if (find && (lua_toboolean(L, 4) || !hasSpecials(m, p, lp))) {
        const char* at = findPlain(m, s + from, p, lp);
        if (!at) {
            lua_pushnil(L);
            return 1;
        }
        lua_pushinteger(L, lua_Integer(at - s + 1));
        lua_pushinteger(L, lua_Integer(at - s) + lua_Integer(lp));
        return 2;
    }
    const bool anchored = lp > 0 && *p == '^';
    const char* start = nullptr;
    const char* end = search(m, s + from, anchored ? p + 1 : p, anchored, &start);
    if (!end) {
        lua_pushnil(L);
        return 1;
    }
    if (!find) return pushCaptures(m, start, end);
    lua_pushinteger(L, lua_Integer(start - s + 1));
    lua_pushinteger(L, lua_Integer(end - s));
    return 2 + pushCaptures(m, nullptr, nullptr);
}

// The iterator of gmatch; upvalues: subject, pattern, where the next search starts.
int gmatchNext(lua_State* L) {
    size_t ls = 0;
    size_t lp = 0;
    const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
    const char* p = lua_tolstring(L, lua_upvalueindex(2), &lp);
    const size_t from = size_t(lua_tointeger(L, lua_upvalueindex(3)));
    if (from > ls) return 0;
    Matcher m;
    initMatcher(m, L, s, ls, p, lp);
    // '^' is no anchor here: it would stop the iteration after one match.
    const char* start = nullptr;
    const char* end = search(m, s + from, p, false, &start);
    if (!end) {
        // Nothing further: later calls find nothing either.
        lua_pushinteger(L, lua_Integer(ls) + 1);
        lua_replace(L, lua_upvalueindex(3));
        return 0;
    }
    // After an empty match the next search starts one byte further on.
    lua_pushinteger(L, lua_Integer(end - s) + (end == start ? 1 : 0));
    lua_replace(L, lua_upvalueindex(3));
    return pushCaptures(m, start, end);
}

// A replacement string: %0 the whole match, %1-%9 a capture, %% a '%'.
void addReplacementText(Matcher& m, luaL_Buffer* b, const char* s, const char* e) {
    size_t length = 0;
    const char* text = lua_tolstring(m.L, 3, &length);
    size_t i = 0;
    while (i < length) {
        // The plain text up to the next '%', a piece at a time so a long one is charged as it goes.
        const size_t stop = std::min(length, i + kPiece);
        size_t plainEnd = i;
        while (plainEnd < stop && text[plainEnd] != kEscape) ++plainEnd;
        if (plainEnd > i) {
            luaL_addlstring(b, text + i, plainEnd - i);
            spend(m, plainEnd - i);
            i = plainEnd;
        }
        if (i == stop) continue;
        ++i;
        const unsigned char c = i < length ? static_cast<unsigned char>(text[i++]) : 0;
        if (c == '0') {
            luaL_addlstring(b, s, size_t(e - s));
        } else if (std::isdigit(c)) {
            pushCapture(m, c - '1', s, e);
            luaL_addvalue(b);
        } else if (c == kEscape) {
            luaL_addchar(b, kEscape);
        } else {
            luaL_error(m.L, "invalid use of '%c' in replacement string", kEscape);
        }
    }
}

void addReplacement(Matcher& m, luaL_Buffer* b, const char* s, const char* e, int kind) {
    lua_State* L = m.L;
    if (kind == LUA_TFUNCTION) {
        lua_pushvalue(L, 3);
        lua_call(L, pushCaptures(m, s, e), 1);
    } else if (kind == LUA_TTABLE) {
        pushCapture(m, 0, s, e);
        lua_gettable(L, 3);
    } else {
        addReplacementText(m, b, s, e);
        return;
    }
    if (!lua_toboolean(L, -1)) {
        // false or nil keeps the match as it was.
        lua_pop(L, 1);
        lua_pushlstring(L, s, size_t(e - s));
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    }
    luaL_addvalue(b);
}

}  // namespace

void pattern_setStepCheck(pattern_stepCheck check) { g_stepCheck = check; }

int pattern_find(lua_State* L) { return findOrMatch(L, true); }

int pattern_match(lua_State* L) { return findOrMatch(L, false); }

int pattern_gmatch(lua_State* L) {
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    lua_settop(L, 2);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, gmatchNext, 3);
    return 1;
}

int pattern_gsub(lua_State* L) {
    size_t ls = 0;
    size_t lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    const int kind = lua_type(L, 3);
    // As the library takes it: a negative count is a very large one.
    const size_t maxReplacements = size_t(luaL_optinteger(L, 4, lua_Integer(ls) + 1));
    luaL_argcheck(L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION || kind == LUA_TTABLE, 3,
                  "string/function/table expected");
    const bool anchored = lp > 0 && *p == '^';
    if (anchored) {
        ++p;
        --lp;
    }
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    Matcher m;
    initMatcher(m, L, s, ls, p, lp);
    const char* at = s;
    size_t replaced = 0;
    while (replaced < maxReplacements) {
        m.level = 0;
        const char* end = descend(m, at, p);
        if (end) {
            ++replaced;
            addReplacement(m, &b, at, end, kind);
        }
        if (end && end > at) {
            at = end;
        } else if (at < m.subjectEnd) {
            luaL_addchar(&b, *at++);
        } else {
            break;
        }
        if (anchored) break;
    }
    luaL_addlstring(&b, at, size_t(m.subjectEnd - at));
    luaL_pushresult(&b);
    lua_pushinteger(L, lua_Integer(replaced));
    return 2;
}

}  // namespace dnk
