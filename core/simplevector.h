#pragma once
// A growable array on the tracked allocator, for the readers' element lists.
#include "core/types.h"
#include "core/vdalloc.h"

namespace dnk {

// Growable array on the tracked allocator; grows linearly by growBy elements.
// Users read data and count directly.
template <typename T>
class simpleVector {
public:
    T* data;
    u32 capacity;
    u32 count;
    u32 growBy;

    simpleVector(u32 initialCapacity, u32 growBy_) : data(nullptr), capacity(0), count(0), growBy(growBy_ ? growBy_ : 1) {
        if (initialCapacity != 0) setSize(initialCapacity);
    }
    ~simpleVector() {
        if (data) _vdfreeNoexcept(data, __FILE__, __LINE__, DNK_FUNC);
    }
    simpleVector(const simpleVector&) = delete;
    simpleVector& operator=(const simpleVector&) = delete;

    void push(T value) {
        if (count == capacity) setSize(capacity + growBy);
        data[count++] = value;
    }

    void setSize(u32 n) {
        if (n == 0) {
            clear();
            return;
        }
        if (u64(n) * sizeof(T) > kMaxBlockSize)
            _vdalloc(kMaxBlockSize + 1, __FILE__, __LINE__, DNK_FUNC);  // refused as out of memory
        u32 bytes = static_cast<u32>(n * sizeof(T));
        data = static_cast<T*>(capacity != 0 ? _vdrealloc(data, bytes, __FILE__, __LINE__, DNK_FUNC)
                                             : _vdalloc(bytes, __FILE__, __LINE__, DNK_FUNC));
        capacity = n;
    }

    void clear() {
        if (capacity == 0) return;
        _vdfree(data, __FILE__, __LINE__, DNK_FUNC);
        data = nullptr;
        capacity = 0;
        count = 0;
    }
};

}  // namespace dnk
