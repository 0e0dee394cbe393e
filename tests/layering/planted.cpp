// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers

// Compiled as part of one layer with the header of another planted in it:
// the build must refuse every header above the layer and beside it.
#include PLANTED_HEADER
