#!/usr/bin/python3
# -*- coding: utf-8 -*-
# Ansible module: brings the MPX 3 management processor of a host to the firmware of a package
# folder with flash_mpx3, asking the flasher's device query first so that a host already at the
# package's version is left alone.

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
    C(allow_reflash) is set, or when it is older and C(allow_downgrade) is set. An older package
    without C(allow_downgrade) fails.
  - Environment variables set with the C(environment) keyword reach the flasher.
  - Idempotent, also after a failed run, because every run starts from the processor's own
    version.
version_added: "1.0.0"
options:
  package:
    description:
      - Folder holding the firmware image (C(*.bin)) and its component XML (C(zt*.xml)), as the
        flasher expects them in its current folder.
      - Must be writable, the flasher's XML output is written there.
    type: path
    required: true
  executable:
    description:
      - The flasher to run. Tests and rehearsals use C(flash_mpx3_sim).
    type: path
    default: /usr/sbin/flash_mpx3
  log:
    description:
      - Log file of the flasher (C(-l)). Unset, the flasher's default (C(/var/zet/Component.log));
        an empty string keeps no log.
    type: path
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
    support: full
    details: Stops after the device query and reports what a run would do.
  diff_mode:
    support: full
    details: Shows the installed version before and after.
notes:
  - On a host with a Trusted Platform Module the unattended flash is refused by the flasher.
author:
  - flash_mpx3 maintainers
'''

EXAMPLES = r'''
- name: Bring the MPX 3 to the package's firmware
  mpx3_firmware:
    package: /var/tmp/mpx3-firmware

- name: Go back to an older firmware
  mpx3_firmware:
    package: /var/tmp/mpx3-1.20
    allow_downgrade: true
    log: /var/log/mpx3-rollout.log

- name: Rehearse on a simulated machine
  mpx3_firmware:
    package: /tmp/mpx3-firmware
    executable: /usr/bin/flash_mpx3_sim
  environment:
    MPX3_SIM_STATE: /tmp/mpx3-sim-state
'''

RETURN = r'''
changed:
  description: Whether the firmware was (or in check mode would be) flashed.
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
  description: One line on what was done, or why the run failed (with the flasher's message).
  returned: always
  type: str
  sample: upgraded 1.20 to 1.22
session:
  description: The run's lines of the flasher's log.
  returned: on failure, when a log was kept
  type: list
  elements: str
'''

import glob
import os
import tempfile
import xml.etree.ElementTree as ET

from ansible.module_utils.basic import AnsibleModule

DEFAULT_LOG = '/var/zet/Component.log'
DEVICE_PREFIX = 'MPX 3:'


def split_documents(text):
    """The flasher writes one XML document per record into its output file, one after another."""
    parts = text.split('<?xml')
    return ['<?xml' + p for p in parts[1:]]


def parse(text):
    """Every document of an output file that parses, in order."""
    roots = []
    for doc in split_documents(text):
        try:
            roots.append(ET.fromstring(doc.encode('utf-8', 'replace')))
        except ET.ParseError:
            pass
    return roots


def value(element, path):
    found = element.find(path) if element is not None else None
    if found is None:
        return None
    return (found.get('value') or '').strip()


class Run(object):
    """One invocation of the flasher in the package folder, its XML output in a private file."""

    def __init__(self, module, package, executable, log):
        self.module = module
        self.package = package
        self.executable = executable
        self.log = log

    def __call__(self, args):
        fd, path = tempfile.mkstemp(prefix='.mpx3-', suffix='.xml', dir=self.package)
        os.close(fd)
        log_path = self.log if self.log is not None else DEFAULT_LOG
        start = log_size(log_path)
        # Relative to the package folder, its current folder: the flasher keeps 255 characters.
        argv = [self.executable] + args + ['-o', os.path.basename(path)]
        if self.log is not None:
            argv += ['-l', self.log]
        try:
            rc, out, err = self.module.run_command(argv, cwd=self.package)
            with open(path, 'r', encoding='utf-8', errors='replace') as f:
                documents = parse(f.read())
        finally:
            os.unlink(path)
        session = read_session(log_path, start) if log_path else []
        return rc, documents, session, (out or '') + (err or '')


def log_size(path):
    try:
        return os.path.getsize(path) if path else 0
    except OSError:
        return 0


def read_session(path, start):
    """What the run appended to the log; a log rotated meanwhile is read from its beginning."""
    try:
        with open(path, 'rb') as f:
            if os.fstat(f.fileno()).st_size < start:
                start = 0
            f.seek(start)
            return f.read().decode('utf-8', 'replace').splitlines()
    except OSError:
        return []


def messages(documents):
    texts = []
    for root in documents:
        for message in root.iter('message'):
            if message.get('value'):
                texts.append(message.get('value'))
    return texts


def failure_text(documents, output):
    """The flasher's messages from its results records; its last console line when it wrote
    none (errors on the command line come before the output file is opened)."""
    text = '; '.join(messages(documents))
    if text:
        return text
    lines = [line for line in output.splitlines() if line.strip()]
    return lines[-1].strip() if lines else 'no message'


def main():
    module = AnsibleModule(
        argument_spec=dict(
            package=dict(type='path', required=True),
            executable=dict(type='path', default='/usr/sbin/flash_mpx3'),
            log=dict(type='path'),
            allow_downgrade=dict(type='bool', default=False),
            allow_reflash=dict(type='bool', default=False),
        ),
        supports_check_mode=True,
    )
    p = module.params
    package = p['package']
    result = dict(changed=False)
    if not os.path.isdir(package):
        module.fail_json(msg='package folder %s does not exist' % package, **result)
    if not os.access(p['executable'], os.X_OK):
        module.fail_json(msg='flasher %s is not executable' % p['executable'], **result)
    # The flasher takes the first image and the first component XML it finds: with two of either
    # it could flash another image than the version the XML announces.
    for pattern, what in (('*.bin', 'images'), ('zt*.xml', 'component XMLs')):
        found = sorted(os.path.basename(f) for f in glob.glob(os.path.join(package, pattern)))
        if len(found) > 1:
            module.fail_json(msg='package folder %s holds several %s (%s); keep one package per '
                             'folder' % (package, what, ', '.join(found)), **result)
    run = Run(module, package, p['executable'], p['log'])

    rc, documents, session, output = run(['-d'])
    discovery = next((d for d in documents if d.tag == 'zet_rom_discovery'), None)
    device = discovery.find('devices/device') if discovery is not None else None
    result['rc'] = rc
    if discovery is not None:
        result['version'] = value(discovery, 'version')
    if rc != 0 or device is None:
        text = failure_text(documents, output) if rc != 0 else 'no MPX 3 answered'
        module.fail_json(msg='device query failed with status %d: %s' % (rc, text),
                         session=session, **result)

    installed = value(device, 'installed_version')
    action = value(device, 'action')
    device_id = device.get('id') or ''
    result.update(installed_version=installed, action=action,
                  serial=device_id[len(DEVICE_PREFIX):] if device_id.startswith(DEVICE_PREFIX)
                  else device_id)
    version = result.get('version')

    if action == 'downgrade' and not p['allow_downgrade']:
        module.fail_json(msg='the package holds %s, older than the installed %s; set '
                         'allow_downgrade to flash it' % (version, installed), **result)
    if action == 'rewrite' and not p['allow_reflash']:
        result['msg'] = 'already at %s' % installed
        module.exit_json(**result)
    if action not in ('upgrade', 'downgrade', 'rewrite'):
        module.fail_json(msg='device query gave the unknown action %r' % action, **result)

    verb = {'upgrade': 'upgrade', 'downgrade': 'downgrade', 'rewrite': 'reflash'}[action]
    result['changed'] = True
    if module._diff:
        result['diff'] = dict(before_header='MPX 3 %s' % result['serial'],
                              after_header='MPX 3 %s' % result['serial'],
                              before='firmware %s\n' % installed, after='firmware %s\n' % version)
    if module.check_mode:
        result['msg'] = 'would %s %s to %s' % (verb, installed, version)
        module.exit_json(**result)

    args = ['-s']
    if p['allow_downgrade']:
        args.append('-g')
    if p['allow_reflash']:
        args.append('-e')
    rc, documents, session, output = run(args)
    result['rc'] = rc
    if rc != 0:
        result['changed'] = False
        module.fail_json(msg='flash_mpx3 failed with status %d: %s'
                         % (rc, failure_text(documents, output)),
                         session=session, **result)
    result['msg'] = '%sd %s to %s' % (verb, installed, version) if verb != 'reflash' else \
        'reflashed %s' % version
    module.exit_json(**result)


if __name__ == '__main__':
    main()
