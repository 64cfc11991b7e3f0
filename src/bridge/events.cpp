#include "bridge/events.hpp"

namespace tavrik_wsbridge::bridge {

std::shared_ptr<Events> no_events() {
  static const auto none = std::make_shared<Events>();
  return none;
}

}  // namespace tavrik_wsbridge::bridge
