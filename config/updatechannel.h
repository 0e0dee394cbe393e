// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
#pragma once

// The user's update channel; also the index of its entry in the version list reply.
enum UpdateChannel {
    StableChannel = 0,
    BetaChannel = 1,
    AlphaChannel = 2
};
