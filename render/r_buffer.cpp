// The vertex store (see r_buffer.h): rows appended per column, packed into one
// GL buffer at compile, or written band by band into a store sized ahead. A
// column out of range, a row of the wrong width, a store too big for one block
// or a second compile is fatal, never carried out.
#include "render/r_buffer.h"

#include <GL/glew.h>

#include <cstring>

#include "core/exception.h"
#include "core/log.h"
#include "core/phaseclock.h"
#include "core/vdalloc.h"
#include "render/r_glerror.h"

namespace dnk::r {

// A zero poolRows leaves rowCounts and colOffsets zeroed per column and no pool, so every row
// later comes from its own allocation.
Buffer::Buffer(u32 format_, const char* name_, u32 columns, u32 poolRows, u8 streamed_)
    : name(name_ ? name_ : ""),
      format(format_),
      streamed(streamed_),
      rowCounts(columns, 0),
      columnCount(columns),
      colOffsets(columns, 0) {
    if (poolRows == 0) return;
    const u64 stride = kRowHeader + getRowSize();  // refuses an unknown format
    // Computed in 64 bits so that stride times poolRows cannot wrap before it is checked against
    // kMaxBlockSize.
    const u64 bytes = stride * poolRows;
    if (bytes > kMaxBlockSize)
        DNK_THROW_FATAL("Buffer(%s)::Buffer() -> a pool of %u rows is too big\n", name.c_str(), poolRows);
    poolStart = static_cast<u8*>(vdalloc(static_cast<u32>(bytes)));
    poolEnd = poolStart + bytes;
    // Chain from the end so that the free list hands rows out in block order.
    for (u64 i = poolRows; i-- > 0;) {
        Row* row = reinterpret_cast<Row*>(poolStart + i * stride);
        // Marks a row that lives inside the pool block, so freeRow leaves it to the pool's single
        // vdfree.
        row->inPool = 1;
        row->next = freeList;
        freeList = row;
    }
}

// Rows go first because heap rows are separate allocations; the GL buffer is deleted only if
// createStore assigned an id.
Buffer::~Buffer() {
    releaseRows();
    if (poolStart) vdfree(poolStart);
    if (bufferId != kNotCompiled) glDeleteBuffers(1, &bufferId);
}

// Format 1 and 4 take 8 values per row, 2 takes 10 and 3 takes 6; any other format throws here,
// and addRowValues and packOffsets reach this check through their own calls.
u32 Buffer::getNumValuesPerRow() const {
    switch (format) {
        case 1: return 8;
        case 2: return 10;
        case 3: return 6;
        case 4: return 8;
        default:
            DNK_THROW_FATAL("Buffer::getNumValuesPerRow(%s) -> unsupported Buffer Format: %d\n", name.c_str(),
                            static_cast<int>(format));
    }
}

// Pool rows are handed out first; once the pool is empty, each further row is a separate vdalloc.
Buffer::Row* Buffer::getNewRow() {
    if (freeList) {
        Row* row = freeList;
        freeList = row->next;
        return row;
    }
    // Marked 0 so that freeRow returns this row to the allocator.
    Row* row = static_cast<Row*>(vdalloc(kRowHeader + getRowSize()));
    row->inPool = 0;
    return row;
}

void Buffer::freeRow(Row* row) {
    if (row->inPool != 1) vdfree(row);
}

// Rows of a never-compiled buffer; pool rows go with the pool block.
void Buffer::releaseRows() {
    for (Row* head : rowHeads) {
        while (head) {
            Row* next = head->next;
            freeRow(head);
            head = next;
        }
    }
    rowHeads.clear();
    rowTails.clear();
    // Unused pool rows are unlinked here rather than freed, since the pool block owns them.
    freeList = nullptr;  // holds pool rows only
}

void Buffer::checkColumn(u32 column, const char* operation) const {
    if (column >= columnCount)
        DNK_THROW_FATAL("Buffer(%s)::%s(%u) -> this buffer has only %u Columns!\n", name.c_str(), operation, column,
                        columnCount);
}

// Appends one row to a column's list; it fails if the buffer is compiled, the column is out of
// range or count differs from the format's width.
void Buffer::addRowValues(u32 column, const f32* values, u32 count) {
    if (isCompiled()) DNK_THROW_FATAL("Buffer(%s)::addRow() -> Buffer has been already Compiled!\n", name.c_str());
    checkColumn(column, "addRow");
    const u32 perRow = getNumValuesPerRow();
    if (count != perRow)
        DNK_THROW_FATAL("Buffer(%s)::addRow() -> %u values given, the format takes %u\n", name.c_str(), count, perRow);
    if (rowHeads.empty()) {
        // Made with the first row: a buffer sized by compileSized never needs them.
        rowHeads.assign(columnCount, nullptr);
        rowTails.assign(columnCount, nullptr);
    }
    Row* row = getNewRow();
    std::memcpy(valuesOf(row), values, perRow * sizeof(f32));
    row->next = nullptr;
    // The tail pointer makes each append constant time while keeping rows in insertion order.
    if (rowTails[column]) rowTails[column]->next = row;
    else rowHeads[column] = row;
    rowTails[column] = row;
    rowCounts[column] += 1;
}

u32 Buffer::getRowCount(u32 column) const {
    checkColumn(column, "getRowCount");
    return rowCounts[column];
}

u32 Buffer::getColOffset(u32 column) const {
    checkColumn(column, "getColOffset");
    return colOffsets[column];
}

// Column offsets from the counts; the total row count.
u64 Buffer::packOffsets() {
    if (isCompiled()) DNK_THROW_FATAL("Buffer(%s)::compile() -> Buffer has been already Compiled!\n", name.c_str());
    u64 totalRows = 0;
    for (u32 c = 0; c < columnCount; ++c) {
        colOffsets[c] = static_cast<u32>(totalRows);
        totalRows += rowCounts[c];
    }
    // The product is taken in 64 bits, so a huge row count is refused rather than wrapping.
    if (totalRows * getRowSize() > kMaxBlockSize)
        DNK_THROW_FATAL("Buffer::compile(%s) -> %llu rows are too many\n", name.c_str(),
                        static_cast<unsigned long long>(totalRows));
    return totalRows;
}

// Copies the columns in index order, so each column's rows land contiguously at its colOffsets
// entry, freeing every row once copied.
void Buffer::compile() {
    const u32 rowSize = getRowSize();
    const u64 bytes = packOffsets() * rowSize;
    // With no rows, block stays null and the store is created empty.
    u8* block = bytes ? static_cast<u8*>(vdalloc(static_cast<u32>(bytes))) : nullptr;
    u8* out = block;
    // rowHeads is empty when no row was ever added, so the copy is skipped, matching a total of 0.
    for (u32 c = 0; c < rowHeads.size(); ++c) {
        for (Row* row = rowHeads[c]; row;) {
            Row* next = row->next;
            std::memcpy(out, valuesOf(row), rowSize);
            out += rowSize;
            freeRow(row);
            row = next;
        }
        rowHeads[c] = nullptr;
    }
    // The rows are already copied into block, so the lists and pool can go before the GL upload.
    dropRowStorage();
    // Any exception from creating or filling the store frees the copied block before it
    // propagates.
    try {
        createStore(block, bytes);
    } catch (...) {
        if (block) vdfree(block);
        throw;
    }
    if (block) vdfree(block);
}

void Buffer::dropRowStorage() {
    releaseRows();
    rowHeads.shrink_to_fit();
    rowTails.shrink_to_fit();
    if (poolStart) vdfree(poolStart);
    poolStart = poolEnd = nullptr;
}

// counts must hold columnCount entries; the store is created with null data, so its contents are
// undefined until setRows writes them.
void Buffer::compileSized(const u32* counts) {
    for (u32 c = 0; c < columnCount; ++c) rowCounts[c] = counts[c];
    const u64 bytes = packOffsets() * getRowSize();
    dropRowStorage();
    createStore(nullptr, bytes);
}

void Buffer::createStore(const void* data, u64 bytes) {
    // Clears errors left by earlier calls, so the glGetError check below reports only
    // glGenBuffers.
    glClearErrors();
    GLuint id = 0;
    glGenBuffers(1, &id);
    if (GLenum err = glGetError(); err != GL_NO_ERROR)
        DNK_THROW_FATAL("Buffer::compile(%s) -> cannot create Vertex Buffer @ GFX-Adapter (errno: %u / %s)\n",
                        name.c_str(), err, glErrorText(err));
    bufferId = id;
    upload(data, static_cast<u32>(bytes), "compile");
}

// firstRow is an index into the whole store, so a column's band starts at its getColOffset value;
// the byte offset is firstRow times the row size.
void Buffer::setRows(u32 firstRow, const void* rows, u32 rowCount) {
    if (!isCompiled()) DNK_THROW_FATAL("Buffer(%s)::setRows() -> the buffer is not compiled yet!\n", name.c_str());
    // An empty band returns before binding, so nothing touches GL.
    if (rowCount == 0) return;
    PhaseClock clock(LoadPhase::glUpload);
    glBindBuffer(GL_ARRAY_BUFFER, bufferId);
    glBufferSubData(GL_ARRAY_BUFFER, GLintptr(u64(firstRow) * getRowSize()), GLsizeiptr(u64(rowCount) * getRowSize()),
                    rows);
    if (GLenum err = glGetError(); err != GL_NO_ERROR)
        DNK_THROW_FATAL("Buffer::setRows(%s) -> dataTransfer (rawBuffer->VertexBuffer) failed (errno: %u / %s)\n",
                        name.c_str(), err, glErrorText(err));
}

void Buffer::upload(const void* data, u32 byteCount, const char* operation) {
    PhaseClock clock(LoadPhase::glUpload);
    glBindBuffer(GL_ARRAY_BUFFER, bufferId);
    if (GLenum err = glGetError(); err != GL_NO_ERROR)
        DNK_THROW_FATAL("Buffer::%s(%s) -> cannot bind Vertex Buffer (errno: %u / %s)\n", operation, name.c_str(),
                        err, glErrorText(err));
    // glBufferData replaces the whole store with byteCount bytes; a streamed buffer gets the
    // stream-draw hint, any other the static one.
    glBufferData(GL_ARRAY_BUFFER, byteCount, data, streamed == 1 ? GL_STREAM_DRAW : GL_STATIC_DRAW);
    if (GLenum err = glGetError(); err != GL_NO_ERROR)
        DNK_THROW_FATAL("Buffer::%s(%s) -> dataTransfer (rawBuffer->VertexBuffer) failed (errno: %u / %s)\n",
                        operation, name.c_str(), err, glErrorText(err));
}

// A non-streamed buffer gets a log line and no change rather than an exception; an uncompiled
// streamed one is fatal.
void Buffer::rawSetBufferData(const void* data, u32 byteCount) {
    if (streamed != 1) {
        log_printf('2',
                   "Buffer(%s)::rawSetBufferData() -> invalid call to this method! the specified buffer is'nt "
                   "streamed.\n",
                   name.c_str());
        return;
    }
    if (!isCompiled())
        DNK_THROW_FATAL("Buffer(%s)::rawSetBufferData() -> the buffer is not compiled yet!\n", name.c_str());
    // Clears earlier errors so that upload's check after the bind reports only its own call.
    glClearErrors();
    upload(data, byteCount, "rawSetBufferData");
}

}  // namespace dnk::r
