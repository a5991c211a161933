// Splitting a fuzzer's bytes into the arguments of one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// Hands out a fuzzer's bytes front to back, each byte once, so the order of calls decides which
// argument gets which bytes. It keeps a pointer into the caller's data, which must outlive it,
// while the strings returned are copies. With the bytes 61 FF FF 62, two Part calls give "a" and
// "", and Rest gives "b".
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : p_(data), left_(size) {}
    uint8_t Byte() {
        // An exhausted input reads as 0, so short inputs still yield arguments.
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }
    // Up to the next 0xFF byte (which is consumed), or the rest.
    std::string Part() {
        std::string s;
        while (left_ > 0) {
            const uint8_t b = Byte();
            if (b == 0xFF) break;
            s.push_back(static_cast<char>(b));
        }
        return s;
    }
    std::string Rest() {
        std::string s(reinterpret_cast<const char*>(p_), left_);
        p_ += left_;
        left_ = 0;
        return s;
    }

private:
    const uint8_t* p_;
    size_t left_;
};

// Unlike assert, it stays active under NDEBUG; the do-while makes it one statement, usable in an
// unbraced if-else.
#define FUZZ_CHECK(cond)                                                               \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            __builtin_printf("check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                              \
        }                                                                              \
    } while (0)
