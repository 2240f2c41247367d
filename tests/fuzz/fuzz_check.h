// fuzz_check.h - the one failure path of every fuzz target: print what went wrong and
// abort, so that libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, ...)                                                             \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, __VA_ARGS__);                                                 \
            std::fprintf(stderr, "\n");                                                        \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// Reads the fuzzer's bytes front to back; past the end every read gives zeros.
class FuzzInput {
public:
    FuzzInput(const unsigned char *data, size_t size) : data_(data), size_(size) {}
    bool More() const { return pos_ < size_; }
    size_t Left() const { return size_ - pos_; }
    unsigned char Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    unsigned Word() {
        unsigned low = Byte();
        return low | (unsigned)Byte() << 8;
    }
    unsigned Long() {
        unsigned low = Word();
        return low | Word() << 16;
    }
    // Up to n bytes into out, the rest zero-filled; returns how many were read.
    size_t Bytes(unsigned char *out, size_t n) {
        size_t take = n < Left() ? n : Left();
        for (size_t i = 0; i < n; i++) out[i] = i < take ? data_[pos_ + i] : 0;
        pos_ += take;
        return take;
    }

private:
    const unsigned char *data_;
    size_t size_;
    size_t pos_ = 0;
};
