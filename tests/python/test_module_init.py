"""The installed extension module `_mervel` and the `mervel` package: attributes, exception classes,
function descriptors, re-import, `python -m mervel` and the type stubs."""
import importlib
import inspect
import subprocess
import sys
import textwrap

import pytest

import _mervel
import mervel

NAMES = ["__version__", "MervelError", "ManifestError", "TemplateError", "SigningError",
         "encode_manifest", "build_envelope", "render_template", "run_cli"]

CLASSES = [
    ("MervelError", Exception, "Base class for all mervel errors."),
    ("ManifestError", _mervel.MervelError,
     "The manifest JSON is malformed or uses unsupported members, commands, or parameters."),
    ("TemplateError", _mervel.MervelError, "A template or its variables couldn't be read or rendered."),
    ("SigningError", _mervel.MervelError, "The signing key couldn't be loaded or the envelope couldn't be signed."),
]

FUNCTIONS = [
    ("encode_manifest", "(manifest_json)", "Encodes a JSON manifest as a bstr-wrapped `SUIT_Manifest`."),
    ("build_envelope", "(manifest_json, key_pem=None, key_path=None)",
     "Encodes a JSON manifest as a tag-107 `SUIT_Envelope`, signed when a key is given."),
    ("render_template", "(template_path, variables_json=None, vars_file=None)",
     "Renders a Jinja2-syntax template into manifest JSON from a JSON object of variables and/or a\n"
     "JSON vars file; `variables_json` wins on key collisions."),
    ("run_cli", "(argv)", "Runs the `mervel` command-line interface in-process and returns its exit code."),
]


def test_module_attributes_in_order():
    assert _mervel.__version__ == "0.2.1"
    assert _mervel.__all__ == NAMES
    assert _mervel.__name__ == "_mervel"
    assert _mervel.__doc__ == ""
    public = [name for name in vars(_mervel) if not name.startswith("__") or name == "__version__"]
    assert public == NAMES  # nothing else is added, and in this order


def test_package_reexports_the_module():
    assert mervel.__all__ == _mervel.__all__
    for name in NAMES:
        assert getattr(mervel, name) is getattr(_mervel, name)
    assert mervel.__doc__


@pytest.mark.parametrize("name, base, doc", CLASSES)
def test_exception_classes(name, base, doc):
    cls = getattr(_mervel, name)
    assert cls.__module__ == "mervel"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__doc__ == doc
    assert cls.__bases__ == (base,)
    assert issubclass(cls, Exception)
    assert set(vars(cls)) <= {"__module__", "__doc__", "__weakref__", "__dict__"}
    error = cls("the message")
    assert error.args == ("the message",) and str(error) == "the message"
    with pytest.raises(_mervel.MervelError):
        raise error


@pytest.mark.parametrize("name, signature, doc", FUNCTIONS)
def test_function_descriptors(name, signature, doc):
    function = getattr(_mervel, name)
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__name__ == name
    assert function.__module__ == "_mervel"
    assert function.__self__ is _mervel
    assert str(inspect.signature(function)) == signature
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc
    parameters = list(inspect.signature(function).parameters.values())
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    assert parameters[0].default is inspect.Parameter.empty
    assert all(p.default is None for p in parameters[1:])


def test_reimport_keeps_the_class_objects():
    before = {name: getattr(_mervel, name) for name in NAMES[1:5]}
    old_module = sys.modules.pop("_mervel")
    try:
        fresh = importlib.import_module("_mervel")
        assert fresh is not old_module
        assert fresh.__all__ == NAMES
        for name, cls in before.items():
            assert getattr(fresh, name) is cls
        assert fresh.encode_manifest.__self__ is fresh
        # An exception raised through the new module is caught by the old class.
        with pytest.raises(before["ManifestError"]):
            fresh.encode_manifest("{}")
    finally:
        sys.modules["_mervel"] = old_module


def test_first_use_by_many_threads_gives_one_class():
    # A fresh interpreter: 8 threads race to raise their first exceptions, before any import of
    # the package finished in the main thread; every thread must see the same class objects.
    code = textwrap.dedent("""
        import sys, threading
        barrier = threading.Barrier(8)
        seen = []
        def work():
            barrier.wait()
            import _mervel
            try:
                _mervel.build_envelope("{}", key_pem="not a key")
            except _mervel.MervelError as error:
                seen.append((type(error), _mervel.MervelError, _mervel.SigningError))
        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert len(seen) == 8 and len(set(seen)) == 1, seen
        print("ok")
        """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_python_dash_m_runs_the_command_line():
    result = subprocess.run([sys.executable, "-m", "mervel", "--version"], capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"mervel 0.2.1\n"
    result = subprocess.run([sys.executable, "-m", "mervel"], capture_output=True, timeout=60)
    assert result.returncode == 2
    assert b"no manifest source given: pass a JSON_PATH or --template <PATH>" in result.stderr


def test_type_stubs_accepted_by_mypy(tmp_path):
    mypy = pytest.importorskip("mypy.api")
    good = tmp_path / "good.py"
    good.write_text(textwrap.dedent("""
        import pathlib
        import _mervel
        import mervel
        data: bytes = mervel.encode_manifest("{}")
        envelope: bytes = _mervel.build_envelope("{}", key_pem=None, key_path=pathlib.Path("k.pem"))
        text: str = mervel.render_template(pathlib.Path("t.j2"), variables_json="{}", vars_file="v.json")
        code: int = mervel.run_cli(["mervel", pathlib.Path("m.json")])
        version: str = mervel.__version__
        try:
            pass
        except mervel.ManifestError as error:
            base: mervel.MervelError = error
        """))
    stdout, stderr, status = mypy.run(["--strict", "--no-incremental", "--cache-dir", str(tmp_path / "c"), str(good)])
    assert status == 0, stdout + stderr
    bad = tmp_path / "bad.py"
    bad.write_text(textwrap.dedent("""
        import _mervel
        import mervel
        mervel.encode_manifest(b"{}")
        text: str = _mervel.build_envelope("{}")
        mervel.run_cli([b"mervel"])
        """))
    stdout, stderr, status = mypy.run(["--strict", "--no-incremental", "--cache-dir", str(tmp_path / "c"), str(bad)])
    assert status == 1
    assert stdout.count("error:") == 3, stdout
