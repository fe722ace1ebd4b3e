#!/usr/bin/python3
"""The Ansible rollout (contrib/ansible) on a fleet of simulated machines on this host.

    tests/ansible/rollout_test.py BUILD_DIR     (flash_mpx3_sim and mpx3_sim_image from there)

Every host is a local connection with a machine file and a state folder of its own, handed to the
flasher through the play's environment; the flasher is flash_mpx3_sim. Each case starts a fresh
fleet and runs ansible-playbook on contrib/ansible/rollout.yml as an operator would.
"""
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
PLAYBOOK = os.path.join(SOURCE, 'contrib', 'ansible', 'rollout.yml')
BUILD = None
HOSTS = ['host%d' % n for n in range(1, 7)]
BATCH = 2  # three batches of two


class Fleet(object):
    """Six simulated hosts, the packages 1.22 and 1.20 on the controller, and the inventory."""

    def __init__(self, root, faults=None):
        self.root = root
        self.sim = os.path.join(BUILD, 'flash_mpx3_sim')
        for version in ('1.22', '1.20'):
            folder = self.package(version)
            os.makedirs(folder)
            subprocess.run([os.path.join(BUILD, 'sim', 'tools', 'mpx3_sim_image'), '--version',
                            version, '--xml', 'zt_mpx3.xml', 'mpx3_%s.bin' % version],
                           cwd=folder, check=True, stdout=subprocess.DEVNULL)
        hosts = {}
        for n, host in enumerate(HOSTS, 1):
            folder = self.host(host)
            os.makedirs(os.path.join(folder, 'tmp'))
            self.write_machine(host, (faults or {}).get(host, {}), serial='SIM%07d' % n)
            hosts[host] = {
                'ansible_connection': 'local',
                'ansible_python_interpreter': sys.executable,
                'mpx3_dest': os.path.join(folder, 'package'),
                'mpx3_log': os.path.join(folder, 'flash.log'),
                'mpx3_executable': self.sim,
                'mpx3_environment': {
                    'MPX3_SIM': os.path.join(folder, 'machine.json'),
                    'MPX3_SIM_STATE': os.path.join(folder, 'state'),
                    'TMPDIR': os.path.join(folder, 'tmp'),
                },
            }
        # JSON is YAML: the inventory needs no YAML writer.
        with open(os.path.join(root, 'inventory.yml'), 'w') as f:
            json.dump({'all': {'children': {'mpx3': {'hosts': hosts}}}}, f, indent=1)

    def package(self, version):
        return os.path.join(self.root, 'package-' + version)

    def host(self, host):
        return os.path.join(self.root, host)

    def write_machine(self, host, firmware, serial=None):
        path = os.path.join(self.host(host), 'machine.json')
        machine = {'clock': {'start': 1700000000}, 'firmware': {}}
        if os.path.exists(path):
            with open(path) as f:
                machine = json.load(f)
            machine['firmware'] = {'serial': machine['firmware']['serial']}
        if serial:
            machine['firmware']['serial'] = serial
        machine['firmware'].update(firmware)
        with open(path, 'w') as f:
            json.dump(machine, f)

    def play(self, version='1.22', *options, **extra):
        """Runs the playbook; returns its exit status and, per host, the results of its tasks by
        task name."""
        record = os.path.join(self.root, 'record.json')
        if os.path.exists(record):
            os.unlink(record)
        env = dict(os.environ, ANSIBLE_NOCOLOR='1', MPX3_RECORD=record,
                   ANSIBLE_CALLBACK_PLUGINS=os.path.join(HERE, 'callback_plugins'),
                   ANSIBLE_CALLBACKS_ENABLED='record',
                   ANSIBLE_LOCAL_TEMP=os.path.join(self.root, 'ansible-local'),
                   ANSIBLE_REMOTE_TEMP=os.path.join(self.root, 'ansible-remote'),
                   ANSIBLE_RETRY_FILES_ENABLED='0', ANSIBLE_FORKS='6', ANSIBLE_PIPELINING='1')
        variables = dict(mpx3_package=self.package(version), mpx3_batch=BATCH, **extra)
        run = subprocess.run(['ansible-playbook', '-i', os.path.join(self.root, 'inventory.yml'),
                              PLAYBOOK, '-e', json.dumps(variables)] + list(options),
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.output = run.stdout + run.stderr
        if not os.path.exists(record):
            raise AssertionError('ansible-playbook did not finish:\n' + self.output)
        with open(record) as f:
            return run.returncode, json.load(f)

    def installed(self, host):
        """The version the host's processor runs, from a device query of its own."""
        folder = self.host(host)
        query = os.path.join(folder, 'query.xml')
        env = dict(os.environ, MPX3_SIM=os.path.join(folder, 'machine.json'),
                   MPX3_SIM_STATE=os.path.join(folder, 'state'))
        subprocess.run([self.sim, '-d', '-o', query, '-l', ''], cwd=self.package('1.22'),
                       env=env, check=True, stdout=subprocess.DEVNULL)
        value = ET.parse(query).getroot().find('devices/device/installed_version').get('value')
        return value.strip()

    def versions(self):
        return {host: self.installed(host) for host in HOSTS}


class RolloutTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='mpx3-ansible.')
        self.addCleanup(shutil.rmtree, self.root)

    def flash_results(self, results):
        return {host: r['Flash'] for host, r in results.items() if 'Flash' in r}

    def test_check_then_rollout_then_nothing_left_to_do(self):
        fleet = Fleet(self.root)

        # Check mode: every host reports the upgrade it would make, with the diff; nothing is
        # flashed, copied or left behind.
        rc, results = fleet.play('1.22', '--check', '--diff')
        self.assertEqual(rc, 0, results)
        flash = self.flash_results(results)
        self.assertEqual(sorted(flash), HOSTS)
        for n, host in enumerate(HOSTS, 1):
            r = flash[host]
            self.assertTrue(r['changed'], r)
            self.assertEqual((r['installed_version'], r['version'], r['action'], r['serial']),
                             ('1.20', '1.22', 'upgrade', 'SIM%07d' % n))
            self.assertEqual(r['msg'], 'would upgrade 1.20 to 1.22')
            self.assertEqual((r['diff']['before'], r['diff']['after']),
                             ('firmware 1.20\n', 'firmware 1.22\n'))
            self.assertFalse(os.path.exists(os.path.join(fleet.host(host), 'package')), host)
            self.assertEqual(os.listdir(os.path.join(fleet.host(host), 'tmp')), [])
        self.assertEqual(set(fleet.versions().values()), {'1.20'})

        # The rollout flashes every host and says so in one line each.
        rc, results = fleet.play('1.22')
        self.assertEqual(rc, 0, results)
        for n, host in enumerate(HOSTS, 1):
            r = results[host]['Flash']
            self.assertTrue(r['changed'], r)
            self.assertEqual((r['rc'], r['installed_version'], r['version'], r['action']),
                             (0, '1.20', '1.22', 'upgrade'))
            self.assertEqual(results[host]['Summary']['msg'],
                             '%s: upgraded 1.20 to 1.22 (serial SIM%07d)' % (host, n))
        self.assertEqual(set(fleet.versions().values()), {'1.22'})

        # Run again: every host is already there; nothing is flashed or copied.
        rc, results = fleet.play('1.22')
        self.assertEqual(rc, 0, results)
        for host in HOSTS:
            self.assertFalse(results[host]['Copy the package']['changed'], host)
            r = results[host]['Flash']
            self.assertFalse(r['changed'], r)
            self.assertEqual((r['action'], r['msg']), ('rewrite', 'already at 1.22'))

        # An older package fails unless the downgrade is allowed.
        rc, results = fleet.play('1.20', '--limit', 'host1')
        self.assertNotEqual(rc, 0)
        r = results['host1']['Flash']
        self.assertTrue(r.get('failed'), r)
        self.assertEqual(r['msg'], 'the package holds 1.20, older than the installed 1.22; '
                                   'set allow_downgrade to flash it')
        self.assertEqual(fleet.installed('host1'), '1.22')
        rc, results = fleet.play('1.20', '--limit', 'host1', mpx3_allow_downgrade=True)
        self.assertEqual(rc, 0, results)
        self.assertEqual(results['host1']['Summary']['msg'],
                         'host1: downgraded 1.22 to 1.20 (serial SIM0000001)')
        self.assertEqual(fleet.versions(), {'host1': '1.20', 'host2': '1.22', 'host3': '1.22',
                                            'host4': '1.22', 'host5': '1.22', 'host6': '1.22'})

    def test_refused_upload_stops_the_rollout_after_its_batch(self):
        # host3, in the second batch, refuses the start of the upload.
        fleet = Fleet(self.root, faults={'host3': {'refuse_start': 5}})
        rc, results = fleet.play('1.22')
        self.assertNotEqual(rc, 0)
        r = results['host3']['Flash']
        self.assertTrue(r['failed'], r)
        self.assertEqual(r['rc'], 7)
        self.assertEqual(r['msg'], 'flash_mpx3 failed with status 7: '
                                   'Unable to start flash. [mpx3_1.22.bin]')
        self.assertIn('ERROR: Unable to start flash. [mpx3_1.22.bin]', r['session'])
        self.assertEqual(results['host3']['Summary']['msg'],
                         'host3: FAILED: flash_mpx3 failed with status 7: '
                         'Unable to start flash. [mpx3_1.22.bin] (serial SIM0000003)')
        # The first batch and host3's partner are done; the last batch was never started.
        self.assertEqual(fleet.versions(), {'host1': '1.22', 'host2': '1.22', 'host3': '1.20',
                                            'host4': '1.22', 'host5': '1.20', 'host6': '1.20'})
        self.assertNotIn('host5', results)
        self.assertNotIn('host6', results)
        self.assertFalse(os.path.exists(os.path.join(fleet.host('host5'), 'package')))
        self.assertTrue(os.path.exists(os.path.join(fleet.host('host4'), 'package', 'package-1.22')))

        # The fault mended, a second rollout flashes exactly the hosts still on 1.20.
        fleet.write_machine('host3', {})
        rc, results = fleet.play('1.22')
        self.assertEqual(rc, 0, results)
        changed = sorted(h for h, r in self.flash_results(results).items() if r['changed'])
        self.assertEqual(changed, ['host3', 'host5', 'host6'])
        self.assertEqual(set(fleet.versions().values()), {'1.22'})


class ModuleTest(unittest.TestCase):
    """The module run alone, as Ansible runs it on a host, for the cases a fleet need not show."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='mpx3-module.')
        self.addCleanup(shutil.rmtree, self.root)
        self.package = os.path.join(self.root, 'package')
        os.makedirs(self.package)
        self.image('1.22', xml=True)

    def image(self, version, xml=False):
        args = ['--version', version] + (['--xml', 'zt_mpx3.xml'] if xml else [])
        subprocess.run([os.path.join(BUILD, 'sim', 'tools', 'mpx3_sim_image')] + args +
                       ['mpx3_%s.bin' % version], cwd=self.package, check=True,
                       stdout=subprocess.DEVNULL)

    def run_module(self, machine=None, **params):
        args = dict(package=self.package, executable=os.path.join(BUILD, 'flash_mpx3_sim'),
                    log=os.path.join(self.root, 'flash.log'))
        args.update(params)
        path = os.path.join(self.root, 'args.json')
        with open(path, 'w') as f:
            json.dump({'ANSIBLE_MODULE_ARGS': args}, f)
        with open(os.path.join(self.root, 'machine.json'), 'w') as f:
            json.dump(dict({'clock': {'start': 1700000000}}, **(machine or {})), f)
        env = dict(os.environ, MPX3_SIM=os.path.join(self.root, 'machine.json'),
                   MPX3_SIM_STATE=os.path.join(self.root, 'state'))
        run = subprocess.run([sys.executable, os.path.join(SOURCE, 'contrib', 'ansible', 'library',
                                                           'mpx3_firmware.py'), path],
                             env=env, stdout=subprocess.PIPE, text=True)
        return json.loads(run.stdout)

    def test_cases(self):
        cases = [
            # name, machine, parameters, expected fields
            ('upgrade in check mode with diff', None, dict(_ansible_check_mode=True, _ansible_diff=True),
             dict(changed=True, msg='would upgrade 1.20 to 1.22', rc=0,
                  diff=dict(before_header='MPX 3 SIM0000001', after_header='MPX 3 SIM0000001',
                            before='firmware 1.20\n', after='firmware 1.22\n'))),
            ('same version kept', {'firmware': {'version': '1.22'}}, {},
             dict(changed=False, msg='already at 1.22', action='rewrite')),
            ('same version reflashed on request', {'firmware': {'version': '1.22'}},
             dict(allow_reflash=True), dict(changed=True, msg='reflashed 1.22', rc=0)),
            ('older version refused', {'firmware': {'version': '1.30'}}, {},
             dict(failed=True, changed=False, action='downgrade')),
            ('no log kept', None, dict(log=''),
             dict(changed=True, msg='upgraded 1.20 to 1.22', rc=0, installed_version='1.20')),
            ('downgrade allowed, check mode', {'firmware': {'version': '1.30'}},
             dict(allow_downgrade=True, _ansible_check_mode=True),
             dict(changed=True, msg='would downgrade 1.30 to 1.22', action='downgrade')),
            ('no MPX 3 on the bus', {'pci': {'present': False}}, {},
             dict(failed=True, changed=False, rc=4)),
            ('the upload is refused half-way', {'firmware': {'refuse_chunk': 3}}, {},
             dict(failed=True, changed=False, rc=7)),
            ('missing package folder', None, dict(package='/nonexistent/mpx3'),
             dict(failed=True, msg='package folder /nonexistent/mpx3 does not exist')),
            ('flasher missing', None, dict(executable='/nonexistent/flash_mpx3'),
             dict(failed=True, msg='flasher /nonexistent/flash_mpx3 is not executable')),
        ]
        for name, machine, params, expected in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.root, 'state'), ignore_errors=True)
                result = self.run_module(machine, **params)
                self.assertEqual({k: result.get(k) for k in expected}, expected, result)
                # The private output files never stay behind.
                self.assertEqual(sorted(os.listdir(self.package)), ['mpx3_1.22.bin', 'zt_mpx3.xml'])

    def test_failures_carry_the_flashers_message_and_session(self):
        result = self.run_module({'pci': {'present': False}})
        self.assertRegex(result['msg'], r'^device query failed with status 4: .+')
        result = self.run_module({'firmware': {'refuse_chunk': 3}})
        self.assertRegex(result['msg'], r'^flash_mpx3 failed with status 7: .+')
        self.assertEqual(result['session'][-2], 'Session end')
        self.assertEqual(sum(line.startswith('Startup session') for line in result['session']), 1)

    def test_two_images_in_one_folder_are_refused_before_anything_runs(self):
        self.image('1.20')
        result = self.run_module()
        self.assertTrue(result['failed'])
        self.assertEqual(result['msg'], 'package folder %s holds several images (mpx3_1.20.bin, '
                                        'mpx3_1.22.bin); keep one package per folder' % self.package)
        self.assertFalse(os.path.exists(os.path.join(self.root, 'flash.log')))


if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv.pop(1))
    start = time.monotonic()
    outcome = unittest.main(exit=False, verbosity=2).result
    print('ansible rollout test: %.1f s' % (time.monotonic() - start))
    sys.exit(0 if outcome.wasSuccessful() else 1)
