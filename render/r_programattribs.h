#pragma once
#include <initializer_list>
#include <string>
#include <vector>

#include "core/types.h"

namespace dnk::r {

class Program;
class Buffer;

// How the rows of one Buffer feed the attributes of one Program, turned into
// a vertex array object. Attributes are added in row-layout order; compile
// and bind run on the main thread (vertex arrays are not shared between
// contexts). The vertex array is deleted with this object; destroyed on
// another thread, its deletion is handed to the main thread.
class ProgramAttribs {
public:
    ProgramAttribs(Program* program, Buffer* buffer);
    ~ProgramAttribs();
    // One attribute of a row: its name in the program and its type code.
    struct Layout {
        const char* name;
        u32 typeCode;
    };
    // The vertex array of program over buffer whose rows hold the layout's
    // attributes in order, compiled (main thread).
    static ProgramAttribs* compiled(Program* program, Buffer* buffer, std::initializer_list<Layout> layout);
    ProgramAttribs(const ProgramAttribs&) = delete;
    ProgramAttribs& operator=(const ProgramAttribs&) = delete;

    // A missing or mistyped attribute is logged and not enabled, but its
    // values still take their place in the row.
    void addAttrib(const char* name, u32 typeCode);
    void compile();
    void bind();
    u32 getVertexArrayId() const { return vertexArrayId; }

    static constexpr u32 kNotCompiled = 0xFFFFFFFEu;

private:
    struct Attrib {
        std::string name;
        i32 location;  // -1: left out of the vertex array
        u32 typeCode;
    };

    u32 vertexArrayId = kNotCompiled;
    Program* program;
    Buffer* buffer;
    std::vector<Attrib> attribs;
};

// Deletes a vertex array now on the main thread, else queues its deletion
// for the main thread.
void deleteVertexArray(u32 id);
// Deletes the vertex arrays queued by other threads; main thread.
void vertexArrays_flush();

}  // namespace dnk::r
