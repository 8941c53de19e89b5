#include "python/convert.hpp"
#include "python/registry.hpp"

namespace duroviz::py {

void register_sam_header(nb::module_ &) {}

}  // namespace duroviz::py
