// Fails each write and sync of one store-and-flush in turn (no space, I/O
// error, half a write) through the writer's I/O seam, then checks with
// remounts that the archive on disk holds one whole table at every moment:
// right after the failure, after more stores, and after the next flush.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/exception.h"
#include "data/vfs.h"
#include "data/vfs_testkit.h"
#include "platform/osal.h"

using vfstest::pattern;
using vfstest::VfsTest;

namespace {

enum class Fault { NoSpace, IoError, HalfWrite };

struct Call {
    bool write;
    int store;  // index of the store making it, -1 for the flush
};

// The seam's state: every call is recorded, the one numbered failAt fails.
struct Injector {
    std::vector<Call> calls;
    int store = -1;
    int failAt = -1;
    Fault fault = Fault::NoSpace;
    bool failNextWrite = false;  // the rest of a half write
} g_injector;

bool failNow(bool write) {
    g_injector.calls.push_back({write, g_injector.store});
    if (static_cast<int>(g_injector.calls.size()) - 1 != g_injector.failAt) return false;
    g_injector.failAt = -1;
    return true;
}

long injectedWrite(int fd, const void* data, std::size_t size, long long offset) {
    const osal_fileCalls& system = osal_systemFileCalls();
    if (g_injector.failNextWrite) {
        g_injector.failNextWrite = false;
        errno = ENOSPC;
        return -1;
    }
    if (!failNow(true)) return system.write(fd, data, size, offset);
    if (g_injector.fault == Fault::HalfWrite && size > 1) {
        g_injector.failNextWrite = true;
        return system.write(fd, data, size / 2, offset);
    }
    errno = g_injector.fault == Fault::IoError ? EIO : ENOSPC;
    return -1;
}

// What a sync adds (durability) cannot be seen by a test; only its failure is.
int injectedSync(int) {
    if (!failNow(false)) return 0;
    errno = EIO;
    return -1;
}

using Contents = std::map<std::string, std::optional<std::string>>;

struct Store {
    std::string name;
    std::string data;
};

}  // namespace

class qvf_fault : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        std::string spec = R"({"base.qvf": {"entries": [)";
        for (int i = 0; i < kOld; ++i) {
            spec += std::string(i ? "," : "") + R"({"name": "data/old)" + std::to_string(i) + R"(", "text": ")" +
                    pattern(60 + i * 13, 700 + i) + "\"}";
            flushed_["data/old" + std::to_string(i)] = pattern(60 + i * 13, 700 + i);
        }
        makeArchives(spec + "]}}");
        for (int i = 0; i < 12; ++i)
            stores_.push_back({"data/new" + std::to_string(i), pattern(40 + i * 97, 100 + i)});
        stores_.push_back({"data/old3", pattern(3000, 3)});  // grows
        stores_.push_back({"data/old5", pattern(2000, 5)});
        stores_.push_back({"data/old5", pattern(30, 6)});  // shrinks: would fit the bytes just stored
        stores_.push_back({"data/newA", pattern(1500, 7)});
        stores_.push_back({"data/newA", pattern(20, 8)});
        calls_ = osal_systemFileCalls();
        calls_.write = injectedWrite;
        calls_.sync = injectedSync;
        osal_setFileCalls(&calls_);
    }

    void TearDown() override {
        osal_setFileCalls(nullptr);
        VfsTest::TearDown();
    }

    // The stores and the flush, failing call failAt (-1: none). Returns the
    // message of the failure, empty when none.
    std::string storeAndFlush(int failAt, Fault fault, Contents* model, Contents* intended) {
        g_injector = Injector{};
        g_injector.failAt = failAt;
        g_injector.fault = fault;
        try {
            for (size_t i = 0; i < stores_.size(); ++i) {
                const Store& s = stores_[i];
                g_injector.store = static_cast<int>(i);
                // A store that fails leaves the name its last good version,
                // for reads now and for the next table.
                add(s.name, s.data);
                (*model)[s.name] = s.data;
            }
            g_injector.store = -1;
            *intended = *model;
            dnk::vfs_flush("a.qvf");
        } catch (fatalErrorException* e) {
            std::string message = e->getMessage();
            delete e;
            return message;
        }
        return "";
    }

    void add(const std::string& name, const std::string& data) {
        ASSERT_TRUE(dnk::vfs_addFile("a.qvf", name.c_str(), reinterpret_cast<const u8*>(data.data()),
                                     static_cast<u32>(data.size())));
    }

    // Reads every name of every model; the contents must equal one of them.
    void expectOneOf(const std::string& archive, const std::vector<const Contents*>& models) {
        SCOPED_TRACE(archive);
        const size_t mounted = logCount("addArchive(" + archive + "): loaded archive metadata");
        mount(archive);
        EXPECT_EQ(logCount("addArchive(" + archive + "): loaded archive metadata"), mounted + 1);
        Contents got;
        for (const Contents* m : models)
            for (const auto& [name, value] : *m) got[name] = read(name);
        bool matched = false;
        for (const Contents* m : models) {
            bool same = true;
            for (const auto& [name, value] : got) {
                auto it = m->find(name);
                same = same && value == (it == m->end() ? std::nullopt : it->second);
            }
            matched = matched || same;
        }
        EXPECT_TRUE(matched) << "the archive holds neither the table before the flush nor the new one";
        unmount();
    }

    static constexpr int kOld = 50;
    Contents flushed_;
    std::vector<Store> stores_;

private:
    osal_fileCalls calls_{};
};

TEST_F(qvf_fault, EveryFailedWriteOrSyncLeavesOneWholeTable) {
    // A run without failure: which calls there are, and what each is for.
    std::filesystem::copy_file(path("base.qvf"), path("a.qvf"));
    mount("a.qvf|w");
    Contents model = flushed_, intended;
    ASSERT_EQ(storeAndFlush(-1, Fault::NoSpace, &model, &intended), "");
    unmount();
    const std::vector<Call> calls = g_injector.calls;
    expectOneOf("a.qvf", {&model});

    // The flush's own calls come in this order; a store writes its stream,
    // then its padding when there is any.
    const char* flushSteps[] = {"sync for entry data", "write for filetable header", "write for filtable",
                                "sync for filtable", "write (qvf header)", "sync (qvf header)"};
    std::vector<std::string> expectedMessage;
    int flushCall = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        if (c.store < 0) {
            ASSERT_LT(flushCall, 6);
            expectedMessage.push_back(std::string("vfs: flushArchive(a.qvf) -> ") + flushSteps[flushCall++] +
                                      " failed (offset: ");
            continue;
        }
        const bool padding = i > 0 && calls[i - 1].store == c.store;
        expectedMessage.push_back("vfs_addFile_z(a.qvf, " + stores_[c.store].name + "): write operation " +
                                  (padding ? "for align_data failed" : "failed"));
    }
    ASSERT_EQ(flushCall, 6);

    for (size_t at = 0; at < calls.size(); ++at) {
        for (Fault fault : {Fault::NoSpace, Fault::IoError, Fault::HalfWrite}) {
            if (!calls[at].write && fault != Fault::IoError) continue;
            SCOPED_TRACE("call " + std::to_string(at) + " fault " + std::to_string(static_cast<int>(fault)) + ": " +
                         expectedMessage[at]);
            std::filesystem::copy_file(path("base.qvf"), path("a.qvf"),
                                       std::filesystem::copy_options::overwrite_existing);
            mount("a.qvf|w");
            Contents model = flushed_, intended;
            std::string message = storeAndFlush(static_cast<int>(at), fault, &model, &intended);
            EXPECT_NE(message.find(expectedMessage[at]), std::string::npos) << message;
            // The system's reason follows the text.
            const int error = fault == Fault::IoError ? EIO : ENOSPC;
            EXPECT_NE(message.find("Damaged!: " + std::string(std::strerror(error))), std::string::npos) << message;
            // A header write that failed part-way is undone; only a header
            // written whole whose sync failed may be the new one.
            if (expectedMessage[at].find("write (qvf header)") != std::string::npos) {
                EXPECT_NE(message.find(" - the previous header was written back: the archive is as last flushed\n"),
                          std::string::npos)
                    << message;
            }
            const bool headerTouched = expectedMessage[at].find("sync (qvf header)") != std::string::npos;
            // The names mounted read what the model says, in this session too.
            for (int i = 0; i < kOld; ++i) {
                const std::string name = "data/old" + std::to_string(i);
                EXPECT_EQ(read(name), model[name]) << name;
            }
            std::filesystem::copy_file(path("a.qvf"), path("failed.qvf"),
                                       std::filesystem::copy_options::overwrite_existing);

            // More stores, over names of every kind, then a flush.
            g_injector.store = 100;
            for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
                     {"data/new0", pattern(900, 50)}, {"data/newA", pattern(10, 51)},
                     {"data/old5", pattern(10, 52)}, {"data/old7", pattern(5000, 53)},
                     {"data/later", pattern(300, 54)}}) {
                add(name, data);
                model[name] = data;
            }
            std::filesystem::copy_file(path("a.qvf"), path("stored.qvf"),
                                       std::filesystem::copy_options::overwrite_existing);
            dnk::vfs_flush("a.qvf");
            unmount();

            // Until the flush that follows, the table on disk is the one before
            // the failed flush, or, once its header was written whole, maybe
            // the new one; all its entries are whole.
            std::vector<const Contents*> onDisk = {&flushed_};
            if (headerTouched) onDisk.push_back(&intended);
            expectOneOf("failed.qvf", onDisk);
            expectOneOf("stored.qvf", onDisk);
            expectOneOf("a.qvf", {&model});
        }
    }
}

namespace {

// A write of the header cut as a full or failing disk cuts one: keep bytes
// reach the file, then the write fails; with persistent, every later write
// fails too, until the test clears it.
struct HeaderCut {
    bool armed = false;
    u32 keep = 0;
    int error = ENOSPC;
    bool persistent = false;
    bool failing = false;
} g_cut;

long cutWrite(int fd, const void* data, std::size_t size, long long offset) {
    if (g_cut.failing) {
        g_cut.failing = g_cut.persistent;
        errno = g_cut.error;
        return -1;
    }
    if (g_cut.armed && offset == 0 && size == 46) {
        g_cut.armed = false;
        g_cut.failing = g_cut.keep > 0 || g_cut.persistent;
        if (g_cut.keep > 0) return osal_systemFileCalls().write(fd, data, g_cut.keep, offset);
        errno = g_cut.error;
        return -1;
    }
    return osal_systemFileCalls().write(fd, data, size, offset);
}

}  // namespace

// The table offset lies in bytes 30 to 33 of the header: a write cut inside
// it would leave an offset half old, half new, pointing at no table. The
// header is written back whole, so a remount finds the table before the
// flush, byte for byte. When the disk keeps failing and it cannot be, the
// message says so, and the next flush that works writes a whole header.
TEST_F(qvf_fault, HeaderWriteCutAtEveryByteCountLeavesATableReachable) {
    osal_fileCalls calls = osal_systemFileCalls();
    calls.write = cutWrite;
    osal_setFileCalls(&calls);
    const std::string header0 = testutil::readFile(path("base.qvf")).substr(0, 46);
    for (bool persistent : {false, true}) {
        for (int error : {ENOSPC, EIO}) {
            for (u32 keep = 0; keep < 46; ++keep) {
                SCOPED_TRACE(std::string(persistent ? "disk failing on, " : "") + std::strerror(error) + ", " +
                             std::to_string(keep) + " bytes written");
                std::filesystem::copy_file(path("base.qvf"), path("a.qvf"),
                                           std::filesystem::copy_options::overwrite_existing);
                mount("a.qvf|w");
                Contents model = flushed_;
                for (const Store& s : {Store{"data/new0", pattern(700, 60)}, Store{"data/old3", pattern(3000, 61)},
                                       Store{"data/old5", pattern(12, 62)}}) {
                    add(s.name, s.data);
                    model[s.name] = s.data;
                }
                g_cut = HeaderCut{true, keep, error, persistent};
                std::string message;
                try {
                    dnk::vfs_flush("a.qvf");
                } catch (fatalErrorException* e) {
                    message = e->getMessage();
                    delete e;
                }
                g_cut = HeaderCut{};
                EXPECT_NE(message.find("vfs: flushArchive(a.qvf) -> write (qvf header) failed (offset: 0, size 46) -> "
                                       "WARNING: High Chance that the Archive is now Damaged!: " +
                                       std::string(std::strerror(error))),
                          std::string::npos)
                    << message;
                if (persistent) {
                    EXPECT_NE(message.find(" - writing the previous header back failed too: " +
                                           std::string(std::strerror(error)) + "\n"),
                              std::string::npos)
                        << message;
                } else {
                    EXPECT_NE(message.find(" - the previous header was written back: the archive is as last "
                                           "flushed\n"),
                              std::string::npos)
                        << message;
                    EXPECT_EQ(testutil::readFile(path("a.qvf")).substr(0, 46), header0);
                    std::filesystem::copy_file(path("a.qvf"), path("failed.qvf"),
                                               std::filesystem::copy_options::overwrite_existing);
                }
                // What was stored reads as stored in this session.
                EXPECT_EQ(read("data/old3"), model["data/old3"]);
                EXPECT_EQ(read("data/old5"), model["data/old5"]);
                dnk::vfs_flush("a.qvf");
                unmount();
                if (!persistent) expectOneOf("failed.qvf", {&flushed_});
                expectOneOf("a.qvf", {&model});
            }
        }
    }
}

// A store over a name that has a version of this session's (smaller, so the
// old bytes would have room for it) fails at its data or its padding, before
// a byte or half-way: the name keeps the version stored before, now and in
// the next table, whether or not a table already held the name.
TEST_F(qvf_fault, FailedRewriteKeepsTheLastGoodVersionForTheNextTable) {
    const std::string v1 = pattern(1500, 70), v2 = pattern(21, 71);
    uLongf zsize = compressBound(v2.size());
    std::string z2(zsize, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z2.data()), &zsize, reinterpret_cast<const Bytef*>(v2.data()),
                        v2.size(), 9),
              Z_OK);
    z2.resize(zsize);
    ASSERT_NE(z2.size() % 8, 0u) << "the stream needs padding";
    for (const char* name : {"data/newA", "data/old5"}) {
        for (Fault fault : {Fault::NoSpace, Fault::IoError, Fault::HalfWrite}) {
            for (int call : {0, 1}) {
                SCOPED_TRACE(std::string(name) + (call ? " padding" : " data") + " fault " +
                             std::to_string(static_cast<int>(fault)));
                std::filesystem::copy_file(path("base.qvf"), path("a.qvf"),
                                           std::filesystem::copy_options::overwrite_existing);
                mount("a.qvf|w");
                g_injector = Injector{};
                add(name, v1);
                g_injector = Injector{};
                g_injector.failAt = call;
                g_injector.fault = fault;
                std::string message;
                try {
                    dnk::vfs_addFile_z("a.qvf", name, reinterpret_cast<const u8*>(z2.data()),
                                       static_cast<u32>(z2.size()), static_cast<u32>(v2.size()));
                } catch (fatalErrorException* e) {
                    message = e->getMessage();
                    delete e;
                }
                EXPECT_NE(message.find(call ? "write operation for align_data failed" : "write operation failed"),
                          std::string::npos)
                    << message;
                if (flushed_.count(name)) {
                    EXPECT_EQ(read(name), v1);
                }
                dnk::vfs_flush("a.qvf");
                unmount();
                Contents model = flushed_;
                model[name] = v1;
                expectOneOf("a.qvf", {&model});
            }
        }
    }
}
