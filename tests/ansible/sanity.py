#!/usr/bin/python3
"""ansible-test sanity on the collection of contrib/ansible, as ansible-galaxy builds and installs it.

    tests/ansible/sanity.py [more ansible-test sanity options, e.g. --test pylint]

ansible-test wants the collection under ansible_collections/NAMESPACE/NAME: the built tarball is
installed so in a scratch folder, which is also the run's HOME, so that the virtual environments
and caches of ansible-test go with it. Those environments are made on the system's own Python
packages (Debian's pylint, pycodestyle, yamllint, voluptuous...): ansible-test would fill them with
pip from a package index, which this machine and CI cannot reach.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COLLECTION = os.path.join(SOURCE, 'contrib', 'ansible')


def offline_sanity_environments():
    # ansible-test's own helpers, replaced by name: should a later ansible-core rename them, this
    # fails here, loudly, rather than with a download that cannot succeed.
    from ansible_test._internal import venv
    from ansible_test._internal.commands import sanity

    def with_system_packages(args, python, path, system_site_packages=False, pip=False):
        return venv.create_virtual_environment(args, python, path, True, pip)

    sanity.create_virtual_environment = with_system_packages
    sanity.run_pip = lambda *args, **kwargs: None


def main():
    start = time.monotonic()
    work = tempfile.mkdtemp(prefix='mpx3-sanity.')
    try:
        subprocess.run(['ansible-galaxy', 'collection', 'build', COLLECTION, '--output-path', work],
                       check=True, stdout=subprocess.DEVNULL)
        tarball, = glob.glob(os.path.join(work, 'zet-mpx3-*.tar.gz'))
        subprocess.run(['ansible-galaxy', 'collection', 'install', tarball, '-p', work],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chdir(os.path.join(work, 'ansible_collections', 'zet', 'mpx3'))
        os.environ['HOME'] = work
        offline_sanity_environments()
        from ansible_test._util.target.cli.ansible_test_cli_stub import main as ansible_test
        sys.argv = ['ansible-test', 'sanity', '--python', '%d.%d' % sys.version_info[:2],
                    '--color', 'no'] + sys.argv[1:]
        try:
            ansible_test()
            status = 0
        except SystemExit as e:
            status = e.code if isinstance(e.code, int) else 1
    finally:
        os.chdir(SOURCE)
        shutil.rmtree(work)
    print('ansible-test sanity: %s, %.1f s' % ('passed' if status == 0 else 'FAILED',
                                               time.monotonic() - start))
    return status


if __name__ == '__main__':
    sys.exit(main())
