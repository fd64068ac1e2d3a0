"""scripts/check_layers: passes on the tree as it is and names each wrong include or link
injected into a copy of it."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("TOLLGATE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SCRIPT = SOURCE / "scripts" / "check_layers"


def run(root):
    return subprocess.run(["/usr/bin/python3", str(SCRIPT), str(root)], capture_output=True,
                          text=True, timeout=120)


@pytest.fixture
def tree(tmp_path):
    shutil.copytree(SOURCE / "src", tmp_path / "src")
    return tmp_path


def add_line(path, line):
    text = path.read_text()
    path.write_text(line + "\n" + text)


def test_the_tree_keeps_its_layers():
    r = run(SOURCE)
    assert r.returncode == 0, r.stdout + r.stderr


# (file to change, line put at its top, what the report must say)
WRONG = [
    ("src/topology/link_map.h", '#include "stavik/link.h"',
     "src/topology/link_map.h:1: topology may not include stavik"),
    ("src/model/stores.h", '#include "netfilter/command.h"',
     "src/model/stores.h:1: model may not include netfilter"),
    ("src/base/log.cpp", '#include "agent/compose.h"',
     "src/base/log.cpp:1: base may not include agent"),
    ("src/stavik/link.cpp", '#include "topology/link_map.h"',
     "src/stavik/link.cpp:1: stavik may not include topology"),
    ("src/topology/CMakeLists.txt", "target_link_libraries(tollgate_topology PUBLIC tollgate_stavik)",
     "src/topology/CMakeLists.txt:1: topology may not link stavik"),
]


@pytest.mark.parametrize("path,line,report", WRONG, ids=[w[0] for w in WRONG])
def test_a_wrong_use_is_named(tree, path, line, report):
    add_line(tree / path, line)
    r = run(tree)
    assert r.returncode == 1
    assert report in r.stdout
    assert "1 layer fault(s)" in r.stdout


def test_allowed_uses_and_unknown_folders(tree):
    # web may build on proxy, agent on anything, and comments or other libraries' headers are
    # not uses of a folder.
    for folder in ("proxy", "web"):
        (tree / "src" / folder).mkdir(exist_ok=True)
    (tree / "src/proxy/relay.h").write_text('#include "model/stores.h"\n')
    (tree / "src/web/front.h").write_text('#include "proxy/relay.h"\n#include "gtest/gtest.h"\n')
    add_line(tree / "src/agent/compose.h", '#include "web/front.h"')
    add_line(tree / "src/topology/link_map.h", '// #include "stavik/link.h" was here once')
    assert run(tree).returncode == 0

    # A new folder has to be given its place in the order first.
    (tree / "src/extra").mkdir()
    r = run(tree)
    assert r.returncode == 1
    assert "src/extra: folder not in the layer order" in r.stdout
