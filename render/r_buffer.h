#pragma once
#include <string>
#include <type_traits>
#include <vector>

#include "core/types.h"

namespace dnk::r {

// A vertex store of one row format. Rows are appended to numbered columns
// (one column = the vertices of one draw call), then compile() packs every
// column in order into one GL array buffer and drops the row storage.
//
// Formats (32-bit floats per row):
//   1: position 3, normal 3, texCoord 2
//   2: position 3, normal 3, texCoord 2, texCoord2 2
//   3: position 3, color 3
//   4: position 3, texCoord 2, color 3
//
// A buffer with no columns or no rows is valid: it compiles to an empty GL
// buffer. Refusals throw fatalErrorException.
class Buffer {
public:
    // poolRows rows are preallocated in one block; rows beyond them are
    // allocated one by one. streamed 1 allows rawSetBufferData after compile.
    Buffer(u32 format, const char* name, u32 columns, u32 poolRows, u8 streamed);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Appends one row to a column: exactly getNumValuesPerRow() numbers, in
    // row-layout order, each converted to a 32-bit float.
    template <typename... V>
    void addRow(u32 column, V... values) {
        static_assert(sizeof...(V) > 0, "a row has values");
        static_assert((std::is_arithmetic_v<V> && ...), "row values are numbers");
        const f32 row[] = {static_cast<f32>(values)...};
        addRowValues(column, row, sizeof...(V));
    }
    void addRowValues(u32 column, const f32* values, u32 count);

    void compile();
    // For a builder that knows every column's row count in advance: compiles
    // without rows, to a GL store of that many rows, which setRows then fills
    // part by part, so that no copy of the whole buffer is ever held.
    void compileSized(const u32* rowCounts);
    // Writes rowCount packed rows from row index firstRow on (after compile).
    void setRows(u32 firstRow, const void* rows, u32 rowCount);
    // Replaces the whole GL store of a streamed, compiled buffer.
    void rawSetBufferData(const void* data, u32 byteCount);

    u32 getRowCount(u32 column) const;
    u32 getColOffset(u32 column) const;
    u32 getColumnCount() const { return columnCount; }
    u32 getBufferId() const { return bufferId; }
    bool isCompiled() const { return bufferId != kNotCompiled; }
    u32 getNumValuesPerRow() const;
    u32 getRowSize() const { return getNumValuesPerRow() * 4; }
    const char* getName() const { return name.c_str(); }

    static constexpr u32 kNotCompiled = 0xFFFFFFFEu;

private:
    // Header of a row; the row's floats follow it.
    struct Row {
        Row* next;
        u8 inPool;
    };
    static constexpr u32 kRowHeader = (sizeof(Row) + 15u) & ~15u;
    static f32* valuesOf(Row* row) { return reinterpret_cast<f32*>(reinterpret_cast<u8*>(row) + kRowHeader); }

    Row* getNewRow();
    void freeRow(Row* row);
    void releaseRows();
    void dropRowStorage();
    void checkColumn(u32 column, const char* operation) const;
    u64 packOffsets();
    void createStore(const void* data, u64 bytes);
    void upload(const void* data, u32 byteCount, const char* operation);

    std::string name;
    u32 format;
    u32 bufferId = kNotCompiled;
    u8 streamed;
    std::vector<Row*> rowHeads;  // one per column from the first row on
    std::vector<Row*> rowTails;
    Row* freeList = nullptr;
    std::vector<u32> rowCounts;
    u32 columnCount;
    std::vector<u32> colOffsets;
    u8* poolStart = nullptr;
    u8* poolEnd = nullptr;
};

}  // namespace dnk::r
