// The admin listener's status page: one self-contained HTML file (inline CSS and script, no
// outside resources) that polls the listener's JSON endpoints through relative URLs, so it
// also works behind a proxy that serves the listener under a path prefix.
#pragma once

#include <string_view>

namespace tavrik_wsbridge::bridge {

// The page's bytes, embedded at build time from src/bridge/ops/status_page.html; valid for the
// life of the program.
std::string_view status_page_html();

}  // namespace tavrik_wsbridge::bridge
