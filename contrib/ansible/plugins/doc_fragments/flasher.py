# -*- coding: utf-8 -*-
# Copyright: the flash_mpx3 developers
# GNU General Public License v2.0 or later (see LICENSE or https://www.gnu.org/licenses/gpl-2.0.txt)
# The options every MPX 3 module passes to the flasher.

from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r'''
options:
  executable:
    description:
      - The flasher to run. Rehearsals and tests use C(flash_mpx3_sim).
    type: path
    default: /usr/sbin/flash_mpx3
  log:
    description:
      - Log file of the flasher (C(-l)); every run appends a session to it. Unset, the flasher's
        default (C(/var/zet/Component.log)); an empty string keeps no log.
      - A relative path is taken from the module's working folder. At most 255 bytes, as the
        flasher keeps no more.
    type: path
  tpm_bypass:
    description:
      - Run the flasher with C(-t), which skips its Trusted Platform Module caution.
      - On a host with a TPM the flasher refuses every unattended run, the device query included,
        unless this is set. The caution is there because the disk encryption of an operating
        system may be sealed to the TPM's measurements of the firmware, and a flash can change
        them; set this only after suspending that encryption on the host (or with its recovery
        key at hand).
      - On a host without a TPM it changes nothing.
    type: bool
    default: false
requirements:
  - The flasher (C(flash_mpx3), or C(flash_mpx3_sim) for rehearsals) on the host, run as root.
  - Python 3.6 or later on the host.
'''
