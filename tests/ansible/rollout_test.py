#!/usr/bin/python3
"""The Ansible collection of contrib/ansible on simulated machines of this host.

    tests/ansible/rollout_test.py BUILD_DIR     (flash_mpx3_sim and mpx3_sim_image from there)

The collection is built with ansible-galaxy and installed from its tarball into a scratch folder;
every test runs the installed copy. The modules run alone as Ansible runs them on a host; the
rollout playbook runs on a fleet of local hosts, each with a machine file and a state folder of its
own handed to the flasher through the play's environment. Every flasher run keeps its log in the
test's scratch folder.
"""
import fcntl
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.abspath(os.path.dirname(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
COLLECTION_SOURCE = os.path.join(SOURCE, 'contrib', 'ansible')
BUILD = None
INSTALLED = None  # the folder holding ansible_collections/ with the collection installed
HOSTS = ['host%d' % n for n in range(1, 7)]
BATCH = 2  # three batches of two
TPM = {'smbios': '0x05'}  # bits 0 and 2 of the TPM byte
TPM_REFUSAL = ('Conflicting command line options [--silent requires --tpmbypass option (Trusted '
               'Platform Module is present on this system)]')


def tool(name):
    return os.path.join(BUILD, 'sim', 'tools', name) if name == 'mpx3_sim_image' \
        else os.path.join(BUILD, name)


def make_image(folder, version, name=None, xml=None):
    """An image the simulated processor accepts, reporting `version` once it runs; with `xml`, the
    component XML that announces it."""
    args = ['--version', version] + (['--xml', xml] if xml else [])
    subprocess.run([tool('mpx3_sim_image')] + args + [name or 'mpx3_%s.bin' % version],
                   cwd=folder, check=True, stdout=subprocess.DEVNULL)


def installed_version(machine, state):
    """The version a simulated processor runs, from a device query of the test's own (with the TPM
    bypass, which only skips the caution)."""
    with tempfile.TemporaryDirectory() as folder:
        make_image(folder, '1.22', xml='zt_mpx3.xml')
        env = dict(os.environ, MPX3_SIM=machine, MPX3_SIM_STATE=state)
        run = subprocess.run([tool('flash_mpx3_sim'), '-d', '-t', '-l', ''], cwd=folder, env=env,
                             check=True, stdout=subprocess.PIPE, text=True)
    return ET.fromstring(run.stdout).find('devices/device/installed_version').get('value').strip()


def tree(folder, skip=()):
    """Every folder under `folder`, and every file with its size and modification time, but those
    named in `skip`. (A folder's own time changes with every temporary file Ansible makes and
    removes in it.)"""
    found = {}
    for top, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if os.path.relpath(os.path.join(top, d), folder) not in skip]
        for name in dirs + files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, folder)
            if rel not in skip:
                st = os.lstat(path)
                found[rel] = None if name in dirs else (st.st_size, st.st_mtime_ns)
    return found


def setUpModule():
    global INSTALLED
    INSTALLED = tempfile.mkdtemp(prefix='mpx3-collection.')
    subprocess.run(['ansible-galaxy', 'collection', 'build', COLLECTION_SOURCE, '--output-path',
                    INSTALLED], check=True, stdout=subprocess.DEVNULL)
    tarball, = glob.glob(os.path.join(INSTALLED, 'zet-mpx3-*.tar.gz'))
    subprocess.run(['ansible-galaxy', 'collection', 'install', tarball, '-p', INSTALLED],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tearDownModule():
    shutil.rmtree(INSTALLED)


class ModuleRun(object):
    """A module of the installed collection run alone, as Ansible runs it on a host: its arguments
    in a file, its result on standard output. The machine and the package are the case's own."""

    def __init__(self, root):
        self.root = root
        self.package = os.path.join(root, 'package')
        self.tmp = os.path.join(root, 'tmp')
        self.log = os.path.join(root, 'flash.log')
        os.makedirs(self.package)
        os.makedirs(self.tmp)
        make_image(self.package, '1.22', xml='zt_mpx3.xml')

    def machine(self, machine):
        path = os.path.join(self.root, 'machine.json')
        with open(path, 'w') as f:
            json.dump(dict({'clock': {'start': 1700000000}}, **(machine or {})), f)
        return path

    def fresh(self):
        """The processor back at 1.20, no log."""
        shutil.rmtree(os.path.join(self.root, 'state'), ignore_errors=True)
        if os.path.exists(self.log):
            os.unlink(self.log)

    def __call__(self, module='mpx3_firmware', machine=None, **params):
        args = dict(package=self.package, executable=tool('flash_mpx3_sim'), log=self.log)
        args.update(params)
        args = {k: v for k, v in args.items() if v is not None}
        # Never the flasher's default log, the machine's own.
        assert 'log' in args, 'a case without a log of its own'
        path = os.path.join(self.root, 'args.json')
        with open(path, 'w') as f:
            json.dump({'ANSIBLE_MODULE_ARGS': args}, f)
        env = dict(os.environ, MPX3_SIM=self.machine(machine),
                   MPX3_SIM_STATE=os.path.join(self.root, 'state'), TMPDIR=self.tmp,
                   PYTHONPATH=INSTALLED)
        source = os.path.join(INSTALLED, 'ansible_collections', 'zet', 'mpx3', 'plugins',
                              'modules', module + '.py')
        run = subprocess.run([sys.executable, source, path], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        try:
            return json.loads(run.stdout)
        except ValueError:
            raise AssertionError('the module gave no result:\n' + run.stdout + run.stderr)

    def installed(self, machine=None):
        """The version the processor runs now, asked on a machine without the case's faults."""
        plain = {'firmware': {'version': initial(machine)}} if initial(machine) else None
        return installed_version(self.machine(plain), os.path.join(self.root, 'state'))


def initial(machine):
    """The version a machine's processor runs before its first flash."""
    return (machine or {}).get('firmware', {}).get('version')


def pick(result, expected):
    return {k: result.get(k) for k in expected}


class ModuleTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='mpx3-module.')
        self.addCleanup(shutil.rmtree, self.root)
        self.run_module = ModuleRun(self.root)

    def check_left_alone(self, result):
        # Nothing is written into the package folder, and the module's temporary folder is gone.
        self.assertEqual(sorted(os.listdir(self.run_module.package)),
                         ['mpx3_1.22.bin', 'zt_mpx3.xml'], result)
        self.assertEqual(os.listdir(self.run_module.tmp), [], result)

    def test_cases(self):
        root = self.root
        a_file = os.path.join(root, 'package', 'mpx3_1.22.bin')
        cases = [
            # name, machine, parameters, expected fields
            ('upgrade in check mode with diff', None,
             dict(_ansible_check_mode=True, _ansible_diff=True),
             dict(changed=True, msg='would upgrade 1.20 to 1.22', rc=0,
                  diff=dict(before_header='MPX 3 SIM0000001', after_header='MPX 3 SIM0000001',
                            before='firmware 1.20\n', after='firmware 1.22\n'))),
            ('upgrade', None, {},
             dict(changed=True, msg='upgraded 1.20 to 1.22', rc=0, installed_version='1.20',
                  running_version='1.22', action='upgrade', serial='SIM0000001')),
            ('same version kept', {'firmware': {'version': '1.22'}}, {},
             dict(changed=False, msg='already at 1.22', action='rewrite')),
            ('same version reflashed on request', {'firmware': {'version': '1.22'}},
             dict(allow_reflash=True), dict(changed=True, msg='reflashed 1.22', rc=0)),
            ('older version refused', {'firmware': {'version': '1.30'}}, {},
             dict(failed=True, changed=False, action='downgrade',
                  msg='the package holds 1.22, older than the installed 1.30; set '
                      'allow_downgrade to flash it')),
            ('downgrade allowed, check mode', {'firmware': {'version': '1.30'}},
             dict(allow_downgrade=True, _ansible_check_mode=True),
             dict(changed=True, msg='would downgrade 1.30 to 1.22', action='downgrade')),
            ('no log kept', None, dict(log=''),
             dict(changed=True, msg='upgraded 1.20 to 1.22', rc=0, installed_version='1.20')),
            ('TPM host without the bypass', TPM, {},
             dict(failed=True, changed=False, rc=21,
                  msg='device query failed with status 21: ' + TPM_REFUSAL + '. A Trusted '
                      'Platform Module is present on this host, and the flasher runs unattended '
                      'only with its TPM bypass. Suspend the disk encryption that is sealed to '
                      'the TPM (or make sure its recovery key is at hand), then set tpm_bypass.')),
            ('TPM host with the bypass', TPM, dict(tpm_bypass=True),
             dict(changed=True, msg='upgraded 1.20 to 1.22', rc=0)),
            ('TPM host with the bypass, check mode', TPM,
             dict(tpm_bypass=True, _ansible_check_mode=True),
             dict(changed=True, msg='would upgrade 1.20 to 1.22', rc=0)),
            ('no MPX 3 on the bus', {'pci': {'present': False}}, {},
             dict(failed=True, changed=False, rc=4,
                  msg='device query failed with status 4: Can not find MPX 3 on the server. []')),
            ('no channel driver', {'channel': 'none'}, {},
             dict(failed=True, changed=False, rc=0, version='1.22',
                  msg='device query found no MPX 3 answering on its channel: the flasher could '
                      'not open the management channel (is the MPX 3 channel driver loaded?)')),
            ('log in a folder that does not exist', None,
             dict(log=os.path.join(root, 'nodir', 'flash.log')),
             dict(failed=True, changed=False, rc=11,
                  msg='device query failed with status 11: Unable to open specified log output '
                      'file. [%s/nodir/flash.log does not exist.]' % root)),
            ('the upload is refused half-way', {'firmware': {'refuse_chunk': 3}}, {},
             dict(failed=True, changed=False, rc=7,
                  msg='flash_mpx3 failed with status 7: Unable to start flash. [mpx3_1.22.bin]')),
            ('the commit is refused', {'firmware': {'refuse_commit': 9}}, {},
             dict(failed=True, changed=False, rc=7,
                  msg='flash_mpx3 failed with status 7: Unable to commit flash. [mpx3_1.22.bin]')),
            ('missing package folder', None, dict(package='/nonexistent/mpx3'),
             dict(failed=True, msg='package folder /nonexistent/mpx3 does not exist')),
            ('package names a file', None, dict(package=a_file),
             dict(failed=True, msg='package %s is not a folder: give the folder that holds the '
                                   'image and its component XML' % a_file)),
            ('flasher missing', None, dict(executable='/nonexistent/flash_mpx3'),
             dict(failed=True, msg='flasher /nonexistent/flash_mpx3 not found')),
            ('flasher not executable', None, dict(executable=a_file),
             dict(failed=True, msg='flasher %s is not executable' % a_file)),
            ('log path the flasher would cut', None, dict(log='/' + 'x' * 255),
             dict(failed=True, msg='log path /%s is longer than the 255 bytes the flasher '
                                   'keeps' % ('x' * 255))),
        ]
        for name, machine, params, expected in cases:
            with self.subTest(name):
                self.run_module.fresh()
                result = self.run_module(machine=machine, **params)
                self.assertEqual(pick(result, expected), expected, result)
                self.check_left_alone(result)
                flashed = result.get('changed') and not params.get('_ansible_check_mode')
                self.assertEqual(self.run_module.installed(machine) == '1.22',
                                 bool(flashed) or initial(machine) == '1.22', name)

    def test_failures_carry_the_flashers_message_and_session(self):
        result = self.run_module(machine={'firmware': {'refuse_chunk': 3}})
        self.assertEqual(result['session'][-2], 'Session end')
        self.assertIn('ERROR: Unable to start flash. [mpx3_1.22.bin]', result['session'])
        # Only the failed run's session: not the query's before it.
        self.assertEqual(sum(line.startswith('Startup session') for line in result['session']), 1)
        with open(self.run_module.log) as f:
            self.assertEqual(sum(line.startswith('Startup session') for line in f), 2)

        self.run_module.fresh()
        result = self.run_module(machine={'firmware': {'refuse_chunk': 3}}, log='')
        self.assertEqual(result['msg'],
                         'flash_mpx3 failed with status 7: Unable to start flash. [mpx3_1.22.bin]')
        self.assertNotIn('session', result)

    def test_failures_after_the_commit_are_changes_that_must_not_be_reset(self):
        programming = ('. The MPX 3 may be part-way through programming its flash part: do not '
                       'reset it or power the server off; flash it again')
        cases = [
            # name, firmware faults, log kept, flasher's text, module's advice, version after
            ('programming fails', {'flash_fails': True}, True,
             'Encountered error during flash. Please try again and do NOT reset MPX. '
             '[mpx3_1.22.bin]', programming, '1.20'),
            ('programming stops', {'stall_stage': 3, 'stall_percent': 40}, True,
             'Encountered error during flash. Please try again and do NOT reset MPX. '
             '[mpx3_1.22.bin]', programming, '1.20'),
            ('progress replies stop', {'bad_status': 11, 'bad_status_errcode': 3}, True,
             'Unable to start flash. [mpx3_1.22.bin]', programming, '1.20'),
            ('progress replies stop, no log kept', {'bad_status': 11, 'bad_status_errcode': 3},
             False, 'Unable to start flash. [mpx3_1.22.bin]', programming, '1.20'),
            ('the commit is not answered', {'silent_command': 'commit'}, True,
             'Unable to commit flash. [mpx3_1.22.bin]',
             ". The MPX 3's answer to the commit was lost, so it may be programming its flash "
             "part: do not reset it or power the server off; flash it again", '1.20'),
            ('the reset is refused', {'refuse_reset': 9}, True,
             'Unable to reset MPX after flash. [mpx3_1.22.bin]',
             '. The new firmware is in the flash part, but the MPX 3 was not reset and runs it '
             'only after its next reset', '1.22'),
        ]
        for name, faults, log, text, advice, after in cases:
            with self.subTest(name):
                self.run_module.fresh()
                machine = {'firmware': faults}
                result = self.run_module(machine=machine, log=self.run_module.log if log else '')
                self.assertEqual(pick(result, ['failed', 'changed', 'rc', 'msg']),
                                 dict(failed=True, changed=True, rc=7,
                                      msg='flash_mpx3 failed with status 7: ' + text + advice))
                self.assertEqual('session' in result, log)
                self.assertEqual(self.run_module.installed(machine), after)

    def test_a_processor_another_run_holds_is_left_alone(self):
        # The flasher says nothing of it when silent: the module tells what its status means.
        state = os.path.join(self.root, 'state')
        os.makedirs(state)
        with open(os.path.join(state, 'processor.lock'), 'w') as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            result = self.run_module()
        self.assertEqual(pick(result, ['failed', 'changed', 'rc', 'msg']),
                         dict(failed=True, changed=False, rc=40,
                              msg='flash_mpx3 failed with status 40: Another run holds the MPX 3 '
                                  '(it may flash or reset it); nothing was done.'))
        self.assertEqual(self.run_module.installed(), '1.20')

    def test_the_processor_must_run_the_packages_version_afterwards(self):
        # An image that the processor runs as 1.21, in a package whose component XML says 1.22.
        os.unlink(os.path.join(self.run_module.package, 'mpx3_1.22.bin'))
        make_image(self.run_module.package, '1.21', name='mpx3_1.22.bin')
        result = self.run_module()
        self.assertEqual(pick(result, ['failed', 'changed', 'running_version', 'msg']),
                         dict(failed=True, changed=True, running_version='1.21',
                              msg="upgraded 1.20 to 1.22, but the MPX 3 now runs 1.21, not the "
                                  "package's 1.22"))

    def test_a_package_the_flasher_could_read_two_ways_is_refused(self):
        cases = [
            # name, entries besides mpx3_1.22.bin and zt_mpx3.xml (a trailing / makes a folder),
            # candidates refused (None: the package is taken)
            ('a hidden leftover image', ['.mpx3_1.21.bin'],
             'firmware images the flasher could take (.mpx3_1.21.bin, mpx3_1.22.bin)'),
            ('the fallback image', ['firmware.bin'],
             'firmware images the flasher could take (firmware.bin, mpx3_1.22.bin)'),
            ('an extension that only starts with .bin', ['old.binary'],
             'firmware images the flasher could take (mpx3_1.22.bin, old.binary)'),
            ('a folder named like an image', ['old.bin/'],
             'firmware images the flasher could take (mpx3_1.22.bin, old.bin)'),
            ('a second component XML', ['zt_old.xml'],
             'component XMLs the flasher could take (zt_mpx3.xml, zt_old.xml)'),
            ('an image whose last extension is another', ['mpx3_1.21.bin.old'], None),
            ('upper case, passed over by the exact-case pass', ['OLD.BIN', 'ZT_OLD.XML'], None),
            ('a component XML name not starting with zt', ['x.zt.xml'], None),
        ]
        for name, extra, refused in cases:
            with self.subTest(name):
                package = os.path.join(self.root, 'p')
                shutil.rmtree(package, ignore_errors=True)
                shutil.copytree(self.run_module.package, package)
                for entry in extra:
                    path = os.path.join(package, entry)
                    if entry.endswith('/'):
                        os.makedirs(path)
                    else:
                        open(path, 'w').close()
                self.run_module.fresh()
                result = self.run_module(package=package, _ansible_check_mode=True)
                if refused:
                    self.assertEqual(result['msg'], 'package folder %s holds several %s; keep '
                                     'one package per folder' % (package, refused))
                    self.assertFalse(os.path.exists(self.run_module.log), 'the flasher ran')
                else:
                    self.assertEqual(result['msg'], 'would upgrade 1.20 to 1.22', result)

        # Only the upper-case names: the case-insensitive pass finds both.
        hidden = os.path.join(self.root, 'upper')
        os.makedirs(hidden)
        make_image(hidden, '1.22', name='MPX3_1.22.BIN', xml='ZT_MPX3.XML')
        make_image(hidden, '1.21', name='OLD.Bin')
        result = self.run_module(package=hidden)
        self.assertEqual(result['msg'], 'package folder %s holds several firmware images the '
                         'flasher could take (MPX3_1.22.BIN, OLD.Bin); keep one package per '
                         'folder' % hidden)

    def test_a_hidden_leftover_image_is_never_flashed(self):
        make_image(self.run_module.package, '1.21', name='.mpx3_1.21.bin')
        result = self.run_module()
        self.assertTrue(result['failed'], result)
        self.assertIn('.mpx3_1.21.bin', result['msg'])
        self.assertEqual(self.run_module.installed(), '1.20')


class InfoModuleTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='mpx3-info.')
        self.addCleanup(shutil.rmtree, self.root)
        self.run_module = ModuleRun(self.root)

    def test_cases(self):
        with open(os.path.join(self.run_module.package, 'zt_mpx3.xml')) as f:
            component = f.read()
        query = dict(changed=False, rc=0, installed_version='1.20', serial='SIM0000001',
                     version='1.22', action='upgrade')
        cases = [
            # name, machine, parameters, expected fields
            ('query in the package folder', None, {},
             dict(query, image='mpx3_1.22.bin', component='zt_mpx3.xml')),
            ('query with the component XML alone', None,
             dict(package=None, component=component), query),
            ('check mode', None, dict(_ansible_check_mode=True), query),
            ('a current processor', {'firmware': {'version': '1.22'}}, {},
             dict(installed_version='1.22', action='rewrite')),
            ('the package alone, no flasher', None,
             dict(query=False, executable='/nonexistent/flash_mpx3'),
             dict(changed=False, version='1.22', image='mpx3_1.22.bin', component='zt_mpx3.xml',
                  component_xml=component, rc=None, installed_version=None)),
            ('TPM host without the bypass', TPM, dict(package=None, component=component),
             dict(failed=True, rc=21, installed_version=None)),
            ('TPM host with the bypass', TPM, dict(tpm_bypass=True), query),
            ('no channel driver', {'channel': 'none'}, {},
             dict(failed=True, version='1.22', installed_version=None)),
        ]
        for name, machine, params, expected in cases:
            with self.subTest(name):
                self.run_module.fresh()
                result = self.run_module('mpx3_firmware_info', machine=machine, **params)
                self.assertEqual(pick(result, expected), expected, result)
                if 'TPM' in name and result.get('failed'):
                    self.assertIn(TPM_REFUSAL, result['msg'])
                    self.assertIn('set tpm_bypass', result['msg'])
                self.assertEqual(os.listdir(self.run_module.tmp), [])
                if not params.get('query', True):
                    self.assertFalse(os.path.exists(self.run_module.log))
                self.assertEqual(self.run_module.installed(machine),
                                 result.get('installed_version') or '1.20')

    def test_a_package_the_flasher_could_read_two_ways_is_refused(self):
        make_image(self.run_module.package, '1.21', name='.mpx3_1.21.bin')
        for query in (True, False):
            result = self.run_module('mpx3_firmware_info', query=query)
            self.assertTrue(result['failed'], result)
            self.assertIn('(.mpx3_1.21.bin, mpx3_1.22.bin)', result['msg'])
            self.assertFalse(os.path.exists(self.run_module.log))


class Fleet(object):
    """Six simulated hosts, the packages 1.22 and 1.20 on the controller, and the inventory;
    `machines` and `host_vars` give single hosts machine keys and inventory variables."""

    def __init__(self, root, machines=None, host_vars=None):
        self.root = root
        for version in ('1.22', '1.20'):
            folder = self.package(version)
            os.makedirs(folder)
            make_image(folder, version, xml='zt_mpx3.xml')
        # Where the modules make their temporary folders, made beforehand as on a host where
        # Ansible ran before.
        os.makedirs(os.path.join(root, 'ansible-remote'))
        hosts = {}
        for n, host in enumerate(HOSTS, 1):
            folder = self.host(host)
            os.makedirs(os.path.join(folder, 'tmp'))
            self.write_machine(host, (machines or {}).get(host, {}), serial='SIM%07d' % n)
            hosts[host] = dict({
                'ansible_connection': 'local',
                'ansible_python_interpreter': sys.executable,
                'mpx3_dest': os.path.join(folder, 'package'),
                'mpx3_log': os.path.join(folder, 'flash.log'),
                'mpx3_executable': tool('flash_mpx3_sim'),
                'mpx3_environment': {
                    'MPX3_SIM': os.path.join(folder, 'machine.json'),
                    'MPX3_SIM_STATE': os.path.join(folder, 'state'),
                    'TMPDIR': os.path.join(folder, 'tmp'),
                },
            }, **(host_vars or {}).get(host, {}))
        # JSON is YAML: the inventory needs no YAML writer.
        with open(os.path.join(root, 'inventory.yml'), 'w') as f:
            json.dump({'all': {'children': {'mpx3': {'hosts': hosts}}}}, f, indent=1)

    def package(self, version):
        return os.path.join(self.root, 'package-' + version)

    def host(self, host):
        return os.path.join(self.root, host)

    def write_machine(self, host, machine, serial=None):
        """The host's machine file, with the serial number it had unless one is given."""
        path = os.path.join(self.host(host), 'machine.json')
        if serial is None:
            with open(path) as f:
                serial = json.load(f)['firmware']['serial']
        machine = json.loads(json.dumps(machine))
        machine.setdefault('firmware', {})['serial'] = serial
        machine['clock'] = {'start': 1700000000}
        with open(path, 'w') as f:
            json.dump(machine, f)

    def play(self, version='1.22', *options, **extra):
        """Runs the playbook; returns its exit status and, per host, the results of its tasks by
        task name."""
        record = os.path.join(self.root, 'record.json')
        if os.path.exists(record):
            os.unlink(record)
        env = dict(os.environ, ANSIBLE_NOCOLOR='1', MPX3_RECORD=record,
                   ANSIBLE_COLLECTIONS_PATH=INSTALLED,
                   ANSIBLE_CALLBACK_PLUGINS=os.path.join(HERE, 'callback_plugins'),
                   ANSIBLE_CALLBACKS_ENABLED='record',
                   ANSIBLE_LOCAL_TEMP=os.path.join(self.root, 'ansible-local'),
                   ANSIBLE_REMOTE_TEMP=os.path.join(self.root, 'ansible-remote'),
                   ANSIBLE_RETRY_FILES_ENABLED='0', ANSIBLE_FORKS='6', ANSIBLE_PIPELINING='1')
        variables = dict(mpx3_package=self.package(version), mpx3_batch=BATCH, **extra)
        run = subprocess.run(['ansible-playbook', '-i', os.path.join(self.root, 'inventory.yml'),
                              'zet.mpx3.rollout', '-e', json.dumps(variables)] + list(options),
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.output = run.stdout + run.stderr
        if not os.path.exists(record):
            raise AssertionError('ansible-playbook did not finish:\n' + self.output)
        with open(record) as f:
            return run.returncode, json.load(f)

    def installed(self, host):
        folder = self.host(host)
        return installed_version(os.path.join(folder, 'machine.json'),
                                 os.path.join(folder, 'state'))

    def versions(self):
        return {host: self.installed(host) for host in HOSTS}

    def hosts_left_alone(self):
        """What the hosts hold besides the flasher's log and the simulated processor's state."""
        return {host: tree(self.host(host), skip=('flash.log', 'state')) for host in HOSTS}


def fleet_summary(results):
    summary, = [r['Fleet summary']['msg'] for r in results.values() if 'Fleet summary' in r]
    return summary


def changes(results):
    """How many tasks changed something (or in check mode would), per host."""
    return {host: sum(bool(r.get('changed')) for r in tasks.values())
            for host, tasks in results.items()}


class RolloutTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='mpx3-ansible.')
        self.addCleanup(shutil.rmtree, self.root)

    def test_check_then_rollout_then_nothing_left_to_do(self):
        # host2 is current already; host4 has a TPM, its disk encryption suspended.
        fleet = Fleet(self.root, machines={'host2': {'firmware': {'version': '1.22'}},
                                           'host4': TPM},
                      host_vars={'host4': {'mpx3_tpm_bypass': True}})
        to_flash = ['host1', 'host3', 'host4', 'host5', 'host6']

        # Check mode: one change for each host that would be flashed, with its diff, and nothing
        # copied, written or flashed on any host.
        before = fleet.hosts_left_alone()
        rc, results = fleet.play('1.22', '--check', '--diff')
        self.assertEqual(rc, 0, fleet.output)
        self.assertEqual(changes(results), dict({h: 1 for h in to_flash}, host2=0))
        for host in to_flash:
            r = results[host]['Flash']
            n = HOSTS.index(host) + 1
            self.assertEqual((r['installed_version'], r['version'], r['action'], r['serial']),
                             ('1.20', '1.22', 'upgrade', 'SIM%07d' % n))
            self.assertEqual(r['msg'], 'would upgrade 1.20 to 1.22')
            self.assertEqual((r['diff']['before'], r['diff']['after']),
                             ('firmware 1.20\n', 'firmware 1.22\n'))
        self.assertEqual(results['host2']['Summary']['msg'],
                         'host2: already at 1.22 (serial SIM0000002)')
        self.assertEqual(fleet_summary(results),
                         {'would flash': to_flash, 'already current': ['host2']})
        self.assertEqual(fleet.hosts_left_alone(), before)
        self.assertEqual(os.listdir(os.path.join(self.root, 'ansible-remote')), [])
        self.assertEqual(fleet.versions(), dict({h: '1.20' for h in to_flash}, host2='1.22'))

        # The rollout flashes the hosts that need it and says so in one line each; the current
        # host gets no copy of the package.
        rc, results = fleet.play('1.22')
        self.assertEqual(rc, 0, fleet.output)
        for host in to_flash:
            r = results[host]['Flash']
            n = HOSTS.index(host) + 1
            self.assertTrue(r['changed'], r)
            self.assertEqual((r['rc'], r['installed_version'], r['running_version']),
                             (0, '1.20', '1.22'))
            self.assertEqual(results[host]['Summary']['msg'],
                             '%s: upgraded 1.20 to 1.22 (serial SIM%07d)' % (host, n))
        self.assertFalse(os.path.exists(os.path.join(fleet.host('host2'), 'package')))
        self.assertEqual(fleet_summary(results),
                         {'flashed': to_flash, 'already current': ['host2']})
        self.assertEqual(set(fleet.versions().values()), {'1.22'})

        # Run again: every host is there already; nothing is copied or flashed.
        rc, results = fleet.play('1.22')
        self.assertEqual(rc, 0, fleet.output)
        self.assertEqual(changes(results), {h: 0 for h in HOSTS})
        self.assertEqual(fleet_summary(results), {'already current': HOSTS})

        # An older package fails unless the downgrade is allowed.
        rc, results = fleet.play('1.20', '--limit', 'host1')
        self.assertNotEqual(rc, 0)
        self.assertEqual(results['host1']['Flash']['msg'], 'the package holds 1.20, older than '
                         'the installed 1.22; set allow_downgrade to flash it')
        self.assertEqual(fleet_summary(results), {'failed': ['host1']})
        self.assertEqual(fleet.installed('host1'), '1.22')
        rc, results = fleet.play('1.20', '--limit', 'host1', mpx3_allow_downgrade=True)
        self.assertEqual(rc, 0, fleet.output)
        self.assertEqual(results['host1']['Summary']['msg'],
                         'host1: downgraded 1.22 to 1.20 (serial SIM0000001)')
        self.assertEqual(fleet.versions(), dict({h: '1.22' for h in HOSTS}, host1='1.20'))

    def test_a_failure_stops_the_rollout_after_its_batch(self):
        # host1 is current already; host3, in the second batch, refuses the start of the upload.
        fleet = Fleet(self.root, machines={'host1': {'firmware': {'version': '1.22'}},
                                           'host3': {'firmware': {'refuse_start': 5}}})
        rc, results = fleet.play('1.22')
        self.assertNotEqual(rc, 0)
        r = results['host3']['Flash']
        self.assertEqual((r['failed'], r['changed'], r['rc']), (True, False, 7))
        self.assertEqual(r['msg'], 'flash_mpx3 failed with status 7: '
                                   'Unable to start flash. [mpx3_1.22.bin]')
        self.assertIn('ERROR: Unable to start flash. [mpx3_1.22.bin]', r['session'])
        self.assertEqual(results['host3']['Summary']['msg'],
                         'host3: FAILED: flash_mpx3 failed with status 7: '
                         'Unable to start flash. [mpx3_1.22.bin] (serial SIM0000003)')
        self.assertEqual(fleet_summary(results), {
            'flashed': ['host2', 'host4'], 'already current': ['host1'], 'failed': ['host3'],
            'not reached, an earlier batch failed': ['host5', 'host6']})
        # The first batch and host3's partner are done; the last batch was never started.
        self.assertEqual(fleet.versions(), {'host1': '1.22', 'host2': '1.22', 'host3': '1.20',
                                            'host4': '1.22', 'host5': '1.20', 'host6': '1.20'})
        self.assertNotIn('Query', results['host5'])
        self.assertFalse(os.path.exists(os.path.join(fleet.host('host5'), 'package')))

        # The fault mended, a second rollout flashes exactly the hosts still on 1.20.
        fleet.write_machine('host3', {})
        rc, results = fleet.play('1.22')
        self.assertEqual(rc, 0, fleet.output)
        self.assertEqual(fleet_summary(results), {
            'flashed': ['host3', 'host5', 'host6'],
            'already current': ['host1', 'host2', 'host4']})
        self.assertEqual(set(fleet.versions().values()), {'1.22'})

    def test_a_package_the_flasher_could_read_two_ways_touches_no_host(self):
        fleet = Fleet(self.root)
        make_image(fleet.package('1.22'), '1.21', name='.mpx3_1.21.bin')
        before = fleet.hosts_left_alone()
        rc, results = fleet.play('1.22')
        self.assertNotEqual(rc, 0)
        self.assertIn('holds several firmware images the flasher could take (.mpx3_1.21.bin, '
                      'mpx3_1.22.bin)', results['host1']['Summary']['msg'])
        self.assertEqual(fleet_summary(results), {
            'failed': ['host1', 'host2'],
            'not reached, an earlier batch failed': ['host3', 'host4', 'host5', 'host6']})
        self.assertEqual(fleet.hosts_left_alone(), before)
        self.assertFalse(any(os.path.exists(os.path.join(fleet.host(h), 'flash.log'))
                             for h in HOSTS))


if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv.pop(1))
    start = time.monotonic()
    outcome = unittest.main(exit=False, verbosity=2).result
    print('ansible rollout test: %.1f s' % (time.monotonic() - start))
    sys.exit(0 if outcome.wasSuccessful() else 1)
