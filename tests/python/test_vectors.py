"""The test data of tests/vectors: every set has its README (source and licence) and a SHA256SUMS
that lists exactly the files beside it, each with the right digest."""
import hashlib

import pytest

from conftest import VECTORS

SETS = sorted(path.name for path in VECTORS.iterdir() if path.is_dir())


def test_the_sets_the_tests_read_are_there():
    assert {"cbor-appendix-a", "cddl", "cose-sign1", "jsontestsuite", "pem-keys", "rfc6979", "suit-examples"} <= set(SETS)


@pytest.mark.parametrize("name", SETS)
def test_set_is_described_and_matches_its_sums(name):
    folder = VECTORS / name
    readme = (folder / "README.md").read_text()
    assert "Source" in readme or "source" in readme
    assert "Licence" in readme
    listed = {}
    for line in (folder / "SHA256SUMS").read_text().splitlines():
        digest, file = line[:64], line[66:]
        assert line[64:66] in ("  ", " *"), line
        listed[file] = digest
    present = {path.relative_to(folder).as_posix() for path in folder.rglob("*") if path.is_file()}
    assert present - {"README.md", "SHA256SUMS"} == set(listed)
    damaged = [file for file, digest in listed.items()
               if hashlib.sha256((folder / file).read_bytes()).hexdigest() != digest]
    assert damaged == []
