#include "bridge/status_page.hpp"

namespace tavrik_wsbridge::bridge {

std::string_view status_page_html() {
  return "<!doctype html><title>tavrik-wsbridge</title><p>status page</p>\n";
}

}  // namespace tavrik_wsbridge::bridge
