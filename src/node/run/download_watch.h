// The download's watch: a background task that wakes when the first
// outstanding request falls due and ends it if it is still unanswered
// (node/download.h says what follows), so that a silent peer's request ends
// on time even when no other message arrives to notice it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "node/node.h"

namespace olvek::node {

boost::asio::awaitable<void> run_download_watch(OlvekNode node);

}  // namespace olvek::node
