"""The type stubs generated beside the module (the stub package _duroviz/,
one file for the module and one for each submodule) against the committed
reference, so that every change of a public signature or docstring shows in
review. Regenerate the reference with scripts/update-stub-ref.sh."""

import difflib
import pathlib

import pytest

import _duroviz as dv

REFERENCE = pathlib.Path(__file__).with_name("stubs.ref")
STUBS = ["__init__.pyi", "preprocessing.pyi", "utils.pyi", "io.pyi"]


def test_the_stub_package_does_not_hide_the_extension():
    assert pathlib.Path(dv.__file__).suffix == ".so"
    assert callable(dv.preprocessing.lp) and callable(dv.io.read_h5sam)


@pytest.mark.skip_sanitized(reason="the sanitizer build generates no stub")
@pytest.mark.parametrize("name", STUBS)
def test_stub_matches_reference(name):
    stub = pathlib.Path(dv.__file__).with_name("_duroviz") / name
    assert stub.is_file(), f"no stub beside the loaded module: {stub}"
    ref = REFERENCE / name
    got = stub.read_text(encoding="utf-8").splitlines(keepends=True)
    want = ref.read_text(encoding="utf-8").splitlines(keepends=True)
    if got != want:
        diff = "".join(difflib.unified_diff(want, got, str(ref), str(stub), n=2))
        pytest.fail("the generated stub differs from the reference (scripts/update-stub-ref.sh updates it):\n"
                    + diff[:20000])
