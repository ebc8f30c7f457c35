"""The layering check the build runs before compiling: scripts/include-graph --check --layers."""
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "include-graph")

LAYERS = """\
common:
ardentis/log: common
ardentis/store: ardentis/log common
ardentis/api: ardentis/store
"""


def tree(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def check(root, layers=LAYERS):
    (root / "layers.txt").write_text(layers)
    stamp = root / "stamp"
    r = subprocess.run([sys.executable, SCRIPT, "--check", "--layers", str(root / "layers.txt"),
                        "--stamp", str(stamp), str(root)], capture_output=True, text=True)
    return r.returncode, r.stderr, stamp.exists()


BASE = {
    "common/text.h": "#pragma once\n",
    "ardentis/log/logger.h": '#include "common/text.h"\n',
    "ardentis/store/store.cpp": '#include "ardentis/log/logger.h"\n#include "common/text.h"\n',
    "ardentis/api/http.h": "#pragma once\n",
    "ardentis/api/server.cpp": '#include "ardentis/api/http.h"\n#include "ardentis/store/store.cpp"\n',
}


def test_includes_down_the_layers_pass_and_leave_the_stamp(tmp_path):
    tree(tmp_path, BASE)
    # The api uses common only through the store and the log: what is below counts too.
    tree(tmp_path, {"ardentis/api/use.cpp": '#include "common/text.h"\n'})
    assert check(tmp_path) == (0, "", True)


@pytest.mark.parametrize("files, layers, finding", [
    # An upward include, named by file and line.
    ({"ardentis/store/bad.cpp": '#include "common/text.h"\n#include "ardentis/api/http.h"\n'},
     LAYERS,
     'ardentis/store/bad.cpp:2: includes "ardentis/api/http.h" of ardentis/api, which is not '
     "below ardentis/store (ardentis/store may use ardentis/log, common)"),
    # A folder the build does not declare.
    ({"ardentis/extra/x.cpp": '#include "common/text.h"\n'}, LAYERS,
     "ardentis/extra: a folder without a library of its own"),
    # Declarations that go round in a circle.
    ({}, LAYERS + "ardentis/log: ardentis/api\n",
     "the declared libraries form a cycle: ardentis/api, ardentis/log, ardentis/store"),
])
def test_findings_fail_the_check(tmp_path, files, layers, finding):
    tree(tmp_path, {**BASE, **files})
    code, err, stamped = check(tmp_path, layers)
    assert code == 1
    assert finding in err.splitlines()
    assert not stamped


def test_the_tree_itself_has_no_cycle():
    out = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True, check=True)
    assert "cycles: none" in out.stdout
