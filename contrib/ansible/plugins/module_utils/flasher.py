# -*- coding: utf-8 -*-
# Copyright: the flash_mpx3 developers
# GNU General Public License v2.0 or later (see LICENSE or https://www.gnu.org/licenses/gpl-2.0.txt)
# What the MPX 3 modules share: the flasher's own rules for the files it takes from a package
# folder, its two unattended runs (the device query and the flash), and the reading of its answers
# (XML documents, error reports, the log session of the run).

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import re
import xml.etree.ElementTree as ET

DEFAULT_EXECUTABLE = '/usr/sbin/flash_mpx3'
DEFAULT_LOG = '/var/zet/Component.log'
DEVICE_PREFIX = 'MPX 3:'
# The flasher keeps this many bytes of a path option and drops the rest without a word, so a
# longer path would send its log or XML somewhere else.
PATH_KEPT = 255

FLASHER_OPTIONS = dict(
    executable=dict(type='path', default=DEFAULT_EXECUTABLE),
    log=dict(type='path'),
    tpm_bypass=dict(type='bool', default=False),
)

# The exit statuses, for a run that ended without writing its error anywhere the module can read
# (an unattended run is silent, and some errors come before its log and XML output are open).
STATUS_TEXTS = {
    2: 'Cannot write same firmware version.',
    3: 'Cannot write older firmware version.',
    4: 'Can not find MPX 3 on the server.',
    5: 'A prompt was refused.',
    7: 'The channel road failed.',
    8: 'Unknown option in command line.',
    9: 'Unsupported option in command line.',
    10: 'Unable to open specified XML output file.',
    11: 'Unable to open specified log output file.',
    15: 'Unable to open firmware image file.',
    18: 'Unable to find tag in XML file.',
    20: 'Missing command line argument for option',
    21: 'Conflicting command line options',
    22: 'Can not find component XML file.',
    40: 'Another run holds the MPX 3 (it may flash or reset it); nothing was done.',
}

TPM_MARK = 'Trusted Platform Module'
TPM_ADVICE = ('A Trusted Platform Module is present on this host, and the flasher runs unattended '
              'only with its TPM bypass. Suspend the disk encryption that is sealed to the TPM '
              '(or make sure its recovery key is at hand), then set tpm_bypass.')

# Texts by which the flasher tells a failure after the commit: the processor may be part-way
# through programming its flash part, and the flasher ended the flash session without resetting
# it. "Unable to start flash." is also what it reports when the progress replies stopped after
# the commit; only the log's "aborting" line tells that case from a refused start. A commit whose
# reply was lost, rather than refused, leaves a channel status line in the log: the processor may
# have taken it all the same.
DO_NOT_RESET = 'do NOT reset MPX'
RESET_REFUSED = 'Unable to reset MPX after flash.'
START_REFUSED = 'Unable to start flash.'
PROGRESS_LOST = 'Failed to retrieve flashing progress, aborting'
COMMIT_FAILED = 'Unable to commit flash.'
CHANNEL_FAILED = 'Channel Interface call status:'

# A package folder's entries as the flasher's search sees them: a name prefix and the start of the
# text from the name's last ".".
IMAGE = (b'', b'.bin')
COMPONENT = (b'zt', b'.xml')


def _matches(name, prefix, ext, fold):
    if fold:
        # bytes.lower() folds ASCII letters only, as the flasher's comparison does.
        name = name.lower()
    if not name.startswith(prefix):
        return False
    dot = name.rfind(b'.')
    return dot >= 0 and name[dot:].startswith(ext)


def candidates(entries, rule):
    """The entries the flasher's search could take: those of its exact-case pass, or, when that
    finds none, those of its case-insensitive pass. It takes whichever the folder listing returns
    first, so with more than one the file system chooses."""
    prefix, ext = rule
    for fold in (False, True):
        found = [e for e in entries if _matches(e, prefix, ext, fold)]
        if found:
            return sorted(found)
    return []


def package_files(folder):
    """The image and component XML candidates in a package folder, every kind of entry counted
    (dot files too: the flasher's listing skips none). "firmware.bin", the flasher's fallback
    image, ends in ".bin" and so is always among the image candidates when it exists."""
    entries = os.listdir(os.fsencode(folder))
    return dict(images=[os.fsdecode(n) for n in candidates(entries, IMAGE)],
                components=[os.fsdecode(n) for n in candidates(entries, COMPONENT)])


def check_package(module, folder, result):
    """Fails unless the folder holds at most one entry the flasher could take as its image and at
    most one as its component XML; returns the candidates."""
    if not os.path.exists(folder):
        module.fail_json(msg='package folder %s does not exist' % folder, **result)
    if not os.path.isdir(folder):
        module.fail_json(msg='package %s is not a folder: give the folder that holds the image and '
                         'its component XML' % folder, **result)
    try:
        files = package_files(folder)
    except OSError as e:
        module.fail_json(msg='package folder %s cannot be listed: %s' % (folder, e.strerror), **result)
    for key, what in (('images', 'firmware images'), ('components', 'component XMLs')):
        if len(files[key]) > 1:
            module.fail_json(msg='package folder %s holds several %s the flasher could take (%s); '
                             'keep one package per folder' % (folder, what, ', '.join(files[key])),
                             **result)
    return files


def check_flasher(module, result):
    """Fails when the flasher cannot be run or its log path would be cut; returns the log path as
    the flasher is to get it (absolute, as the flasher runs in the package folder), '' for no log,
    or None for the flasher's default."""
    executable = module.params['executable']
    if not os.path.lexists(executable):
        module.fail_json(msg='flasher %s not found' % executable, **result)
    if os.path.isdir(executable) or not os.access(executable, os.X_OK):
        module.fail_json(msg='flasher %s is not executable' % executable, **result)
    log = module.params['log']
    if log:
        log = os.path.abspath(log)
        if len(os.fsencode(log)) > PATH_KEPT:
            module.fail_json(msg='log path %s is longer than the %d bytes the flasher keeps'
                             % (log, PATH_KEPT), **result)
    return log


def stand_in(module, component):
    """A folder in the module's own temporary folder, which Ansible removes when the module ends,
    holding the given component XML and an empty image: the device query reads the component's
    version and only opens the image, so it answers as in the package folder itself."""
    folder = os.path.join(module.tmpdir, 'package')
    os.mkdir(folder, 0o700)
    with open(os.path.join(folder, 'zt_component.xml'), 'wb') as f:
        f.write(component.encode('utf-8', 'surrogateescape'))
    with open(os.path.join(folder, 'firmware.bin'), 'wb'):
        pass
    return folder


def split_documents(text):
    """The flasher writes one XML document per record, one after another."""
    return ['<?xml' + p for p in text.split('<?xml')[1:]]


def parse_documents(text):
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


def one_line(text):
    return re.sub(r'\s*\n\s*', ' ', text).strip()


def error_reports(text):
    """The "ERROR: text [detail]" reports of console or log text, each with the indented
    continuation lines that some error texts have."""
    reports = []
    lines = text.splitlines()
    for n, line in enumerate(lines):
        if not line.startswith('ERROR: '):
            continue
        parts = [line[len('ERROR: '):]]
        for following in lines[n + 1:]:
            if not following.startswith('       ') or not following.strip():
                break
            parts.append(following)
        reports.append(one_line(' '.join(parts)))
    return reports


class Answer(object):
    """What one run of the flasher left: its exit status, console streams, XML documents and the
    lines it added to its log (None when there is none to read); `kept` tells whether that log is
    the user's or the module's own."""

    def __init__(self, rc, stdout, stderr, documents, session, kept):
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        self.documents = documents
        self.session = session
        self.kept = kept

    def record_messages(self):
        return [one_line(m.get('value')) for root in self.documents
                if root.tag == 'zet_rom_flash_results'
                for m in root.iter('message') if m.get('value')]

    def text(self):
        """The flasher's own error text: its results records' messages, else its ERROR reports on
        the console or in the log, else what it said on standard error, else what its exit status
        stands for."""
        texts = (self.record_messages() or error_reports(self.stdout + '\n' + self.stderr) or
                 error_reports('\n'.join(self.session or [])) or
                 [line.strip() for line in self.stderr.splitlines() if line.strip()])
        unique = []
        for t in texts:
            if t not in unique:
                unique.append(t)
        if unique:
            return '; '.join(unique)
        if self.rc < 0:
            return 'ended by signal %d' % -self.rc
        return STATUS_TEXTS.get(self.rc, 'no message')

    def tpm_present(self):
        return TPM_MARK in self.text()

    def discovery(self):
        return next((d for d in self.documents if d.tag == 'zet_rom_discovery'), None)

    def after_commit(self):
        """Whether a failed flash failed after the commit: 'programming' when the processor may be
        part-way through programming, 'programmed' when only its reset was refused, 'commit lost'
        when the commit's reply was lost, 'unknown' when there is no log to tell, None when the
        processor refused the flash before or at the commit."""
        text = self.text()
        if DO_NOT_RESET in text:
            return 'programming'
        if RESET_REFUSED in text:
            return 'programmed'
        if START_REFUSED in text or COMMIT_FAILED in text:
            if self.session is None:
                return 'unknown'
            if START_REFUSED in text and any(PROGRESS_LOST in line for line in self.session):
                return 'programming'
            if COMMIT_FAILED in text and any(CHANNEL_FAILED in line for line in self.session):
                return 'commit lost'
        return None


class Flasher(object):
    """Runs the flasher unattended in a package folder, with the log and TPM bypass the module was
    given."""

    def __init__(self, module, log):
        self.module = module
        self.executable = module.params['executable']
        self.log = log
        self.tpm_bypass = module.params['tpm_bypass']

    def _run(self, folder, args, output=None, own_log=None):
        argv = [self.executable] + args
        if self.tpm_bypass:
            argv.append('-t')
        if output is not None:
            argv += ['-o', output]
        if self.log is None:
            log_path, kept = DEFAULT_LOG, True
        elif self.log:
            log_path, kept = self.log, True
        else:
            log_path, kept = own_log or '', False
        if self.log is not None:
            argv += ['-l', log_path]
        start = log_size(log_path)
        # No expansion of "$" or "~" in paths that are already what the user meant, and no run in
        # another folder when the package folder went away: there the flasher would take other files.
        rc, out, err = self.module.run_command(argv, cwd=folder, errors='surrogate_or_replace',
                                               expand_user_and_vars=False, ignore_invalid_cwd=False)
        documents = parse_documents(out)
        if output is not None:
            try:
                with open(output, 'r', encoding='utf-8', errors='replace') as f:
                    documents = parse_documents(f.read())
            except (IOError, OSError):
                documents = []
        session = read_session(log_path, start) if log_path else None
        return Answer(rc, out or '', err or '', documents, session, kept)

    def query(self, folder):
        """The device query, its document on standard output: no file is written in the folder,
        and the query is silent, so it never waits at a prompt."""
        return self._run(folder, ['-d'])

    def flash(self, folder, allow_downgrade, allow_reflash):
        """The unattended flash, its results record in the module's temporary folder. Without a
        log of the user's the run keeps one there too: only its lines tell a start the processor
        refused from progress lost after the commit."""
        output = os.path.join(self.module.tmpdir, 'results.xml')
        own_log = os.path.join(self.module.tmpdir, 'session.log')
        if len(os.fsencode(own_log)) > PATH_KEPT:
            self.module.fail_json(msg='temporary folder %s is too long a path for the flasher; set '
                                  'a shorter remote_tmp' % self.module.tmpdir)
        args = ['-s']
        if allow_downgrade:
            args.append('-g')
        if allow_reflash:
            args.append('-e')
        return self._run(folder, args, output=output, own_log=own_log)


def log_size(path):
    try:
        return os.path.getsize(path) if path else 0
    except OSError:
        return 0


def read_session(path, start):
    """What the run appended to the log, None when there is no log to read; a log rotated
    meanwhile is read from its beginning."""
    try:
        with open(path, 'rb') as f:
            if os.fstat(f.fileno()).st_size < start:
                start = 0
            f.seek(start)
            return f.read().decode('utf-8', 'replace').splitlines()
    except (IOError, OSError):
        return None


def query_facts(answer):
    """The device query's answer as module results: the package's version, and the processor's
    installed version, serial number and the flasher's action when the processor answered."""
    discovery = answer.discovery()
    facts = {}
    if discovery is None:
        return facts
    facts['version'] = value(discovery, 'version')
    device = discovery.find('devices/device')
    if device is not None:
        device_id = device.get('id') or ''
        facts.update(installed_version=value(device, 'installed_version'),
                     action=value(device, 'action'),
                     serial=device_id[len(DEVICE_PREFIX):] if device_id.startswith(DEVICE_PREFIX)
                     else device_id)
    return facts


def query_failure(answer, facts):
    """Why a device query gave no answer to act on, or None when it did."""
    if answer.rc != 0:
        text = answer.text()
        msg = 'device query failed with status %d: %s' % (answer.rc, text)
        if TPM_MARK in text:
            msg += '. ' + TPM_ADVICE
        return msg
    if answer.discovery() is None:
        return 'device query wrote no device query document'
    if 'installed_version' not in facts:
        return ('device query found no MPX 3 answering on its channel: the flasher could not open '
                'the management channel (is the MPX 3 channel driver loaded?)')
    return None


def session_result(answer):
    """The run's log lines for a result, when it kept a log."""
    return dict(session=answer.session) if answer.kept and answer.session is not None else {}


COMPONENT_VERSION = re.compile(r'^\s*<version\s*value\s*=\s*"([0-9.-]+)')


def component_version(text):
    """The version the flasher reads from a component XML: the value of the first line that is a
    version element with a value attribute of digits, "." and "-"."""
    for line in text.splitlines():
        match = COMPONENT_VERSION.match(line)
        if match:
            return match.group(1)
    return None
