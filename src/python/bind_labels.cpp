#include "python/convert.hpp"
#include "python/registry.hpp"

namespace duroviz::py {

void register_sam_labels(nb::module_ &) {}

}  // namespace duroviz::py
