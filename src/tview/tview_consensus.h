// The consensus of one column as the viewer shows it: the two bases with
// the highest quality sums, called homozygous or heterozygous from the
// genotype likelihoods with a prior that favours the reference.
#pragma once

// The call word: the allele mask (bits of A, C, G, T) << 16 | the call's
// quality, from the quality sums per base and the 5 x 5 phred-scaled
// genotype likelihoods (index 5 * i + j over A, C, G, T, N); rb is the
// reference character. A negative quality sets every upper bit.
int tv_call_word(const int qsum[4], const float p[25], int rb);
// The letter shown: the IUPAC code of the mask, "." where it is the
// reference base.
int tv_call_letter(int word, int rb);
// The quality band 1-4 of the call.
int tv_call_band(int word);
