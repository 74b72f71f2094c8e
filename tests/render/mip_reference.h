#pragma once
// A texture's mip levels read back from GL, and the check that each level is
// the box filter of the level above: every texel the average of the texels
// of the level above that its footprint covers, weighted by the area
// covered. Sides halve, rounded down, down to 1; along an odd side a texel's
// footprint is side / next texels wide.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/types.h"

namespace miptest {

struct Level {
    int width = 0, height = 0;
    std::vector<u8> rgba;
};

inline std::vector<Level> readLevels(u32 id) {
    glBindTexture(GL_TEXTURE_2D, id);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    std::vector<Level> levels;
    for (int lvl = 0; lvl < 32; ++lvl) {
        Level l;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, lvl, GL_TEXTURE_WIDTH, &l.width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, lvl, GL_TEXTURE_HEIGHT, &l.height);
        if (l.width == 0 || l.height == 0) break;
        l.rgba.resize(size_t(l.width) * l.height * 4);
        glGetTexImage(GL_TEXTURE_2D, lvl, GL_RGBA, GL_UNSIGNED_BYTE, l.rgba.data());
        levels.push_back(std::move(l));
        if (levels.back().width == 1 && levels.back().height == 1) break;
    }
    return levels;
}

// Length of [a0, a1) inside [b0, b1).
inline double overlap(double a0, double a1, double b0, double b1) {
    return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
}

// Channel c of texel (x, y) of a w x h level made from `above`.
inline double boxFiltered(const Level& above, int w, int h, int x, int y, int c) {
    const double sx = double(above.width) / w, sy = double(above.height) / h;
    double sum = 0, weight = 0;
    for (int j = 0; j < above.height; ++j) {
        const double wy = overlap(j, j + 1, y * sy, (y + 1) * sy);
        if (wy == 0) continue;
        for (int i = 0; i < above.width; ++i) {
            const double wx = overlap(i, i + 1, x * sx, (x + 1) * sx);
            if (wx == 0) continue;
            sum += wx * wy * above.rgba[(size_t(j) * above.width + i) * 4 + c];
            weight += wx * wy;
        }
    }
    return sum / weight;
}

// Every level below the first is the box filter of the one above (within
// one step of rounding), and the chain ends at 1 x 1.
inline void expectBoxFilteredChain(const std::vector<Level>& levels) {
    ASSERT_FALSE(levels.empty());
    for (size_t k = 1; k < levels.size(); ++k) {
        const Level& above = levels[k - 1];
        const Level& l = levels[k];
        SCOPED_TRACE("level " + std::to_string(k) + " (" + std::to_string(l.width) + "x" + std::to_string(l.height) +
                     ")");
        ASSERT_EQ(l.width, std::max(1, above.width / 2));
        ASSERT_EQ(l.height, std::max(1, above.height / 2));
        for (int y = 0; y < l.height; ++y)
            for (int x = 0; x < l.width; ++x)
                for (int c = 0; c < 4; ++c) {
                    const double want = boxFiltered(above, l.width, l.height, x, y, c);
                    const int got = l.rgba[(size_t(y) * l.width + x) * 4 + c];
                    ASSERT_LE(std::fabs(got - want), 1.0) << "texel " << x << "," << y << " channel " << c;
                }
    }
    EXPECT_EQ(levels.back().width, 1);
    EXPECT_EQ(levels.back().height, 1);
}

}  // namespace miptest
