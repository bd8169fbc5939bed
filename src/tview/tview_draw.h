// The pieces of a window that the core draws column by column.
#pragma once

#include "tview/bam_tview.h"

// The reference base at position p of the window, "N" where none was fetched.
int tv_ref_char(const tview_t *tv, int p);
// The ruler's label for position p, when p is a multiple of 10 and the label fits.
void tv_draw_ruler(tview_t *tv, int p);
