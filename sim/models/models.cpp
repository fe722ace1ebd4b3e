// The order in which a world installs its device models.
#include "sim/models/models.h"

namespace sim {

void install_models() {
  install_host();
  install_pci();
  install_channel();
  install_hardware();
  install_firmware();
}

}  // namespace sim
