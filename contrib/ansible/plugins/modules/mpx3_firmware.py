#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: the flash_mpx3 developers
# GNU General Public License v2.0 or later (see LICENSE or https://www.gnu.org/licenses/gpl-2.0.txt)
# Brings the MPX 3 management processor of a host to the firmware of a package folder with
# flash_mpx3, asking the flasher's device query first so that a host already at the package's
# version is left alone, and again afterwards so that success means the processor runs it.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: mpx3_firmware
short_description: Flash the firmware of the MPX 3 management processor
description:
  - Runs a device query of C(flash_mpx3) in the package folder and compares the installed
    firmware version with the package's version.
  - Flashes the package unattended (C(-s)) when the package is newer, when it is the same and
    I(allow_reflash) is set, or when it is older and I(allow_downgrade) is set. An older package
    without I(allow_downgrade) fails.
  - After a flash it queries the processor again; a processor that does not then run the
    package's version is a failure.
  - Environment variables set with the C(environment) keyword reach the flasher.
  - Idempotent, also after a failed run, because every run starts from the processor's own
    version.
version_added: "1.0.0"
extends_documentation_fragment:
  - zet.mpx3.flasher
options:
  package:
    description:
      - Folder on the host holding the firmware image and its component XML, the flasher's
        current folder. Nothing is written into it.
      - The flasher takes the first image and the first component XML its folder listing gives,
        so the module refuses a folder with more than one entry the flasher could take as either,
        counted by the flasher's own rules. Images are names whose text from the last C(.) on
        starts with C(.bin), hidden names and directories included, and C(firmware.bin); component
        XMLs are names starting with C(zt) whose text from the last C(.) on starts with C(.xml).
        Letter case counts only as the flasher's search uses it, an exact-case pass first and a
        case-insensitive one only when that finds nothing.
    type: path
    required: true
  component:
    description:
      - The package's component XML as text. Used in check mode only, where the device query then
        runs on a stand-in of the package in the module's temporary folder (this component XML
        and an empty image), so that I(package) need not be on the host yet. Ignored outside
        check mode.
    type: str
  allow_downgrade:
    description:
      - Flash an older version (C(-g)).
    type: bool
    default: false
  allow_reflash:
    description:
      - Flash the same version again (C(-e)).
    type: bool
    default: false
attributes:
  check_mode:
    description: Can run in check mode and return changed status prediction without modifying target.
    support: full
    details: Stops after the device query and reports what a run would do.
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check mode), when in diff mode.
    support: full
    details: Shows the installed version before and after.
notes:
  - A flash that fails after the image was committed leaves the processor possibly part-way
    through programming its flash part. The module then returns C(changed=true) and says so; do
    not reset the processor or power the server off, and run the flash again.
author:
  - flash_mpx3 maintainers (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Bring the MPX 3 to the package's firmware
  zet.mpx3.mpx3_firmware:
    package: /var/tmp/mpx3-firmware

- name: Go back to an older firmware
  zet.mpx3.mpx3_firmware:
    package: /var/tmp/mpx3-1.20
    allow_downgrade: true
    log: /var/log/mpx3-rollout.log

- name: Flash a host with a TPM, its disk encryption suspended beforehand
  zet.mpx3.mpx3_firmware:
    package: /var/tmp/mpx3-firmware
    tpm_bypass: true

- name: Rehearse on a simulated machine
  zet.mpx3.mpx3_firmware:
    package: /tmp/mpx3-firmware
    executable: /usr/bin/flash_mpx3_sim
    log: /tmp/mpx3-flash.log
  environment:
    MPX3_SIM_STATE: /tmp/mpx3-sim-state
'''

RETURN = r'''
changed:
  description:
    - Whether the firmware was (or in check mode would be) flashed. Also true for a flash that
      failed after the commit, as the processor's flash part may then have changed.
  returned: always
  type: bool
rc:
  description: Exit status of the flash, or of the device query when no flash ran.
  returned: when the flasher ran
  type: int
  sample: 0
installed_version:
  description: Firmware version the processor ran before this run.
  returned: when the device query found the processor
  type: str
  sample: "1.20"
running_version:
  description: Firmware version the processor runs after the flash, from a second device query.
  returned: when a flash ran and the second query found the processor
  type: str
  sample: "1.22"
version:
  description: Firmware version of the package.
  returned: when the device query read the package
  type: str
  sample: "1.22"
action:
  description: What the flasher decided from the versions, C(upgrade), C(downgrade) or C(rewrite).
  returned: when the device query found the processor
  type: str
  sample: upgrade
serial:
  description: Serial number of the processor.
  returned: when the device query found the processor
  type: str
  sample: SIM0000001
msg:
  description:
    - One line on what was done, or why the run failed. A failure of the flasher carries its exit
      status and its own error text.
  returned: always
  type: str
  sample: upgraded 1.20 to 1.22
session:
  description: The failed run's lines of the flasher's log.
  returned: on failure of a flasher run that kept a log (I(log) not empty)
  type: list
  elements: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zet.mpx3.plugins.module_utils.flasher import (
    FLASHER_OPTIONS, Flasher, check_flasher, check_package, query_facts, query_failure,
    session_result, stand_in)

VERBS = {'upgrade': 'upgrade', 'downgrade': 'downgrade', 'rewrite': 'reflash'}


def done(verb, installed, version):
    if verb == 'reflash':
        return 'reflashed %s' % version
    return '%sd %s to %s' % (verb, installed, version)


# What to do after a flash that failed after the commit, by what the flasher's answer tells.
AFTER_COMMIT = {
    'programming': 'The MPX 3 may be part-way through programming its flash part: do not reset it '
                   'or power the server off; flash it again',
    'commit lost': "The MPX 3's answer to the commit was lost, so it may be programming its flash "
                   "part: do not reset it or power the server off; flash it again",
    'unknown': "Without the flasher's log the module cannot tell whether this was before or after "
               "the commit: the MPX 3 may be part-way through programming, so do not reset it or "
               "power the server off; flash it again",
    'programmed': 'The new firmware is in the flash part, but the MPX 3 was not reset and runs it '
                  'only after its next reset',
}


def flash_failure(answer):
    """The message and the changed flag of a failed flash."""
    msg = 'flash_mpx3 failed with status %d: %s' % (answer.rc, answer.text())
    stage = answer.after_commit()
    if stage is None:
        return False, msg
    return True, '%s. %s' % (msg, AFTER_COMMIT[stage])


def main():
    argument_spec = dict(
        package=dict(type='path', required=True),
        component=dict(type='str'),
        allow_downgrade=dict(type='bool', default=False),
        allow_reflash=dict(type='bool', default=False),
    )
    argument_spec.update(FLASHER_OPTIONS)
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params
    result = dict(changed=False)
    log = check_flasher(module, result)
    if module.check_mode and p['component'] is not None:
        folder = stand_in(module, p['component'])
    else:
        folder = p['package']
        check_package(module, folder, result)
    flasher = Flasher(module, log)

    answer = flasher.query(folder)
    facts = query_facts(answer)
    result['rc'] = answer.rc
    result.update(facts)
    failure = query_failure(answer, facts)
    if failure:
        result.update(session_result(answer))
        module.fail_json(msg=failure, **result)

    installed, version, action = facts['installed_version'], facts['version'], facts['action']
    if action == 'downgrade' and not p['allow_downgrade']:
        module.fail_json(msg='the package holds %s, older than the installed %s; set '
                         'allow_downgrade to flash it' % (version, installed), **result)
    if action == 'rewrite' and not p['allow_reflash']:
        result['msg'] = 'already at %s' % installed
        module.exit_json(**result)
    if action not in VERBS:
        module.fail_json(msg='device query gave the unknown action %r' % action, **result)

    verb = VERBS[action]
    result['changed'] = True
    if module._diff:
        header = 'MPX 3 %s' % facts['serial']
        result['diff'] = dict(before_header=header, after_header=header,
                              before='firmware %s\n' % installed, after='firmware %s\n' % version)
    if module.check_mode:
        result['msg'] = 'would %s %s to %s' % (verb, installed, version)
        module.exit_json(**result)

    answer = flasher.flash(folder, p['allow_downgrade'], p['allow_reflash'])
    result['rc'] = answer.rc
    if answer.rc != 0:
        result['changed'], msg = flash_failure(answer)
        result.update(session_result(answer))
        module.fail_json(msg=msg, **result)

    # The flasher reports success once the processor accepted the image and answered after its
    # reset; only the processor itself says which image it now runs.
    after = flasher.query(folder)
    after_facts = query_facts(after)
    failure = query_failure(after, after_facts)
    if failure:
        result.update(session_result(after))
        module.fail_json(msg='%s, but the device query afterwards failed: %s'
                         % (done(verb, installed, version), failure), **result)
    result['running_version'] = after_facts['installed_version']
    if after_facts['action'] != 'rewrite':
        module.fail_json(msg='%s, but the MPX 3 now runs %s, not the package\'s %s'
                         % (done(verb, installed, version), after_facts['installed_version'],
                            version), **result)
    result['msg'] = done(verb, installed, version)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
