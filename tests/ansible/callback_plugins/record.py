# Keeps every task's result per host and writes them as JSON to the file named by
# MPX3_RECORD when the playbook ends, for the rollout test to read back.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = '''
    name: record
    type: aggregate
    short_description: every task's result per host, as JSON, to the file $MPX3_RECORD
    description: Test support for the MPX 3 rollout playbook.
'''


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'aggregate'
    CALLBACK_NAME = 'record'
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.results = {}

    def keep(self, result, **status):
        data = dict(result._result, **status)
        self.results.setdefault(result._host.get_name(), {})[result._task.get_name()] = data

    def v2_runner_on_ok(self, result):
        self.keep(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self.keep(result, failed=True)

    def v2_runner_on_skipped(self, result):
        self.keep(result, skipped=True)

    def v2_playbook_on_stats(self, stats):
        with open(os.environ['MPX3_RECORD'], 'w') as f:
            json.dump(self.results, f, default=str)
