// Every input a fuzz target once failed on is kept under
// tests/data/fuzz-regressions/<target>/ and replayed here through the same
// target code, built with the test binary (and so under the sanitizers in
// the sanitizer build). A target that fails again crashes the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../fuzz/fuzz_target.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

struct Regression {
    std::string target;
    fs::path input;
};

std::vector<Regression> regressions() {
    std::vector<Regression> out;
    const fs::path root = fs::path(ALNKIT_SOURCE_DIR) / "tests/data/fuzz-regressions";
    for (const auto &dir : fs::directory_iterator(root))
        for (const auto &file : fs::directory_iterator(dir.path()))
            out.push_back({dir.path().filename().string(), file.path()});
    return out;
}

class FuzzRegression : public testing::TestWithParam<Regression> {};

TEST_P(FuzzRegression, TargetSurvivesInput) {
    const Regression &r = GetParam();
    const auto &targets = alnkit_fuzz_targets();
    const auto it = targets.find(r.target);
    ASSERT_NE(it, targets.end()) << "no fuzz target named " << r.target;
    const std::string bytes = read_file(r.input.string());
    testing::internal::CaptureStderr();
    it->second(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(Kept, FuzzRegression, testing::ValuesIn(regressions()), [](const auto &info) {
    std::string name = info.param.target + "_" + info.param.input.filename().string();
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

}  // namespace
