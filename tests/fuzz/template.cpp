// libFuzzer entry for the template engine (built with -DKESTRANE_FUZZ=ON and a Clang that
// has std::expected).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/template_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!kestrane::platform::tmpl::fuzz::one(input)) std::abort();
  return 0;
}
