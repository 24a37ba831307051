# SPDX-License-Identifier: MIT
"""The package as installed from the wheel: where it loads from, its
version, license, typing and documentation, the examples, the override of
the library directory, the declarations against the export list, and the
refusal of a wheel built without the libraries."""

from __future__ import annotations

import importlib
import importlib.metadata
import inspect
import os
import pkgutil
import re
import shutil
import subprocess
import sys
from typing import Any, List, Tuple

import pytest

import olmix
from olmix import raw

from conftest import EXPORT_LIST, SOURCE_ROOT, Venv, project_version

EXAMPLES = os.path.join(SOURCE_ROOT, "examples", "python")


def test_imported_from_the_wheel_with_its_own_libraries(venv: Venv) -> None:
    package = os.path.dirname(os.path.realpath(olmix.__file__))
    assert package == os.path.realpath(os.path.join(venv.site_packages, "olmix"))
    for library, name in ((raw.library, "libolmix.so"), (raw.link_library, "libolmixlink.so")):
        assert os.path.realpath(library._name) == os.path.join(package, "native.libs", name)
    assert os.path.isfile(os.path.join(package, "py.typed"))


def test_every_module_that_the_module_finder_lists_imports() -> None:
    listed = [module.name for module in pkgutil.walk_packages(olmix.__path__, "olmix.")]
    assert {"olmix.controller", "olmix.raw"} <= set(listed)
    for name in listed:  # a library taken for a module fails here
        importlib.import_module(name)


def test_the_wheel_carries_the_license() -> None:
    distribution = importlib.metadata.distribution("olmix")
    assert distribution.metadata.get_all("License-File") == ["LICENSE"]
    with open(os.path.join(SOURCE_ROOT, "LICENSE"), encoding="utf-8") as license_text:
        assert distribution.read_text("LICENSE") == license_text.read()


def test_the_installed_package_and_a_host_script_pass_mypy_strict(venv: Venv) -> None:
    # The package as installed holds _version.py, which the source tree has not.
    assert os.path.isfile(os.path.join(venv.site_packages, "olmix", "_version.py"))
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host_script_types.py")
    for arguments, directory in ((["-p", "olmix"], venv.site_packages), ([script], venv.root)):
        result = subprocess.run(["mypy", "--strict", "--no-incremental", "--python-executable", venv.python,
                                 *arguments], cwd=directory, env=venv.clean_env(), capture_output=True, text=True)
        assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("only", [[], ["--wheel"]], ids=["sdist and wheel", "wheel"])
def test_a_build_without_the_libraries_stops_at_once_naming_the_script(tmp_path: Any, only: List[str]) -> None:
    source = tmp_path / "python"  # beside a CMakeLists.txt, as in the tree
    shutil.copytree(os.path.join(SOURCE_ROOT, "python"), source,
                    ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info", "build"))
    shutil.copy(os.path.join(SOURCE_ROOT, "CMakeLists.txt"), tmp_path)
    dist = tmp_path / "dist"
    command = [sys.executable, "-m", "build", "--no-isolation", *only, "--outdir", str(dist), str(source)]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert result.returncode != 0 and "scripts/build-wheels.sh" in result.stderr + result.stdout
    written = list(dist.glob("*")) + list(source.glob("*.egg-info")) + list(source.glob("build"))
    assert not written, written


def test_version_is_the_project_version() -> None:
    assert olmix.__version__ == project_version()
    assert raw.version() == project_version(), "OLMIX_Version of the wheel's libolmix"


def public_callables() -> List[Tuple[str, Any]]:
    found = [(name, getattr(olmix, name)) for name in olmix.__all__
             if inspect.isfunction(getattr(olmix, name))]
    for cls in (olmix.Controller, olmix.Link):
        for name, member in vars(cls).items():
            if inspect.isfunction(member) and (not name.startswith("_") or name == "__init__"):
                found.append(("%s.%s" % (cls.__name__, name), member))
    return found


def test_every_public_function_is_documented_and_annotated() -> None:
    callables = public_callables()
    assert {"Controller.spindle", "Link.close", "log_to_logging"} <= {name for name, _ in callables}
    for name, function in callables:
        assert (function.__doc__ or "").strip(), "%s has no docstring" % name
        signature = inspect.signature(function)
        missing = [p for p, parameter in signature.parameters.items()
                   if p != "self" and parameter.annotation is inspect.Parameter.empty]
        assert not missing and signature.return_annotation is not inspect.Signature.empty, name


def run_example(venv: Venv, script: str, *arguments: str) -> str:
    """Runs an example with the venv's Python, from a directory outside the
    source tree and with no olmix variable set."""
    result = subprocess.run([venv.python, os.path.join(EXAMPLES, script), *arguments], cwd=venv.root,
                            env=venv.clean_env(), capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_status_example_prints_the_simulated_controller(venv: Venv) -> None:
    output = run_example(venv, "read_status.py")
    assert output.splitlines()[0] == "Controller      OLMIXSIM"
    assert re.search(r"^  X +10000 +10000$", output, re.M)
    assert "Spindle         S 12000  N " in output and "Current block   N10 G00" in output


def test_three_threads_example_reads_each_controller(venv: Venv, sim_server: Any) -> None:
    server = sim_server("--controllers", "3")  # three distinct controllers
    lines = run_example(venv, "read_three_controllers.py", *server.addresses).splitlines()
    assert len(lines) == 9
    for number, address in enumerate(server.addresses):
        name = "OLMIXSIM" if number == 0 else "OLMIX%03d" % number
        e_value = number << 20 | 1 << 16 | 2 if number else 0  # E 1/2, never written
        mine = [line for line in lines if line.startswith(address + " ")]
        assert mine == ["%s  name %s  spindle S %d  E1/2 %d" % (address, name, 12000 + 10 * number, e_value)] * 3


def test_library_directory_override(venv: Venv, tmp_path: Any) -> None:
    probe = "import olmix, os; print(os.path.realpath(olmix.raw.library._name))"
    empty = tmp_path / "empty"
    empty.mkdir()
    env = dict(venv.clean_env(), OLMIX_LIBRARY_DIR=str(empty))
    failed = subprocess.run([venv.python, "-c", probe], cwd=venv.root, env=env, capture_output=True, text=True)
    assert failed.returncode != 0 and "OLMIX_LIBRARY_DIR=%s" % empty in failed.stderr
    own = tmp_path / "own"
    own.mkdir()
    for library in (raw.library._name, raw.link_library._name):
        shutil.copy(library, own)
    env["OLMIX_LIBRARY_DIR"] = str(own)
    loaded = subprocess.run([venv.python, "-c", probe], cwd=venv.root, env=env, capture_output=True, text=True)
    assert loaded.returncode == 0, loaded.stderr
    assert loaded.stdout.strip() == str(own / "libolmix.so")


def def_exports() -> List[Tuple[str, int]]:
    listed = []
    with open(EXPORT_LIST, encoding="utf-8") as definition:
        for line in definition:
            match = re.match(r"\s+(\S+)\s+@(\d+)", line)
            if match:
                listed.append((match.group(1), int(match.group(2))))
    return listed


def test_every_export_of_the_list_is_declared_at_its_ordinal_and_loaded() -> None:
    declared = {ordinal: name for name, ordinal, _, _ in raw.EXPORTS}
    listed = def_exports()
    assert len(listed) >= raw.CLASSIC_EXPORT_COUNT
    for export, ordinal in listed:
        function = re.sub(r"^_(.*)@\d+$", r"\1", export)
        assert declared.get(ordinal) == function, "ordinal %d: olmix.def %s, olmix.raw %s" % (
            ordinal, export, declared.get(ordinal))
        assert raw.has(function), "the wheel's libolmix lacks %s" % export
    for name, _, argtypes in raw.OPERATIONS:
        function = raw.functions[name]
        assert function.restype is raw.StatusWord and function.argtypes[0] is raw.LinkHandle, name
        assert tuple(function.argtypes[1:]) == argtypes, name


def test_controllers_use_sessions_when_the_library_has_them() -> None:
    listed = {name for name, _ in def_exports()}
    with olmix.Link("sim") as controller:
        assert controller.uses_session == ("OLMIX_SessionInit" in listed)
