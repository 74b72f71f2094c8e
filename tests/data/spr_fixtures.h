#pragma once
// Sprite and action files from tools/sprfixtures.py, each with the text that
// its parsed object must dump to (or "error <message>").
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/exception.h"
#include "data/tex_testsupport.h"

namespace sprtest {

struct Case {
    std::string name;
    std::string file;
    std::string expect;
    std::string palette;  // external palette, empty when none
    std::string logLine;  // a line the log must hold, empty when none
};

class SprFixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testutil::TempDir();
        textest::runFixtureTool("sprfixtures.py", dir_->path());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static std::vector<Case> cases(const std::string& kind) {
        std::vector<Case> out;
        std::ifstream list(dir_->file("cases.txt"));
        std::string k, name;
        while (list >> k >> name) {
            if (k != kind) continue;
            out.push_back({name, testutil::readFile(dir_->file(name + "." + kind)),
                           testutil::readFile(dir_->file(name + ".expect")),
                           testutil::readFile(dir_->file(name + ".pal")),
                           testutil::readFile(dir_->file(name + ".log"))});
        }
        return out;
    }
    static Case one(const std::string& kind, const std::string& name) {
        for (Case& c : cases(kind))
            if (c.name == name) return c;
        ADD_FAILURE() << "no fixture " << name;
        return {};
    }

    // Parses every case of a kind with dump(data, size, palette) and compares.
    template <typename Dump>
    void runTable(const std::string& kind, Dump dump) {
        std::vector<Case> all = cases(kind);
        ASSERT_FALSE(all.empty());
        for (const Case& c : all) {
            SCOPED_TRACE(c.name);
            std::string got;
            try {
                got = dump(reinterpret_cast<const u8*>(c.file.data()), static_cast<u32>(c.file.size()),
                           c.palette.empty() ? nullptr : reinterpret_cast<const u8*>(c.palette.data()));
            } catch (Exception* e) {
                got = std::string("error ") + e->getMessage();
                delete e;
            }
            EXPECT_EQ(got, c.expect);
            if (!c.logLine.empty()) {
                EXPECT_TRUE(log_.contains(c.logLine)) << c.logLine;
            }
        }
    }

    textest::LogCapture log_;
    static testutil::TempDir* dir_;
};
inline testutil::TempDir* SprFixtures::dir_ = nullptr;

}  // namespace sprtest
