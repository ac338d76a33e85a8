#!/usr/bin/env python3
"""scripts/check-layers: passes on the tree as it is, and fails, naming the fault, on a copy of
the tree with one include, declaration or table row turned the wrong way."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, 'scripts', 'check-layers')


def run(root):
    result = subprocess.run([sys.executable, SCRIPT, '--root', root], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def edit(path, change):
    text = ''
    if os.path.exists(path):
        with open(path, encoding='utf-8') as f:
            text = f.read()
    changed = change(text)
    if changed is None:  # the file goes
        os.remove(path)
        return
    assert changed != text, f'the edit of {path} changed nothing'
    with open(path, 'w', encoding='utf-8') as f:
        f.write(changed)


def add_include(header):
    # After the file's first line, so that a line number is known.
    return lambda text: re.sub(r'\n', f'\n#include <{header}>\n', text, count=1)


class CheckLayers(unittest.TestCase):
    def test_the_tree_passes(self):
        code, output = run(SOURCE)
        self.assertEqual(code, 0, output)
        self.assertRegex(output, r'check-layers: \d+ libraries')

    def test_each_reversal_fails_naming_it(self):
        cases = [
            ('a source includes a header of a later library',
             'src/utils/string_utils.cpp', add_include('kestrovia/daemon/daemon_config.h'),
             r'src/utils/string_utils\.cpp:2: kestrovia_utils includes '
             r'<kestrovia/daemon/daemon_config\.h> of kestrovia_daemon, which is listed after it'),
            ('a public header includes a header of a later library',
             'include/kestrovia/logging/level.h', add_include('kestrovia/utils/singleton.h'),
             r'include/kestrovia/logging/level\.h:2: kestrovia_logging includes '
             r'<kestrovia/utils/singleton\.h> of kestrovia_utils'),
            ('the platform reads the settings registry again',
             'src/platform/platform.cpp', add_include('kestrovia/settings/settings.h'),
             r'src/platform/platform\.cpp:2: kestrovia_platform includes '
             r'<kestrovia/settings/settings\.h> of kestrovia_settings'),
            ('a header directly in include/kestrovia/ includes a header of a later library',
             'include/kestrovia/vm_specs.h', add_include('kestrovia/image_vault/vm_image.h'),
             r'include/kestrovia/vm_specs\.h:2: kestrovia_utils includes '
             r'<kestrovia/image_vault/vm_image\.h> of kestrovia_image_vault'),
            ('a library includes a header directly in include/kestrovia/ of a later library',
             'src/platform/platform.cpp', add_include('kestrovia/vm_factory.h'),
             r'src/platform/platform\.cpp:2: kestrovia_platform includes <kestrovia/vm_factory\.h> '
             r'of kestrovia_instance_model'),
            ('a header directly in include/kestrovia/ that no library owns',
             'include/kestrovia/instance_hint.h', lambda t: '#pragma once\n',
             r'include/kestrovia/instance_hint\.h: belongs to no library'),
            ('a header that the owners\' table names is gone',
             'include/kestrovia/start_exception.h', lambda t: None,
             r'TOP_LEVEL_HEADERS names include/kestrovia/start_exception\.h, which is not there'),
            ('two libraries declared in the wrong order',
             'src/CMakeLists.txt',
             lambda t: t.replace('add_subdirectory(logging)\nadd_subdirectory(utils)\n',
                                 'add_subdirectory(utils)\nadd_subdirectory(logging)\n'),
             r'kestrovia_utils includes <kestrovia/logging/[a-z_]+\.h> of kestrovia_logging'),
            ('the architecture table out of the build\'s order',
             'docs/architecture.md',
             lambda t: re.sub(r'(\| `kestrovia_utils` \|[^\n]*\n)(\| `kestrovia_process` \|[^\n]*\n)',
                              r'\2\1', t),
             r'docs/architecture\.md: the library table is not the build\'s order \(row 2 is '
             r'kestrovia_process, the build declares kestrovia_utils there\)'),
            ('a library the architecture table leaves out',
             'docs/architecture.md',
             lambda t: re.sub(r'\| `kestrovia_namegen` \|[^\n]*\n', '', t),
             r'missing kestrovia_namegen'),
        ]
        for what, path, change, expected in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                for folder in ('src', 'include', 'docs'):
                    shutil.copytree(os.path.join(SOURCE, folder), os.path.join(root, folder))
                self.assertEqual(run(root)[0], 0, 'the copy passes before the edit')
                edit(os.path.join(root, path), change)
                code, output = run(root)
                self.assertEqual(code, 1, output)
                self.assertRegex(output, expected)

    def test_earlier_libraries_their_own_top_level_headers_and_programs_may_be_included(self):
        with tempfile.TemporaryDirectory() as root:
            for folder in ('src', 'include', 'docs'):
                shutil.copytree(os.path.join(SOURCE, folder), os.path.join(root, folder))
            edit(os.path.join(root, 'src/daemon/daemon_config.cpp'),
                 add_include('kestrovia/utils/singleton.h'))
            # virtual_machine.h is the foundation's own, though directly in include/kestrovia/.
            edit(os.path.join(root, 'src/utils/string_utils.cpp'),
                 add_include('kestrovia/virtual_machine.h'))
            # A program's entry point stands above every library.
            edit(os.path.join(root, 'src/sshfs_mount/main.cpp'),
                 add_include('kestrovia/client/cli/client.h'))
            code, output = run(root)
            self.assertEqual(code, 0, output)


if __name__ == '__main__':
    unittest.main()
