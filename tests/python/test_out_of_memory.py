"""Running out of memory ends the call with an error, not the process: a template whose output needs
more memory than the address-space limit allows (set with RLIMIT_AS in a child process) raises
MemoryError in the module, which goes on working, and makes the command line say "error: out of
memory" and exit with 1. The fault-injection walk (tests/fault) fails every allocation in turn; this
is the same failure coming from the system."""
import os
import resource
import subprocess
import sys
import textwrap

import pytest

from conftest import find_program

# The sanitizer runtime reserves terabytes of address space: a limit on it cannot be set there.
pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="RLIMIT_AS cannot be used under the address sanitizer")

# About 60 MB of output, under the template engine's 64 MiB limit.
BIG_TEMPLATE = '{% for c in "x" * 1000000 %}{{ "x" * 59 }}\n{% endfor %}'
# Room for the output's growth over the process's size when the limit is set; less than it needs.
HEADROOM = 48 << 20
COMMAND_SIZE = 64 << 20


MODULE_CHILD = textwrap.dedent("""
    import resource, sys
    import _mervel
    template, headroom = sys.argv[1], int(sys.argv[2])
    size = [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:")][0]
    resource.setrlimit(resource.RLIMIT_AS, (size + headroom, resource.RLIM_INFINITY))
    try:
        _mervel.render_template(template)
        print("rendered")
    except MemoryError:
        print("MemoryError")
    # Still working: a small render and an encoding succeed.
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(_mervel.encode_manifest('{"version": 1, "sequence-number": 1, "suit-common": '
                                  '{"suit-components": [["00"]], "suit-shared-sequence": []}}').hex())
""")


def test_module_raises_memory_error_and_goes_on(tmp_path):
    template = tmp_path / "big.j2"
    template.write_text(BIG_TEMPLATE)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run([sys.executable, "-c", MODULE_CHILD, str(template), str(HEADROOM)],
                            capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines == ["MemoryError", "50a3010102010349a20281814100044180"], result.stdout + result.stderr


def test_command_line_reports_out_of_memory(tmp_path):
    template = tmp_path / "big.j2"
    template.write_text(BIG_TEMPLATE)
    # The command starts in far less than COMMAND_SIZE; its output needs far more than the headroom.
    result = subprocess.run(
        [str(find_program("cli/mervel")), "--template", str(template), "--render-only"], capture_output=True,
        timeout=120, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (COMMAND_SIZE + HEADROOM,) * 2))
    assert result.returncode == 1, result.stderr
    assert result.stderr.decode().splitlines()[-1] == "error: out of memory"
    assert result.stdout == b""
