// The download's watch: a background task that wakes when the first
// outstanding request or comparison falls due and ends it if it is still
// unanswered (node/download.h says what follows), so that a silent peer's
// request ends on time even when no other message arrives to notice it,
// and applies the held replies that nobody is applying, in a task of their
// own. It runs apart from the apply path, so nothing a handling leaves
// behind, nor an apply that takes long, holds the download.
//
// It also watches the download as a whole: while peers claim a height
// above ours (and their chains are not known lighter), our tip has not
// moved and no peer was asked for what the download needs next (no
// comparison open, no request for the height it waits for) for
// STALL_TIME_OUTS reply time-outs, it says so in one line and starts over
// from fresh comparisons (start_download_over). A request outstanding has
// a deadline of its own; what the watch catches is a download that asks
// nobody.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "node/node.h"

namespace olvek::node {

inline constexpr int STALL_TIME_OUTS = 2;

boost::asio::awaitable<void> run_download_watch(OlvekNode node);

}  // namespace olvek::node
