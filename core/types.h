#pragma once
// The fixed-size number types, DNK_FUNC (the enclosing function's name with
// static lifetime) and the printf-format attribute.
#include <cstddef>
#include <cstdint>

typedef std::uint8_t u8;
typedef std::uint16_t u16;
typedef std::uint32_t u32;
typedef std::uint64_t u64;
typedef std::int8_t i8;
typedef std::int16_t i16;
typedef std::int32_t i32;
typedef std::int64_t i64;
typedef float f32;
typedef double f64;

namespace dnk::detail {
// The qualified name of the enclosing function ("dnk::CRConf::CRConf"), cut out
// of the compiler's pretty name at compile time so it has static lifetime.
template <std::size_t N>
struct FuncName {
    char text[N]{};
    constexpr FuncName(const char (&pretty)[N]) {
        std::size_t end = 0;
        int depth = 0;
        for (; end + 1 < N; ++end) {
            char c = pretty[end];
            if (c == '<') ++depth;
            else if (c == '>') --depth;
            else if (c == '(' && depth == 0 && end > 0 && pretty[end - 1] != ' ') break;
        }
        std::size_t start = 0;
        depth = 0;
        for (std::size_t i = 0; i < end; ++i) {
            char c = pretty[i];
            if (c == '<') ++depth;
            else if (c == '>') --depth;
            else if (c == ' ' && depth == 0) start = i + 1;
        }
        for (std::size_t i = start; i < end; ++i) text[i - start] = pretty[i];
    }
};
}  // namespace dnk::detail

#define DNK_FUNC                                                                    \
    ([] {                                                                           \
        static constexpr ::dnk::detail::FuncName dnk_fn_{__PRETTY_FUNCTION__};      \
        return static_cast<const char*>(dnk_fn_.text);                              \
    }())

#define DNK_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
