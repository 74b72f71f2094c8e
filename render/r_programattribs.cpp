// The vertex arrays binding a buffer's rows to a program's attributes (see
// r_programattribs.h). Vertex arrays belong to the thread that compiles them;
// one released on another thread is queued and deleted by that thread.
#include "render/r_programattribs.h"

#include <GL/glew.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/asyncworker.h"
#include "core/exception.h"
#include "core/log.h"
#include "render/r_buffer.h"
#include "render/r_glerror.h"
#include "render/r_program.h"

namespace dnk::r {

namespace {

// The thread whose context owns the vertex arrays: the one that compiles them.
std::atomic<std::thread::id> g_vertexArrayThread{};
// Vertex arrays released on other threads, deleted by the owning thread.
std::mutex g_orphanMutex;
// Guarded by g_orphanMutex; filled by deleteVertexArray and emptied by vertexArrays_flush.
std::vector<u32> g_orphans;

// Before the first compile the stored id is the default one, which matches no thread, so every
// deletion until then is queued.
bool onVertexArrayThread() { return g_vertexArrayThread.load() == std::this_thread::get_id(); }

// Indexed like TypeCode for messages; any code outside 1 to 7 gives an empty name.
const char* typeCodeName(u32 typeCode) {
    static const char* const names[] = {"", "VEC2", "VEC3", "MAT3", "MAT4", "SAMPLER2D", "FLOAT", "INT"};
    return typeCode >= 1 && typeCode <= 7 ? names[typeCode] : "";
}

}  // namespace

// Swaps the list out under the lock and deletes outside it, so the GL call never holds the mutex;
// it must run on the thread that owns the vertex arrays.
void vertexArrays_flush() {
    std::vector<u32> ids;
    {
        std::lock_guard<std::mutex> lock(g_orphanMutex);
        ids.swap(g_orphans);
    }
    if (!ids.empty()) glDeleteVertexArrays(static_cast<GLsizei>(ids.size()), ids.data());
}

namespace {
// run does nothing; the deletion happens in finish.
class FlushVertexArraysTask : public Task {
public:
    void run() override {}
    void finish() override { vertexArrays_flush(); }
};
}  // namespace

// On the owning thread the id is deleted at once; anywhere else it is queued and a flush task is
// pushed.
void deleteVertexArray(u32 id) {
    if (onVertexArrayThread()) {
        glDeleteVertexArrays(1, &id);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_orphanMutex);
        g_orphans.push_back(id);
    }
    // Without a running worker the id waits for the next compile or flush.
    aw_push(AW_MAIN_QUEUE, new FlushVertexArraysTask, AW_STAYS, AW_BACK);
}

ProgramAttribs::ProgramAttribs(Program* program_, Buffer* buffer_) : program(program_), buffer(buffer_) {}

// The unique_ptr frees the object if addAttrib or compile throws; release hands it to the caller.
ProgramAttribs* ProgramAttribs::compiled(Program* program, Buffer* buffer, std::initializer_list<Layout> layout) {
    std::unique_ptr<ProgramAttribs> attribs(new ProgramAttribs(program, buffer));
    for (const Layout& attrib : layout) attribs->addAttrib(attrib.name, attrib.typeCode);
    attribs->compile();
    return attribs.release();
}

ProgramAttribs::~ProgramAttribs() {
    // kNotCompiled means no vertex array was created; program and buffer are not deleted here.
    if (vertexArrayId != kNotCompiled) deleteVertexArray(vertexArrayId);
}

void ProgramAttribs::addAttrib(const char* name, u32 typeCode) {
    // Every requested attribute keeps its place in the row, used or not, so
    // that the ones after it are read from their own offsets.
    Attrib attrib{name, -1, typeCode};
    // Clears pending errors so the check below sees only glGetAttribLocation's error.
    glClearErrors();
    GLint location = glGetAttribLocation(program->getId(), name);
    if (glGetError() != GL_NO_ERROR || location == -1) {
        log_printf('2', "ProgramAttribs::addAtrib() -> '%s' does not exist in Program '%s' - skipping\n", name,
                   program->getName());
        attribs.push_back(attrib);
        return;
    }
    u32 type = 0;
    if (!activeVariableType(program->getId(), name, false, &type)) {
        log_printf('2',
                   "ProgramAttribs::addAtrib() -> cannot get information about attribute '%s' in Program '%s' - "
                   "skipping\n",
                   name, program->getName());
        attribs.push_back(attrib);
        return;
    }
    // An unknown code skips this comparison, but compile then stops at getTypeSpace.
    if (glTypeOf(typeCode) != 0 && type != glTypeOf(typeCode)) {
        log_printf('2',
                   "ProgramAttribs::addAtrib() -> Specified type (%s) for attribute '%s' in Program '%s' does not "
                   "match the shaders type (%s)\n",
                   typeCodeName(typeCode), name, program->getName(), glTypeName(type));
        attribs.push_back(attrib);
        return;
    }
    attrib.location = location;
    attribs.push_back(attrib);
}

void ProgramAttribs::compile() {
    // A second compile is only logged, since the attribute list was already cleared.
    if (vertexArrayId != kNotCompiled) {
        log_printf('2', "ProgramAttribs::compile() -> Already Compiled!\n");
        return;
    }
    // The compiling thread becomes the owner, and the flush deletes what other threads queued.
    g_vertexArrayThread.store(std::this_thread::get_id());
    vertexArrays_flush();

    glClearErrors();
    GLuint id = 0;
    glGenVertexArrays(1, &id);
    if (GLenum err = glGetError(); err != GL_NO_ERROR)
        DNK_THROW_FATAL(
            "ProgramAttribs::compile() -> Failed to Create a new VertexArray @ GFX-Adapter (associated Program: '%s')  "
            "(GL errno: %u / %s)\n",
            program->getName(), err, glErrorText(err));
    vertexArrayId = id;
    glBindVertexArray(id);
    if (GLenum err = glGetError(); err != GL_NO_ERROR)
        DNK_THROW_FATAL(
            "ProgramAttribs::compile() -> Failed to bind the VertexArray @ GFX-Adapter (associated Program: '%s')  "
            "(GL errno: %u / %s)\n",
            program->getName(), err, glErrorText(err));
    glBindBuffer(GL_ARRAY_BUFFER, buffer->getBufferId());
    if (GLenum err = glGetError(); err != GL_NO_ERROR)
        DNK_THROW_FATAL(
            "ProgramAttribs::compile() -> Failed to bind the asociated VertexBuffer @ GFX-Adapter (associated "
            "Program: '%s')  (GL errno: %u / %s)\n",
            program->getName(), err, glErrorText(err));

    // Offsets add up the attribute sizes in the order they were added. For format 1 laid out as
    // VEC3, VEC3, VEC2, the offsets are 0, 12 and 24 with a stride of 32.
    const GLsizei stride = static_cast<GLsizei>(buffer->getRowSize());
    uintptr_t offset = 0;
    for (const Attrib& a : attribs) {
        const u32 size = getTypeSpace(a.typeCode);
        if (a.location >= 0) {
            const GLuint location = static_cast<GLuint>(a.location);
            glEnableVertexAttribArray(location);
            if (GLenum err = glGetError(); err != GL_NO_ERROR)
                DNK_THROW_FATAL(
                    "ProgramAttribs::compile() -> Failed enable Vertex Attribute '%s' @ GFX-Adapter (associated "
                    "Program: '%s')  (GL errno: %u / %s)\n",
                    a.name.c_str(), program->getName(), err, glErrorText(err));
            // size / 4 floats per attribute: 3 for a VEC3, 2 for a VEC2.
            glVertexAttribPointer(location, static_cast<GLint>(size / 4), GL_FLOAT, GL_FALSE, stride,
                                  reinterpret_cast<const void*>(offset));
            if (GLenum err = glGetError(); err != GL_NO_ERROR)
                DNK_THROW_FATAL(
                    "ProgramAttribs::compile() -> Failed to Describe Vertex Attribute '%s' @ GFX-Adapter (associated "
                    "Program: '%s')  (GL errno: %u / %s)\n",
                    a.name.c_str(), program->getName(), err, glErrorText(err));
        }
        // The offset moves on for skipped attributes too, so the ones after them keep their place.
        offset += size;
    }
    // The list is needed only to build the vertex array and is freed afterwards.
    attribs.clear();
    attribs.shrink_to_fit();
    // Unbinding keeps later buffer and attribute calls from changing this vertex array.
    glBindVertexArray(0);
}

void ProgramAttribs::bind() { glBindVertexArray(vertexArrayId); }

}  // namespace dnk::r
