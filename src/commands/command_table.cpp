/*
 * Ties each command name to the function that runs it, and prints the help text that lists the
 * commands. Callers get the table as a read-only view and do the lookup and the call themselves.
 * The help is written out by hand and not built from the table, so the two have to be kept in step
 * when a command is added, renamed or dropped.
 */
#include "commands/command_table.h"

#include <array>
#include <cstdio>

#include "commands/commands.h"

namespace {

// Takes the same arguments as the real commands so that it can sit in the table: the old name
// still matches an entry, and its user is pointed to mpileup and gets a failing status.
int removed_pileup(int, char *[]) {
    std::fprintf(stderr, "[main] The `pileup' command has been removed. Please use `mpileup' instead.\n");
    return 1;
}

// Order matters: the first exact match runs.
const std::array kCommands = {
    alnkit_command{"view", main_samview},
    alnkit_command{"import", main_import},
    alnkit_command{"mpileup", bam_mpileup},
    alnkit_command{"call", main_call},
    alnkit_command{"merge", bam_merge},
    alnkit_command{"sort", bam_sort},
    alnkit_command{"index", bam_index},
    alnkit_command{"idxstats", bam_idxstats},
    alnkit_command{"faidx", faidx_main},
    alnkit_command{"fixmate", bam_mating},
    alnkit_command{"rmdup", bam_rmdup},
    alnkit_command{"markdup", bam_markdup},
    alnkit_command{"flagstat", bam_flagstat},
    alnkit_command{"stats", main_stats},
    alnkit_command{"calmd", bam_fillmd},
    alnkit_command{"fillmd", bam_fillmd},
    alnkit_command{"reheader", main_reheader},
    alnkit_command{"cat", main_cat},
    alnkit_command{"targetcut", main_cut_target},
    alnkit_command{"phase", main_phase},
    alnkit_command{"depth", main_depth},
    alnkit_command{"bam2fq", main_bam2fq},
    alnkit_command{"pad2unpad", main_pad2unpad},
    alnkit_command{"depad", main_pad2unpad},
    alnkit_command{"bedcov", main_bedcov},
    alnkit_command{"bamshuf", main_bamshuf},
    alnkit_command{"concat", main_concat},
    alnkit_command{"chunks", main_chunks},
    alnkit_command{"pileup", removed_pileup},
    alnkit_command{"tview", bam_tview_main},
};

}  // namespace

// The span stays valid for the whole run because the array has static storage. Its length comes
// from the array, whose size is deduced from the entries, so a new entry needs no count changed.
std::span<const alnkit_command> alnkit_commands() { return kCommands; }

// Goes to standard error, which keeps standard output free for data. Not every name in the table
// is listed: import, fillmd, bam2fq, pad2unpad, depad and pileup run when given but have no line
// here.
void alnkit_usage() {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Program: alnkit (Tools for alignments in the SAM format)\n");
    std::fprintf(stderr, "Version: %s\n\n", ALNKIT_VERSION);
    std::fprintf(stderr, "Usage:   alnkit <command> [options]\n\n");
    std::fprintf(stderr, "Command: view        SAM<->BAM conversion\n");
    // Nine spaces stand in for "Command: ", and names are padded to twelve characters so that the
    // descriptions line up.
    std::fprintf(stderr, "         sort        sort alignment file\n");
    std::fprintf(stderr, "         mpileup     multi-way pileup\n");
    std::fprintf(stderr, "         call        genotypes from mpileup's likelihoods\n");
    std::fprintf(stderr, "         depth       compute the depth\n");
    std::fprintf(stderr, "         faidx       index/extract FASTA\n");
    std::fprintf(stderr, "         tview       text alignment viewer\n");
    std::fprintf(stderr, "         index       index alignment\n");
    std::fprintf(stderr, "         idxstats    BAM index stats (r595 or later)\n");
    std::fprintf(stderr, "         fixmate     fix mate information\n");
    std::fprintf(stderr, "         flagstat    simple stats\n");
    std::fprintf(stderr, "         stats       summary, distributions and an HTML report\n");
    std::fprintf(stderr, "         calmd       recalculate MD/NM tags and '=' bases\n");
    std::fprintf(stderr, "         merge       merge sorted alignments\n");
    std::fprintf(stderr, "         rmdup       remove PCR duplicates\n");
    std::fprintf(stderr, "         markdup     mark duplicates\n");
    std::fprintf(stderr, "         reheader    replace BAM header\n");
    std::fprintf(stderr, "         cat         concatenate BAMs\n");
    std::fprintf(stderr, "         bedcov      read depth per BED region\n");
    std::fprintf(stderr, "         targetcut   cut fosmid regions (for fosmid pool only)\n");
    std::fprintf(stderr, "         phase       phase heterozygotes\n");
    std::fprintf(stderr, "         bamshuf     shuffle and group alignments by name\n");
    std::fprintf(stderr, "         chunks      cut the genome into jobs of equal work\n");
    std::fprintf(stderr, "         concat      join VCF/BCF outputs of consecutive regions\n");
    std::fprintf(stderr, "\n");
}
