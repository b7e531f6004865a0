"""The output file survives a killed run: `mervel -o DIR` writing a large envelope over an existing
one is killed with SIGKILL at random moments and the moment its temporary file appears; the target
then holds the old or the new envelope, whole, and the next successful run leaves no temporary file
behind."""
import json
import os
import random
import signal
import subprocess
import time

import pytest

from conftest import find_program

TARGET = "manifest.cbor"


def large_description(sequence_number: int) -> str:
    """A description whose envelope is a few megabytes: many fetches with long URIs."""
    fetches = []
    for i in range(3000):
        fetches.append({"suit-directive-override-parameters": {
            "uri": f"https://firmware.example.com/{sequence_number}/{i}/" + "x" * 1000}})
        fetches.append({"suit-directive-fetch": 2})
    return json.dumps({
        "version": 1,
        "sequence-number": sequence_number,
        "suit-common": {"suit-components": [["00"]], "suit-shared-sequence": []},
        "sequence": {"payload-fetch": fetches},
    })


def start(source, out_dir):
    return subprocess.Popen([str(find_program("cli/mervel")), str(source), "-o", str(out_dir)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def written(source, out_dir) -> bytes:
    process = start(source, out_dir)
    _, errors = process.communicate(timeout=120)
    assert process.returncode == 0, errors.decode()
    return (out_dir / TARGET).read_bytes()


def temporaries(out_dir):
    return [name for name in os.listdir(out_dir) if name != TARGET]


@pytest.fixture(scope="module")
def envelopes(tmp_path_factory):
    """The old and the new envelope, and the source of the new one."""
    base = tmp_path_factory.mktemp("crash")
    (base / "old").mkdir()
    (base / "new").mkdir()
    old_source = base / "old" / "manifest.json"
    new_source = base / "new" / "manifest.json"
    old_source.write_text(large_description(1))
    new_source.write_text(large_description(2))
    old = written(old_source, base / "old-out")
    started = time.monotonic()
    new = written(new_source, base / "new-out")
    duration = time.monotonic() - started
    assert len(new) > 3_000_000 and old != new
    return old, new, new_source, duration


def check_target(out_dir, old, new):
    content = (out_dir / TARGET).read_bytes()
    assert content in (old, new), f"the target holds {len(content)} bytes, neither envelope whole"
    return content == new


def test_killed_runs_leave_the_old_or_the_new_envelope_whole(envelopes, tmp_path):
    old, new, source, duration = envelopes
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    (out_dir / TARGET).write_bytes(old)
    random_generator = random.Random(20)
    outcomes = {"old": 0, "new": 0}
    left_behind = 0

    # Killed at random moments over the whole run (and a little after).
    for _ in range(25):
        process = start(source, out_dir)
        time.sleep(random_generator.uniform(0, duration * 1.2))
        process.send_signal(signal.SIGKILL)
        process.communicate(timeout=60)
        outcomes["new" if check_target(out_dir, old, new) else "old"] += 1
        left_behind += len(temporaries(out_dir))
        (out_dir / TARGET).write_bytes(old)

    # Killed while the temporary file is being written: it is seen in the directory, then the kill.
    caught = 0
    for _ in range(40):
        process = start(source, out_dir)
        while process.poll() is None and not temporaries(out_dir):
            pass
        process.send_signal(signal.SIGKILL)
        process.communicate(timeout=60)
        check_target(out_dir, old, new)
        if temporaries(out_dir):
            caught += 1
            left_behind += 1
        (out_dir / TARGET).write_bytes(old)
        if caught >= 5:
            break
    assert caught > 0, "no kill landed while the temporary file was being written"
    assert outcomes["old"] > 0

    # The next successful run writes the new envelope and takes away what the killed runs left.
    assert left_behind > 0
    process = start(source, out_dir)
    _, errors = process.communicate(timeout=120)
    assert process.returncode == 0, errors.decode()
    assert (out_dir / TARGET).read_bytes() == new
    assert temporaries(out_dir) == []


def test_a_running_write_keeps_its_temporary_file(envelopes, tmp_path):
    """Taking away what killed runs left must not take the file of a run still writing: a temporary
    file that its owner holds locked stays, and the owner's rename succeeds."""
    import fcntl
    old, new, source, _ = envelopes
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    (out_dir / TARGET).write_bytes(old)
    held = out_dir / f".{TARGET}.0123456789.tmp"
    stale = out_dir / f".{TARGET}.abcdefghij.tmp"
    held.write_bytes(b"in use")
    stale.write_bytes(b"left by a killed run")
    with open(held, "rb") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        process = start(source, out_dir)
        _, errors = process.communicate(timeout=120)
        assert process.returncode == 0, errors.decode()
        assert sorted(os.listdir(out_dir)) == sorted([TARGET, held.name])
    assert (out_dir / TARGET).read_bytes() == new
