// Fails each write and sync of one store-and-flush in turn (no space, I/O
// error, half a write) through the writer's I/O seam, then checks with
// remounts that the archive on disk holds one whole table at every moment:
// right after the failure, after more stores, and after the next flush.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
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
    bool inPlace;  // smaller than what the name stored since the last flush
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
            stores_.push_back({"data/new" + std::to_string(i), pattern(40 + i * 97, 100 + i), false});
        stores_.push_back({"data/old3", pattern(3000, 3), false});  // grows: moves to the end
        stores_.push_back({"data/old5", pattern(2000, 5), false});
        stores_.push_back({"data/old5", pattern(30, 6), true});  // over the bytes just appended
        stores_.push_back({"data/newA", pattern(1500, 7), false});
        stores_.push_back({"data/newA", pattern(20, 8), true});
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
                try {
                    add(s.name, s.data);
                } catch (fatalErrorException*) {
                    // The bytes an earlier store of this flush put there are
                    // gone: the name reads what the table on disk gives it.
                    if (s.inPlace) (*model)[s.name] = flushed_.count(s.name) ? flushed_[s.name] : std::nullopt;
                    throw;
                }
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
            const bool headerTouched = expectedMessage[at].find("(qvf header)") != std::string::npos;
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
            // the failed flush, or, once its header may have been written, the
            // new one; all its entries are whole.
            std::vector<const Contents*> onDisk = {&flushed_};
            if (headerTouched) onDisk.push_back(&intended);
            expectOneOf("failed.qvf", onDisk);
            expectOneOf("stored.qvf", onDisk);
            expectOneOf("a.qvf", {&model});
        }
    }
}
