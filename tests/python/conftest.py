"""Shared pytest fixtures: where the CMake build lives and how to run its programs."""
import os
import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
VECTORS = REPO.parent / "shared" / "vectors"


def build_dir() -> pathlib.Path:
    value = os.environ.get("MERVEL_BUILD_DIR")
    if not value:
        raise RuntimeError("MERVEL_BUILD_DIR must name the CMake build directory (scripts/test.sh sets it)")
    return pathlib.Path(value)


def find_program(relative: str) -> pathlib.Path:
    """A program of the build tree, e.g. 'cli/mervel' or 'tests/mervel_encode_tool'."""
    path = build_dir() / relative
    if not path.exists():
        raise RuntimeError(f"{path} is missing: build it first")
    return path


@pytest.fixture(scope="session")
def build():
    return build_dir()


def run(args, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([str(a) for a in args], capture_output=True, **kwargs)


@pytest.fixture(scope="session")
def mervel_exe() -> pathlib.Path:
    """The native `mervel` command of the build tree."""
    return find_program("cli/mervel")


def pytest_configure(config):
    config.addinivalue_line("markers", "leak: long repetitions that watch the process's memory (deselect with "
                                       "-m 'not leak' for a quick run)")
