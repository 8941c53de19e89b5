"""The layers of src/ look only down: base, dsp, model, io, python.

Read from the sources alone, so it needs no build.
"""
import fnmatch
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"

# Lowest layer first; a file belongs to the first pattern it matches.
LAYERS = [
    ("base", ["core/array.hpp", "core/parallel.*", "core/numeric.hpp", "core/interrupt.*", "core/errors.hpp"]),
    ("dsp", ["dsp/*"]),
    ("model", ["core/header*", "core/labels*", "core/scan*", "core/dataset*"]),
    ("io", ["io/*"]),
    ("python", ["python/*"]),
]
RANK = {name: i for i, (name, _) in enumerate(LAYERS)}

# The binding library is reached only from the bindings and from the header
# forms, which build Python dicts and call json.
NANOBIND_ALLOWED = ["python/*", "core/header_forms.*"]

LOCAL_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
NANOBIND_INCLUDE = re.compile(r"^\s*#\s*include\s*<nanobind/")


def layer_of(rel):
    for name, patterns in LAYERS:
        if any(fnmatch.fnmatchcase(rel, p) for p in patterns):
            return name
    return None


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".hpp", ".cpp", ".h"))


def rel(path):
    return path.relative_to(SRC).as_posix()


def resolve(path, target):
    for base in (SRC, path.parent):
        candidate = (base / target).resolve()
        if candidate.is_file() and SRC in candidate.parents:
            return rel(candidate)
    return None


def include_lines(path):
    for no, text in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        yield no, text


def test_sources_found():
    assert any(rel(p) == "core/array.hpp" for p in sources())


def test_every_source_has_a_layer():
    bad = [rel(p) for p in sources() if layer_of(rel(p)) is None]
    assert not bad, "files that belong to no layer (add them to LAYERS): " + ", ".join(bad)


def upward_includes():
    problems = []
    for path in sources():
        own = layer_of(rel(path))
        if own is None:
            continue
        for no, text in include_lines(path):
            m = LOCAL_INCLUDE.match(text)
            if not m:
                continue
            target = resolve(path, m.group(1))
            where = f"{rel(path)}:{no}: {text.strip()}"
            if target is None:
                problems.append(f"{where}  (not found under src/)")
                continue
            other = layer_of(target)
            if other is None:
                problems.append(f"{where}  ({target} belongs to no layer)")
            elif RANK[other] > RANK[own]:
                problems.append(f"{where}  ({own} includes {other})")
    return problems


def test_layers_include_only_downwards():
    problems = upward_includes()
    assert not problems, "includes that look upwards:\n" + "\n".join(problems)


def test_nanobind_only_in_bindings():
    problems = []
    for path in sources():
        r = rel(path)
        if any(fnmatch.fnmatchcase(r, p) for p in NANOBIND_ALLOWED):
            continue
        for no, text in include_lines(path):
            if NANOBIND_INCLUDE.match(text):
                problems.append(f"{r}:{no}: {text.strip()}")
    assert not problems, "nanobind outside the bindings:\n" + "\n".join(problems)
