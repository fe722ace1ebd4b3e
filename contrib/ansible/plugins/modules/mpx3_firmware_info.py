#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: the flash_mpx3 developers
# GNU General Public License v2.0 or later (see LICENSE or https://www.gnu.org/licenses/gpl-2.0.txt)
# Tells what the MPX 3 of a host runs and what a flash of a package would do there, from the
# flasher's device query, for inventories and reports. It never flashes.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: mpx3_firmware_info
short_description: Read the firmware version of the MPX 3 management processor
description:
  - Runs the device query of C(flash_mpx3) (C(-d)) and returns the firmware version the processor
    runs, its serial number, the package's version and the action a flash of the package would
    take. It never flashes or changes the processor.
  - The package is a folder on the host (I(package)), or its component XML given as text
    (I(component)), with which the query runs on a stand-in of the package in the module's
    temporary folder, so no package need be on the host.
  - With I(query=false) it only reads the package folder, by the flasher's rules, and runs no
    flasher; so it also runs where there is no MPX 3, such as on the controller before a rollout.
version_added: "1.0.0"
extends_documentation_fragment:
  - zet.mpx3.flasher
options:
  package:
    description:
      - Folder on the host holding the firmware image and its component XML, as for
        M(zet.mpx3.mpx3_firmware); a folder with more than one entry the flasher could take as
        either is refused.
    type: path
  component:
    description:
      - The package's component XML as text, instead of I(package).
    type: str
  query:
    description:
      - Run the device query. C(false) reads I(package) only.
    type: bool
    default: true
attributes:
  check_mode:
    description: Can run in check mode and return changed status prediction without modifying target.
    support: full
    details: The module changes nothing, so it runs the same in check mode.
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check mode), when in diff mode.
    support: none
notes:
  - On a host with a Trusted Platform Module the flasher refuses the unattended device query
    unless I(tpm_bypass) is set.
author:
  - flash_mpx3 maintainers (!UNKNOWN)
'''

EXAMPLES = r'''
- name: What does the MPX 3 run?
  zet.mpx3.mpx3_firmware_info:
    package: /var/tmp/mpx3-firmware/package-1.22
  register: mpx3

- name: Report the hosts a flash of 1.22 would upgrade
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }} ({{ mpx3.serial }}) runs {{ mpx3.installed_version }}"
  when: mpx3.action == 'upgrade'

- name: Check a package on the controller, without any flasher
  zet.mpx3.mpx3_firmware_info:
    package: /srv/mpx3-1.22
    query: false
  delegate_to: localhost
  run_once: true
  register: mpx3_package

- name: Query every host against that package, without copying it there
  zet.mpx3.mpx3_firmware_info:
    component: "{{ mpx3_package.component_xml }}"
'''

RETURN = r'''
installed_version:
  description: Firmware version the processor runs.
  returned: when the processor answered the device query
  type: str
  sample: "1.20"
serial:
  description: Serial number of the processor.
  returned: when the processor answered the device query
  type: str
  sample: SIM0000001
action:
  description: What a flash of the package would do, C(upgrade), C(downgrade) or C(rewrite).
  returned: when the processor answered the device query
  type: str
  sample: upgrade
version:
  description: Firmware version of the package, as the flasher reads it from the component XML.
  returned: when the package was read
  type: str
  sample: "1.22"
image:
  description: Name of the image the flasher would take from I(package).
  returned: when I(package) was given and holds one
  type: str
  sample: mpx3_1.22.bin
component:
  description: Name of the component XML the flasher would take from I(package).
  returned: when I(package) was given and holds one
  type: str
  sample: zt_mpx3.xml
component_xml:
  description: The text of that component XML, to query other hosts with (I(component)).
  returned: when I(query=false) and I(package) holds a component XML
  type: str
rc:
  description: Exit status of the device query.
  returned: when the flasher ran
  type: int
  sample: 0
msg:
  description: Why the module failed, with the flasher's exit status and error text.
  returned: on failure
  type: str
session:
  description: The failed query's lines of the flasher's log.
  returned: on failure of a query that kept a log (I(log) not empty)
  type: list
  elements: str
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zet.mpx3.plugins.module_utils.flasher import (
    FLASHER_OPTIONS, Flasher, check_flasher, check_package, component_version, query_facts,
    query_failure, session_result, stand_in)


def read_package(module, folder, result):
    files = check_package(module, folder, result)
    for key, name in (('image', files['images']), ('component', files['components'])):
        if name:
            result[key] = name[0]
    if not module.params['query'] and 'component' in result:
        path = os.path.join(folder, result['component'])
        try:
            with open(path, 'rb') as f:
                text = f.read().decode('utf-8', 'surrogateescape')
        except (IOError, OSError) as e:
            module.fail_json(msg='component XML %s cannot be read: %s' % (path, e.strerror),
                             **result)
        result['component_xml'] = text
        version = component_version(text)
        if version is not None:
            result['version'] = version


def main():
    argument_spec = dict(
        package=dict(type='path'),
        component=dict(type='str'),
        query=dict(type='bool', default=True),
    )
    argument_spec.update(FLASHER_OPTIONS)
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True,
                           mutually_exclusive=[('package', 'component')],
                           required_one_of=[('package', 'component')],
                           required_if=[('query', False, ('package',))])
    p = module.params
    result = dict(changed=False)
    if p['package'] is not None:
        read_package(module, p['package'], result)
    if not p['query']:
        module.exit_json(**result)

    log = check_flasher(module, result)
    folder = p['package'] if p['package'] is not None else stand_in(module, p['component'])
    answer = Flasher(module, log).query(folder)
    facts = query_facts(answer)
    result['rc'] = answer.rc
    result.update(facts)
    failure = query_failure(answer, facts)
    if failure:
        result.update(session_result(answer))
        module.fail_json(msg=failure, **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
