// One fuzz target is one function over bytes. The same source builds into a
// libFuzzer binary (ALNKIT_LIBFUZZER) and into the test binary, where the
// kept regression inputs are replayed through it by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

// Results a target computes only to touch memory go here, so that they are
// not optimised away.
inline volatile size_t fuzz_sink;

using alnkit_fuzz_fn = void (*)(const uint8_t *data, size_t size);

// Wrong results the sanitizers cannot see are made as loud as a crash.
#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

#ifdef ALNKIT_LIBFUZZER

#define ALNKIT_FUZZ_TARGET(name)                                                 \
    static void alnkit_fuzz_##name(const uint8_t *data, size_t size);           \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {   \
        alnkit_fuzz_##name(data, size);                                          \
        return 0;                                                                \
    }                                                                            \
    static void alnkit_fuzz_##name(const uint8_t *data, size_t size)

#else

inline std::map<std::string, alnkit_fuzz_fn> &alnkit_fuzz_targets() {
    static std::map<std::string, alnkit_fuzz_fn> targets;
    return targets;
}

struct alnkit_fuzz_registration {
    alnkit_fuzz_registration(const char *name, alnkit_fuzz_fn fn) { alnkit_fuzz_targets()[name] = fn; }
};

#define ALNKIT_FUZZ_TARGET(name)                                                          \
    static void alnkit_fuzz_##name(const uint8_t *data, size_t size);                    \
    static const alnkit_fuzz_registration alnkit_fuzz_reg_##name(#name, alnkit_fuzz_##name); \
    static void alnkit_fuzz_##name(const uint8_t *data, size_t size)

#endif
