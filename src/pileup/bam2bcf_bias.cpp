// Biases in where along their reads the observations lie: the variant
// distance bias (are the alternative bases bunched at one distance from the
// read ends?) and the read position bias (do alternative bases sit at other
// read positions than reference bases?).
#include <algorithm>
#include <cmath>
#include <numbers>

#include "pileup/bam2bcf.h"

namespace {

// Mean and spread, in percent of the read length, of the mean distance
// from the nearer read end of dp uniformly placed observations (dp 3-23).
constexpr float kMeanDiffMean[24] = {0,      0,      0,      9.108f,  9.999f,  10.273f, 10.579f, 10.828f,
                                     11.014f, 11.028f, 11.244f, 11.231f, 11.323f, 11.403f, 11.394f, 11.451f,
                                     11.445f, 11.516f, 11.560f, 11.544f, 11.605f, 11.592f, 11.674f, 11.641f};
constexpr float kMeanDiffSpread[24] = {0,     0,     0,     4.934f, 3.991f, 3.485f, 3.160f, 2.889f,
                                       2.703f, 2.546f, 2.391f, 2.320f, 2.138f, 2.123f, 1.994f, 1.928f,
                                       1.862f, 1.815f, 1.761f, 1.728f, 1.674f, 1.652f, 1.613f, 1.570f};

// The distance from the nearer end of bin i of npos.
int end_distance(int i, int npos) { return i < npos / 2 ? i : npos - i; }

}  // namespace

double mann_whitney_1947(int n, int m, int U) {
    if (U < 0) return 0;
    if (n == 0 || m == 0) return U == 0 ? 1 : 0;
    return static_cast<double>(n) / (n + m) * mann_whitney_1947(n - 1, m, U - m) +
           static_cast<double>(m) / (n + m) * mann_whitney_1947(n, m - 1, U);
}

float mean_diff_to_prob(float mdiff, int dp, int readlen) {
    const double L = readlen;
    if (dp == 2) {
        if (mdiff == 0) return static_cast<float>((2.0 * L + 4.0 * (L - 1)) / (L * L));
        return static_cast<float>(8.0 * (L - 4.0 * mdiff) / (L * L));
    }
    if (dp < 2) return 0;
    double mean, sd;
    if (dp >= 24) {
        mean = L / 8.0;
        sd = (L / 100.0) * 1.476 / (0.182 * std::pow(std::min(dp, 100), 0.514));
    } else {
        mean = kMeanDiffMean[dp] * L / 100.0;
        sd = 1.2 * kMeanDiffSpread[dp] * L / 100.0;
    }
    const double z = (mdiff - mean) / sd;
    return static_cast<float>(std::exp(-0.5 * z * z) / (sd * 2.5066282746310002));
}

void calc_vdb(bcf_callaux_t *bca, bcf_call_t *call) {
    call->vdb = -1;
    const int npos = bca->npos;
    if (npos <= 0) return;
    int64_t dp = 0, sum = 0;
    for (int i = 0; i < npos; ++i) {
        dp += bca->alt_pos[i];
        sum += static_cast<int64_t>(bca->alt_pos[i]) * end_distance(i, npos);
    }
    if (dp < 2) return;
    const float mean = static_cast<float>(sum) / static_cast<float>(dp);
    float mdiff = 0;
    for (int i = 0; i < npos; ++i)
        mdiff += static_cast<float>(bca->alt_pos[i]) * std::fabs(static_cast<float>(end_distance(i, npos)) - mean);
    mdiff /= static_cast<float>(dp);
    call->vdb = mean_diff_to_prob(mdiff, static_cast<int>(std::min<int64_t>(dp, 1 << 30)), npos);
}

void calc_ReadPosBias(bcf_callaux_t *bca, bcf_call_t *call) {
    int64_t nref = 0, nalt = 0, U = 0;
    for (int i = 0; i < bca->npos; ++i) {
        nref += bca->ref_pos[i];
        nalt += bca->alt_pos[i];
        U += static_cast<int64_t>(bca->alt_pos[i]) * nref;
        bca->ref_pos[i] = bca->alt_pos[i] = 0;
    }
    call->read_pos_bias = -1;
    if (nref == 0 || nalt == 0) return;
    const double var = static_cast<double>(nref) * nalt * (nref + nalt + 1) / 12.0;
    if (nref > 7 || nalt > 7) {
        call->read_pos_bias = static_cast<float>((U - (static_cast<double>(nref) * nalt + 1) / 2.0) / std::sqrt(var));
        return;
    }
    // Small groups: the exact probability of U, as the z of a normal
    // density of the same height.
    const double P = mann_whitney_1947(static_cast<int>(nalt), static_cast<int>(nref), static_cast<int>(U));
    const double peak = std::sqrt(2 * std::numbers::pi * var);
    if (P >= 1.0 / peak) {
        call->read_pos_bias = 0;
        return;
    }
    const double z = std::sqrt(-2.0 * std::log(peak * P));
    call->read_pos_bias = static_cast<float>(U >= nref * nalt / 2.0 ? z : -z);
}
