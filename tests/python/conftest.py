"""Shared pytest fixtures: where the CMake build lives and how to run its programs."""
import fnmatch
import hashlib
import os
import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
VECTORS = REPO / "tests" / "vectors"


def _sums(set_name: str) -> dict:
    """The SHA256SUMS of one set of tests/vectors: path inside the set -> hex digest."""
    listing = VECTORS / set_name / "SHA256SUMS"
    if not listing.is_file():
        pytest.fail(f"test vector {listing.relative_to(REPO)}: missing", pytrace=False)
    sums = {}
    for line in listing.read_text().splitlines():
        sums[line[66:]] = line[:64]
    return sums


def vector(path) -> pathlib.Path:
    """A file of tests/vectors (a path below VECTORS), checked against its set's SHA256SUMS: a missing,
    damaged or unlisted file fails the test that asks for it, naming the file."""
    relative = pathlib.Path(path).resolve().relative_to(VECTORS.resolve())
    set_name, inside = relative.parts[0], pathlib.PurePosixPath(*relative.parts[1:]).as_posix()
    shown = f"tests/vectors/{relative.as_posix()}"
    expected = _sums(set_name).get(inside)
    if expected is None:
        pytest.fail(f"test vector {shown}: not listed in {set_name}/SHA256SUMS", pytrace=False)
    full = VECTORS / relative
    if not full.is_file():
        pytest.fail(f"test vector {shown}: missing", pytrace=False)
    if hashlib.sha256(full.read_bytes()).hexdigest() != expected:
        pytest.fail(f"test vector {shown}: damaged (its SHA-256 differs from {set_name}/SHA256SUMS)", pytrace=False)
    return full


def vectors_matching(folder, pattern: str) -> list:
    """The files of a vectors folder whose path relative to it matches `pattern`, as SHA256SUMS lists
    them (sorted), each checked: a test walks what the set should hold, not what happens to be there."""
    relative = pathlib.Path(folder).resolve().relative_to(VECTORS.resolve())
    set_name = relative.parts[0]
    prefix = pathlib.PurePosixPath(*relative.parts[1:]).as_posix() if len(relative.parts) > 1 else ""
    prefix = prefix + "/" if prefix else ""
    names = sorted(name[len(prefix):] for name in _sums(set_name) if name.startswith(prefix))
    found = [vector(pathlib.Path(folder) / name) for name in names if fnmatch.fnmatchcase(name, pattern)]
    if not found:
        pytest.fail(f"no test vector tests/vectors/{relative.as_posix()}/{pattern} is listed", pytrace=False)
    return found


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


@pytest.fixture(scope="module")
def engine():
    """Our template engine as one process per test module (tests/jinja_batch_tool), fed many renders."""
    from jinja_generator import Engine
    engine = Engine(find_program("tests/jinja_batch_tool"))
    yield engine
    engine.close()


def pytest_configure(config):
    config.addinivalue_line("markers", "leak: long repetitions that watch the process's memory (deselect with "
                                       "-m 'not leak' for a quick run)")
