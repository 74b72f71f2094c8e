// Action reader against files written byte by byte by tools/sprfixtures.py.
#include <gtest/gtest.h>

#include <cstdio>

#include "data/spr_fixtures.h"
#include "data/vdact.h"

namespace {

// Writes a parsed vdAct as text, one line per action, frame, point, layer and name, with floats
// fixed at six decimals so the output is stable. runTable uses it for each act fixture, and the
// third parameter is unused.
std::string dumpAction(const u8* data, u32 size, const u8*) {
    dnk::vdAct act(data, size);
    char line[512];
    std::string s = "version " + std::to_string(act.version) + "\nactions " + std::to_string(act.actionCount) + "\n";
    for (u32 a = 0; a < act.actionCount; ++a) {
        const dnk::vdActAction& action = act.actions[a];
        std::snprintf(line, sizeof(line), "action %u frames %u value %.6f\n", a, action.frameCount,
                      action.actionValue);
        s += line;
        // The frames pointer must be null exactly when an action has no frames.
        EXPECT_EQ(action.frames == nullptr, action.frameCount == 0);
        for (u32 f = 0; f < action.frameCount; ++f) {
            const dnk::vdActFrame& fr = action.frames[f];
            std::snprintf(line, sizeof(line), "frame layers %u value %u points %u\n", fr.layerCount, fr.frameValue,
                          fr.pointCount);
            s += line;
            for (u32 p = 0; p < fr.pointCount; ++p) {
                std::snprintf(line, sizeof(line), "point %u %u %u %u\n", fr.points[p][0], fr.points[p][1],
                              fr.points[p][2], fr.points[p][3]);
                s += line;
            }
            for (u32 l = 0; l < fr.layerCount; ++l) {
                const dnk::vdActLayer& y = fr.layers[l];
                std::snprintf(line, sizeof(line),
                              "layer %u %u %u flag %d colour %.6f %.6f %.6f %.6f factors %.6f %.6f more %u %u %u %u\n",
                              y.value0, y.value1, y.value2, y.flag ? 1 : 0, y.colour[0], y.colour[1], y.colour[2],
                              y.colour[3], y.factor1, y.factor2, y.value3, y.value4, y.value5, y.value6);
                s += line;
            }
        }
    }
    s += "names " + std::to_string(act.nameCount) + "\n";
    // Names are fetched by index through name(n) rather than read from a stored array.
    for (u32 n = 0; n < act.nameCount; ++n) s += std::string("name ") + act.name(n) + "\n";
    return s;
}

using ActReader = sprtest::SprFixtures;

// Every fixture in the act table is parsed and dumped with dumpAction.
TEST_F(ActReader, ParsesEveryFixture) { runTable("act", dumpAction); }

// Parsing a file that ends exactly where its data ends must log no "bug in parser" line in the log
// the fixture captures.
TEST_F(ActReader, NoLeftoverLineForAnExactFile) {
    sprtest::Case c = one("act", "act_v250");
    dnk::vdAct act(reinterpret_cast<const u8*>(c.file.data()), c.file.size());
    EXPECT_FALSE(log_.contains("bug in parser")) << log_.text();
}

}  // namespace
