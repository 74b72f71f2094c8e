// Tracked allocator: misuse is caught with its message, leaks are reported.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/exception.h"
#include "core/rconf.h"
#include "core/simplevector.h"
#include "core/vdalloc.h"
#include "support/testutil.h"

namespace {

// Runs op and returns the message of the fatal error it raises ("" if none).
template <typename Op>
std::string fatalMessage(Op op) {
    // Only fatalErrorException pointers are caught, so any other exception still leaves the test.
    // The caught object lives on the heap, so its message is copied out before it is deleted. A
    // normal return gives "", which matches no case's expected text except an empty one.
    try {
        op();
    } catch (fatalErrorException* e) {
        std::string m = e->getMessage();
        delete e;
        return m;
    }
    return "";
}

// Finding a block already freed means reading freed memory, which the
// address sanitizer stops on its own.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kReadsOfFreedMemoryAllowed = false;
#else
constexpr bool kReadsOfFreedMemoryAllowed = true;
#endif

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Allocator, MisuseEndsWithItsMessage) {
    // The run field is a plain function pointer, so every case lambda must capture nothing. Each
    // one allocates, damages, checks and repairs on its own. Cases with readsFreedMemory set are
    // skipped under the address sanitizer.
    struct Case {
        const char* name;
        std::string (*run)();
        const char* expected;
        bool readsFreedMemory = false;
    };
    const Case cases[] = {
        {"alloc 0", [] { return fatalMessage([] { vdalloc(0); }); }, "call to alloc() for 0 bytes!"},
        {"double free",
         [] {
             void* p = vdalloc(32);
             vdfree(p);
             return fatalMessage([p] { vdfree(p); });
         },
         "FREE, tried to free already freed block! (magic validation failed)", true},
        {"bad magic",
         [] {
             u32* p = static_cast<u32*>(vdalloc(32));
             // The magic word sits right in front of the user bytes.
             u32 saved = p[-1];
             // Any value other than the saved one fails the magic check. The word is put back
             // afterwards so that the last vdfree succeeds and the block does not stay allocated.
             p[-1] = 0x12345678;
             std::string m = fatalMessage([p] { vdfree(p); });
             p[-1] = saved;
             vdfree(p);
             return m;
         },
         "FREE, unknown or corrupted block! - (magic validation failed)"},
        {"overflow at free",
         [] {
             char* p = static_cast<char*>(vdalloc(13));
             // With 13 user bytes, p[13] is the first byte past them and is among the bytes the
             // free checks, as the expected OVERFLOW message shows. It is restored before the real
             // free.
             char saved = p[13];
             p[13] = 0;
             std::string m = fatalMessage([p] { vdfree(p); });
             p[13] = saved;
             vdfree(p);
             return m;
         },
         "Signature check failed, OVERFLOW!"},
        {"overflow at growth",
         [] {
             char* p = static_cast<char*>(vdalloc(7));
             char saved = p[7];
             p[7] = 'x';
             // The full message holds the block's pointer, so only its fixed beginning is
             // compared.
             std::string m = fatalMessage([p] { vdrealloc(p, 100); });
             p[7] = saved;
             vdfree(p);
             return m;
         },
         "REALLOC (oldptr: "},
        {"realloc null to 0", [] { return fatalMessage([] { vdrealloc(nullptr, 0); }); },
         "invalid call, oldptr = NULL newsz = 0"},
        {"realloc freed",
         [] {
             // The block is freed first, so the check in vdrealloc reads freed memory. That is why
             // this case is marked true in the last field.
             void* p = vdalloc(8);
             vdfree(p);
             return fatalMessage([p] { vdrealloc(p, 64); });
         },
         "BLOCK IS ALREADY FREED()!!", true},
        {"too large", [] { return fatalMessage([] { vdalloc(0xFFFFFFF0u); }); }, "Out of Memory"},
    };
    for (const Case& c : cases) {
        // A case is skipped here, not failed, when the sanitizer would stop the process on its
        // own.
        if (c.readsFreedMemory && !kReadsOfFreedMemoryAllowed) continue;
        std::string message = c.run();
        EXPECT_TRUE(contains(message, c.expected)) << c.name << ": " << message;
    }
}

// The text is formatted through snprintf into 512 bytes, and anything longer is cut. When the
// format has no %p, the pointer is simply not used, as for the two cases that allocate nothing.
std::string withPointer(const char* format, const void* p) {
    char text[512];
    std::snprintf(text, sizeof(text), format, p);
    return text;
}

// Whole messages, with the caller's position in front and the raising
// operation as the exception's own position.
TEST(Allocator, MisuseMessagesWordForWord) {
    struct Outcome {
        std::string message;
        std::string function;
    };
    // The lambda is generic, so it accepts each case's closure. It gives an empty Outcome when
    // nothing is thrown and keeps function as "" when the exception has none.
    auto outcome = [](auto op) {
        try {
            op();
        } catch (fatalErrorException* e) {
            Outcome o{e->getMessage(), e->function ? e->function : ""};
            delete e;
            return o;
        }
        return Outcome{};
    };
    struct Case {
        const char* name;
        // The case lambdas are generic but capture nothing, so each converts to this
        // function-pointer type, which takes the shared outcome closure.
        Outcome (*run)(decltype(outcome)&);
        std::string expected;  // %p stands for the block's user pointer
        const char* function;
    };
    // The pointer is static because lambdas that capture nothing cannot capture it. After the case
    // has freed the block, the loop only formats its value and never reads through it.
    static void* block = nullptr;
    const Case cases[] = {
        {"alloc 0", [](auto& o) { return o([] { _vdalloc(0, "a/b.cpp", 3, "f"); }); },
         "a/b.cpp:3 @ f -> call to alloc() for 0 bytes!", "_vdalloc"},
        {"realloc null to 0", [](auto& o) { return o([] { _vdrealloc(nullptr, 0, "b.cpp", 4, "g"); }); },
         "b.cpp:4 @ g -> invalid call, oldptr = NULL newsz = 0\n", "_vdrealloc"},
        {"bad magic at free",
         [](auto& o) {
             block = vdalloc(8);
             u32 saved = static_cast<u32*>(block)[-1];
             static_cast<u32*>(block)[-1] = 1;
             Outcome r = o([] { _vdfree(block, "c.cpp", 5, "h"); });
             static_cast<u32*>(block)[-1] = saved;
             vdfree(block);
             return r;
         },
         "c.cpp:5 @ h -> FREE, unknown or corrupted block! - (magic validation failed) UserPTR: %p \n", "_vdfree"},
        {"bad magic at growth",
         [](auto& o) {
             block = vdalloc(8);
             u32 saved = static_cast<u32*>(block)[-1];
             static_cast<u32*>(block)[-1] = 1;
             Outcome r = o([] { _vdrealloc(block, 99, "c.cpp", 6, "h"); });
             static_cast<u32*>(block)[-1] = saved;
             vdfree(block);
             return r;
         },
         "c.cpp:6 @ h -> REALLOC (oldptr: %p) invalid address, magic validation failed! (Requested new size: 99)\n",
         "_vdrealloc"},
        {"overflow at free",
         [](auto& o) {
             block = vdalloc(5);
             // XOR with 1 always changes the byte, whatever it held, and applying it a second time
             // restores it exactly. Byte 5 is the first byte after the 5 user bytes.
             static_cast<char*>(block)[5] ^= 1;
             Outcome r = o([] { _vdfree(block, "d.cpp", 7, "i"); });
             static_cast<char*>(block)[5] ^= 1;
             vdfree(block);
             return r;
         },
         "d.cpp:7 @ i -> FREE (ptr: %p) Signature check failed, OVERFLOW!\n", "_vdfree"},
        {"overflow at growth",
         [](auto& o) {
             block = vdalloc(5);
             // Both byte 5 in the case before and byte 20 here report OVERFLOW, so the checked
             // bytes run at least from 5 through 20 for a 5-byte block.
             static_cast<char*>(block)[20] ^= 1;  // last trailer byte
             Outcome r = o([] { _vdrealloc(block, 6, "d.cpp", 8, "i"); });
             static_cast<char*>(block)[20] ^= 1;
             vdfree(block);
             return r;
         },
         "d.cpp:8 @ i -> REALLOC (oldptr: %p) Signature check failed, OVERFLOW! (Requested new size: 6)\n",
         "_vdrealloc"},
    };
    for (const Case& c : cases) {
        Outcome o = c.run(outcome);
        // The expected text is formatted only after the case has run, with the block that case
        // used, because the message prints that user pointer.
        EXPECT_EQ(o.message, withPointer(c.expected.c_str(), block)) << c.name;
        EXPECT_EQ(o.function, c.function) << c.name;
        block = nullptr;
    }
}

// new T[0] is valid C++: every zero-byte operator new gets a block of its
// own that delete takes back. A size no block can have is fatal, naming the
// allocator's header and one of its lines.
TEST(Allocator, OperatorNewOfZeroBytesAndOfTooMany) {
    void* a = ::operator new(0);
    void* b = ::operator new(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Two zero-byte requests must give distinct blocks. If they did not, deleting one would also
    // take away the other.
    EXPECT_NE(a, b);
    ::operator delete(a);
    ::operator delete(b);
    int* none = new int[0];
    EXPECT_NE(none, nullptr);
    delete[] none;

    static void* volatile kept = nullptr;  // the call may not be left out
    // 1 << 40 is 1099511627776 bytes. The size has to end in the allocator's fatal error, caught
    // here, rather than in any other failure.
    std::string m = fatalMessage([] { kept = ::operator new(std::size_t(1) << 40); });
    // rfind with a start position of 0 only looks for a match at index 0, so this is a starts-with
    // check on the header's position.
    EXPECT_EQ(m.rfind("vdalloc.h:", 0), 0u) << m;
    EXPECT_TRUE(contains(m, " @ operator new -> Out of Memory - ")) << m;
    // The throw leaves the lambda before the assignment, so kept keeps its nullptr.
    EXPECT_EQ(kept, nullptr) << "no block for a size no block can have";
}

// operator delete cannot throw: a damaged block ends the process with the
// allocator's text, the header's position and the block's pointer.
TEST(AllocatorDeathTest, OperatorDeleteOfADamagedBlockEndsWithItsText) {
    struct Case {
        const char* name;
        void (*damage)(char* p);
        const char* text;
    };
    const Case cases[] = {
        {"overflow", [](char* p) { p[24] ^= 1; }, "FREE \\(ptr: 0x[0-9a-f]+\\) Signature check failed, OVERFLOW!"},
        {"bad magic", [](char* p) { reinterpret_cast<u32*>(p)[-1] = 0x12345678; },
         "FREE, unknown or corrupted block! - \\(magic validation failed\\) UserPTR: 0x[0-9a-f]+"},
    };
    for (const Case& c : cases) {
        // The pattern is a regular expression, so dots and parentheses are escaped. EXPECT_EXIT
        // runs the block in a child process and checks for exit code 1 and matching standard
        // error.
        std::string pattern = std::string("vdalloc\\.h:[0-9]+ @ operator delete -> ") + c.text;
        EXPECT_EXIT(
            {
                char* p = new char[24];
                c.damage(p);
                delete[] p;
            },
            testing::ExitedWithCode(1), pattern)
            << c.name;
    }
}

TEST(Allocator, MessageNamesTheCaller) {
    // Here the caller's path is kept whole, while the leak report below shows only the file name.
    std::string m = fatalMessage([] { _vdalloc(0, "some/dir/caller.cpp", 77, "dnk::caller"); });
    EXPECT_EQ(m, "some/dir/caller.cpp:77 @ dnk::caller -> call to alloc() for 0 bytes!");
}

TEST(Allocator, ReallocRules) {
    // A null old pointer makes vdrealloc act as an allocation of the new size.
    char* p = static_cast<char*>(vdrealloc(nullptr, 100));
    ASSERT_NE(p, nullptr);
    std::memset(p, 'a', 100);
    EXPECT_EQ(vdrealloc(p, 50), p);   // no growth: same block
    EXPECT_EQ(vdrealloc(p, 100), p);
    // The first 100 bytes must survive the growth to 5000, wherever the block ends up.
    char* q = static_cast<char*>(vdrealloc(p, 5000));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(q[i], 'a');
    std::memset(q, 'b', 5000);
    // Size 0 frees the block and returns nullptr, so q is not touched afterwards.
    EXPECT_EQ(vdrealloc(q, 0), nullptr);  // frees
    vdfree(nullptr);                      // ignored
}

TEST(Allocator, UserPointersAre16ByteAligned) {
    // The sizes sit on both sides of multiples of 16. Growing by 64 times checks the alignment of
    // a block that vdrealloc returns as well.
    for (u32 size : {1u, 3u, 15u, 16u, 17u, 63u, 1000u}) {
        void* p = vdalloc(size);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << size;
        void* q = vdrealloc(p, size * 64);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % 16, 0u) << size;
        vdfree(q);
        int* n = new int[size];
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(n) % 16, 0u) << size;
        delete[] n;
    }
}

// The lifecycle cases run in a child process: they stop the allocator.
int useBeforeInitAndAfterFinal(void*) {
    // The allocator is stopped only in this child process, so the test program itself keeps its
    // allocator.
    vdalloc_final();
    struct {
        std::string (*run)();
        const char* expected;
    } cases[] = {
        {[] { return fatalMessage([] { vdalloc(4); }); }, "call to alloc() before subsystem has been initialized!"},
        {[] { return fatalMessage([] { vdrealloc(nullptr, 4); }); },
         "call to realloc() before subsystem has been initialized!"},
        {[] { return fatalMessage([] { vdfree(reinterpret_cast<void*>(64)); }); },
         "call to free() before subsystem has been initialized!"},
        {[] { return fatalMessage([] { vdstrdup("x"); }); },
         "call to vdstrdup() before subsystem has been initialized!"},
    };
    // The number of mismatches becomes the child's exit code, and 0 means every message matched.
    int failures = 0;
    for (auto& c : cases)
        if (!contains(c.run(), c.expected)) ++failures;
    // Plain new and delete still work, untracked, once the allocator stopped.
    int* n = new int(5);
    delete n;
    return failures;
}

TEST(Allocator, UseBeforeInitAndAfterFinal) {
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    // The working directory is the temporary one, so any file the child writes lands there and is
    // removed with it.
    EXPECT_EQ(testutil::runInChild(useBeforeInitAndAfterFinal, nullptr), 0);
}

int writeLeakReport(void*) {
    vdalloc_final();  // forget whatever the test program itself holds
    // Removing any earlier report makes sure the report read by the test comes only from this
    // child.
    unlink("memleak.log");
    vdalloc_init();
    // Both backslash and slash directories are cut from the report, which shows first.cpp and
    // second.cpp.
    void* a = _vdalloc(10, "C:\\src\\core\\first.cpp", 11, "dnk::first");
    // The 11 characters plus the terminator give the 12 bytes the report lists for this string.
    char* s = _vdstrdup("leaked text", "/src/data/second.cpp", 22, "dnk::second");
    void* r = _vdalloc(4, "third.cpp", 33, "dnk::third");
    // The report names this realloc at fourth.cpp:44 with 40 bytes, and third.cpp does not appear
    // at all. The totals are 40 + 12 + 10 = 62 bytes over 3 leaks.
    r = _vdrealloc(r, 40, "/x/fourth.cpp", 44, "dnk::fourth");
    void* freed = _vdalloc(8, "gone.cpp", 1, "gone");
    _vdfree(freed, "gone.cpp", 2, "gone");
    (void)a, (void)s, (void)r;
    vdalloc_final();
    return 0;
}

TEST(Allocator, LeakReportListsNewestFirst) {
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    ASSERT_EQ(testutil::runInChild(writeLeakReport, nullptr), 0);
    std::string report = testutil::readFile(dir.file("memleak.log"));
    // Pointers vary; compare the lines with them cut out.
    std::string text;
    // Each line is taken together with its newline, so the text rebuilt here keeps the report's
    // line breaks.
    for (std::size_t pos = 0; pos < report.size();) {
        std::size_t end = report.find('\n', pos);
        std::string line = report.substr(pos, end - pos + 1);
        pos = end + 1;
        std::size_t open = line.find('['), close = line.find(']');
        // Everything between the first '[' and the first ']' becomes P, for example "[0x55a0]"
        // becomes "[P]".
        if (open != std::string::npos && close != std::string::npos) line.replace(open + 1, close - open - 1, "P");
        text += line;
    }
    EXPECT_EQ(text,
              "Memory Leak [P]:  40 Bytes, Allocated thru realloc in Proc 'dnk::fourth' -> fourth.cpp:44\n"
              "Memory Leak [P]:  12 Bytes, Allocated thru strdup in Proc 'dnk::second' -> second.cpp:22\n"
              "Memory Leak [P]:  String Contents 'leaked text'\n"
              "Memory Leak [P]:  10 Bytes, Allocated thru alloc in Proc 'dnk::first' -> first.cpp:11\n"
              "\n"
              "Memory Leak Statistics:\n"
              " Leaks Total: 3\n"
              " Leaked Bytes: 62\n");
}

int finalWithoutLeaks(void*) {
    vdalloc_final();
    unlink("memleak.log");
    vdalloc_init();
    vdfree(vdalloc(8));
    vdalloc_final();
    // The child's exit code is 1 only if final wrote a report, which here would mean a leak was
    // found where there is none.
    return access("memleak.log", F_OK) == 0 ? 1 : 0;
}

TEST(Allocator, NoReportWithoutLeaks) {
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    EXPECT_EQ(testutil::runInChild(finalWithoutLeaks, nullptr), 0);
}

// Destructors cannot throw: a damaged block found there ends the process with
// code 1 (an exception escaping a destructor would abort instead).
int destroyOverflowedVector(void*) {
    auto* v = new dnk::simpleVector<u32>(0, 4);
    v->push(1);
    // Indexing by capacity times the element size lands on the first byte after the storage,
    // whatever capacity the vector has reached.
    reinterpret_cast<char*>(v->data)[v->capacity * sizeof(u32)] ^= 0xFF;  // first trailer byte
    delete v;
    return 0;
}

int destroyConfigWithOverflowedString(void*) {
    auto* conf = new dnk::CRConf(nullptr);
    conf->strSetVar(dnk::RCONF_VFSArchives, "a.qvf;", 0);
    u32 length = 0;
    char* text = const_cast<char*>(conf->strGetvar(dnk::RCONF_VFSArchives, &length));
    // The byte at length is the terminator, so the byte at length + 1 is the first byte past it.
    text[length + 1] ^= 0xFF;  // past the terminator
    delete conf;
    return 0;
}

TEST(Allocator, DamageFoundInADestructorEndsWithCode1) {
    for (int (*child)(void*) : {destroyOverflowedVector, destroyConfigWithOverflowedString})
        EXPECT_EQ(testutil::runInChild(child, nullptr), 1);
}

TEST(SimpleVector, GrowsLinearlyAndClears) {
    dnk::simpleVector<u32> v(0, 64);
    // Nothing is allocated until the first push.
    EXPECT_EQ(v.data, nullptr);
    v.clear();  // never allocated: nothing happens
    EXPECT_EQ(v.capacity, 0u);
    for (u32 i = 0; i < 64; ++i) v.push(i * 3);
    EXPECT_EQ(v.capacity, 64u);
    v.push(999);
    // Capacity grows in steps of the second constructor argument: 64 pushes fill 64, and the 65th
    // push gives 128 rather than a doubling.
    EXPECT_EQ(v.capacity, 128u);
    EXPECT_EQ(v.count, 65u);
    for (u32 i = 0; i < 64; ++i) ASSERT_EQ(v.data[i], i * 3);
    EXPECT_EQ(v.data[64], 999u);
    // setSize(0) gives back the storage, not just the count.
    v.setSize(0);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.capacity, 0u);
    EXPECT_EQ(v.count, 0u);
}

// A leaked vector's storage names setSize: "alloc" until it grew, "realloc" after.
int leakTwoVectors(void*) {
    vdalloc_final();
    unlink("memleak.log");
    vdalloc_init();
    // One push with step 2 gives 2 × 4 = 8 bytes from a single alloc. Three ints with step 2 grow
    // once, to 4 × 4 = 16 bytes by realloc.
    dnk::simpleVector<u32>* once = new dnk::simpleVector<u32>(0, 2);
    once->push(1);
    dnk::simpleVector<int>* grown = new dnk::simpleVector<int>(0, 2);
    for (int i = 0; i < 3; ++i) grown->push(i);
    vdalloc_final();
    return 0;
}

TEST(SimpleVector, LeakedStorageNamesItsOperation) {
    testutil::TempDir dir;
    testutil::ChangeDir cd(dir.path());
    ASSERT_EQ(testutil::runInChild(leakTwoVectors, nullptr), 0);
    std::string report = testutil::readFile(dir.file("memleak.log"));
    const std::string grownLine = "16 Bytes, Allocated thru realloc in Proc 'dnk::simpleVector<int>::setSize' -> simplevector.h:";
    const std::string onceLine = "8 Bytes, Allocated thru alloc in Proc 'dnk::simpleVector<unsigned int>::setSize' -> simplevector.h:";
    // A missing grown line gives npos, the largest value, which fails this check. The next line
    // then only has to show that the other line is present.
    EXPECT_LT(report.find(grownLine), report.find(onceLine)) << report;  // newest first
    EXPECT_NE(report.find(onceLine), std::string::npos) << report;
}

TEST(SimpleVector, PointerElementsGetTheirFullSize) {
    static int targets[200];
    dnk::simpleVector<int*> v(0, 64);
    // The 200 pushes grow the storage through four steps of 64, to 256, and every pointer must
    // come back whole.
    for (int i = 0; i < 200; ++i) v.push(&targets[i]);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(v.data[i], &targets[i]);
}

TEST(Exceptions, MessageLengths) {
    for (std::size_t length : {0u, 100u, 16383u, 16384u, 20000u}) {
        std::string text(length, 'm');
        // The text goes in as an argument to "%s", so its characters are never read as a format.
        // Messages longer than 16383 characters are cut to that length.
        fatalErrorException* f = new fatalErrorException("file.cpp", 5, "fn", "%s", text.c_str());
        Exception* e = new Exception("%s", text.c_str());
        std::size_t kept = std::min<std::size_t>(length, 16383);
        EXPECT_EQ(std::strlen(f->getMessage()), kept);
        EXPECT_EQ(std::strlen(e->getMessage()), kept);
        EXPECT_EQ(std::string(f->getMessage()), text.substr(0, kept));
        EXPECT_EQ(f->line, 5u);
        EXPECT_STREQ(f->file, "file.cpp");
        EXPECT_EQ(e->file, nullptr);
        EXPECT_EQ(e->function, nullptr);
        EXPECT_EQ(e->line, 0u);
        delete f;
        delete e;
    }
}

TEST(Exceptions, RaiseSiteNamesItsFunction) {
    try {
        DNK_THROW("bad %d", 7);
    } catch (Exception* e) {
        EXPECT_STREQ(e->getMessage(), "bad 7");
        // The expected name is the test body's fully qualified name, anonymous namespace included,
        // as the raise site records it.
        EXPECT_STREQ(e->function, "{anonymous}::Exceptions_RaiseSiteNamesItsFunction_Test::TestBody");
        delete e;
    }
}

}  // namespace
