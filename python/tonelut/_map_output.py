"""Where `python3 -m tonelut map` may write, and how OUTPUT is put in place.

OUTPUT is never something the user did not hand over: an existing OUTPUT is
replaced only with ``--overwrite``, and then only when it is a Zarr array
(never a group, a plain directory or a file). Paths are compared after
resolving symbolic links, and OUTPUT may be neither INPUT nor a folder
holding it nor inside it. A symbolic link as OUTPUT is written through: its
target is the array replaced, and the link stays.
"""
import os
import shutil
import tempfile


class OutputRefused(Exception):
    """OUTPUT may not be written; the message says why."""


def _inside(path, folder):
    return path.startswith(folder.rstrip(os.sep) + os.sep)


def zarr_kind(path):
    """'array', 'group', 'directory', 'file', 'other', or None where
    nothing is (a dangling link included)."""
    if not os.path.exists(path):
        return None
    if os.path.isdir(path):
        if os.path.isfile(os.path.join(path, ".zarray")):
            return "array"
        if os.path.isfile(os.path.join(path, ".zgroup")):
            return "group"
        return "directory"
    return "file" if os.path.isfile(path) else "other"


_NOT_REPLACED = {
    "group": "is a Zarr group, not an array; only an array is replaced",
    "directory": "is a directory, not a Zarr array; only an array is replaced",
    "file": "is a file, not a Zarr array; only an array is replaced",
    "other": "is not a Zarr array; only an array is replaced",
}


def checked_target(input_path, output_path, overwrite):
    """The path the array is finally written to (OUTPUT with its links
    resolved). Raises OutputRefused when OUTPUT may not be written."""
    source = os.path.realpath(input_path)
    target = os.path.realpath(output_path)
    if target == source:
        raise OutputRefused("is INPUT; write to a new name")
    if _inside(source, target):
        raise OutputRefused("holds INPUT; write to a new name")
    if _inside(target, source):
        raise OutputRefused("is inside INPUT; write to a new name")
    if not os.path.isdir(os.path.dirname(target)):
        raise OutputRefused("its folder does not exist")
    if os.path.lexists(output_path):
        kind = zarr_kind(target)
        if kind is None:
            raise OutputRefused("is a symbolic link to nothing; not written through")
        if not overwrite:
            raise OutputRefused("exists; give --overwrite to replace it (only a Zarr array is replaced)")
        if kind != "array":
            raise OutputRefused(_NOT_REPLACED[kind])
    return target


def partial_beside(target):
    """A new hidden folder beside `target` for the array being written,
    with the permissions any new folder would get."""
    partial = tempfile.mkdtemp(dir=os.path.dirname(target), prefix="." + os.path.basename(target) + ".partial-")
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(partial, 0o777 & ~umask)
    return partial


def put_in_place(partial, target, overwrite):
    """Renames the complete array to `target`; an existing array there is
    kept until the new one is in place, then removed. What appeared at
    `target` while the job ran is checked again as before it."""
    if not os.path.lexists(target):
        os.rename(partial, target)
        return
    kind = zarr_kind(target)
    if not overwrite or kind != "array":
        raise OutputRefused("appeared while the job ran; " + ("not replaced" if not overwrite else _NOT_REPLACED.get(kind, "not replaced")))
    aside = tempfile.mkdtemp(dir=os.path.dirname(target), prefix="." + os.path.basename(target) + ".old-")
    old = os.path.join(aside, "array")
    os.rename(target, old)
    try:
        os.rename(partial, target)
    except OSError:
        os.rename(old, target)
        raise
    shutil.rmtree(aside, ignore_errors=True)
