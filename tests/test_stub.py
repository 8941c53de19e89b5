"""The type stub generated beside the module against the committed reference,
so that every change of a public signature or docstring shows in review.
Regenerate the reference with scripts/update-stub-ref.sh."""

import difflib
import pathlib

import pytest

import _duroviz as dv

REFERENCE = pathlib.Path(__file__).with_name("_duroviz.pyi.ref")


@pytest.mark.skip_sanitized(reason="the sanitizer build generates no stub")
def test_stub_matches_reference():
    stub = pathlib.Path(dv.__file__).with_name("_duroviz.pyi")
    assert stub.is_file(), f"no stub beside the loaded module: {stub}"
    got = stub.read_text(encoding="utf-8").splitlines(keepends=True)
    want = REFERENCE.read_text(encoding="utf-8").splitlines(keepends=True)
    if got != want:
        diff = "".join(difflib.unified_diff(want, got, str(REFERENCE.name), str(stub), n=2))
        pytest.fail("the generated stub differs from the reference (scripts/update-stub-ref.sh updates it):\n"
                    + diff[:20000])
