#pragma once
// Whole frames through draw_frame in the client's fixed GL state, over maps
// written by the fixture tool, with a CPU projection of the scene through
// the active camera's matrices to predict what each pixel shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/asyncworker.h"
#include "app/vdmain.h"
#include "core/globals.h"
#include "render/camera.h"
#include "render/draw.h"
#include "render/draw_texunit.h"
#include "render/model.h"
#include "render/mouse.h"
#include "render/r_program.h"
#include "scene_support.h"

namespace frametest {

inline u32 solidTexture(u8 r, u8 g, u8 b) {
    const u8 texel[4] = {r, g, b, 255};
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    dnk::draw_resetTextureCache();
    return id;
}

// One ground tile of a map spec.
struct Tile {
    f32 height = 0.0f;
    int surface = 0;  // top surface; -1 none
};

struct LightmapUnit {
    u8 brightness, r, g, b;
};

// A ground spec (version 1.7, 8 x 8 lightmaps of one unit value each): every
// surface covers its whole texture; surface i uses texture textureOf[i] and
// lightmap lightmapOf[i] (-1: none).
inline std::string groundSpec(u32 w, u32 h, u32 textures, const std::vector<int>& textureOf,
                              const std::vector<int>& lightmapOf, const std::vector<LightmapUnit>& lightmaps,
                              const std::function<Tile(u32 x, u32 y)>& tile) {
    std::ostringstream o;
    o << "{\"width\":" << w << ",\"height\":" << h << ",\"textures\":[";
    for (u32 t = 0; t < textures; ++t) o << (t ? "," : "") << "\"t" << t << ".bmp\"";
    o << "],\"lightmapSize\":[8,8,1],\"lightmaps\":[";
    for (size_t i = 0; i < lightmaps.size(); ++i) {
        const LightmapUnit& u = lightmaps[i];
        o << (i ? "," : "") << "{\"brightness\":[";
        for (int k = 0; k < 64; ++k) o << (k ? "," : "") << int(u.brightness);
        o << "],\"colours\":[";
        for (int k = 0; k < 64; ++k) o << (k ? "," : "") << "[" << int(u.r) << "," << int(u.g) << "," << int(u.b) << "]";
        o << "]}";
    }
    o << "],\"surfaces\":[";
    for (size_t i = 0; i < textureOf.size(); ++i)
        o << (i ? "," : "") << "{\"u\":[0,1,0,1],\"v\":[0,0,1,1],\"textureIndex\":" << textureOf[i]
          << ",\"lightmapIndex\":" << lightmapOf[i] << ",\"colour\":[255,255,255,255]}";
    o << "],\"cells\":[";
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) {
            const Tile t = tile(x, y);
            o << ((x || y) ? "," : "") << "{\"heights\":[" << t.height << "," << t.height << "," << t.height << ","
              << t.height << "],\"top\":" << t.surface << ",\"front\":-1,\"right\":-1}";
        }
    o << "]}";
    return o.str();
}

// A flat altitude grid at height 0 whose cell types come from a function.
inline std::string altitudeSpec(u32 w, u32 h, const std::function<u32(u32 x, u32 y)>& type) {
    std::ostringstream o;
    o << "{\"width\":" << w << ",\"height\":" << h << ",\"cells\":[";
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) o << ((x || y) ? "," : "") << "{\"h\":[0,0,0,0],\"type\":" << type(x, y) << "}";
    o << "]}";
    return o.str();
}

using Cell = std::pair<u32, u32>;

// The scene seen through a view and projection, in window pixels (x to the
// right, y up from the bottom row, pixel centres at .5).
struct Projector {
    dnk::mat4 view, projection;
    int width, height;

    bool toWindow(double x, double y, double z, double* wx, double* wy) const {
        const double p[4] = {x, y, z, 1.0};
        double e[4], c[4];
        apply(view, p, e);
        apply(projection, e, c);
        if (c[3] <= 1e-9) return false;
        *wx = (c[0] / c[3] + 1.0) * 0.5 * width;
        *wy = (c[1] / c[3] + 1.0) * 0.5 * height;
        return true;
    }

private:
    static void apply(const dnk::mat4& m, const double* in, double* out) {
        for (int r = 0; r < 4; ++r) {
            out[r] = 0.0;
            for (int c = 0; c < 4; ++c) out[r] += double(m.m[c * 4 + r]) * in[c];
        }
    }
};

// A flat grid of cells (`size` scene units each, at scene height planeY)
// projected into the window once; each cell is drawn as the two triangles
// (x, y) (x + 1, y) (x + 1, y + 1) and (x + 1, y + 1) (x, y + 1) (x, y).
class ProjectedGrid {
public:
    ProjectedGrid(const Projector& view, double planeY, u32 cols, u32 rows, double size)
        : cols_(cols), rows_(rows), height_(view.height), corners_((cols + 1) * (rows + 1)),
          visible_((cols + 1) * (rows + 1)) {
        for (u32 y = 0; y <= rows; ++y)
            for (u32 x = 0; x <= cols; ++x) {
                const u32 i = y * (cols + 1) + x;
                visible_[i] = view.toWindow(x * size, planeY, y * size, &corners_[i].x, &corners_[i].y);
            }
    }

    // The cells that hold the window point, counting points within a
    // hundredth of a pixel of an edge as inside: one cell inside a cell,
    // two or more on an edge.
    std::set<Cell> cellsAt(double px, double py) const {
        std::set<Cell> out;
        for (u32 y = 0; y < rows_; ++y)
            for (u32 x = 0; x < cols_; ++x) {
                const u32 i[4] = {y * (cols_ + 1) + x, y * (cols_ + 1) + x + 1, (y + 1) * (cols_ + 1) + x + 1,
                                  (y + 1) * (cols_ + 1) + x};
                if (!(visible_[i[0]] && visible_[i[1]] && visible_[i[2]] && visible_[i[3]])) continue;
                const P& a = corners_[i[0]];
                const P& b = corners_[i[1]];
                const P& c = corners_[i[2]];
                const P& d = corners_[i[3]];
                if (px < std::min({a.x, b.x, c.x, d.x}) - kEdge || px > std::max({a.x, b.x, c.x, d.x}) + kEdge ||
                    py < std::min({a.y, b.y, c.y, d.y}) - kEdge || py > std::max({a.y, b.y, c.y, d.y}) + kEdge)
                    continue;
                if (inTriangle(px, py, a, b, c) || inTriangle(px, py, c, d, a)) out.insert({x, y});
            }
        return out;
    }
    // The cells at the centre of the pixel under a cursor (origin top-left).
    std::set<Cell> cellsUnderCursor(int cursorX, int cursorY) const {
        return cellsAt(cursorX + 0.5, height_ - 1 - cursorY + 0.5);
    }

private:
    struct P {
        double x = 0, y = 0;
    };
    static constexpr double kEdge = 0.01;

    static bool inTriangle(double px, double py, const P& a, const P& b, const P& c) {
        // Signed distances to the three edges, in pixels.
        auto side = [&](const P& p, const P& q) {
            const double len = std::hypot(q.x - p.x, q.y - p.y);
            return len > 0 ? ((q.x - p.x) * (py - p.y) - (q.y - p.y) * (px - p.x)) / len : 0.0;
        };
        const double e0 = side(a, b), e1 = side(b, c), e2 = side(c, a);
        return (e0 >= -kEdge && e1 >= -kEdge && e2 >= -kEdge) || (e0 <= kEdge && e1 <= kEdge && e2 <= kEdge);
    }

    u32 cols_, rows_;
    int height_;
    std::vector<P> corners_;
    std::vector<bool> visible_;
};

inline Projector projectorOf(const dnk::camera& cam) {
    return Projector{cam.view, *dnk::draw_getProjection(), g_windowWidth, g_windowHeight};
}

// The scene programs and the model program, the frame drawing started for
// the window, and the client's fixed GL state (unit 1 textured, blending).
class FrameTest : public scenetest::ProgramsTest {
protected:
    void SetUp() override {
        scenetest::ProgramsTest::SetUp();
        if (!scratch) return;
        model_init();
        g_windowWidth = rtest::kWindowSize;
        g_windowHeight = rtest::kWindowSize;
        g_windowWidthF = g_windowHeightF = f32(rtest::kWindowSize);
        g_windowIconified = 0;
        GLint samples = 0;
        glGetIntegerv(GL_SAMPLES, &samples);
        g_enableMultiSample = samples > 1 ? 1 : 0;  // as the client configures it
        dnk::aw_initQueues();
        dnk::draw_resetTextureCache();
        glViewport(0, 0, rtest::kWindowSize, rtest::kWindowSize);
        setFixedGlState();
        dnk::draw_init();
    }
    void TearDown() override {
        if (!scratch) return;
        dnk::setSceneActive(nullptr, nullptr);
        dnk::aw_final();
        dnk::draw_final();
        glBindVertexArray(0);
        glUseProgram(0);
        glActiveTexture(GL_TEXTURE1);
        glDisable(GL_TEXTURE_2D);
        glActiveTexture(GL_TEXTURE0);
        glDisable(GL_TEXTURE_2D);
        glDisable(GL_BLEND);
        for (u32 id : textures) glDeleteTextures(1, &id);
        dnk::draw_textureReleased();
        model_final();
        scenetest::ProgramsTest::TearDown();
    }
    // One pass of the frame loop: clock, clear, main queue, frame.
    void frame() {
        tick += 20;
        g_tick = tick;
        g_frameTime = f32(tick) / 1000.0f;
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        dnk::aw_process(0);
        dnk::draw_frame();
        glFinish();
    }
    u32 texture(u8 r, u8 g, u8 b) {
        textures.push_back(solidTexture(r, g, b));
        return textures.back();
    }
    static std::vector<f32> uniform(const dnk::r::Program* p, const char* name, u32 n) {
        std::vector<f32> v(n);
        glGetUniformfv(p->getId(), glGetUniformLocation(p->getId(), name), v.data());
        return v;
    }
    // The pixel under a cursor (origin top-left).
    static rtest::Rgba atCursor(int x, int y) { return rtest::readPixel(x, rtest::kWindowSize - 1 - y); }

    // The frame clock in ms; it only goes on from one test to the next, as the
    // frame drawing's camera-update gate remembers the last tick it saw.
    static inline u32 tick = 100000;
    std::vector<u32> textures;
};

}  // namespace frametest
