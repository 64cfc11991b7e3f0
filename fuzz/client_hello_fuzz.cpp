// ClientHello::from_json on arbitrary text; the property is described in hello_fuzz.hpp.
#include <cstddef>
#include <cstdint>

#include "hello_fuzz.hpp"
#include "protocol/handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrik_wsbridge::fuzz::check_hello<tavrik_wsbridge::protocol::ClientHello>("client_hello_fuzz",
                                                                             data, size);
  return 0;
}
