"""The one write path that every writer shares (SAMScan.to_h5sam,
io.write_h5sam, SAMDataset.save, the converter): an output that is one of
the converter's inputs, targets in directories that take no new file, the
sync before the new file replaces the target, Ctrl-C and kill -9 part way."""

import contextlib
import errno
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

import _duroviz as dv
from conftest import SANITIZED, build_cube

ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
OPS = {"scan": "write_h5sam", "save": "write_h5samd", "convert": "convert_h5sam_to_h5samd"}
EXT = {"scan": ".h5sam", "save": ".h5samd", "convert": ".h5samd"}


def shared_dir(mode=0o755):
    """A directory outside pytest's private one, so that a child that drops
    to nobody reaches it."""
    d = tempfile.mkdtemp(prefix="duroviz-write-")
    os.chmod(d, mode)
    return d


def scan_inputs(directory, n, rows, seed=0):
    paths = []
    for i in range(n):
        p = os.path.join(directory, f"in{i}.h5sam")
        build_cube(rows, 1, 1000, labels="none", seed=seed + i)[0].to_h5sam(p)
        os.chmod(p, 0o644)
        paths.append(p)
    return paths


def old_target(path):
    """An existing target anyone may write, and its bytes."""
    scan = build_cube(2, 3, 50, seed=99)[0]
    if path.endswith(".h5sam"):
        scan.to_h5sam(path)
    else:
        dv.SAMDataset([scan]).save(path)
    os.chmod(path, 0o666)
    with open(path, "rb") as f:
        return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# One write in a child. argv: mode, target, rows, drop (1: become nobody),
# file-size limit (0: none), inputs of the converter; UMASK in the
# environment (octal) sets its umask. It prints "ready" just before the
# write, then "written", "interrupted" or "error: <text>". SIGUSR1 pauses
# it where the write next looks for signals (between batches): it prints
# "paused" and goes on once a line arrives on its standard input.
WRITER = r"""
import os, resource, signal, sys, numpy as np, _duroviz as dv
mode, target, rows, drop, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1", int(sys.argv[5])
inputs = sys.argv[6:]
def pause(signum, frame):
    print("paused", flush=True)
    sys.stdin.readline()
signal.signal(signal.SIGUSR1, pause)
if "UMASK" in os.environ:
    os.umask(int(os.environ["UMASK"], 8))
if mode != "convert":
    data = np.random.default_rng(7).integers(-128, 128, size=(rows, 1000), dtype=np.int8)
    scan = dv.SAMScan.from_data(data, dv.SAMHeader(rows, 1, 1000, 1.0, 0, 1.0))
    ds = dv.SAMDataset([scan], unsupervised=True) if mode == "save" else None
if drop:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
if limit:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
print("ready", flush=True)
try:
    if mode == "scan":
        scan.to_h5sam(target)
    elif mode == "save":
        ds.save(target)
    else:
        dv.io.convert_h5sam_to_h5samd(inputs, target)
    print("written")
except KeyboardInterrupt:
    print("interrupted")
except (RuntimeError, ValueError) as e:
    print("error:", e)
"""


def start_writer(mode, target, rows, inputs=(), drop=False, limit=0, env=None, prefix=()):
    # The library's error reports go to a file: a pipe that nobody reads
    # could fill and stop the child.
    err = tempfile.TemporaryFile(mode="w+")
    p = subprocess.Popen(list(prefix) + [sys.executable, "-c", WRITER, mode, target, str(rows), "1" if drop else "0",
                                         str(limit)] + list(inputs),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True,
                         env=env or dict(os.environ))
    p.err_file = err
    assert p.stdout.readline().strip() == "ready"
    return p


def finish_writer(p, timeout=300):
    """(return code, rest of the child's output, its error output)."""
    p.stdin.close()
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        pytest.fail(f"the write did not end within {timeout} s")
    out = p.stdout.read()  # through the buffer that readline() may have filled
    p.stdout.close()
    p.err_file.seek(0)
    err = p.err_file.read()
    p.err_file.close()
    return p.returncode, out.strip(), err


def run_writer(*args, **kwargs):
    code, out, err = finish_writer(start_writer(*args, **kwargs))
    assert code == 0, err[-3000:]
    return out


def unnamed_file_open(pid, directory):
    """Whether the process holds an unnamed (O_TMPFILE) file of `directory`
    open: /proc shows it as <directory>/#<inode> (deleted)."""
    fds = f"/proc/{pid}/fd"
    try:
        names = os.listdir(fds)
    except OSError:
        return False
    for fd in names:
        try:
            link = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue
        if link.startswith(directory.rstrip("/") + "/#") and link.endswith(" (deleted)"):
            return True
    return False


def unnamed_files_supported(directory):
    try:
        fd = os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600)
    except OSError:
        return False
    os.close(fd)
    return True


def wait_until_writing(p, directory, timeout=120):
    """Until the child writes its temporary in `directory`: an unnamed one,
    or a named one where the file system cannot make the former."""
    unnamed = unnamed_files_supported(directory)
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if unnamed_file_open(p.pid, directory) if unnamed else \
                any(n.endswith(".tmp") for n in os.listdir(directory)):
            return
        if p.poll() is not None:
            pytest.fail("the write ended before its temporary was seen: " + repr(finish_writer(p)))
        time.sleep(0.001)
    pytest.fail("no temporary was seen")


# Rows of the writes that take long enough to be stopped part way.
BIG_ROWS = {"scan": 150000, "save": 40000, "convert": 12000}
SMALL_ROWS = 6


# --- 1. an output that is one of the converter's inputs ---------------------------------------------------

def _symlink(inp, out):
    os.symlink(os.path.basename(inp), out)
    return out


def _hardlink(inp, out):
    os.link(inp, out)
    return out


def _dotdot(inp, out):
    os.symlink(inp, out)
    return os.path.join(os.path.dirname(out), "..", os.path.basename(os.path.dirname(out)), os.path.basename(out))


def _link_to_link(inp, out):
    mid = out[:-len(".h5samd")] + ".mid.h5samd"
    os.symlink(os.path.basename(inp), mid)
    os.symlink(os.path.basename(mid), out)
    return out


def _convert(inputs, out):
    dv.io.convert_h5sam_to_h5samd(inputs, out)


def _convert_from_paths(inputs, out):
    dv.SAMDataset.convert_from_paths(inputs, out)


@pytest.mark.parametrize("entry", [_convert, _convert_from_paths], ids=["io", "convert_from_paths"])
@pytest.mark.parametrize("make", [_symlink, _hardlink, _dotdot, _link_to_link],
                         ids=["symlink", "hardlink", "through_dotdot", "link_to_link"])
@pytest.mark.parametrize("which", [0, 2])
def test_output_that_is_an_input_is_refused(tmp_path, entry, make, which):
    # The output named the first (or last) input through a link: the
    # conversion replaced the acquisition with the dataset.
    d = tmp_path / "d"
    d.mkdir()
    inputs = scan_inputs(str(d), 3, 6)
    before = {p: read_bytes(p) for p in inputs}
    names = sorted(os.listdir(d))
    out = make(inputs[which], str(d / "latest.h5samd"))
    names_with_links = sorted(os.listdir(d))
    with pytest.raises(ValueError) as e:
        entry(inputs, out)
    assert str(e.value) == f"Output path resolves to the same file as input path: {inputs[which]}"
    assert {p: read_bytes(p) for p in inputs} == before
    assert sorted(os.listdir(d)) == names_with_links and set(names) <= set(names_with_links)


def test_output_beside_its_inputs_and_a_dangling_link_are_written(tmp_path):
    # Distinct files are no conflict, nor is a link that names no file yet.
    inputs = scan_inputs(str(tmp_path), 2, 6)
    (tmp_path / "out.h5samd").symlink_to("new.h5samd")
    dv.io.convert_h5sam_to_h5samd(inputs, str(tmp_path / "out.h5samd"))
    assert (tmp_path / "out.h5samd").is_symlink()
    assert dv.SAMDataset.load(str(tmp_path / "new.h5samd")).num_samples == 12


# --- 2. a directory that takes no new file ------------------------------------------------------------------

def _no_room_beside(mode, rows=SMALL_ROWS, n_inputs=2):
    """A root-owned directory (0755) holding a target anyone may write and, for
    the converter, its inputs; as root the child drops to nobody, otherwise
    the directory is made read-only for the caller."""
    top = shared_dir()
    out_dir = os.path.join(top, "out")
    os.mkdir(out_dir)
    target = os.path.join(out_dir, "shared" + EXT[mode])
    before = old_target(target)
    inputs = scan_inputs(top, n_inputs, rows) if mode == "convert" else []
    return top, out_dir, target, before, inputs


def _lock(out_dir):
    if not ROOT:
        os.chmod(out_dir, 0o555)


def _unlock_and_remove(top, out_dir):
    os.chmod(out_dir, 0o755)
    shutil.rmtree(top)


def _tmpdir_env(tmpdir):
    env = dict(os.environ)
    env["TMPDIR"] = tmpdir
    return env


@pytest.mark.skipif(os.name != "posix", reason="POSIX permissions")
@pytest.mark.parametrize("mode", ["scan", "save", "convert"])
def test_no_room_beside_writes_elsewhere_then_copies(mode):
    top, out_dir, target, before, inputs = _no_room_beside(mode)
    tmpdir = shared_dir(0o1777)
    try:
        st = os.stat(target)
        _lock(out_dir)
        assert run_writer(mode, target, SMALL_ROWS, inputs, drop=ROOT, env=_tmpdir_env(tmpdir)) == "written"
        after = os.stat(target)
        assert (after.st_ino, after.st_uid, after.st_gid, after.st_mode) == \
            (st.st_ino, st.st_uid, st.st_gid, st.st_mode)
        if mode == "scan":
            expect = np.random.default_rng(7).integers(-128, 128, size=(SMALL_ROWS, 1000), dtype=np.int8)
            np.testing.assert_array_equal(dv.SAMScan(target).data, expect)
        else:
            assert dv.SAMDataset.load(target).num_samples == (12 if mode == "convert" else SMALL_ROWS)
        assert os.listdir(out_dir) == [os.path.basename(target)]
        assert os.listdir(tmpdir) == []
    finally:
        _unlock_and_remove(top, out_dir)
        shutil.rmtree(tmpdir)


@pytest.mark.skipif(os.name != "posix", reason="POSIX permissions")
@pytest.mark.parametrize("mode", ["scan", "save", "convert"])
def test_no_room_beside_failure_part_way_keeps_the_target(mode):
    # A file-size limit (a full disk in practice) stops the write of the new
    # file in the temporary directory: the target was written in place
    # before and no longer opened.
    top, out_dir, target, before, inputs = _no_room_beside(mode, rows=200)
    tmpdir = shared_dir(0o1777)
    try:
        _lock(out_dir)
        out = run_writer(mode, target, 200, inputs, drop=ROOT, limit=60000, env=_tmpdir_env(tmpdir))
        assert out.startswith(f"error: {OPS[mode]}({target}): "), out
        assert read_bytes(target) == before
        assert os.listdir(out_dir) == [os.path.basename(target)]
        assert os.listdir(tmpdir) == []
    finally:
        _unlock_and_remove(top, out_dir)
        shutil.rmtree(tmpdir)


@pytest.mark.skipif(os.name != "posix", reason="POSIX permissions")
@pytest.mark.parametrize("mode", ["scan", "save", "convert"])
def test_no_temporary_anywhere_refuses_instead_of_writing_in_place(mode):
    top, out_dir, target, before, inputs = _no_room_beside(mode)
    tmpdir = shared_dir(0o755 if ROOT else 0o555)  # nobody (or the caller) may not create files in it
    try:
        _lock(out_dir)
        out = run_writer(mode, target, SMALL_ROWS, inputs, drop=ROOT, env=_tmpdir_env(tmpdir))
        assert out == (f"error: {OPS[mode]}({target}): unable to create a temporary file, beside the target or in "
                       f"the temporary directory; the target was left as it was (Permission denied)")
        assert read_bytes(target) == before
        assert os.listdir(out_dir) == [os.path.basename(target)]
    finally:
        os.chmod(tmpdir, 0o755)
        _unlock_and_remove(top, out_dir)
        shutil.rmtree(tmpdir)


@pytest.mark.skipif(not ROOT, reason="needs a file of another user in a sticky directory")
def test_sticky_directory_copies_the_complete_new_file_over_the_target():
    # The temporary fits beside the target but may not be renamed over
    # someone else's file: it is copied in, and its name does not stay.
    top = shared_dir(0o1777)
    try:
        target = os.path.join(top, "shared.h5samd")
        old_target(target)
        ino = os.stat(target).st_ino
        assert run_writer("save", target, SMALL_ROWS, drop=True) == "written"
        assert os.stat(target).st_ino == ino and os.stat(target).st_uid == 0
        assert dv.SAMDataset.load(target).num_samples == SMALL_ROWS
        assert os.listdir(top) == ["shared.h5samd"]
    finally:
        shutil.rmtree(top)


# --- 3. synced before it replaces the target -----------------------------------------------------------------

def _strace_works():
    if shutil.which("strace") is None:
        return False
    r = subprocess.run(["strace", "-f", "-o", os.devnull, "true"], capture_output=True)
    return r.returncode == 0


@pytest.mark.skipif(not _strace_works(), reason="needs strace")
@pytest.mark.parametrize("mode", ["scan", "save", "convert"])
@pytest.mark.parametrize("existing", [False, True])
def test_new_file_is_synced_before_it_replaces_the_target(tmp_path, mode, existing):
    d = str(tmp_path)
    if not unnamed_files_supported(d):
        pytest.skip("traced through the unnamed temporary")
    inputs = scan_inputs(d, 2, SMALL_ROWS) if mode == "convert" else []
    target = os.path.join(d, "t" + EXT[mode])
    if existing:
        old_target(target)
    log = str(tmp_path / "trace")
    out = run_writer(mode, target, SMALL_ROWS, inputs,
                     prefix=["strace", "-f", "-qq", "-o", log, "-e",
                             "trace=openat,fsync,fdatasync,linkat,rename,renameat,renameat2"])
    assert out == "written"
    with open(log) as f:
        lines = [re.sub(r"^\d+\s+", "", s) for s in f.read().splitlines()]
    tmp_open = [i for i, s in enumerate(lines) if "O_TMPFILE" in s and f'"{d}"' in s]
    assert len(tmp_open) == 1, lines[-40:]
    i = tmp_open[0]
    fd = lines[i].rsplit("= ", 1)[1]
    rest = lines[i:]
    sync = next(k for k, s in enumerate(rest) if re.match(rf"f(data)?sync\({fd}\)\s+= 0", s))
    link = next(k for k, s in enumerate(rest) if s.startswith(f'linkat(AT_FDCWD, "/proc/self/fd/{fd}"'))
    ren = next(k for k, s in enumerate(rest) if s.startswith("rename") and f'"{target}"' in s and "= 0" in s)
    dir_open = next(k for k, s in enumerate(rest) if k > ren and s.startswith(f'openat(AT_FDCWD, "{d}"')
                    and "O_DIRECTORY" in s)
    dfd = rest[dir_open].rsplit("= ", 1)[1]
    dir_sync = next(k for k, s in enumerate(rest) if k > dir_open and re.match(rf"fsync\({dfd}\)\s+= 0", s))
    assert sync < link < ren < dir_open < dir_sync
    assert sorted(os.listdir(d)) == sorted([os.path.basename(p) for p in inputs] + ["t" + EXT[mode], "trace"])


# --- 4. Ctrl-C part way ---------------------------------------------------------------------------------------

@pytest.mark.skip_sanitized(reason="large writes")
@pytest.mark.parametrize("mode", ["scan", "save", "convert"])
@pytest.mark.parametrize("existing", [True, False])
def test_ctrl_c_part_way_stops_and_keeps_the_target(tmp_path, mode, existing):
    # SIGINT (what Ctrl-C sends) while the new file is being written: the
    # write stops at its next batch, the KeyboardInterrupt reaches the
    # caller, the target is as it was and the temporary is gone. (The call
    # holds the interpreter lock throughout, so a Python thread could not
    # run to send it; the signal itself needs no lock.)
    d = str(tmp_path / "out")
    os.mkdir(d)
    inputs = scan_inputs(str(tmp_path), 6, BIG_ROWS[mode]) if mode == "convert" else []
    target = os.path.join(d, "t" + EXT[mode])
    before = old_target(target) if existing else None
    p = start_writer(mode, target, BIG_ROWS[mode], inputs)
    wait_until_writing(p, d)
    os.kill(p.pid, signal.SIGINT)
    code, out, err = finish_writer(p)
    assert code == 0, err[-3000:]
    assert out == "interrupted"
    assert os.listdir(d) == (["t" + EXT[mode]] if existing else [])
    if existing:
        assert read_bytes(target) == before


@pytest.mark.skip_sanitized(reason="large writes")
@pytest.mark.skipif(os.name != "posix", reason="POSIX permissions")
def test_ctrl_c_while_writing_elsewhere_keeps_the_target():
    top, out_dir, target, before, inputs = _no_room_beside("convert", rows=BIG_ROWS["convert"], n_inputs=6)
    tmpdir = shared_dir(0o1777)
    try:
        _lock(out_dir)
        p = start_writer("convert", target, 0, inputs, drop=ROOT, env=_tmpdir_env(tmpdir))
        wait_until_writing(p, tmpdir)
        os.kill(p.pid, signal.SIGINT)
        code, out, err = finish_writer(p)
        assert code == 0, err[-3000:]
        assert out == "interrupted"
        assert read_bytes(target) == before
        assert os.listdir(out_dir) == [os.path.basename(target)] and os.listdir(tmpdir) == []
    finally:
        _unlock_and_remove(top, out_dir)
        shutil.rmtree(tmpdir)


def test_interrupt_from_a_signal_handler_in_the_same_process(tmp_path):
    # The handler that Python runs for a signal that arrives during the
    # call raises KeyboardInterrupt inside it, as Ctrl-C does; the output
    # is then never created.
    inputs = scan_inputs(str(tmp_path), 6, 3000)
    os.mkdir(tmp_path / "out")
    out = str(tmp_path / "out" / "set.h5samd")
    old = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            dv.io.convert_h5sam_to_h5samd(inputs, out)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert os.listdir(tmp_path / "out") == []


# --- 5. kill -9 part way ---------------------------------------------------------------------------------------

@pytest.mark.skip_sanitized(reason="large writes")
@pytest.mark.parametrize("mode", ["scan", "save", "convert"])
def test_killed_write_leaves_nothing_behind(tmp_path, mode):
    d = str(tmp_path / "out")
    os.mkdir(d)
    if not unnamed_files_supported(d):
        pytest.skip("the file system makes no unnamed files: a killed write leaves its named temporary")
    inputs = scan_inputs(str(tmp_path), 6, BIG_ROWS[mode]) if mode == "convert" else []
    target = os.path.join(d, "set" + EXT[mode])
    before = old_target(target)
    p = start_writer(mode, target, BIG_ROWS[mode], inputs)
    wait_until_writing(p, d)
    os.kill(p.pid, signal.SIGKILL)
    code, _, _ = finish_writer(p)
    assert code == -signal.SIGKILL
    assert os.listdir(d) == ["set" + EXT[mode]]
    assert read_bytes(target) == before


# --- Python code run between batches ------------------------------------------------------------------------

# A signal handler runs while a large write is under way and replaces the
# members being written (in-place operations install new samples, dropping
# the only reference to the old ones). The write goes on from what it was
# given: the file holds the old contents. In a child: the fault was a crash.
HANDLER_MID_WRITE = r"""
import gc, signal, sys, h5py, numpy as np, _duroviz as dv
mode, target, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = np.random.default_rng(3).integers(-128, 128, size=(rows, 1000), dtype=np.int8)
scan = dv.SAMScan.from_data(data, dv.SAMHeader(rows, 1, 1000, 1.0, 0, 1.0))
obj = dv.SAMDataset([scan], unsupervised=True) if mode == "save" else scan
expected = data.astype(np.float32) if mode == "save" else data.copy()
del data
fired = []

def replace(signum, frame):
    fired.append(1)
    if mode == "save":
        obj._preprocess("moving_average", window=3)
    else:
        obj._downsample(2)
        obj.samlabels = dv.SAMLabels([0, 1], ["healthy", "x"])
    gc.collect()

signal.signal(signal.SIGALRM, replace)
signal.setitimer(signal.ITIMER_REAL, 0.01)
obj.save(target) if mode == "save" else obj.to_h5sam(target)
signal.setitimer(signal.ITIMER_REAL, 0)
with h5py.File(target, "r") as f:
    same = np.array_equal(f["X" if mode == "save" else "data"][...], expected)
print(bool(fired), same)
"""


@pytest.mark.parametrize("mode", ["scan", "save"])
def test_handler_replacing_the_members_mid_write(tmp_path, mode):
    rows = 4000 if SANITIZED else 20000
    run = subprocess.run([sys.executable, "-c", HANDLER_MID_WRITE, mode, str(tmp_path / ("out" + EXT[mode])),
                          str(rows)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.split() == ["True", "True"], run.stdout


# --- failures the system reports while the new file is written ---------------------------------------------

# Writes in one process under a file-size limit whose soft and hard values
# are equal (what `ulimit -f` sets), so that nothing in the process can
# lift it. argv: mode, target, limit ("end": one byte short of the whole
# file, measured by an unlimited write first), scratch directory, a small
# scan file, drop (1: become nobody first), the converter's inputs. The failed write must name its cause,
# and a later write and read in the same process, and the process's exit,
# must work.
HARD_LIMIT = r"""
import os, resource, sys, numpy as np, _duroviz as dv
mode, target, limit, scratch, small, drop = sys.argv[1:7]
inputs = sys.argv[7:]
rng = np.random.default_rng(5)
big = dv.SAMScan.from_data(rng.integers(-128, 128, size=(200, 1000), dtype=np.int8),
                           dv.SAMHeader(200, 1, 1000, 1.0, 0, 1.0))
little = dv.SAMScan(small)
ext = ".h5sam" if mode == "scan" else ".h5samd"
if drop == "1":
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)

def write(scan, path, sources):
    if mode == "scan":
        scan.to_h5sam(path)
    elif mode == "save":
        dv.SAMDataset([scan], unsupervised=True).save(path)
    else:
        dv.io.convert_h5sam_to_h5samd(sources, path)

if limit == "end":
    probe = os.path.join(scratch, "probe" + ext)
    write(big, probe, inputs)
    limit = os.path.getsize(probe) - 1
    os.remove(probe)
limit = int(limit)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    write(big, target, inputs)
    print("written")
except RuntimeError as e:
    print("error:", e)
again = os.path.join(scratch, "again" + ext)
write(little, again, [small])
back = dv.SAMScan(again).data if mode == "scan" else dv.SAMDataset.load(again).X
print("again", np.array_equal(back, little.data.astype(back.dtype)))
"""


def _run_hard_limit(mode, target, limit, scratch, env=None, drop=False):
    small = os.path.join(scratch, "small.h5sam")
    build_cube(2, 3, 1000, labels="none", seed=4)[0].to_h5sam(small)
    os.chmod(small, 0o644)
    inputs = scan_inputs(scratch, 2, 100, seed=11) if mode == "convert" else []
    run = subprocess.run([sys.executable, "-c", HARD_LIMIT, mode, target, str(limit), scratch, small,
                          "1" if drop else "0"] + inputs,
                         capture_output=True, text=True, timeout=300, env=env or dict(os.environ))
    # A crash at exit shows as a signal, not as an exit code.
    assert run.returncode == 0, (run.returncode, run.stderr[-3000:])
    return run.stdout.splitlines()


@pytest.mark.parametrize("mode", ["scan", "save", "convert"])
@pytest.mark.parametrize("limit", [65536, "end"])
def test_hard_file_size_limit_fails_cleanly_and_the_process_goes_on(tmp_path, mode, limit):
    # The new file is refused part way through, or only at its final flush
    # ("end"): before, the library was left with a half-closed file that
    # crashed the process at exit, and the error did not say why.
    scratch = str(tmp_path)
    target = os.path.join(scratch, "out" + EXT[mode])
    lines = _run_hard_limit(mode, target, limit, scratch)
    assert lines == [f"error: {OPS[mode]}({target}): unable to write the new file (File too large)", "again True"]
    assert not os.path.exists(target)
    assert not [n for n in os.listdir(scratch) if n.endswith(".tmp")]


@contextlib.contextmanager
def small_file_system(kind, kib):
    """A fresh file system of `kib` KiB mounted on a new directory: "ext2"
    (loop-mounted image; no fallocate) or "tmpfs". Skips where it cannot be
    mounted (no root, no mount rights, no tool)."""
    if not ROOT:
        pytest.skip("mounting needs root")
    top = shared_dir()
    mnt = os.path.join(top, "mnt")
    os.mkdir(mnt)
    try:
        if kind == "ext2":
            if shutil.which("mkfs.ext2") is None:
                pytest.skip("needs mkfs.ext2")
            image = os.path.join(top, "image")
            with open(image, "wb") as f:
                f.truncate(kib * 1024)
            if subprocess.run(["mkfs.ext2", "-q", "-F", "-m", "0", image], capture_output=True).returncode:
                pytest.skip("mkfs.ext2 failed")
            cmd = ["mount", "-o", "loop", image, mnt]
        else:
            cmd = ["mount", "-t", "tmpfs", "-o", f"size={kib}k,mode=1777", "tmpfs", mnt]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode:
            pytest.skip("cannot mount here: " + r.stderr.strip())
        try:
            yield mnt
        finally:
            if subprocess.run(["umount", mnt], capture_output=True).returncode:
                subprocess.run(["umount", "-l", mnt], capture_output=True)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def _fill(directory, leave):
    """A filler file that leaves about `leave` bytes of the file system free."""
    st = os.statvfs(directory)
    free = st.f_bavail * st.f_frsize
    filler = os.path.join(directory, "filler")
    with open(filler, "wb") as f:
        f.write(b"\0" * max(0, free - leave))
        f.flush()
        os.fsync(f.fileno())
    return filler


# Fills an ext2 file system to a range of free amounts around what the new
# file needs and writes it each time: every write either succeeds or names
# the full disk and leaves nothing behind; a later write and read work and
# the process exits normally. argv: mode, operation, directory, the
# converter's inputs.
FULL_DISK = r"""
import os, sys, numpy as np, _duroviz as dv
mode, op, d = sys.argv[1:4]
inputs = sys.argv[4:]
ext = ".h5sam" if mode == "scan" else ".h5samd"
scan = dv.SAMScan.from_data(np.random.default_rng(2).integers(-128, 128, size=(300, 1000), dtype=np.int8),
                            dv.SAMHeader(300, 1, 1000, 1.0, 0, 1.0))
def write(path):
    if mode == "scan":
        scan.to_h5sam(path)
    elif mode == "save":
        dv.SAMDataset([scan], unsupervised=True).save(path)
    else:
        dv.io.convert_h5sam_to_h5samd(inputs, path)
def free():
    st = os.statvfs(d)
    return st.f_bavail * st.f_frsize
target = os.path.join(d, "t" + ext)
filler = os.path.join(d, "filler")
names = sorted(os.listdir(d))
write(target)
need = os.path.getsize(target)
os.remove(target)
failed = 0
for leave in range(need + 16384, need - 65536, -2048):
    with open(filler, "wb") as f:
        f.write(b"\0" * max(0, free() - leave))
    try:
        write(target)
        os.remove(target)
    except RuntimeError as e:
        assert str(e) == f"{op}({target}): unable to write the new file (No space left on device)", e
        failed += 1
    os.remove(filler)
    assert sorted(os.listdir(d)) == names, os.listdir(d)
write(target)
rows = dv.SAMScan(target).data.shape[0] if mode == "scan" else dv.SAMDataset.load(target).X.shape[0]
print(failed > 0, rows)
"""


@pytest.mark.parametrize("mode", ["scan", "save", "convert"])
def test_full_disk_without_fallocate_fails_cleanly_and_the_process_goes_on(tmp_path, mode):
    # ext2 cannot reserve space, so the full disk is met by the writes
    # themselves, the last of them at the final flush: before, a flush that
    # failed left the library with a file that crashed the process at exit.
    with small_file_system("ext2", 4096) as mnt:
        inputs = scan_inputs(str(tmp_path), 2, 150, seed=21) if mode == "convert" else []
        run = subprocess.run([sys.executable, "-c", FULL_DISK, mode, OPS[mode], mnt] + inputs,
                             capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, (run.returncode, run.stderr[-3000:])
        assert run.stdout.split() == ["True", "300"], run.stdout


@contextlib.contextmanager
def _sticky_dir():
    d = shared_dir(0o1777)
    try:
        yield d
    finally:
        shutil.rmtree(d)


@pytest.mark.skipif(os.name != "posix", reason="POSIX permissions")
@pytest.mark.parametrize("mode", ["scan", "convert"])
@pytest.mark.parametrize("cause", ["limit", "full"])
def test_failure_on_the_fallback_names_the_temporary(mode, cause):
    # Where the temporary is written in the temporary directory, the error
    # says that it is that file which could not be written (under a hard
    # file-size limit, or because the temporary directory is full while the
    # target's file system is not), not the target.
    top, out_dir, target, before, _ = _no_room_beside(mode)
    scratch = shared_dir(0o1777)
    try:
        with (_sticky_dir() if cause == "limit" else small_file_system("tmpfs", 128)) as tmpdir:
            _lock(out_dir)
            limit, text = (65536, "File too large") if cause == "limit" else (1 << 40, "No space left on device")
            lines = _run_hard_limit(mode, target, limit, scratch, env=_tmpdir_env(tmpdir), drop=ROOT)
            assert lines == [f"error: {OPS[mode]}({target}): unable to write the temporary file in {tmpdir} ({text})",
                             "again True"]
            assert read_bytes(target) == before
            assert os.listdir(tmpdir) == []
    finally:
        _unlock_and_remove(top, out_dir)
        shutil.rmtree(scratch)


@pytest.mark.skipif(os.name != "posix", reason="POSIX permissions")
@pytest.mark.parametrize("mode", ["scan", "save", "convert"])
def test_fallback_copy_without_room_and_without_fallocate_keeps_the_target(mode):
    # ext2 cannot reserve the room for the copy: it is secured by extending
    # the target with zeros first, which fails before a byte of the old
    # contents changes, and the target is cut back to its old size.
    # Before, the copy ran until the disk was full and left the target
    # incomplete.
    rows = 600
    with small_file_system("ext2", 4096) as mnt:
        out_dir = os.path.join(mnt, "out")
        os.mkdir(out_dir)
        target = os.path.join(out_dir, "shared" + EXT[mode])
        before = old_target(target)
        tmpdir = shared_dir(0o1777)
        inputs = scan_inputs(tmpdir, 2, rows // 2, seed=31) if mode == "convert" else []
        try:
            filler = _fill(mnt, 256 * 1024)
            free = os.statvfs(mnt).f_bavail
            out = run_writer(mode, target, rows, inputs, drop=True, env=_tmpdir_env(tmpdir))
            assert out == (f"error: {OPS[mode]}({target}): no room for the new file; the target was left as it "
                           f"was (No space left on device)")
            assert read_bytes(target) == before
            assert os.statvfs(mnt).f_bavail == free
            os.remove(filler)
            assert run_writer(mode, target, rows, inputs, drop=True, env=_tmpdir_env(tmpdir)) == "written"
            assert os.listdir(out_dir) == [os.path.basename(target)]
            assert sorted(os.listdir(tmpdir)) == sorted(os.path.basename(p) for p in inputs)
        finally:
            shutil.rmtree(tmpdir)


# --- the fallback copy: one writer at a time, into the file examined -------------------------------------

def _waiting_for_lock(pid, ino):
    """Whether process `pid` waits for a lock on inode `ino` (/proc/locks
    lists a waiter as '<n>: -> <kind> ... <pid> <maj>:<min>:<ino> ...')."""
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 6 and fields[1] == "->" and fields[6].rsplit(":", 1)[-1] == str(ino) \
                    and fields[5] in (str(pid), "-1"):
                return True
    return False


def _wait_for_waiter(p, ino, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if _waiting_for_lock(p.pid, ino):
            return
        if p.poll() is not None:
            pytest.fail("the write ended without waiting for the copy before it: " + repr(finish_writer(p)))
        time.sleep(0.005)
    pytest.fail("the write never waited")


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="needs /proc/locks")
@pytest.mark.parametrize("mode", ["scan", "save"])
@pytest.mark.parametrize("stop", [False, True], ids=["released", "interrupted"])
def test_copies_over_one_target_wait_for_each_other(mode, stop):
    # Another copy over the target holds its lock (a record lock, which the
    # writers' open-file-description locks conflict with): the writer
    # waits, with the target untouched, and copies its complete file once
    # the lock is released; Ctrl-C while it waits stops it cleanly.
    # Before, both copies ran at once and corrupted the target.
    import fcntl
    top, out_dir, target, before, inputs = _no_room_beside(mode)
    tmpdir = shared_dir(0o1777)
    holder = os.open(target, os.O_RDWR)
    try:
        fcntl.lockf(holder, fcntl.LOCK_EX)
        _lock(out_dir)
        p = start_writer(mode, target, SMALL_ROWS, inputs, drop=ROOT, env=_tmpdir_env(tmpdir))
        _wait_for_waiter(p, os.fstat(holder).st_ino)
        # Read through the holder: closing any other descriptor of the file
        # would drop this process's record lock.
        assert os.pread(holder, len(before) + 1, 0) == before
        if stop:
            os.kill(p.pid, signal.SIGINT)
        else:
            fcntl.lockf(holder, fcntl.LOCK_UN)
        code, out, err = finish_writer(p, timeout=60)
        assert code == 0, err[-3000:]
        if stop:
            assert out == "interrupted" and read_bytes(target) == before
        else:
            assert out == "written"
            expect = np.random.default_rng(7).integers(-128, 128, size=(SMALL_ROWS, 1000), dtype=np.int8)
            got = dv.SAMScan(target).data if mode == "scan" else dv.SAMDataset.load(target).X
            np.testing.assert_array_equal(got, expect.astype(got.dtype))
        assert os.listdir(tmpdir) == []
    finally:
        os.close(holder)
        _unlock_and_remove(top, out_dir)
        shutil.rmtree(tmpdir)


def _pause(p):
    """Pauses a writer started by start_writer mid-write (see WRITER)."""
    os.kill(p.pid, signal.SIGUSR1)
    assert p.stdout.readline().strip() == "paused"


def _resume(p):
    p.stdin.write("go\n")
    p.stdin.flush()


# Rows of a write that lasts long enough to be paused part way.
PAUSED_ROWS = 4000 if SANITIZED else 30000


@pytest.mark.skipif(not ROOT, reason="needs a file of another user in a sticky directory")
@pytest.mark.parametrize("swap", ["symlink", "fifo"])
def test_fallback_copy_goes_into_the_file_examined_not_the_name(swap):
    # While a writer who may not rename over the target writes its new
    # file, the owner of the name points it elsewhere: at a pipe (before,
    # the writer blocked for ever opening it) or through a link at one of
    # the writer's own files (before, that file was overwritten). The copy
    # goes into the file the write began with.
    top = shared_dir(0o1777)
    mine = shared_dir(0o755)
    try:
        os.chown(mine, 65534, 65534)
        own = os.path.join(mine, "own.h5sam")
        own_before = old_target(own)
        os.chown(own, 65534, 65534)
        target = os.path.join(top, "shared.h5sam")
        old_target(target)
        kept = os.path.join(top, "kept.h5sam")
        p = start_writer("scan", target, PAUSED_ROWS, drop=True)
        wait_until_writing(p, top)
        _pause(p)
        os.link(target, kept)
        swapped = os.path.join(top, "swapped")
        if swap == "symlink":
            os.symlink(own, swapped)
        else:
            os.mkfifo(swapped, 0o666)
        os.rename(swapped, target)
        _resume(p)
        code, out, err = finish_writer(p, timeout=120)
        assert code == 0, err[-3000:]
        assert out == "written"
        expect = np.random.default_rng(7).integers(-128, 128, size=(PAUSED_ROWS, 1000), dtype=np.int8)
        np.testing.assert_array_equal(dv.SAMScan(kept).data, expect)
        assert read_bytes(own) == own_before
        assert os.path.islink(target) if swap == "symlink" else stat.S_ISFIFO(os.lstat(target).st_mode)
    finally:
        shutil.rmtree(top)
        shutil.rmtree(mine)


@pytest.mark.parametrize("mode", ["scan", "save", "convert"])
@pytest.mark.parametrize("chain", ["loop", 40, 41])
def test_symlink_chain_is_followed_as_open_follows_it(tmp_path, mode, chain):
    # A loop, or a chain longer than the system follows: before, the write
    # replaced one of the links with a regular file.
    d = tmp_path / "d"
    d.mkdir()
    inputs = scan_inputs(str(tmp_path), 1, 4) if mode == "convert" else []
    end = str(d / ("end" + EXT[mode]))
    end_before = old_target(end)
    names = [str(d / f"l{i}{EXT[mode]}") for i in range(2 if chain == "loop" else chain)]
    for i, name in enumerate(names):
        os.symlink(os.path.basename(names[i + 1] if i + 1 < len(names) else names[0] if chain == "loop" else end),
                   name)
    links = {n: os.readlink(n) for n in names}
    try:
        os.stat(names[0])
        refused = False
    except OSError as e:
        assert e.errno == errno.ELOOP
        refused = True
    assert refused == (chain != 40)
    scan = build_cube(2, 2, 50, seed=3)[0]
    write = {"scan": lambda p: scan.to_h5sam(p), "save": lambda p: dv.SAMDataset([scan]).save(p),
             "convert": lambda p: dv.io.convert_h5sam_to_h5samd(inputs, p)}[mode]
    if refused:
        with pytest.raises(RuntimeError) as e:
            write(names[0])
        assert str(e.value) == f"{OPS[mode]}({names[0]}): unable to create file (Too many levels of symbolic links)"
        assert read_bytes(end) == end_before
    else:
        write(names[0])
        assert read_bytes(end) != end_before
        rows = dv.SAMScan(end).data.shape[0] if mode == "scan" else dv.SAMDataset.load(end).X.shape[0]
        assert rows == 4
    assert {n: os.readlink(n) for n in names} == links
    assert sorted(os.listdir(d)) == sorted([os.path.basename(end)] + [os.path.basename(n) for n in names])


def _temporaries(pid, directory):
    """The /proc paths of the temporaries of `directory` that `pid` holds open:
    unnamed ones, or named ones where the file system makes no unnamed file."""
    found = []
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            link = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue
        head = directory.rstrip("/") + "/"
        if link.startswith(head) and (link.startswith(head + "#") or link.endswith(".tmp")):
            found.append(os.path.join(fds, fd))
    return found


@pytest.mark.parametrize("where", ["beside_new", "beside_existing", "elsewhere"])
def test_temporaries_are_private_until_they_become_the_target(where):
    # Made 0600 whatever the umask, the temporary takes the mode that the
    # target keeps (or that a new file gets) only just before it replaces
    # it. Before, it sat readable by others (0666 less the umask) while the
    # new contents of a private target were written.
    if where == "elsewhere":
        top, out_dir, target, _, _ = _no_room_beside("scan")
        tmpdir = shared_dir(0o1777)
        _lock(out_dir)
        watched, env = tmpdir, _tmpdir_env(tmpdir)
    else:
        top = out_dir = shared_dir(0o1777 if ROOT else 0o755)
        target = os.path.join(out_dir, "t.h5sam")
        if where == "beside_existing":
            old_target(target)
        tmpdir, watched, env = None, out_dir, dict(os.environ)
    if os.path.exists(target):
        # A private file of the writer's own.
        os.chmod(target, 0o640)
        if ROOT:
            os.chown(target, 65534, 65534)
    mode_before = os.stat(target).st_mode if os.path.exists(target) else None
    env["UMASK"] = "002"
    try:
        p = start_writer("scan", target, PAUSED_ROWS, drop=ROOT, env=env)
        wait_until_writing(p, watched)
        _pause(p)
        modes = {}
        for t in _temporaries(p.pid, watched):  # the file and the library's duplicate of it
            st = os.stat(t)
            modes[st.st_ino] = stat.S_IMODE(st.st_mode)
        _resume(p)
        code, out, err = finish_writer(p)
        assert code == 0, err[-3000:]
        assert out == "written"
        assert list(modes.values()) == [0o600]
        assert os.stat(target).st_mode == (mode_before if mode_before is not None else stat.S_IFREG | 0o664)
    finally:
        if where == "elsewhere":
            _unlock_and_remove(top, out_dir)
            shutil.rmtree(tmpdir)
        else:
            shutil.rmtree(top)
