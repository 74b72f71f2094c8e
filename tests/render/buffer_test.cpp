// Vertex buffers: packing of columns read back from GL, the refusals, the
// streamed rewrite and empty buffers.
#include <gtest/gtest.h>

#include <memory>

#include "data/tex_testsupport.h"
#include "render/r_buffer.h"
#include "rtest_gl.h"

using dnk::r::Buffer;

namespace {

// Value k of row r in column c: unique across the whole buffer.
float cell(u32 c, u32 r, u32 k) { return static_cast<float>(c * 1000 + r * 10 + k); }

// Adds counts[c] rows to column c, each row n values wide. Rows go round-robin across columns:
// counts {3, 0, 2} add c0r0, c2r0, c0r1, c2r1, c0r2. Compile must therefore regroup them column by
// column.
void fill(Buffer& b, const std::vector<u32>& counts) {
    const u32 n = b.getNumValuesPerRow();
    // Interleave the columns so that insertion order differs from packed order.
    u32 longest = 0;
    for (u32 n2 : counts) longest = std::max(longest, n2);
    for (u32 r = 0; r < longest; ++r) {
        for (u32 c = 0; c < counts.size(); ++c) {
            if (r >= counts[c]) continue;
            std::vector<f32> row(n);
            for (u32 k = 0; k < n; ++k) row[k] = cell(c, r, k);
            b.addRowValues(c, row.data(), n);
        }
    }
}

// valuesPerRow is the row width the buffer is expected to report for format.
struct PackCase {
    const char* label;
    u32 format;
    std::vector<u32> counts;  // rows per column
    u32 poolRows;
    u32 valuesPerRow;
};

TEST(BufferPack, ColumnsPackInOrderWithTheirOffsets) {
    RTEST_NEED_GL();
    const PackCase cases[] = {
        {"pool smaller than rows, empty middle column", 1, {3, 0, 2}, 2, 8},
        {"no pool, empty first column", 2, {0, 4}, 0, 10},
        {"pool larger than rows", 3, {1, 1, 1}, 10, 6},
        {"cursor format, exact pool", 4, {5}, 5, 8},
        {"empty last column", 1, {2, 0}, 1, 8},
    };
    for (const PackCase& pc : cases) {
        SCOPED_TRACE(pc.label);
        // The arguments are format, name, column count, pool rows and a last flag. The flag is 0
        // here, and the streamed test passes 1.
        Buffer b(pc.format, pc.label, static_cast<u32>(pc.counts.size()), pc.poolRows, 0);
        EXPECT_EQ(b.getNumValuesPerRow(), pc.valuesPerRow);
        // Row size is four bytes per value.
        EXPECT_EQ(b.getRowSize(), pc.valuesPerRow * 4);
        fill(b, pc.counts);
        for (u32 c = 0; c < pc.counts.size(); ++c) EXPECT_EQ(b.getRowCount(c), pc.counts[c]);
        b.compile();
        ASSERT_TRUE(b.isCompiled());

        // The expected store is every column's rows back to back in column order. A column's
        // offset, counted in rows, is the sum of the earlier counts. For counts {3, 0, 2} the
        // offsets are 0, 3 and 3. Pool rows add nothing to the store.
        std::vector<float> want;
        u32 offset = 0;
        for (u32 c = 0; c < pc.counts.size(); ++c) {
            EXPECT_EQ(b.getColOffset(c), offset) << "column " << c;
            EXPECT_EQ(b.getRowCount(c), pc.counts[c]);
            for (u32 r = 0; r < pc.counts[c]; ++r)
                for (u32 k = 0; k < pc.valuesPerRow; ++k) want.push_back(cell(c, r, k));
            offset += pc.counts[c];
        }
        EXPECT_EQ(rtest::readBuffer(b.getBufferId()), want);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

TEST(BufferPack, EmptyBuffersCompile) {
    RTEST_NEED_GL();
    struct Case {
        const char* label;
        u32 columns;
        u32 poolRows;
    } cases[] = {{"no columns", 0, 0}, {"no columns with a pool", 0, 8}, {"columns without rows", 3, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Buffer b(2, c.label, c.columns, c.poolRows, 0);
        b.compile();
        EXPECT_TRUE(b.isCompiled());
        // An empty buffer still compiles, holds no data, and has all offsets at 0.
        EXPECT_TRUE(rtest::readBuffer(b.getBufferId()).empty());
        for (u32 col = 0; col < c.columns; ++col) {
            EXPECT_EQ(b.getRowCount(col), 0u);
            EXPECT_EQ(b.getColOffset(col), 0u);
        }
    }
}

TEST(BufferPack, TypedRowsConvertIntegersAndDoubles) {
    RTEST_NEED_GL();
    Buffer b(3, "typed", 1, 0, 0);
    // Ints, a double, a float and an unsigned all end up as floats. Format 3 takes six values.
    b.addRow(0, 1, 2, 3, 4.5, 5.25f, 6u);
    b.compile();
    EXPECT_EQ(rtest::readBuffer(b.getBufferId()), (std::vector<float>{1, 2, 3, 4.5f, 5.25f, 6}));
}

// Each action must end in a fatal error whose message matches exactly, including the buffer name
// and the newline.
TEST(BufferErrors, RefusalsAreFatalWithTheirMessages) {
    RTEST_NEED_GL();
    struct Case {
        const char* want;
        std::function<void()> act;
    } cases[] = {
        {"Buffer::getNumValuesPerRow(pooled) -> unsupported Buffer Format: 5\n",
         [] { Buffer b(5, "pooled", 1, 4, 0); }},
        {"Buffer::getNumValuesPerRow(zero) -> unsupported Buffer Format: 0\n",
         [] {
             Buffer b(0, "zero", 1, 0, 0);
             b.addRow(0, 1, 2, 3, 4, 5, 6);
         }},
        {"Buffer::getNumValuesPerRow(late) -> unsupported Buffer Format: 5\n",
         [] {
             Buffer b(5, "late", 1, 0, 0);
             b.compile();
         }},
        {"Buffer(twice)::compile() -> Buffer has been already Compiled!\n",
         [] {
             Buffer b(1, "twice", 1, 0, 0);
             b.compile();
             b.compile();
         }},
        {"Buffer(cols)::getRowCount(2) -> this buffer has only 2 Columns!\n",
         [] {
             // A column index equal to the column count is refused. Valid indices are 0 to count -
             // 1.
             Buffer b(1, "cols", 2, 0, 0);
             b.getRowCount(2);
         }},
        {"Buffer(cols)::getColOffset(2) -> this buffer has only 2 Columns!\n",
         [] {
             Buffer b(1, "cols", 2, 0, 0);
             b.compile();
             b.getColOffset(2);
         }},
        {"Buffer(cols)::addRow(2) -> this buffer has only 2 Columns!\n",
         [] {
             Buffer b(3, "cols", 2, 1, 0);
             b.addRow(2, 1, 2, 3, 4, 5, 6);
         }},
        {"Buffer(short)::addRow() -> 5 values given, the format takes 6\n",
         [] {
             // The value count is checked against the format's row width before the row is stored.
             Buffer b(3, "short", 1, 0, 0);
             b.addRow(0, 1, 2, 3, 4, 5);
         }},
        {"Buffer(done)::addRow() -> Buffer has been already Compiled!\n",
         [] {
             Buffer b(3, "done", 1, 0, 0);
             b.compile();
             b.addRow(0, 1, 2, 3, 4, 5, 6);
         }},
    };
    for (const Case& c : cases) EXPECT_EQ(rtest::fatalMessage(c.act), c.want);
}

TEST(BufferStream, RewriteReplacesTheStreamedStoreOnly) {
    RTEST_NEED_GL();
    textest::LogCapture log;
    // Format 4 rows are 8 floats, 32 bytes. The streamed buffer has a pool of 4 rows and last flag
    // 1, while the fixed one has flag 0.
    Buffer streamed(4, "gridCursor", 1, 4, 1);
    Buffer fixed(4, "fixed", 1, 1, 0);
    for (Buffer* b : {&streamed, &fixed}) {
        b->addRow(0, 1, 1, 1, 1, 1, 1, 1, 1);
        b->compile();
    }
    std::vector<float> next(32);
    for (size_t i = 0; i < next.size(); ++i) next[i] = static_cast<float>(i) * 0.5f;
    // 128 bytes are 32 floats, which is four rows. The streamed store is replaced by them.
    streamed.rawSetBufferData(next.data(), 128);
    fixed.rawSetBufferData(next.data(), 128);
    EXPECT_EQ(rtest::readBuffer(streamed.getBufferId()), next);
    // The fixed buffer keeps its one compiled row and only logs a message. The streamed one logs
    // nothing.
    EXPECT_EQ(rtest::readBuffer(fixed.getBufferId()), std::vector<float>(8, 1.0f));
    EXPECT_TRUE(log.contains(
        "Buffer(fixed)::rawSetBufferData() -> invalid call to this method! the specified buffer is'nt streamed.\n"));
    EXPECT_FALSE(log.contains("Buffer(gridCursor)::rawSetBufferData()"));
}

TEST(BufferLife, DeletingTheBufferDeletesItsGlObject) {
    RTEST_NEED_GL();
    u32 id = 0;
    {
        Buffer b(1, "gone", 1, 0, 0);
        b.addRow(0, 0, 0, 0, 0, 0, 0, 0, 0);
        b.compile();
        id = b.getBufferId();
        EXPECT_TRUE(glIsBuffer(id));
    }
    // Leaving the scope destroys the buffer, and with it the GL buffer name is gone.
    EXPECT_FALSE(glIsBuffer(id));
}

// Without any GL context a GL call would crash: building and destroying an
// uncompiled buffer (pool rows and allocated rows) must make none.
TEST(BufferLife, UncompiledBufferNeedsNoGl) {
    // The child exits 0 only if the counts come out right. A GL call made without a context would
    // fail the child instead.
    int code = testutil::runInChild(
        [](void*) {
            Buffer b(2, "nogl", 3, 2, 0);
            // Five rows go round-robin over three columns, which gives counts 2, 2 and 1. Format 2
            // takes ten values per row.
            for (u32 i = 0; i < 5; ++i) b.addRow(i % 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
            return b.getRowCount(0) == 2 && b.getRowCount(1) == 2 && b.getRowCount(2) == 1 ? 0 : 1;
        },
        nullptr);
    EXPECT_EQ(code, 0);
}

}  // namespace
