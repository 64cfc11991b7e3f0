// The status page the admin listener serves at /, built into the program.
#pragma once

#include <string_view>

namespace tavrik_wsbridge::bridge {

std::string_view status_page_html();

}  // namespace tavrik_wsbridge::bridge
